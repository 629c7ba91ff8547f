/*
 * Serves named protocols through anonymous listeners: each started service gets its own listener
 * plus a control listener under "<name>.control" that answers statusWithReply: with a version
 * string, and both sit in one table keyed by name that only taskQueue_ changes. Both endpoints go
 * to the broker in one post; posts of one name are spaced by kRepostInterval, folded together
 * while one is under way, retried after retryDelay_ on error, and redone when a registration
 * request or a broker-start notice arrives. A new connection goes from the listener's delegate to
 * peerCheckQueue_ for the signature checks, and is then admitted on taskQueue_ or invalidated. The
 * notification observers come with the first service and go once the table is empty.
 */
#include "ipc/xpc/NRVXPCServiceHelper.h"

#include <utility>

#include "foundation/NRVQueueMonitor.h"
#include "foundation/NSProcessInfoExtensions.h"
#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVNerovaXPCInterfaceProtocol.h"
#include "ipc/xpc/NRVXPCNotifications.h"
#include "ipc/trust/NRVXPCPeerTrust.h"
#include "platform/thread/Mutex.h"
#include "platform/memory/NoDestructor.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::dispatchTime;
using platform::dispatch::DISPATCH_TIME_NOW;
using platform::dispatch::NSEC_PER_MSEC;
using platform::xpc::ExportedObject;
using platform::xpc::Listener;
using platform::xpc::Reply;
using platform::xpc::Values;

namespace {
const NRVLogHandle& xpcLog() { return NerovaLogger::xpc(); }
// For example, "svc.a" gives "svc.a.control"; this key shares listeners_ with the service names.
std::string controlName(const std::string& serviceName) { return serviceName + "." + "control"; }
}  // namespace

namespace {

// Made once and never destroyed: listeners and retries may outlive main.
// Replaced only by a test's reset.
struct SharedHelperSlot {
    // Guards only the helper pointer; the helper's own state is guarded by its task queue.
    platform::Mutex mutex;
    std::shared_ptr<NRVXPCServiceHelper> helper GUARDED_BY(mutex);
};

// The function-local static is built once, on first use, even when several threads call at the
// same time.
SharedHelperSlot& sharedHelperSlot() {
    static platform::NoDestructor<SharedHelperSlot> slot;
    return *slot;
}

}  // namespace

// The constructor is private, so the helper is built with new rather than make_shared. The serial
// task queue orders every table change; the concurrent queue lets the checks of several peers run
// side by side.
std::shared_ptr<NRVXPCServiceHelper> NRVXPCServiceHelper::makeHelper() {
    auto h = std::shared_ptr<NRVXPCServiceHelper>(new NRVXPCServiceHelper());
    h->taskQueue_ = DispatchQueue::createSerial("com.nerova.xpc.broker.servicehelper.taskqueue");
    h->peerCheckQueue_ = DispatchQueue::createConcurrent("com.nerova.xpc.broker.servicehelper.peercheck");
    h->broker_ = std::make_shared<NRVNerovaXPCBroker>();
    NRVQueueMonitor::monitorDispatchQueue(h->taskQueue_);
    return h;
}

std::shared_ptr<NRVXPCServiceHelper> NRVXPCServiceHelper::sharedHelper() {
    SharedHelperSlot& slot = sharedHelperSlot();
    platform::MutexLock lock(slot.mutex);
    // Made lazily under the mutex, so concurrent first calls all get the same instance.
    if (!slot.helper) slot.helper = makeHelper();
    return slot.helper;
}

// The helper is taken out under the lock but torn down outside it, on its own task queue through
// sync, so this must not be called from that queue.
void NRVXPCServiceHelper::resetSharedHelperForUnitTest() {
    std::shared_ptr<NRVXPCServiceHelper> old;
    {
        SharedHelperSlot& slot = sharedHelperSlot();
        platform::MutexLock lock(slot.mutex);
        old = std::move(slot.helper);
    }
    // No helper was ever made: there is nothing to stop.
    if (!old) return;
    // Every listener, control ones included, is invalidated and the table is cleared, so that
    // removeNotificationObservers finds it empty and takes effect.
    old->taskQueue_->sync([&] {
        for (auto& [name, entry] : old->listeners_) {
            if (entry.listener) entry.listener->invalidate();
        }
        old->listeners_.clear();
        old->removeNotificationObservers();
    });
}

