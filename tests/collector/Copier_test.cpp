#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "collector/DirectoryCopier.h"
#include "collector/FileCopier.h"
#include "collector/StatusLogger.h"
#include "platform/log/LogStore.h"
#include "platform/system/SystemEnvironment.h"
#include "ProductTreeTest.h"
#include "support/LinkSwapper.h"
#include "support/TestSupport.h"

using testsupport::exists;
using testsupport::readText;
using testsupport::writeText;

namespace {

class CopierTest : public ProductTreeTest {
protected:
    void copyFiles(const std::vector<std::string>& sources, const std::string& folder = "out") {
        FileCopier(folder, sources, logger, staging).performCopy();
    }
};

// What of a root-only folder reached a copy or its lines.
struct Leak {
    bool contents = false;
    bool names = false;
};

// A home of the unprivileged user in which it swaps `folder` (its own, with
// one log) with a link beside it, "alt-link", to a folder only root may read,
// as fast as it can; the copies run as root meanwhile.
class SwapRaceTest : public CopierTest {
protected:
    void SetUp() override {
        CopierTest::SetUp();
        chmod(tmp.path().c_str(), 0755);
        writeText(tmp / "secret/secret-name.log", "root only\n");
        writeText(tmp / "secret/secret-sub/secret-deep.log", "root only\n");
        chmod((tmp / "secret").c_str(), 0700);
    }

    // Makes `folder` (relative to the home) and its link; the swapper's two names.
    std::pair<std::string, std::string> swappable(const std::string& folder) {
        const std::string real = home + "/" + folder;
        const std::string link = std::filesystem::path(real).parent_path() / "alt-link";
        writeText(real + "/public.log", "public\n");
        std::filesystem::create_directory_symlink(tmp / "secret", link);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
            lchown(entry.path().c_str(), 65534, 65534);
        lchown(home.c_str(), 65534, 65534);
        return {real, link};
    }

    // Runs `copy` into a fresh folder again and again for a few seconds while
    // the swapper runs, and counts the runs that let anything of the
    // root-only folder through.
    void race(const std::string& folder, const std::function<void(const std::string& into)>& copy) {
        const auto [real, link] = swappable(folder);
        testsupport::LinkSwapper swapper(real, link, tmp / "stop");
        ASSERT_TRUE(swapper.running());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            const std::string into = "race" + std::to_string(runs);
            logger = std::make_shared<StatusLogger>(tmp / "race.log");
            copy(into);
            const Leak leak = leakIn(staging + "/" + into, logger->progressStatus());
            contentLeaks += leak.contents;
            nameLeaks += leak.names;
            std::filesystem::remove_all(staging + "/" + into);
            ++runs;
        }
        EXPECT_EQ(swapper.stop(), "stopped");
    }

    static Leak leakIn(const std::string& folder, const std::string& log) {
        Leak leak;
        leak.names = log.find("secret-") != std::string::npos;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().find("secret-") != std::string::npos) leak.names = true;
            if (it->is_regular_file() && readText(it->path()).find("root only") != std::string::npos)
                leak.contents = true;
        }
        return leak;
    }

    std::string home = tmp / "home";
    testsupport::ScopedEnv homeEnv{"HOME", home};
    // The home's owner started the run (through sudo, which kept HOME).
    testsupport::ScopedEnv sudoEnv{"SUDO_UID", std::string("65534")};
    int runs = 0, contentLeaks = 0, nameLeaks = 0;
};

}  // namespace

TEST_F(CopierTest, SymbolicLinksAreRefusedExceptTheSystemLinks) {
    writeText(root + "/private/var/log/install.log", "installed\n");
    std::filesystem::create_directory_symlink("private/var", root + "/var");
    writeText(root + "/elsewhere/secret.log", "secret\n");
    std::filesystem::create_directories(root + "/Library");
    std::filesystem::create_directory_symlink("../elsewhere", root + "/Library/Logs");
    writeText(root + "/Library/Preferences/real.plist", "x");
    std::filesystem::create_symlink(root + "/Library/Preferences/real.plist", root + "/Library/Preferences/com.nerova.ln.plist");

    copyFiles({"/var/log/install.log", "/Library/Logs/secret.log", "/Library/Preferences/com.nerova.ln.plist"});

    EXPECT_EQ(readText(staging + "/out/install.log"), "installed\n");
    EXPECT_FALSE(exists(staging + "/out/secret.log"));
    EXPECT_FALSE(exists(staging + "/out/com.nerova.ln.plist"));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Collected install.log",
                           "Failure: Unexpectedly found symlink for secret.log. Skipping file...",
                           "Failure: Unexpectedly found symlink for com.nerova.ln.plist. Skipping file...",
                       }));
}

