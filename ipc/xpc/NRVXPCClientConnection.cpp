/*
 * Keeps one shared connection to a named service for many registrants, each keyed by UUID, and
 * tells every registrant when a proxy becomes usable or is lost. Fields are changed in barrier
 * blocks on the concurrent taskQueue_ and read in plain or sync blocks there, while handler calls
 * go out on the serial statusUpdateQueue_. An attempt runs from startConnection through the
 * broker's endpoint lookup, openConnectionWithListenerEndpoint, the peer identity check and
 * verifyStatus to updateConnection, and a connecting time limit races it. Each attempt remembers
 * the attempt_ value it started with, and closeConnection bumps attempt_, so late callbacks of an
 * older attempt do nothing or close their own connections. Errors close everything and schedule
 * startConnection again after retryDelay_ seconds, and a registration notice for the service name
 * can bring that retry forward.
 */
#include "ipc/xpc/NRVXPCClientConnection.h"

#include <atomic>

#include "foundation/NRVQueueMonitor.h"
#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVNerovaXPCInterfaceProtocol.h"
#include "ipc/xpc/NRVXPCNotifications.h"
#include "ipc/trust/NRVXPCPeerTrust.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::dispatchTime;
using platform::dispatch::DISPATCH_TIME_NOW;
using platform::dispatch::NSEC_PER_MSEC;
using platform::dispatch::NSEC_PER_SEC;
using platform::xpc::Connection;
using platform::xpc::fullDescription;
using platform::xpc::Values;

