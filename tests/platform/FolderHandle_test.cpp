// The descriptor walk: links refused or allowed by what they are, folders
// judged as opened, entries reached relative to the folder held, trees
// removed without following links.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/FolderHandle.h"
#include "support/HostileLoop.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

namespace {

// Each test gets a fresh temporary folder and builds its own tree in it.
class FolderHandleTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
};

}  // namespace

TEST_F(FolderHandleTest, WalksWithoutLinksUnlessTheRulesAllowThem) {
    writeText(tmp / "real/inner/a.log", "a\n");
    writeText(tmp / "other/a.log", "other\n");
    // Three kinds of link: absolute to "other", relative to "inner", and one that climbs with
    // "..", so policies can be tried on each.
    fsys::create_symlink(tmp / "other", tmp / "real/absolute");
    fsys::create_symlink("inner", tmp / "real/relative");
    fsys::create_symlink("../other", tmp / "real/up");
    // Only this exact path is listed in the LinkPolicy, so "up" and "absolute" stay refused under
    // that walk.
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
              // Folders other than real/inner pass, so the refusal is tied to that one folder and
              // yields EACCES.
              if (path != tmp / "real/inner") return true;
              why->description = "is not ours";
              return false;
          }},
         EACCES, ""},
        {"missing", tmp / "real/none/a.log", {}, ENOENT, ""},
    };
    // Each successful case reads the file through the descriptor it got, checking that the walk
    // reached the intended target and not merely some file.
    for (const auto& c : cases) {
        platform::Error error;
        auto fd = fs::openPath(c.path, c.walk, fs::OpenAs::File, &error);
        ASSERT_EQ(fd.has_value(), c.error == 0) << c.name;
        if (c.error) {
            EXPECT_EQ(error.code, c.error) << c.name;
            continue;
        }
        // Every expected content is shorter than 16 bytes, so a zero byte stays after the read and
        // the buffer can be used as a C string.
        char buffer[16] = {};
        ASSERT_GT(::read(fd->get(), buffer, sizeof buffer), 0) << c.name;
        EXPECT_EQ(std::string(buffer), c.content) << c.name;
    }
    platform::Error error;
    // A check that refuses everything; its description must reach the caller's error text.
    EXPECT_FALSE(fs::openPath(tmp / "real/inner/a.log", {{}, {}, [](auto&, auto&, platform::Error* why) {
                                  why->description = "says no";
                                  return false;
                              }},
                              fs::OpenAs::File, &error));
    EXPECT_NE(error.description.find("says no"), std::string::npos) << error.description;
}

// A caller lists the folder a walk opens and opens what it holds, so the
// check judges that folder as it judges the ones passed on the way; a file
// at the end is left to its reader.
TEST_F(FolderHandleTest, TheFolderAWalkOpensIsJudgedToo) {
    writeText(tmp / "a/b/c.log", "c\n");
    std::vector<std::string> judged;
    std::string refused;
    fs::PathWalk walk;
    // With the walk trusting tmp/a, the judging starts there: the expected lists hold only a and
    // b, not the folders above a.
    walk.links.trustedFolder = tmp / "a";
    // Records every folder judged and always fills in a reason, but refuses only the path held in
    // `refused`, which starts empty.
    walk.checkFolder = [&](const std::string& path, const fs::ItemAttributes&, platform::Error* why) {
        judged.push_back(path);
        why->description = "is not ours";
        return path != refused;
    };
    const std::string a = tmp / "a", b = tmp / "a/b";
    EXPECT_TRUE(fs::openPath(b + "/c.log", walk, fs::OpenAs::File));
    // A file at the end of the walk is not judged: only a and b appear, never c.log.
    EXPECT_EQ(judged, (std::vector<std::string>{a, b}));
    for (const fs::OpenAs as : {fs::OpenAs::Folder, fs::OpenAs::Anything}) {
        judged.clear();
        refused = b;
        platform::Error error;
        // When b is itself what is opened, as a folder or as anything, it is judged; refusing it
        // gives EACCES and the description "<b> is not ours".
        EXPECT_FALSE(fs::openPath(b, walk, as, &error));
        EXPECT_EQ(judged, (std::vector<std::string>{a, b}));
        EXPECT_EQ(error.code, EACCES);
        EXPECT_EQ(error.description, b + " is not ours");
        refused.clear();
        // Once the refusal is cleared, the same walk opens b as a FolderHandle.
        EXPECT_TRUE(fs::FolderHandle::open(b, walk));
    }
}

