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

StatusLogger::StatusLogger(std::string collectionLogURL) : file_(std::move(collectionLogURL)) {}

void StatusLogger::setCollectionLogURL(std::string url) { file_.setPath(std::move(url)); }

void StatusLogger::setProgressStatus(std::string text) {
    progressStatus_ = std::move(text);
    // Not a continuation of what the file holds: the next write replaces it.
    file_.setPath(file_.path());
}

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
    if (!syncFile(&error)) {
        indicateFailure(std::string("Unable to generate ") + defaultFileName + " -> " + error.description);
        return false;
    }
    indicateSuccess(std::string("Generated ") + defaultFileName + "\n");
    return true;
}

bool StatusLogger::writeCollectionLog(const std::string&) {
    // The log of a run is always this logger's own file.
    if (!platform::fs::createFile(collectionLogURL())) {
        indicateFailure("Unable to create file at " + collectionLogURL());
        return false;
    }
    updateStatus(utcHeaderStamp() + " Begin collection... \n");
    return generateCollectionLog();
}

bool StatusLogger::syncFile(platform::Error* error) {
    // Replaced whole, so that a reader (the window, a support engineer's
    // viewer, the archiver) never meets a partial line, up to a size no
    // ordinary run reaches. Not flushed to disk: that would cost several
    // milliseconds a line, and a crash of the machine loses the run anyway.
    if (progressStatus_.size() > kWholeRewriteLimit) {
        switch (file_.append(progressStatus_, error)) {
        case platform::fs::GrowingFile::Append::appended: return true;
        case platform::fs::GrowingFile::Append::failed: return false;
        case platform::fs::GrowingFile::Append::notInPlace: break;
        }
    }
    return file_.replace(progressStatus_, error, platform::fs::AtomicWriteFlush::none);
}
