/*
 * Turns a client's data, upload or download request into transfers over a broker's URL sessions,
 * moving to the next session after each failure until one succeeds or none remain. The three
 * public entry points build an NRVHandlerRequest and pass it to enterRequest, which finds the
 * broker's container on taskQueue_ and starts the first attempt. startAttempt makes one task per
 * session, and runTransfer starts it on engine_ with a delegate that buffers the body. Completion
 * comes back to taskQueue_ in transferDone, which retries after a challenge, fails over, or
 * resolves the request. Each finished attempt adds a result to request->response, with transport
 * failures mapped to URL-domain errors and response heads turned into NRVHTTPURLResponse objects.
 */
#include "net/session/NRVURLSessionHandler.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "foundation/NSErrorExtensions.h"
#include "foundation/NerovaLogger.h"
#include "ipc/notify/NRVDistributedNotification.h"
#include "net/url/NRVLogRedaction.h"
#include "platform/text/OutsideText.h"
#include "net/session/NRVURLSessionHandlerInternal.h"
#include "platform/log/LogStore.h"
#include "platform/system/SystemEnvironment.h"

using platform::dispatch::DispatchQueue;
using platform::http::TransferErrorKind;
using platform::http::TransferResult;

namespace {

const NRVLogHandle& sessionLog() { return NerovaLogger::session(); }
// Debug records are dropped unless a sink takes them: skip building them.
bool debugging() { return sessionLog().isEnabled(platform::log::Level::Debug); }

constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// Builds an error in the handler's own domain; an empty description is replaced by a fixed
// fallback, so log lines never show an empty message.
NRVErrorRef handlerError(std::int64_t code, const std::string& description) {
    return std::make_shared<NRVError>(NRVURLSessionHandler::kErrorDomain, code,
                                      description.empty() ? "Unknown NRVURLSession operation error" : description);
}

// An empty broker ID is printed as "<nil>" in error texts.
std::string brokerText(const std::string& brokerID) { return brokerID.empty() ? "<nil>" : brokerID; }

}  // namespace

// The top-level description stays the fixed platform text. libcurl's message, when there is one,
// travels as an underlying error with code 0.
NRVErrorRef NRVURLError(std::int64_t code, const std::string& description, const std::string& detail) {
    auto error = std::make_shared<NRVError>(kURLErrorDomain, code, description);
    if (!detail.empty()) error->underlyingError = std::make_shared<NRVError>("libcurl", 0, detail);
    return error;
}

// Precondition for any change: server credentials are set and a server URL was recorded. The retry
// then goes to that URL instead of the request's own.
void NRVAimAtServerThatAsked(platform::http::Request& request, const NRVHandlerAuthState& auth) {
    if (!auth.server || auth.serverURL.empty()) return;
    request.url = auth.serverURL;
    if (!auth.serverMethod.empty() && auth.serverMethod != request.method) {
        request.method = auth.serverMethod;
        // The body belonged to the old method. For example, a POST retried as a GET is sent with
        // no body.
        request.body.reset();
    }
}

