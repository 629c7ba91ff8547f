#include "platform/xpc/XPCListener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/fs/FolderSockets.h"
#include "platform/log/LogStore.h"
#include "platform/thread/Mutex.h"
#include "platform/value/HexString.h"
#include "platform/xpc/XPCIOLoop.h"
#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCUserShares.h"

namespace platform::xpc {

using platform::dispatch::DispatchQueue;

namespace {
// kCheckTimeLimit unless a test set another, in milliseconds.
std::atomic<std::int64_t> gCheckTimeLimit{std::chrono::milliseconds(Listener::kCheckTimeLimit).count()};
}  // namespace

void Listener::setCheckTimeLimitForUnitTest(std::chrono::milliseconds limit) { gCheckTimeLimit.store(limit.count()); }

struct Listener::Impl : detail::Pollable, std::enable_shared_from_this<Listener::Impl> {
    std::string name;  // endpoint text or service name
    std::string path;  // named sockets only, for messages
    // The xpc/ folder the named socket was bound in, and the socket file's
    // inode: what is removed at the end is found through them.
    std::optional<platform::fs::FolderHandle> folder;
    std::uint64_t inode = 0;
    std::shared_ptr<DispatchQueue> queue;

    mutable platform::Mutex mutex;
    ScopedFD fd GUARDED_BY(mutex);
    std::uint64_t token GUARDED_BY(mutex) = 0;
    bool resumed GUARDED_BY(mutex) = false;
    bool invalid GUARDED_BY(mutex) = false;
    Delegate delegate GUARDED_BY(mutex);

    // Accepting fails while the process has no descriptor left (or the
    // kernel no memory): the pending connection stays readable, and the
    // level-triggered loop would report it again at once, for ever. The
    // listener rests instead, and looks again after a while; connections
    // already open are served meanwhile.
    static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
    bool resting GUARDED_BY(mutex) = false;  // under mutex

    void rest(int why) REQUIRES(mutex) {
        if (!resting) {
            platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error,
                                 "Cannot accept connections on '" + name + "' for now: " + std::strerror(why) +
                                     ". Trying again every " + std::to_string(kAcceptRetryDelay.count()) + " ms.");
        }
        resting = true;
        detail::IOLoop::shared().modify(token, fd.get(), 0);
        // Not on the listener's queue: a long delegate call must not keep it resting.
        const auto delay = std::chrono::nanoseconds(kAcceptRetryDelay).count();
        DispatchQueue::global()->after(
            platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, delay), [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                platform::MutexLock lock(self->mutex);
                if (!self->invalid && self->fd)
                    detail::IOLoop::shared().modify(self->token, self->fd.get(), detail::IOLoop::readable());
            });
    }

    // A connection whose check has not ended (it is neither resumed nor
    // invalidated) by the time limit is closed: peers that never finish
    // their check must not hold descriptors.
    static void limitCheckTime(const std::shared_ptr<Connection>& connection) {
        const auto limit = std::chrono::milliseconds(gCheckTimeLimit.load());
        std::weak_ptr<Connection> weak = connection;
        DispatchQueue::global()->after(
            platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
            [weak, limit] {
                auto c = weak.lock();
                if (!c || c->wasResumed()) return;
                platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error,
                                     "Closing the connection of process " + std::to_string(c->processIdentifier()) +
                                         ": its check did not end within " + std::to_string(limit.count()) + " ms.");
                c->invalidate();
            });
    }

    void handleEvents(std::uint32_t) override {
        for (;;) {
            ScopedFD accepted;
            {
                platform::MutexLock lock(mutex);
                if (invalid || !fd) return;
                accepted = detail::acceptSocket(fd.get());
                if (!accepted) {
                    const int why = errno;
                    if (why == EMFILE || why == ENFILE || why == ENOBUFS || why == ENOMEM) rest(why);
                    return;
                }
                resting = false;
            }
            // One user's connections meet its share of descriptors: the
            // rest is closed at once, before anything is read about it.
            const std::optional<std::uint32_t> uid = peerUser(accepted.get());
            std::optional<UserShares::Charge> share;
            if (uid) share = UserShares::shared().charge(*uid, SharedResource::Connections, 1);
            if (!share) continue;  // closes the descriptor
            auto connection = Connection::createAccepted(accepted.release(), name, std::move(*share));
            limitCheckTime(connection);
            queue->async([self = shared_from_this(), connection] {
                Delegate d;
                {
                    platform::MutexLock lock(self->mutex);
                    if (!self->invalid) d = self->delegate;
                }
                bool accept = d && d(connection);
                if (!accept) connection->invalidate();
            });
        }
    }
};

namespace {

// The inode of the socket file `name` in the folder; 0 when there is none.
std::uint64_t socketInode(const platform::fs::FolderHandle& folder, const std::string& name) {
    auto socket = platform::fs::openSocketEntry(folder, name);
    auto identity = socket ? platform::fs::identityOfDescriptor(socket->get()) : std::nullopt;
    return identity ? identity->inode : 0;
}

std::shared_ptr<DispatchQueue> makeQueue(const std::string& name) {
    return DispatchQueue::createSerial("com.nerova.xpc.listener." + name);
}

}  // namespace