void NRVXPCServiceHelper::startService(const std::string& serviceName,
                                       std::shared_ptr<ExportedObject> handlerObject, NRVXPCProtocol protocol) {
    // The block holds the helper strongly until it runs. The control channel is started first, so
    // that the post below finds its endpoint. If the service listener cannot be made, that control
    // entry stays in the table without a service entry.
    taskQueue_->async([self = shared_from_this(), serviceName, handlerObject, protocol] {
        self->startControlChannelForService(serviceName);
        NRVXPCListenerRef listener = self->makeListener();
        if (!listener) return;
        Entry entry;
        entry.listener = listener;
        entry.interface = protocol;
        entry.handler = handlerObject;
        self->putEntry(serviceName, std::move(entry));
        // The service listener is resumed before its endpoint is posted.
        listener->resume();
        self->postEndpointForService(serviceName);
        self->addNotificationObservers();
        xpcLog().log("Start service '" + serviceName + "'");
    });
}

// The entry carries no interface or object: admitCheckedConnection hands each checked connection
// to connectionHandler, whose result decides it, and the helper does not resume the connection
// itself.
void NRVXPCServiceHelper::startService(const std::string& serviceName, ConnectionHandler connectionHandler) {
    taskQueue_->async([self = shared_from_this(), serviceName, connectionHandler] {
        self->startControlChannelForService(serviceName);
        NRVXPCListenerRef listener = self->makeListener();
        if (!listener) return;
        Entry entry;
        entry.listener = listener;
        entry.connHandler = connectionHandler;
        self->putEntry(serviceName, std::move(entry));
        listener->resume();
        self->postEndpointForService(serviceName);
        self->addNotificationObservers();
        xpcLog().log("Start service '" + serviceName + "' with connection handler");
    });
}

void NRVXPCServiceHelper::stopService(const std::string& serviceName) {
    // The control channel goes first. A service entry whose listener is null is left in the table,
    // and it then keeps the observers too.
    taskQueue_->async([self = shared_from_this(), serviceName] {
        self->stopControlChannelForService(serviceName);
        auto it = self->listeners_.find(serviceName);
        if (it != self->listeners_.end() && it->second.listener) {
            it->second.listener->invalidate();
            self->listeners_.erase(it);
        }
        self->removeNotificationObservers();
        xpcLog().log("Stop service '" + serviceName + "'");
    });
}

// Replies at once, on the caller's thread; this reply is what the client's liveness check on the
// control connection waits for.
void NRVXPCServiceHelper::statusWithReply(const std::function<void(const std::string&)>& reply) {
    reply(kNRVServiceStatusVersion);
}

// Returns null after logging when no listener can be made, and callers then give up. The delegate
// holds both the helper and the listener weakly, and it refuses the connection when either is
// gone.
NRVXPCListenerRef NRVXPCServiceHelper::makeListener() {
    platform::Error error;
    NRVXPCListenerRef listener = Listener::anonymous(&error);
    if (!listener) {
        xpcLog().error(error.description);
        return nullptr;
    }
    std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
    std::weak_ptr<Listener> weakListener = listener;
    listener->setDelegate([weak, weakListener](const NRVXPCConnectionRef& connection) {
        auto self = weak.lock();
        auto listener = weakListener.lock();
        return self && listener && self->shouldAcceptNewConnection(listener, connection);
    });
    return listener;
}

// A new entry starts with registered, posting and postAgain all false. A post still under way for
// the old listener later sees a different listener and leaves these flags alone.
void NRVXPCServiceHelper::putEntry(const std::string& name, Entry entry) {
    auto it = listeners_.find(name);
    // A replaced listener must stop accepting into the old handler.
    if (it != listeners_.end() && it->second.listener && it->second.listener != entry.listener)
        it->second.listener->invalidate();
    listeners_[name] = std::move(entry);
}

// The handler holds the helper weakly: once the helper is gone, the call gets no reply.
std::shared_ptr<ExportedObject> NRVXPCServiceHelper::statusObject() {
    auto object = std::make_shared<ExportedObject>();
    std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
    object->on("statusWithReply:", [weak](const Values&, const Reply& reply) {
        if (auto self = weak.lock()) self->statusWithReply([&](const std::string& v) { reply({v}); });
    });
    return object;
}

// isControl keeps this entry out of registration requests and broker-start reposts; its endpoint
// reaches the broker only with its service's post.
void NRVXPCServiceHelper::startControlChannelForService(const std::string& serviceName) {
    NRVXPCListenerRef listener = makeListener();
    if (!listener) return;
    Entry entry;
    entry.listener = listener;
    entry.interface = NRVServiceStatusProtocol();
    entry.handler = statusObject();
    entry.isControl = true;
    putEntry(controlName(serviceName), std::move(entry));
    listener->resume();
    xpcLog().log("Start control channel for service '" + serviceName + "'");
}