TEST_F(CopierTest, NameClashesNeverOverwrite) {
    const std::string user = platform::userName();
    writeText(root + "/a/crash.ips", "first\n");
    writeText(root + "/b/crash.ips", "second\n");
    writeText(root + "/c/crash.ips", "first\n");   // same as a: skipped
    writeText(root + "/d/crash.ips", "third\n");   // both names taken: refused
    copyFiles({"/a/crash.ips", "/b/crash.ips", "/c/crash.ips", "/d/crash.ips"});

    EXPECT_EQ(readText(staging + "/out/crash.ips"), "first\n");
    EXPECT_EQ(readText(staging + "/out/" + user + "-crash.ips"), "second\n");
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "Success: Collected crash.ips");
    EXPECT_EQ(l[1], "Success: Collected crash.ips");
    EXPECT_EQ(l[2].rfind("Failure: Unable to copy source at crash.ips -> ", 0), 0u) << l[2];
}

TEST_F(CopierTest, SourceRulesForNamesWildcardsAndMissingFiles) {
    writeText(root + "/logs/a:b.log", "colon\n");
    writeText(root + "/logs/.DS_Store", "finder\n");
    writeText(root + "/logs/line\nfeed.log", "lf\n");
    writeText(root + "/logs/system.log", "s0\n");
    writeText(root + "/logs/system.log.1", "s1\n");
    writeText(root + "/logs/r\xC3\xA9sum\xC3\xA9 1.log", "utf8\n");
    copyFiles({"/logs/a:b.log", "/logs/.DS_Store", "/logs/line\nfeed.log", "/logs/system.log*", "/logs/none*.gz",
               "/logs/missing.log", "/logs/r\xC3\xA9sum\xC3\xA9 1.log"});

    EXPECT_EQ(readText(staging + "/out/a-b.log"), "colon\n");
    EXPECT_FALSE(exists(staging + "/out/.DS_Store"));
    EXPECT_EQ(readText(staging + "/out/line%0Afeed.log"), "lf\n");
    EXPECT_EQ(readText(staging + "/out/system.log.1"), "s1\n");
    EXPECT_EQ(readText(staging + "/out/r\xC3\xA9sum\xC3\xA9 1.log"), "utf8\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Collected a:b.log",
                           "Success: Collected line\\nfeed.log",
                           "Success: Collected system.log",
                           "Success: Collected system.log.1",
                           "Warning: No matching files exist for /logs/none*.gz",
                           "Warning: missing.log does not exist",
                           "Success: Collected r\xC3\xA9sum\xC3\xA9 1.log",
                       }));
}

TEST_F(CopierTest, DirectoriesAreCopiedWithoutHiddenItems) {
    writeText(root + "/Library/Logs/Agent/agent.log", "a\n");
    writeText(root + "/Library/Logs/Agent/.hidden", "h\n");
    writeText(root + "/Library/Logs/Agent/.cache/x", "h\n");
    writeText(root + "/Library/Logs/Agent/archive/agent.1.log", "a1\n");
    std::filesystem::create_directories(root + "/Library/Logs/Agent/empty");

    DirectoryCopier("rms/agent", "Agent Logs", {"/Library/Logs/Agent/", "/Library/Logs/Gone/"}, logger, staging)
        .performCopy();

    EXPECT_EQ(readText(staging + "/rms/agent/agent.log"), "a\n");
    EXPECT_EQ(readText(staging + "/rms/agent/archive/agent.1.log"), "a1\n");
    EXPECT_FALSE(exists(staging + "/rms/agent/.hidden"));
    EXPECT_FALSE(exists(staging + "/rms/agent/.cache"));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Collected archive",
                           "Warning: Agent Logs directory is empty",
                           "Success: Collected Agent",
                           "Warning: Agent Logs directory does not exist",
                       }));
}

