// The descriptor walk: links refused or allowed by what they are, folders
// judged as opened, entries reached relative to the folder held, trees
// removed without following links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/FolderHandle.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

namespace {

class FolderHandleTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
};

}  // namespace

TEST_F(FolderHandleTest, WalksWithoutLinksUnlessTheRulesAllowThem) {
    writeText(tmp / "real/inner/a.log", "a\n");
    writeText(tmp / "other/a.log", "other\n");
    fsys::create_symlink(tmp / "other", tmp / "real/absolute");
    fsys::create_symlink("inner", tmp / "real/relative");
    fsys::create_symlink("../other", tmp / "real/up");
    const std::string allowedLink = tmp / "real/relative";
    struct Case {
        const char* name;
        std::string path;
        fs::PathWalk walk;
        int error;  // 0: opens
        const char* content;
    } cases[] = {
        {"plain path", tmp / "real/inner/a.log", {}, 0, "a\n"},
        {"link refused", tmp / "real/absolute/a.log", {}, ELOOP, ""},
        {"listed link followed", tmp / "real/relative/a.log", {fs::LinkPolicy{"/", {allowedLink}}, {}, {}}, 0, "a\n"},
        {"link allowed by what it is", tmp / "real/up/a.log",
         {{}, [](const std::string&, const fs::ItemAttributes& link) { return link.ownerID == ::geteuid(); }, {}}, 0,
         "other\n"},
        {"link allowed by what it is, not this one", tmp / "real/up/a.log",
         {{}, [](const std::string&, const fs::ItemAttributes& link) { return link.ownerID == 12345; }, {}}, ELOOP, ""},
        {"folder refused by the check", tmp / "real/inner/a.log",
         {{}, {}, [&](const std::string& path, const fs::ItemAttributes&, platform::Error* why) {
              if (path != tmp / "real/inner") return true;
              why->description = "is not ours";
              return false;
          }},
         EACCES, ""},
        {"missing", tmp / "real/none/a.log", {}, ENOENT, ""},
    };
    for (const auto& c : cases) {
        platform::Error error;
        auto fd = fs::openPath(c.path, c.walk, fs::OpenAs::File, &error);
        ASSERT_EQ(fd.has_value(), c.error == 0) << c.name;
        if (c.error) {
            EXPECT_EQ(error.code, c.error) << c.name;
            continue;
        }
        char buffer[16] = {};
        ASSERT_GT(::read(fd->get(), buffer, sizeof buffer), 0) << c.name;
        EXPECT_EQ(std::string(buffer), c.content) << c.name;
    }
    platform::Error error;
    EXPECT_FALSE(fs::openPath(tmp / "real/inner/a.log", {{}, {}, [](auto&, auto&, platform::Error* why) {
                                  why->description = "says no";
                                  return false;
                              }},
                              fs::OpenAs::File, &error));
    EXPECT_NE(error.description.find("says no"), std::string::npos) << error.description;
}

TEST_F(FolderHandleTest, EntriesAreReachedRelativeToTheFolderHeld) {
    writeText(tmp / "held/a.log", "a\n");
    writeText(tmp / "elsewhere/a.log", "elsewhere\n");
    auto folder = fs::FolderHandle::open(tmp / "held");
    ASSERT_TRUE(folder);
    // The folder moves away and another takes its name: the handle still
    // reaches the one it opened.
    fsys::rename(tmp / "held", tmp / "moved");
    fsys::create_symlink(tmp / "elsewhere", tmp / "held");
    auto file = folder->openFile("a.log");
    ASSERT_TRUE(file);
    char buffer[16] = {};
    ASSERT_GT(::read(file->get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), "a\n");

    fsys::create_symlink(tmp / "elsewhere", tmp / "moved/link");
    platform::Error error;
    EXPECT_FALSE(folder->openFolder("link", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_FALSE(folder->openFile("../elsewhere", &error));
    EXPECT_EQ(error.code, EINVAL);
    EXPECT_FALSE(folder->createFile("link", 0600, &error));
    EXPECT_EQ(error.code, EEXIST);
    auto entries = folder->list();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "a.log");
    EXPECT_EQ((*entries)[1].type, fs::ItemAttributes::Type::SymbolicLink);
    // Folders are made or opened there too, never through a link.
    EXPECT_FALSE(folder->openOrMakeFolder("link", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_FALSE(folder->openOrMakeFolder("a.log", &error));
    EXPECT_EQ(error.code, ENOTDIR);
    auto made = folder->openOrMakeFolder("made");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->createFile("inside", 0600));
    EXPECT_TRUE(folder->openOrMakeFolder("made"));
}

TEST_F(FolderHandleTest, CreatedFilesAndPrivateFoldersHaveExactlyTheirModes) {
    const mode_t old = ::umask(0077);
    auto folder = fs::FolderHandle::open(tmp.path());
    ASSERT_TRUE(folder);
    auto file = folder->createFile("archive.zip", 0644);
    ::umask(old);
    ASSERT_TRUE(file);
    EXPECT_EQ(folder->attributesOf("archive.zip")->permissions, 0644u);

    ASSERT_EQ(::mkdir((tmp / "wide").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((tmp / "wide").c_str(), 0777), 0);
    platform::Error error;
    EXPECT_FALSE(folder->makePrivateFolder("wide", false, &error));
    EXPECT_EQ(error.code, EEXIST);
    auto wide = folder->makePrivateFolder("wide", true);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->attributes()->permissions, 0700u);
    fsys::create_symlink(tmp / "wide", tmp / "link");
    EXPECT_FALSE(folder->makePrivateFolder("link", true, &error));
    EXPECT_EQ(error.code, ELOOP);
}

TEST_F(FolderHandleTest, TreesAreRemovedWithoutFollowingLinks) {
    writeText(tmp / "keep/precious", "keep\n");
    writeText(tmp / "work/a/b/c.txt", "c\n");
    fsys::create_symlink(tmp / "keep", tmp / "work/a/link");
    fsys::create_symlink(tmp / "keep/precious", tmp / "work/file-link");
    auto folder = fs::FolderHandle::open(tmp.path());
    ASSERT_TRUE(folder);
    platform::Error error;
    ASSERT_TRUE(folder->removeTree("work", &error)) << error.description;
    EXPECT_FALSE(testsupport::exists(tmp / "work"));
    EXPECT_EQ(readText(tmp / "keep/precious"), "keep\n");
}
