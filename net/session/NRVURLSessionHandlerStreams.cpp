// The push-stream and web-socket half of NRVURLSessionHandler.
#include <algorithm>
#include <chrono>

#include "foundation/NSErrorExtensions.h"
#include "foundation/NerovaLogger.h"
#include "net/url/NRVLogRedaction.h"
#include "net/session/NRVURLSessionHandler.h"
#include "net/session/NRVURLSessionHandlerInternal.h"
#include "net/session/NRVWebSocketTask.h"
#include "platform/text/OutsideText.h"
#include "platform/flow/DeliveryBacklog.h"
#include "platform/flow/DeliveryTurns.h"

using platform::http::TransferErrorKind;
using platform::http::TransferResult;

namespace {

// Builds an error in the handler's own domain; the push paths use codes 1301 and 1302, the
// web-socket paths 1401 and 1402, and send uses 1501.
NRVErrorRef streamError(std::int64_t code, const std::string& description) {
    return std::make_shared<NRVError>(NRVURLSessionHandler::kErrorDomain, code, description);
}

// Proxy details used for the response record when a container has no session to offer, so the
// handler still receives a proxy description with the failure.
NRVDictionary unavailableDetails() {
    NRVDictionary details;
    details.set("proxyUsageDescription", "Proxy unavailable: no session selected");
    details.set("brokerConfigType", 3);
    return details;
}

std::string taskText(const NRVURLSessionTask& task) { return task.description(); }

// Returns the proxy usage text for log lines, or "<unavailable>" when the key is missing or its
// value is not a string.
std::string proxyText(const NRVDictionary& details) {
    const NRVValue* usage = details.find("proxyUsageDescription");
    return usage && usage->asString() ? *usage->asString() : "<unavailable>";
}

// Counts UTF-8 characters by skipping continuation bytes (top bits 10). For example, "é" is the
// bytes 0xC3 0xA9, and 0xA9 & 0xC0 == 0x80, so it counts as one character.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Turns an optional response head into a session response. An absent head yields nullptr, and
// callers treat that as having no response yet.
NRVHTTPURLResponseRef headToResponse(const std::optional<platform::http::ResponseHead>& head) {
    if (!head) return nullptr;
    NRVDictionary fields;
    for (const auto& [name, value] : head->headers) fields.set(name, value);
    return std::make_shared<NRVHTTPURLResponse>(head->url, head->status, std::move(fields));
}

}  // namespace


// --- push streams -----------------------------------------------------------

void NRVURLSessionHandler::connectToPushServer(const NRVURLRequest& request, const std::string& brokerID,
                                               NRVPushConnectionHandler connectionHandler) {
    // The strong reference keeps the handler alive until the queued block runs. All later push
    // work then runs on taskQueue_.
    auto self = shared_from_this();
    taskQueue_->async([self, request, brokerID, connectionHandler] {
        if (!connectionHandler) {
            NerovaLogger::push().error("connectToPushServer failed: connection handler is nil for broker " + brokerID);
            // With no handler there is no one to tell, so only the state is marked as failed (3).
            // No callback is made.
            self->sseState_ = 3;
            return;
        }
        // State 1 marks a connection in progress. didReceiveData drops every chunk while the state
        // is 0 or 1.
        self->sseState_ = 1;
        auto container = self->lookUp(brokerID);
        if (!container) {
            NerovaLogger::push().log("connectToPushServer failed: no container for broker " + brokerID);
            connectionHandler(nullptr, std::nullopt, streamError(1302, "No URL session container found for push broker"));
            self->sseState_ = 3;
            return;
        }
        // The handler is stored on the container before any session is tried. didReceiveResponse,
        // didReceiveData and didCompleteWithError all fetch it from there, not from this capture.
        container->setConnectionHandler(connectionHandler);
        auto first = container->firstSession();
        // A container with no sessions fails at once with code 1301, using the placeholder proxy
        // details so the record still has a proxy description.
        if (!first) {
            NerovaLogger::push().log("connectToPushServer failed. broker=" + brokerID + " url=" + NRVLogRedaction::redactedURL(request.URL) +
                                     " method=" + platform::text::escapeOutsideText(request.HTTPMethod) +
                                     " reason=no available sessions");
            auto error = streamError(1301, "No URL sessions available for push connection");
            auto response = std::make_shared<NRVURLResponse>();
            response->addResultWithProxy(unavailableDetails(), nullptr, nullptr, error);
            connectionHandler(response, std::nullopt, error);
            self->sseState_ = 3;
            return;
        }
        // Failover later re-enters connectToPushServerForContainer with the container's next
        // session, so the first attempt takes the same path.
        self->connectToPushServerForContainer(request, container, first);
    });
}

