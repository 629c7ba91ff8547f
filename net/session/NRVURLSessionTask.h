// One task of a URL session: a data, upload or download request, a push
// stream, or a web socket. The session handler drives its transfer; the
// task keeps what callbacks need to find it again (its request, its
// session, its latest response) and whether its client cancelled it.
//
// Threading: every call is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/url/NRVHTTPURLResponse.h"
#include "net/url/NRVURLRequest.h"
#include "net/session/NRVURLSession.h"

class NRVURLSessionTask;
using NRVURLSessionTaskRef = std::shared_ptr<NRVURLSessionTask>;

class NRVURLSessionTask {
public:
    enum class Kind { kData, kUpload, kDownload, kStream, kWebSocket };
    // The platform's task states.
    enum class State { kRunning = 0, kSuspended = 1, kCanceling = 2, kCompleted = 3 };

    // What a push stream or a web socket may have read and not yet handed
    // to its handler: past it the connection is not read until the handler
    // has taken half of it. A server can send far faster than a handler
    // takes messages; 4 MiB is 64 messages of 64 KiB, so a flooded handler's
    // queue holds no more than that of one connection and another broker's
    // work on the same queue waits behind at most that much.
    static constexpr std::size_t kMaximumUndeliveredBytes = 4u << 20;

    NRVURLSessionTask(Kind kind, NRVURLRequest request, NRVURLSessionRef session);
    virtual ~NRVURLSessionTask() = default;

    Kind kind() const { return kind_; }
    std::uint64_t taskIdentifier() const { return identifier_; }
    const NRVURLRequest& originalRequest() const { return request_; }
    const NRVURLSessionRef& session() const { return session_; }
    State state() const { return state_; }
    void setState(State state) { state_ = state; }

    NRVHTTPURLResponseRef response() const;
    void setResponse(NRVHTTPURLResponseRef response);

    // Cancels on behalf of the client: the request ends, it is not retried
    // on another route.
    void cancel();
    bool cancelledByClient() const { return cancelledByClient_; }
    // What cancel() calls to stop the running transfer (set by the handler).
    void setCanceller(std::function<void()> canceller);

    // "<Kind>Task <identifier>", the form tasks take in log lines.
    std::string description() const;

private:
    Kind kind_;
    std::uint64_t identifier_;
    NRVURLRequest request_;
    NRVURLSessionRef session_;
    std::atomic<State> state_{State::kRunning};
    std::atomic<bool> cancelledByClient_{false};
    mutable std::mutex mutex_;
    NRVHTTPURLResponseRef response_;
    std::function<void()> canceller_;
};