std::shared_ptr<Listener> Listener::anonymous(platform::Error* error) {
    std::string name = "nrvxpc." + platform::randomLowercaseHex(16);
    platform::Error why;
    ScopedFD fd = detail::listenSocket(name, true, &why);
    if (!fd) {
        if (error) *error = transportError(kErrorInvalid, "Cannot create an anonymous listener: " + why.description);
        return nullptr;
    }
    std::shared_ptr<Listener> l(new Listener());
    l->queue_ = makeQueue("anonymous");
    l->impl_ = std::make_shared<Impl>();
    l->impl_->name = name;
    l->impl_->queue = l->queue_;
    {
        platform::MutexLock lock(l->impl_->mutex);  // not shared yet; the lock is for the analysis
        l->impl_->fd = std::move(fd);
    }
    return l;
}

std::shared_ptr<Listener> Listener::forService(const std::string& serviceName, platform::Error* error) {
    auto fail = [&](const std::string& why) -> std::shared_ptr<Listener> {
        if (error) *error = transportError(kErrorInvalid, "Cannot listen for the service '" + serviceName + "': " + why);
        return nullptr;
    };
    if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName[0] == '.')
        return fail("not a service name");
    platform::Error untrusted;
    std::optional<platform::fs::FolderHandle> folder = openServiceFolder(true, &untrusted);
    if (!folder) {
        platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error,
                             "Refusing to listen for '" + serviceName + "': " + untrusted.description);
        return fail(untrusted.description);
    }
    // Everything below works in the folder judged, through its descriptor:
    // no other user can change its entries, and no link above it can lead
    // a later call elsewhere.
    const std::string address = serviceAddress(*folder, serviceName);
    platform::Error lookedUp;
    if (platform::fs::openSocketEntry(*folder, serviceName, &lookedUp)) {
        if (detail::connectSocket(address, false, nullptr)) return fail("another process serves it");
        ::unlinkat(folder->descriptor(), serviceName.c_str(), 0);
    } else if (lookedUp.code != ENOENT) {
        return fail("a file that is not a socket is in the way");
    }
    platform::Error why;
    // Every user may connect; the peer checks decide whom to serve. bind
    // makes the file with the umask's mode, so the mode is set on the file
    // bound, opened without following a link, before anyone can connect.
    ScopedFD fd = detail::listenSocket(address, false, &why, [&](platform::Error* error) {
        if (platform::fs::setSocketEntryMode(*folder, serviceName, 0666, error)) return true;
        ::unlinkat(folder->descriptor(), serviceName.c_str(), 0);
        return false;
    });
    if (!fd) return fail(why.description);
    std::shared_ptr<Listener> l(new Listener());
    l->queue_ = makeQueue(serviceName);
    l->impl_ = std::make_shared<Impl>();
    l->impl_->name = serviceName;
    l->impl_->path = servicePath(serviceName);
    l->impl_->inode = socketInode(*folder, serviceName);
    l->impl_->folder = std::move(folder);
    l->impl_->queue = l->queue_;
    {
        platform::MutexLock lock(l->impl_->mutex);  // not shared yet; the lock is for the analysis
        l->impl_->fd = std::move(fd);
    }
    return l;
}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(Delegate delegate) {
    platform::MutexLock lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

void Listener::resume() {
    platform::MutexLock lock(impl_->mutex);
    if (impl_->resumed || impl_->invalid) return;
    impl_->resumed = true;
    impl_->token = detail::IOLoop::shared().add(impl_->fd.get(), detail::IOLoop::readable(), impl_);
    if (impl_->token == 0)
        platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error,
                             "Cannot watch the listener '" + impl_->name + "'.");
}

void Listener::invalidate() {
    ScopedFD fd;
    std::uint64_t token = 0;
    bool first = false;
    {
        platform::MutexLock lock(impl_->mutex);
        if (!impl_->invalid) {
            first = true;
            impl_->invalid = true;
            impl_->delegate = nullptr;
            token = impl_->token;
            fd = std::move(impl_->fd);
        }
    }
    if (token) detail::IOLoop::shared().remove(token, fd.get());
    if (first && impl_->folder) {
        // Only our own socket: a successor may already have bound the name.
        if (socketInode(*impl_->folder, impl_->name) == impl_->inode) ::unlinkat(impl_->folder->descriptor(), impl_->name.c_str(), 0);
    }
    // A delegate call that took its copy of the delegate before the flag was
    // set may still be running: wait for it, so that the caller may free
    // what the delegate uses (and may drop the connections it kept) once
    // this returns. Blocks queued after it see the flag and only close
    // their connection. From the delegate itself there is nothing to wait for.
    if (!impl_->queue->isCurrent()) impl_->queue->sync([] {});
}

Endpoint Listener::endpoint() const { return Endpoint{impl_->name}; }

bool Listener::isInvalid() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->invalid;
}

}  // namespace platform::xpc