void NRVURLSessionHandler::connectToPushServerForContainer(const NRVURLRequest& request,
                                                           const NRVURLSessionContainerRef& container,
                                                           const NRVURLSessionRef& session) {
    NerovaLogger::push().log("Attempting communication with session " + session->hashText());
    logCookies(session, request, "pushServer");
    // Each session attempt gets a fresh stream task. The task is registered with the container
    // synchronously so that containerForTask can map every later event back to this container.
    auto task = std::make_shared<NRVURLSessionTask>(NRVURLSessionTask::Kind::kStream, request, session);
    container->addTaskSynchronously(task);
    // A new auth state is created per session attempt. Retries after a challenge on this session
    // reuse it (see onComplete).
    runStreamTransfer(task, std::make_shared<NRVHandlerAuthState>());
}

void NRVURLSessionHandler::runStreamTransfer(const NRVURLSessionTaskRef& task,
                                             const std::shared_ptr<NRVHandlerAuthState>& auth) {
    platform::http::Request r;
    r.url = task->originalRequest().URL;
    // An empty method defaults to GET. The headers are copied as given from the original request.
    r.method = task->originalRequest().HTTPMethod.empty() ? "GET" : task->originalRequest().HTTPMethod;
    r.headers = task->originalRequest().allHTTPHeaderFields;
    // The request timeout is in seconds and becomes milliseconds of idle time: 2.5 becomes 2500,
    // and 0 or a negative value becomes 0.
    r.idleTimeoutMs = task->originalRequest().timeoutInterval > 0
                          ? static_cast<long>(task->originalRequest().timeoutInterval * 1000)
                          : 0;
    r.proxyCredentials = auth->proxy;
    r.serverCredentials = auth->server;
    // The stream's backlog bounds what waits for the handler only while a
    // paused read holds no more than it read.
    r.decodesBody = false;
    // NRVAimAtServerThatAsked adjusts the request using the auth state before the transfer starts.
    NRVAimAtServerThatAsked(r, *auth);
    // The delegate holds the handler only weakly, so a running transfer does not keep the handler
    // alive. Each callback checks the lock first.
    std::weak_ptr<NRVURLSessionHandler> weak = shared_from_this();
    // A single backlog is shared by every onData call of this transfer. It caps the bytes queued
    // for the handler at kMaximumUndeliveredBytes.
    auto backlog = platform::flow::DeliveryBacklog::create(NRVURLSessionTask::kMaximumUndeliveredBytes);
    // The stream's events take turns with the rest of the queue's work, so
    // a stream faster than its handler holds up other brokers by one event.
    auto turns = platform::flow::DeliveryTurns::create(taskQueue_);
    platform::http::TransferDelegate delegate;
    // The response head goes through the same delivery turns as data and completion. This keeps
    // them in arrival order on the queue.
    delegate.onResponse = [weak, task, turns](const platform::http::ResponseHead& head) {
        if (auto self = weak.lock()) {
            auto response = headToResponse(head);
            turns->deliver([self, task, response] { self->didReceiveResponse(task, response); });
        }
    };
    delegate.onData = [weak, task, backlog, turns](const char* data, std::size_t size) {
        auto self = weak.lock();
        // Once the handler is gone, the transfer is told to stop instead of buffering data that no
        // one will read.
        if (!self) return platform::http::DataAction::Stop;
        // Past the backlog's limit the stream is paused until the handler
        // has taken half of what waits for it.
        auto credit = backlog->tryCharge(platform::flow::DeliveryBacklog::costOf(size));
        // A refused charge pauses receiving. The resume hook set after start restarts it.
        if (!credit) return platform::http::DataAction::Pause;
        NRVData chunk(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
        // The credit travels in the delivery closure together with the chunk. The chunk is copied
        // because the engine's buffer is only valid during this callback.
        turns->deliver([self, task, chunk = std::move(chunk), credit = std::move(credit)] {
            // What a stopped client left undelivered goes unread.
            if (task->cancelledByClient()) return;
            self->didReceiveData(task, chunk);
        });
        return platform::http::DataAction::Take;
    };
    // Completion captures the auth state so that a challenge retry can run runStreamTransfer again
    // on the same task with what it has learned.
    delegate.onComplete = [weak, task, auth, turns](const TransferResult& result) {
        auto self = weak.lock();
        if (!self) return;
        turns->deliver([self, task, auth, result] {
            NRVHTTPURLResponseRef response = headToResponse(result.response);
            NRVErrorRef error = NRVURLErrorForTransferResult(result);
            // retryAfterChallenge may replace the response and error it is given. When it asks for
            // a retry, nothing is reported and the same task is transferred again.
            if (self->retryAfterChallenge(task, result, *auth, &response, &error)) {
                self->runStreamTransfer(task, auth);
                return;
            }
            // The response is stored only if one exists, so a response set earlier by
            // didReceiveResponse is kept.
            if (response) task->setResponse(response);
            // A client cancel overrides whatever the transfer ended with, even success, using
            // NSURLErrorDomain -999. didCompleteWithError then sees the cancel flag and does not
            // fail over.
            if (task->cancelledByClient()) error = std::make_shared<NRVError>("NSURLErrorDomain", -999, "cancelled");
            task->setState(NRVURLSessionTask::State::kCompleted);
            self->didCompleteWithError(task, error);
        });
    };
    // The transfer runs on the session's transport, with the task's trust hook deciding server
    // trust.
    auto transfer = engine_->start(task->session()->transport(), std::move(r), std::move(delegate), trustHookFor(task));
    std::weak_ptr<platform::http::Transfer> paused = transfer;
    // The backlog holds the transfer only weakly. After the transfer is gone, a resume request
    // does nothing.
    backlog->setResume([paused] {
        if (auto transfer = paused.lock()) transfer->resumeReceiving();
    });
    task->setCanceller([transfer] { transfer->cancel(); });
    // If the client cancelled before the canceller was installed, that cancel could not reach the
    // transfer, so it is applied here.
    if (task->cancelledByClient()) transfer->cancel();
}

// Runs on taskQueue_ through the delivery turns. A task that no container claims is cancelled
// instead of reported.
void NRVURLSessionHandler::didReceiveResponse(const NRVURLSessionTaskRef& task, const NRVHTTPURLResponseRef& response) {
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::push().log("didReceiveResponse failed: no container found for task " + taskText(*task));
        task->cancel();
        return;
    }
    task->setResponse(response);
    NRVDictionary details = container->proxyDetailsForSession(task->session());
    auto record = std::make_shared<NRVURLResponse>();
    record->addResultWithProxy(details, response, nullptr, nullptr);
    // Success is judged by the record's final response after the proxy details are added, not by
    // the raw status code.
    auto final = record->finalResponse();
    if (final && final->httpStatusSuccess == 1) {
        NerovaLogger::push().log("Communication via session " + task->session()->hashText() + " successful");
        container->reportSuccessForSession(task->session());
        NerovaLogger::push().log("Connection with push server has been established");
        // State 2 opens the gate in didReceiveData. From here on, chunks reach the connection
        // handler.
        sseState_ = 2;
        if (auto handler = container->connectionHandler()) {
            handler(record, std::nullopt, nullptr);
        } else {
            NerovaLogger::push().error("Push connection established but no connection handler is available for session " +
                                       task->session()->hashText());
        }
    } else {
        // An unsuccessful status is only logged. The handler is not called and the state is left
        // unchanged, and the stream's completion later decides between failover and failure.
        NerovaLogger::push().error("Push connection response is not successful. session=" + task->session()->hashText() +
                                   " status=" + std::to_string(response ? response->statusCode() : 0) +
                                   " proxy=" + proxyText(details));
    }
}

