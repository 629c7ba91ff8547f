/*
 * Gives the test programs their shared helpers. Before main, each program marks itself not
 * dumpable and points NRV_LOG_STORE at the build's store when nothing else is chosen, so every
 * child it starts inherits that. TempDir creates a scratch folder with mkdtemp and deletes it in
 * its destructor. spawn runs child programs with a merged environment and captures both output
 * streams through pipes, and the program, collection and unzip helpers are built on it.
 * asUnprivilegedUser forks, may drop to "nobody" and pipes a string back; ScopedEnv saves a
 * variable and restores it later.
 */
#include "support/TestSupport.h"

#include "platform/process/CodeIntegrity.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// Test programs are signed peers of the services they start and talk to:
// they mark themselves as every signed program does, before main.
const bool kNotDumpable = (platform::process::markNotDumpable(), true);

// Every test program, and every program it starts (they inherit the
// environment), logs to the build's own store unless told another: records
// of a test run in the machine's store would ship with the next real
// collection there. First of all initialisers, so that nothing logs earlier.
struct PrivateLogStore {
    // An empty value counts as unset, so "NRV_LOG_STORE=" still gets the test store, while any
    // non-empty choice made by the caller is kept.
    PrivateLogStore() {
        const char* chosen = std::getenv("NRV_LOG_STORE");
        if (!chosen || !*chosen) ::setenv("NRV_LOG_STORE", testLogStore().c_str(), 1);
    }
};
// Priority 101 is the earliest that user code may claim, so this runs before every initialiser
// without a priority, kNotDumpable included.
__attribute__((init_priority(101))) PrivateLogStore gPrivateLogStore;
}  // namespace

std::string testLogStore() { return NRV_TEST_LOG_STORE; }

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so afterwards tmpl holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "nrvtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders unreadable on purpose; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so that nothing outside the tree gets its permissions changed; errors
        // land in ec rather than throwing out of the destructor.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The shell pass repeats the permission change for whatever the iterator skipped and then
    // removes the tree; fs::remove_all is used only when the shell reports failure.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) fs::remove_all(path_, ec);
}

// An existing file is truncated, not appended to.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a dangling link count as existing; a lookup error counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

namespace {
// Reads until end of file, retrying reads that a signal interrupted; any other error ends the read
// early, and the descriptor is always closed.
void drain(int fd, std::string* into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) into->append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fd);
}
}  // namespace

namespace {

// Used as both the user id and the group id.
constexpr uid_t kNobody = 65534;

bool dropRoot() {
    if (geteuid() != 0) return true;
    // The groups and the gid must be changed before setuid, because once setuid gives up root the
    // process can no longer change them.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

ProgramResult spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::optional<std::string>& workingDirectory, bool unprivileged);

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& workingDirectory) {
    return spawn(argv, env, workingDirectory, false);
}

ProgramResult runProgramAsUnprivilegedUser(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& workingDirectory) {
    return spawn(argv, env, workingDirectory, true);
}

// The parent drains the pipe before waiting, so a result larger than the pipe's capacity cannot
// leave the child blocked; exit 125 marks a failed privilege drop.
std::string asUnprivilegedUser(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "<child failed>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!dropRoot()) _exit(125);
        const std::string result = body();
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    drain(fds[0], &out);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return out;
}

std::optional<std::string> unprivilegedUserCannotRun(const std::string& program) {
    if (geteuid() != 0) return std::nullopt;
    // After dropRoot both the real and the effective uid are nobody, so access answers for that
    // user.
    const std::string outcome = asUnprivilegedUser([&] { return access(program.c_str(), X_OK) == 0 ? "yes" : "no"; });
    if (outcome == "yes") return std::nullopt;
    return "the unprivileged user (uid " + std::to_string(kNobody) + ") cannot run " + program +
           "; a folder above it is closed to other users, so the permission test is skipped";
}

namespace {

ProgramResult spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::optional<std::string>& workingDirectory, bool unprivileged) {
    // Everything the child needs is built here: between fork and exec the
    // child of this threaded process may not allocate (another thread may
    // have held the allocator's lock at the fork, and the child would wait
    // for it forever).
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    // Inherited entries whose name appears in env are dropped, then the entries of env with
    // non-empty values are added: {"TZ","UTC"} replaces TZ, and {"HOME",""} removes HOME.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(std::move(entry));
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) environment.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec, so that a program started at the same time by another
    // thread does not keep them open after this one has ended.
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 1 and 2, so they survive exec while the pipe
        // originals close.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // chdir happens before the privilege drop, so only root has to be able to reach the
        // working folder; 126, 125 and 127 tell a chdir, drop or exec failure apart in status.
        if (workingDirectory && chdir(workingDirectory->c_str()) != 0) _exit(126);
        if (unprivileged && !dropRoot()) _exit(125);
        // execve does no PATH search, so argv[0] must be a path to the program.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramResult result;
    // stderr is read on a second thread while stdout is read here; reading them one after the
    // other could stall once the child filled the pipe not being read.
    std::thread errThread(drain, errPipe[0], &result.err);
    drain(outPipe[0], &result.out);
    errThread.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is encoded like a shell does: SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

std::size_t residentBytes(int pid) {
    std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A final line without a line feed is kept, and text ending in a line feed yields no empty last
// entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // The directory_iterator throws when the folder is missing.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string sampleRoot() { return std::string(NRV_FIXTURES_DIR) + "/sample-root"; }

void copySampleTree(const std::string& destination) {
    fs::copy(sampleRoot(), destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

ProgramResult runCollectionProgram(const std::string& program, const std::vector<std::string>& arguments,
                                   const CollectionFolders& folders) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A field left empty unsets its variable, by spawn's rule; NRV_LOG_STORE here replaces the
    // inherited one.
    return runProgram(argv, {{"NRV_SYSTEM_ROOT", folders.systemRoot},
                             {"HOME", folders.home},
                             {"TMPDIR", folders.temporary},
                             {"NRV_LOG_STORE", folders.logStore},
                             {"TZ", "UTC"}});
}

std::vector<std::string> archiveMembers(const std::string& zip) {
    // With -Z1, unzip prints one member name per line.
    return lines(runProgram({"/usr/bin/unzip", "-Z1", zip}).out);
}

std::string archiveMemberText(const std::string& zip, const std::string& member) {
    return runProgram({"/usr/bin/unzip", "-p", zip, member}).out;
}

std::string gunzippedArchiveMemberText(const std::string& zip, const std::string& member) {
    // The names go to the shell as operands, never as part of the script.
    return runProgram({"/bin/sh", "-c", "unzip -p \"$0\" \"$1\" | gzip -dc", zip, member}).out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // old_ stays empty when the variable was unset, so the destructor removes it instead of
    // setting it to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

}  // namespace testsupport
