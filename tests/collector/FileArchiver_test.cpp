// The archiver beside another user: an output folder that user owns and
// races in, and archive names that user took first in a shared folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "collector/FileArchiver.h"
#include "collector/StatusLogger.h"
#include "platform/log/LogStore.h"
#include "support/Events.h"
#include "support/TestSupport.h"

namespace fsys = std::filesystem;
using testsupport::exists;
using testsupport::readText;
using testsupport::writeText;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kVictims = 20;
constexpr int kPairs = 1;

// The other user's side of the race, run as "nobody" until `stop` exists:
// every folder root makes in the output folder is renamed away and one of
// the user's own put in its place, in which a subfolder and a link to
// `victim` are exchanged over and over while root removes the folder.
std::string raceRootsWorkFolders(const std::string& output, const std::string& victim, const std::string& stop) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, output.c_str(), IN_CREATE) < 0) return "no inotify";
    const int folder = open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return "output folder not reachable";
    close(openat(folder, "ready", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    int taken = 0;
    long exchanges = 0;
    std::set<std::string> ownFolders;
    while (access(stop.c_str(), F_OK) != 0) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        alignas(inotify_event) char buffer[8192];
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (!(event->mask & IN_ISDIR) || event->len == 0) continue;
            const std::string name = event->name;
            if (ownFolders.erase(name) || name.rfind("taken-", 0) == 0) continue;
            if (renameat(folder, name.c_str(), folder, ("taken-" + std::to_string(taken)).c_str()) != 0) continue;
            ++taken;
            ownFolders.insert(name);
            if (mkdirat(folder, name.c_str(), 0755) != 0) continue;
            const int own = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int pair = 0; pair < kPairs; ++pair) {
                const std::string sub = "sub" + std::to_string(pair);
                mkdirat(own, sub.c_str(), 0755);
                // Files named like the victim's: whichever of the two the
                // name leads to when root looks, it exists.
                for (const auto& entry : fsys::directory_iterator(victim))
                    close(openat(own, (sub + "/" + entry.path().filename().string()).c_str(),
                                 O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                symlinkat(victim.c_str(), own, ("link" + std::to_string(pair)).c_str());
            }
            // Root removes the folder within a moment of zip's end; each
            // pair is exchanged until root has removed one of its two.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            for (bool any = true; any && std::chrono::steady_clock::now() < until;) {
                any = false;
                for (int pair = 0; pair < kPairs; ++pair) {
                    if (renameat2(own, ("sub" + std::to_string(pair)).c_str(), own,
                                  ("link" + std::to_string(pair)).c_str(), RENAME_EXCHANGE) != 0)
                        continue;
                    any = true;
                    ++exchanges;
                }
            }
            close(own);
        }
    }
    close(folder);
    close(watch);
    return "took " + std::to_string(taken) + " folders, " + std::to_string(exchanges) + " exchanges";
}

class FileArchiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::setSink(std::make_shared<platform::log::CaptureSink>());
        // The other user reaches the output folder and the victim's path.
        chmod(tmp.path().c_str(), 0755);
        fsys::create_directories(staging);
        chmod((tmp / "work").c_str(), 0700);
    }
    void TearDown() override { platform::log::setSink(nullptr); }

    std::vector<std::string> lines() const { return testsupport::lines(logger->progressStatus()); }

    testsupport::TempDir tmp;
    std::string staging = tmp / "work/Run";
    std::shared_ptr<StatusLogger> logger = std::make_shared<StatusLogger>(tmp / "run.log");
};

}  // namespace