// The platform's URL error for a transfer failure.
NRVErrorRef NRVURLErrorForTransferResult(const TransferResult& result) {
    // Each transport failure kind gets a fixed URL error code, and None means success (null). For
    // example, TimedOut gives -1001 "The request timed out." with the transport message
    // underneath.
    switch (result.kind) {
    case TransferErrorKind::None: return nullptr;
    case TransferErrorKind::Cancelled: return NRVURLError(-999, "cancelled", result.message);
    case TransferErrorKind::ConnectFailed: return NRVURLError(-1004, "Could not connect to the server.", result.message);
    case TransferErrorKind::HostNotFound:
        return NRVURLError(-1003, "A server with the specified hostname could not be found.", result.message);
    case TransferErrorKind::TimedOut: return NRVURLError(-1001, "The request timed out.", result.message);
    case TransferErrorKind::ServerTrustRefused: {
        // Built by hand rather than through NRVURLError, so the underlying libcurl error is
        // attached even when the message is empty.
        auto error = std::make_shared<NRVError>(kURLErrorDomain, -1202, "The certificate for this server is invalid.");
        auto underlying = std::make_shared<NRVError>("libcurl", 0, result.message);
        // Why the chain was refused (expired, wrong name, weak key) travels
        // with the error and reaches the failure line through the underlying one.
        if (!result.trustFailureReason.empty()) {
            error->localizedFailureReason = result.trustFailureReason;
            underlying->localizedFailureReason = result.trustFailureReason;
        }
        error->underlyingError = std::move(underlying);
        return error;
    }
    case TransferErrorKind::SecureConnectionFailed:
        return NRVURLError(-1200, "An SSL error has occurred and a secure connection to the server cannot be made.",
                        result.message);
    case TransferErrorKind::UnsupportedURL: return NRVURLError(-1002, "unsupported URL", result.message);
    case TransferErrorKind::ConnectionLost: return NRVURLError(-1005, "The network connection was lost.", result.message);
    case TransferErrorKind::TooLarge: return NRVURLError(-1103, "resource exceeds maximum size", result.message);
    case TransferErrorKind::ProxyFailed:
        return NRVURLError(310, "There was a problem communicating with the web proxy server.", result.message);
    case TransferErrorKind::BadResponse: return NRVURLError(-1011, "The server returned an invalid response.", result.message);
    case TransferErrorKind::FileError: return NRVURLError(-3000, "cannot create file", result.message);
    // Other, and any value not listed above, ends in the generic -1 "unknown error".
    case TransferErrorKind::Other: break;
    }
    return NRVURLError(-1, "unknown error", result.message);
}

namespace {

// Returns null when no response head arrived. A first pass assumes every field name is unique and
// stops at the first repeat; only then is the slower joining pass run.
NRVHTTPURLResponseRef responseFromHead(const std::optional<platform::http::ResponseHead>& head) {
    if (!head) return nullptr;
    NRVDictionary fields;
    fields.reserve(head->headers.size());
    bool repeated = false;
    for (const auto& [name, value] : head->headers) {
        if (fields.find(name)) {
            repeated = true;
            break;
        }
        fields.set(name, value);
    }
    if (repeated) {
        // A repeated field is joined in place, in the order the fields came:
        // joined into a new value each time, every repetition copied all
        // that came before, a cost that grew with the square of their number.
        std::vector<std::pair<std::string, std::string>> joined;
        joined.reserve(head->headers.size());
        std::unordered_map<std::string, std::size_t> position;
        for (const auto& [name, value] : head->headers) {
            // Records where a name first appeared. For example, Set-Cookie:a, X:y, Set-Cookie:b
            // becomes [Set-Cookie:"a, b", X:"y"].
            auto [at, added] = position.try_emplace(name, joined.size());
            if (added) {
                joined.emplace_back(name, value);
            } else {
                joined[at->second].second.append(", ").append(value);
            }
        }
        // Drops the partial dictionary from the first pass before it is refilled from the joined
        // list.
        fields = NRVDictionary();
        fields.reserve(joined.size());
        for (auto& [name, value] : joined) fields.set(std::move(name), std::move(value));
    }
    return std::make_shared<NRVHTTPURLResponse>(head->url, head->status, std::move(fields));
}

// An empty method stands for GET, both on the wire and in log lines.
std::string methodOf(const NRVURLRequest& request) { return request.HTTPMethod.empty() ? "GET" : request.HTTPMethod; }

// Converts the session-level request into the transport's form. The body is shared as an immutable
// string only when it is non-empty.
platform::http::Request transportRequest(const NRVURLRequest& request) {
    platform::http::Request r;
    r.url = request.URL;
    r.method = methodOf(request);
    r.headers = request.allHTTPHeaderFields;
    if (!request.HTTPBody.empty()) {
        r.body = std::make_shared<const std::string>(request.HTTPBody.begin(), request.HTTPBody.end());
    }
    // Converts seconds to milliseconds; for example, 2.5 s becomes 2500. A zero or negative
    // interval gives 0.
    r.idleTimeoutMs = request.timeoutInterval > 0 ? static_cast<long>(request.timeoutInterval * 1000) : 0;
    return r;
}

std::string newDownloadPath() {
    std::random_device device;
    char name[64];
    // Two random 32-bit draws are printed as 16 hex digits, for example
    // CFNetworkDownload_00A1B2C30F0E0D0C.tmp, appended to the temporary directory.
    std::snprintf(name, sizeof name, "CFNetworkDownload_%08X%08X.tmp", device(), device());
    return platform::temporaryDirectory() + name;
}

std::string errorText(const NRVErrorRef& error) { return error ? error->localizedDescription : "<nil>"; }

}  // namespace