TEST_F(FolderHandleTest, EntriesAreReachedRelativeToTheFolderHeld) {
    writeText(tmp / "held/a.log", "a\n");
    writeText(tmp / "elsewhere/a.log", "elsewhere\n");
    auto folder = fs::FolderHandle::open(tmp / "held");
    ASSERT_TRUE(folder);
    // The folder moves away and another takes its name: the handle still
    // reaches the one it opened.
    fsys::rename(tmp / "held", tmp / "moved");
    // Now the name "held" is a link to "elsewhere", so a path lookup would reach the wrong folder.
    fsys::create_symlink(tmp / "elsewhere", tmp / "held");
    // The handle resolves "a.log" in the folder it opened, now named "moved", so it reads "a\n"
    // and not "elsewhere\n".
    auto file = folder->openFile("a.log");
    ASSERT_TRUE(file);
    char buffer[16] = {};
    ASSERT_GT(::read(file->get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), "a\n");

    fsys::create_symlink(tmp / "elsewhere", tmp / "moved/link");
    platform::Error error;
    // A link inside the held folder is refused as a folder (ELOOP); a name that climbs with ".."
    // is rejected outright (EINVAL); creating over a link fails with EEXIST rather than writing
    // through it.
    EXPECT_FALSE(folder->openFolder("link", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_FALSE(folder->openFile("../elsewhere", &error));
    EXPECT_EQ(error.code, EINVAL);
    EXPECT_FALSE(folder->createFile("link", 0600, &error));
    EXPECT_EQ(error.code, EEXIST);
    // The listing shows the link as a SymbolicLink, not as its target, and the entries sort by
    // name, so "a.log" comes before "link".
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
    // A 0077 umask is set for the three creations below and restored right after.
    const mode_t old = ::umask(0077);
    auto folder = fs::FolderHandle::open(tmp.path());
    ASSERT_TRUE(folder);
    // An exact mode overrides the umask, so 0644 survives the 0077 mask.
    auto file = folder->createFile("archive.zip", 0644);
    auto plain = folder->createFile("plain", std::nullopt);
    const bool atomic = fs::writeFileAtomically(tmp / "whole", "x");
    ::umask(old);
    ASSERT_TRUE(file);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(atomic);
    EXPECT_EQ(folder->attributesOf("archive.zip")->permissions, 0644u);
    // Without an exact mode a new file is narrowed by the umask, as any is.
    EXPECT_EQ(folder->attributesOf("plain")->permissions, 0600u);
    EXPECT_EQ(folder->attributesOf("whole")->permissions, 0600u);

    // The chmod after mkdir makes the folder 0777 whatever umask the process has.
    ASSERT_EQ(::mkdir((tmp / "wide").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((tmp / "wide").c_str(), 0777), 0);
    platform::Error error;
    // With reuse false an existing folder is an error (EEXIST); with reuse true it is taken and
    // narrowed to 0700.
    EXPECT_FALSE(folder->makePrivateFolder("wide", false, &error));
    EXPECT_EQ(error.code, EEXIST);
    auto wide = folder->makePrivateFolder("wide", true);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->attributes()->permissions, 0700u);
    fsys::create_symlink(tmp / "wide", tmp / "link");
    // Even with reuse allowed, a link under the name is refused rather than followed to "wide".
    EXPECT_FALSE(folder->makePrivateFolder("link", true, &error));
    EXPECT_EQ(error.code, ELOOP);
}

TEST_F(FolderHandleTest, TreesAreRemovedWithoutFollowingLinks) {
    writeText(tmp / "keep/precious", "keep\n");
    writeText(tmp / "work/a/b/c.txt", "c\n");
    // One link points to a folder and one to a file; removeTree must unlink both links themselves
    // and leave keep/precious intact.
    fsys::create_symlink(tmp / "keep", tmp / "work/a/link");
    fsys::create_symlink(tmp / "keep/precious", tmp / "work/file-link");
    auto folder = fs::FolderHandle::open(tmp.path());
    ASSERT_TRUE(folder);
    platform::Error error;
    ASSERT_TRUE(folder->removeTree("work", &error)) << error.description;
    EXPECT_FALSE(testsupport::exists(tmp / "work"));
    EXPECT_EQ(readText(tmp / "keep/precious"), "keep\n");
}

// Root writes a file whole into a folder of another user's (a log in the
// user's home) while that user swaps the folder for a link to a folder of
// root's: the file and its temporary twin never land in root's folder.
TEST_F(FolderHandleTest, AtomicWritesNeverFollowAFolderSwappedForALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    // The temporary folder is opened to 0755 so the second user can reach the home inside it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string home = tmp / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home + "/Logs").c_str(), 0755), 0);
    // home and home/Logs are given to HostileLoop::kUser, so Logs sits in a folder that user
    // controls.
    ASSERT_EQ(::chown(home.c_str(), testsupport::HostileLoop::kUser, testsupport::HostileLoop::kUser), 0);
    ASSERT_EQ(::chown((home + "/Logs").c_str(), testsupport::HostileLoop::kUser, testsupport::HostileLoop::kUser), 0);
    const std::string victim = tmp / "root-only";
    // This 0700 folder of root's is where a write that followed the link would land.
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);

    const std::string logs = home + "/Logs", aside = home + "/Logs.real";
    // Each round moves Logs aside, puts a link to the victim under its name, then undoes both, so
    // a write can meet either state.
    testsupport::HostileLoop swapper([&] {
        ::rename(logs.c_str(), aside.c_str());
        ::symlink(victim.c_str(), logs.c_str());
        ::unlink(logs.c_str());
        ::rename(aside.c_str(), logs.c_str());
    });
    // Writing starts only once the swapper is running, so the writes overlap the swaps.
    ASSERT_TRUE(swapper.waitUntilRunning());
    int written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The loop runs at least two seconds and until 200 writes have succeeded; failed writes are
    // allowed and are simply not counted.
    while (std::chrono::steady_clock::now() < until || written < 200) {
        if (fs::writeFileAtomically(logs + "/collection.log", "line\n")) ++written;
    }
    swapper.stop();
    EXPECT_GT(written, 0);
    // The victim must stay empty: neither collection.log nor any temporary file made for the
    // atomic write may appear.
    EXPECT_TRUE(testsupport::folderEntries(victim).empty())
        << testsupport::folderEntries(victim).size() << " files of " << written
        << " writes landed in root's folder through the user's link; swaps: " << swapper.steps();
}

TEST_F(FolderHandleTest, FilesAreOpenedForReadingOnlyOnceJudged) {
    writeText(tmp / "prefs/list", "list\n");
    ASSERT_EQ(::mkfifo((tmp / "prefs/fifo").c_str(), 0600), 0);
    fsys::create_symlink(tmp / "prefs/list", tmp / "prefs/link");
    auto anyOwner = [](const fs::ItemAttributes&) { return true; };
    auto noOne = [](const fs::ItemAttributes&) { return false; };
    struct Case {
        const char* name;
        std::function<bool(const fs::ItemAttributes&)> accept;
        int error;  // 0: read
    } cases[] = {
        {"list", anyOwner, 0},
        {"list", noOne, EACCES},
        {"fifo", anyOwner, EINVAL},  // judged on a descriptor that opens nothing
        {"link", anyOwner, ELOOP},
    };
    for (const auto& c : cases) {
        platform::Error error;
        // The walk is default, so every link on the path is refused; `accept` judges the opened
        // file's attributes.
        auto fd = fs::openRegularFile(tmp / ("prefs/" + std::string(c.name)), {}, c.accept, &error);
        ASSERT_EQ(fd.has_value(), c.error == 0) << c.name;
        if (c.error) {
            EXPECT_EQ(error.code, c.error) << c.name;
            continue;
        }
        // A 64-byte limit covers the 5 bytes of "list\n"; a limit of 4 is below the size, so the
        // same descriptor gives EFBIG.
        EXPECT_EQ(fs::readOpenedFile(fd->get(), 64), "list\n");
        EXPECT_FALSE(fs::readOpenedFile(fd->get(), 4, &error));
        EXPECT_EQ(error.code, EFBIG);
    }

    // In a folder all may write, a hard link to a file of root's is not the
    // folder owner's doing, whatever `accept` says; root's own file is.
    writeText(tmp / "open/single", "list\n");
    // open/hard shares its file with prefs/list, so it has two links, while open/single has one.
    ASSERT_EQ(::link((tmp / "prefs/list").c_str(), (tmp / "open/hard").c_str()), 0);
    // The folder becomes sticky and world-writable only after both files are made, which brings in
    // the hard-link rule above.
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 01777), 0);
    platform::Error error;
    EXPECT_FALSE(fs::openRegularFile(tmp / "open/hard", {}, anyOwner, &error));
    EXPECT_EQ(error.code, EACCES);
    EXPECT_TRUE(fs::openRegularFile(tmp / "open/single", {}, anyOwner));

    // A FIFO where a file was expected is not opened: a writer waiting on it
    // finds no reader.
    auto folder = fs::FolderHandle::open(tmp / "prefs");
    ASSERT_TRUE(folder);
    // Opening the FIFO through the handle fails with ENXIO and leaves no descriptor open.
    const auto reader = folder->openFile("fifo", &error);
    EXPECT_FALSE(reader);
    EXPECT_EQ(error.code, ENXIO);
    // A non-blocking write open of a FIFO fails when there is no reader, so an invalid writer
    // shows that root kept no reader on it.
    platform::ScopedFD writer(::open((tmp / "prefs/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(writer) << "the writer found root reading";
    EXPECT_TRUE(folder->openFile("list"));
}

TEST_F(FolderHandleTest, TemporaryFoldersArePrivateAndFilesRemovedOnlyWhileTheSame) {
    auto folder = fs::FolderHandle::open(tmp.path());
    ASSERT_TRUE(folder);
    // Two calls with the same prefix must give different folders; the 11-character name is the
    // 5-character ".zip-" plus 6 more, and each folder is 0700.
    auto first = folder->makeTemporaryFolder(".zip-");
    auto second = folder->makeTemporaryFolder(".zip-");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(fs::lastPathComponent(first->path()).rfind(".zip-", 0), 0u);
    EXPECT_EQ(fs::lastPathComponent(first->path()).size(), 11u);
    EXPECT_EQ(first->attributes()->permissions, 0700u);

    auto file = folder->createFile("partial", 0600);
    ASSERT_TRUE(file);
    // The identity is taken from the open descriptor, so it describes the file that was created,
    // whatever name it ends up under.
    const auto identity = fs::identityOfDescriptor(file->get());
    ASSERT_TRUE(identity);
    // Another file took the name meanwhile: it stays.
    fsys::rename(tmp / "partial", tmp / "ours");
    writeText(tmp / "partial", "theirs");
    platform::Error error;
    // The name now holds another file, so removal fails with ESTALE and "theirs" stays.
    EXPECT_FALSE(folder->removeFile("partial", *identity, &error));
    EXPECT_EQ(error.code, ESTALE);
    EXPECT_EQ(readText(tmp / "partial"), "theirs");
    fsys::create_symlink(tmp / "ours", tmp / "link");
    // A link to the matching file is still refused and left in place; only the file's own name,
    // "ours", removes it.
    EXPECT_FALSE(folder->removeFile("link", *identity, &error));
    EXPECT_TRUE(fsys::is_symlink(tmp / "link"));
    EXPECT_TRUE(folder->removeFile("ours", *identity));
    EXPECT_FALSE(testsupport::exists(tmp / "ours"));
}

// A bounded listing holds no more names than asked for, the first by name
// among those kept, and counts the rest, however the folder's entries lie on
// disk (the names are made in an order of their own).
TEST_F(FolderHandleTest, ABoundedListingHoldsTheFirstNamesAndCountsTheRest) {
    const std::string dir = tmp / "many";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> names;
    // 7919 shares no factor with 200, so (i * 7919) % 200 visits each of 0..199 once (for example
    // i = 1 gives 119, "n1119"): n1000 to n1199 are all made, in scrambled order.
    for (int i = 0; i < 200; ++i) names.push_back("n" + std::to_string((i * 7919) % 200 + 1000));
    // "." sorts before "n", so ".hidden" is first when no filter is given.
    names.push_back(".hidden");
    for (const auto& name : names) testsupport::writeText(dir + "/" + name, "");
    auto folder = fs::FolderHandle::open(dir);
    ASSERT_TRUE(folder);
    const auto visible = [](const std::string& name) { return name[0] != '.'; };
    // For example, bound 3 with `visible` keeps n1000 to n1002 of 200 visible names and leaves out
    // 197; ".hidden" is not counted, since the filter drops it.
    struct Case {
        std::size_t bound;
        std::function<bool(const std::string&)> keep;
        std::vector<std::string> first;
        std::size_t leftOut;
    } cases[] = {
        {3, visible, {"n1000", "n1001", "n1002"}, 197},
        {1, nullptr, {".hidden"}, 200},
        {0, visible, {}, 200},
        {500, [](const std::string& name) { return name.ends_with("99"); }, {"n1099", "n1199"}, 0},
    };
    for (const auto& c : cases) {
        // The sentinel 12345 shows that list always writes the count, including 0.
        std::size_t leftOut = 12345;
        auto listed = folder->list(c.bound, c.keep, &leftOut);
        ASSERT_TRUE(listed);
        std::vector<std::string> got;
        for (const auto& entry : *listed) got.push_back(entry.name);
        EXPECT_EQ(got, c.first) << c.bound;
        EXPECT_EQ(leftOut, c.leftOut) << c.bound;
    }
    // With a bound equal to all 201 names and no filter, every entry comes back, sorted by name.
    auto all = folder->list(names.size(), nullptr, nullptr);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), names.size());
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
}