TEST_F(FileArchiverTest, AUserRacingInTheOutputFolderNeverMakesRootDeleteItsFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "the race needs root and the user nobody";
    writeText(staging + "/system/hosts", "127.0.0.1 localhost\n");
    writeText(staging + "/logs/a.log", std::string(64 << 10, 'a'));
    const std::string output = tmp / "out";
    const std::string victim = tmp / "victim";
    fsys::create_directories(output);
    ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);
    auto plantVictims = [&] {
        for (int i = 0; i < kVictims; ++i)
            if (!exists(victim + "/root-" + std::to_string(i))) writeText(victim + "/root-" + std::to_string(i), "root's\n");
    };
    plantVictims();

    std::string attackerSaid;
    std::thread attacker([&] {
        attackerSaid = testsupport::asUnprivilegedUser(
            [&] { return raceRootsWorkFolders(output, victim, tmp / "stop"); });
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return exists(output + "/ready"); }, std::chrono::seconds(30)));

    int runs = 0, runsThatLostFiles = 0, filesLost = 0, badArchives = 0;
    const std::vector<std::string> members = {"Run/", "Run/logs/", "Run/logs/a.log", "Run/system/", "Run/system/hosts"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        const std::string name = "A" + std::to_string(runs++);
        const bool made = FileArchiver(logger, staging, output, name, "/usr/bin/zip").archiveFile();
        int missing = 0;
        for (int i = 0; i < kVictims; ++i) missing += exists(victim + "/root-" + std::to_string(i)) ? 0 : 1;
        if (missing) {
            ++runsThatLostFiles;
            filesLost += missing;
            plantVictims();
        }
        struct stat st {};
        const std::string archive = output + "/" + name + ".zip";
        auto got = testsupport::archiveMembers(archive);
        std::sort(got.begin(), got.end());
        if (!made || lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
            st.st_uid != 0 || got != members)
            ++badArchives;
    }
    writeText(tmp / "stop", "");
    attacker.join();
    std::printf("race: %d runs, %d deleted root's files (%d files), %d archives missing or incomplete; the user %s\n",
                runs, runsThatLostFiles, filesLost, badArchives, attackerSaid.c_str());
    EXPECT_EQ(runsThatLostFiles, 0) << filesLost << " of root's files deleted in " << runs << " runs";
    EXPECT_EQ(badArchives, 0) << "of " << runs << " runs";
    EXPECT_NE(attackerSaid, "<child failed>");
}