void NRVXPCServiceHelper::stopControlChannelForService(const std::string& serviceName) {
    auto it = listeners_.find(controlName(serviceName));
    if (it != listeners_.end()) {
        if (it->second.listener) it->second.listener->invalidate();
        listeners_.erase(it);
    }
    xpcLog().log("Stop control channel for service '" + serviceName + "'");
}

// The log names the control key, for example "svc.a.control"; with no entry found, the service is
// posted with no control endpoint.
std::optional<NRVXPCEndpoint> NRVXPCServiceHelper::controlListenerEndpointForService(const std::string& serviceName) {
    auto it = listeners_.find(controlName(serviceName));
    if (it == listeners_.end() || !it->second.listener) {
        xpcLog().error("Cannot find a control listener '" + controlName(serviceName) + "'");
        return std::nullopt;
    }
    return it->second.listener->endpoint();
}

// Stopped or registered names post nothing; while a post is under way or waiting, a further
// request only sets postAgain. Otherwise the send happens now or at lastPost plus kRepostInterval.
// For example, with the last post at 10.0 s and a request at 10.3 s, the wait is 0.7 s, 700000000
// ns. A first post has a default lastPost, so it is sent at once.
void NRVXPCServiceHelper::postEndpointForService(const std::string& serviceName) {
    auto it = listeners_.find(serviceName);
    if (it == listeners_.end()) {
        xpcLog().log("Service '" + serviceName + "' is stopped. Stop posting listener endpoint.");
        return;
    }
    if (it->second.registered) {
        xpcLog().log("Service '" + serviceName + "' is already registered.");
        return;
    }
    if (it->second.posting) {
        it->second.postAgain = true;
        return;
    }
    it->second.posting = true;
    const auto due = it->second.lastPost + kRepostInterval;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
        std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
        // posting stays true for the whole wait, so requests made meanwhile fold into this send.
        taskQueue_->after(dispatchTime(DISPATCH_TIME_NOW, wait), [weak, serviceName] {
            if (auto self = weak.lock()) self->sendEndpointForService(serviceName);
        });
        return;
    }
    sendEndpointForService(serviceName);
}

// If the service stopped during the wait, nothing is sent.
void NRVXPCServiceHelper::sendEndpointForService(const std::string& serviceName) {
    auto it = listeners_.find(serviceName);
    if (it == listeners_.end()) {
        xpcLog().log("Service '" + serviceName + "' is stopped. Stop posting listener endpoint.");
        return;
    }
    // Stamped when the post is sent, not when it is answered, so the interval counts from the
    // send.
    it->second.lastPost = std::chrono::steady_clock::now();
    const NRVXPCListenerRef listener = it->second.listener;
    std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
    // The broker may answer on any thread, so the reply hops onto taskQueue_ before it touches the
    // table.
    broker_->postListenerEndpoint(
        listener->endpoint(), controlListenerEndpointForService(serviceName), serviceName,
        [weak, serviceName, listener](std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self) return;
            self->taskQueue_->async([self, serviceName, listener, error] {
                auto it = self->listeners_.find(serviceName);
                // The entry may have been replaced while its post was under way.
                const bool same = it != self->listeners_.end() && it->second.listener == listener;
                bool again = false;
                if (same) {
                    it->second.posting = false;
                    again = std::exchange(it->second.postAgain, false);
                }
                // A missing or empty error string both count as success.
                if (!error || error->empty()) {
                    xpcLog().log("Successfully post listener endpoint for the service '" + serviceName + "'");
                    if (!same) return;
                    // Asked again while this post was under way: the broker
                    // may have started anew after it took this one.
                    it->second.registered = !again;
                    if (again) self->postEndpointForService(serviceName);
                    return;
                }
                xpcLog().error("Failed to post listener endpoint for the service '" + serviceName +
                               "'. Error: " + *error);
                // A failure with a request made meanwhile reposts now, subject to the interval,
                // instead of waiting for retryDelay_.
                if (again) {
                    self->postEndpointForService(serviceName);
                    return;
                }
                // With the default of 30000 ms, the retry is due after 30000 × 1000000 = 3e10 ns.
                // It also runs when the entry was replaced, and it then posts whatever entry holds
                // the name by then.
                std::weak_ptr<NRVXPCServiceHelper> weakAgain = self;
                self->taskQueue_->after(
                    dispatchTime(DISPATCH_TIME_NOW, static_cast<std::int64_t>(self->retryDelay_.count()) * NSEC_PER_MSEC),
                    [weakAgain, serviceName] {
                        auto helper = weakAgain.lock();
                        if (!helper) {
                            xpcLog().log("Retry of posting the service '" + serviceName +
                                         "' has been cancelled since the helper is gone.");
                            return;
                        }
                        helper->postEndpointForService(serviceName);
                    });
            });
        });
}

