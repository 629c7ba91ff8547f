// The file layer where it meets hostile trees: sources opened without
// following links, files created without following links, errors that name
// the file that failed, moves that never replace, the private temporary
// folder and the folder lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/fs/FileManager.h"
#include "platform/fs/FolderHandle.h"
#include "platform/system/SystemEnvironment.h"
#include "support/Events.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

namespace {

class FileManagerTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
};

}  // namespace

TEST_F(FileManagerTest, SourcesAreOpenedWithoutFollowingLinks) {
    const std::string root = tmp / "root";
    writeText(root + "/private/var/log/system.log", "system\n");
    writeText(root + "/Library/Logs/real/a.log", "a\n");
    writeText(tmp / "secret/a.log", "secret\n");
    fsys::create_symlink("private/var", root + "/var");
    fsys::create_symlink(tmp / "secret", root + "/Library/Logs/swapped");
    fsys::create_symlink("a.log", root + "/Library/Logs/real/last.log");
    ASSERT_EQ(mkfifo((root + "/Library/Logs/real/pipe.log").c_str(), 0600), 0);
    const fs::LinkPolicy policy{root, {root + "/var"}};
    struct Case {
        std::string path;
        int error;  // 0: opens
    } cases[] = {
        {root + "/Library/Logs/real/a.log", 0},
        {root + "/var/log/system.log", 0},              // the system's own link
        {root + "/Library/Logs/swapped/a.log", ELOOP},  // a folder swapped for a link
        {root + "/Library/Logs/real/last.log", ELOOP},  // a link at the last component
        {root + "/Library/Logs/real/pipe.log", 0},      // opens without blocking; the type is the caller's
        {root + "/Library/Logs/missing/a.log", ENOENT},
    };
    for (const auto& c : cases) {
        platform::Error error;
        auto fd = fs::openPath(c.path, fs::PathWalk{policy, {}, {}}, fs::OpenAs::File, &error);
        EXPECT_EQ(fd.has_value(), c.error == 0) << c.path;
        if (c.error) {
            EXPECT_EQ(error.code, c.error) << c.path;
        }
    }
}

TEST_F(FileManagerTest, CreatedFilesNeverGoThroughALink) {
    writeText(tmp / "victim", "keep\n");
    fsys::create_symlink(tmp / "victim", tmp / "planted");
    platform::Error error;
    EXPECT_FALSE(fs::createFile(tmp / "planted", &error));
    EXPECT_FALSE(fs::writeFile(tmp / "planted", "x", &error));
    EXPECT_FALSE(fs::appendToFile(tmp / "planted", "x", &error));
    EXPECT_EQ(readText(tmp / "victim"), "keep\n");
}

