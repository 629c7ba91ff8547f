// Files and folders that decide trust, made in every way another local user
// could hold or reach them, and a real second user to own them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport::trust {

// A second local account, made with useradd when the tests run as root and
// removed with userdel when this goes; ok() is false (say why) otherwise.
class ScopedLocalUser {
public:
    ScopedLocalUser() : name_("nrvtrust" + std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            why_ = "the tests do not run as root";
            return;
        }
        auto r = runProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
        if (r.status != 0) {
            why_ = "useradd failed: " + r.err;
            return;
        }
        made_ = true;
        if (struct passwd* pw = ::getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            why_ = "the new user has no entry";
        }
    }
    ~ScopedLocalUser() {
        if (made_) runProgram({"/usr/sbin/userdel", name_});
    }
    ScopedLocalUser(const ScopedLocalUser&) = delete;
    ScopedLocalUser& operator=(const ScopedLocalUser&) = delete;

    bool ok() const { return made_ && why_.empty(); }
    const std::string& why() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_, why_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

enum class ItemKind { File, Folder, SharedFolder };

// How the item, or the folder holding it, is owned and protected.
enum class Variant {
    Good,                  // this user's, 0644 / 0755 / 01777
    OtherUsersItem,        // the item belongs to the second user
    GroupWritable,         // 0664 / 0775 (a shared folder: 0775, without the sticky bit)
    OtherWritable,         // 0646 / 0757 (a shared folder: 0777, without the sticky bit)
    Link,                  // a symbolic link to a good item
    InOtherWritableFolder, // the folder holding it is 0777
    InStickyFolder,        // the folder holding it is 01777, like /tmp
    InOtherUsersFolder,    // the folder holding it belongs to the second user
};

inline const char* variantName(Variant v) {
    switch (v) {
        case Variant::Good: return "good";
        case Variant::OtherUsersItem: return "owned by another user";
        case Variant::GroupWritable: return "group-writable";
        case Variant::OtherWritable: return "writable by others";
        case Variant::Link: return "a symbolic link";
        case Variant::InOtherWritableFolder: return "in a folder others can write";
        case Variant::InStickyFolder: return "in a sticky folder everyone can write";
        case Variant::InOtherUsersFolder: return "in a folder of another user";
    }
    return "?";
}

inline constexpr Variant kAllVariants[] = {
    Variant::Good,     Variant::OtherUsersItem,        Variant::GroupWritable,  Variant::OtherWritable,
    Variant::Link,     Variant::InOtherWritableFolder, Variant::InStickyFolder, Variant::InOtherUsersFolder,
};

// Makes the item at `path` with `fill` (which writes the file, or makes the
// folder and what it holds), then gives it, or the folder holding it (which
// must be made by then), the variant's owner and mode.
inline void makeItem(const std::string& path, ItemKind kind, Variant variant, const ScopedLocalUser& user,
                     const std::function<void(const std::string&)>& fill) {
    namespace stdfs = std::filesystem;
    const std::string parent = stdfs::path(path).parent_path().string();
    stdfs::create_directories(parent);
    const unsigned good = kind == ItemKind::File ? 0644 : kind == ItemKind::Folder ? 0755 : 01777;
    // A link's target lies one folder up, so that a folder that is read
    // whole (anchors) does not hold the real item beside the link.
    const std::string made =
        variant == Variant::Link ? stdfs::path(parent).parent_path().string() + "/" + stdfs::path(path).filename().string() + ".real"
                                 : path;
    fill(made);
    auto check = [&](int rc, const std::string& what) {
        if (rc != 0) throw std::runtime_error(what + " failed for " + path);
    };
    check(::chmod(made.c_str(), good), "chmod");
    switch (variant) {
        case Variant::Good: break;
        case Variant::OtherUsersItem: check(::chown(made.c_str(), user.uid(), user.gid()), "chown"); break;
        case Variant::GroupWritable:
            check(::chmod(made.c_str(), kind == ItemKind::SharedFolder ? 0775 : (good | 020)), "chmod");
            break;
        case Variant::OtherWritable:
            check(::chmod(made.c_str(), kind == ItemKind::SharedFolder ? 0777 : (good | 002)), "chmod");
            break;
        case Variant::Link: stdfs::create_symlink(made, path); break;
        case Variant::InOtherWritableFolder: check(::chmod(parent.c_str(), 0777), "chmod"); break;
        case Variant::InStickyFolder: check(::chmod(parent.c_str(), 01777), "chmod"); break;
        case Variant::InOtherUsersFolder: check(::chown(parent.c_str(), user.uid(), user.gid()), "chown"); break;
    }
}