// Runs only once while the flag is set. The callbacks hold the helper weakly and hop onto
// taskQueue_, so the handlers run in order with every table change.
void NRVXPCServiceHelper::addNotificationObservers() {
    if (notificationObserverRegistered_) return;
    std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
    registrationObserver_ =
        NRVXPCNotifications::addObserver(NRVXPCNotifications::kRegistration, [weak](const NRVDictionary& info) {
            if (auto self = weak.lock()) self->taskQueue_->async([self, info] { self->handleRegistrationRequest(info); });
        });
    serverDidStartObserver_ =
        NRVXPCNotifications::addObserver(NRVXPCNotifications::kServerDidStart, [weak](const NRVDictionary&) {
            if (auto self = weak.lock()) self->taskQueue_->async([self] { self->handleServerDidStart(); });
        });
    notificationObserverRegistered_ = true;
    xpcLog().log("Added notification observer.");
}

void NRVXPCServiceHelper::removeNotificationObservers() {
    // Observers stay while any entry, control or service, remains.
    if (!notificationObserverRegistered_ || !listeners_.empty()) return;
    NRVXPCNotifications::removeObserver(registrationObserver_);
    NRVXPCNotifications::removeObserver(serverDidStartObserver_);
    notificationObserverRegistered_ = false;
    xpcLog().log("Removed notification observer since there are no more listeners.");
}

// Only a string "requestName" naming a service entry counts; unknown names and control channels
// are ignored.
void NRVXPCServiceHelper::handleRegistrationRequest(const NRVDictionary& userInfo) {
    const NRVValue* requested = userInfo.find("requestName");
    if (!requested || !requested->asString()) return;
    const std::string name = *requested->asString();
    auto it = listeners_.find(name);
    if (it == listeners_.end() || !it->second.listener || it->second.isControl) return;
    ++registrationRequests_;
    // A request while a post is under way or due is folded into it: only
    // one that starts a post is worth a line.
    if (it->second.registered) xpcLog().log("Received service update request for '" + name + "'");
    // Clearing registered lets postEndpointForService past its already-registered check.
    it->second.registered = false;
    postEndpointForService(name);
}

void NRVXPCServiceHelper::handleServerDidStart() {
    // Each name keeps its own kRepostInterval, so a burst of notices costs every service at most
    // one post per interval.
    ++serverDidStartNotices_;
    std::vector<std::string> names;
    bool startsAPost = false;
    // Only control channels are skipped, whatever the services are called.
    for (auto& [name, entry] : listeners_) {
        if (entry.isControl) continue;
        startsAPost = startsAPost || entry.registered;
        entry.registered = false;
        names.push_back(name);
    }
    if (startsAPost)
        xpcLog().log("Received Service Manager started notification. Re-register all listener endpoints.");
    for (const auto& name : names) postEndpointForService(name);
}

// Runs on the listener's queue and reads the table through a sync on taskQueue_. It returns false
// only when the listener is unknown or invalid; otherwise it returns true at once, and the check
// decides the connection later.
bool NRVXPCServiceHelper::shouldAcceptNewConnection(const NRVXPCListenerRef& listener,
                                                    const NRVXPCConnectionRef& connection) {
    std::optional<std::string> serviceName;
    taskQueue_->sync([&] { serviceName = serviceNameOfListener(listener); });
    if (!serviceName) return false;
    // The checks read the peer's files and may take long: they run beside
    // the checks of other peers, never on the listener's queue or the task
    // queue, which serve them. The connection reads nothing until it is
    // resumed, and is invalidated when it is refused.
    std::weak_ptr<NRVXPCServiceHelper> weak = weak_from_this();
    // The peer-check block holds the helper strongly only while it runs; if the helper is gone,
    // the connection is invalidated.
    peerCheckQueue_->async([weak, listener, connection, name = *serviceName] {
        auto self = weak.lock();
        bool accepted = self && self->isPeerTrusted(connection, name);
        if (accepted) {
            accepted = false;
            // Looking up the service and admitting the connection both happen in one block on
            // taskQueue_, so no table change can come between them.
            self->taskQueue_->sync([&] { accepted = self->admitCheckedConnection(listener, connection); });
        }
        if (!accepted) connection->invalidate();
    });
    return true;
}