void NRVURLSessionHandler::didReceiveData(const NRVURLSessionTaskRef& task, const NRVData& data) {
    // Empty chunks are dropped before any lookup, so they never reach the handler.
    if (data.empty()) {
        NerovaLogger::push().log("didReceiveData called with empty payload for task " + taskText(*task));
        return;
    }
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::push().error("didReceiveData ignored: no container found for task " + taskText(*task));
        return;
    }
    // Chunks that arrive before a successful response, while the state is still 0 or 1, are
    // discarded rather than buffered.
    if (sseState_ == 0 || sseState_ == 1) {
        NerovaLogger::push().log("Connection not yet established. Not parsing data");
        return;
    }
    // Each chunk is wrapped in its own record with the session's proxy details and the response
    // stored on the task.
    auto record = std::make_shared<NRVURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(task->session()), task->response(), &data, nullptr);
    NerovaLogger::push().debug("Received data via session: " + task->session()->hashText());
    // Each received chunk counts as a success for the session, as the established response does.
    container->reportSuccessForSession(task->session());
    if (auto handler = container->connectionHandler()) {
        handler(record, data, nullptr);
    } else {
        NerovaLogger::push().error("didReceiveData ignored: no connection handler for task " + taskText(*task));
    }
}

// Runs with or without an error. Unless the client cancelled, both cases continue to failover
// below.
void NRVURLSessionHandler::didCompleteWithError(const NRVURLSessionTaskRef& task, NRVErrorRef error) {
    auto container = containerForTask(task.get());
    if (!container) {
        if (error) {
            NerovaLogger::push().error("didCompleteWithError failed: no container found for task " + taskText(*task) +
                                       ", error=" + error->localizedDescription);
        } else {
            NerovaLogger::push().error("didCompleteWithError received for unknown task " + taskText(*task) +
                                       " with no NSError");
        }
        return;
    }
    // The session is read from the task, so failover continues from the session this attempt
    // actually used.
    const NRVURLSessionRef& session = task->session();
    NRVDictionary details = container->proxyDetailsForSession(session);
    auto record = std::make_shared<NRVURLResponse>();
    record->addResultWithProxy(details, task->response(), nullptr, error);
    if (error) {
        logOperationFailure("streamTask", task->originalRequest(), session, error, nullptr, details, task->response());
    } else {
        NerovaLogger::push().log("Task completed without NSError. session=" + session->hashText() + " task=" +
                                 taskText(*task) + " status=" +
                                 std::to_string(task->response() ? task->response()->statusCode() : 0));
    }
    // The handler is read once. The cancel branch and the last-session branch both use it, with
    // the same record.
    auto handler = container->connectionHandler();
    if (task->cancelledByClient()) {
        // The client ended the stream: no other route is tried.
        if (handler) handler(record, std::nullopt, error);
        sseState_ = 3;
        return;
    }
    // The proxy failure is reported before moving on, and only on paths that are not client
    // cancels.
    reportCustomProxyFailure(details);
    // The next session is started through connectToPushServerForContainer, which creates a new
    // task; the failed task is not reused. With no next session the failure goes to the handler
    // and the state becomes 3.
    NRVURLSessionRef next = container->nextSession(session);
    if (next) {
        NerovaLogger::push().log("Communication via session " + session->hashText() + " failed, trying next session " +
                                 next->hashText());
        connectToPushServerForContainer(task->originalRequest(), container, next);
    } else {
        NerovaLogger::push().log("Communication via session " + session->hashText() + " failed, failing communication");
        if (handler) handler(record, std::nullopt, error);
        sseState_ = 3;
    }
}