// The walk is bounded: a folder kMaxDepth levels below the collected one is
// still copied, one level deeper is refused with one line.
TEST_F(CopierTest, FoldersAreCopiedDownToTheDepthBoundAndNoDeeper) {
    for (const int levels : {DirectoryCopier::kMaxDepth, DirectoryCopier::kMaxDepth + 1}) {
        SCOPED_TRACE(levels);
        const std::string name = "Deep" + std::to_string(levels);
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += "/d";
        writeText(root + "/Library/Logs/" + name + nested + "/leaf.log", "leaf\n");
        logger->setProgressStatus("");

        DirectoryCopier(name, "Deep Logs", {"/Library/Logs/" + name}, logger, staging).performCopy();

        std::vector<std::string> failures;
        for (const std::string& line : lines())
            if (line.rfind("Failure: ", 0) == 0) failures.push_back(line);
        if (levels <= DirectoryCopier::kMaxDepth) {
            EXPECT_EQ(readText(staging + "/" + name + nested + "/leaf.log"), "leaf\n");
            EXPECT_EQ(failures, std::vector<std::string>{});
        } else {
            EXPECT_FALSE(exists(staging + "/" + name + nested + "/leaf.log"));
            EXPECT_EQ(failures, std::vector<std::string>{
                                    "Failure: Issue iterating through Deep Logs -> The folder \u201C" "d\u201D lies "
                                    "more than 64 folders deep; what it holds was not copied."});
        }
    }
}

TEST_F(CopierTest, UnreadableFolderIsAFailureLine) {
    writeText(root + "/Library/Logs/Locked/x.log", "x\n");
    std::filesystem::permissions(root + "/Library/Logs/Locked", std::filesystem::perms::none);
    // Permission bits only count for an unprivileged user, who must still
    // reach the tree, the staging folder and the log (sticky above the
    // system root, which must pass the trust-input rule).
    chmod(tmp.path().c_str(), 01777);
    chmod(staging.c_str(), 0777);
    const std::string log = testsupport::asUnprivilegedUser([&] {
        DirectoryCopier("locked", "Locked Logs", {"/Library/Logs/Locked"}, logger, staging).performCopy();
        return logger->progressStatus();
    });
    const auto l = testsupport::lines(log);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("Failure: Issue iterating through Locked Logs -> ", 0), 0u) << l[0];
}

// The system root speaks for the machine, so it must pass the trust-input
// rule: named by a variable a sudo kept, it can be another user's home (their
// private lists would ship) or a tree a user made. Nothing below a root that
// fails is read, and each source says why.
TEST_F(CopierTest, NothingIsCopiedFromASystemRootAnotherUserCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's tree needs root";
    constexpr uid_t kUser = 65534;
    writeText(root + "/Library/Preferences/com.nerova.dc.plist", "private\n");
    writeText(root + "/Library/Logs/Agent/agent.log", "private\n");
    writeText(root + "/Library/Logs/one.log", "private\n");
    chmod((root + "/Library/Preferences/com.nerova.dc.plist").c_str(), 0600);
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::string why;
    } cases[] = {
        {"another user's home", kUser, 0700, root + " belongs to user 65534"},
        {"a root its group may write", 0, 0775, root + " is writable by group or others (mode 0775)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(root.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
        logger = std::make_shared<StatusLogger>(tmp / "run.log");
        copyFiles({"/Library/Preferences/com.nerova.dc.plist", "/Library/Logs/*.log"});
        DirectoryCopier("agent", "Agent Logs", {"/Library/Logs/Agent/"}, logger, staging).performCopy();
        EXPECT_FALSE(exists(staging + "/out"));
        EXPECT_FALSE(exists(staging + "/agent"));
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "Failure: Unable to copy source at com.nerova.dc.plist -> " + c.why,
                               "Failure: Unable to copy source at *.log -> " + c.why,
                               "Failure: Issue iterating through Agent Logs -> " + c.why,
                           }));
    }
    // The same tree, root's and writable by no one else, is collected.
    ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    logger = std::make_shared<StatusLogger>(tmp / "run.log");
    copyFiles({"/Library/Preferences/com.nerova.dc.plist"});
    EXPECT_EQ(readText(staging + "/out/com.nerova.dc.plist"), "private\n");
}

