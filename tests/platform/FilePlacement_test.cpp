// Placing a finished file into a folder that others may write: by rename on
// one file system, by a copy through descriptors across two, never over
// anything that has the name, and with exactly the mode asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/fs/FilePlacement.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

namespace {

// Each case gets a fresh TempDir for its destination, and the candidate names are tried in order,
// so "A.zip" wins unless something already holds it.
class FilePlacementTest : public ::testing::Test {
protected:
    // The finished file in a private folder of its own.
    fs::FolderHandle finished(const std::string& content) {
        // The source is set to 0644 so the 0640 or 0600 the placed file ends up with can only come
        // from the mode passed to placeFile.
        writeText(tmp / "private/archive.zip", content);
        ::chmod((tmp / "private/archive.zip").c_str(), 0644);
        // If the folder cannot be opened this throws instead of returning, because a FolderHandle
        // must be returned by value.
        auto folder = fs::FolderHandle::open(tmp / "private");
        if (!folder) throw std::runtime_error("no private folder");
        return std::move(*folder);
    }

    testsupport::TempDir tmp;
    const std::vector<std::string> names = {"A.zip", "A-2.zip", "A-3.zip"};
};

// A folder on another file system than the test's temporary folder, or ""
// where there is none to be had.
std::string otherFileSystem(const std::string& near) {
    struct stat a {}, b {};
    // Returns "" when either stat fails or both paths share a device, so the cross-file-system
    // pass is skipped rather than silently run as a rename.
    if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return "";
    return "/dev/shm";
}

}  // namespace

TEST_F(FilePlacementTest, TakesTheFirstFreeNameAndLeavesWhatHasTheOthers) {
    struct Case {
        const char* name;
        std::function<void(const std::string& out)> plant;
        // A null placedAs means every candidate is taken, and placeFile must fail with EEXIST.
        const char* placedAs;  // nullptr: every name taken
    } cases[] = {
        {"free", [](const std::string&) {}, "A.zip"},
        {"a file of the name", [](const std::string& out) { writeText(out + "/A.zip", "theirs"); }, "A-2.zip"},
        {"a FIFO of the name", [](const std::string& out) { ::mkfifo((out + "/A.zip").c_str(), 0666); }, "A-2.zip"},
        {"a link of the name",
         [&](const std::string& out) { fsys::create_symlink(tmp / "victim", out + "/A.zip"); }, "A-2.zip"},
        {"a dangling link, then a folder",
         [&](const std::string& out) {
             // A dangling link still holds its name: its missing target does not free "A.zip", and
             // the folder holds "A-2.zip", so only "A-3.zip" is left.
             fsys::create_symlink(tmp / "nowhere", out + "/A.zip");
             fsys::create_directory(out + "/A-2.zip");
         },
         "A-3.zip"},
        {"every name", [](const std::string& out) {
             for (const char* name : {"A.zip", "A-2.zip", "A-3.zip"}) writeText(out + "/" + name, "theirs");
         },
         nullptr},
    };
    writeText(tmp / "victim", "root's");
    // The same-file-system pass runs first, so skipping on the second pass still keeps its
    // results.
    const std::string across = otherFileSystem(tmp.path());
    for (const bool acrossFileSystems : {false, true}) {
        if (acrossFileSystems && across.empty()) GTEST_SKIP() << "no second file system (/dev/shm) to copy across";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (acrossFileSystems ? ", across file systems" : ""));
            testsupport::TempDir other;
            // Across file systems, the destination is named after the per-case TempDir so that
            // cases cannot collide on /dev/shm; it lies outside that TempDir and is removed by
            // hand at the end of the case.
            const std::string out =
                acrossFileSystems ? fs::appendingPathComponent(across, "nrvplace-" + fs::lastPathComponent(other.path()))
                                  : other / "out";
            fsys::create_directories(out);
            c.plant(out);
            // This snapshot is compared after placing to show that no planted entry was touched
            // and no temporary file was left behind.
            const auto before = testsupport::folderEntries(out);
            // The source is rewritten for every case, because a successful placement moves it out
            // of the private folder.
            auto from = finished("finished archive");
            auto to = fs::FolderHandle::open(out);
            ASSERT_TRUE(to);
            // A 0077 umask would turn a created 0640 into 0600, so getting exactly 0640 shows the
            // mode is set explicitly; the old umask is restored at once.
            const mode_t old = ::umask(0077);
            platform::Error error;
            auto placed = fs::placeFile(from, "archive.zip", *to, names, 0640, &error);
            ::umask(old);
            if (!c.placedAs) {
                EXPECT_FALSE(placed);
                EXPECT_EQ(error.code, EEXIST);
                EXPECT_EQ(error.description,
                          "The file \u201CA.zip\u201D couldn\u2019t be saved because a file with the same name already exists.");
                EXPECT_EQ(readText(tmp / "private/archive.zip"), "finished archive") << "the file stays where it was";
            } else {
                ASSERT_TRUE(placed) << error.description;
                EXPECT_EQ(*placed, c.placedAs);
                struct stat st {};
                ASSERT_EQ(::lstat((out + "/" + *placed).c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0640u);
                EXPECT_EQ(readText(out + "/" + *placed), "finished archive");
                EXPECT_FALSE(testsupport::exists(tmp / "private/archive.zip"));
            }
            auto after = testsupport::folderEntries(out);
            // Once the placed name is removed, the folder must read exactly as it did before.
            if (placed) std::erase(after, *placed);
            EXPECT_EQ(after, before);
            // Only when the case planted a regular "A.zip" and the file went elsewhere is its
            // "theirs" content checked; a FIFO or link under that name is skipped.
            if (std::string(c.placedAs ? c.placedAs : "") != "A.zip" &&
                fsys::is_regular_file(fsys::symlink_status(out + "/A.zip"))) {
                EXPECT_EQ(readText(out + "/A.zip"), "theirs");
            }
            // The victim never changes, so the planted link was never written through.
            EXPECT_EQ(readText(tmp / "victim"), "root's");
            if (acrossFileSystems) fsys::remove_all(out);
        }
    }
}