// --- requests ---------------------------------------------------------------

namespace {

// Per-kind error codes for "no container" and "no session", plus the operation name used in log
// lines.
struct EntryTexts {
    std::int64_t noContainer, noSession;
    const char* failed;  // "dataWithRequest" ...
};

// For example, kUpload gives 1101/1102. Stream and web-socket kinds fall back to the data
// request's texts.
EntryTexts textsFor(NRVURLSessionTask::Kind kind) {
    switch (kind) {
    case NRVURLSessionTask::Kind::kUpload: return {1101, 1102, "uploadWithRequest"};
    case NRVURLSessionTask::Kind::kDownload: return {1201, 1202, "downloadWithRequest"};
    default: return {1001, 1002, "dataWithRequest"};
    }
}

const char* labelFor(NRVURLSessionTask::Kind kind) {
    switch (kind) {
    case NRVURLSessionTask::Kind::kUpload: return "uploadTask";
    case NRVURLSessionTask::Kind::kDownload: return "downloadTask";
    default: return "dataTask";
    }
}

// Details recorded when the request never reached a session; they carry the proxyUsageDescription
// key that failure logging reads.
NRVDictionary unavailableProxyDetails() {
    NRVDictionary details;
    details.set("proxyUsageDescription", "Proxy unavailable: no session selected");
    details.set("brokerConfigType", 3);
    return details;
}

}  // namespace

// The captured self keeps the handler alive until the queued block runs. The block either starts
// the first attempt or records a failed result and resolves with no data.
void NRVURLSessionHandler::enterRequest(const std::shared_ptr<NRVHandlerRequest>& entry, const std::string& brokerID) {
    auto self = shared_from_this();
    // The engine's thread runs the queue when it is idle: the request then
    // reaches the engine with no thread in between.
    engine_->dispatch(taskQueue_, [self, entry, brokerID] {
        const bool isData = entry->kind == NRVURLSessionTask::Kind::kData;
        if (isData && debugging()) sessionLog().debug("Executing dataWithRequest() on handler taskQueue for (BrokerID: " + brokerID + ")");
        const EntryTexts texts = textsFor(entry->kind);
        // Stored on the entry because later steps (task registration, failover, proxy details,
        // success reports) all go through this container.
        entry->container = self->lookUp(brokerID);
        NRVErrorRef error;
        if (!entry->container) {
            error = handlerError(texts.noContainer, "No URL session container found for broker '" + brokerText(brokerID) + "'");
            sessionLog().error(std::string(texts.failed) + " failed: " + error->localizedDescription);
        } else if (auto first = entry->container->firstSession()) {
            if (isData && debugging()) sessionLog().debug("Acquiring first session to execute task on");
            // The attempt resolves the entry later, in transferDone; the code below this branch
            // handles only the two failure cases.
            self->startAttempt(entry, first);
            return;
        } else {
            error = handlerError(texts.noSession, "No URL sessions available for broker '" + brokerText(brokerID) + "'");
            sessionLog().error(std::string(texts.failed) + " failed. url=" + NRVLogRedaction::redactedURL(entry->request.URL) +
                               " method=" + platform::text::escapeOutsideText(methodOf(entry->request)) + " error=" + error->localizedDescription);
        }
        // The failure is recorded before resolve, so the reply's response object already holds it.
        entry->response->addResultWithProxy(unavailableProxyDetails(), nullptr, nullptr, error);
        self->resolve(entry, std::nullopt);
    });
}

