// Notifications broadcast to every observing process of the machine, without
// a daemon. Each process that observes binds one datagram socket: root's in
// a folder only root adds entries to (<runtime root>/notify-root, mode
// 0755), every other user's in a shared folder (<runtime root>/notify, mode
// 1777, which root's observers make). Any user can keep the queue of such a
// socket full, so root's observers bind a second socket of the same name in
// notify-root/private (mode 0700, the socket 0600), which only root can send
// to: root's posts reach root's observers there, other users' posts at the
// first. A post sends one datagram to every
// socket of root's and of this process's own user (the poster's own
// included), first, and to each other user's up to a share, and removes
// sockets nobody listens on any more. Any user can fill the shared folder,
// so what one user's entries cost a post is bounded: a share of sends, and
// for root's posts a bounded stretch of the folder read per post (another
// user's flood delays how soon root's posts reach a new observer of a third
// user, never root's own observers). Other users' posts read the shared
// folder whole when it changed, since their own user's observers are all
// there. The folders are used only when they belong to root or this user
// (the shared one writable by others only with the sticky bit) and the
// folder above them, the runtime root, is writable by nobody else;
// otherwise observing and posting fail with a log line.
//
// Threading: every member may be called from any thread. Handlers run one at
// a time on the center's serial delivery queue, never on the main thread and
// never on the poster's stack. A handler removed while a notification is
// being delivered may still see that one notification if its delivery had
// begun; none after. The destructor stops the receiving thread and removes
// the socket; blocks already on the delivery queue still run. A process that
// exits normally, or ends on a signal taken by the termination handling,
// removes the sockets of the centers still bound.
//
// What this is not: notifications are not secret (anyone on the machine can
// observe) and their sender is not authenticated (anyone can post). Observers
// treat the name, object and user info as hostile input; the receiver drops,
// with a log line, any datagram that does not decode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/notify/NotificationDatagram.h"

namespace platform::notify {

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    // Identifies who observes, for removal; never dereferenced.
    using ObserverKey = const void*;

    // The process's center, over runtimeRoot() + "/notify" as it reads when
    // the socket is bound or a post is made. Never destroyed.
    static NotificationCenter& defaultCenter();

    // A center over the folder `directory`; "" follows the runtime root.
    explicit NotificationCenter(std::string directory = "");
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls `handler` for each notification whose name equals `name` (every
    // name when nullopt) and whose object equals `object` (any object when
    // nullopt). The first observer binds the process's socket and starts the
    // receiving thread; false with a reason when that fails.
    bool addObserver(ObserverKey observer, std::optional<std::string> name, std::optional<std::string> object,
                     Handler handler, platform::Error* error = nullptr);

    // Removes the observer's registrations that match `name` and `object`
    // (nullopt matches every name or object). The last removal closes the
    // socket.
    void removeObserver(ObserverKey observer, const std::optional<std::string>& name = std::nullopt,
                        const std::optional<std::string>& object = std::nullopt);

    // Sends the notification to every socket of root's and of this process's
    // own user, however many, and to 64 of each other user's (1,024 of all
    // other users'; for root's posts, of those its reading of the shared
    // folder has come across). Never waits: neither for a handler nor
    // for a receiver whose queue is full, which misses the notification.
    // Removes sockets nobody listens on any more. false with a reason when
    // the notification cannot be encoded, some live receiver of root's or
    // this user's did not take it (its queue was full), or a folder that is
    // there could not be used (the others are still reached); other users'
    // full receivers make no post fail (a log line says so now and then).
    bool post(const Notification& notification, platform::Error* error = nullptr);

    // The shared folder this center uses now; root's observers bind in the
    // folder of that path with "-root" added.
    std::string directory() const;
    // The path of this process's socket; "" while nobody observes.
    std::string socketPath() const;

    static std::string defaultDirectory();

    // What a normal exit does, for a process that ends with _exit while its
    // threads still run: removes the sockets of this process's centers.
    static void removeOwnSockets();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::notify
