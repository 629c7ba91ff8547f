// The private temporary folder, where root stages the whole collection: used
// only where every folder from "/" down belongs to root (or this user) and
// nobody else can write or rename entries, made or narrowed to mode 0700,
// and refused with one line rather than placed where another user reads.
//
// The fixed fallback /tmp/nerova-<uid> is the machine's; each case runs in a
// child with a mount namespace of its own in which a folder of the case's
// choosing is mounted over that path.
#include "platform/system/SystemEnvironment.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"
#include "support/TrustInputs.h"

namespace {

namespace trust = testsupport::trust;
namespace fsys = std::filesystem;
using testsupport::TempDir;

void makeFolder(const std::string& path, unsigned mode, bool theirs) {
    fsys::create_directories(path);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    if (theirs && ::chown(path.c_str(), trust::kNobody, trust::kNobodyGroup) != 0)
        throw std::runtime_error("chown " + path);
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TemporaryDirectory, UsesOnlyFoldersNoOtherUserControlsAndSaysWhyOtherwise) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    const std::string fixed = "/tmp/nerova-0";
    trust::ensureMountPoint(fixed);
    struct Case {
        const char* name;
        // Makes the folders below `dir`: "shown" is what /tmp/nerova-0 shows.
        std::function<void(const std::string& dir)> make;
        const char* tmpdir;  // below dir; "" leaves TMPDIR unset
        const char* home;    // below dir
        // What comes back, "<dir>" standing for the test folder ("" for none),
        // and the line that says why when nothing does.
        const char* expected;
        const char* why;
        // The private folder the case must leave at mode 0700 ("" for none).
        const char* privateFolder;
    } cases[] = {
        {"/tmp/nerova-0 and the home another user's (sudo keeping HOME)",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/home", 0755, true);
         },
         "", "home", "",
         "no private temporary folder -> /tmp/nerova-0 belongs to user 65534; <dir>/home belongs to user 65534", ""},
        {"/tmp/nerova-0 another user's, the home root's",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/home", 0755, false);
         },
         "", "home", "<dir>/home/.cache/nerova-tmp/", "", "home/.cache/nerova-tmp"},
        {"/tmp/nerova-0 another user's, the home root's in a folder of another user",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/u/home", 0755, false);
             makeFolder(d + "/u", 0755, true);
         },
         "", "u/home", "",
         "no private temporary folder -> /tmp/nerova-0 belongs to user 65534; <dir>/u belongs to user 65534", ""},
        {"/tmp/nerova-0 another user's, the home's .cache another user's",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/home/.cache", 0700, true);
             makeFolder(d + "/home", 0755, false);
         },
         "", "home", "",
         "no private temporary folder -> /tmp/nerova-0 belongs to user 65534; <dir>/home/.cache belongs to user 65534",
         ""},
        {"/tmp/nerova-0 root's, left open by an earlier run",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0755, false);
             makeFolder(d + "/home", 0755, true);
         },
         "", "home", "/tmp/nerova-0/", "", "shown"},
        {"TMPDIR a folder of root's that nobody else can write",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/own", 0755, false);
         },
         "own", "home", "<dir>/own/", "", ""},
        {"TMPDIR shared with the sticky bit",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/shared", 01777, false);
         },
         "shared", "home", "<dir>/shared/nerova-0/", "", "shared/nerova-0"},
        {"TMPDIR shared, its nerova-0 another user's link; /tmp/nerova-0 root's",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, false);
             makeFolder(d + "/shared", 01777, false);
             makeFolder(d + "/theirs", 0700, true);
             fsys::create_directory_symlink(d + "/theirs", d + "/shared/nerova-0");
             if (::lchown((d + "/shared/nerova-0").c_str(), trust::kNobody, trust::kNobodyGroup) != 0)
                 throw std::runtime_error("lchown");
         },
         "shared", "home", "/tmp/nerova-0/", "", "shown"},
        {"TMPDIR another user's folder, /tmp/nerova-0 another user's too",
         [](const std::string& d) {
             makeFolder(d + "/shown", 0700, true);
             makeFolder(d + "/theirs", 0755, true);
             makeFolder(d + "/home", 0755, true);
         },
         "theirs", "home", "",
         "no private temporary folder -> <dir>/theirs belongs to user 65534; /tmp/nerova-0 belongs to user 65534; "
         "<dir>/home belongs to user 65534",
         ""},
    };
    auto expand = [](std::string text, const std::string& dir) {
        for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir);
        return text;
    };
    for (const Case& c : cases) {
        TempDir temp;
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        const std::string dir = temp.path();
        c.make(dir);
        const std::string tmpdir = *c.tmpdir ? dir + "/" + c.tmpdir : "";
        const std::string home = dir + "/" + c.home;
        std::string why;
        auto outcome = trust::inNamespaceWithFolderOver(
            dir + "/shown", fixed,
            [&] {
                if (tmpdir.empty()) {
                    ::unsetenv("TMPDIR");
                } else {
                    ::setenv("TMPDIR", tmpdir.c_str(), 1);
                }
                ::setenv("HOME", home.c_str(), 1);
                ::umask(022);
                platform::Error error;
                const std::string folder = platform::temporaryDirectory(&error);
                return folder + "\n" + (folder.empty() ? error.description : "");
            },
            &why);
        if (!outcome) {
            GTEST_SKIP() << why;
        }
        EXPECT_EQ(*outcome, expand(c.expected, dir) + "\n" + expand(c.why, dir)) << c.name;
        if (*c.privateFolder) {
            EXPECT_EQ(modeOf(dir + "/" + c.privateFolder), 0700u) << c.name;
        }
        // Root never makes anything in a home that is not root's.
        if (modeOf(home) != 0 && !std::string(c.expected).starts_with("<dir>/" + std::string(c.home))) {
            EXPECT_FALSE(testsupport::exists(home + "/.cache/nerova-tmp")) << c.name;
        }
    }
}

