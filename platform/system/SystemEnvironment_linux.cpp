#include "platform/system/SystemEnvironment.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "platform/fs/TrustedItem.h"
#include "platform/thread/Mutex.h"

namespace platform {

namespace {

std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> homeOfUser(const std::string& name) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::string buffer(16384, '\0');
    int rc = name.empty() ? getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result)
                          : getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
    if (rc != 0 || !result || !pw.pw_dir) return std::nullopt;
    return std::string(pw.pw_dir);
}

std::vector<std::string>& storedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

std::string runtimeRoot() {
    const char* root = std::getenv("NRV_RUNTIME_ROOT");
    if (root && *root) return stripTrailingSlashes(root);
    return "/run/nerova";
}

std::string systemRoot() {
    const char* root = std::getenv("NRV_SYSTEM_ROOT");
    if (!root || !*root) return "";
    std::string r = stripTrailingSlashes(root);
    return r == "/" ? "" : r;
}

std::string resolveSystemPath(const std::string& path) {
    if (!path.empty() && path[0] == '~') return expandTilde(path);
    if (path.empty() || path[0] != '/') return path;
    return systemRoot() + path;
}

std::string unresolveSystemPath(const std::string& realPath) {
    const std::string root = systemRoot();
    if (root.empty()) return realPath;
    if (realPath.size() > root.size() && realPath.compare(0, root.size(), root) == 0 && realPath[root.size()] == '/')
        return realPath.substr(root.size());
    if (realPath == root) return "/";
    return realPath;
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = homeDirectory();
    } else if (auto h = homeOfUser(user)) {
        home = *h;
    } else {
        return path;  // an unknown user: left as written, as the platform does
    }
    home = stripTrailingSlashes(home);
    if (slash == std::string::npos) return home;
    std::string rest = path.substr(slash);
    return home == "/" ? rest : home + rest;
}

namespace {

// Runs a getpw*_r lookup with a buffer that grows while the lookup says
// ERANGE: entries larger than the advertised limit exist (long group lists in
// directory services). The entry, or null when there is none.
template <class Lookup>
std::optional<passwd> lookUpUser(Lookup lookup, std::string& buffer) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    constexpr std::size_t kLimit = 1 << 20;
    for (;;) {
        passwd pw {};
        passwd* result = nullptr;
        buffer.assign(size, '\0');
        int rc = lookup(&pw, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && size < kLimit) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !result) return std::nullopt;
        return pw;
    }
}

// The owner of this process's controlling terminal, found as the standard
// descriptor that is that terminal (the device /dev/tty opens is its own
// node, root's); nullopt without one.
std::optional<std::uint32_t> terminalOwner() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold anything: fields count from its end.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    long long parent = 0, group = 0, session = 0, terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal) || terminal <= 0) return std::nullopt;
    const auto number = static_cast<unsigned long long>(terminal);
    const dev_t device = makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00));
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return static_cast<std::uint32_t>(st.st_uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> userNameForUserID(std::uint32_t uid) {
    std::string buffer;
    auto pw = lookUpUser([uid](passwd* p, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(static_cast<uid_t>(uid), p, b, n, r);
    }, buffer);
    if (!pw || !pw->pw_name) return std::nullopt;
    return std::string(pw->pw_name);
}

std::optional<std::uint32_t> userIDForUserName(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::string buffer;
    auto pw = lookUpUser([&name](passwd* p, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(name.c_str(), p, b, n, r);
    }, buffer);
    if (!pw) return std::nullopt;
    return static_cast<std::uint32_t>(pw->pw_uid);
}

std::optional<std::string> loginName() {
    auto name = userNameForUserID(static_cast<std::uint32_t>(getuid()));
    if (name && name->empty()) return std::nullopt;
    return name;
}

std::string userName() { return loginName().value_or(std::to_string(getuid())); }

std::optional<std::uint32_t> userBehindRoot() {
    if (::geteuid() != 0) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return value;
    };
    if (const char* sudo = std::getenv("SUDO_UID"); sudo && *sudo) return number(sudo);
    std::ifstream in("/proc/self/loginuid");
    std::string login;
    if (!(in >> login)) return std::nullopt;
    const auto uid = number(login);
    if (!uid || *uid == static_cast<std::uint32_t>(-1)) return std::nullopt;  // no login: a service
    // The kernel lets a process whose session has no login uid (one that no
    // login started) set one of any user's, and root's run inherits it (su
    // typed in that user's terminal). A login gives the user its terminal,
    // which no other user can take as theirs: the login uid counts only
    // while this process's terminal belongs to that user.
    if (terminalOwner() != uid) return std::nullopt;
    return uid;
}

