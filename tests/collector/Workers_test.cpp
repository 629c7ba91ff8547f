// The command executor, the zip archiver and the gzip repair, each run
// against small programs of the test's own where a failure must be forced.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "collector/CommandExecutor.h"
#include "collector/FileArchiver.h"
#include "collector/RecoveryUtility.h"
#include "collector/StatusLogger.h"
#include "platform/log/LogStore.h"
#include "ProductTreeTest.h"
#include "support/TestSupport.h"

using testsupport::exists;
using testsupport::readText;
using testsupport::writeText;

namespace {

using WorkersTest = ProductTreeTest;

}  // namespace

// The script prints its argument count, each argument in brackets, a listing of the second
// argument, "oops" on standard error, and then whatever its standard input holds. The expected
// file holds neither "oops" nor anything after "a.ide", so standard error stays out of the file
// and standard input gives the script no bytes.
TEST_F(WorkersTest, CommandOutputLandsInItsFileWithProductPathsResolved) {
    writeText(root + "/Library/Nerova Anti-Virus/IDE/a.ide", "");
    script("/bin/lister", "echo \"args:$#\"; for a in \"$@\"; do echo \"[$a]\"; done; ls \"$2\"; echo oops >&2; cat\n");
    // The product path is given without the test's root; the program receives it with root in
    // front, as the bracketed second line of ides.txt shows.
    CommandExecutor("/bin/lister", "qrb", {"-al", "/Library/Nerova Anti-Virus/IDE/"}, "ides.txt", logger, staging)
        .execCmdToOutput();
    // With no arguments, ls gets an empty name and reports that on standard error, so only
    // "args:0" reaches none.txt in the system folder.
    CommandExecutor("/bin/lister", "system", {}, "none.txt", logger, staging).execCmdToOutput();
    // A program missing under the root gives a warning, not a failure, and no output file is made
    // for it.
    CommandExecutor("/usr/local/bin/absent", "qrb", {"--version"}, "absent.txt", logger, staging).execCmdToOutput();

    EXPECT_EQ(readText(staging + "/qrb/ides.txt"),
              "args:2\n[-al]\n[" + root + "/Library/Nerova Anti-Virus/IDE/]\na.ide\n");
    EXPECT_EQ(readText(staging + "/system/none.txt"), "args:0\n");
    EXPECT_FALSE(exists(staging + "/qrb/absent.txt"));
    // Each success line names only the program's last path part, "lister", together with the
    // output file's bare name.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Generated output of lister command to ides.txt",
                           "Success: Generated output of lister command to none.txt",
                           "Warning: /usr/local/bin/absent command path does not exist",
                       }));
}

// Run as root with a HOME kept from a user (sudo keeping it), the system's
// commands get root's home and none of the user's XDG folders: else they read
// their settings from the user's home and make folders there, through the
// user's links (`top` makes ~/.config/procps), into a folder of root's.
TEST_F(WorkersTest, CommandsRunAsRootGetRootsHomeNotOneKeptFromAUser) {
    // The test needs root to change owners and to act as root would under a sudo.
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    // kUser stands as the second user, who owns the home folder and its link.
    constexpr uid_t kUser = 65534;
    // The second user must be able to pass through the temporary folder to reach the home made
    // inside it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string home = tmp / "home", rootOnly = tmp / "root-only";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // Only root can enter this folder, so any entry found in it later was made by following the
    // user's link.
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // The user's .config is a link into the root-only folder, and lchown gives the link itself to
    // the user.
    std::filesystem::create_directory_symlink(rootOnly, home + "/.config");
    ASSERT_EQ(::lchown((home + "/.config").c_str(), kUser, kUser), 0);
    // Acts only on the user's home, so that the test never writes in root's.
    script("/bin/configured", "if [ \"$HOME\" = \"" + home + "\" ]; then mkdir \"$HOME/.config/procps\"; fi\n"
                              "if [ -n \"$XDG_CONFIG_HOME\" ]; then mkdir \"$XDG_CONFIG_HOME/tool\"; fi\n"
                              "echo \"HOME=$HOME XDG_CONFIG_HOME=$XDG_CONFIG_HOME\"\n");
    // HOME and XDG_CONFIG_HOME are set as a sudo that keeps them would leave them.
    testsupport::ScopedEnv keptHome("HOME", home);
    testsupport::ScopedEnv keptConfig("XDG_CONFIG_HOME", home + "/.config");
    CommandExecutor("/bin/configured", "system", {}, "configured.txt", logger, staging).execCmdToOutput();

    // The folder stays empty only if the command saw neither the kept HOME nor the kept
    // XDG_CONFIG_HOME.
    EXPECT_TRUE(testsupport::folderEntries(rootOnly).empty()) << "made in root's folder through the user's link";
    const struct passwd* rootEntry = ::getpwuid(0);
    ASSERT_NE(rootEntry, nullptr);
    // An unset or empty XDG_CONFIG_HOME prints as nothing, and HOME must match root's home from
    // the password database.
    EXPECT_EQ(readText(staging + "/system/configured.txt"),
              "HOME=" + std::string(rootEntry->pw_dir) + " XDG_CONFIG_HOME=\n");
}