// What root's commands start with: what a command needs to run as the
// system runs it, and none of what reached root from a user to give the
// programs root starts options, code, a folder to write in or a locale of
// the user's making.
// Without sudo, root's run is for the user of the login. A session that no
// login started has no login uid and may give itself any user's (the kernel
// asks no privilege for the first one), and root's run typed into that
// user's terminal inherits it: that user would then have another user's
// home taken as theirs. The login uid counts only while the run's terminal
// belongs to the user it names, as a login's terminal does.
TEST(UserBehindRoot, TheLoginsUserOnlyWhileTheTerminalIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "a login uid of another user needs root";
    constexpr uid_t kLoginUser = 12345;
    struct Case {
        const char* name;
        std::optional<uid_t> terminalOwner;  // none: no terminal
        int expected;                        // what the child reports: the uid, or -1 for none
    } cases[] = {
        {"a login uid the session gave itself, no terminal", std::nullopt, -1},
        {"a login uid the session gave itself, in another user's terminal", trust::kNobody, -1},
        {"the login's own terminal", kLoginUser, static_cast<int>(kLoginUser)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string slave;
        int master = -1;
        if (c.terminalOwner) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            slave = ::ptsname(master);
            ASSERT_EQ(::chown(slave.c_str(), *c.terminalOwner, static_cast<gid_t>(-1)), 0);
        }
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A session of its own, run from its terminal (if any) as from
            // the shell that typed it.
            ::setsid();
            if (!slave.empty()) {
                const int fd = ::open(slave.c_str(), O_RDWR);
                if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::dup2(fd, 0) != 0) ::_exit(2);
            }
            ::unsetenv("SUDO_UID");
            const int login = ::open("/proc/self/loginuid", O_WRONLY);
            const std::string value = std::to_string(kLoginUser);
            if (login < 0 || ::write(login, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
                ::_exit(3);
            const auto user = platform::userBehindRoot();
            const int answer = user ? static_cast<int>(*user) : -1;
            if (::write(report[1], &answer, sizeof answer) != sizeof answer) ::_exit(4);
            ::_exit(0);
        }
        ::close(report[1]);
        int answer = -2;
        const bool read = ::read(report[0], &answer, sizeof answer) == sizeof answer;
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (master >= 0) ::close(master);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "the login uid cannot be set here";
        ASSERT_TRUE(read) << "child status " << status;
        EXPECT_EQ(answer, c.expected);
    }
}