// A HOME kept by sudo names any home its user chooses: the home's items are
// read only from a home of root's or of the user who started the run (sudo
// names them in SUDO_UID), never from another user's, whose private crash
// reports and scan logs would ship in root's archive.
TEST_F(CopierTest, TheHomesItemsComeOnlyFromTheHomeOfTheUserWhoStartedTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's home needs root";
    const std::string home = tmp / "home";
    testsupport::ScopedEnv homeEnv("HOME", home);
    writeText(home + "/Library/Logs/DiagnosticReports/nerova-crash.ips", "private\n");
    writeText(home + "/Library/Logs/Scans/scan.log", "private\n");
    chmod((home + "/Library/Logs/DiagnosticReports/nerova-crash.ips").c_str(), 0600);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) lchown(entry.path().c_str(), 65534, 65534);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const std::string why = home + " is the home of user 65534, who did not start this run";
    struct Case {
        const char* name;
        std::optional<std::string> sudoUser;
        bool collected;
    } cases[] = {
        {"root's own run", std::nullopt, false},
        {"another user's sudo", "12345", false},
        {"the home owner's sudo", "65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv sudo("SUDO_UID", c.sudoUser);
        logger = std::make_shared<StatusLogger>(tmp / "run.log");
        std::filesystem::remove_all(staging);
        std::filesystem::create_directories(staging);
        copyFiles({"~/Library/Logs/DiagnosticReports/*nerova*", "~/Library/Logs/DiagnosticReports/nerova-crash.ips"});
        DirectoryCopier("scans", "Custom Scan Logs", {"~/Library/Logs/Scans/"}, logger, staging).performCopy();
        if (c.collected) {
            EXPECT_EQ(readText(staging + "/out/nerova-crash.ips"), "private\n");
            EXPECT_EQ(readText(staging + "/scans/scan.log"), "private\n");
            continue;
        }
        EXPECT_FALSE(exists(staging + "/out"));
        EXPECT_FALSE(exists(staging + "/scans"));
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "Failure: Unable to copy source at *nerova* -> " + why,
                               "Failure: Unable to copy source at nerova-crash.ips -> " + why,
                               "Failure: Issue iterating through Custom Scan Logs -> " + why,
                           }));
    }
}

// A home of root's is not root's all the way down: a service account's home
// that root made (under /var/lib, say) holds the account's own folders, and a
// home everyone may write (as /tmp) holds any user's. A HOME that the user
// behind sudo points there would ship another user's private crash reports
// and scan logs in root's archive; every folder on the way below the home
// must be the home owner's or root's.
TEST_F(CopierTest, TheHomesItemsComeOnlyFromFoldersOfTheHomesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    struct Case {
        const char* name;
        unsigned homeMode;
        std::vector<std::string> ownedByNobody;  // below the home: these folders and everything under them
        std::string refusedForReports, refusedForScans;  // the folders the failure lines name
    } cases[] = {
        {"a service's home of root's", 0755, {"Library"}, "/Library", "/Library"},
        {"a home of root's that everyone may write", 01777, {"Library"}, "/Library", "/Library"},
        {"a folder of another user's deeper down", 0755, {"Library/Logs"}, "/Library/Logs", "/Library/Logs"},
        {"the folders the sources name", 0755, {"Library/Logs/DiagnosticReports", "Library/Logs/Scans"},
         "/Library/Logs/DiagnosticReports", "/Library/Logs/Scans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = tmp / ("roots-home-" + std::to_string(&c - cases));
        testsupport::ScopedEnv homeEnv("HOME", home);
        testsupport::ScopedEnv sudo("SUDO_UID", std::string("12345"));  // whoever ran sudo
        writeText(home + "/Library/Logs/DiagnosticReports/nerova-crash.ips", "private\n");
        writeText(home + "/Library/Logs/Scans/scan.log", "private\n");
        chmod((home + "/Library/Logs/DiagnosticReports/nerova-crash.ips").c_str(), 0600);
        chmod((home + "/Library/Logs/Scans/scan.log").c_str(), 0600);
        for (const std::string& folder : c.ownedByNobody) {
            const std::string theirs = home + "/" + folder;
            ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(theirs))
                lchown(entry.path().c_str(), 65534, 65534);
        }
        ASSERT_EQ(::chmod(home.c_str(), c.homeMode), 0);
        logger = std::make_shared<StatusLogger>(tmp / "run.log");
        std::filesystem::remove_all(staging);
        std::filesystem::create_directories(staging);
        copyFiles({"~/Library/Logs/DiagnosticReports/*nerova*", "~/Library/Logs/DiagnosticReports/nerova-crash.ips"});
        DirectoryCopier("scans", "Custom Scan Logs", {"~/Library/Logs/Scans/"}, logger, staging).performCopy();
        EXPECT_FALSE(exists(staging + "/out"));
        EXPECT_FALSE(exists(staging + "/scans"));
        const std::string why = " belongs to user 65534, who did not start this run";
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "Failure: Unable to copy source at *nerova* -> " + home + c.refusedForReports + why,
                               "Failure: Unable to copy source at nerova-crash.ips -> " + home + c.refusedForReports + why,
                               "Failure: Issue iterating through Custom Scan Logs -> " + home + c.refusedForScans + why,
                           }));
    }
}