// The system root is a variable a sudo may keep from a user: a program under
// it that another user could write, or put in a folder of theirs, is never
// run (their own copy of the system root made root run their script).
TEST_F(WorkersTest, CommandAnotherUserCouldWriteIsNeverRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string marker = tmp / "ran";
    const std::string body = "echo ran > \"" + marker + "\"\n";
    // The file is root's, but the folder that holds it is given to the second user next; a folder
    // on the path that another user owns is enough to refuse the program.
    const std::string users = script("/usr/sbin/users", body);  // in a folder the user owns
    ASSERT_EQ(::chown((root + "/usr/sbin").c_str(), kUser, kUser), 0);
    // The file and its folder stay root's; only the group write bit set below (0775) makes it
    // refused.
    const std::string group = script("/usr/bin/group", body);  // root's, but the group may write it
    ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
    // Here only the file itself belongs to the second user.
    const std::string owned = script("/usr/local/bin/owned", body);  // the user's own file
    ASSERT_EQ(::chown(owned.c_str(), kUser, kUser), 0);
    for (const char* command : {"/usr/sbin/users", "/usr/bin/group", "/usr/local/bin/owned"})
        CommandExecutor(command, "system", {}, "out.txt", logger, staging).execCmdToOutput();

    // The marker exists only if one of the three scripts ran; if it does, its contents go into the
    // failure message.
    EXPECT_FALSE(exists(marker)) << readText(marker);
    // Each failure names what it found first: the folder for users, the file for the other two.
    // The mode is shown in octal with four digits.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Failure: Could not run /usr/sbin/users -> " + root + "/usr/sbin belongs to user 65534",
                           "Failure: Could not run /usr/bin/group -> " + group + " is writable by group or others (mode 0775)",
                           "Failure: Could not run /usr/local/bin/owned -> " + owned + " belongs to user 65534",
                       }));
}

TEST_F(WorkersTest, CommandThatNeverEndsIsStoppedWithItsChildrenAndKeepsItsOutput) {
    // Both the foreground sleep and a background one last 300 seconds, well past the 1 second
    // limit set below.
    script("/bin/hang", "echo started; sleep 300 & sleep 300\n");
    CommandExecutor executor("/bin/hang", "system", {}, "hang.txt", logger, staging);
    executor.setTimeLimit(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    executor.execCmdToOutput();
    // The 10 second bound holds only if the run waits for neither sleep to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Output written before the stop is kept in the file.
    EXPECT_EQ(readText(staging + "/system/hang.txt"), "started\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Failure: /bin/hang command did not finish within 1 seconds and "
                                                 "was ended; its output up to then is in hang.txt"}));
    // Without setTimeLimit, a command gets 300 seconds.
    EXPECT_EQ(CommandExecutor::kTimeLimit, std::chrono::seconds(300));
}

TEST_F(WorkersTest, CommandPrintingPastTheLimitIsEndedAndItsOutputCut) {
    // yes prints its line without end, so only the output limit can end the run.
    script("/bin/flood", "yes flooding the temporary folder\n");
    CommandExecutor executor("/bin/flood", "system", {}, "flood.txt", logger, staging);
    executor.setOutputLimit(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    executor.execCmdToOutput();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // 1 << 20 is 1048576 bytes, and the file is cut at exactly that size, not at a line boundary.
    EXPECT_EQ(std::filesystem::file_size(staging + "/system/flood.txt"), 1u << 20);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Failure: /bin/flood command output was cut at 1 MiB and the command "
                                                 "was ended; the output up to then is in flood.txt"}));
    // Without setOutputLimit, the limit is 1 << 30 bytes, which is 1 GiB.
    EXPECT_EQ(CommandExecutor::kOutputLimit, 1ull << 30);
}

