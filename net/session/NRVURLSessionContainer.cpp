/*
 * Keeps one broker's ordered list of URL sessions, each with the broker configuration it was built
 * from, and chooses which session a request tries next. A request starts on firstSession and asks
 * nextSession after each failure. Flags taken from the added configurations decide whether a
 * failed session is moved to the discarded list or reset. reportSuccessForSession resets every
 * session after the one that succeeded. Session and task state sit behind one recursive lock taken
 * through withStateLock, handlers and the web-socket task behind a separate mutex, and tasks are
 * held only weakly.
 */
#include "net/session/NRVURLSessionContainer.h"

#include <algorithm>

#include "foundation/NRVDispatchExtensions.h"
#include "foundation/NRVQueueMonitor.h"
#include "foundation/NerovaLogger.h"
#include "net/session/NRVWebSocketTask.h"
#include "net/url/NRVLogRedaction.h"
#include "platform/text/OutsideText.h"
#include "platform/thread/Mutex.h"
#include "platform/thread/RecursiveMutex.h"

namespace {

const NRVLogHandle& log() { return NerovaLogger::session(); }
// Debug records are dropped unless a sink takes them: skip building them.
bool debugging() { return log().isEnabled(platform::log::Level::Debug); }

// A null session is shown as the hash text of 0, so log lines stay well formed when no session was
// found.
std::string hashOf(const NRVURLSessionRef& session) { return NRVURLSession::hashText(session ? session->hash() : 0); }

// Returns the position of `session` in `list`, or list.size() when it is absent (also for an empty
// list); callers compare against size() before indexing. With {A,B,C}, C gives 2 and an unknown D
// gives 3.
std::size_t indexOf(const std::vector<NRVURLSessionRef>& list, const NRVURLSessionRef& session) {
    auto it = std::find(list.begin(), list.end(), session);
    return static_cast<std::size_t>(it - list.begin());
}

}  // namespace

// The initial configuration is only stored; sessions arrive later through addSession. The serial
// task queue made here runs only the cancellation sweeps of terminateAllAvailableTasks.
NRVURLSessionContainer::NRVURLSessionContainer(NRVURLBrokerConfigurationRef initialConfiguration)
    : initialConfiguration_(std::move(initialConfiguration)),
      taskQueue_(platform::dispatch::DispatchQueue::createSerial("com.nerova.nrvurlsession.container.taskqueue")) {
    NRVQueueMonitor::monitorDispatchQueue(taskQueue_);
}

// The empty sync waits for every block already queued to finish before members are torn down. It
// is skipped on the queue's own thread, where a sync would wait for itself.
NRVURLSessionContainer::~NRVURLSessionContainer() {
    // Blocks queued by addTask and terminateAllAvailableTasks use `this`.
    if (!taskQueue_->isCurrent()) taskQueue_->sync([] {});
    // Discarded sessions are finished as well as live ones, since nextSession moves them out of
    // sessions_ without invalidating them.
    for (const auto& session : invalidSessions_) session->finishTasksAndInvalidate();
    for (const auto& session : sessions_) session->finishTasksAndInvalidate();
    // A push stream or web socket must not outlive the broker's container:
    // nobody would hear of it any more.
    for (const auto& weak : availableTasks_) {
        // Expired entries lock to null and are skipped; only stream-kind tasks are cancelled here,
        // and other tasks are left to their sessions' finishTasksAndInvalidate.
        auto task = weak.lock();
        if (task && task->kind() == NRVURLSessionTask::Kind::kStream) task->cancel();
    }
    // The socket is moved out under the handlers mutex and cancelled after the lock is released,
    // so its cancel call never runs with that mutex held.
    std::shared_ptr<NRVWebSocketTask> socket;
    {
        platform::MutexLock lock(handlersMutex_);
        socket = std::move(webSocketTask_);
    }
    if (socket) socket->cancelWithCloseCode(NRVWebSocketTask::kGoingAway, "");
}

// Session lists, the configuration map, both flags, lastSuccessfulSession_ and availableTasks_ are
// read and written under this lock. It is recursive, so a block may call another method of the
// container that locks again.
void NRVURLSessionContainer::withStateLock(const std::function<void()>& block) {
    platform::RecursiveMutexLock lock(stateMutex_);
    block();
}

void NRVURLSessionContainer::addSession(const NRVURLSessionRef& session,
                                        const NRVURLBrokerConfigurationRef& configuration) {
    // Configurations are keyed by session hash. Adding a session with an existing hash replaces
    // its configuration but appends the session to sessions_ a second time. Nothing here clears
    // the two flags, so one configuration asking for discard or smart reset turns it on for the
    // whole container.
    withStateLock([&]() REQUIRES(stateMutex_) {
        sessionConfigType_[session->hash()] = configuration;
        sessions_.push_back(session);
        if (debugging()) log().debug("container::addSession(session " + hashOf(session) + ")");
        if (configuration && configuration->discardIfInvalid()) discardInvalidSession_ = true;
        if (configuration && configuration->enableSmartReset()) enableSmartReset_ = true;
    });
}