TEST_F(CopierTest, SpecialFilesAreRefusedInsteadOfBlocking) {
    writeText(root + "/logs/keep.log", "k\n");
    ASSERT_EQ(mkfifo((root + "/logs/pipe.log").c_str(), 0644), 0);
    copyFiles({"/logs/pipe.log", "/logs/keep.log"});
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rfind("Failure: Unable to copy source at pipe.log -> ", 0), 0u) << l[0];
    EXPECT_EQ(l[1], "Success: Collected keep.log");
}

TEST_F(CopierTest, FilesThatFailInsideAFolderAreNamedAndTheFolderIsNotReportedCollected) {
    writeText(root + "/Library/Logs/Agent/a.log", "a\n");
    writeText(root + "/Library/Logs/Agent/sub/b.log", "b\n");
    writeText(root + "/Library/Logs/Agent/sub/locked.log", "secret\n");
    writeText(root + "/Library/Logs/Agent/ok/c.log", "c\n");
    chmod((root + "/Library/Logs/Agent/sub/locked.log").c_str(), 0);
    writeText(tmp / "outside/key.pem", "key\n");
    std::filesystem::create_symlink(tmp / "outside/key.pem", root + "/Library/Logs/Agent/sub/link.pem");
    chmod(tmp.path().c_str(), 01777);
    chmod(staging.c_str(), 0777);
    const auto l = testsupport::lines(testsupport::asUnprivilegedUser([&] {
        DirectoryCopier("agent", "Agent Logs", {"/Library/Logs/Agent"}, logger, staging).performCopy();
        return logger->progressStatus();
    }));
    // The subfolder and its parent lost a file: neither says "Collected";
    // the untouched subfolder still does.
    EXPECT_EQ(l, (std::vector<std::string>{
                     "Success: Collected ok",
                     "Failure: Unexpectedly found symlink for link.pem. Skipping file...",
                     "Failure: Unable to copy source at locked.log -> The file \u201Clocked.log\u201D couldn\u2019t be "
                     "opened because you don\u2019t have permission to view it.",
                 }));
    EXPECT_EQ(readText(staging + "/agent/sub/b.log"), "b\n");
    EXPECT_FALSE(exists(staging + "/agent/sub/link.pem"));
}

