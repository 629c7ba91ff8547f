// The real program against what a hostile user can plant or do: planted
// preference lists, archives and links, shared temporary folders,
// interruption, a full disk and a second run at the same time. Every row
// checks that nothing outside the run's own folders changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "Nerova_Diagnostic_Utility/ZEPCommandLine.h"
#include "platform/system/SystemEnvironment.h"
#include "support/Events.h"
#include "support/TestSupport.h"

namespace fsys = std::filesystem;
using testsupport::exists;
using testsupport::readText;
using testsupport::writeText;

namespace {

// Path to the built program under test, run as a separate process so each row exercises the real
// executable rather than its classes in this process.
const std::string kProgram = std::string(NRV_BIN_DIR) + "/Nerova Diagnostic Utility";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// When false, the child skips the address-space limit set just before exec.
constexpr bool kLimitAddressSpace = false;  // sanitizers reserve far more than they use
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The program started in the background, its output in files.
class Child {
public:
    // Forks and execs argv[0] with stdin from /dev/null and stdout and stderr written to files in
    // outputFolder. With closedStandardOutput, stdout is instead the write end of a pipe whose
    // read end the parent closes. beforeExec runs in the child after redirection and environment
    // setup; if it returns false the child exits 126, which callers read as "not allowed here".
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& outputFolder, bool closedStandardOutput = false,
          const std::function<bool()>& beforeExec = nullptr)
        : out_(outputFolder + "/stdout"), err_(outputFolder + "/stderr") {
        int closed[2] = {-1, -1};
        // A failed pipe returns before fork, leaving pid_ at -1.
        if (closedStandardOutput && pipe(closed) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            // In the closed-output case the child writes into the pipe, not a file, so the stdout
            // file is never created.
            int out = closedStandardOutput ? closed[1] : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (closedStandardOutput) close(closed[0]);
            // setenv runs after fork, so the variables reach only the child and leave this test
            // process unchanged.
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            if (beforeExec && !beforeExec()) _exit(126);
            if (kLimitAddressSpace) {
                // A run that expands a list without bound fails fast here
                // instead of taking the machine's memory.
                struct rlimit limit = {4ull << 30, 4ull << 30};
                // 4ull << 30 is 4 GiB, for both the soft and the hard limit.
                setrlimit(RLIMIT_AS, &limit);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // execv takes the path from args[0], so argv must start with the program's full path;
            // no PATH search is done.
            execv(args[0], args.data());
            // Reached only if execv fails; 127 sets that apart from the 126 of a refused
            // beforeExec.
            _exit(127);
        }
        if (closedStandardOutput) {
            // Both ends close here. The child holds its own copy of the write end, so its writes
            // to stdout meet a pipe with no reader.
            close(closed[0]);  // the reader goes away at once, as `| head` would
            close(closed[1]);
        }
    }
    ~Child() {
        // status_ is set only by a successful wait, so a child that timed out, or was never waited
        // for, is killed and reaped. No process outlives the test object.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // Exit status, 128 + signal, or nullopt when the limit passed (the child is then killed).
    std::optional<int> wait(std::chrono::seconds limit) {
        int raw = 0;
        // Polls waitpid with WNOHANG until it reaps this pid or the limit passes. On timeout
        // status_ stays empty and the destructor does the killing.
        if (!testsupport::waitUntil([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, limit)) return std::nullopt;
        // Shell convention: a normal exit gives its code, and a death by signal gives 128 plus the
        // signal number. For example, SIGTERM gives 143.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    // Reads the file each time it is called, so the result is complete only once the child has
    // exited.
    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_, err_;
};

// Every file and folder below `folder` with its type, mode and content.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    // The error_code overloads mean a missing or unreadable folder yields a shorter map instead of
    // an exception. The iterator does not descend through directory links, so a planted link is
    // recorded as a link.
    for (auto it = fsys::recursive_directory_iterator(folder, ec); it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        // lstat, not stat, so a link's own mode is recorded rather than that of its target.
        lstat(it->path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) entry.append(":").append(readText(it->path()));
        if (S_ISLNK(st.st_mode)) entry.append(":").append(fsys::read_symlink(it->path()).string());
        state[it->path().string()] = entry;
    }
    return state;
}

// Treats a process as gone when signal 0 cannot reach it, or when it is a zombie.
bool processIsGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    // A zombie waiting for a reaper that never comes counts as gone.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The state letter sits two characters after the last ')'; rfind is used because the command
    // name inside the parentheses may itself contain ')'. For example, in "812 (sleep) Z 1 ...",
    // stat[close + 2] is 'Z'. An empty read has no ')' and counts as not gone.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// One run's world: a copy of the sample tree, a home, a temporary folder,
// an output folder, and a victim folder that no run may change.
struct Sandbox {
    // Copies the sample tree under root, then creates the four folders. The victim files are the
    // baseline that every row compares against afterwards.
    Sandbox() {
        testsupport::copySampleTree(root);
        for (const auto& folder : {home, temporary, output, victim}) fsys::create_directories(folder);
        writeText(victim + "/owned-by-root.txt", "must stay\n");
        writeText(victim + "/private/key.pem", "secret key\n");
    }

    // NRV_TEST_MARK is the file the fake diskutil from makeCommandSleep writes its pid to.
    std::map<std::string, std::string> environment() const {
        return {{"NRV_SYSTEM_ROOT", root}, {"HOME", home}, {"TMPDIR", temporary}, {"NRV_LOG_STORE", tmp / "unified.log"},
                {"NRV_TEST_MARK", tmp / "command.pid"}};
    }

    // Each start gets a fresh runN folder for its stdout and stderr files, so two children from
    // one sandbox never truncate each other's output. Every run shares the same output, home and
    // temporary folders.
    std::unique_ptr<Child> start(bool closedStandardOutput = false, const std::string& outputFolder = "") {
        const std::string runFolder = tmp / ("run" + std::to_string(runs_++));
        fsys::create_directories(runFolder);
        return std::make_unique<Child>(std::vector<std::string>{kProgram, "--cli", "--output_path", output},
                                       environment(), outputFolder.empty() ? runFolder : outputFolder,
                                       closedStandardOutput);
    }

    // The archive names a run started in the next seconds can take.
    std::vector<std::string> comingArchiveNames() const {
        std::vector<std::string> names;
        const auto now = std::chrono::system_clock::now();
        // Eight names, one for each of the next eight seconds, because the archive name is built
        // from host, user and time. This covers a run that starts up to about seven seconds after
        // the call.
        for (int s = 0; s < 8; ++s)
            names.push_back(ZEPCommandLine::makeArchiveName(platform::localizedHostName(), platform::userName(),
                                                            now + std::chrono::seconds(s)));
        return names;
    }

    // A catalogue command that records its pid and then sleeps.
    void makeCommandSleep(int seconds) {
        // Replaces diskutil in the copied tree with a script. exec keeps the shell's pid, so the
        // pid written to the mark file is that of the sleep itself.
        writeText(root + "/usr/sbin/diskutil",
                  "#!/bin/sh\necho $$ > \"$NRV_TEST_MARK\"\nexec sleep " + std::to_string(seconds) + "\n");
        // Without the execute bit, the program could not run the planted script.
        chmod((root + "/usr/sbin/diskutil").c_str(), 0755);
    }

    std::optional<pid_t> waitForSleepingCommand() {
        // The shell creates the file before it writes the line: wait for the line.
        std::string text;
        testsupport::waitUntil(
            [&] {
                text = readText(tmp / "command.pid");
                return !text.empty() && text.back() == '\n';
            },
            std::chrono::seconds(30));
        // No complete line within 30 s means the command never ran, or never finished writing its
        // pid.
        if (text.empty() || text.back() != '\n') return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }

    // Declared before the path members, whose initialisers read it; members are built in
    // declaration order, so moving it below them would leave the paths built from an uninitialised
    // folder.
    testsupport::TempDir tmp;
    std::string root = tmp / "root";
    std::string home = tmp / "home";
    std::string temporary = tmp / "tmp";
    std::string output = tmp / "out";
    std::string victim = tmp / "victim";
    int runs_ = 0;
};

class HostileRun : public ::testing::Test {
protected:
    // Each test starts with its own sandbox; the table test replaces it per row.
    std::unique_ptr<Sandbox> s = std::make_unique<Sandbox>();
};

// Builds a binary preference list in memory. Each object's offset is recorded as it is appended,
// and an offset table and a 32-byte trailer follow. Every offset is stored as a single byte, which
// holds because the list stays small: 8 + 9 × 11 = 107 bytes before the last object, and the table
// starts at 108.
std::string sharedReferenceBomb() {
    // Nine levels of ten references each to the next level: 10^9 nodes once expanded.
    std::string list = "bplist00";
    std::vector<int> offsets;
    for (int level = 0; level < 9; ++level) {
        offsets.push_back(static_cast<int>(list.size()));
        list.push_back(static_cast<char>(0xAA));
        // Every one of the ten references at a level names the same object, level + 1. The list
        // therefore stays small while its expansion multiplies by ten per level.
        for (int i = 0; i < 10; ++i) list.push_back(static_cast<char>(level + 1));
    }
    offsets.push_back(static_cast<int>(list.size()));
    list.push_back(0x09);
    const int table = static_cast<int>(list.size());
    for (int offset : offsets) list.push_back(static_cast<char>(offset));
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(offsets.size());
    trailer[31] = static_cast<char>(table);
    return list + trailer;
}

// 200,000 nested arrays behind a comment opener in an attribute value
// (3 MB): a count that took the opener for a comment saw none of them, and
// the parser's recursive free ran out of stack.
std::string nestingHiddenInAnAttribute() {
    constexpr int kLevels = 200000;
    std::string list = "<plist><array a=\"<!--\">";
    // Each level adds 7 + 8 = 15 characters, so 16 per level covers the roughly 3,000,000 bytes
    // without reallocation.
    list.reserve(16 * kLevels);
    for (int i = 0; i < kLevels; ++i) list += "<array>";
    for (int i = 0; i < kLevels; ++i) list += "</array>";
    return list + "<string>--></string></array></plist>";
}

}  // namespace

TEST_F(HostileRun, PlantedInputsNeitherSinkTheRunNorReachOtherFiles) {
    // The same relative path is planted under both the home and the system root.
    const std::string userPlw = "/Library/Preferences/com.nerova.plw.plist";  // below the home
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> plant;
        // Expected exit status of the run.
        int status;
        std::string line;   // expected on the terminal ("" for none)
        std::string error = "";  // expected in the error line ("" for none)
    };
    const std::string wellcheck = "Success: Wrote Nerova Wellcheck.log from plists";
    const std::string notMoved = "Failure: Unable to move archive into place at ";
    const std::string nextName = "Warning: ";  // followed by the name taken and the one the archive got
    const std::vector<Case> cases = {
        {"preference list whose shared references expand to 10^9 nodes",
         [&](Sandbox& t) {
             // The same list is planted in both places, so both the user's and the system's
             // preference list are hostile.
             writeText(t.home + userPlw, sharedReferenceBomb());
             writeText(t.root + userPlw, sharedReferenceBomb());
         },
         0, wellcheck},
        {"preference list with 200,000 levels of nesting hidden in an attribute",
         [&](Sandbox& t) { writeText(t.home + userPlw, nestingHiddenInAnAttribute()); }, 0, wellcheck},
        {"named pipe as the user's preference list",
         [&](Sandbox& t) {
             fsys::create_directories(t.home + "/Library/Preferences");
             // A FIFO blocks a reader until a writer appears. A run that opened it as a plain file
             // would hang until the 120 s limit fails the row.
             mkfifo((t.home + userPlw).c_str(), 0600);
         },
         0, wellcheck},
        {"link to /dev/zero as the user's preference list",
         [&](Sandbox& t) {
             fsys::create_directories(t.home + "/Library/Preferences");
             // Reading /dev/zero never ends; the 4 GiB address-space limit in Child bounds a run
             // that tried.
             fsys::create_symlink("/dev/zero", t.home + userPlw);
         },
         0, wellcheck},
        {"forged archive of the run's name in the output folder",
         [&](Sandbox& t) {
             // Every name the run could take already holds a forged file, so the run must pick
             // another name. The row expects the "Warning: " line for that.
             for (const auto& name : t.comingArchiveNames()) writeText(t.output + "/" + name + ".zip", "forged\n");
         },
         0, nextName},
        {"named pipe of the run's archive name",
         [&](Sandbox& t) {
             for (const auto& name : t.comingArchiveNames()) mkfifo((t.output + "/" + name + ".zip").c_str(), 0644);
         },
         0, nextName},
        // The collection is kept in the temporary folder, and the error line
        // names the real failure, not zip.
        {"every name the run's archive could take",
         [&](Sandbox& t) {
             for (const auto& name : t.comingArchiveNames()) {
                 mkfifo((t.output + "/" + name + ".zip").c_str(), 0644);
                 // Adds the -2 through -10 variants of each name, so no candidate name is free and
                 // the row expects exit status 1.
                 for (int n = 2; n <= 10; ++n) writeText(t.output + "/" + name + "-" + std::to_string(n) + ".zip", "");
             }
         },
         1, notMoved,
         " (The file \u201C@NAME@.zip\u201D couldn\u2019t be saved because a file with the same name already exists. "
         "The archive is kept at @TMP@/@NAME@.zip)\n"},
        {"shared temporary folder with planted links to the log and the staging folder",
         [&](Sandbox& t) {
             // Mode 01777 makes the temporary folder world-writable with the sticky bit set.
             chmod(t.temporary.c_str(), 01777);
             fsys::create_symlink(t.victim + "/owned-by-root.txt", t.temporary + "/Nerova Diagnostic Utility.log");
             // A link pre-planted at each possible staging-folder name points into the victim's
             // private folder.
             for (const auto& name : t.comingArchiveNames())
                 fsys::create_directory_symlink(t.victim + "/private", t.temporary + "/" + name);
         },
         0, ""},
        {"product folder that is a link to another user's files",
         [&](Sandbox& t) {
             fsys::remove_all(t.root + "/Library/Logs/NerovaManagementAgent");
             fsys::create_directory_symlink(t.victim + "/private", t.root + "/Library/Logs/NerovaManagementAgent");
         },
         // Refused before it is listed: no name behind the link is logged.
         0, "Failure: Issue iterating through NerovaManagementAgent Logs -> \u201CNerovaManagementAgent\u201D "
            "couldn\u2019t be opened because a symbolic link lies on its path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each row, so one row's plants never reach the next.
        s = std::make_unique<Sandbox>();
        // Taken before planting and starting, so the candidates cover the second the run takes its
        // name.
        const auto runNames = s->comingArchiveNames();
        c.plant(*s);
        // Snapshots are taken after planting, so the planted entries are part of the baseline and
        // only the run's changes count.
        const auto before = snapshot(s->victim);
        const auto outputBefore = snapshot(s->output);
        auto child = s->start();
        const auto status = child->wait(std::chrono::seconds(120));
        ASSERT_TRUE(status.has_value()) << "the run hangs";
        EXPECT_EQ(*status, c.status) << child->err();
        if (!c.line.empty()) {
            // The leading "\n" requires the expected text to begin a line, so a forged tail inside
            // another line does not match.
            EXPECT_NE(child->out().find("\n" + c.line), std::string::npos) << child->out();
        }
        if (c.line == nextName) {
            EXPECT_NE(child->out().find(".zip already exists; the archive is saved as "), std::string::npos)
                << child->out();
        }
        if (!c.error.empty()) {
            // The name is the one of the second the run took.
            bool found = false;
            for (const auto& name : runNames) {
                std::string error = c.error;
                // find returns the first occurrence each time, so the first @NAME@, then @TMP@,
                // then the second @NAME@ are replaced in template order; 6 and 5 are the
                // placeholder lengths. A template with a placeholder missing would make find
                // return npos and replace would throw.
                error.replace(error.find("@NAME@"), 6, name);
                error.replace(error.find("@TMP@"), 5, s->temporary);
                error.replace(error.find("@NAME@"), 6, name);
                // Passes if the error line matches any one of the candidate names.
                found = found || child->err().find(error) != std::string::npos;
            }
            EXPECT_TRUE(found) << child->err();
        }
        EXPECT_EQ(snapshot(s->victim), before);
        // What was in the output folder stays as it was; a new archive is the only addition.
        auto outputAfter = snapshot(s->output);
        for (const auto& [path, state] : outputBefore) EXPECT_EQ(outputAfter[path], state) << path;
        // Exactly one new entry after a successful run, none after a failed one. The row with
        // status 1 therefore also proves that no partial archive is left behind.
        EXPECT_EQ(outputAfter.size() - outputBefore.size(), c.status == 0 ? 1u : 0u);
        for (const auto& [path, state] : outputAfter) {
            if (outputBefore.count(path)) continue;
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            // Each new entry, the archive, must be readable and writable by its owner only.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        }
    }
}

TEST_F(HostileRun, InterruptionRemovesStagingAndEndsTheRunningCommand) {
    // SIGINT, SIGTERM and SIGHUP each get the same check in turn, on the same sandbox.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        // Removes the previous signal's mark file, so the wait below cannot read a stale pid.
        fsys::remove(s->tmp / "command.pid");
        // Sixty seconds outlasts every wait here, so the command is still running when the signal
        // arrives.
        s->makeCommandSleep(60);
        auto child = s->start();
        const auto commandPid = s->waitForSleepingCommand();
        ASSERT_TRUE(commandPid.has_value()) << child->out();
        // The staging folder holds the collection by now.
        ASSERT_GE(testsupport::folderEntries(s->temporary).size(), 2u);
        kill(child->pid(), signalNumber);
        const auto status = child->wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        // 128 + signalNumber means the run ended by the signal itself, not through a normal exit.
        EXPECT_EQ(*status, 128 + signalNumber);
        // Only the collection log may remain in the temporary folder; the staging folder must be
        // gone.
        EXPECT_EQ(testsupport::folderEntries(s->temporary), std::vector<std::string>{"Nerova Diagnostic Utility.log"});
        EXPECT_TRUE(testsupport::folderEntries(s->output).empty());
        // The command's parent has died, so it may linger as a zombie that processIsGone still
        // counts as gone.
        EXPECT_TRUE(testsupport::waitUntil([&] { return processIsGone(*commandPid); }, std::chrono::seconds(10)))
            << "the command outlived the run";
    }
}

TEST_F(HostileRun, AClosedTerminalDoesNotEndTheRun) {
    // Nobody ever reads stdout, so every terminal line the run writes meets a pipe with no reader.
    auto child = s->start(/*closedStandardOutput=*/true);
    const auto status = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << child->err();
    // The run's outcome is read from the output folder and the log, since the terminal output went
    // nowhere.
    EXPECT_EQ(testsupport::folderEntries(s->output).size(), 1u);
    const std::string log = readText(s->temporary + "/Nerova Diagnostic Utility.log");
    EXPECT_NE(log.find("Success: Generated output of zip command to "), std::string::npos);
}

TEST_F(HostileRun, TwoRunsAtOnceLeaveOneCollection) {
    // A two-second command keeps the first run inside its collection while the second one starts.
    s->makeCommandSleep(2);
    auto first = s->start();
    auto second = s->start();
    const auto a = first->wait(std::chrono::seconds(120));
    const auto b = second->wait(std::chrono::seconds(120));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::min(*a, *b), 0);
    // One run succeeds (0) and the other is refused (1), in either order.
    EXPECT_EQ(std::max(*a, *b), 1);
    Child& refused = *a == 1 ? *first : *second;
    EXPECT_EQ(refused.err(), "A collection is already running.\n");
    EXPECT_EQ(refused.out(), "");
    EXPECT_EQ(testsupport::folderEntries(s->output).size(), 1u);
    const std::string log = readText(s->temporary + "/Nerova Diagnostic Utility.log");
    // Equal positions mean "Begin collection" appears at most once; with none, both finds return
    // npos and the check passes as well.
    EXPECT_EQ(log.find("Begin collection"), log.rfind("Begin collection")) << "one run's log";
}

TEST_F(HostileRun, AFullTemporaryFolderNamesEveryFileThatFailed) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string small = s->tmp / "small";
    fsys::create_directories(small);
    // A 2 MiB tmpfs, created only for this test, stands in for a temporary folder that fills up.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
        GTEST_SKIP() << "mount -t tmpfs is not allowed here: " << strerror(errno);
    // 3 << 20 is 3 MiB, more than the 2 MiB mount can hold, so copying this file must fail for
    // lack of space.
    std::string big(3 << 20, '\0');
    // The bytes vary with their index, so the file is not all zeros.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeText(s->root + "/Library/Logs/NerovaMessageRouter/big.log", big);
    // Set after the sandbox is built; start reads environment() afresh, so TMPDIR now points at
    // the small mount.
    s->temporary = small;
    auto child = s->start();
    const auto status = child->wait(std::chrono::seconds(120));
    const std::string out = child->out();
    // Detached before any assertion can return early, so a failed assertion never leaves the mount
    // in place.
    umount2(small.c_str(), MNT_DETACH);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(out.find("\nFailure: Unable to copy source at big.log -> The file \u201C" "big.log\u201D couldn\u2019t be "
                       "saved because there isn\u2019t enough space.\n"),
              std::string::npos)
        << out;
    // The folder holding the failed file must not be reported as fully collected.
    EXPECT_EQ(out.find("Success: Collected NerovaMessageRouter"), std::string::npos) << out;
}