// A linear scan; an invalidated listener is treated as unknown.
std::optional<std::string> NRVXPCServiceHelper::serviceNameOfListener(const NRVXPCListenerRef& listener) {
    for (const auto& [name, e] : listeners_)
        if (e.listener == listener && !listener->isInvalid()) return name;
    return std::nullopt;
}

// The test hook runs first. Both the signature-type check and the hardened-runtime entitlement
// check must pass for the peer to be let in.
bool NRVXPCServiceHelper::isPeerTrusted(const NRVXPCConnectionRef& connection, const std::string& serviceName) {
    const int pid = connection->processIdentifier();
    std::function<void(int)> hook;
    {
        platform::MutexLock lock(peerCheckHookMutex_);
        hook = peerCheckHook_;
    }
    if (hook) hook(pid);
    // For the log only: the decision rests on the checks below.
    NSProcessInfoExtensions::processInfoForPid(
        pid, [&](pid_t, std::uint32_t ruid, std::uint32_t, const std::optional<std::string>&,
                 const std::optional<NRVDate>&, const std::optional<std::string>& error) {
            if (error) {
                xpcLog().error("Error to get process information for pid: " + std::to_string(pid));
                return;
            }
            xpcLog().log("Received a new connection from pid: " + std::to_string(pid) + ", username: " +
                         NSProcessInfoExtensions::posixNameForUid(ruid).value_or("(null)") + ", for service: '" +
                         serviceName + "'");
        });
    // A failed signature check is logged with the pid, and the entitlement check is then skipped.
    if (!NRVXPCPeerTrust::isNerovaSignTypeForConnection(connection)) {
        xpcLog().error("Invalid codesign detected for pid '" + std::to_string(pid) + "', drop the xpc connection.");
        return false;
    }
    return NRVXPCPeerTrust::areHardenRuntimeEntitlementsValid(connection);
}

// Each connection gets one of two paths: a connection handler, which decides by itself, or the
// entry's interface and exported object, after which the helper resumes it.
bool NRVXPCServiceHelper::admitCheckedConnection(const NRVXPCListenerRef& listener,
                                                 const NRVXPCConnectionRef& connection) {
    // The service may have stopped or been replaced while the peer was checked.
    auto serviceName = serviceNameOfListener(listener);
    if (!serviceName) return false;
    // at() finds the key here, since serviceNameOfListener just returned it within the same
    // taskQueue_ block.
    const Entry& entry = listeners_.at(*serviceName);
    if (entry.connHandler) {
        xpcLog().info("Found a connection handler for service '" + *serviceName + "'");
        return entry.connHandler(connection);
    }
    xpcLog().log("Found a handler object for service '" + *serviceName + "'");
    connection->setExportedInterface(entry.interface);
    connection->setExportedObject(entry.handler);
    connection->resume();
    return true;
}

// This accessor and the counters below read through a sync on taskQueue_, so their values match
// one moment of the table; they must not be called on that queue.
std::map<std::string, bool> NRVXPCServiceHelper::listenerTableForUnitTest() {
    std::map<std::string, bool> table;
    taskQueue_->sync([&] {
        for (const auto& [name, e] : listeners_) table[name] = e.registered;
    });
    return table;
}

std::uint64_t NRVXPCServiceHelper::brokerStartNoticesForUnitTest() {
    std::uint64_t n = 0;
    taskQueue_->sync([&] { n = serverDidStartNotices_; });
    return n;
}

std::uint64_t NRVXPCServiceHelper::registrationRequestsForUnitTest() {
    std::uint64_t n = 0;
    taskQueue_->sync([&] { n = registrationRequests_; });
    return n;
}

void NRVXPCServiceHelper::setRetryDelayForUnitTest(std::chrono::milliseconds delay) {
    // retryDelay_ is read when a failed post schedules its retry, so the new value applies only to
    // later retries.
    taskQueue_->sync([&] { retryDelay_ = delay; });
}

void NRVXPCServiceHelper::setPeerCheckHookForUnitTest(std::function<void(int pid)> hook) {
    // The hook is guarded by its own mutex because peer checks read it on peerCheckQueue_, not on
    // taskQueue_.
    platform::MutexLock lock(peerCheckHookMutex_);
    peerCheckHook_ = std::move(hook);
}

std::optional<NRVXPCEndpoint> NRVXPCServiceHelper::listenerEndpointForUnitTest(const std::string& name) {
    std::optional<NRVXPCEndpoint> endpoint;
    taskQueue_->sync([&] {
        auto it = listeners_.find(name);
        if (it != listeners_.end() && it->second.listener) endpoint = it->second.listener->endpoint();
    });
    return endpoint;
}
