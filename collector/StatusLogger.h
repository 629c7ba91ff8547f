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

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/fs/FileManager.h"

class StatusLogger {
public:
    static constexpr const char* defaultFileName = "Nerova Diagnostic Utility.log";

    explicit StatusLogger(std::string collectionLogURL);
    StatusLogger() = delete;
    virtual ~StatusLogger();

    const std::string& collectionLogURL() const { return collectionLogURL_; }
    void setCollectionLogURL(std::string url);
    const std::string& progressStatus() const { return progressStatus_; }
    void setProgressStatus(std::string text);

    virtual void indicateSuccess(const std::string& message);
    virtual void indicateFailure(const std::string& message);
    virtual void indicateWarning(const std::string& message);
    virtual void updateStatus(const std::string& line);
    virtual bool generateCollectionLog();
    virtual bool writeCollectionLog(const std::string& url);
    // Writes lines that are still waiting (see syncFile); before the file is
    // read, and when the logger goes.
    void flush();

private:
    // Replaces the file with progressStatus_, whole and atomically, as each
    // line comes; a log past kLargeLog waits after each replacement ten
    // times as long as the replacement took, lines coming meanwhile going
    // out together with the next one. Replacing a log of n lines on each line
    // costs n squared: a folder of a user's with 100,000 files matching a
    // pattern (a line each) kept root's run rewriting its log for hours.
    bool syncFile(platform::Error* error, bool now = false);

    static constexpr std::size_t kLargeLog = 1 << 20;

    std::string collectionLogURL_;
    std::string progressStatus_;
    std::chrono::steady_clock::time_point nextWrite_{};
    bool waiting_ = false;
};