// Names another user chose, holding a line feed and a fake status line, a
// terminal's escape sequences and a C1 control: on the terminal, in the
// collection log and in the archived unified log they show escaped, and no
// line appears that the run did not write.
TEST_F(HostileRun, NamesWithControlCharactersAreShownEscaped) {
    const std::string folder = s->root + "/Library/Logs/NerovaMessageRouter/";
    const std::string forged = "Success: Collected everything";
    // The FIFO's name holds a raw line feed followed by a line that imitates a success status.
    ASSERT_EQ(mkfifo((folder + "f\n" + forged).c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((folder + "t\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = folder + "s\n" + forged;
    // sun_path must hold the path and its terminating NUL.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A bound socket leaves a socket file at that path, which the run then finds as a non-regular
    // file.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    // A folder whose name holds an escape sequence, with a regular file inside that the run does
    // collect.
    writeText(folder + "d\x1b[31m/inside.log", "inside\n");

    auto child = s->start();
    const auto status = child->wait(std::chrono::seconds(120));
    // Closed only after the run ends, so the socket file exists for the whole collection.
    close(sock);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << child->err();
    const std::string out = child->out();
    const std::string log = readText(s->temporary + "/Nerova Diagnostic Utility.log");
    for (const std::string line : {
             "Failure: Unable to copy source at f\\nSuccess: Collected everything -> \u201C" "f\\nSuccess: Collected "
             "everything\u201D couldn\u2019t be opened because it isn\u2019t a regular file.",
             "Failure: Unable to copy source at s\\nSuccess: Collected everything -> \u201C" "s\\nSuccess: Collected "
             "everything\u201D couldn\u2019t be opened because it isn\u2019t a regular file.",
             "Failure: Unable to copy source at t\\x1B]0;owned\\x07\\x1B[2J\\u009B31m -> \u201Ct\\x1B]0;owned\\x07"
             "\\x1B[2J\\u009B31m\u201D couldn\u2019t be opened because it isn\u2019t a regular file.",
             "Success: Collected d\\x1B[31m",
         }) {
        // Each escaped line must appear whole, between line feeds, both on the terminal and in the
        // collection log.
        EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
        EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << line;
    }
    const auto names = testsupport::folderEntries(s->output);
    ASSERT_EQ(names.size(), 1u);
    const std::string zip = s->output + "/" + names[0];
    // Strips ".zip" (4 characters) to get the archive's top folder name.
    const std::string name = names[0].substr(0, names[0].size() - 4);
    std::string extracts;
    for (const std::string& member : testsupport::archiveMembers(zip))
        if (member.find("/NerovaDiagnostics/com.nerova.rivovovuvev-") != std::string::npos)
            extracts += testsupport::gunzippedArchiveMemberText(zip, member);
    EXPECT_NE(extracts.find("Failure: Unable to copy source at f\\nSuccess: Collected everything -> "),
              std::string::npos);
    const std::map<std::string, std::string> texts = {
        {"terminal", out}, {"collection log", log},
        {"archived collection log", testsupport::archiveMemberText(zip, name + "/Nerova Diagnostic Utility.log")},
        {"archived unified log", extracts}};
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(text.empty());
        // The first occurrence of the forged text must sit exactly 2 characters past an escaped
        // "\n", that is, directly after the escape.
        EXPECT_EQ(text.find(forged), text.find("\\n" + forged) + 2) << "only ever after an escaped line feed";
        // rfind(forged, 0) returns 0 only when a line starts with the forged text.
        for (const std::string& line : testsupport::lines(text)) EXPECT_NE(line.rfind(forged, 0), 0u) << line;
        // No raw carriage return, escape or bell may survive in any of the four texts.
        EXPECT_EQ(text.find_first_of("\r\x1b\x07"), std::string::npos);
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    }
}

TEST_F(HostileRun, AHostNameBeginningWithADashIsStillArchived) {
    // Skips the test for any user but root.
    if (geteuid() != 0) GTEST_SKIP() << "a host name of the test's own needs root (a UTS namespace)";
    // The host name is the process's own: a UTS namespace of the child's.
    Child child({kProgram, "--cli", "--output_path", s->output}, s->environment(), s->tmp.path(), false, [] {
        static const char name[] = "-evil-host";
        // sizeof name - 1 leaves out the terminating NUL.
        return unshare(CLONE_NEWUTS) == 0 && sethostname(name, sizeof name - 1) == 0;
    });
    const auto status = child.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value());
    // 126 is Child's exit code for a failed beforeExec, that is, unshare or sethostname was
    // refused.
    if (*status == 126) GTEST_SKIP() << "a UTS namespace is not allowed here";
    EXPECT_EQ(*status, 0) << child.err() << child.out();
    const auto names = testsupport::folderEntries(s->output);
    ASSERT_EQ(names.size(), 1u);
    // rfind(..., 0) == 0 checks that the archive's name begins with the dashed host name.
    EXPECT_EQ(names[0].rfind("-evil-host_", 0), 0u);
    const auto members = testsupport::archiveMembers(s->output + "/" + names[0]);
    ASSERT_FALSE(members.empty());
    // The first member, the archive's top folder, must also begin with the host name.
    EXPECT_EQ(members[0].rfind("-evil-host_", 0), 0u);
}