TEST_F(CopierTest, AFolderSwappedForALinkWhileCopyingNeverLetsTheLinkTargetIn) {
    writeText(root + "/Library/Logs/Agent/cur/a.log", "public\n");
    writeText(tmp / "secret/a.log", "secret\n");
    std::filesystem::create_directory_symlink(tmp / "secret", root + "/Library/Logs/Agent/alt");
    const std::string cur = root + "/Library/Logs/Agent/cur", alt = root + "/Library/Logs/Agent/alt";
    std::atomic<bool> stop{false};
    // "cur" flips between the real folder and a link to the secret folder.
    std::thread swapper([&] {
        while (!stop) renameat2(AT_FDCWD, cur.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
    });
    int leaked = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string folder = "out" + std::to_string(i);
        FileCopier(folder, {"/Library/Logs/Agent/cur/a.log"}, nullptr, staging).performCopy();
        if (readText(staging + "/" + folder + "/a.log") == "secret\n") ++leaked;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
}

TEST_F(SwapRaceTest, AMatchedFolderSwappedForALinkByAnotherUserNeverShipsWhatTheLinkReaches) {
    race("Library/Logs/DiagnosticReports/nerova-dir", [&](const std::string& into) {
        FileCopier(into, {"~/Library/Logs/DiagnosticReports/*nerova*"}, logger, staging).performCopy();
    });
    EXPECT_GT(runs, 20);
    EXPECT_EQ(contentLeaks, 0) << "of " << runs << " runs";
    EXPECT_EQ(nameLeaks, 0) << "of " << runs << " runs";
}

TEST_F(SwapRaceTest, AScanSubfolderSwappedForALinkByAnotherUserNeverShipsWhatTheLinkReaches) {
    race("Library/Logs/Nerova Anti-Virus/Scans/sub", [&](const std::string& into) {
        DirectoryCopier(into, "Custom Scan Logs", {"~/Library/Logs/Nerova Anti-Virus/Scans/"}, logger, staging)
            .performCopy();
    });
    EXPECT_GT(runs, 20);
    EXPECT_EQ(contentLeaks, 0) << "of " << runs << " runs";
    EXPECT_EQ(nameLeaks, 0) << "of " << runs << " runs";
}

TEST_F(CopierTest, AFolderThatIsALinkIsRefusedBeforeAnythingInItIsListed) {
    testsupport::ScopedEnv homeEnv("HOME", tmp / "home");
    writeText(tmp / "secret/secret-nerova.crash", "root only\n");
    writeText(tmp / "secret/secret-panic/secret-x.log", "root only\n");
    chmod((tmp / "secret").c_str(), 0700);
    std::filesystem::create_directories(tmp / "home/Library/Logs/Nerova Anti-Virus");
    std::filesystem::create_directory_symlink(tmp / "secret", tmp / "home/Library/Logs/DiagnosticReports");
    std::filesystem::create_directory_symlink(tmp / "secret", tmp / "home/Library/Logs/Nerova Anti-Virus/Scans");
    std::filesystem::create_directories(root + "/Library/Caches");
    std::filesystem::create_directory_symlink(tmp / "secret", root + "/Library/Caches/com.nerova.rms");

    FileCopier("DiagnosticReports",
               {"~/Library/Logs/DiagnosticReports/*nerova*", "~/Library/Logs/DiagnosticReports/*panic*"}, logger,
               staging)
        .performCopy();
    FileCopier("rms/cache", {"/Library/Caches/com.nerova.rms/*.private"}, logger, staging).performCopy();
    DirectoryCopier("qrb/scan_logs", "Custom Scan Logs", {"~/Library/Logs/Nerova Anti-Virus/Scans/"}, logger, staging)
        .performCopy();

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: Unexpectedly found symlink for *nerova*. Skipping file...",
                           "Failure: Unexpectedly found symlink for *panic*. Skipping file...",
                           "Failure: Unexpectedly found symlink for *.private. Skipping file...",
                           "Failure: Issue iterating through Custom Scan Logs -> \u201CScans\u201D couldn\u2019t be "
                           "opened because a symbolic link lies on its path.",
                       }));
    EXPECT_EQ(testsupport::folderEntries(staging), std::vector<std::string>{});
}

TEST_F(CopierTest, EntriesThatChangeBetweenListingAndCopyingAreNamed) {
    writeText(root + "/Library/Logs/Agent/a-link-target.log", "t\n");
    std::filesystem::create_symlink("a-link-target.log", root + "/Library/Logs/Agent/a-link");
    writeText(root + "/Library/Logs/Agent/b.log", "b\n");
    writeText(root + "/Library/Logs/Agent/c.log", "c\n");
    writeText(root + "/Library/Logs/Agent/d/inner.log", "d\n");
    writeText(tmp / "elsewhere/inner.log", "elsewhere\n");
    // The first line comes after the folder was listed, before the entries
    // after it are opened: they change then, as another user would change them.
    class ChangingLogger : public StatusLogger {
    public:
        using StatusLogger::StatusLogger;
        void updateStatus(const std::string& line) override {
            StatusLogger::updateStatus(line);
            if (onLine) std::exchange(onLine, nullptr)();
        }
        std::function<void()> onLine;
    };
    auto changing = std::make_shared<ChangingLogger>(tmp / "run.log");
    changing->onLine = [&] {
        const std::string folder = root + "/Library/Logs/Agent";
        std::filesystem::remove(folder + "/b.log");
        std::filesystem::remove(folder + "/c.log");
        ASSERT_EQ(mkfifo((folder + "/c.log").c_str(), 0600), 0);
        std::filesystem::remove_all(folder + "/d");
        std::filesystem::create_directory_symlink(tmp / "elsewhere", folder + "/d");
    };
    logger = changing;
    DirectoryCopier("agent", "Agent Logs", {"/Library/Logs/Agent"}, logger, staging).performCopy();

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: Unexpectedly found symlink for a-link. Skipping file...",
                           "Warning: b.log disappeared before it could be copied",
                           "Warning: c.log changed into another kind of item before it could be copied",
                           "Failure: Unexpectedly found symlink for d. Skipping file...",
                       }));
    EXPECT_EQ(testsupport::folderEntries(staging + "/agent"), std::vector<std::string>{"a-link-target.log"});
}