void NRVURLSessionHandler::dataWithRequest(const NRVURLRequest& request, const std::string& brokerID,
                                           DataResolution resolution) {
    auto entry = std::make_shared<NRVHandlerRequest>();
    entry->kind = NRVURLSessionTask::Kind::kData;
    entry->request = request;
    entry->dataReply = std::move(resolution);
    enterRequest(entry, brokerID);
}

// The given data replaces any body in a copy of the request; the caller's request is left
// unchanged.
void NRVURLSessionHandler::uploadWithRequest(const NRVURLRequest& request, const std::string& brokerID,
                                             const NRVData& data, DataResolution resolution) {
    NRVURLRequest copy = request;
    copy.HTTPBody = data;
    // The same entry path as a data request, with the upload's texts.
    auto entry = std::make_shared<NRVHandlerRequest>();
    entry->kind = NRVURLSessionTask::Kind::kUpload;
    entry->request = std::move(copy);
    entry->dataReply = std::move(resolution);
    enterRequest(entry, brokerID);
}

void NRVURLSessionHandler::downloadWithRequest(const NRVURLRequest& request, const std::string& brokerID,
                                               DownloadResolution resolution) {
    auto entry = std::make_shared<NRVHandlerRequest>();
    entry->kind = NRVURLSessionTask::Kind::kDownload;
    entry->request = request;
    entry->downloadReply = std::move(resolution);
    enterRequest(entry, brokerID);
}

// Download replies get only the response; data and upload replies also get the body, or nullopt on
// failure. A missing reply is skipped.
void NRVURLSessionHandler::resolve(const std::shared_ptr<NRVHandlerRequest>& request, std::optional<NRVData> data) {
    if (request->kind == NRVURLSessionTask::Kind::kDownload) {
        if (request->downloadReply) request->downloadReply(request->response);
    } else if (request->dataReply) {
        request->dataReply(request->response, std::move(data));
    }
}

// Each session attempt gets a new task, registered with the container before its transfer starts.
// It also gets fresh auth state, so credentials gathered on an earlier session are not carried
// over.
void NRVURLSessionHandler::startAttempt(const std::shared_ptr<NRVHandlerRequest>& request,
                                        const NRVURLSessionRef& session) {
    if (debugging()) {
        sessionLog().debug((request->kind == NRVURLSessionTask::Kind::kData ? "Creating completion handler, task for session "
                                                                            : "Attempting communication with session ") +
                           session->hashText());
    }
    auto task = std::make_shared<NRVURLSessionTask>(request->kind, request->request, session);
    request->container->addTaskSynchronously(task);
    if (request->kind == NRVURLSessionTask::Kind::kData && debugging()) {
        sessionLog().debug("Resuming task: attempting communication with session " + session->hashText());
    }
    runTransfer(request, task, std::make_shared<NRVHandlerAuthState>());
}