// A null session returns an empty reference without locking. A session never added, or one whose
// entry nextSession erased on discarding it, also gives an empty reference.
NRVURLBrokerConfigurationRef NRVURLSessionContainer::findConfigurationForSession(const NRVURLSessionRef& session) {
    NRVURLBrokerConfigurationRef found;
    if (!session) return found;
    withStateLock([&]() REQUIRES(stateMutex_) {
        auto it = sessionConfigType_.find(session->hash());
        if (it != sessionConfigType_.end()) found = it->second;
    });
    return found;
}

// The front of sessions_ is where every request starts; an empty container gives null, logged as
// hash 0.
NRVURLSessionRef NRVURLSessionContainer::firstSession() {
    NRVURLSessionRef first;
    withStateLock([&]() REQUIRES(stateMutex_) {
        if (!sessions_.empty()) first = sessions_.front();
    });
    if (debugging()) log().debug("Acquired 'firstSession' on container's serial taskQueue: " + hashOf(first) + ", index 0");
    return first;
}

// Blocks the calling thread until the reset's completion leaves the group. The group is entered
// before the reset starts, so a completion that runs at once cannot leave it before it was
// entered.
void NRVURLSessionContainer::resetSessionAndWait(const NRVURLSessionRef& session) {
    auto group = platform::dispatch::DispatchGroup::create();
    dispatch_group_safe_enter(group);
    session->resetWithCompletionHandler([group] { dispatch_group_safe_leave(group); });
    dispatch_group_safe_wait(group, platform::dispatch::DISPATCH_TIME_FOREVER);
}

// Returns the session after `failed`, or null when `failed` is last or unknown. A session
// discarded earlier maps back to the front of the list, so a request still holding it restarts
// from the first session. With discard on, `failed` leaves sessions_ and its configuration entry
// and joins invalidSessions_. Otherwise, with smart reset on, it is reset only if it was the last
// session that succeeded. Example: sessions {A,B,C}, failed B gives index 1 and next C; with
// discard on the list becomes {A,C}.
NRVURLSessionRef NRVURLSessionContainer::nextSession(const NRVURLSessionRef& failed) {
    if (debugging()) log().debug("Entering nextSession() for session " + hashOf(failed));
    NRVURLSessionRef next;
    bool resetFailed = false;
    withStateLock([&]() REQUIRES(stateMutex_) {
        if (debugging()) log().debug("Executing nextSession() block on container's serial taskQueue for session " + hashOf(failed));
        if (std::find(invalidSessions_.begin(), invalidSessions_.end(), failed) != invalidSessions_.end()) {
            next = sessions_.empty() ? nullptr : sessions_.front();
            if (debugging()) log().debug("Session " + hashOf(failed) + " was discarded; acquiring first session as next session: " +
                        hashOf(next) + ", index 0");
            return;
        }
        const std::size_t i = indexOf(sessions_, failed);
        if (debugging()) log().debug("Current session " + hashOf(failed) + " index: " + std::to_string(i));
        if (debugging()) log().debug("Session container session count: " + std::to_string(sessions_.size()));
        // Index equal to size means `failed` is not in the list; index + 1 equal to size means it
        // was the last one. In both cases next stays null and nothing is discarded or reset.
        if (i >= sessions_.size() || i + 1 == sessions_.size()) {
            if (debugging()) log().debug("No next session available - end of container reached");
            return;
        }
        // `next` is read before the erase below, which shifts every later session down by one.
        next = sessions_[i + 1];
        if (debugging()) log().debug("Acquired next session in container: " + hashOf(next) + ", index " + std::to_string(i + 1));
        if (discardInvalidSession_) {
            auto configuration = sessionConfigType_[failed->hash()];
            log().log("Discarding invalid URL session: " + (configuration ? configuration->description() : "(null)"));
            sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
            invalidSessions_.push_back(failed);
            sessionConfigType_.erase(failed->hash());
        } else if (enableSmartReset_) {
            if (debugging()) log().debug("Last successful session = " + hashOf(lastSuccessfulSession_));
            if (failed == lastSuccessfulSession_) {
                if (debugging()) log().debug("Last successful session was this failed session, " + hashOf(failed) + " - will be reset");
                // This only records the choice; the reset itself runs after the lock is released.
                resetFailed = true;
            } else {
                if (debugging()) log().debug("Last successful session was NOT this failed session, " + hashOf(failed) +
                            " - will not be reset");
            }
        }
    });
    // The reset runs outside the lock: its completion may come from another
    // thread that calls into this container before it leaves the group.
    if (resetFailed) {
        if (debugging()) log().debug("Resetting session " + hashOf(failed) + " due to failure");
        resetSessionAndWait(failed);
    }
    if (debugging()) log().debug("Exiting nextSession()");
    if (next && debugging()) log().debug("Next session acquired: " + hashOf(next));
    return next;
}

// Works only with smart reset on. When `session` differs from the last recorded success, every
// session after it in the list is reset, all resets are awaited, and `session` becomes the last
// success. Example: sessions {A,B,C,D} and success on B reset C and D and leave A and B alone. A
// session not in the list is still recorded as the last success, but nothing is reset. A repeated
// success for the same session does nothing.
void NRVURLSessionContainer::reportSuccessForSession(const NRVURLSessionRef& session) {
    if (debugging()) log().debug("Entering reportSuccessForSession() for session " + hashOf(session));
    bool smart = false;
    withStateLock([&]() REQUIRES(stateMutex_) { smart = enableSmartReset_; });
    if (smart) {
        bool changed = false;
        std::optional<std::size_t> found;
        std::vector<NRVURLSessionRef> later;
        withStateLock([&]() REQUIRES(stateMutex_) {
            if (debugging()) log().debug("Executing reportSuccessForSession() block on container's serial taskQueue for session " +
                        hashOf(session));
            if (session == lastSuccessfulSession_) {
                if (debugging()) log().debug("Last successful session: no change; remains session " + hashOf(session));
                return;
            }
            changed = true;
            const std::size_t i = indexOf(sessions_, session);
            if (i < sessions_.size()) {
                if (debugging()) log().debug("Will reset all subsequent sessions in session container: [" + std::to_string(i) + "," +
                            std::to_string(sessions_.size() - 1) + "]");
                found = i;
                // The later sessions are copied out so their resets can be started and awaited
                // without holding the state lock.
                later.assign(sessions_.begin() + static_cast<std::ptrdiff_t>(i) + 1, sessions_.end());
            }
        });
        if (changed) {
            // As in nextSession(), the resets are waited for outside the lock.
            if (found) {
                auto group = platform::dispatch::DispatchGroup::create();
                for (std::size_t k = 0; k < later.size(); ++k) {
                    if (debugging()) log().debug("Resetting session " + hashOf(later[k]) + ", index " + std::to_string(*found + 1 + k));
                    // Each reset enters the group before it starts, so the wait below returns only
                    // after every completion has left.
                    dispatch_group_safe_enter(group);
                    later[k]->resetWithCompletionHandler([group] { dispatch_group_safe_leave(group); });
                }
                dispatch_group_safe_wait(group, platform::dispatch::DISPATCH_TIME_FOREVER);
                if (debugging()) log().debug("Subsequent sessions reset");
            }
            // The new last success is recorded only after every reset has completed.
            withStateLock([&]() REQUIRES(stateMutex_) { lastSuccessfulSession_ = session; });
            if (debugging()) log().debug("New last successful session set - " + hashOf(session));
        }
    }
    if (debugging()) log().debug("Leaving reportSuccessForSession() for session " + hashOf(session));
}

void NRVURLSessionContainer::addTask(const NRVURLSessionTaskRef& task) {
    // Under the lock a synchronous insert costs no more than queuing one,
    // and a hasTask() that follows sees the task.
    addTaskSynchronously(task);
}

void NRVURLSessionContainer::addTaskSynchronously(const NRVURLSessionTaskRef& task) {
    withStateLock([&]() REQUIRES(stateMutex_) {
        // Expired entries are pruned on every insert, so the list holds only tasks still alive
        // plus those added since; a task added twice is listed twice.
        std::erase_if(availableTasks_, [](const auto& w) { return w.expired(); });
        availableTasks_.push_back(task);
    });
}

// Only live entries are compared by raw pointer; an expired entry locks to null and never matches.
bool NRVURLSessionContainer::hasTask(const NRVURLSessionTask* task) {
    bool found = false;
    withStateLock([&]() REQUIRES(stateMutex_) {
        for (const auto& weak : availableTasks_) {
            auto held = weak.lock();
            if (held && held.get() == task) found = true;
        }
    });
    return found;
}

// Returns at once; the sweep runs later on the task queue. Live tasks are copied out under the
// state lock and handled after it is released. Only running tasks are cancelled, but a log line is
// written for each live task. The weak list itself is left as it is.
void NRVURLSessionContainer::terminateAllAvailableTasks() {
    taskQueue_->async([this] {
        std::vector<NRVURLSessionTaskRef> tasks;
        {
            platform::RecursiveMutexLock lock(stateMutex_);
            for (const auto& weak : availableTasks_) {
                if (auto task = weak.lock()) tasks.push_back(std::move(task));
            }
        }
        for (const auto& task : tasks) {
            if (task->state() == NRVURLSessionTask::State::kRunning) task->cancel();
            log().log("Cancelled task: " + NRVURLSession::hashText(task->taskIdentifier()));
        }
    });
}