TEST_F(FileManagerTest, MovesNeverReplaceAndLocksExclude) {
    writeText(tmp / "new", "new");
    writeText(tmp / "existing", "old");
    platform::Error error;
    EXPECT_FALSE(fs::moveItemWithoutReplacing(tmp / "new", tmp / "existing", &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(readText(tmp / "existing"), "old");
    EXPECT_TRUE(fs::moveItemWithoutReplacing(tmp / "new", tmp / "moved"));

    auto held = fs::lockDirectoryExclusively(tmp.path());
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(fs::lockDirectoryExclusively(tmp.path(), &error).has_value());
    EXPECT_EQ(error.code, EWOULDBLOCK);
    held.reset();
    EXPECT_TRUE(fs::lockDirectoryExclusively(tmp.path()).has_value());
}

TEST_F(FileManagerTest, TemporaryFolderIsAlwaysPrivate) {
    const std::string uid = std::to_string(getuid());
    const std::string own = tmp / "own";
    const std::string shared = tmp / "shared";
    fsys::create_directories(own);
    fsys::create_directories(shared);
    chmod(own.c_str(), 0700);
    chmod(shared.c_str(), 01777);
    // Another user's folder planted under the private name: not taken.
    const std::string planted = tmp / "planted";
    fsys::create_directories(planted);
    chmod(planted.c_str(), 01777);
    fsys::create_symlink(tmp / "elsewhere", planted + "/nerova-" + uid);
    struct Case {
        std::string tmpdir;
        std::string expected;
    } cases[] = {
        {own, own + "/"},
        {own + "/", own + "/"},
        {shared, shared + "/nerova-" + uid + "/"},
        {"relative/folder", "/tmp/nerova-" + uid + "/"},
        {planted, "/tmp/nerova-" + uid + "/"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(platform::temporaryDirectory(), c.expected) << c.tmpdir;
    }
    struct stat st {};
    ASSERT_EQ(lstat((shared + "/nerova-" + uid).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(testsupport::exists(tmp / "elsewhere"));
}

TEST_F(FileManagerTest, CheckedReadsAndSingleFileRemovalNeverReachPastTheName) {
    writeText(tmp / "file", "content");
    ::chmod((tmp / "file").c_str(), 0644);
    ::symlink((tmp / "file").c_str(), (tmp / "link").c_str());
    ::mkdir((tmp / "folder").c_str(), 0755);
    writeText(tmp / "folder/inside", "keep");

    auto modeIs644 = [](const fs::ItemAttributes& a) { return a.permissions == 0644; };
    struct Case {
        const char* name;
        std::function<bool(const fs::ItemAttributes&)> accept;
        std::optional<std::string> expected;
        bool refused;
        int code;
    } reads[] = {
        {"file", modeIs644, "content", false, 0},
        {"file", [](const fs::ItemAttributes& a) { return a.permissions == 0600; }, std::nullopt, true, 0},
        {"link", modeIs644, std::nullopt, false, ELOOP},
        {"folder", modeIs644, std::nullopt, false, EINVAL},
        {"missing", modeIs644, std::nullopt, false, ENOENT},
    };
    for (const auto& c : reads) {
        bool refused = false;
        platform::Error error;
        auto read = fs::readFileWithoutLinks(tmp / c.name, c.accept, &refused, nullptr, &error);
        EXPECT_EQ(read, c.expected) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name;
    }
    platform::Error tooLarge;
    EXPECT_FALSE(fs::readFileWithoutLinks(tmp / "file", nullptr, nullptr, nullptr, &tooLarge, 3));
    EXPECT_EQ(tooLarge.code, EFBIG);

    fs::FileIdentity identity;
    ASSERT_TRUE(fs::readFileWithoutLinks(tmp / "file", nullptr, nullptr, &identity));
    platform::Error error;
    EXPECT_FALSE(fs::removeRegularFile(tmp / "folder", std::nullopt, &error));
    EXPECT_EQ(readText(tmp / "folder/inside"), "keep");
    EXPECT_FALSE(fs::removeRegularFile(tmp / "link", std::nullopt, &error));
    EXPECT_TRUE(fsys::is_symlink(tmp / "link"));
    // The path now names another file than the one that was read.
    ::rename((tmp / "file").c_str(), (tmp / "old").c_str());
    writeText(tmp / "file", "replacement");
    EXPECT_FALSE(fs::removeRegularFile(tmp / "file", identity, &error));
    EXPECT_EQ(error.code, ESTALE);
    EXPECT_EQ(readText(tmp / "file"), "replacement");
    EXPECT_TRUE(fs::removeRegularFile(tmp / "old", identity));
    EXPECT_FALSE(fsys::exists(tmp / "old"));
}

TEST_F(FileManagerTest, AtomicWritesTakeTheGivenModeWhateverTheUmask) {
    const mode_t old = ::umask(077);
    EXPECT_TRUE(fs::writeFileAtomicallyWithPermissions(tmp / "archive", "bytes", 0644));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "archive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(tmp / "archive"), "bytes");
}

// Every call that names a file by path reaches its folder without following
// another user's link, wherever on the path it lies; the links of root and of
// this process's user (the system's own, a home moved elsewhere) still work.
TEST_F(FileManagerTest, PathCallsFollowNoOtherUsersLinkOnTheWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    writeText(tmp / "target/inner/file", "target\n");
    fsys::create_symlink(tmp / "target", tmp / "own");
    fsys::create_symlink(tmp / "target", tmp / "foreign");
    ASSERT_EQ(::lchown((tmp / "foreign").c_str(), 65534, 65534), 0);
    struct Call {
        const char* name;
        std::function<bool(const std::string& base)> run;
    } calls[] = {
        {"readFile", [](const std::string& b) { return fs::readFile(b + "/inner/file").has_value(); }},
        {"writeFile", [](const std::string& b) { return fs::writeFile(b + "/inner/w", "x"); }},
        {"appendToFile", [](const std::string& b) { return fs::appendToFile(b + "/inner/file", "more\n"); }},
        {"createFile", [](const std::string& b) { return fs::createFile(b + "/inner/c"); }},
        {"createNewFile", [](const std::string& b) { return fs::createNewFile(b + "/inner/n"); }},
        {"createDirectory", [](const std::string& b) { return fs::createDirectory(b + "/inner/d/e", true); }},
        {"writeFileAtomically", [](const std::string& b) { return fs::writeFileAtomically(b + "/inner/a", "x"); }},
        {"setAttributes", [](const std::string& b) {
             fs::AttributeChange change;
             change.permissions = 0640;
             return fs::setAttributes(b + "/inner/file", change);
         }},
    };
    for (const auto& call : calls) {
        EXPECT_FALSE(call.run(tmp / "foreign")) << call.name << " went through another user's link";
        EXPECT_TRUE(call.run(tmp / "own")) << call.name << " refused root's own link";
        // Clean up what the allowed call made, so the next call meets a
        // fresh folder.
        for (const char* made : {"w", "c", "n", "a"}) ::unlink((tmp / "target/inner/" + made).c_str());
    }
}

// Removing a tree in a folder another user writes while that user exchanges
// a subfolder of it with a link to a folder of root's, over and over: every
// entry is removed through the descriptor of the folder that was opened, so
// nothing of root's is ever reached.
TEST_F(FileManagerTest, TreesAreRemovedWithoutReachingPastThemWhileAnotherUserSwapsTheirFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "the race needs root and the user nobody";
    constexpr uid_t kNobody = 65534;
    constexpr int kVictims = 20;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string arena = tmp / "arena";
    const std::string victim = tmp / "victim";
    ::mkdir(arena.c_str(), 0755);
    ASSERT_EQ(::chown(arena.c_str(), kNobody, kNobody), 0);
    auto plantVictims = [&] {
        for (int i = 0; i < kVictims; ++i)
            if (!testsupport::exists(victim + "/v" + std::to_string(i))) writeText(victim + "/v" + std::to_string(i), "root's\n");
    };
    plantVictims();

    // The other user keeps a tree "work" in the arena: "sub" holds files
    // named like root's, and "sub" and "link" (to root's folder) change
    // places as fast as they can.
    std::string said;
    std::thread user([&] {
        said = testsupport::asUnprivilegedUser([&] {
            const int folder = ::open(arena.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            long rounds = 0;
            while (::access((tmp / "stop").c_str(), F_OK) != 0) {
                if (::mkdirat(folder, "work", 0755) == 0) {
                    ++rounds;
                    const int work = ::openat(folder, "work", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    ::mkdirat(work, "sub", 0755);
                    for (int i = 0; i < kVictims; ++i)
                        ::close(::openat(work, ("sub/v" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                    ::symlinkat(victim.c_str(), work, "link");
                    ::close(work);
                }
                const int work = ::openat(folder, "work", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                for (int i = 0; work >= 0 && i < 100000; ++i)
                    if (::renameat2(work, "sub", work, "link", RENAME_EXCHANGE) != 0) break;
                if (work >= 0) ::close(work);
            }
            ::close(folder);
            return std::to_string(rounds) + " trees made";
        });
    });

    int removals = 0, lost = 0, filesLost = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (!testsupport::waitUntil([&] { return testsupport::exists(arena + "/work/link"); }, std::chrono::seconds(10))) break;
        ++removals;
        fs::removeItem(arena + "/work");
        int missing = 0;
        for (int i = 0; i < kVictims; ++i) missing += testsupport::exists(victim + "/v" + std::to_string(i)) ? 0 : 1;
        if (missing) {
            ++lost;
            filesLost += missing;
            plantVictims();
        }
    }
    writeText(tmp / "stop", "");
    user.join();
    std::printf("removal race: %d removals, %d reached root's folder (%d files); the user: %s\n", removals, lost,
                filesLost, said.c_str());
    EXPECT_GT(removals, 0);
    EXPECT_EQ(lost, 0) << filesLost << " of root's files removed in " << removals << " removals";
}

// A read is bounded by its limit: a file of exactly the limit is read, one
// byte more is refused, whether the size shows before reading (a regular
// file) or only while reading (a kernel file, which states no size).
TEST_F(FileManagerTest, ReadsTakeAFileOfExactlyTheLimitAndRefuseOneByteMore) {
    writeText(tmp / "file", "0123456789");
    ASSERT_EQ(readText("/proc/sys/kernel/ostype"), "Linux\n");
    const struct {
        std::string path;
        std::uint64_t limit;
        std::optional<std::string> expected;
    } cases[] = {
        {tmp / "file", 10, "0123456789"},
        {tmp / "file", 9, std::nullopt},
        {"/proc/sys/kernel/ostype", 6, "Linux\n"},
        {"/proc/sys/kernel/ostype", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::Error error;
        EXPECT_EQ(fs::readFile(c.path, &error, c.limit), c.expected) << c.path << " " << c.limit;
        EXPECT_EQ(error.code, c.expected ? 0 : EFBIG) << c.path << " " << c.limit;
    }
}

// The walk of a folder goes 64 levels below it: the contents of a folder 64
// levels down are listed, those of one 65 levels down are not.
TEST_F(FileManagerTest, EnumerationListsSixtyFourLevelsDownAndNoDeeper) {
    for (const int levels : {64, 65}) {
        const std::string top = tmp / ("tree" + std::to_string(levels));
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += (i ? "/d" : "d");
        writeText(top + "/" + nested + "/leaf", "x");
        const auto paths = fs::enumerateRelativePaths(top);
        ASSERT_TRUE(paths);
        EXPECT_EQ(std::count(paths->begin(), paths->end(), nested), 1) << levels;
        EXPECT_EQ(std::count(paths->begin(), paths->end(), nested + "/leaf"), levels <= 64 ? 1 : 0) << levels;
    }
}