TEST_F(WorkersTest, RepairThatDecompressesWithoutBoundIsCut) {
    const std::string folder = staging + "/NerovaDiagnostics";
    std::filesystem::create_directories(folder);
    // 64 MiB of zeros compress to a small file, so the whole decompressed size lies far past the 1
    // MiB repair limit.
    ASSERT_EQ(std::system(("head -c 64M /dev/zero | gzip -9n > " + tmp / "bomb.gz").c_str()), 0);
    const std::string bomb = readText(tmp / "bomb.gz");
    // Dropping the last four bytes cuts the size field from the gzip trailer.
    writeText(folder + "/bomb.log.gz", bomb.substr(0, bomb.size() - 4));  // damaged: the test fails
    RecoveryUtility utility(logger);
    utility.setRepairOutputLimit(1 << 20);
    utility.recoverArchiveIfRequired(folder + "/bomb.log.gz");
    // The cut is reported as a failure, yet what was recovered up to then is still compressed and
    // reported as recovered.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Warning: bomb.log.gz has not been archived properly.",
                           "Attempting to recover bomb.log.gz...",
                           "Failure: Recovery of bomb.log.gz was cut at 1 MiB; bomb.log.recovered holds what was "
                           "recovered up to then",
                           "Success: Recovered bomb.log.gz as bomb.log.recovered.gz",
                       }));
    auto recovered = testsupport::runProgram({"/usr/bin/gzip", "-dc", folder + "/bomb.log.recovered.gz"});
    // The recovered archive decompresses to exactly the 1 MiB limit.
    EXPECT_EQ(recovered.out.size(), 1u << 20);
}