// Sends the handler a code 1 error with no response. No task is cancelled here; the client is
// expected to connect again.
void NRVURLSessionHandler::resetPushForContainer(const NRVURLSessionContainerRef& container) {
    NerovaLogger::push().log("Notify client to re-attempt push connection");
    if (auto handler = container->connectionHandler()) {
        handler(nullptr, std::nullopt,
                streamError(1, "Communication with server closed due to Endpoint configuration change"));
    }
    // Marks the push state as failed even when the container has no handler.
    sseState_ = 3;
}

// --- web sockets ------------------------------------------------------------

void NRVURLSessionHandler::connectToWebSocketServer(const NRVURLRequest& request, const std::string& brokerID,
                                                    NRVWebSocketHandler connectionHandler) {
    // Same queue hop as the push path. The web-socket handler, however, receives event codes: 1
    // open, 2 message, 3 closed, 4 failed.
    auto self = shared_from_this();
    taskQueue_->async([self, request, brokerID, connectionHandler] {
        // With no handler there is nothing to report to, and nothing is registered.
        if (!connectionHandler) {
            NerovaLogger::websocket().error("connectToWebSocketServer failed: websocket handler is nil for broker " +
                                            brokerID);
            return;
        }
        auto container = self->lookUp(brokerID);
        if (!container) {
            NerovaLogger::websocket().log("connectToWebSocketServer failed: no container for broker " + brokerID);
            connectionHandler(4, nullptr, std::nullopt, std::nullopt,
                              streamError(1402, "No URL session container found for websocket broker"));
            return;
        }
        // Storing the handler on the container lets didOpen, didReceiveMessage, didEnd and
        // webSocketFailed find it. webSocketHandlers_ also records it, so sendPing can send event
        // 3 to every handler when no socket is left.
        container->setWebSocketHandler(connectionHandler);
        self->webSocketHandlers_.push_back(connectionHandler);
        auto first = container->firstSession();
        // With no session, the failure goes out as event 4 with code 1401 and the placeholder
        // proxy details.
        if (!first) {
            NerovaLogger::websocket().log("connectToWebSocketServer failed. broker=" + brokerID + " url=" + NRVLogRedaction::redactedURL(request.URL) +
                                          " method=" + platform::text::escapeOutsideText(request.HTTPMethod) +
                                          " reason=no available sessions");
            auto error = streamError(1401, "No URL sessions available for websocket connection");
            auto response = std::make_shared<NRVURLResponse>();
            response->addResultWithProxy(unavailableDetails(), nullptr, nullptr, error);
            connectionHandler(4, response, std::nullopt, std::nullopt, error);
            return;
        }
        self->connectToWebSocketServerForContainer(request, container, first);
    });
}

