#include "collector/StatusLogger.h"

#include <chrono>

#include "collector/CollectionText.h"
#include "foundation/NSDateExtensions.h"
#include "foundation/NerovaLogger.h"

namespace {

// The header's start time, always in UTC: "yyyy-MM-dd HH:mm:ss +0000".
std::string utcHeaderStamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(now).count();
    return NSDateExtensions::timestampAsUTC(NRVDate::fromUnix(seconds), "yyyy-MM-dd HH:mm:ss ZZZ");
}

}  // namespace

StatusLogger::StatusLogger(std::string collectionLogURL) : collectionLogURL_(std::move(collectionLogURL)) {}

StatusLogger::~StatusLogger() { flush(); }

void StatusLogger::flush() {
    if (waiting_) syncFile(nullptr, true);
}

void StatusLogger::setCollectionLogURL(std::string url) { collectionLogURL_ = std::move(url); }

void StatusLogger::setProgressStatus(std::string text) { progressStatus_ = std::move(text); }

void StatusLogger::indicateSuccess(const std::string& message) {
    NerovaLogger::zep().log(platform::log::Level::Default, "Success: " + message);
    updateStatus("Success: " + message);
}

void StatusLogger::indicateFailure(const std::string& message) {
    NerovaLogger::zep().log(platform::log::Level::Error, "Failure: " + message);
    updateStatus("Failure: " + message);
}

void StatusLogger::indicateWarning(const std::string& message) {
    NerovaLogger::zep().log(platform::log::Level::Debug, "Warning: " + message);
    updateStatus("Warning: " + message);
}

void StatusLogger::updateStatus(const std::string& line) {
    progressStatus_ += CollectionText::statusLine(line);
    progressStatus_ += '\n';
    platform::Error error;
    if (!syncFile(&error)) progressStatus_ += "Failure updating log file: " + error.description + "\n";
}

bool StatusLogger::generateCollectionLog() {
    platform::Error error;
    if (!syncFile(&error, true)) {
        indicateFailure(std::string("Unable to generate ") + defaultFileName + " -> " + error.description);
        return false;
    }
    indicateSuccess(std::string("Generated ") + defaultFileName + "\n");
    return true;
}

bool StatusLogger::writeCollectionLog(const std::string&) {
    // The log of a run is always this logger's own file.
    if (!platform::fs::createFile(collectionLogURL_)) {
        indicateFailure("Unable to create file at " + collectionLogURL_);
        return false;
    }
    updateStatus(utcHeaderStamp() + " Begin collection... \n");
    return generateCollectionLog();
}

bool StatusLogger::syncFile(platform::Error* error, bool now) {
    // Replaced whole, never appended to, so that a reader (the window, a
    // support engineer's viewer, the archiver) never meets a partial line.
    // Not flushed to disk: that would cost several milliseconds a line, and
    // a crash of the machine loses the run anyway.
    const auto start = std::chrono::steady_clock::now();
    if (!now && progressStatus_.size() >= kLargeLog && start < nextWrite_) {
        waiting_ = true;
        return true;
    }
    waiting_ = false;
    const bool written = platform::fs::writeFileAtomically(collectionLogURL_, progressStatus_, error,
                                                           platform::fs::AtomicWriteFlush::none);
    const auto end = std::chrono::steady_clock::now();
    nextWrite_ = end + 10 * (end - start);
    return written;
}