namespace {
const NRVLogHandle& xpcLog() { return NerovaLogger::xpc(); }
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Both ends of an attempt run as the service's user and run the maker's code
// (NRVXPCPeerTrust::isServiceCode; a per-user agent's signature is its
// client's to check, with that client's own line). Two ends in one process
// are checked once.
bool isServiceItself(const std::string& name, const NRVXPCConnectionRef& control,
                     const NRVXPCConnectionRef& connection) {
    // Both users are checked first, so a per-user agent passes on the user check alone.
    if (!NRVXPCPeerTrust::isExpectedServiceUser(control, name) ||
        !NRVXPCPeerTrust::isExpectedServiceUser(connection, name))
        return false;
    if (NRVXPCPeerTrust::isPerUserAgentService(name)) return true;
    if (!NRVXPCPeerTrust::isServiceCode(control)) return false;
    // An equal audit token means both ends are one process, whose code was just checked through
    // control; otherwise the second end is checked on its own.
    return control->auditToken() == connection->auditToken() || NRVXPCPeerTrust::isServiceCode(connection);
}

// Initialised once to kConnectingLimitSeconds times 1000. It is read with load in startConnection
// and replaced by the test setter, which is why it is atomic.
std::atomic<std::int64_t>& connectingLimitMilliseconds() {
    static std::atomic<std::int64_t> limit{
        static_cast<std::int64_t>(NRVXPCClientConnection::kConnectingLimitSeconds) * 1000};
    return limit;
}

// "30", or "0.2" for a limit shorter than whole seconds.
std::string secondsText(std::int64_t milliseconds) {
    // Worked case for 200 ms: 200 / 1000 gives "0" and the rest is 200; "1200" loses its first
    // digit to give "200", the trailing zeros go to leave "2", and the result is "0.2". For 30000
    // ms the rest is 0 and the text stays "30".
    std::string text = std::to_string(milliseconds / 1000);
    if (std::int64_t rest = milliseconds % 1000) {
        // Adding 1000 keeps the leading zeros: a rest of 50 gives "1050", then "050", and finally
        // "0.05" once the trailing zero is stripped.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}
}  // namespace

void NRVXPCClientConnection::setConnectingLimitForUnitTest(std::chrono::milliseconds limit) {
    // Only attempts started after the store see the new limit; a timer already armed keeps the
    // limit it captured.
    connectingLimitMilliseconds().store(limit.count());
}

std::shared_ptr<NRVXPCClientConnection> NRVXPCClientConnection::initWithServiceName(const std::string& serviceName,
                                                                                    NRVXPCProtocol interface) {
    // Built into a shared_ptr from the start, because the methods rely on shared_from_this and
    // weak_from_this.
    std::shared_ptr<NRVXPCClientConnection> c(new NRVXPCClientConnection());
    c->serviceName_ = serviceName;
    c->interface_ = std::move(interface);
    // Concurrent, so sync reads can run side by side while barrier blocks give writers exclusive
    // access.
    c->taskQueue_ = DispatchQueue::createConcurrent("com.nerova.xpc.clienthelper.clientConnection.taskqueue");
    // Serial, so handler calls reach registrants one at a time, in the order they were queued.
    c->statusUpdateQueue_ = DispatchQueue::createSerial("com.nerova.xpc.clienthelper.clientConnection.statusUpdateQueue");
    NRVQueueMonitor::monitorDispatchQueue(c->taskQueue_);
    NRVQueueMonitor::monitorDispatchQueue(c->statusUpdateQueue_);
    // Seconds to wait before reconnecting after an error; see reconnectWithDelay.
    c->retryDelay_ = 10;
    c->connStatus_ = Disconnected;
    c->xpcBroker_ = std::make_shared<NRVNerovaXPCBroker>();
    return c;
}

NRVXPCClientConnection::~NRVXPCClientConnection() {
    // Nobody else holds this object any more: the fields are ours alone.
    for (NRVXPCConnectionRef* c : {&connection_, &controlConnection_}) {
        // Each handler is cleared before invalidate, so closing reports nothing back through
        // connectionErrorSoon.
        if (!*c) continue;
        (*c)->setInterruptionHandler(nullptr);
        (*c)->setInvalidationHandler(nullptr);
        (*c)->invalidate();
    }
    if (isNotificationObserverRegistered_) NRVXPCNotifications::removeObserver(observerToken_);
}

void NRVXPCClientConnection::registerWithUUID(const std::string& uuid, StatusHandler handler, RefusalHandler refused) {
    // A barrier, so the handler maps and connStatus_ change while no reader runs; mutable lets
    // refused be moved out of the capture.
    taskQueue_->asyncBarrier([self = shared_from_this(), uuid, handler = std::move(handler),
                              refused = std::move(refused)]() mutable {
        xpcLog().log("Register status handler for UUID " + quote(uuid) + " and service " + quote(self->serviceName_));
        // The first registrant starts listening for registration notices, and unregisterWithUUID
        // stops listening when the last one leaves.
        if (self->statusHandlers_.empty()) self->addNotificationObservers();
        // A repeated UUID replaces its earlier handler, so the count does not grow.
        self->statusHandlers_[uuid] = handler;
        // Registering again without a refusal handler drops any refusal handler the UUID had
        // before.
        if (refused) {
            self->refusalHandlers_[uuid] = std::move(refused);
        } else {
            self->refusalHandlers_.erase(uuid);
        }
        const std::string ids = "(UUID: " + uuid + ", Service name: " + self->serviceName_ + ")";
        const std::string count = "Current registered UUIDs: " + std::to_string(self->statusHandlers_.size()) +
                                  " for service " + quote(self->serviceName_);
        switch (self->connStatus_) {
            case Disconnected:
                xpcLog().log("Current XPC connection status is disconnected (" + std::to_string(self->connStatus_) +
                             "). " + ids);
                // Only Disconnected starts an attempt. Under Connecting the new handler simply
                // waits for the broadcast in updateConnection.
                self->startConnection();
                break;
            case Connected: {
                xpcLog().log("Existing XPC connection found. " + ids);
                xpcLog().log(count);
                // A registrant that arrives while connected gets the current proxy at once, on the
                // status queue like every other update.
                NRVXPCProxy proxy = self->connection_->remoteObjectProxy();
                std::string name = self->serviceName_;
                self->statusUpdateQueue_->async([handler, proxy, uuid, name] {
                    xpcLog().log("Update status to UUID " + quote(uuid) + " for service " + quote(name));
                    handler(proxy);
                });
                break;
            }
            case Connecting:
                xpcLog().log("XPC connection is being established. Waiting for connection. " + ids);
                xpcLog().log(count);
                break;
            default:
                xpcLog().error("Unexpected XPC connection status found (" + std::to_string(self->connStatus_) + "). " +
                               ids);
        }
    });
}

void NRVXPCClientConnection::unregisterWithUUID(const std::string& uuid) {
    taskQueue_->asyncBarrier([self = shared_from_this(), uuid] {
        // Erasing an unknown UUID changes nothing. Once no handler is left, the connection and any
        // pending attempt are closed, and the attempt_ bump turns their late replies into no-ops.
        self->statusHandlers_.erase(uuid);
        self->refusalHandlers_.erase(uuid);
        if (self->statusHandlers_.empty()) {
            xpcLog().log("Here are no status handlers for service " + quote(self->serviceName_));
            self->closeConnection();
            self->removeNotificationObservers();
        }
    });
}

// Returns once every block already queued on the task queue has run, and every status update those
// blocks queued has run too.
void NRVXPCClientConnection::drain() {
    // Task blocks queue status updates, never the other way round: the task
    // queue first, then what it queued.
    taskQueue_->syncBarrier([] {});
    statusUpdateQueue_->sync([] {});
}

// Returns null unless connected; reading inside the sync block gives a status and connection that
// belong together.
NRVXPCProxy NRVXPCClientConnection::remoteObjectProxy() {
    NRVXPCProxy proxy;
    taskQueue_->sync([&] {
        if (connStatus_ == Connected && connection_) {
            proxy = connection_->remoteObjectProxy();
        } else {
            xpcLog().log("XPC connection status is NOT connected (" + std::to_string(connStatus_) +
                         "). (Service name: " + serviceName_ + ")");
        }
    });
    return proxy;
}

// Unlike remoteObjectProxy, this calls the error block at once on the calling thread when there is
// no connection, and then returns a null proxy.
NRVXPCProxy NRVXPCClientConnection::remoteObjectProxyWithErrorHandler(ErrorBlock block) {
    NRVXPCProxy proxy;
    bool connected = false;
    taskQueue_->sync([&] {
        if (connStatus_ == Connected && connection_) {
            connected = true;
            proxy = connection_->remoteObjectProxyWithErrorHandler([block](const platform::Error& error) {
                if (block) block(error.description);
            });
        }
    });
    if (!connected && block) block("Cannot find a connection for the service '" + serviceName_ + "'.");
    return proxy;
}

std::size_t NRVXPCClientConnection::numberOfRegisteredClient() {
    std::size_t n = 0;
    taskQueue_->sync([&] { n = statusHandlers_.size(); });
    return n;
}

std::uint64_t NRVXPCClientConnection::connStatusForUnitTest() {
    std::uint64_t s = 0;
    taskQueue_->sync([&] { s = connStatus_; });
    return s;
}

void NRVXPCClientConnection::addNotificationObservers() {
    // Idempotent. The observer block holds only a weak reference, so it never keeps this object
    // alive.
    if (isNotificationObserverRegistered_) return;
    std::weak_ptr<NRVXPCClientConnection> weak = weak_from_this();
    observerToken_ = NRVXPCNotifications::addObserver(NRVXPCNotifications::kRegistered, [weak](const NRVDictionary& info) {
        if (auto self = weak.lock()) self->handleXPCServiceRegistered(info);
    });
    isNotificationObserverRegistered_ = true;
    xpcLog().log("Add notification observer(s).");
}

void NRVXPCClientConnection::removeNotificationObservers() {
    // Idempotent, so unregistering and then destroying the object removes the token once.
    if (!isNotificationObserverRegistered_) return;
    NRVXPCNotifications::removeObserver(observerToken_);
    isNotificationObserverRegistered_ = false;
    xpcLog().log("Removed all notification observer(s).");
}

// Runs inside a taskQueue_ barrier at each call site, since it writes connStatus_ and attempt_.
void NRVXPCClientConnection::startConnection() {
    xpcLog().log("Start to connect to the service " + quote(serviceName_) + ".");
    connStatus_ = Connecting;
    // This attempt's number. Each later callback compares it with attempt_ and does nothing once
    // closeConnection or a newer attempt has moved it on.
    const std::uint64_t attempt = ++attempt_;
    std::weak_ptr<NRVXPCClientConnection> weak = weak_from_this();
    // A broker or a service that never answers must not leave the connection
    // connecting for ever.
    const std::int64_t limit = connectingLimitMilliseconds().load();
    // Milliseconds times NSEC_PER_MSEC gives nanoseconds; for example, 200 ms becomes 200000000
    // ns.
    taskQueue_->after(dispatchTime(DISPATCH_TIME_NOW, limit * NSEC_PER_MSEC),
                      [weak, attempt, limit] {
                          auto self = weak.lock();
                          if (!self) return;
                          // The timer block is not a barrier itself, so it moves into one before
                          // reading attempt_ and connStatus_.
                          self->taskQueue_->asyncBarrier([self, attempt, limit] {
                              // If a reply came in time, the state is Connected; if an error came,
                              // attempt_ has been bumped. Either way the timeout does nothing.
                              if (self->attempt_ != attempt || self->connStatus_ != Connecting) return;
                              xpcLog().error("Connection to the service " + quote(self->serviceName_) +
                                             " did not complete within " + secondsText(limit) + " seconds.");
                              self->handlerConnectionError(attempt);
                          });
                      });
    xpcBroker_->requestListenerEndpointForService(
        serviceName_, [weak, attempt](std::optional<NRVXPCEndpoint> endpoint, std::optional<NRVXPCEndpoint> control,
                                      std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self) return;
            self->taskQueue_->asyncBarrier([self, attempt, endpoint, control, error] {
                if (self->attempt_ != attempt || self->connStatus_ != Connecting) return;
                // Both endpoints are required, and an empty error string counts as no error.
                if (endpoint && control && (!error || error->empty())) {
                    self->openConnectionWithListenerEndpoint(attempt, *endpoint, *control);
                    return;
                }
                xpcLog().error("Broker returned error or incorrect endpoint listeners. (Error: " + NRVXPCDescribe(error) +
                               ", Endpoint listener: " + NRVXPCDescribe(endpoint) + ", Control endpoint listener: " +
                               NRVXPCDescribe(control) + ", Serivce name: " + self->serviceName_ + ")");
                self->handlerConnectionError(attempt);
            });
        });
}

// Error callbacks arrive on transport queues; this moves the handling into a taskQueue_ barrier,
// where fields may be changed.
void NRVXPCClientConnection::connectionErrorSoon(std::uint64_t attempt) {
    taskQueue_->asyncBarrier([self = shared_from_this(), attempt] { self->handlerConnectionError(attempt); });
}

void NRVXPCClientConnection::refusedSoon(std::uint64_t attempt) {
    taskQueue_->asyncBarrier([self = shared_from_this(), attempt] {
        // Only the attempt under way speaks for the service.
        if (self->attempt_ != attempt) return;
        // Each registrant that supplied a refusal handler is told on the status queue, before the
        // attempt is closed and a retry is scheduled.
        for (const auto& [uuid, refused] : self->refusalHandlers_)
            self->statusUpdateQueue_->async([refused = refused] { refused(); });
        self->handlerConnectionError(attempt);
    });
}

void NRVXPCClientConnection::openConnectionWithListenerEndpoint(std::uint64_t attempt, const NRVXPCEndpoint& endpoint,
                                                                const NRVXPCEndpoint& controlEndpoint) {
    xpcLog().log("Open a XPC connection from listener endpoint for the service " + quote(serviceName_));
    // Two connections are built from the broker's endpoints: the service one speaks interface_,
    // and the control one only the status protocol.
    NRVXPCConnectionRef connection = Connection::createForEndpoint(endpoint);
    NRVXPCConnectionRef control = Connection::createForEndpoint(controlEndpoint);
    connection->setRemoteInterface(interface_);
    control->setRemoteInterface(NRVServiceStatusProtocol());

    std::weak_ptr<NRVXPCClientConnection> weak = weak_from_this();
    const std::string name = serviceName_;
    // Each handler keeps a weak reference and its attempt number, so an error after the client is
    // gone or after a newer attempt does nothing.
    auto onError = [weak, attempt](const char* what, const std::string& name) {
        return [weak, attempt, what, name] {
            xpcLog().log(std::string(what) + " (service: " + name + ")");
            if (auto self = weak.lock()) self->connectionErrorSoon(attempt);
        };
    };
    connection->setInterruptionHandler(onError("Interruption handler called.", name));
    connection->setInvalidationHandler(onError("Invalidation handler called.", name));
    control->setInterruptionHandler(onError("Control connection's interruption handler called.", name));
    control->setInvalidationHandler(onError("Control connection's invalidation handler called.", name));
    // Any process may have bound the endpoints the broker handed out: the
    // pair counts only when both ends are the service itself, and nothing
    // either end sends is decoded before that is known.
    connection->holdInputUntilPeerChecked();
    control->holdInputUntilPeerChecked();
    // Both ends are resumed before the check so their peer identity becomes known; their input
    // stays held until peerChecked.
    connection->resume();
    control->resume();
    xpcLog().log("Verify connection status for the service " + quote(name));

    // The check reads and may hash the peers' executables: on the control
    // connection's queue, not the task queue, which other callers wait on.
    control->queue()->async([weak, attempt, name, connection, control] {
        // Ends that were not reached fail the status call instead.
        if (!control->isInvalid() && !connection->isInvalid() && !isServiceItself(name, control, connection)) {
            xpcLog().error("Connection to " + quote(name) + " (pid: " + std::to_string(control->processIdentifier()) +
                           ") is not the expected service. Drop it.");
            // While the client is alive, the refusal goes through refusedSoon, whose
            // handlerConnectionError closes the pending pair; otherwise the pair is closed here,
            // handlers first.
            if (auto self = weak.lock()) {
                self->refusedSoon(attempt);
            } else {
                for (const auto& c : {connection, control}) {
                    c->setInterruptionHandler(nullptr);
                    c->setInvalidationHandler(nullptr);
                    c->invalidate();
                }
            }
            return;
        }
        connection->peerChecked();
        control->peerChecked();
        verifyStatus(weak, attempt, name, connection, control);
    });
    // The attempt's pair is kept in the fields' place only once it is verified;
    // remember it so that an error of this attempt closes it.
    pendingConnection_ = connection;
    pendingControlConnection_ = control;
}

void NRVXPCClientConnection::verifyStatus(const std::weak_ptr<NRVXPCClientConnection>& weak, std::uint64_t attempt,
                                          const std::string& name, const NRVXPCConnectionRef& connection,
                                          const NRVXPCConnectionRef& control) {
    // A failed status call, such as from an end that was never reached, becomes a connection error
    // of this attempt.
    auto proxy = control->remoteObjectProxyWithErrorHandler([weak, attempt, name](const platform::Error& error) {
        xpcLog().error("Connection to the service " + quote(name) + " is invalid. Error: " + fullDescription(error));
        if (auto self = weak.lock()) self->connectionErrorSoon(attempt);
    });
    // Until the status reply arrives the pair belongs to this attempt only: a
    // later attempt or a closed connection drops it.
    proxy->call("statusWithReply:", {}, [weak, attempt, name, connection, control](const Values&) {
        xpcLog().log("Connection to " + quote(name) + " (pid: " + std::to_string(control->processIdentifier()) +
                     ") is valid.");
        if (auto self = weak.lock()) {
            // updateConnection decides, inside a barrier, whether the attempt is still the current
            // one.
            self->updateConnection(attempt, connection, control);
        } else {
            for (const auto& c : {connection, control}) {
                c->setInterruptionHandler(nullptr);
                c->setInvalidationHandler(nullptr);
                c->invalidate();
            }
        }
    });
}

void NRVXPCClientConnection::updateConnection(std::uint64_t attempt, NRVXPCConnectionRef connection,
                                              NRVXPCConnectionRef control) {
    taskQueue_->asyncBarrier([self = shared_from_this(), attempt, connection, control] {
        if (self->attempt_ != attempt || self->connStatus_ != Connecting) {
            // Dropped attempt: its handlers are cleared first so that closing
            // it reports nothing.
            for (const auto& c : {connection, control}) {
                c->setInterruptionHandler(nullptr);
                c->setInvalidationHandler(nullptr);
                c->invalidate();
            }
            return;
        }
        xpcLog().log("Update connection and control connection for the service " + quote(self->serviceName_) + ".");
        // Status and fields are set before the broadcast, so a registerWithUUID after this barrier
        // takes the Connected branch and no registrant is missed.
        self->connStatus_ = Connected;
        self->connection_ = connection;
        self->controlConnection_ = control;
        // The pair now lives in connection_ and controlConnection_, so the pending fields stop
        // holding it.
        self->pendingConnection_.reset();
        self->pendingControlConnection_.reset();
        self->updateStatusToAllWithProxyObject(connection->remoteObjectProxy());
    });
}

void NRVXPCClientConnection::updateStatusToAllWithProxyObject(NRVXPCProxy proxy) {
    // A plain async block rather than a barrier, because it only reads statusHandlers_; it runs
    // after the barrier that queued it. A null proxy tells registrants that the service is lost.
    taskQueue_->async([self = shared_from_this(), proxy] {
        const std::string name = self->serviceName_;
        xpcLog().log("Send a proxy object " + quote(NRVXPCDescribe(proxy)) + " to all handlers (count: " +
                     std::to_string(self->statusHandlers_.size()) + ") for the service " + quote(name));
        for (const auto& [uuid, handler] : self->statusHandlers_) {
            // The handler and UUID are copied into each block, so later map changes do not affect
            // calls already queued.
            self->statusUpdateQueue_->async([proxy, uuid = uuid, handler = handler, name] {
                xpcLog().log("Send a proxy object " + quote(NRVXPCDescribe(proxy)) + " to a handler (UUID: " + uuid +
                             ") for the service " + quote(name));
                handler(proxy);
            });
        }
    });
}

void NRVXPCClientConnection::handlerConnectionError(std::uint64_t attempt) {
    // Errors of an attempt that was already closed or replaced change nothing.
    if (attempt != attempt_) return;
    xpcLog().error("Handle XPC connection error for the service " + quote(serviceName_));
    // Registrants get a null proxy only if they had been given a live one.
    if (connStatus_ == Connected) updateStatusToAllWithProxyObject(nullptr);
    closeConnection();
    // After retryDelay_ seconds, a new attempt starts only if the state is still Disconnected; a
    // registration notice may start one sooner.
    reconnectWithDelay(retryDelay_);
}

void NRVXPCClientConnection::closeConnection() {
    xpcLog().log("Close XPC connection for the service " + quote(serviceName_) + ".");
    // Handlers are cleared before invalidate, so closing reports nothing back through
    // connectionErrorSoon.
    auto close = [](NRVXPCConnectionRef& c, const char* line) {
        if (!c) return;
        if (line) xpcLog().log(line);
        c->setInterruptionHandler(nullptr);
        c->setInvalidationHandler(nullptr);
        c->invalidate();
        c.reset();
    };
    close(connection_, "Found a connection. Close it.");
    close(controlConnection_, "Found a control connection. Close it.");
    // Ends of an unverified attempt are closed the same way, without a log line.
    close(pendingConnection_, nullptr);
    close(pendingControlConnection_, nullptr);
    connStatus_ = Disconnected;
    // Whatever the closed attempt still reports is stale from now on.
    ++attempt_;
}

void NRVXPCClientConnection::reconnectWithDelay(std::uint64_t seconds) {
    const std::string name = serviceName_;
    xpcLog().log("Reconnect after " + std::to_string(seconds) + " seconds. (Service name: " + name + ")");
    std::weak_ptr<NRVXPCClientConnection> weak = weak_from_this();
    // Seconds times NSEC_PER_SEC: 10 gives 10000000000 ns, and 0 runs the block as soon as the
    // queue allows.
    taskQueue_->after(dispatchTime(DISPATCH_TIME_NOW, static_cast<std::int64_t>(seconds) * NSEC_PER_SEC), [weak, name] {
        auto self = weak.lock();
        if (!self) {
            xpcLog().log("Reconnection has been cancelled since self object is nil. (Service name: " + name + ")");
            return;
        }
        self->taskQueue_->asyncBarrier([self] {
            // The pending retry has now fired, so a new registration notice may schedule another
            // one.
            self->noticeRetryDue_ = false;
            // Overlapping retries collapse into one: the later one finds Connecting or Connected
            // and skips.
            if (self->connStatus_ == Disconnected) {
                xpcLog().log("XPC connection status is waiting for retry. Reconnection start. (Service name: " +
                             self->serviceName_ + ")");
                self->startConnection();
            } else {
                xpcLog().log("XPC connection status is NOT disconnected (" + std::to_string(self->connStatus_) +
                             "). Skip retrying. (Service name: " + self->serviceName_ + ")");
            }
        });
    });
}

void NRVXPCClientConnection::handleXPCServiceRegistered(const NRVDictionary& userInfo) {
    taskQueue_->asyncBarrier([self = shared_from_this(), userInfo] {
        const NRVValue* name = userInfo.find("registeredName");
        // Notices for other names, or notices without a string registeredName, are ignored.
        if (!name || !name->asString() || *name->asString() != self->serviceName_) return;
        // Nothing is done while connecting or connected, or while a notice-driven retry is already
        // pending.
        if (self->connStatus_ != Disconnected || self->noticeRetryDue_) return;
        const auto now = std::chrono::steady_clock::now();
        // Throttle: a notice arriving at least kNoticeRetryInterval after lastNoticeRetry_ retries
        // at once. A sooner one retries after 1 s and moves lastNoticeRetry_ forward by the
        // interval, so the next notice is measured from that later time.
        const bool atOnce = now - self->lastNoticeRetry_ >= kNoticeRetryInterval;
        self->noticeRetryDue_ = true;
        self->lastNoticeRetry_ = atOnce ? now : now + kNoticeRetryInterval;
        xpcLog().log("Received registered notification for the xpc service name " + quote(self->serviceName_) +
                     ", and currently disconnected status. " + (atOnce ? "Retry immediately." : "Retry in a second."));
        self->reconnectWithDelay(atOnce ? 0 : 1);
    });
}