// Archive names are predictable: in a shared folder with the sticky bit
// another user can take them first. The run's archive then takes the next
// free name, or, with every name taken or the folder refused, stays beside
// the staging folder; what the user planted is never written, opened,
// followed or removed, and the line says what happened.
TEST_F(FileArchiverTest, NamesTakenInASharedFolderNeitherLoseTheArchiveNorReachWhatWasPlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root and the user nobody";
    writeText(staging + "/system/hosts", "127.0.0.1 localhost\n");
    const std::string shared = tmp / "shared";
    fsys::create_directories(shared);
    chmod(shared.c_str(), 01777);
    writeText(tmp / "victim/root-only", "root's\n");
    chmod((tmp / "victim/root-only").c_str(), 0600);
    const std::string taken = "Warning: " + shared + "/A.zip already exists; the archive is saved as A-2.zip instead";
    const std::string saved = "Success: Generated output of zip command to A-2.zip";
    const std::string existsAlready =
        "The file \u201CA.zip\u201D couldn\u2019t be saved because a file with the same name already exists.";
    struct Case {
        const char* name;
        std::function<void()> plant;  // runs as the other user
        std::string finalLocation;
        std::string placedAs;  // "" when the archive is kept beside the staging folder
        std::vector<std::string> lines;
        std::string reason;
    } cases[] = {
        {"a file of the name", [&] { writeText(shared + "/A.zip", "forged\n"); }, shared, "A-2", {taken, saved}, ""},
        {"a FIFO of the name", [&] { mkfifo((shared + "/A.zip").c_str(), 0666); }, shared, "A-2", {taken, saved}, ""},
        {"a link of the name to a root-only file",
         [&] { fsys::create_symlink(tmp / "victim/root-only", shared + "/A.zip"); }, shared, "A-2", {taken, saved}, ""},
        {"every name taken",
         [&] {
             writeText(shared + "/A.zip", "forged\n");
             for (int n = 2; n <= FileArchiver::kAlternativeNames + 1; ++n)
                 writeText(shared + "/A-" + std::to_string(n) + ".zip", "forged\n");
         },
         shared, "",
         {"Failure: Unable to move archive into place at " + shared + "/A.zip -> " + existsAlready +
          " The archive is kept at " + tmp.path() + "/work/A.zip"},
         existsAlready + " The archive is kept at " + tmp.path() + "/work/A.zip"},
        {"an output folder that is the user's link to a root folder",
         [&] { fsys::create_directory_symlink(tmp / "victim", shared + "/out"); }, shared + "/out", "",
         {"Failure: Unable to move archive into place at " + shared + "/out/A.zip -> \u201CA.zip\u201D couldn\u2019t "
          "be opened because a symbolic link lies on its path. The archive is kept at " + tmp.path() + "/work/A.zip"},
         "\u201CA.zip\u201D couldn\u2019t be opened because a symbolic link lies on its path. The archive is kept at " +
             tmp.path() + "/work/A.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(tmp / "work/A.zip");
        for (const auto& entry : fsys::directory_iterator(shared)) fsys::remove_all(entry.path());
        ASSERT_EQ(testsupport::asUnprivilegedUser([&] {
                      c.plant();
                      return std::string("planted");
                  }),
                  "planted");
        const auto planted = testsupport::folderEntries(shared);
        std::vector<std::string> plantedText;
        for (const auto& name : planted) {
            const bool file = fsys::is_regular_file(fsys::symlink_status(shared + "/" + name));
            plantedText.push_back(file ? readText(shared + "/" + name) : "");
        }
        logger->setProgressStatus("");

        FileArchiver archiver(logger, staging, c.finalLocation, "A", "/usr/bin/zip");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(archiver.archiveFile(), !c.placedAs.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "a FIFO held the run";
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(archiver.placedArchiveName(), c.placedAs);
        EXPECT_EQ(archiver.failureReason(), c.reason);

        // What the user planted is as it was, the victim too.
        auto now = testsupport::folderEntries(shared);
        std::erase(now, c.placedAs + ".zip");
        EXPECT_EQ(now, planted);
        for (std::size_t i = 0; i < planted.size(); ++i) {
            if (!plantedText[i].empty()) {
                EXPECT_EQ(readText(shared + "/" + planted[i]), plantedText[i]);
            }
        }
        EXPECT_EQ(readText(tmp / "victim/root-only"), "root's\n");
        EXPECT_EQ(testsupport::folderEntries(tmp / "victim"), std::vector<std::string>{"root-only"});

        // The archive, whole and private, where the line says.
        const std::string archive = c.placedAs.empty() ? tmp / "work/A.zip" : shared + "/" + c.placedAs + ".zip";
        struct stat st {};
        ASSERT_EQ(lstat(archive.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        auto members = testsupport::archiveMembers(archive);
        std::sort(members.begin(), members.end());
        EXPECT_EQ(members, (std::vector<std::string>{"Run/", "Run/system/", "Run/system/hosts"}));
        // Nothing of zip's work stays behind.
        const auto work = testsupport::folderEntries(tmp / "work");
        EXPECT_EQ(std::count_if(work.begin(), work.end(), [](const std::string& n) { return n.rfind(".zip-", 0) == 0; }), 0);
    }
}

// What reached root from a user (`sudo -E`, `su` without "-") never reaches
// zip: ZIPOPT gives zip options, and "-T -TT <command>" has it run a command
// of the user's to test the archive, as root.
TEST_F(FileArchiverTest, ZipTakesNoOptionsFromAnEnvironmentKeptFromAUser) {
    if (geteuid() != 0) GTEST_SKIP() << "a program of another user's needs root and the user nobody";
    writeText(staging + "/system/hosts", "127.0.0.1 localhost\n");
    const std::string theirs = tmp / "theirs";
    fsys::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string script = theirs + "/test-archive", ran = theirs + "/ran-as";
    ASSERT_EQ(testsupport::asUnprivilegedUser([&] {
                  writeText(script, "#!/bin/sh\nid -u > " + ran + "\n");
                  return std::string(chmod(script.c_str(), 0755) == 0 ? "written" : "chmod failed");
              }),
              "written");
    testsupport::ScopedEnv options("ZIPOPT", "-T -TT " + script);
    testsupport::ScopedEnv more("ZIP", "-T -TT " + script);

    FileArchiver archiver(logger, staging, tmp.path(), "A", "/usr/bin/zip");
    EXPECT_TRUE(archiver.archiveFile());
    EXPECT_FALSE(exists(ran)) << "zip ran the user's command as uid " << readText(ran);
    EXPECT_EQ(lines(), std::vector<std::string>{"Success: Generated output of zip command to A.zip"});
    auto members = testsupport::archiveMembers(tmp / "A.zip");
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"Run/", "Run/system/", "Run/system/hosts"}));
}