fs::PathWalk homeWalk() {
    const std::string home = fs::standardizePath(homeDirectory());
    fs::PathWalk walk;
    walk.links.trustedFolder = home;
    // The home and every folder below it on the way: a home of root's can
    // hold other users' folders (a service account's home that root made, a
    // HOME everyone may write such as /tmp), and those folders are theirs,
    // whoever owns the home.
    walk.checkFolder = [home](const std::string& folder, const fs::ItemAttributes& attributes, Error* why) {
        const bool isHome = folder == home;
        if (!isHome && !(home == "/" || folder.starts_with(home + "/"))) return true;
        const auto self = static_cast<std::uint32_t>(::geteuid());
        if (attributes.ownerID == 0 || attributes.ownerID == self || attributes.ownerID == userBehindRoot()) return true;
        if (why)
            why->description = (isHome ? "is the home of user " : "belongs to user ") +
                               std::to_string(attributes.ownerID) + ", who did not start this run";
        return false;
    };
    return walk;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return stripTrailingSlashes(home);
    if (auto h = homeOfUser("")) return stripTrailingSlashes(*h);
    return "/";
}

namespace {

// A zone name or rule, or a path into the system's zone folder: libc reads a
// zone given by any other path (or by a name that climbs out of the zone
// folder) from wherever it points, a user's FIFO too.
bool zoneNamesNoFileOfAUsers(std::string_view value) {
    const std::string_view zone = value.substr(0, 1) == ":" ? value.substr(1) : value;
    if (zone.find("..") != std::string_view::npos) return false;
    return zone.substr(0, 1) != "/" || zone.starts_with("/usr/share/zoneinfo/");
}

// What a command run as root keeps from this process's environment.
bool keptForRootsCommands(std::string_view name, std::string_view value) {
    if (name == "USER" || name == "LOGNAME") return true;
    // libc reads a zone named by path (or by a name that climbs out of the
    // zone folder) from wherever it points, a user's FIFO too: a command
    // gets a zone name or rule, never a file of someone's choosing.
    if (name == "TZ") return zoneNamesNoFileOfAUsers(value);
    if (name.substr(0, 4) == "NRV_") return true;
    // A locale or terminal is named, never loaded from a folder of someone's choosing.
    if (name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_" || name == "TERM")
        return value.find('/') == std::string_view::npos;
    return false;
}

}  // namespace

void keepOwnZoneFromUsersFiles() {
    if (::geteuid() != 0) return;
    ::unsetenv("TZDIR");
    if (const char* zone = std::getenv("TZ"); zone && !zoneNamesNoFileOfAUsers(zone)) ::unsetenv("TZ");
}

std::vector<std::string> environmentForCommands() {
    std::vector<std::string> entries;
    if (::geteuid() != 0) {
        for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
        return entries;
    }
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        if (keptForRootsCommands(text.substr(0, equals), text.substr(equals + 1))) entries.emplace_back(text);
    }
    entries.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    std::string buffer;
    auto pw = lookUpUser([](passwd* p, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(0, p, b, n, r); },
                         buffer);
    entries.push_back("HOME=" + std::string(pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/"));
    return entries;
}

std::optional<std::string> localizedHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> operatingSystemVersionString() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

namespace {

namespace fs = platform::fs;

// Why `name` in `folder` cannot be the private folder, for the one line of
// a refusal: whose it is or what it is, when something is there.
std::string privateFolderRefusal(const fs::FolderHandle& folder, const std::string& name, const Error& error) {
    const std::string path = fs::appendingPathComponent(folder.path(), name);
    if (auto found = folder.attributesOf(name)) {
        if (found->type == fs::ItemAttributes::Type::SymbolicLink) return path + " is a symbolic link";
        if (found->type != fs::ItemAttributes::Type::Directory) return path + " is not a folder";
        if (found->ownerID != static_cast<std::uint32_t>(::geteuid()))
            return path + " belongs to user " + std::to_string(found->ownerID);
    }
    return path + " cannot be made: " + std::strerror(error.code);
}

// The private folder `name` (mode 0700, this user's) inside the folder at
// `parentPath`, which must pass the trust rule from "/" as a shared folder
// may (everyone's with the sticky bit, as /tmp is): the folder is made or
// taken relative to the descriptor of the parent that was judged. Its path
// with a final "/", or nullopt with the reason added to `refusals`.
std::optional<std::string> privateFolderIn(const std::string& parentPath, const std::string& name,
                                           std::vector<std::string>& refusals) {
    Error error;
    auto parent = fs::openTrustedFolder(parentPath, fs::TrustedItemKind::SharedFolder, &error);
    if (!parent) {
        refusals.push_back(error.description);
        return std::nullopt;
    }
    if (!parent->makePrivateFolder(name, true, &error)) {
        refusals.push_back(privateFolderRefusal(*parent, name, error));
        return std::nullopt;
    }
    return fs::appendingPathComponent(parent->path(), name) + "/";
}

}  // namespace

std::string temporaryDirectory(Error* why) {
    // The run stages the collection, keychains and keys here: every folder
    // from "/" down to it must be one that no other user can write or
    // rename entries in, or a planted link or folder would receive them.
    // The path that comes back is safe to use by name for that reason.
    static platform::Mutex mutex;
    platform::MutexLock lock(mutex);
    const std::string privateName = "nerova-" + std::to_string(getuid());
    std::vector<std::string> refusals;
    // A relative TMPDIR names no folder reliably: it is not used at all.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
        const std::string folder = fs::standardizePath(tmp);
        Error error;
        auto own = folder == "/" ? std::nullopt : fs::openTrustedFolder(folder, fs::TrustedItemKind::Folder, &error);
        auto attributes = own ? own->attributes() : std::nullopt;
        if (attributes && attributes->ownerID == static_cast<std::uint32_t>(::geteuid())) return folder + "/";
        if (auto inside = privateFolderIn(folder, privateName, refusals)) return *inside;
    }
    if (auto fixed = privateFolderIn("/tmp", privateName, refusals)) return *fixed;
    // Someone else holds that name: a folder in the home, only when the home
    // and every folder above it pass the same rule. A home that another user
    // owns (HOME kept by sudo or su) is refused, never written in.
    const std::string home = homeDirectory();
    Error error;
    auto homeFolder = fs::openTrustedFolder(home, fs::TrustedItemKind::Folder, &error);
    auto cache = homeFolder ? fs::makeTrustedEntryFolder(*homeFolder, ".cache", fs::TrustedItemKind::Folder, 0700, &error)
                            : std::nullopt;
    if (cache) {
        if (cache->makePrivateFolder("nerova-tmp", true, &error))
            return fs::appendingPathComponent(cache->path(), "nerova-tmp") + "/";
        refusals.push_back(privateFolderRefusal(*cache, "nerova-tmp", error));
    } else {
        refusals.push_back(error.description);
    }
    if (why) {
        *why = Error{};
        why->operation = "temporary folder";
        why->code = EACCES;
        std::string text = "no private temporary folder -> ";
        for (std::size_t i = 0; i < refusals.size(); ++i) text += (i ? "; " : "") + refusals[i];
        why->description = text;
    }
    return "";
}

std::string desktopDirectory() {
    if (const char* d = std::getenv("XDG_DESKTOP_DIR"); d && *d) return stripTrailingSlashes(expandTilde(d));
    return homeDirectory() + "/Desktop";
}

std::string userLogsDirectory() { return homeDirectory() + "/Library/Logs"; }

std::string currentDirectoryPath() {
    std::string buffer(PATH_MAX, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return "";
    return buffer.c_str();
}

void setProcessArguments(int argc, char** argv) {
    auto& args = storedArguments();
    args.clear();
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& processArguments() { return storedArguments(); }

std::string executablePath() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string executableDirectory() {
    std::string path = executablePath();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

namespace {

// Asked for every log record. A forked child forgets the parent's number;
// a child started any other way runs none of our code before it executes.
std::atomic<int> cachedProcessIdentifier{0};

void forgetProcessIdentifierInChild() { cachedProcessIdentifier.store(0, std::memory_order_relaxed); }

}  // namespace

int processIdentifier() {
    int pid = cachedProcessIdentifier.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, &forgetProcessIdentifierInChild) == 0;
        (void)registered;
        pid = static_cast<int>(getpid());
        cachedProcessIdentifier.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::string processName() {
    std::string path = executablePath();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform
