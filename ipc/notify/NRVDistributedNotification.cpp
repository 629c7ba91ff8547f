/*
 * Delivers named notifications between processes: each NRVDistributedNotification object runs its
 * own XPC service, named with a fresh UUID, and registers the names it watches with one
 * process-wide notification map, which routes sent payloads to the services registered for them.
 * Subscribing, unsubscribing and incoming deliveries all run as tasks on the object's serial task
 * queue, the only place notifiers_ and the started flag change, while notifiers themselves run on
 * a separate delivery queue. Payloads travel as keyed archives: notify archives on the caller's
 * thread and the receiver unarchives before calling its notifier. The service starts on the first
 * subscription and stops once no notifier remains.
 */
#include "ipc/notify/NRVDistributedNotification.h"

#include <set>

#include "foundation/NRVQueueMonitor.h"
#include "foundation/NerovaLogger.h"
#include "ipc/notify/NRVDistributedNotificationProtocols.h"
#include "ipc/xpc/NRVKeyedArchive.h"
#include "ipc/xpc/NRVUUID.h"
#include "ipc/xpc/NRVXPCServiceHelper.h"
#include "platform/thread/Mutex.h"
#include "platform/memory/NoDestructor.h"
#include "platform/text/OutsideText.h"

using platform::dispatch::DispatchQueue;

namespace {

const NRVLogHandle& log() { return NerovaLogger::xpc(); }

}  // namespace

namespace {

// Lives for the process: senders and receivers anywhere may still use it at
// exit. Replaced only by a test's reset.
struct SharedMapSlot {
    // Guards map: every read and write of the slot takes it, so concurrent first uses see a single
    // map.
    platform::Mutex mutex;
    std::shared_ptr<NRVDistributedNotificationMap> map GUARDED_BY(mutex);
};

SharedMapSlot& sharedMapSlot() {
    static platform::NoDestructor<SharedMapSlot> slot;
    return *slot;
}

// The process's map when one is made, else null: letting go of names needs
// no map, and a fresh one would only start a service and connect to the
// updater while its caller ends.
std::shared_ptr<NRVDistributedNotificationMap> madeSharedNotificationMap() {
    SharedMapSlot& slot = sharedMapSlot();
    platform::MutexLock lock(slot.mutex);
    return slot.map;
}

}  // namespace

// The map is made and started under the slot's lock, so two threads asking at once get the same
// started map rather than two.
std::shared_ptr<NRVDistributedNotificationMap> NRVDistributedNotification::sharedNotificationMap() {
    SharedMapSlot& slot = sharedMapSlot();
    platform::MutexLock lock(slot.mutex);
    if (!slot.map) {
        slot.map = NRVDistributedNotificationMap::create();
        slot.map->start();
    }
    return slot.map;
}

// The map is moved out under the lock but stopped only after the lock is released, so callers of
// sharedNotificationMap are not held while it stops; the next such call makes a fresh map.
void NRVDistributedNotification::resetSharedNotificationMapForUnitTest() {
    std::shared_ptr<NRVDistributedNotificationMap> old;
    {
        SharedMapSlot& slot = sharedMapSlot();
        platform::MutexLock lock(slot.mutex);
        old = std::move(slot.map);
    }
    if (old) old->stopForUnitTest();
}

// Objects must be owned by a shared_ptr, because the subscribe and unsubscribe methods call
// shared_from_this.
std::shared_ptr<NRVDistributedNotification> NRVDistributedNotification::create() {
    return std::shared_ptr<NRVDistributedNotification>(new NRVDistributedNotification());
}

// The UUID gives each object its own service name, so separate objects do not register names under
// one service.
NRVDistributedNotification::NRVDistributedNotification()
    : uuid_(NRVUUIDString()),
      taskQueue_(DispatchQueue::createSerial("com.nerova.foundation.distributedNotification.taskqueue")),
      deliveryQueue_(DispatchQueue::createSerial("com.nerova.foundation.distributedNotification.deliveryqueue")),
      xpcServiceName_("com.nerova.NRVDistributedNotification_" + uuid_) {
    NRVQueueMonitor::monitorDispatchQueue(taskQueue_);
    NRVQueueMonitor::monitorDispatchQueue(deliveryQueue_);
}

NRVDistributedNotification::~NRVDistributedNotification() {
    // Only an existing map is used, so destruction does not create one; every name registered for
    // this object's service is dropped from it.
    if (auto map = madeSharedNotificationMap()) map->unregisterAllNotificationNamesForSubscriptionXPCName(xpcServiceName_);
    // Nothing is left to receive for: the service goes with its object.
    if (xpcServiceStarted_) NRVXPCServiceHelper::sharedHelper()->stopService(xpcServiceName_);
}

void NRVDistributedNotification::subscribeName(const std::string& name, Notifier notifier) {
    subscribeNames({name}, std::move(notifier));
}

void NRVDistributedNotification::subscribeNames(const std::vector<std::string>& names, Notifier notifier) {
    auto self = shared_from_this();
    // The task holds self, so the object lives until the task has run even if the caller lets go
    // of it meanwhile.
    taskQueue_->async([self, names, notifier = std::move(notifier)] {
        // Started before the names are registered, so the service exists by the time the map lists
        // it.
        self->startXPCService();
        const std::set<std::string> set(names.begin(), names.end());
        // Duplicates in names collapse in the set; a name subscribed again gets the newer
        // notifier.
        for (const auto& name : set) self->notifiers_[name] = notifier;
        sharedNotificationMap()->registerNotificationNames(set, self->xpcServiceName_);
    });
}

void NRVDistributedNotification::unsubscribeName(const std::string& name) { unsubscribeNames({name}); }

void NRVDistributedNotification::unsubscribeNames(const std::vector<std::string>& names) {
    auto self = shared_from_this();
    taskQueue_->async([self, names] {
        const std::set<std::string> set(names.begin(), names.end());
        for (const auto& name : set) self->notifiers_.erase(name);
        // Without a map nothing was ever registered, so there is nothing to unregister.
        if (auto map = madeSharedNotificationMap()) map->unregisterNotificationNames(set, self->xpcServiceName_);
        self->stopXPCServiceIfRequired();
    });
}

void NRVDistributedNotification::unsubscribeAllNames() {
    auto self = shared_from_this();
    taskQueue_->async([self] {
        self->notifiers_.clear();
        if (auto map = madeSharedNotificationMap())
            map->unregisterAllNotificationNamesForSubscriptionXPCName(self->xpcServiceName_);
        self->stopXPCServiceIfRequired();
    });
}

void NRVDistributedNotification::notify(const std::string& name, const NRVValue& payload) {
    NRVError error;
    // Archiving runs on the caller's thread; a payload that fails to archive is logged and nothing
    // is sent.
    auto raw = NRVKeyedArchive::archivedDataWithRootObject(payload, &error);
    if (!raw) {
        log().error("Failed to archive the payload of the notification '" + name + "'. Error: " +
                    error.localizedDescription);
        return;
    }
    sharedNotificationMap()->sendNotification(name, *raw);
}

void NRVDistributedNotification::notify(const std::string& name) { notify(name, NRVValue()); }

void NRVDistributedNotification::onSubscribedName(const std::string& name, std::function<void()> callback) {
    sharedNotificationMap()->onRegisteredNotificationName(name, std::move(callback));
}

void NRVDistributedNotification::startXPCService() {
    // Called only from task-queue tasks, so checking and setting the flag do not race.
    if (xpcServiceStarted_) return;
    log().log("Start notification receiving xpc service '" + xpcServiceName_ + "'.");
    // The handler holds only a weak reference, so the running service does not keep the object
    // alive; the destructor stops the service instead.
    std::weak_ptr<NRVDistributedNotification> weak = weak_from_this();
    auto receiver = std::make_shared<platform::xpc::ExportedObject>();
    receiver->on("notifyName:rawPayload:withReply:",
                 [weak](const platform::xpc::Values& args, const platform::xpc::Reply& reply) {
                     // Acknowledged before any notifier runs: a sender never waits for one.
                     reply({});
                     auto self = weak.lock();
                     // A message counts only with exactly two arguments and a string first; a
                     // second argument that is not plain data becomes an empty payload.
                     const std::string* name = args.size() == 2 ? args[0].asString() : nullptr;
                     const NRVData* raw = args.size() == 2 && args[1].plain() ? args[1].plain()->asData() : nullptr;
                     // Messages that arrive after the object is gone, or without a name, are
                     // dropped after the reply.
                     if (!self || !name) return;
                     // Moved onto the task queue because notifiers_ is read and written only
                     // there.
                     self->taskQueue_->async([self, name = *name, raw = raw ? *raw : NRVData()] {
                         self->notifyName(name, raw);
                     });
                 });
    NRVXPCServiceHelper::sharedHelper()->startService(xpcServiceName_, receiver, NRVDistributedNotificationXPCProtocol());
    xpcServiceStarted_ = true;
}

void NRVDistributedNotification::stopXPCServiceIfRequired() {
    if (!notifiers_.empty() || !xpcServiceStarted_) return;
    xpcServiceStarted_ = false;
    NRVXPCServiceHelper::sharedHelper()->stopService(xpcServiceName_);
    log().log("Stop notification receiving xpc service '" + xpcServiceName_ + "' since no more notifier(s) found.");
}

void NRVDistributedNotification::notifyName(const std::string& name, const NRVData& rawPayload) {
    auto it = notifiers_.find(name);
    if (it == notifiers_.end()) {
        // A name no one here observes is the sender's text only.
        log().error("Notifier for the notification '" + platform::text::escapeOutsideText(name) +
                    "' is not found. Ignore the message.");
        return;
    }
    // Copied so the delivery task needs nothing from notifiers_, which may change on the task
    // queue in the meantime.
    Notifier notifier = it->second;
    // Delivery has its own queue, so a slow notifier does not hold up subscription changes or
    // later incoming messages.
    deliveryQueue_->async([name, rawPayload, notifier] {
        NRVError error;
        NRVValue object = NRVKeyedArchive::unarchivedRootObject(rawPayload, &error);
        // Only a null result that carries an error domain is dropped; a null without one is
        // delivered as a null payload.
        if (object.isNull() && !error.domain.empty()) {
            log().error("Dropped the notification '" + name + "': its payload does not decode. Error: " +
                        error.localizedDescription);
            return;
        }
        notifier(name, object);
    });
}
