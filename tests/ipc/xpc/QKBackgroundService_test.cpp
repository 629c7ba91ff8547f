/*
 * Runs the probe daemon as a child whose standard output and error share one pipe, and judges the
 * background service by what it prints and how it exits after signals, arguments or an unknown
 * delegate class. Each test builds a Daemon, waits for a marker such as "launched", signals it,
 * then calls wait, which reaps the child and gathers the rest of its output. The destructor kills
 * and reaps any child that wait did not reap, so a failed assertion leaves no process behind. The
 * last test reads the packed argument block directly, with no child.
 */
#include "ipc/xpc/QKBackgroundService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Events.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The probe daemon as a child process with its output on a pipe.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> extra) {
        std::vector<std::string> args{std::string(NRV_BIN_DIR) + "/nrv-background-service-probe"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The argv pointers point into args, which outlives the posix_spawn call below.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // Both ends close on exec, so the child keeps only its dup2 copies on 1 and 2; once the
        // parent also closes its write end, read returns 0 after the child exits.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Daemon() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads until the text has appeared (true) or the time is up (false).
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = Clock::now() + limit;
        // output keeps everything read so far, so text printed before an earlier call already
        // counts.
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p {out_, POLLIN, 0};
            // A timeout (0) or a poll error both end the wait with false.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            // Zero means the pipe reached end of file, so no more output can come; what was
            // already read decides.
            if (n <= 0) return output.find(text) != std::string::npos;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void signal(int s) { ::kill(pid_, s); }
    bool running() {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child is still alive.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // The exit status, or -1 when it has not ended within the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        int status = 0;
        // reaped_ is set only once waitpid returned this child, so the destructor never kills a
        // reaped pid.
        if (!testsupport::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        reaped_ = true;
        // Drains what is left on the pipe for up to 100 ms, stopping early at end of file.
        waitFor("\x01", std::chrono::milliseconds(100));  // collect what is left
        // A signal death maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

TEST(QKBackgroundServiceTest, HandledSignalsEndTheDaemonAfterTheNotice) {
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) {
        Daemon daemon({});
        ASSERT_TRUE(daemon.waitFor("launched")) << daemon.output;
        const auto sent = Clock::now();
        daemon.signal(s);
        ASSERT_TRUE(daemon.waitFor("terminating\n")) << strsignal(s) << ": " << daemon.output;
        EXPECT_EQ(daemon.wait(), 0) << strsignal(s);
        const auto took = Clock::now() - sent;
        // 450 ms rather than 500 leaves room for timer slack.
        EXPECT_GE(took, std::chrono::milliseconds(450)) << "the half-second grace";
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

TEST(QKBackgroundServiceTest, ASecondSignalDoesNotShortenTheGrace) {
    Daemon daemon({});
    ASSERT_TRUE(daemon.waitFor("launched")) << daemon.output;
    const auto sent = Clock::now();
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.waitFor("terminating\n")) << daemon.output;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(450)) << "the half-second grace";
}

TEST(QKBackgroundServiceTest, HangupAndBrokenPipeAreIgnored) {
    Daemon daemon({});
    ASSERT_TRUE(daemon.waitFor("launched"));
    daemon.signal(SIGHUP);
    daemon.signal(SIGPIPE);
    // The daemon must not end: a short bound for something that must not happen.
    ::usleep(300000);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.output.find("terminating"), std::string::npos);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

TEST(QKBackgroundServiceTest, StartupLineAndArguments) {
    Daemon daemon({"ProbeDelegate", "--flag"});
    // 3 is the program path plus the two extra arguments.
    ASSERT_TRUE(daemon.waitFor("launched 3 " + std::string(NRV_BIN_DIR) + "/nrv-background-service-probe\n"))
        << daemon.output;
    EXPECT_EQ(daemon.output.rfind("Starting up: QKBackgroundServiceMain,252\n", 0), 0u) << daemon.output;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

TEST(QKBackgroundServiceTest, TerminateFromAnotherThreadWakesTheMainLoop) {
    const auto start = Clock::now();
    Daemon daemon({"--terminate-from-thread"});
    // No signal is sent here: the probe ends itself from another thread, and the whole run must
    // finish within 3 s.
    ASSERT_TRUE(daemon.waitFor("terminating\n", std::chrono::seconds(3))) << daemon.output;
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(QKBackgroundServiceTest, UnknownDelegateClassIsAnError) {
    Daemon daemon({"NoSuchDelegate"});
    // Exit status 1 is expected, and "launched" must never be printed.
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(daemon.output.find("Could not construct a class from NoSuchDelegate"), std::string::npos) << daemon.output;
    EXPECT_EQ(daemon.output.find("launched"), std::string::npos);
}

TEST(QKBackgroundServiceTest, PackedArgumentsCarryCountAndPointers) {
    char a0[] = "/bin/daemon", a1[] = "x";
    char* argv[] = {a0, a1, nullptr};
    const NRVData block = QKPackCommandLineArguments(2, argv);
    // Expected layout of 24 bytes: a 4-byte count, 4 zero bytes, then the two 8-byte pointers,
    // argv[0] at offset 8 and argv[1] at 16; the null terminator adds nothing.
    ASSERT_EQ(block.size(), 24u);
    std::int32_t count = 0;
    std::memcpy(&count, block.data(), 4);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 4, block.begin() + 8), std::vector<std::uint8_t>(4, 0));
    char* second = nullptr;
    std::memcpy(&second, block.data() + 16, sizeof second);
    // The block holds the pointer itself, not a copy of the string.
    EXPECT_EQ(second, a1);
}

}  // namespace
