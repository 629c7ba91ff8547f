/*
 * Starts an outside program with posix_spawn in a process group of its own, wiring each standard
 * stream to this process's, a given file, or a pipe that a drain thread empties. launch builds the
 * spawn attributes and file actions, starts the program, registers its group with the
 * termination-signal code and only then starts the drain threads. waitUntilExit reaps the program,
 * enforcing an optional deadline by ending the group with TERM then KILL, records the status,
 * joins the drains and drops the registration. outData_ and errData_ are written by drain threads,
 * so they are complete only once waitUntilExit has joined them.
 */
#include "platform/process/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/signal/TerminationSignals.h"
#include "platform/system/SystemEnvironment.h"

// The child's environment when none is given and this process is not root.
extern char** environ;

namespace platform {

// Opened read-write so one handle can serve as input or output; nullptr when the open fails.
std::shared_ptr<FileHandle> FileHandle::nullDevice() {
    ScopedFD fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd) return nullptr;
    return std::shared_ptr<FileHandle>(new FileHandle(std::move(fd)));
}

std::shared_ptr<FileHandle> FileHandle::forWritingAtPath(const std::string& path, platform::Error* error) {
    // Names only the last path component: "/tmp/out.log" gives "out.log", and a path without a
    // slash gives all of it (npos + 1 wraps to 0). Returns nullptr so each failure can return it
    // directly.
    auto describe = [&](const char* operation, int code, const char* reason) {
        if (error)
            *error = platform::Error{operation, code,
                                     "The file \u201C" + path.substr(path.rfind('/') + 1) +
                                         "\u201D couldn\u2019t be opened. (" + reason + ")"};
        return nullptr;
    };
    // No O_CREAT or O_TRUNC: the file must exist and bytes past what the child writes stay.
    // O_NONBLOCK keeps the open from waiting on a FIFO before the regular-file check refuses it.
    ScopedFD fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return describe("open", errno, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return describe("fstat", errno, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return describe("", 0, "not a regular file");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return std::shared_ptr<FileHandle>(new FileHandle(std::move(fd)));
}

// Reads the parent's ends of piped streams while the child runs, so a child
// that fills one pipe never blocks on it.
struct Task::Drain {
    std::thread outThread, errThread;
    // Owns the read end and closes it when it returns, at end of file or on any error but EINTR.
    static void pump(ScopedFD fd, std::string* into, std::function<void(std::string_view)> handler) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0 && handler) handler(std::string_view(buffer, static_cast<std::size_t>(n)));
            else if (n > 0) into->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    // Copies the program's output into `out` up to `limit` bytes; past it the
    // program's group is ended and the pipe closed, so that nothing in the
    // group can go on writing.
    static void pumpWithLimit(ScopedFD fd, std::shared_ptr<FileHandle> out, std::uint64_t limit, int group,
                              std::atomic<bool>* limitReached) {
        std::string buffer(1 << 16, '\0');
        std::uint64_t written = 0;
        bool writable = true;
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // Example: limit 100, written 90, a read of 30 takes 10; since 10 < 30 the limit is
            // reached. A program writing exactly 100 bytes and then nothing is never killed.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), limit - written));
            // A failed write (a full disk) leaves the rest unwritten but the
            // program is still drained, so that it can end.
            for (std::size_t done = 0; writable && done < take;) {
                ssize_t w = ::write(out->descriptor(), buffer.data() + done, take - done);
                if (w < 0 && errno == EINTR) continue;
                // A zero-byte write counts as a failure, so the loop cannot spin.
                if (w <= 0) writable = false;
                else done += static_cast<std::size_t>(w);
            }
            // Counts what the program wrote, not what reached the file, so a failed disk does not
            // lift the limit.
            written += take;
            if (take < static_cast<std::size_t>(n)) {
                // Set before the kill, so waitUntilExit, which reads it after reaping, also kills
                // what is left of the group; returning closes the pipe.
                limitReached->store(true);
                ::kill(-group, SIGKILL);
                return;
            }
        }
    }
    // The joinable checks make a second call, from the destructor after waitUntilExit, do nothing.
    void join() {
        if (outThread.joinable()) outThread.join();
        if (errThread.joinable()) errThread.join();
    }
};

Task::Task() = default;

// A program still running gets SIGTERM and is then waited for without a limit, so destruction can
// block until it ends.
Task::~Task() {
    if (pid_ > 0 && !exited_) {
        terminate();
        waitUntilExit();
    }
    if (drain_) drain_->join();
}

