// The status sink of a collection and the writer of the collection log.
//
// Threading: not thread-safe, and takes no lock. It is used by one thread at
// a time: during a run that is the driver's operation queue (whose
// operations run one at a time), before and after it the thread that owns
// the driver. Subclasses' updateStatus() overrides run on the calling
// thread, so a front end that shows lines elsewhere hands them over itself.
// Every status line also goes to the unified log (category "zep"), which is
// safe from any thread. The destructor waits for nothing; the driver holds
// the logger by shared pointer for as long as it runs.
#pragma once

#include <string>

#include "platform/fs/GrowingFile.h"

class StatusLogger {
public:
    static constexpr const char* defaultFileName = "Nerova Diagnostic Utility.log";

    explicit StatusLogger(std::string collectionLogURL);
    StatusLogger() = delete;
    virtual ~StatusLogger() = default;

    const std::string& collectionLogURL() const { return file_.path(); }
    void setCollectionLogURL(std::string url);
    const std::string& progressStatus() const { return progressStatus_; }
    void setProgressStatus(std::string text);

    virtual void indicateSuccess(const std::string& message);
    virtual void indicateFailure(const std::string& message);
    virtual void indicateWarning(const std::string& message);
    virtual void updateStatus(const std::string& line);
    virtual bool generateCollectionLog();
    virtual bool writeCollectionLog(const std::string& url);

private:
    // Up to this size every line replaces the file whole and atomically, so
    // a reader never meets a partial line; a run's log stays far below it.
    // Past it, lines are appended to the file last placed: a run a user
    // made report a line per file of theirs (100,000 of them) would
    // otherwise rewrite its whole text 100,000 times (19 minutes of disk
    // writes as root).
    static constexpr std::size_t kWholeRewriteLimit = 256 * 1024;

    bool syncFile(platform::Error* error);

    platform::fs::GrowingFile file_;
    std::string progressStatus_;
};