// Builds proxyUsageDescription and brokerConfigType for the session's stored configuration, plus
// customProxyDetails for custom and message-relay types. A session with no stored configuration is
// handled as type 0.
NRVDictionary NRVURLSessionContainer::proxyDetailsForSession(const NRVURLSessionRef& session) {
    NRVURLBrokerConfigurationRef configuration = findConfigurationForSession(session);
    NRVDictionary details;
    const std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
    if (type == NRVURLBrokerConfiguration::kSystemConfiguration) {
        details.set("proxyUsageDescription", "Using system settings");
        details.set("brokerConfigType", 0);
    } else if (type == NRVURLBrokerConfiguration::kCustomConfiguration ||
               type == NRVURLBrokerConfiguration::kMessageRelayConfiguration) {
        // A missing host or username becomes the text "(null)" in the description and in
        // proxyAddress, while proxyHost and proxyUsername are set only when present. Host "proxy"
        // and port 8080 give proxyAddress "proxy:8080".
        const std::string host = configuration->proxyHostname().value_or("(null)");
        const std::string port = std::to_string(configuration->proxyPort());
        const std::string user = configuration->proxyUsername().value_or("(null)");
        // The description is text for people, and failure lines and the
        // telemetry broker's lines quote it: the caller's or the settings'
        // names in it are shown escaped, and a host given as a URL with a
        // password ("http://ann:pw@proxy") shows without it, as a URL in a
        // line does. The details below keep them as given.
        details.set("proxyUsageDescription", NRVLogRedaction::redactedURL(host) + ":" + port + ", username: '" +
                                                 platform::text::escapeOutsideText(user) + "' ");
        details.set("brokerConfigType", static_cast<long long>(type));
        NRVDictionary custom;
        custom.set("proxyAddress", host + ":" + port);
        if (configuration->proxyHostname()) custom.set("proxyHost", *configuration->proxyHostname());
        custom.set("proxyPort", static_cast<long long>(configuration->proxyPort()));
        if (configuration->proxyUsername()) custom.set("proxyUsername", *configuration->proxyUsername());
        details.set("customProxyDetails", std::move(custom));
    } else {
        details.set("proxyUsageDescription", "No proxy used");
        details.set("brokerConfigType", 3);
    }
    return details;
}

// Returns a copy, so callers can iterate without holding the state lock while sessions are added
// or discarded.
std::vector<NRVURLSessionRef> NRVURLSessionContainer::sessions() {
    std::vector<NRVURLSessionRef> copy;
    withStateLock([&]() REQUIRES(stateMutex_) { copy = sessions_; });
    return copy;
}

bool NRVURLSessionContainer::discardInvalidSession() {
    bool value = false;
    withStateLock([&]() REQUIRES(stateMutex_) { value = discardInvalidSession_; });
    return value;
}

bool NRVURLSessionContainer::enableSmartReset() {
    bool value = false;
    withStateLock([&]() REQUIRES(stateMutex_) { value = enableSmartReset_; });
    return value;
}

// Handlers and the web-socket task use handlersMutex_, not the state lock, so reading them never
// waits behind a block that holds the state lock.
NRVURLAuthenticationHandler NRVURLSessionContainer::authHandler() const {
    platform::MutexLock lock(handlersMutex_);
    return authHandler_;
}
void NRVURLSessionContainer::setAuthHandler(NRVURLAuthenticationHandler handler) {
    platform::MutexLock lock(handlersMutex_);
    authHandler_ = std::move(handler);
}
NRVPushConnectionHandler NRVURLSessionContainer::connectionHandler() const {
    platform::MutexLock lock(handlersMutex_);
    return connectionHandler_;
}
void NRVURLSessionContainer::setConnectionHandler(NRVPushConnectionHandler handler) {
    platform::MutexLock lock(handlersMutex_);
    connectionHandler_ = std::move(handler);
}
NRVWebSocketHandler NRVURLSessionContainer::webSocketHandler() const {
    platform::MutexLock lock(handlersMutex_);
    return webSocketHandler_;
}
void NRVURLSessionContainer::setWebSocketHandler(NRVWebSocketHandler handler) {
    platform::MutexLock lock(handlersMutex_);
    webSocketHandler_ = std::move(handler);
}
std::shared_ptr<NRVWebSocketTask> NRVURLSessionContainer::webSocketTask() const {
    platform::MutexLock lock(handlersMutex_);
    return webSocketTask_;
}
void NRVURLSessionContainer::setWebSocketTask(std::shared_ptr<NRVWebSocketTask> task) {
    platform::MutexLock lock(handlersMutex_);
    webSocketTask_ = std::move(task);
}