bool Task::launch(platform::Error* error) {
    // A task launches once; a failed launch resets pid_, so it may be tried again.
    if (pid_ > 0) {
        if (error) *error = platform::Error{"", 0, "task already launched"};
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a time limit can end the program's children too.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Ignored signal dispositions and the signal mask survive exec; these are reset so the program
    // can be interrupted and sees a broken pipe normally.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // The limit applies only to a file handle; with a pipe or an inherited stream it is ignored.
    const bool limitedOutput = standardOutputLimit && standardOutput.kind == Stream::Kind::Handle;
    // Pipes are CLOEXEC, so only the copy dup2'd onto the target survives exec. Standard input
    // passes no pipe array, so a piped input fails setup.
    auto setStream = [&](const Stream& stream, int target, int* pipeFds) -> bool {
        switch (stream.kind) {
            case Stream::Kind::Inherit:
                return true;
            case Stream::Kind::Handle:
                if (!stream.handle) return false;
                if (target == 1 && limitedOutput) {
                    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
                    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], target);
                    return true;
                }
                posix_spawn_file_actions_adddup2(&actions, stream.handle->descriptor(), target);
                return true;
            case Stream::Kind::Pipe:
                if (!pipeFds || ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
                posix_spawn_file_actions_adddup2(&actions, pipeFds[1], target);
                return true;
        }
        return false;
    };
    // Stops at the first stream that fails; pipes made before it are still closed below.
    bool streamsOk = setStream(standardInput, 0, nullptr) && setStream(standardOutput, 1, outPipe) &&
                     setStream(standardError, 2, errPipe);
    if (streamsOk && currentDirectory) posix_spawn_file_actions_addchdir_np(&actions, currentDirectory->c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launchPath.c_str()));
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Computed only when running as root with no environment given.
    const std::vector<std::string> forRoot =
        !environment && ::geteuid() == 0 ? environmentForCommands() : std::vector<std::string>{};
    const bool ownEnvironment = environment || ::geteuid() == 0;
    if (ownEnvironment) {
        for (auto& entry : environment ? *environment : forRoot) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    // From the start until its group is registered, an interruption waits.
    std::optional<signal::ChildStartScope> starting(std::in_place);
    // With a failed stream setup nothing is spawned and EINVAL stands for the failure.
    int rc = streamsOk ? ::posix_spawn(&pid_, launchPath.c_str(), &actions, &attributes, argv.data(),
                                            ownEnvironment ? envp.data() : environ) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must close, or the drains never see end of file.
    for (int fd : {outPipe[1], errPipe[1]})
        if (fd >= 0) ::close(fd);
    if (rc != 0) {
        pid_ = -1;
        for (int fd : {outPipe[0], errPipe[0]})
            if (fd >= 0) ::close(fd);
        if (error)
            *error = streamsOk ? platform::Error{"posix_spawn", rc, std::strerror(rc)}
                               : platform::Error{"", 0, "could not set up the standard streams"};
        return false;
    }
    // Registered while the start scope still holds an interruption back, so no interruption can
    // miss the new group.
    terminationToken_ = signal::endProcessGroupOnTermination(pid_);
    starting.reset();
    if (outPipe[0] >= 0 || errPipe[0] >= 0) {
        drain_ = std::make_unique<Drain>();
        // pid_ serves as the group id, since the group was created with the child's own pid.
        if (outPipe[0] >= 0 && limitedOutput)
            drain_->outThread = std::thread(Drain::pumpWithLimit, ScopedFD(outPipe[0]), standardOutput.handle,
                                            *standardOutputLimit, pid_, &outputLimitReached_);
        else if (outPipe[0] >= 0)
            drain_->outThread = std::thread(Drain::pump, ScopedFD(outPipe[0]), &outData_, standardOutputHandler);
        if (errPipe[0] >= 0)
            drain_->errThread = std::thread(Drain::pump, ScopedFD(errPipe[0]), &errData_, standardErrorHandler);
    }
    return true;
}

namespace {

// True when the child was reaped or no longer exists; false only when a non-blocking wait finds it
// still running.
bool reap(int pid, int* rawStatus, bool block) {
    for (;;) {
        int r = ::waitpid(pid, rawStatus, block ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // no such child any more
    }
}

}  // namespace

void Task::waitUntilExit(std::optional<std::chrono::milliseconds> limit) {
    if (pid_ <= 0 || exited_) return;
    int raw = 0;
    if (!limit) {
        reap(pid_, &raw, true);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + *limit;
        bool done = false;
        // A process descriptor becomes readable when the program ends: no polling.
        ScopedFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (pidfd) {
            while (!(done = reap(pid_, &raw, false))) {
                // Rounded down, so poll gets one more millisecond to avoid waking just before the
                // deadline; the cap keeps it within int.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                struct pollfd p {pidfd.get(), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            }
        } else {
            // Backs off 1, 2, 4 … up to 50 ms between checks.
            auto pause = std::chrono::milliseconds(1);
            while (!(done = reap(pid_, &raw, false)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(50));
            }
        }
        // The whole group gets TERM and two seconds, checked every 20 ms; KILL is sent even when
        // the program ended, for helpers still in the group.
        if (!done) {
            timedOut_ = true;
            ::kill(-pid_, SIGTERM);
            const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!(done = reap(pid_, &raw, false)) && std::chrono::steady_clock::now() < grace)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(-pid_, SIGKILL);
            if (!done) reap(pid_, &raw, true);
        }
    }
    exited_ = true;
    if (WIFSIGNALED(raw)) {
        reason_ = TerminationReason::UncaughtSignal;
        status_ = WTERMSIG(raw);
    } else {
        reason_ = TerminationReason::Exit;
        // -1 when the status shows neither an exit nor a signal.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (timedOut_ || outputLimitReached_.load() || endsProcessGroupAtExit) {
        // Children of the program may still hold the pipes open.
        ::kill(-pid_, SIGKILL);
    }
    // Joined after the group kill, so no leftover writer keeps a drain waiting for end of file.
    if (drain_) drain_->join();
    signal::forget(terminationToken_);
}

bool Task::isRunning() const {
    if (pid_ <= 0 || exited_) return false;
    // A child that ended but is not yet reaped still answers, so this stays true until
    // waitUntilExit runs.
    return ::kill(pid_, 0) == 0;
}

void Task::terminate() {
    // Only the program itself, not its group; its status is recorded by waitUntilExit.
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

}  // namespace platform
