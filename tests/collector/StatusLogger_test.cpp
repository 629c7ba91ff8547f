#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Replacing the whole log on every line costs the square of its lines: a
// folder of a user's with many files matching a pattern (a line each) kept a
// run rewriting its log for hours. Past a megabyte, lines that come while
// the last replacement's cost has not been waited out go out together with a
// later one; the file still ends with every line, as the text says.
TEST_F(StatusLoggerTest, ALargeLogIsNotReplacedOnEveryLine) {
    constexpr int kLines = 3000;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Each replacement makes a file of a new name beside the log (events for
    // one name in a row would be merged).
    ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE), 0);
    std::string text;
    {
        StatusLogger logger(tmp / "run.log");
        for (int i = 0; i < kLines; ++i) logger.indicateSuccess("Collected " + std::to_string(i) + std::string(2000, 'x'));
        logger.flush();
        text = logger.progressStatus();
        EXPECT_EQ(readText(tmp / "run.log"), text);
        logger.indicateSuccess("last");
    }
    // The logger wrote what waited when it went.
    EXPECT_EQ(readText(tmp / "run.log"), text + "Success: last\n");
    int replacements = 0;
    alignas(inotify_event) char events[1 << 16];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len && std::string(event->name).rfind(".run.log.", 0) == 0) ++replacements;
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // About 520 lines fit in the first megabyte, each replacing the file.
    EXPECT_LT(replacements, 1000) << "of " << kLines << " lines";
}