TEST(EnvironmentForCommands, AsRootKeepsWhatACommandNeedsAndNothingAUserChose) {
    if (::geteuid() != 0) GTEST_SKIP() << "the environment is narrowed for root only";
    struct Variable {
        const char* name;
        const char* value;
        bool kept;
    } variables[] = {
        {"ZIPOPT", "-T -TT /home/u/x", false}, {"ZIP", "-TT /home/u/x", false},   {"GZIP", "-S.x", false},
        {"LD_PRELOAD", "/home/u/x.so", false}, {"LD_LIBRARY_PATH", "/home/u", false},
        {"GCONV_PATH", "/home/u", false},      {"LOCPATH", "/home/u", false},      {"PYTHONPATH", "/home/u", false},
        {"PERL5LIB", "/home/u", false},        {"BASH_ENV", "/home/u/rc", false},  {"TMPDIR", "/home/u/tmp", false},
        {"TERMINFO", "/home/u/ti", false},     {"PAGER", "/home/u/x", false},      {"LESSOPEN", "|/home/u/x %s", false},
        {"SQLITE_HISTORY", "/home/u/h", false}, {"XDG_CONFIG_HOME", "/home/u/.config", false},
        {"LC_ALL", "/home/u/locale", false},   {"LANG", "C.UTF-8", true},          {"LC_TIME", "en_GB.UTF-8", true},
        {"TZ", "Europe/Berlin", true},         {"TERM", "xterm", true},            {"NRV_LOG_STORE", "/var/x.log", true},
    };
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> set;
    for (const auto& v : variables) set.push_back(std::make_unique<testsupport::ScopedEnv>(v.name, v.value));
    testsupport::ScopedEnv path("PATH", "/home/u/bin:/usr/bin:/bin");
    testsupport::ScopedEnv home("HOME", "/home/u");

    const std::vector<std::string> environment = platform::environmentForCommands();
    auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& entry : environment)
            if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        return std::nullopt;
    };
    for (const auto& v : variables)
        EXPECT_EQ(valueOf(v.name), v.kept ? std::optional<std::string>(v.value) : std::nullopt) << v.name;
    EXPECT_EQ(valueOf("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(valueOf("HOME"), std::string(::getpwuid(0)->pw_dir));
    {
        testsupport::ScopedEnv term("TERM", "../../home/u/terminfo/x");
        const auto again = platform::environmentForCommands();
        EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& e) { return e.starts_with("TERM="); }),
                  0);
    }
    // libc opens a zone given by path, or by a name climbing out of the zone
    // folder, wherever it points (a user's FIFO held a command at its open).
    const std::pair<const char*, bool> zones[] = {
        {":/home/u/zone", false},      {"/home/u/zone", false},     {"../../../home/u/zone", false},
        {":../../../home/u/zone", false}, {"Europe/../../../../home/u/zone", false},
        {":/usr/share/zoneinfo/../../../home/u/zone", false},
        {":Europe/Berlin", true},      {"UTC", true},               {"EST5EDT,M3.2.0/2,M11.1.0/2", true},
        {":/usr/share/zoneinfo/Europe/Berlin", true},
    };
    for (const auto& [zone, kept] : zones) {
        testsupport::ScopedEnv tz("TZ", zone);
        const auto again = platform::environmentForCommands();
        const bool found = std::find(again.begin(), again.end(), std::string("TZ=") + zone) != again.end();
        EXPECT_EQ(found, kept) << zone;
        // The process's own zone follows the same rule, and no zone folder of anyone's choosing.
        testsupport::ScopedEnv folder("TZDIR", "/home/u/zones");
        platform::keepOwnZoneFromUsersFiles();
        EXPECT_EQ(std::getenv("TZ") != nullptr, kept) << zone;
        EXPECT_EQ(std::getenv("TZDIR"), nullptr);
    }
    EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                            [](const std::string& e) { return e.starts_with("PATH=") || e.starts_with("HOME="); }),
              2);
}

}  // namespace