// The transport request is rebuilt from the task's original request on every run, so a challenge
// retry picks up the current auth state.
void NRVURLSessionHandler::runTransfer(const std::shared_ptr<NRVHandlerRequest>& request,
                                       const NRVURLSessionTaskRef& task,
                                       const std::shared_ptr<NRVHandlerAuthState>& auth) {
    platform::http::Request r = transportRequest(task->originalRequest());
    r.proxyCredentials = auth->proxy;
    r.serverCredentials = auth->server;
    NRVAimAtServerThatAsked(r, *auth);
    std::string downloadPath;
    if (request->kind == NRVURLSessionTask::Kind::kDownload) {
        // Each run of a download writes to its own new temporary file.
        downloadPath = newDownloadPath();
        r.downloadPath = downloadPath;
    } else {
        // The size cap for bodies held in memory applies only to data and upload requests; the
        // decoded-size cap below applies to all kinds.
        r.maxBodyBytes = maxDataBodyBytes_;
    }
    r.maxDecodedBytes = maxDecodedBodyBytes_;
    // A new buffer per run, so a retried transfer does not append to an earlier partial body.
    auto body = std::make_shared<NRVData>();
    // Held weakly so a running transfer does not keep the handler alive; if the handler is gone,
    // the completion is dropped.
    std::weak_ptr<NRVURLSessionHandler> weak = shared_from_this();
    platform::http::TransferDelegate delegate;
    delegate.onData = [body](const char* data, std::size_t size) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        body->insert(body->end(), bytes, bytes + size);
        return platform::http::DataAction::Take;
    };
    delegate.onComplete = [weak, request, task, auth, body, downloadPath](TransferResult result) {
        auto self = weak.lock();
        if (!self) return;
        // Run on the engine's thread when the queue is idle: the resolution
        // then reaches the caller with one hand-over.
        self->engine_->dispatch(self->taskQueue_, [self, request, task, auth, body, downloadPath,
                                                   result = std::move(result)] {
            self->transferDone(request, task, auth, result, body, downloadPath);
        });
    };
    auto transfer = engine_->start(task->session()->transport(), std::move(r), std::move(delegate), trustHookFor(task));
    task->setCanceller([transfer] { transfer->cancel(); });
    // A client cancel that arrives after the task was registered but before setCanceller finds no
    // canceller to call. Checking here stops such a transfer.
    if (task->cancelledByClient()) transfer->cancel();
}

// Steps run in this order: challenge retry, then the client-cancel override, then recording the
// result, then failover or resolution.
void NRVURLSessionHandler::transferDone(const std::shared_ptr<NRVHandlerRequest>& request,
                                        const NRVURLSessionTaskRef& task,
                                        const std::shared_ptr<NRVHandlerAuthState>& auth, const TransferResult& result,
                                        const std::shared_ptr<NRVData>& body, const std::string& downloadPath) {
    const NRVURLSessionRef session = task->session();
    const bool isData = request->kind == NRVURLSessionTask::Kind::kData;
    if (isData && debugging()) sessionLog().debug("Task done; completionHandler running for session " + session->hashText());
    NRVHTTPURLResponseRef response = responseFromHead(result.response);
    NRVErrorRef error = NRVURLErrorForTransferResult(result);
    // Gets pointers to the response and error. If a retry is needed, this attempt's partial file
    // is deleted and the same task runs again with its auth state; no result is recorded for the
    // challenged attempt.
    if (retryAfterChallenge(task, result, *auth, &response, &error)) {
        std::error_code ignored;
        if (!downloadPath.empty()) std::filesystem::remove(downloadPath, ignored);
        runTransfer(request, task, auth);
        return;
    }
    // A client cancel overrides whatever the transport reported, even success, so the request is
    // neither reported as successful nor tried on another session.
    if (task->cancelledByClient()) error = NRVURLError(-999, "cancelled", "cancelled by the client");
    task->setResponse(response);
    task->setState(NRVURLSessionTask::State::kCompleted);

    NRVDictionary details = request->container->proxyDetailsForSession(session);
    std::optional<NRVData> data;
    // Data is handed on only after a successful data or upload transfer; a download hands over its
    // file location instead.
    if (!error && request->kind != NRVURLSessionTask::Kind::kDownload) {
        data = std::move(*body);
    } else {
        NRVData().swap(*body);  // a failed attempt's partial body goes at once
    }
    std::optional<std::string> location;
    if (request->kind == NRVURLSessionTask::Kind::kDownload && !error) location = downloadPath;
    request->response->addResultWithProxy(details, response, data ? &*data : nullptr, location, error);

    // Whatever the client did not move away goes, as the platform's
    // temporary download files do once the completion handler returned.
    auto removeDownload = [&downloadPath] {
        std::error_code ignored;
        if (!downloadPath.empty()) std::filesystem::remove(downloadPath, ignored);
    };
    const std::string label = labelFor(request->kind);
    if (error) {
        if (task->cancelledByClient()) {
            // The client asked to stop: no other route is tried.
            sessionLog().log("Communication via session " + session->hashText() + " cancelled by the client");
            resolve(request, std::nullopt);
            removeDownload();
            logOperationFailure(label, request->request, session, error, nullptr, details, response);
            return;
        }
        reportCustomProxyFailure(details);
        // A null result means no sessions are left. startAttempt reuses the same entry, so results
        // from every session tried collect in one response object and the reply is called at the
        // end.
        NRVURLSessionRef next = request->container->nextSession(session);
        if (next) {
            sessionLog().log("Communication via session " + session->hashText() + " failed, trying next session " +
                             next->hashText());
            startAttempt(request, next);
        } else {
            sessionLog().log("Communication via session " + session->hashText() +
                             (isData ? " failed, failing communication: no sessions left to retry with"
                                     : " failed, failing communication"));
            resolve(request, std::nullopt);
        }
        // Only this attempt's file is removed; the next attempt already chose its own path in
        // runTransfer.
        removeDownload();
        logCookies(session, request->request, label + " error");
        logOperationFailure(label, request->request, session, error, next, details, response);
        return;
    }
    {
        // One write for the three lines, and all of them in the store
        // before the client has its answer.
        platform::log::Batch batch;
        sessionLog().log("Communication via session " + session->hashText() + " successful");
        logCookies(session, request->request, label);
    }
    // The file at location exists only while the reply runs and is removed right after it. The
    // session's success is reported after the client has its answer.
    resolve(request, std::move(data));
    removeDownload();
    request->container->reportSuccessForSession(session);
}

