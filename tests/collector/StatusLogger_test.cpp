#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>

#include "collector/StatusLogger.h"
#include "platform/log/LogStore.h"
#include "support/TestSupport.h"

using testsupport::readText;
using testsupport::TempDir;

namespace {

class Recording : public StatusLogger {
public:
    using StatusLogger::StatusLogger;
    void updateStatus(const std::string& line) override {
        seen.push_back(line);
        StatusLogger::updateStatus(line);
    }
    std::vector<std::string> seen;
};

class StatusLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::log::setSink(capture); }
    void TearDown() override { platform::log::setSink(nullptr); }
    std::shared_ptr<platform::log::CaptureSink> capture = std::make_shared<platform::log::CaptureSink>();
    TempDir tmp;
};

}  // namespace

TEST_F(StatusLoggerTest, RunLogKeepsEarlierLinesAboveTheHeaderAndMirrorsToTheUnifiedLog) {
    testsupport::ScopedEnv tz("TZ", "America/New_York");
    tzset();
    StatusLogger logger(tmp / "run.log");
    logger.indicateWarning("early");
    ASSERT_TRUE(logger.writeCollectionLog(logger.collectionLogURL()));
    logger.indicateSuccess("Collected hosts");
    logger.indicateFailure("Unable to copy source at x -> why");
    logger.updateStatus("Checking Archives for their integrity...");

    const std::string text = readText(tmp / "run.log");
    EXPECT_EQ(text, logger.progressStatus());
    const std::regex layout(
        "Warning: early\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 Begin collection\\.\\.\\. \n\n"
        "Success: Generated Nerova Diagnostic Utility\\.log\n\n"
        "Success: Collected hosts\n"
        "Failure: Unable to copy source at x -> why\n"
        "Checking Archives for their integrity\\.\\.\\.\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;

    std::vector<std::tuple<platform::log::Level, std::string>> zep;
    for (const auto& r : capture->records())
        if (r.subsystem == "com.nerova.rivovovuvev" && r.category == "zep") zep.emplace_back(r.level, r.message);
    using L = platform::log::Level;
    const std::vector<std::tuple<L, std::string>> expected = {
        {L::Debug, "Warning: early"},
        {L::Default, "Success: Generated Nerova Diagnostic Utility.log\n"},
        {L::Default, "Success: Collected hosts"},
        {L::Error, "Failure: Unable to copy source at x -> why"},
    };
    EXPECT_EQ(zep, expected);
}

TEST_F(StatusLoggerTest, UnwritableLogKeepsTheFailureTextForTheNextWrite) {
    const std::string folder = tmp / "later";
    StatusLogger logger(folder + "/run.log");
    EXPECT_FALSE(logger.writeCollectionLog(logger.collectionLogURL()));
    logger.indicateSuccess("one");
    EXPECT_NE(logger.progressStatus().find("Failure: Unable to create file at " + folder + "/run.log\n"), std::string::npos);
    EXPECT_NE(logger.progressStatus().find("Success: one\nFailure updating log file: "), std::string::npos);

    testsupport::writeText(folder + "/placeholder", "");
    logger.indicateSuccess("two");
    EXPECT_EQ(readText(folder + "/run.log"), logger.progressStatus());
}

TEST_F(StatusLoggerTest, SubclassOverrideReceivesPrefixedLines) {
    Recording logger(tmp / "run.log");
    logger.indicateWarning("w");
    logger.indicateFailure("f");
    logger.indicateSuccess("s");
    EXPECT_EQ(logger.seen, (std::vector<std::string>{"Warning: w", "Failure: f", "Success: s"}));
}

TEST_F(StatusLoggerTest, FileStaysEqualToTheTextWhenSomeoneElseRewritesIt) {
    StatusLogger logger(tmp / "run.log");
    for (int i = 0; i < 2000; ++i) logger.indicateSuccess("Collected file " + std::to_string(i));
    EXPECT_EQ(readText(tmp / "run.log"), logger.progressStatus());
    // Another writer replaces the file: the next line must restore the whole text,
    // not append to the stranger's content.
    testsupport::writeText(tmp / "run.log", "foreign\n");
    logger.indicateSuccess("after");
    EXPECT_EQ(readText(tmp / "run.log"), logger.progressStatus());
}

// A text that reached a line unescaped still cannot send the terminal or the
// window an escape: only the line feeds a line holds on purpose stay.
TEST_F(StatusLoggerTest, LinesKeepTheirLineFeedsAndShowEveryOtherControlEscaped) {
    StatusLogger logger(tmp / "run.log");
    logger.indicateFailure("copy of \x1b]0;owned\x07 failed\r");
    logger.indicateSuccess("Generated Nerova Diagnostic Utility.log\n");
    EXPECT_EQ(logger.progressStatus(), "Failure: copy of \\x1B]0;owned\\x07 failed\\r\n"
                                       "Success: Generated Nerova Diagnostic Utility.log\n\n");
    EXPECT_EQ(readText(tmp / "run.log"), logger.progressStatus());
}

// Each line replaces the file whole, never appends to it: a reader that has
// it open keeps a whole earlier version (never a partial line), and the next
// line arrives as another file. The command-line and window loggers write
// through this same step.
TEST_F(StatusLoggerTest, EveryLineReplacesTheWholeFileAndNeverAppendsToIt) {
    Recording logger(tmp / "run.log");
    logger.indicateSuccess("one");
    const int reader = ::open((tmp / "run.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat first {};
    ASSERT_EQ(::fstat(reader, &first), 0);

    logger.indicateWarning("two");
    std::string seen(64, '\0');
    const ssize_t got = ::pread(reader, seen.data(), seen.size(), 0);
    ::close(reader);
    ASSERT_GE(got, 0);
    seen.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(seen, "Success: one\n");
    struct stat second {};
    ASSERT_EQ(::stat((tmp / "run.log").c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_EQ(readText(tmp / "run.log"), "Success: one\nWarning: two\n");
}

namespace {

// A log past the size up to which every line replaces it whole.
void growPastWholeRewrites(StatusLogger& logger) {
    while (logger.progressStatus().size() <= 300 * 1024) logger.indicateSuccess(std::string(8000, 'x'));
}

}  // namespace

// A run made to report a line per file of a user's (up to the copies' cap of
// 100,000) must not rewrite its whole text for each: that was 19 minutes of
// writes as root. A line's cost is its own length once the log is large.
TEST_F(StatusLoggerTest, AHundredThousandLinesCostTheirOwnLengthNotTheWholeTextEach) {
    StatusLogger logger(tmp / "run.log");
    // Whole rewrites take minutes here; appends about two seconds, more
    // under a sanitizer or on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 100000; ++i) {
        logger.indicateSuccess("Collected /Users/someone/Library/Logs/DiagnosticReports/nerova-" +
                               std::to_string(i) + ".crash");
        if (i % 1000 == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << i << " lines";
        }
    }
    EXPECT_TRUE(readText(tmp / "run.log") == logger.progressStatus());
}

// Past its whole-rewrite size the log is appended to, but only the file it
// placed itself and only while that is still the file at its name, holding
// exactly what the logger wrote; otherwise it is replaced whole. Whatever
// was put at the name is never written to.
TEST_F(StatusLoggerTest, ALargeLogAppendsOnlyToItsOwnFileStillInPlace) {
    struct Case {
        const char* what;
        std::function<void(const std::string& log, const std::string& victim)> meddle;
    };
    const std::vector<Case> cases = {
        {"hard link to another file",
         [](const std::string& log, const std::string& victim) {
             ASSERT_EQ(::unlink(log.c_str()), 0);
             ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
         }},
        {"symbolic link to another file",
         [](const std::string& log, const std::string& victim) {
             ASSERT_EQ(::unlink(log.c_str()), 0);
             ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
         }},
        {"removed", [](const std::string& log, const std::string&) { ASSERT_EQ(::unlink(log.c_str()), 0); }},
        {"written to by someone else",
         [](const std::string& log, const std::string&) {
             const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "forged\n", 7), 7);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string log = dir / "run.log", victim = dir / "victim";
        testsupport::writeText(victim, "root's own\n");
        StatusLogger logger(log);
        growPastWholeRewrites(logger);
        struct stat placed {};
        ASSERT_EQ(::stat(log.c_str(), &placed), 0);
        logger.indicateSuccess("appended");
        struct stat after {};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, placed.st_ino) << "a large log is appended to, not replaced";

        c.meddle(log, victim);
        logger.indicateWarning("next");
        // Compared as truth values: a failure would print 300 KiB.
        EXPECT_TRUE(readText(victim) == "root's own\n") << "the file put at the log's name was written to";
        EXPECT_TRUE(readText(log) == logger.progressStatus());
        logger.indicateSuccess("and the one after");
        EXPECT_TRUE(readText(log) == logger.progressStatus());
    }
}