// Each session attempt creates a new web-socket task; failover calls back in here with the next
// session.
void NRVURLSessionHandler::connectToWebSocketServerForContainer(const NRVURLRequest& request,
                                                                const NRVURLSessionContainerRef& container,
                                                                const NRVURLSessionRef& session) {
    NerovaLogger::websocket().log("Attempting communication with session " + session->hashText());
    auto task = std::make_shared<NRVWebSocketTask>(request, session, engine_);
    // Send limits apply only when maxUnsentBytes_ is positive. Otherwise the task keeps its own
    // defaults.
    if (maxUnsentBytes_ > 0) task->setSendLimits(maxUnsentBytes_, drainLimit_);
    logCookies(session, request, "webSocketServer");
    // The task is registered before resume, so the first callback can already be mapped to its
    // container.
    container->addTaskSynchronously(task);
    std::weak_ptr<NRVURLSessionHandler> weak = shared_from_this();
    std::weak_ptr<NRVWebSocketTask> weakTask = task;
    // The socket's events take turns with the rest of the queue's work, so
    // a socket faster than its handler holds up other brokers by one message.
    auto turns = platform::flow::DeliveryTurns::create(taskQueue_);
    // The turns are stored on the task so that sendPing's error path can be delivered after the
    // messages already queued.
    task->setDeliveryTurns(turns);
    NRVWebSocketTask::Callbacks callbacks;
    // A present TransferResult means the socket never opened; an absent one means it did. Both go
    // through the turns to stay behind earlier events.
    callbacks.onOpenOrFail = [weak, weakTask, turns](const std::optional<TransferResult>& failure) {
        auto self = weak.lock();
        auto task = weakTask.lock();
        if (!self || !task) return;
        turns->deliver([self, task, failure] {
            if (failure) {
                self->didFailToOpen(task, *failure);
            } else {
                self->didOpen(task);
            }
        });
    };
    // The payload is split into text or data before queuing. Exactly one of the two is set,
    // according to isText.
    callbacks.onMessage = [weak, weakTask, turns](const NRVWebSocketTask::Message& message) {
        auto self = weak.lock();
        auto task = weakTask.lock();
        if (!self || !task) return;
        std::optional<std::string> text;
        std::optional<NRVData> data;
        if (message.isText) {
            text = message.text;
        } else {
            data = message.data;
        }
        // The message's credit is kept in the closure with its payload until the closure runs.
        turns->deliver([self, task, text, data, credit = message.credit] {
            // What a closed socket left undelivered goes unread.
            if (task->isClosing()) return;
            self->didReceiveMessage(task, text, data);
        });
    };
    // Every end arrives here, clean or not. A non-empty error string marks it as a failure in
    // didEnd.
    callbacks.onEnd = [weak, weakTask, turns](std::uint16_t code, const std::string& reason, const std::string& error) {
        auto self = weak.lock();
        auto task = weakTask.lock();
        if (!self || !task) return;
        turns->deliver([self, task, code, reason, error] { self->didEnd(task, code, reason, error); });
    };
    // Proxy challenges of the tunnel, answered on the handler's queue like
    // those of requests.
    auto proxyCredentials = [weak, weakTask](long previousFailures) -> std::optional<platform::http::Credentials> {
        auto self = weak.lock();
        auto task = weakTask.lock();
        if (!self || !task) return std::nullopt;
        // The tunnel's proxy challenge is modelled as HTTP Basic with the engine's failure count.
        // This lets handleChallenge treat it like the challenges of ordinary requests.
        NRVURLAuthenticationChallenge challenge;
        challenge.protectionSpace.isProxy = true;
        challenge.protectionSpace.protocol = "HTTP";
        challenge.protectionSpace.authenticationMethod = NRVURLAuthenticationMethod::kHTTPBasic;
        challenge.previousFailureCount = previousFailures;
        // The answer defaults to cancel, so a challenge handleChallenge does not answer yields no
        // credentials.
        NRVURLAuthenticationAnswer answer = NRVURLAuthenticationAnswer::cancel();
        // This runs on the socket's own thread and blocks it until the queue has answered the
        // challenge.
        self->taskQueue_->sync([&] { answer = self->handleChallenge(task.get(), challenge); });
        // Only a use-credential answer with a user name gives credentials. A missing password is
        // sent as an empty string.
        if (answer.kind() != NRVURLAuthenticationAnswer::Kind::kUseCredential || !answer.credential()->user()) {
            return std::nullopt;
        }
        return platform::http::Credentials{*answer.credential()->user(), answer.credential()->password().value_or("")};
    };
    NerovaLogger::websocket().debug("webSocketServer: resuming task " + task->description());
    // Starting the task hands over the callbacks. From here on, results arrive only through them.
    task->resume(std::move(callbacks), trustHookFor(task), proxyCredentials);
}