// The real second user of the machine, "nobody".
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNobodyGroup = 65534;

// A process of "nobody" that exchanges two entries of a folder (renameat2
// with RENAME_EXCHANGE, so each name always names one of the two) as fast as
// it can until the object goes: the attacker of the race tests. With
// `bindFirst` it first binds a datagram socket of its own under that name in
// the folder and keeps it open while it loops. Only system calls run in the
// child, so forking this threaded test process is safe.
class ExchangeLoop {
public:
    ExchangeLoop(const std::string& folder, const std::string& a, const std::string& b,
                 const std::string& bindFirst = "")
        : folder_(folder), a_(a), b_(b) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = folder + "/" + bindFirst;
        if (!bindFirst.empty()) {
            if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        }
        int stop[2], count[2];
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(count, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(count[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
            if (address.sun_path[0]) {
                const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(124);
            }
            const int dir = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) ::_exit(126);
            unsigned long exchanges = 0;
            for (;;) {
                for (int i = 0; i < 64; ++i)
                    if (::renameat2(dir, a_.c_str(), dir, b_.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
                struct pollfd p{stop[0], POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) break;
            }
            ssize_t ignored = ::write(count[1], &exchanges, sizeof exchanges);
            (void)ignored;
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(count[1]);
        stop_ = stop[1];
        count_ = count[0];
    }
    ~ExchangeLoop() { stop(); }
    ExchangeLoop(const ExchangeLoop&) = delete;
    ExchangeLoop& operator=(const ExchangeLoop&) = delete;

    bool started() const { return pid_ > 0; }
    // Ends the loop; the number of exchanges it made (0 when it never ran).
    unsigned long stop() {
        if (pid_ <= 0) return exchanges_;
        ::close(stop_);
        unsigned long made = 0;
        if (::read(count_, &made, sizeof made) == static_cast<ssize_t>(sizeof made)) exchanges_ = made;
        ::close(count_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return exchanges_;
    }

private:
    std::string folder_, a_, b_;
    pid_t pid_ = -1;
    int stop_ = -1, count_ = -1;
    unsigned long exchanges_ = 0;
};

// Runs `body` in a child process with a mount namespace of its own in which
// the folder `shown` is mounted over `over` (a bind mount): the child sees
// the machine's file system but for that one folder, so that a fixed path
// such as /tmp/nerova-0 can be given another owner without touching the
// machine's. What `body` returned, or nullopt with *why when this machine
// allows no such namespace.
inline std::optional<std::string> inNamespaceWithFolderOver(const std::string& shown, const std::string& over,
                                                           const std::function<std::string()>& body,
                                                           std::string* why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(97);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(98);
        if (::mount(shown.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(99);
        const std::string result = body();
        ssize_t ignored = ::write(out[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
    if (why) {
        *why = WIFEXITED(status) && WEXITSTATUS(status) >= 97 && WEXITSTATUS(status) <= 99
                   ? "no mount namespace with a bind mount here (step " + std::to_string(WEXITSTATUS(status) - 96) + ")"
                   : "the child failed";
    }
    return std::nullopt;
}

// The same for a program: it runs with `shown` mounted over `over`.
// nullopt with *why when this machine allows no such namespace.
inline std::optional<ProgramResult> runProgramWithFolderOver(const std::vector<std::string>& argv,
                                                             const std::map<std::string, std::string>& env,
                                                             const std::string& shown, const std::string& over,
                                                             std::string* why) {
    constexpr int kNoMount = 97;
    std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                        "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" || exit 97; shift; exec \"$@\"",
                                        shown, over};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    ProgramResult result = runProgram(wrapped, env);
    if (result.status == kNoMount || result.err.rfind("unshare:", 0) == 0) {
        if (why) *why = "no mount namespace with a bind mount here: " + result.err;
        return std::nullopt;
    }
    return result;
}

// A folder at a fixed path that the tests may mount over: made (root's,
// 0700, as the program would make it) when missing, and left in place.
inline void ensureMountPoint(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + path);
}

}  // namespace testsupport::trust