// An ordinary user's copy across file systems gets its name too: older
// kernels let only a process with a capability link a nameless file by its
// descriptor, and the file's entry in /proc names it for the others.
TEST_F(FilePlacementTest, AnOrdinaryUserCopiesAcrossFileSystemsToo) {
    // Only root can hand the files to the user nobody and then drop to that user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become the user nobody";
    const std::string across = otherFileSystem(tmp.path());
    if (across.empty()) GTEST_SKIP() << "no second file system (/dev/shm) to copy across";
    ::chmod(tmp.path().c_str(), 0755);
    writeText(tmp / "private/archive.zip", "finished archive");
    const std::string out = fs::appendingPathComponent(across, "nrvplace-" + fs::lastPathComponent(tmp.path()));
    fsys::create_directories(out);
    // The source folder, the source file and the destination all go to 65534, so the unprivileged
    // user owns both ends of the copy.
    for (const std::string& folder : {tmp / "private", tmp / "private/archive.zip", out})
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // Returns the placed name, or the error description, so a failure shows its reason in the
    // assertion below.
    const std::string placed = testsupport::asUnprivilegedUser([&] {
        auto from = fs::FolderHandle::open(tmp / "private");
        auto to = fs::FolderHandle::open(out);
        platform::Error error;
        auto name = from && to ? fs::placeFile(*from, "archive.zip", *to, names, 0600, &error) : std::nullopt;
        return name ? *name : "failed: " + error.description;
    });
    EXPECT_EQ(placed, "A.zip");
    EXPECT_EQ(readText(out + "/A.zip"), "finished archive");
    fsys::remove_all(out);
}