TEST_F(CopierTest, DeepFoldersAreCutAtTheDepthBoundWithALineNamingTheFolder) {
    // A chain deeper than the bound, in a folder the file copier matches and
    // in one the folder copier copies.
    std::string chain;
    for (int depth = 1; depth <= DirectoryCopier::kMaxDepth + 6; ++depth) chain += "/deep";
    writeText(root + "/Library/Logs/DiagnosticReports/nerova-chain" + chain + "/bottom.log", "bottom\n");
    writeText(root + "/Library/Logs/Agent" + chain + "/bottom.log", "bottom\n");
    std::string kept;
    for (int depth = 1; depth <= DirectoryCopier::kMaxDepth; ++depth) kept += "/deep";

    FileCopier("DiagnosticReports", {"/Library/Logs/DiagnosticReports/*nerova*"}, logger, staging).performCopy();
    DirectoryCopier("agent", "Agent Logs", {"/Library/Logs/Agent/"}, logger, staging).performCopy();

    const std::string cut = "The folder \u201C" "deep\u201D lies more than 64 folders deep; what it holds was not copied.";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: Unable to copy source at deep -> " + cut,
                           "Failure: Issue iterating through Agent Logs -> " + cut,
                       }));
    for (const std::string& top : {staging + "/DiagnosticReports/nerova-chain", staging + "/agent"}) {
        EXPECT_TRUE(std::filesystem::is_directory(top + kept)) << top;
        EXPECT_FALSE(exists(top + kept + "/deep")) << top;
    }
}

TEST_F(CopierTest, NamesWithBackslashesAreStoredEscaped) {
    writeText(root + "/Library/Logs/DiagnosticReports/nerova\\..\\..\\evil.bat", "a\n");
    writeText(root + "/Library/Logs/Agent/x\\..\\y.log", "b\n");
    FileCopier("DiagnosticReports", {"/Library/Logs/DiagnosticReports/*nerova*"}, logger, staging).performCopy();
    DirectoryCopier("agent", "Agent Logs", {"/Library/Logs/Agent"}, logger, staging).performCopy();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Collected nerova\\..\\..\\evil.bat",
                           "Success: Collected Agent",
                       }));
    EXPECT_EQ(readText(staging + "/DiagnosticReports/nerova%5C..%5C..%5Cevil.bat"), "a\n");
    EXPECT_EQ(readText(staging + "/agent/x%5C..%5Cy.log"), "b\n");
}