// Writes one error line. The proxy text comes from proxyUsageDescription, or "<unavailable>" if it
// is absent. Status is 0 without a response, and retry is YES when a next session exists.
void NRVURLSessionHandler::logOperationFailure(const std::string& label, const NRVURLRequest& request,
                                               const NRVURLSessionRef& session, const NRVErrorRef& error,
                                               const NRVURLSessionRef& next, const NRVDictionary& details,
                                               const NRVHTTPURLResponseRef& response) {
    const NRVValue* usage = details.find("proxyUsageDescription");
    const std::string proxy = usage && usage->asString() ? *usage->asString() : "<unavailable>";
    sessionLog().error(label + " failed. url=" + (request.URL.empty() ? "<nil>" : NRVLogRedaction::redactedURL(request.URL)) +
                       " method=" + platform::text::escapeOutsideText(methodOf(request)) + " session=" + session->hashText() +
                       " status=" + std::to_string(response ? response->statusCode() : 0) + " proxy=" + proxy +
                       " retry=" + (next ? "YES" : "NO") + " errorDomain=" + (error ? error->domain : "<nil>") +
                       " errorCode=" + std::to_string(error ? error->code : 0) + " error=" + errorText(error) +
                       " underlying=" + (error ? NSErrorExtensions::getNSUnderlyingErrorKeys(*error) : "<nil>"));
}

// Acts only when the details name a custom proxy host and the broker configuration type equals
// kMessageRelayConfiguration; any missing or mistyped value returns early.
void NRVURLSessionHandler::reportCustomProxyFailure(const NRVDictionary& details) {
    const NRVValue* type = details.find("brokerConfigType");
    const NRVValue* custom = details.find("customProxyDetails");
    const NRVValue* host = custom ? (*custom)["proxyHost"] : nullptr;
    if (!host || !host->asString() || !type || !type->asInteger() ||
        *type->asInteger() != static_cast<std::int64_t>(NRVURLBrokerConfiguration::kMessageRelayConfiguration)) {
        return;
    }
    const std::string relay = *host->asString();
    // The host is escaped before it goes into the log line.
    NerovaLogger::session().log("Report message relay failure for host: " + platform::text::escapeOutsideText(relay));
    if (!selfReportMessageRelayErrors_) {
        // Posting may first have to reach the notification services; the
        // failover must not wait for that.
        DispatchQueue::global()->async(
            [relay] { NRVDistributedNotification::notify(kMessageRelayFailureNotification, NRVValue(relay)); });
    } else {
        // Here the handler removes the relay from its own configuration instead of posting a
        // notification.
        trimMessageRelayFromConfig(relay);
    }
}