// A socket whose container is gone is closed with the going-away code instead of being reported.
void NRVURLSessionHandler::didOpen(const std::shared_ptr<NRVWebSocketTask>& task) {
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::websocket().error("didOpenWithProtocol failed: no container found for task " + taskText(*task));
        task->cancelWithCloseCode(NRVWebSocketTask::kGoingAway, "");
        return;
    }
    // The container's current socket is the one send and sendPing use. The list in webSocketTasks_
    // decides which sockets are pinged and whether the timer stays.
    container->setWebSocketTask(task);
    webSocketTasks_.push_back(task);
    auto record = std::make_shared<NRVURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(task->session()), task->response(), nullptr, nullptr);
    NerovaLogger::websocket().log("Websocket connection opened via session: " + task->session()->hashText() +
                                  " for task: " + taskText(*task));
    container->reportSuccessForSession(task->session());
    // Event 1 reports the open with a record that carries proxy details but no error.
    if (auto handler = container->webSocketHandler()) handler(1, record, std::nullopt, std::nullopt, nullptr);
    // One timer serves all open sockets. It is created by the first open and kept until
    // invalidateTimer finds the list empty.
    if (!pingTimer_) {
        pingTimer_ = platform::dispatch::DispatchSourceTimer::create(taskQueue_);
        // The interval is read once when the timer is created. With pingInterval_ 30 the timer
        // fires every 30,000,000,000 ns, with 3 s of leeway (a tenth).
        const auto interval = static_cast<std::uint64_t>(pingInterval_.load() * platform::dispatch::NSEC_PER_SEC);
        pingTimer_->setTimer(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                              static_cast<std::int64_t>(interval)),
                             interval, interval / 10);
        std::weak_ptr<NRVURLSessionHandler> weak = shared_from_this();
        // The timer holds the handler weakly, so a tick after the handler is gone does nothing.
        pingTimer_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->sendPing();
        });
        pingTimer_->resume();
    }
}

// A web socket that never opened fails over like one that broke, to the
// container's next session, and its failure reaches the web-socket handler.
void NRVURLSessionHandler::didFailToOpen(const std::shared_ptr<NRVWebSocketTask>& task, const TransferResult& result) {
    NRVErrorRef error = NRVURLErrorForTransferResult(result);
    // A failed open with no mapped error still needs one for the record and the handler, so
    // NSURLErrorDomain -1011 is used.
    if (!error) error = std::make_shared<NRVError>("NSURLErrorDomain", -1011, "The server returned an invalid response.");
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::websocket().error("didCompleteWithError failed: no container found for task " + taskText(*task) +
                                        ", error=" + error->localizedDescription);
        return;
    }
    // A cancel by the client, or a transfer that ended as cancelled, counts as cancelled, and that
    // skips failover. Nothing has been reported yet, so reported is false.
    webSocketFailed(task, container, error, task->cancelledByClient() || result.kind == TransferErrorKind::Cancelled,
                    false);
}

