/*
 * Connects to a peer over a socket channel, found by service name or endpoint name or handed over
 * as an accepted descriptor, and carries calls, replies and errors. Connection::Impl is the
 * channel's delegate: each arriving frame is decoded on the connection's serial queue, charged to
 * the peer's user, then handled either as a call checked against the exported interface and
 * object, or as an answer matched by id to a pending call. Outgoing calls are checked against the
 * remote interface. resume moves Created to Active; the peer leaving or invalidate ends it,
 * failing pending calls on the queue before the handler runs.
 */
#include "platform/xpc/XPCConnection.h"

#include <atomic>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/log/LogStore.h"
#include "platform/thread/Mutex.h"
#include "platform/xpc/XPCIOLoop.h"
#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCUserShares.h"

namespace platform::xpc {

using platform::dispatch::DispatchQueue;

namespace {

// Every failure this file reports goes through here, at error level under one fixed subsystem and
// category.
void logError(const std::string& message) {
    platform::log::write("com.nerova.rivovovuvev", "xpc", platform::log::Level::Error, message);
}

// An error reply names a selector it refuses by at most this many bytes of
// it: what a peer sends is not sent back whole (a selector may be megabytes).
constexpr std::size_t kMaxEchoedSelector = 128;

std::string echoedSelector(const std::string& selector) {
    if (selector.size() <= kMaxEchoedSelector) return selector;
    // The cut starts at byte 128 and steps back over UTF-8 continuation bytes (top bits 10), so
    // the kept prefix ends just before a character's lead byte: a three-byte character at bytes
    // 127 to 129 moves the cut to 127, giving 127 bytes and the ellipsis.
    std::size_t cut = kMaxEchoedSelector;
    while (cut > 0 && (static_cast<unsigned char>(selector[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return selector.substr(0, cut) + "…";
}

// Service connects by name inside the service folder, Endpoint connects to the endpoint's name
// with the abstract flag set, and Accepted wraps a descriptor given to createAccepted; only
// Service turns Interrupted when its peer goes.
enum class Origin { Service, Endpoint, Accepted };
// Created until resume, Active while a channel carries frames; Interrupted is reached only by a
// Service connection whose peer went, and Invalid is final, since nothing in this file moves a
// connection out of it.
enum class State { Created, Active, Interrupted, Invalid };

// What an outgoing call waiting for its answer keeps under its id; replyKinds is copied from the
// method's declared reply, so the answer's values can be checked before reply sees them.
struct PendingCall {
    ReplyBlock reply;
    ErrorHandler onError;
    std::optional<std::vector<Kind>> replyKinds;
};

}  // namespace

// Held by Connection through a shared pointer and handed to the channel as its delegate; blocks
// put on the queue hold shared_from_this, so the Impl lives until they have run even if the
// Connection is gone.
struct Connection::Impl : detail::ChannelDelegate, std::enable_shared_from_this<Connection::Impl> {
    Origin origin = Origin::Service;
    std::string address;  // service name or endpoint name
    std::string label;
    std::shared_ptr<DispatchQueue> queue;

    mutable platform::Mutex mutex;
    State state GUARDED_BY(mutex) = State::Created;
    // Filled only between createAccepted and resume, which moves it into the channel;
    // releaseLocked closes it if resume never took it.
    ScopedFD acceptedFD GUARDED_BY(mutex);
    std::shared_ptr<detail::Channel> channel GUARDED_BY(mutex);
    // remoteInterface checks the calls this side sends, exportedInterface the calls the peer
    // sends; both are set and read under mutex.
    std::shared_ptr<const Interface> remoteInterface, exportedInterface;
    std::shared_ptr<ExportedObject> exportedObject GUARDED_BY(mutex);
    // Cleared by releaseLocked once the connection turns Invalid; the one about to run is moved or
    // copied out before that.
    std::function<void()> interruptionHandler, invalidationHandler;
    // Calls sent with wantsReply, keyed by the id taken from nextID, so the first is 1; an entry
    // leaves when its answer arrives or when the whole map is swapped out to be failed.
    std::unordered_map<std::uint64_t, PendingCall> pending GUARDED_BY(mutex);
    std::uint64_t nextID GUARDED_BY(mutex) = 1;
    // How many answers named an id not in pending; it drives the thinning of their log lines.
    std::uint64_t unknownAnswers GUARDED_BY(mutex) = 0;
    // pid, token and euid are filled by takePeer from the socket's peer identity; pid and euid
    // stay 0 on a connection that never reached a peer.
    int pid = 0;
    // Taken when the peer is first looked at, before anyone checks it: what
    // it runs then is what a check sees, or the watch ends before the check.
    // Root's processes are not watched: what one runs next is root's choice,
    // and root may change any process anyway.
    platform::process::ProgramWatch peerProgram;
    platform::AuditToken token;
    std::uint32_t euid = 0;
    // An accepted connection's descriptor, counted against its user's share.
    UserShares::Charge connectionShare GUARDED_BY(mutex);

    // Frames of a peer its owner has not checked yet wait here undecoded
    // (holdInputUntilPeerChecked); their bytes count against the input cap.
    platform::Mutex inputMutex;
    // Read first without the lock as a fast path; channelReceived looks again under inputMutex, so
    // no frame can be added to heldInput after releaseInput has emptied it.
    std::atomic<bool> holdingInput{false};
    std::vector<std::pair<detail::FrameBytes, detail::InputCredit>> heldInput GUARDED_BY(inputMutex);
    // Set once a frame could not be decoded: frames queued behind it are
    // dropped with the connection.
    std::atomic<bool> inputFailed{false};

    // Maps a non-Active state to the error that pending and new calls get: Interrupted gives
    // kErrorInterrupted, while Created and Invalid give kErrorInvalid with different texts. Every
    // caller in this file passes a state other than Active.
    platform::Error errorForState(State s) const {
        if (s == State::Interrupted)
            return transportError(kErrorInterrupted, "The connection to the service '" + address + "' was interrupted.");
        if (s == State::Created) return transportError(kErrorInvalid, "The connection was used before it was resumed.");
        return transportError(kErrorInvalid, "The connection to '" + address + "' was invalidated.");
    }

    // Called once a descriptor is known: by createAccepted before resume, so the owner can check
    // the peer, and by resume after connecting. The program watch starts here, before any check,
    // unless the peer runs as root.
    void takePeer(int fd) {
        PeerIdentity peer = readPeerIdentity(fd);
        pid = peer.pid;
        token = peer.auditToken();
        euid = peer.uid;
        if (euid != 0) peerProgram = platform::process::ProgramWatch::begin(pid);
    }

    // Takes the calls by value so the caller can swap them out of pending under the lock and fail
    // them without it. One block on the queue calls each onError with the same error, then the
    // handler, so the handler runs after every pending call has failed and after frames queued
    // before it. With nothing to fail and no handler, nothing is queued.
    void failAll(std::unordered_map<std::uint64_t, PendingCall> calls, const platform::Error& error,
                 std::function<void()> handler) {
        if (calls.empty() && !handler) return;
        queue->async([calls = std::move(calls), error, handler = std::move(handler)] {
            for (const auto& [id, call] : calls)
                if (call.onError) call.onError(error);
            if (handler) handler();
        });
    }

    // While not holding, the frame goes straight to the queue; otherwise it is kept undecoded,
    // with its credit, until releaseInput.
    void channelReceived(detail::FrameBytes frame, detail::InputCredit credit) override {
        if (holdingInput.load(std::memory_order_acquire)) {
            platform::MutexLock lock(inputMutex);
            if (holdingInput.load(std::memory_order_relaxed)) {
                heldInput.emplace_back(std::move(frame), std::move(credit));
                return;
            }
        }
        decodeSoon(std::move(frame), std::move(credit));
    }

    // The block keeps Impl alive until it runs, and the serial queue keeps frames in the order the
    // channel gave them.
    void decodeSoon(detail::FrameBytes frame, detail::InputCredit credit) {
        queue->async([self = shared_from_this(), frame = std::move(frame), credit = std::move(credit)]() mutable {
            self->decodeAndHandle(std::move(frame), std::move(credit));
        });
    }

    // Held frames are queued oldest first and the flag is cleared under the same lock, so a frame
    // that arrives meanwhile is either appended before the drain or queued after every held one.
    void releaseInput() {
        platform::MutexLock lock(inputMutex);
        for (auto& [frame, credit] : heldInput) decodeSoon(std::move(frame), std::move(credit));
        heldInput.clear();
        holdingInput.store(false, std::memory_order_release);
    }

    // On the connection's queue: decoding a frame of a hundred thousand
    // values takes a while, and the loop thread goes on serving the other
    // connections meanwhile. What the frame decodes to is charged to the
    // peer's user before it is built and held until the frame was handled.
    void decodeAndHandle(detail::FrameBytes bytes, detail::InputCredit credit) {
        // A frame that was already queued when an earlier one failed to decode is dropped here.
        if (inputFailed.load()) return;
        Frame frame;
        platform::Error why;
        std::optional<UserShares::Charge> decoded;
        // decodeFrameBody calls this once with the measured cost, before it builds anything; when
        // the user's share has no room, charge gives nothing, the decode fails and the connection
        // is closed below.
        const bool ok = decodeFrameBody(bytes.data(), bytes.length, frame, &why, [&](std::size_t cost) {
            decoded = UserShares::shared().charge(euid, SharedResource::Input, cost);
            return decoded.has_value();
        });
        // The bytes are no longer needed.
        bytes = {};
        credit.reset();
        if (!ok) {
            // Only the first failure logs and closes; exchange returns true for any later one.
            if (inputFailed.exchange(true)) return;
            logError("Closing " + label + ": cannot take a frame (" + why.description + ").");
            // The channel is copied under the lock and closed after the lock is released.
            std::shared_ptr<detail::Channel> ch;
            {
                platform::MutexLock lock(mutex);
                ch = channel;
            }
            if (ch) ch->close();
            return;
        }
        handle(std::move(frame));
    }

    // With mutex held, on the way to Invalid: what may hold whoever holds
    // this connection goes, handed to the caller to drop without the lock.
    void releaseLocked(std::shared_ptr<ExportedObject>& object, std::shared_ptr<detail::Channel>& ch) REQUIRES(mutex) {
        interruptionHandler = nullptr;
        invalidationHandler = nullptr;
        object = std::move(exportedObject);
        ch = std::move(channel);
        acceptedFD.reset();
        connectionShare.release();
    }

    // Whether the end was malformed changes nothing here.
    void channelClosed(bool malformed) override {
        // In the queue, after the frames that came before the end: what the
        // peer sent before it went (a one-way call just before it ended, a
        // reply) is handled first, as it would be had the end come later.
        (void)malformed;
        queue->async([self = shared_from_this()] { self->peerWent(); });
    }

    // Acts only on an Active connection, so a close after invalidate, or a second close, does
    // nothing. A Service connection becomes Interrupted and keeps its channel, object and
    // handlers; any other becomes Invalid and releases them. Pending calls fail either way.
    void peerWent() {
        std::unordered_map<std::uint64_t, PendingCall> calls;
        std::function<void()> handler;
        std::shared_ptr<ExportedObject> object;
        std::shared_ptr<detail::Channel> closed;
        State newState;
        {
            platform::MutexLock lock(mutex);
            if (state != State::Active) return;
            newState = origin == Origin::Service ? State::Interrupted : State::Invalid;
            state = newState;
            calls.swap(pending);
            handler = newState == State::Interrupted ? interruptionHandler : invalidationHandler;
            if (newState == State::Invalid) releaseLocked(object, closed);
        }
        failAll(std::move(calls), errorForState(newState), std::move(handler));
    }

    // Encodes before taking the lock, then sends only while still Active; returns false when
    // encoding fails, when the connection is not Active, or when the channel's send fails.
    bool sendFrame(const Frame& frame) {
        std::vector<std::uint8_t> bytes;
        platform::Error why;
        if (!encodeFrame(frame, bytes, &why)) {
            logError("Cannot send a frame to " + label + ": " + why.description);
            return false;
        }
        std::shared_ptr<detail::Channel> ch;
        {
            platform::MutexLock lock(mutex);
            if (state != State::Active) return false;
            ch = channel;
        }
        return ch && ch->send(bytes);
    }

    // Whether the error frame was sent is not reported.
    void sendErrorReply(std::uint64_t id, std::int64_t code, std::string text) {
        sendFrame(Frame::error(id, code, std::move(text)));
    }

    // Frames reach here only after decoding succeeded, so kind is one of these three.
    void handle(Frame frame) {
        switch (frame.kind) {
            case Frame::Kind::Call: handleCall(std::move(frame)); break;
            case Frame::Kind::Reply:
            case Frame::Kind::Error: handleAnswer(std::move(frame)); break;
        }
    }

    void handleCall(Frame frame);

    // The entry is removed under the lock, so an id is answered at most once and a second answer
    // with it counts as unknown. reply and onError run without the lock, on the queue.
    void handleAnswer(Frame frame) {
        PendingCall call;
        {
            platform::MutexLock lock(mutex);
            auto it = pending.find(frame.id);
            if (it == pending.end()) {
                // A peer can send such answers as fast as it writes: the
                // first is logged, then ever more rarely, so that they
                // never become a flood of our log lines.
                const std::uint64_t count = ++unknownAnswers;
                // count & (count - 1) is zero only for powers of two: the 1st, 2nd, 4th and 8th
                // unknown answers are logged, so ten of them give four lines.
                if ((count & (count - 1)) == 0)
                    logError("Ignoring an answer to an unknown call " + std::to_string(frame.id) + " on " + label +
                             (count == 1 ? "." : " (" + std::to_string(count) + " such answers so far)."));
                return;
            }
            call = std::move(it->second);
            pending.erase(it);
        }
        if (frame.kind == Frame::Kind::Error) {
            // An error frame carries the peer's own code and text into the caller's error.
            if (call.onError) call.onError(transportError(frame.errorCode, frame.errorText));
            return;
        }
        if (call.replyKinds) {
            // mismatch gives an empty string when the values fit the declared kinds; otherwise the
            // values never reach reply.
            std::string wrong = Interface::mismatch(*call.replyKinds, frame.values);
            if (!wrong.empty()) {
                if (call.onError) call.onError(transportError(kErrorReplyInvalid, "The reply does not match the protocol: " + wrong + "."));
                return;
            }
        }
        if (call.reply) call.reply(frame.values);
    }
};

// Shared by every copy of a Reply; it points weakly at the connection, so an unanswered reply does
// not keep the connection alive.
struct Reply::State {
    std::weak_ptr<Connection::Impl> impl;
    std::uint64_t id = 0;
    std::atomic<bool> answered{false};

    // When the last copy goes without an answer, the peer still gets an error for its id, so its
    // pending call ends; nothing is sent once the connection is gone.
    ~State() {
        if (answered.load()) return;
        if (auto i = impl.lock())
            i->sendErrorReply(id, kErrorReplyInvalid, "The service dropped the reply without answering.");
    }
};

void Reply::operator()(Values values) const {
    // A Reply without state, as a one-way call gets, does nothing; for the rest, exchange lets
    // only the first answer through.
    if (!state_ || state_->answered.exchange(true)) return;
    if (auto i = state_->impl.lock()) i->sendFrame(Frame::reply(state_->id, std::move(values)));
}

// Sends a second reply with the same id whatever was answered before, and marks the state answered
// so the destructor adds no error.
void Reply::answerAgainForUnitTest(Values values) const {
    if (!state_) return;
    state_->answered.store(true);
    if (auto i = state_->impl.lock()) i->sendFrame(Frame::reply(state_->id, std::move(values)));
}

// Both the exported interface and the exported object must know the selector. A refusal is sent
// only to a call that wants a reply; a one-way call that fails any check is dropped silently. The
// handler runs on the queue only after the arguments and the reply form match the method, with a
// Reply that carries the call's id when one is wanted.
void Connection::Impl::handleCall(Frame frame) {
    std::shared_ptr<const Interface> interface;
    std::shared_ptr<ExportedObject> object;
    {
        platform::MutexLock lock(mutex);
        // A call decoded before the connection left Active is not handled.
        if (state != State::Active) return;
        interface = exportedInterface;
        object = exportedObject;
    }
    auto refuse = [&](const std::string& why) {
        if (frame.wantsReply) sendErrorReply(frame.id, kErrorReplyInvalid, why);
    };
    const Method* method = interface ? interface->find(frame.selector) : nullptr;
    MethodHandler handler = object ? object->find(frame.selector) : MethodHandler();
    if (!method || !handler) {
        refuse("Unrecognized selector '" + echoedSelector(frame.selector) + "'.");
        return;
    }
    std::string wrong = Interface::mismatch(method->arguments, frame.arguments);
    if (!wrong.empty()) {
        refuse("Arguments of '" + frame.selector + "' do not match the protocol: " + wrong + ".");
        return;
    }
    // A method with a declared reply must be called with wantsReply, and one without a reply must
    // not.
    if (method->reply.has_value() != frame.wantsReply) {
        refuse("'" + frame.selector + "' is called with the wrong reply form.");
        return;
    }
    Reply reply;
    if (frame.wantsReply) {
        reply.state_ = std::make_shared<Reply::State>();
        reply.state_->impl = weak_from_this();
        reply.state_->id = frame.id;
    }
    handler(frame.arguments, reply);
}

// Connection

Connection::Connection(std::string serviceName, std::string label)
    : serviceName_(std::move(serviceName)),
      queue_(DispatchQueue::createSerial(label)),
      impl_(std::make_shared<Impl>()) {
    // The serial queue and the label share one name; every callback of this connection runs on
    // that queue.
    impl_->label = std::move(label);
    impl_->queue = queue_;
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::createForService(const std::string& serviceName) {
    // Label and address both come from the service name; nothing connects until resume.
    std::shared_ptr<Connection> c(new Connection(serviceName, "com.nerova.xpc.connection." + serviceName));
    c->impl_->origin = Origin::Service;
    c->impl_->address = serviceName;
    return c;
}

std::shared_ptr<Connection> Connection::createForEndpoint(const Endpoint& endpoint) {
    std::shared_ptr<Connection> c(new Connection("", "com.nerova.xpc.connection." + endpoint.name));
    c->impl_->origin = Origin::Endpoint;
    c->impl_->address = endpoint.name;
    return c;
}

// Takes ownership of fd and of the user's share for it; the peer is read at once, so its pid,
// audit token and user are there for the owner to check before resume.
std::shared_ptr<Connection> Connection::createAccepted(int fd, const std::string& label, UserShares::Charge share) {
    std::shared_ptr<Connection> c(new Connection("", "com.nerova.xpc.connection.accepted." + label));
    c->impl_->origin = Origin::Accepted;
    c->impl_->address = label;
    {
        platform::MutexLock lock(c->impl_->mutex);
        c->impl_->acceptedFD.reset(fd);
        c->impl_->connectionShare = std::move(share);
    }
    c->impl_->takePeer(fd);
    return c;
}

void Connection::setRemoteInterface(std::shared_ptr<const Interface> interface) {
    platform::MutexLock lock(impl_->mutex);
    impl_->remoteInterface = std::move(interface);
}

void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    platform::MutexLock lock(impl_->mutex);
    impl_->exportedInterface = std::move(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    platform::MutexLock lock(impl_->mutex);
    impl_->exportedObject = std::move(object);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    platform::MutexLock lock(impl_->mutex);
    impl_->interruptionHandler = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    platform::MutexLock lock(impl_->mutex);
    impl_->invalidationHandler = std::move(handler);
}

// Only a Created connection is resumed; any later call does nothing.
void Connection::resume() {
    Impl& d = *impl_;
    std::shared_ptr<detail::Channel> channel, unused;
    std::shared_ptr<ExportedObject> object;
    std::function<void()> failed;
    {
        platform::MutexLock lock(d.mutex);
        if (d.state != State::Created) return;
        ScopedFD fd;
        if (d.origin == Origin::Accepted) {
            fd = std::move(d.acceptedFD);
            // Resuming an accepted connection ends its check. A peer of ours
            // writes only once told it was checked: bytes already here were
            // written before, maybe by the program the process ran before
            // the one that was checked, and are never executed.
            if (fd && hasPendingInput(fd.get())) {
                logError("Closing " + d.label + ": process " + std::to_string(d.pid) +
                         " wrote before it was checked.");
                fd.reset();
                d.state = State::Invalid;
                failed = std::move(d.invalidationHandler);
                d.releaseLocked(object, unused);
            }
        } else {
            platform::Error why;
            bool abstract = d.origin == Origin::Endpoint;
            if (abstract) {
                // An endpoint's name is connected to directly with the abstract flag; a service
                // name goes through the service folder.
                fd = detail::connectSocket(d.address, true, nullptr);
            } else if (!platform::fs::isPlainName(d.address)) {
                // A name with a "/" would lead out of the folder judged.
                logError("Not connecting to '" + d.address + "': not a service name");
            } else if (auto folder = openServiceFolder(false, &why)) {
                // Through the folder judged, not its path again.
                fd = detail::connectSocket(serviceAddress(*folder, d.address), false, nullptr);
            } else if (serviceSocketExists(d.address)) {
                // Reached only when the service folder cannot be opened; the reason is logged only
                // if a socket of that name exists, so a service that is absent turns Invalid
                // without a log line.
                logError("Not connecting to the service '" + d.address + "': " + why.description);
            }
            // Every path that got no descriptor ends here: the connection turns Invalid and its
            // invalidation handler is queued below.
            if (!fd) {
                d.state = State::Invalid;
                failed = std::move(d.invalidationHandler);
                d.releaseLocked(object, unused);
            } else {
                d.takePeer(fd.get());
            }
        }
        if (fd) {
            d.state = State::Active;
            d.channel = std::make_shared<detail::Channel>(std::move(fd), d.label);
            // The channel is given the peer's pid, program watch and user as takePeer read them.
            // The accepted side sends ready, as the rule above needs a peer to be told before it
            // writes; a connecting side holds until its peer is ready.
            d.channel->expectSender(d.pid);
            d.channel->watchSenderProgram(std::move(d.peerProgram));
            d.channel->setPeerUser(d.euid);
            if (d.origin == Origin::Accepted) {
                d.channel->sendReady();
            } else {
                d.channel->holdUntilPeerReady();
            }
            channel = d.channel;
        }
    }
    // No pending calls exist yet, since sendCall adds them only while Active, so only the handler
    // is queued.
    if (failed) d.failAll({}, d.errorForState(State::Invalid), std::move(failed));
    // The channel is started outside the lock, with the Impl as its delegate.
    if (channel) channel->start(impl_);
}

// Works from Created, Active or Interrupted, and only once. The channel is closed outside the
// lock; pending calls fail with the invalidated error, and the invalidation handler runs after
// them on the queue.
void Connection::invalidate() {
    Impl& d = *impl_;
    std::unordered_map<std::uint64_t, PendingCall> calls;
    std::function<void()> handler;
    std::shared_ptr<detail::Channel> channel;
    std::shared_ptr<ExportedObject> object;
    {
        platform::MutexLock lock(d.mutex);
        if (d.state == State::Invalid) return;
        d.state = State::Invalid;
        calls.swap(d.pending);
        handler = std::move(d.invalidationHandler);
        d.releaseLocked(object, channel);
    }
    if (channel) channel->close();
    d.failAll(std::move(calls), d.errorForState(State::Invalid), std::move(handler));
}

// To hold the first frame as well, this has to be set before resume starts the channel.
void Connection::holdInputUntilPeerChecked() { impl_->holdingInput.store(true); }

// Queues the held frames in arrival order; frames that come later go to the queue directly.
void Connection::peerChecked() { impl_->releaseInput(); }

bool Connection::wasResumed() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->state != State::Created;
}

bool Connection::isInvalid() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->state == State::Invalid;
}

std::size_t Connection::pendingCallCount() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->pending.size();
}

int Connection::processIdentifier() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->pid;
}

platform::AuditToken Connection::auditToken() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->token;
}

std::uint32_t Connection::effectiveUserIdentifier() const {
    platform::MutexLock lock(impl_->mutex);
    return impl_->euid;
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() {
    // shared_from_this needs the Connection to be owned by a shared pointer, which the create
    // functions give; the proxy keeps the connection alive.
    return std::make_shared<RemoteProxy>(shared_from_this(), nullptr);
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return std::make_shared<RemoteProxy>(shared_from_this(), std::move(handler));
}

// Every failure found here reaches onError through the queue, never before sendCall returns, and
// with no onError it is silent. The selector, arguments and reply form are checked against the
// remote interface; then, under the lock, the id is taken, the frame encoded and, for wantsReply,
// the pending entry stored before sending, so an answer cannot arrive before its entry exists.
void Connection::sendCall(const std::string& selector, Values arguments, ReplyBlock reply, ErrorHandler onError,
                          bool wantsReply) {
    Impl& d = *impl_;
    auto failSoon = [&](platform::Error error) {
        if (!onError) return;
        queue_->async([onError, error = std::move(error)] { onError(error); });
    };
    std::shared_ptr<const Interface> interface;
    {
        platform::MutexLock lock(d.mutex);
        interface = d.remoteInterface;
    }
    const Method* method = interface ? interface->find(selector) : nullptr;
    if (!method) {
        failSoon(transportError(kErrorReplyInvalid, "Unrecognized selector '" + selector + "' for the remote interface."));
        return;
    }
    std::string wrong = Interface::mismatch(method->arguments, arguments);
    if (!wrong.empty()) {
        failSoon(transportError(kErrorReplyInvalid, "Arguments of '" + selector + "' do not match the protocol: " + wrong + "."));
        return;
    }
    if (method->reply.has_value() != wantsReply) {
        failSoon(transportError(kErrorReplyInvalid, "'" + selector + "' is sent with the wrong reply form."));
        return;
    }
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<detail::Channel> channel;
    std::uint64_t id;
    {
        platform::MutexLock lock(d.mutex);
        if (d.state != State::Active) {
            platform::Error e = d.errorForState(d.state);
            failSoon(std::move(e));
            return;
        }
        // An id is used up even when encoding then fails.
        id = d.nextID++;
        platform::Error why;
        if (!encodeFrame(Frame::call(id, selector, std::move(arguments), wantsReply), bytes, &why)) {
            failSoon(transportError(kErrorReplyInvalid,
                                    "The call '" + selector + "' cannot be sent: " + why.description + "."));
            return;
        }
        if (wantsReply) d.pending.emplace(id, PendingCall{std::move(reply), onError, method->reply});
        // Active always comes with a channel, so it is not null here.
        channel = d.channel;
    }
    // A failed send shuts the socket down; the close then fails the call.
    channel->send(bytes);
}

void RemoteProxy::call(const std::string& selector, Values arguments, ReplyBlock reply) const {
    // call wants a reply and send does not; both report failures to the proxy's error handler.
    connection_->sendCall(selector, std::move(arguments), std::move(reply), errorHandler_, true);
}

void RemoteProxy::send(const std::string& selector, Values arguments) const {
    connection_->sendCall(selector, std::move(arguments), nullptr, errorHandler_, false);
}

std::string RemoteProxy::description() const {
    std::ostringstream out;
    out << "<NRVXPCRemoteProxy " << connection_->impl_->label << " pid " << connection_->processIdentifier() << ">";
    return out.str();
}

}  // namespace platform::xpc