TEST_F(CopierTest, CopiesEndAtTheCapsOfAFileAndOfTheRun) {
    // 100 GiB that cost their owner nothing: kept as holes up to the file cap.
    std::filesystem::create_directories(root + "/Library/Logs/DiagnosticReports");
    {
        const std::string huge = root + "/Library/Logs/DiagnosticReports/nerova-huge.crash";
        platform::ScopedFD fd(open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(ftruncate(fd.get(), 100ll << 30), 0);
    }
    FileCopier("DiagnosticReports", {"/Library/Logs/DiagnosticReports/*nerova*"}, logger, staging).performCopy();
    const std::string copy = staging + "/DiagnosticReports/nerova-huge.crash";
    EXPECT_EQ(std::filesystem::file_size(copy), platform::fs::CopyBudget::kMaxFileBytes);
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);

    // The copiers of one run share its total; the line that says it ran out
    // comes once.
    writeText(root + "/logs/a.log", std::string(800 << 10, 'a'));
    writeText(root + "/logs/b.log", std::string(800 << 10, 'b'));
    writeText(root + "/logs/c.log", "c\n");
    auto budget = std::make_shared<platform::fs::CopyBudget>(1 << 20, 1536 << 10);
    FileCopier first("out", {"/logs/a.log"}, logger, staging);
    FileCopier second("out", {"/logs/b.log", "/logs/c.log"}, logger, staging);
    first.setCopyBudget(budget);
    second.setCopyBudget(budget);
    EXPECT_TRUE(first.performCopy());
    EXPECT_FALSE(second.performCopy());
    EXPECT_EQ(std::filesystem::file_size(staging + "/out/b.log"), 736u << 10);
    EXPECT_FALSE(exists(staging + "/out/c.log"));

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: nerova-huge.crash was cut at 2 GiB, the most copied of one file; the archive "
                           "holds its first 2 GiB",
                           "Success: Collected a.log",
                           "Failure: b.log was cut at 736 KiB: the copies of this collection reached their limit of "
                           "1536 KiB, and nothing after it is copied",
                           // Every later source is named: none disappears without a line.
                           "Failure: c.log was not copied: the copies of this collection reached their limit of "
                           "1536 KiB",
                       }));
}

// Empty files cost their maker nothing: a run copies a bounded number of
// files and folders, says so once, and names each later source it leaves out.
TEST_F(CopierTest, ARunCopiesAtMostItsNumberOfFilesAndFolders) {
    for (const char* name : {"a.log", "b.log", "sub/c.log", "sub/d.log", "z.log"})
        writeText(root + "/Library/Logs/Agent/" + name, "x\n");
    writeText(root + "/logs/e.log", "e\n");
    auto budget = std::make_shared<platform::fs::CopyBudget>(platform::fs::CopyBudget::kMaxFileBytes,
                                                             platform::fs::CopyBudget::kMaxRunBytes, 4);
    DirectoryCopier folder("agent", "Agent Logs", {"/Library/Logs/Agent"}, logger, staging);
    FileCopier file("out", {"/logs/e.log"}, logger, staging);
    folder.setCopyBudget(budget);
    file.setCopyBudget(budget);
    folder.performCopy();
    EXPECT_FALSE(file.performCopy());

    EXPECT_TRUE(exists(staging + "/agent/sub/c.log"));
    EXPECT_FALSE(exists(staging + "/agent/sub/d.log"));
    EXPECT_FALSE(exists(staging + "/agent/z.log"));
    EXPECT_FALSE(exists(staging + "/out/e.log"));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: d.log was not copied: the copies of this collection reached their limit of 4 "
                           "files and folders, and nothing after it is copied",
                           "Failure: e.log was not copied: the copies of this collection reached their limit of 4 "
                           "files and folders",
                       }));
}

// A pattern is one source however many names match it: past the run's
// number of files and folders, one line names the first match left out and
// the others add none (a folder of a million matching names made a million
// lines on root's terminal and in the collection log).
TEST_F(CopierTest, APatternPastTheRunsNumberOfFilesSaysSoOnce) {
    for (int i = 0; i < 10; ++i) writeText(root + "/Library/Logs/Many/m" + std::to_string(i) + ".log", "x\n");
    auto budget = std::make_shared<platform::fs::CopyBudget>(platform::fs::CopyBudget::kMaxFileBytes,
                                                             platform::fs::CopyBudget::kMaxRunBytes, 4);
    FileCopier file("out", {"/Library/Logs/Many/*.log"}, logger, staging);
    file.setCopyBudget(budget);
    EXPECT_FALSE(file.performCopy());

    EXPECT_EQ(testsupport::folderEntries(staging + "/out"),
              (std::vector<std::string>{"m0.log", "m1.log", "m2.log", "m3.log"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Collected m0.log",
                           "Success: Collected m1.log",
                           "Success: Collected m2.log",
                           "Success: Collected m3.log",
                           "Failure: m4.log was not copied: the copies of this collection reached their limit of 4 "
                           "files and folders, and nothing after it is copied",
                       }));
}