// When reported is true the handler has already had event 4. The failover decision is still taken,
// but no second event 4 is sent.
void NRVURLSessionHandler::webSocketFailed(const std::shared_ptr<NRVWebSocketTask>& task,
                                           const NRVURLSessionContainerRef& container, const NRVErrorRef& error,
                                           bool cancelled, bool reported) {
    const NRVURLSessionRef& session = task->session();
    NRVDictionary details = container->proxyDetailsForSession(session);
    NRVHTTPURLResponseRef response = task->response();
    auto record = std::make_shared<NRVURLResponse>();
    record->addResultWithProxy(details, response, nullptr, error);
    logOperationFailure("streamTask", task->originalRequest(), session, error, nullptr, details, response);
    auto handler = container->webSocketHandler();
    // Cancelled sockets report event 4 (unless already reported) and stop here. No other session
    // is tried.
    if (cancelled) {
        if (handler && !reported) handler(4, record, std::nullopt, std::nullopt, error);
        return;
    }
    reportCustomProxyFailure(details);
    // If there is a next session, a new socket is opened through
    // connectToWebSocketServerForContainer, and a successful open reaches the handler as event 1.
    NRVURLSessionRef next = container->nextSession(session);
    if (next) {
        NerovaLogger::websocket().log("Communication via session " + session->hashText() + " failed for task: " +
                                      taskText(*task) + ", trying next session " + next->hashText());
        connectToWebSocketServerForContainer(task->originalRequest(), container, next);
    } else {
        NerovaLogger::websocket().log("Communication via all sessions " + session->hashText() + " failed for task: " +
                                      taskText(*task) + ", failing communication");
        // After the last session, the failure reaches the handler as event 4 unless it was
        // reported earlier.
        if (handler && !reported) handler(4, record, std::nullopt, std::nullopt, error);
    }
}

void NRVURLSessionHandler::didReceiveMessage(const std::shared_ptr<NRVWebSocketTask>& task,
                                             std::optional<std::string> text, std::optional<NRVData> data) {
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::websocket().error("Failed to map websocket task to container while receiving messages. task=" +
                                        taskText(*task));
        return;
    }
    // Event 2 carries either text or data, with no response record and no error.
    if (auto handler = container->webSocketHandler()) handler(2, nullptr, std::move(text), std::move(data), nullptr);
}

void NRVURLSessionHandler::didEnd(const std::shared_ptr<NRVWebSocketTask>& task, std::uint16_t code,
                                  const std::string& reason, const std::string& failure) {
    // A dead task leaves the ping list whatever the way it ended. One that
    // already left it had its failure reported by a ping.
    const bool failureReported = std::erase(webSocketTasks_, task) == 0;
    // The erase above runs before the container lookup, so even an unmapped task leaves the ping
    // list, and the timer can stop if the list is now empty.
    auto container = containerForTask(task.get());
    if (!container) {
        NerovaLogger::websocket().error("didCloseWithCode failed: no container found for task " + taskText(*task));
        invalidateTimer();
        return;
    }
    // The container's socket is cleared only if it is this task, so a newer socket from failover
    // is kept.
    if (container->webSocketTask() == task) container->setWebSocketTask(nullptr);
    auto handler = container->webSocketHandler();
    // Only a non-empty failure string counts as an error. A clean close with any close code takes
    // the event 3 path below.
    if (!failure.empty()) {
        // The client sees NSPOSIXErrorDomain 57. The close code and failure text sit in the
        // underlying error.
        auto error = std::make_shared<NRVError>("NSPOSIXErrorDomain", 57, "Socket is not connected");
        error->underlyingError = std::make_shared<NRVError>("websocket", code, failure);
        NerovaLogger::websocket().error("Failed to receive websocket message for task " + taskText(*task) +
                                        ". error=" + error->localizedDescription +
                                        " underlying=" + NSErrorExtensions::getNSUnderlyingErrorKeys(*error));
        if (handler && !failureReported) handler(4, nullptr, std::nullopt, std::nullopt, error);
        // The timer stops only if no socket remains in the list.
        invalidateTimer();
        // The client has heard of this failure already: the next session
        // opens the socket again (event 1) or, after the last, nothing more.
        webSocketFailed(task, container, error, task->cancelledByClient(), true);
        return;
    }
    // The reason is the server's text (up to 123 bytes of it).
    const std::string reasonText = reason.empty() ? "<none>" : platform::text::escapeOutsideText(reason);
    // After a clean close the timer keeps running if this was the last socket. The next tick then
    // finds no mapped socket and sends event 3 to every recorded handler.
    NerovaLogger::websocket().log("Websocket connection closed via session: " + task->session()->hashText() +
                                  " for task: " + taskText(*task) + " closeCode=" + std::to_string(code) +
                                  " reason=" + reasonText);
    // A clean close sends event 3 and tries no other session.
    if (handler) handler(3, nullptr, std::nullopt, std::nullopt, nullptr);
}