TEST_F(WorkersTest, ArchiveNeverReplacesWhatHasItsNameAndIsPrivate) {
    writeText(staging + "/-Host_20261209_101010_ZEP/system/hosts", "127.0.0.1 localhost\n");
    const std::string out = tmp / "out";
    std::filesystem::create_directories(out);
    // A host name beginning with "-" still names a folder, not an option.
    ASSERT_TRUE(FileArchiver(logger, staging + "/-Host_20261209_101010_ZEP", out, "-Host_20261209_101010_ZEP",
                             "/usr/bin/zip")
                    .archiveFile());
    // The archive is made readable and writable by its owner alone (mode 0600).
    struct stat st {};
    ASSERT_EQ(stat((out + "/-Host_20261209_101010_ZEP.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file and a FIFO of the archive's name: neither is written, opened
    // or replaced; the archive takes the next name.
    writeText(staging + "/A/x", "x");
    // A file already at A.zip holds other content; the test checks below that it is left byte for
    // byte as it was.
    writeText(out + "/A.zip", "forged archive");
    // Opening a FIFO for writing blocks until a reader comes, so the time bound below fails if the
    // archiver ever opens B.zip.
    ASSERT_EQ(mkfifo((out + "/B.zip").c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    FileArchiver a(logger, staging + "/A", out, "A", "/usr/bin/zip");
    FileArchiver b(logger, staging + "/A", out, "B", "/usr/bin/zip");
    EXPECT_TRUE(a.archiveFile());
    EXPECT_TRUE(b.archiveFile());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Each taken name gives way to the same name with "-2" appended.
    EXPECT_EQ(a.placedArchiveName(), "A-2");
    EXPECT_EQ(b.placedArchiveName(), "B-2");
    EXPECT_EQ(readText(out + "/A.zip"), "forged archive");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Success: Generated output of zip command to -Host_20261209_101010_ZEP.zip",
                           "Warning: " + out + "/A.zip already exists; the archive is saved as A-2.zip instead",
                           "Success: Generated output of zip command to A-2.zip",
                           "Warning: " + out + "/B.zip already exists; the archive is saved as B-2.zip instead",
                           "Success: Generated output of zip command to B-2.zip",
                       }));
    for (const char* archive : {"/A-2.zip", "/B-2.zip"}) {
        // lstat does not follow links, so a link placed at the new name could not pass as the
        // archive; masking with 07777 also checks the setuid, setgid and sticky bits.
        ASSERT_EQ(lstat((out + archive).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << archive;
        // Both archives hold the staging folder A under its own name, even though B's archive is
        // named B.
        EXPECT_EQ(testsupport::archiveMembers(out + archive), (std::vector<std::string>{"A/", "A/x"})) << archive;
    }
    // Nothing of zip's work stays behind, here or beside the staging folder.
    EXPECT_EQ(testsupport::folderEntries(out),
              (std::vector<std::string>{"-Host_20261209_101010_ZEP.zip", "A-2.zip", "A.zip", "B-2.zip", "B.zip"}));
    EXPECT_EQ(testsupport::folderEntries(staging), (std::vector<std::string>{"-Host_20261209_101010_ZEP", "A"}));
}

TEST_F(WorkersTest, ArchiveHoldsTheStagingFolderAsItsOneTopFolder) {
    writeText(staging + "/Host_20261209_101010_ZEP/system/hosts", "127.0.0.1 localhost\n");
    writeText(staging + "/Host_20261209_101010_ZEP/QRB-type.txt", "Endpoint");
    const std::string out = tmp / "out";
    std::filesystem::create_directories(out);
    FileArchiver archiver(logger, staging + "/Host_20261209_101010_ZEP", out, "Host_20261209_101010_ZEP", "/usr/bin/zip");
    ASSERT_TRUE(archiver.archiveFile());
    // unzip -Z1 lists one member name per line; they are sorted because the archive's order is not
    // what is tested.
    auto members = testsupport::lines(
        testsupport::runProgram({"/usr/bin/unzip", "-Z1", out + "/Host_20261209_101010_ZEP.zip"}).out);
    std::sort(members.begin(), members.end());
    // Every member sits under the one top folder, and each folder has its own entry ending in "/".
    EXPECT_EQ(members, (std::vector<std::string>{"Host_20261209_101010_ZEP/", "Host_20261209_101010_ZEP/QRB-type.txt",
                                                 "Host_20261209_101010_ZEP/system/",
                                                 "Host_20261209_101010_ZEP/system/hosts"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Success: Generated output of zip command to Host_20261209_101010_ZEP.zip"}));
}

TEST_F(WorkersTest, MissingOrFailingZipGivesFalseAndSaysWhy) {
    writeText(staging + "/A/x", "x");
    // The script exits with status 12, which the failure line repeats.
    const std::string failing = script("/bin/zipfail", "exit 12\n");
    struct Case {
        const char* name;
        std::string zip, finalLocation, line, reason;
    } cases[] = {
        {"zip missing", root + "/bin/nozip", tmp.path(), "Warning: " + root + "/bin/nozip command path does not exist",
         root + "/bin/nozip command path does not exist"},
        {"zip failing", failing, tmp.path(), "Failure: zip failed (exit 12) for " + tmp.path() + "/A.zip",
         "zip exited unsuccessfully"},
        // zip did its work: the archive is kept beside the staging folder.
        {"no final folder", "/usr/bin/zip", tmp / "missing-folder",
         "Failure: Unable to move archive into place at " + tmp.path() + "/missing-folder/A.zip -> The folder "
         "\u201Cmissing-folder\u201D doesn\u2019t exist. The archive is kept at " + staging + "/A.zip",
         "The folder \u201Cmissing-folder\u201D doesn\u2019t exist. The archive is kept at " + staging + "/A.zip"},
    };
    // All three cases archive the same folder A, and each archiver gets a fresh logger text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the logger's text leaves lines() with only this case's line.
        logger->setProgressStatus("");
        FileArchiver archiver(logger, staging + "/A", c.finalLocation, "A", c.zip);
        EXPECT_FALSE(archiver.archiveFile());
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        // failureReason holds a shorter text than the logged line: for the failing zip, a fixed
        // phrase without the status.
        EXPECT_EQ(archiver.failureReason(), c.reason);
    }
    // Only the third case had zip succeed; its archive stays at staging/A.zip because the final
    // folder is missing.
    EXPECT_EQ(testsupport::archiveMembers(staging + "/A.zip"), (std::vector<std::string>{"A/", "A/x"}));
    EXPECT_EQ(testsupport::folderEntries(staging), (std::vector<std::string>{"A", "A.zip"}));
}

TEST_F(WorkersTest, TruncatedGzipMemberIsRepairedBesideTheOriginal) {
    const std::string folder = staging + "/NerovaDiagnostics";
    std::filesystem::create_directories(folder);
    std::string text;
    // 3000 numbered lines make a text whose compressed form is large enough that half of it still
    // decompresses to some records.
    for (int i = 0; i < 3000; ++i) text += "record " + std::to_string(i) + "\n";
    writeText(tmp / "plain.log", text);
    ASSERT_EQ(std::system(("gzip -9nc " + tmp / "plain.log" + " > " + tmp / "full.gz").c_str()), 0);
    const std::string full = readText(tmp / "full.gz");
    // The first half of a whole gzip file is damaged; a copy of the whole file stays undamaged.
    writeText(folder + "/day.log.gz", full.substr(0, full.size() / 2));
    writeText(folder + "/good.log.gz", full);

    // An archive that passes the check adds no line at all.
    RecoveryUtility(logger).recoverArchiveIfRequired(folder + "/good.log.gz");
    RecoveryUtility(logger).recoverArchiveIfRequired(folder + "/day.log.gz");
    // A missing file gives only a warning and no recovery attempt.
    RecoveryUtility(logger).recoverArchiveIfRequired(folder + "/gone.log.gz");

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Warning: day.log.gz has not been archived properly.",
                           "Attempting to recover day.log.gz...",
                           "Success: Recovered day.log.gz as day.log.recovered.gz",
                           "Warning: gone.log.gz file does not exist. Skipping validity check...",
                       }));
    // The damaged original stays in place; the repair is written beside it under the .recovered
    // name.
    EXPECT_TRUE(exists(folder + "/day.log.gz"));
    auto recovered = testsupport::runProgram({"/usr/bin/gzip", "-dc", folder + "/day.log.recovered.gz"});
    EXPECT_EQ(recovered.status, 0);
    EXPECT_FALSE(recovered.out.empty());
    // The repaired text must match the original from its first byte up to its own length.
    EXPECT_EQ(text.compare(0, recovered.out.size(), recovered.out), 0) << "the repair holds a prefix of the original";
}

// gzip's error status 1 is an error; its warning status 2 is not, when the
// compressed copy was made all the same. A 2 that left the repair file
// uncompressed (what gzip gives when the compressed name is already taken)
// is never reported as recovered.
TEST_F(WorkersTest, RepairIsRecoveredUnlessItCouldNotCompress) {
    const std::string folder = staging + "/NerovaDiagnostics";
    // -t fails; -dc writes nothing; then the compressing step.
    const std::string prefix = "[ \"$1\" = -t ] && exit 1; [ \"$1\" = -dc ] && exit 1; ";
    struct Case {
        const char* name;
        const char* compressing;
        const char* outcome;
    } cases[] = {
        {"a", "exit 1\n", "Error compressing a.log.recovered"},
        {"b", "exit 2\n", "Error compressing b.log.recovered"},
        {"c", "/usr/bin/gzip \"$@\" || exit 9; exit 2\n", "Success: Recovered c.log.gz as c.log.recovered.gz"},
        {"d", "/usr/bin/gzip \"$@\" || exit 9; exit 1\n", "Error compressing d.log.recovered"},
        {"e", "/usr/bin/gzip \"$@\"\n", "Success: Recovered e.log.gz as e.log.recovered.gz"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string name = c.name;
        writeText(folder + "/" + name + ".log.gz", "not gzip at all");
        const std::string gzip = script("/bin/gz-" + name, prefix + c.compressing);
        // The gzip program to run is passed in, so each case uses its own script.
        RecoveryUtility(logger, gzip).recoverArchiveIfRequired(folder + "/" + name + ".log.gz");
        expected.push_back("Warning: " + name + ".log.gz has not been archived properly.");
        expected.push_back("Attempting to recover " + name + ".log.gz...");
        expected.push_back(c.outcome);
    }
    EXPECT_EQ(lines(), expected);
}