void NRVURLSessionHandler::sendPing() {
    bool anyMapped = false;
    // The loop runs over a copy of the list, so the list can change without disturbing the
    // iteration.
    auto tasks = webSocketTasks_;
    for (const auto& task : tasks) {
        auto container = containerForTask(task.get());
        if (!container) continue;
        // The ping goes to the container's current socket, which may differ from the listed task
        // after failover.
        auto socket = container->webSocketTask();
        if (!socket) continue;
        anyMapped = true;
        std::weak_ptr<NRVURLSessionHandler> weak = shared_from_this();
        const auto pongLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(pingInterval_.load()));
        // The pong deadline equals the ping interval: with 30 s, a pong later than 30 s is an
        // error.
        socket->sendPing(
            [weak, socket, container](const std::string& error) {
                // Only failures are acted on. A ping answered in time does nothing.
                if (error.empty()) return;
                auto self = weak.lock();
                if (!self) return;
                // After the messages the socket read before it failed.
                socket->deliveryTurns()->deliver([self, socket, container, error] {
                    // A socket fails once: a later ping's error, or the end
                    // of its connection, is not reported again.
                    if (std::erase(self->webSocketTasks_, socket) == 0) return;
                    // This runs only for the first failure of a socket, after its removal from the
                    // list succeeded.
                    NerovaLogger::websocket().error("Communication error with websocket server (task: " +
                                                    taskText(*socket) + "): " + error);
                    // A ping failure goes out as event 4 with the pong error text. didEnd later
                    // sees the socket gone from the list and does not report it again.
                    if (auto handler = container->webSocketHandler()) {
                        handler(4, nullptr, std::nullopt, std::nullopt, std::make_shared<NRVError>("websocket", 0, error));
                    }
                    // The timer stops only when this removal emptied the list.
                    self->invalidateTimer();
                });
            },
            pongLimit);
    }
    // When no listed task maps to a container with a socket, every handler gets event 3 and both
    // lists are cleared, so that case is reported once.
    if (!anyMapped) {
        NerovaLogger::websocket().log("No containers found. Close all terminal sessions and invalidate ping timer");
        for (const auto& handler : webSocketHandlers_) {
            if (handler) handler(3, nullptr, std::nullopt, std::nullopt, nullptr);
        }
        webSocketTasks_.clear();
        webSocketHandlers_.clear();
        invalidateTimer();
    }
}

void NRVURLSessionHandler::invalidateTimer() {
    // The list must be empty as well as the timer present, so one failed socket among several
    // leaves pings running.
    if (webSocketTasks_.empty() && pingTimer_) {
        pingTimer_->cancel();
        pingTimer_.reset();
    }
}

// Sends a text frame to the broker's current socket. It fails with code 1501 when the broker has
// no container or no open socket.
void NRVURLSessionHandler::send(const std::string& text, const std::string& brokerID, SendCompletion completion) {
    auto self = shared_from_this();
    taskQueue_->async([self, text, brokerID, completion] {
        auto container = self->lookUp(brokerID);
        auto socket = container ? container->webSocketTask() : nullptr;
        if (socket) {
            // The frame is queued at once; its completion may come from the
            // socket's own thread once the peer took it, and goes to the queue.
            std::weak_ptr<NRVURLSessionHandler> weak = self;
            // The completion is optional and, if given, receives nullptr or an error built from
            // the socket's error text.
            socket->sendText(text, [weak, completion](const std::string& error) {
                if (!completion) return;
                NRVErrorRef result = error.empty() ? nullptr : std::make_shared<NRVError>("websocket", 0, error);
                // While the handler lives, the completion runs on taskQueue_. Once the handler is
                // gone, it runs on whatever thread reported the send.
                if (auto handler = weak.lock()) {
                    handler->taskQueue_->async([completion, result] { completion(result); });
                } else {
                    completion(result);
                }
            });
            return;
        }
        auto error = streamError(1501, "WebSocket send failed because no active websocket task was found");
        // The log records the payload length in UTF-8 characters, not bytes, and omits the text
        // itself.
        NerovaLogger::websocket().error("send failed. broker=" + brokerID + " payloadLength=" +
                                        std::to_string(characterCount(text)) + " error=" + error->localizedDescription);
        // Without a socket, the completion runs directly on taskQueue_, inside this block.
        if (completion) completion(error);
    });
}

bool NRVURLSessionHandler::hasPingTimer() {
    bool has = false;
    // The timer is read on taskQueue_, where it is created and reset, so the read sees the queue's
    // view of it.
    taskQueue_->sync([&] { has = pingTimer_ != nullptr; });
    return has;
}

std::size_t NRVURLSessionHandler::webSocketTaskCount() {
    std::size_t count = 0;
    // The count is also read on taskQueue_, where webSocketTasks_ is changed.
    taskQueue_->sync([&] { count = webSocketTasks_.size(); });
    return count;
}
