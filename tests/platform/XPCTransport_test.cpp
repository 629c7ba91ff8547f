#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCFrame.h"
#include "platform/xpc/XPCIOLoop.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCPeer.h"
#include "support/Events.h"
#include "support/HostilePeer.h"
#include "platform/process/ProcessInfo.h"
#include "support/TestSupport.h"
#include "support/TrustInputs.h"
#include "platform/log/LogStore.h"

using platform::Error;
namespace trust = testsupport::trust;
using namespace platform::xpc;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const Interface> echoInterface() {
    auto i = std::make_shared<Interface>("EchoProtocol");
    i->method("echo:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("hold:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("drop:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("missing:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("endpoint:withReply:", {Kind::Endpoint}, std::vector<Kind>{Kind::Endpoint, Kind::Record});
    return i;
}

// The served side narrows the protocol so that the client can make calls the
// server does not know.
std::shared_ptr<const Interface> servedInterface() {
    auto i = std::make_shared<Interface>("EchoProtocol");
    i->method("echo:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("hold:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("drop:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("endpoint:withReply:", {Kind::Endpoint}, std::vector<Kind>{Kind::Endpoint, Kind::Record});
    return i;
}

struct Outcome {
    std::optional<Values> reply;
    std::optional<Error> error;
};

// An in-process echo service on an anonymous listener.
struct EchoServer {
    std::shared_ptr<Listener> listener = Listener::anonymous();
    std::mutex mutex;
    std::vector<Reply> held;
    std::vector<std::shared_ptr<Connection>> accepted;

    // Serves `object` when given, else the echo object.
    explicit EchoServer(std::shared_ptr<ExportedObject> object = nullptr) {
        if (!object) object = echoObject();
        listener->setDelegate([this, object](const std::shared_ptr<Connection>& c) {
            c->setExportedInterface(servedInterface());
            c->setExportedObject(object);
            {
                std::lock_guard<std::mutex> lock(mutex);
                accepted.push_back(c);
            }
            c->resume();
            return true;
        });
        listener->resume();
    }
    ~EchoServer() {
        listener->invalidate();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& c : accepted) c->invalidate();
    }

    std::shared_ptr<ExportedObject> echoObject() {
        auto object = std::make_shared<ExportedObject>();
        object->on("echo:withReply:", [](const Values& a, const Reply& r) { r({*a[0].asString()}); })
            .on("hold:withReply:", [this](const Values&, const Reply& r) {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(r);
            })
            .on("drop:withReply:", [](const Values&, const Reply&) {})
            .on("endpoint:withReply:", [](const Values& a, const Reply& r) {
                NRVDictionary fields;
                fields.set("key", "value");
                r({a[0], CodedRecord{"NRVConfigData", fields}});
            });
        return object;
    }
};

std::shared_ptr<Connection> connectTo(const Endpoint& e) {
    auto c = Connection::createForEndpoint(e);
    c->setRemoteInterface(echoInterface());
    c->resume();
    return c;
}

Outcome callAndWait(const std::shared_ptr<Connection>& c, const std::string& selector, Values args,
                    std::chrono::milliseconds limit = 5s) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    auto proxy = c->remoteObjectProxyWithErrorHandler([promise, once](const Error& e) {
        std::call_once(*once, [&] { promise->set_value(Outcome{std::nullopt, e}); });
    });
    proxy->call(selector, std::move(args), [promise, once](const Values& v) {
        std::call_once(*once, [&] { promise->set_value(Outcome{v, std::nullopt}); });
    });
    auto future = promise->get_future();
    if (future.wait_for(limit) != std::future_status::ready) return Outcome{};
    return future.get();
}

using testsupport::residentBytes;

std::vector<std::uint8_t> frameBytes(const Frame& f) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(encodeFrame(f, out));
    return out;
}

int rawConnect(const Endpoint& e) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, e.name.data(), e.name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + e.name.size());
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len));
    return fd;
}

// Reads one whole frame from a raw socket (at most 5 s); nullopt on end or error.
std::optional<Frame> readFrame(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto readExactly = [&](std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    };
    std::uint8_t head[4];
    if (!readExactly(head, 4)) return std::nullopt;
    std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
    std::vector<std::uint8_t> body(length);
    Frame frame;
    if (!readExactly(body.data(), length) || !decodeFrameBody(body.data(), length, frame)) return std::nullopt;
    return frame;
}

// A raw client as a peer of ours behaves: it writes only once the accepting
// side said it was checked (its first frame, a reply to no call).
int rawConnectChecked(const Endpoint& e) {
    int fd = rawConnect(e);
    auto ready = readFrame(fd);
    EXPECT_TRUE(ready && ready->kind == Frame::Kind::Reply && ready->id == 0 && ready->values.empty());
    return fd;
}

// True when the server closed the raw socket within the limit.
bool closedByPeer(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        // Closed with our bytes unread, the socket is reset.
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0) return false;
    }
}

}  // namespace

TEST(XPCFrame, RoundTripsEveryKindOfValue) {
    NRVDictionary dict;
    dict.set("b", NRVValue(true));
    dict.set("a", NRVArray{NRVValue(1), NRVValue(2.5), NRVValue(NRVDate{12.0}), NRVValue(NRVData{0, 255})});
    Frame call = Frame::call(7, "sel:", {NRVValue(dict), Endpoint{"nrvxpc.00"}, CodedRecord{"R", dict}, Value()}, true);
    Frame reply = Frame::reply(8, {NRVValue("x")});
    Frame error = Frame::error(9, -3, "bad");
    for (const Frame& f : {call, reply, error}) {
        auto bytes = frameBytes(f);
        Frame back;
        ASSERT_TRUE(decodeFrameBody(bytes.data() + 4, bytes.size() - 4, back));
        EXPECT_EQ(back.kind, f.kind);
        EXPECT_EQ(back.id, f.id);
        EXPECT_EQ(back.selector, f.selector);
        EXPECT_EQ(back.arguments, f.arguments);
        EXPECT_EQ(back.wantsReply, f.wantsReply);
        EXPECT_EQ(back.values, f.values);
        EXPECT_EQ(back.errorCode, f.errorCode);
        EXPECT_EQ(back.errorText, f.errorText);
    }
}

// The committed fuzz seeds are frames as peers wrote them: each decodes and
// encodes again to the same bytes, behind a big-endian length prefix.
TEST(XPCFrame, CommittedFramesEncodeAgainToTheSameBytes) {
    const std::filesystem::path corpus = std::filesystem::path(NRV_SOURCE_DIR) / "fuzz/corpus/xpc_frame";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> body{std::istreambuf_iterator<char>(in), {}};
        const std::string name = entry.path().filename().string();
        Frame frame;
        platform::Error why;
        ASSERT_TRUE(decodeFrameBody(body.data(), body.size(), frame, &why)) << name << ": " << why.description;
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(encodeFrame(frame, again)) << name;
        ASSERT_EQ(again.size(), kFramePrefixLength + body.size()) << name;
        const std::uint32_t length = static_cast<std::uint32_t>(body.size());
        EXPECT_EQ(again[0], length >> 24) << name;
        EXPECT_EQ(again[3], length & 0xff) << name;
        EXPECT_EQ(frameBodyLength(again.data()), length) << name;
        EXPECT_TRUE(std::equal(body.begin(), body.end(), again.begin() + kFramePrefixLength)) << name;
        ++seen;
    }
    EXPECT_GE(seen, 6);
}

NRVValue nested(int depth) {
    NRVValue v("leaf");
    for (int i = 0; i < depth; ++i) v = NRVValue(NRVArray{v});
    return v;
}

// Arguments sit two levels below the frame (in its array, in the array of
// arguments), so 62 arrays around a value reach the depth bound: encoded and
// decoded; one array more is refused both ways. A body of exactly the length
// bound is encoded, one byte more is not.
TEST(XPCFrame, DepthAndLengthBoundsHoldExactly) {
    constexpr int kDeepest = 62;
    auto bodyOf = [](const Frame& frame) {
        const auto bytes = frameBytes(frame);
        return std::vector<std::uint8_t>(bytes.begin() + kFramePrefixLength, bytes.end());
    };
    const auto atBound = bodyOf(Frame::call(1, "s", {nested(kDeepest)}, false));
    Frame decoded;
    ASSERT_TRUE(decodeFrameBody(atBound.data(), atBound.size(), decoded));
    EXPECT_EQ(decoded.arguments, (Values{nested(kDeepest)}));
    std::vector<std::uint8_t> out;
    platform::Error why;
    EXPECT_FALSE(encodeFrame(Frame::call(1, "s", {nested(kDeepest + 1)}, false), out, &why));
    EXPECT_EQ(why.description, "nesting too deep");
    // One array more, by hand: where the shallower frame has its value, the
    // deeper one has one more array header.
    const auto shallower = bodyOf(Frame::call(1, "s", {nested(kDeepest - 1)}, false));
    const auto at = std::mismatch(shallower.begin(), shallower.end(), atBound.begin()).second - atBound.begin();
    auto pastBound = atBound;
    pastBound.insert(pastBound.begin() + at, {8, 0, 0, 0, 1});
    EXPECT_FALSE(decodeFrameBody(pastBound.data(), pastBound.size(), decoded, &why));
    EXPECT_EQ(why.description, "nesting too deep");

    const std::size_t overhead = bodyOf(Frame::call(1, "s", {Value(std::string())}, false)).size();
    for (const std::size_t body : {std::size_t{kMaxFrameLength}, std::size_t{kMaxFrameLength} + 1}) {
        out.clear();
        why = {};
        const bool encoded =
            encodeFrame(Frame::call(1, "s", {Value(std::string(body - overhead, 'x'))}, false), out, &why);
        EXPECT_EQ(encoded, body <= kMaxFrameLength) << body;
        if (encoded) {
            EXPECT_EQ(out.size(), kFramePrefixLength + body);
        } else {
            EXPECT_EQ(why.description, "frame too long");
        }
    }
}

TEST(XPCFrame, MalformedBodiesAreRefused) {
    auto good = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue("hi")}, true));
    std::vector<std::uint8_t> body(good.begin() + 4, good.end());
    auto truncated = body;
    truncated.pop_back();
    auto trailing = body;
    trailing.push_back(0);
    auto wrongKind = body;
    wrongKind[0] = 9;  // a dictionary where the frame's array belongs
    auto unknownTag = body;
    unknownTag[1 + 4] = 77;
    auto hugeString = body;  // selector length far past the end
    hugeString[1 + 4 + 9 + 9 + 1] = 0x7f;
    // An endpoint inside a plain array argument.
    std::vector<std::uint8_t> endpointInside = {8, 0, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1,
                                                5, 0, 0, 0, 1, 's', 8, 0, 0, 0, 1, 8, 0, 0, 0, 1, 10, 0, 0, 0, 1, 'x', 1};
    std::vector<std::uint8_t> tooDeep;
    {
        // Built by hand: the encoder itself refuses this depth.
        std::vector<std::uint8_t> value;
        for (int i = 0; i < 100; ++i) value.insert(value.end(), {8, 0, 0, 0, 1});
        value.push_back(0);
        tooDeep = {8, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1};
        tooDeep.insert(tooDeep.end(), value.begin(), value.end());
    }
    std::vector<std::uint8_t> wrongFrameKind = {8, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    std::vector<std::uint8_t> hugeCount = {8, 0xff, 0xff, 0xff, 0xff};

    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        const char* why;
    } cases[] = {
        {"empty", {}, "truncated value"},
        {"truncated", truncated, "truncated value"},
        {"trailing bytes", trailing, "bytes after the frame"},
        {"not an array", wrongKind, "frame is not an array"},
        {"unknown value tag", unknownTag, "expected an integer"},
        {"length past the end", hugeString, "length beyond the frame"},
        {"endpoint nested in a plain value", endpointInside, "endpoint or record inside a plain value"},
        {"nesting too deep", tooDeep, "nesting too deep"},
        {"unknown frame kind", wrongFrameKind, "unknown frame kind"},
        {"count past the end", hugeCount, "count beyond the frame"},
    };
    for (const Case& c : cases) {
        Frame f;
        platform::Error why;
        EXPECT_FALSE(decodeFrameBody(c.body.data(), c.body.size(), f, &why)) << c.name;
        EXPECT_EQ(why.description, c.why) << c.name;
    }
    std::vector<std::uint8_t> out;
    platform::Error why;
    EXPECT_FALSE(encodeFrame(Frame::call(1, "s", {nested(70)}, false), out, &why));
    EXPECT_EQ(why.description, "nesting too deep");
}

// A frame's bytes say little about what it decodes to: one-byte values
// become values of a hundred bytes and more. Decoding measures first and
// builds nothing when the frame would pass the bound; a frame of one large
// value, or of many values up to the bound, decodes.
TEST(XPCFrame, FramesThatWouldDecodeFarBeyondTheirSizeAreRefusedUnbuilt) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        bool decodes;
    };
    const Case cases[] = {
        {"16 MiB of null values", testsupport::hostile::nullValuesCall("s:", 16u << 20), false},
        {"1 MiB of null values", testsupport::hostile::nullValuesCall("s:", 1u << 20), false},
        {"256 KiB of null values", testsupport::hostile::nullValuesCall("s:", 256u << 10), true},
        {"one data value of 16 MiB",
         frameBytes(Frame::call(1, "s:", {NRVValue(NRVData((16u << 20) - 64, 7))}, true)), true},
    };
    for (const Case& c : cases) {
        [[maybe_unused]] const std::size_t before = residentBytes();
        Frame frame;
        platform::Error why;
        const bool decoded = decodeFrameBody(c.frame.data() + 4, c.frame.size() - 4, frame, &why);
        EXPECT_EQ(decoded, c.decodes) << c.name << ": " << why.description;
        if (decoded) continue;
        EXPECT_EQ(why.description, "the frame would take too much memory once decoded") << c.name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(residentBytes() - before, std::size_t{4} << 20) << c.name;
#endif
    }
}

// The measured cost is offered before anything is built; a refusal there
// refuses the frame.
TEST(XPCFrame, DecodingAsksForTheMeasuredCostFirst) {
    const auto bytes = frameBytes(Frame::call(1, "s:", {NRVValue(std::string(1 << 20, 'x')), NRVValue(NRVArray(100))}, true));
    std::size_t measured = 0;
    ASSERT_TRUE(measureFrameBody(bytes.data() + 4, bytes.size() - 4, kMaxDecodedFrameCost, measured));
    // The string, its two values and the array's hundred.
    EXPECT_GE(measured, (std::size_t{1} << 20) + 102 * sizeof(NRVValue));
    EXPECT_LT(measured, (std::size_t{1} << 20) + 102 * sizeof(NRVValue) + 4096);
    std::size_t offered = 0;
    Frame frame;
    platform::Error why;
    EXPECT_FALSE(decodeFrameBody(bytes.data() + 4, bytes.size() - 4, frame, &why, [&](std::size_t cost) {
        offered = cost;
        return false;
    }));
    EXPECT_EQ(offered, measured);
    EXPECT_TRUE(frame.arguments.empty());
    EXPECT_TRUE(decodeFrameBody(bytes.data() + 4, bytes.size() - 4, frame, &why, [](std::size_t) { return true; }));
    EXPECT_EQ(frame.arguments.size(), 2u);
}

// What decoding is charged is what the decoded frame holds, whatever its
// shape: the measured cost is at least the memory the frame takes once
// built (as the allocator counts it, within a tenth for its rounding). A
// large dictionary keeps a second copy of each key in its hash index: its
// long keys, counted once, held twice the measured cost.
TEST(XPCFrame, TheMeasuredCostCoversWhatTheDecodedFrameHolds) {
    const auto dictionary = [](std::size_t count, std::size_t keyLength) {
        NRVDictionary d;
        for (std::size_t i = 0; i < count; ++i) {
            std::string key = std::to_string(i);
            key.resize(keyLength, 'k');
            d.set(std::move(key), NRVValue());
        }
        return NRVValue(std::move(d));
    };
    const auto many = [](std::size_t count, const NRVValue& v) { return NRVValue(NRVArray(count, v)); };
    struct Case {
        const char* name;
        Values arguments;
    };
    const Case cases[] = {
        {"a dictionary of 2,000 keys of 4,000 bytes", {dictionary(2000, 4000)}},
        {"a dictionary of 20,000 keys of 100 bytes", {dictionary(20000, 100)}},
        {"a dictionary of 90,000 short keys", {dictionary(90000, 8)}},
        {"10,000 dictionaries of nine keys", {many(10000, dictionary(9, 8))}},
        {"100,000 empty dictionaries", {many(100000, NRVValue(NRVDictionary()))}},
        {"100,000 arrays of one null", {many(100000, NRVValue(NRVArray(1)))}},
        {"100,000 strings of 16 bytes", {many(100000, NRVValue(std::string(16, 's')))}},
        {"100,000 records", Values(100000, Value(CodedRecord{std::string(20, 'c'), {}}))},
    };
    for (const Case& c : cases) {
        const auto bytes = frameBytes(Frame::call(1, "s:", c.arguments, false));
        std::size_t measured = 0;
        ASSERT_TRUE(measureFrameBody(bytes.data() + 4, bytes.size() - 4, kMaxDecodedFrameCost, measured)) << c.name;
        const struct mallinfo2 before = mallinfo2();
        Frame frame;
        ASSERT_TRUE(decodeFrameBody(bytes.data() + 4, bytes.size() - 4, frame)) << c.name;
        const struct mallinfo2 after = mallinfo2();
        const std::size_t held = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(held, measured + measured / 10) << c.name << ": measured " << measured;
#else
        (void)held;  // (the sanitizers' allocators count otherwise)
#endif
    }
}

TEST(XPCTransport, CallsReplyAndBadCallsGetErrorsWhileTheConnectionStays) {
    EchoServer server;
    auto c = connectTo(server.listener->endpoint());
    auto ok = callAndWait(c, "echo:withReply:", {NRVValue("ping")});
    ASSERT_TRUE(ok.reply);
    EXPECT_EQ((*ok.reply)[0], Value("ping"));

    auto ep = callAndWait(c, "endpoint:withReply:", {Endpoint{"nrvxpc.abc"}});
    ASSERT_TRUE(ep.reply);
    EXPECT_EQ((*ep.reply)[0], Value(Endpoint{"nrvxpc.abc"}));
    ASSERT_TRUE((*ep.reply)[1].record());
    EXPECT_EQ((*ep.reply)[1].record()->className, "NRVConfigData");

    // Unknown to the server: an error reply, not a dropped connection.
    auto unknown = callAndWait(c, "missing:withReply:", {NRVValue("x")});
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->description, "Unrecognized selector 'missing:withReply:'.");
    // Wrong argument kind: refused before sending.
    auto wrongKind = callAndWait(c, "echo:withReply:", {NRVValue(5)});
    ASSERT_TRUE(wrongKind.error);
    EXPECT_EQ(wrongKind.error->status, kErrorReplyInvalid);
    // A peer whose protocol differs from the served one is refused by the
    // server, with the connection left up.
    {
        auto lying = std::make_shared<Interface>("EchoProtocol");
        lying->method("echo:withReply:", {Kind::Integer}, std::vector<Kind>{Kind::String})
            .method("endpoint:withReply:", {Kind::Endpoint}, std::vector<Kind>{Kind::Endpoint, Kind::Record});
        auto other = Connection::createForEndpoint(server.listener->endpoint());
        other->setRemoteInterface(lying);
        other->resume();
        auto refused = callAndWait(other, "echo:withReply:", {NRVValue(5)});
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->status, kErrorReplyInvalid);
        EXPECT_EQ(refused.error->description.rfind("Arguments of 'echo:withReply:' do not match the protocol: ", 0), 0u)
            << refused.error->description;
        EXPECT_TRUE(callAndWait(other, "endpoint:withReply:", {Endpoint{"nrvxpc.abc"}}).reply);
        other->invalidate();
    }
    // A dropped reply function answers with an error.
    auto dropped = callAndWait(c, "drop:withReply:", {NRVValue("x")});
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->description, "The service dropped the reply without answering.");

    EXPECT_TRUE(callAndWait(c, "echo:withReply:", {NRVValue("again")}).reply);
    EXPECT_EQ(c->processIdentifier(), getpid());
    EXPECT_TRUE(platform::process::isAuditTokenCurrent(c->auditToken()));
    c->invalidate();
}

TEST(XPCTransport, PeerGoingAwayFailsPendingCallsAndCallsTheInvalidationHandlerOnce) {
    EchoServer server;
    auto c = connectTo(server.listener->endpoint());
    std::promise<void> invalidated;
    std::atomic<int> invalidations{0};
    c->setInvalidationHandler([&] {
        if (invalidations++ == 0) invalidated.set_value();
    });
    auto pending = std::async(std::launch::async, [&] { return callAndWait(c, "hold:withReply:", {NRVValue("x")}); });
    testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return !server.held.empty();
    });
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        ASSERT_EQ(server.held.size(), 1u);
        for (auto& a : server.accepted) a->invalidate();
    }
    Outcome o = pending.get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status, kErrorInvalid);
    ASSERT_EQ(invalidated.get_future().wait_for(30s), std::future_status::ready);
    // The late answer of the held call goes nowhere.
    server.held[0]({NRVValue("late")});
    c->invalidate();
    c->invalidate();
    // A second call of the handler must not come: a short bound.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(invalidations.load(), 1);
    EXPECT_EQ(c->pendingCallCount(), 0u);
}

// What a peer sent before it went is handled, in order, even when the
// service's queue comes to it only after the end: a one-way call made just
// before the client ends is not lost, and the invalidation comes after it.
TEST(XPCTransport, FramesThatArrivedBeforeThePeerWentAreStillHandled) {
    auto interface = std::make_shared<Interface>("NoteProtocol");
    interface->method("echo:withReply:", {Kind::String}, std::vector<Kind>{Kind::String})
        .method("wait:", {Kind::String})
        .method("note:", {Kind::String});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> seen;
    auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(what);
    };
    auto object = std::make_shared<ExportedObject>();
    object->on("echo:withReply:", [](const Values& a, const Reply& r) { r({*a[0].asString()}); })
        .on("wait:", [released](const Values&, const Reply&) { released.wait(); })
        .on("note:", [&](const Values& a, const Reply&) { record(*a[0].asString()); });
    auto listener = Listener::anonymous();
    std::vector<std::shared_ptr<Connection>> accepted;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        c->setExportedInterface(interface);
        c->setExportedObject(object);
        c->setInvalidationHandler([&] { record("invalidated"); });
        accepted.push_back(c);
        c->resume();
        return true;
    });
    listener->resume();

    auto client = Connection::createForEndpoint(listener->endpoint());
    client->setRemoteInterface(interface);
    client->resume();
    // Once a reply came, the service has checked this process and what is
    // sent goes straight out.
    ASSERT_TRUE(callAndWait(client, "echo:withReply:", {Value("ready")}).reply);
    auto proxy = client->remoteObjectProxy();
    proxy->send("wait:", {Value("")});  // holds the service's queue
    proxy->send("note:", {Value("last words")});
    client->invalidate();
    // Time for the end to reach the service while its queue is held. If it
    // comes later the test proves less, never fails for it: a short bound.
    std::this_thread::sleep_for(200ms);
    release.set_value();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen.size() >= 2;
        },
        10s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"last words", "invalidated"}));
    listener->invalidate();
}

// The thread that reads a call runs its handler; a handler that waits for a
// reply on another connection of the same process needs another thread to
// read that reply. Several calls in a row, so that the thread standing by is
// sometimes asleep when the handler starts.
TEST(XPCTransport, HandlerWaitingForAnotherReplyOfThisProcessGetsIt) {
    EchoServer inner;
    auto innerConnection = connectTo(inner.listener->endpoint());
    auto object = std::make_shared<ExportedObject>();
    object->on("echo:withReply:", [innerConnection](const Values& a, const Reply& r) {
        Outcome o = callAndWait(innerConnection, "echo:withReply:", {a[0]}, 3s);
        r({Value(o.reply ? "relayed " + *(*o.reply)[0].asString() : std::string("no reply"))});
    });
    EchoServer relay(object);
    auto c = connectTo(relay.listener->endpoint());
    for (int i = 0; i < 3; ++i) {
        Outcome o = callAndWait(c, "echo:withReply:", {Value(std::string("x").append(std::to_string(i)))});
        ASSERT_TRUE(o.reply) << "call " << i;
        const std::string* text = (*o.reply)[0].asString();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "relayed x" + std::to_string(i));
        std::this_thread::sleep_for(20ms);  // the scenario: the thread standing by goes to sleep
    }
    c->invalidate();
    innerConnection->invalidate();
}

TEST(XPCTransport, ClearedHandlersAreNotCalledAndUnreachableEndpointsInvalidateAtOnce) {
    auto c = Connection::createForEndpoint(Endpoint{"nrvxpc.00000000000000000000000000000000"});
    c->setRemoteInterface(echoInterface());
    std::promise<void> invalidated;
    c->setInvalidationHandler([&] { invalidated.set_value(); });
    c->resume();
    ASSERT_EQ(invalidated.get_future().wait_for(2s), std::future_status::ready);
    auto o = callAndWait(c, "echo:withReply:", {NRVValue("x")});
    ASSERT_TRUE(o.error);

    EchoServer server;
    auto d = connectTo(server.listener->endpoint());
    std::atomic<bool> called{false};
    d->setInvalidationHandler([&] { called = true; });
    d->setInvalidationHandler(nullptr);
    d->invalidate();
    // The cleared handler must not be called: a short bound.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called.load());
}

TEST(XPCTransport, MalformedInputClosesOnlyThatConnection) {
    EchoServer server;
    auto good = connectTo(server.listener->endpoint());
    ASSERT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("a")}).reply);

    auto valid = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue("x")}, true));
    std::vector<std::uint8_t> body(valid.begin() + 4, valid.end());
    auto garbled = valid;
    garbled[4] = 9;
    std::vector<std::uint8_t> oversized = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    std::vector<std::uint8_t> zeroLength = {0, 0, 0, 0};
    auto tooDeep = std::vector<std::uint8_t>{0, 0, 0, 0};
    {
        std::vector<std::uint8_t> b = {8, 0, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1,
                                       5, 0, 0, 0, 1, 's', 8, 0, 0, 0, 1};
        for (int i = 0; i < 80; ++i) b.insert(b.end(), {8, 0, 0, 0, 1});
        b.push_back(0);
        b.push_back(1);
        tooDeep = {static_cast<std::uint8_t>(b.size() >> 24), static_cast<std::uint8_t>(b.size() >> 16),
                   static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
        tooDeep.insert(tooDeep.end(), b.begin(), b.end());
    }
    for (const auto& bytes : {garbled, oversized, zeroLength, tooDeep}) {
        int fd = rawConnectChecked(server.listener->endpoint());
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
    }
    // A short frame (fewer bytes than announced) just waits for the rest;
    // the sender leaving ends it.
    int shortFD = rawConnectChecked(server.listener->endpoint());
    ::send(shortFD, valid.data(), valid.size() - 2, MSG_NOSIGNAL);
    ::close(shortFD);

    EXPECT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("still here")}).reply);
    good->invalidate();
}

// A connection the peer ends (here with garbage) lets go of its exported
// object, even when that object holds the connection.
TEST(XPCTransport, ClosedConnectionReleasesAnExportedObjectThatHoldsIt) {
    auto listener = Listener::anonymous();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<Connection>> seen;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        auto object = std::make_shared<ExportedObject>();
        object->on("echo:withReply:", [c](const Values& a, const Reply& r) { r({*a[0].asString()}); });
        c->setExportedInterface(servedInterface());
        c->setExportedObject(object);
        c->resume();
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(c);
        changed.notify_all();
        return true;
    });
    listener->resume();
    auto garbage = std::vector<std::uint8_t>{0, 0, 0, 2, 9, 9};
    int fd = rawConnectChecked(listener->endpoint());
    ASSERT_EQ(6, ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return seen.size() == 1; }));
    lock.unlock();
    // The close happens on a loop thread just after the socket is shut down.
    EXPECT_TRUE(testsupport::waitUntil([&] { return seen[0].expired(); }));
    listener->invalidate();
}

// What the delegate uses may go as soon as invalidate returns: a delegate
// call already under way is waited for.
TEST(XPCTransport, ListenerInvalidateWaitsForTheDelegateUnderWay) {
    auto listener = Listener::anonymous();
    std::promise<void> entered, invalidating;
    auto go = invalidating.get_future();
    std::atomic<bool> finished{false};
    listener->setDelegate([&](const std::shared_ptr<Connection>&) {
        entered.set_value();
        go.wait();
        std::this_thread::sleep_for(50ms);  // still busy when invalidate starts
        finished = true;
        return false;
    });
    listener->resume();
    int fd = rawConnect(listener->endpoint());
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    invalidating.set_value();
    listener->invalidate();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(closedByPeer(fd));  // the refused connection is closed
    ::close(fd);
}

TEST(XPCTransport, NamedServicesLiveUnderTheRuntimeRoot) {
    char tmpl[] = "/tmp/nrvxpcXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    setenv("NRV_RUNTIME_ROOT", tmpl, 1);
    EXPECT_EQ(servicePath("com.nerova.x"), std::string(tmpl) + "/xpc/com.nerova.x");
    EXPECT_FALSE(serviceSocketExists("com.nerova.x"));
    Error error;
    auto listener = Listener::forService("com.nerova.x", &error);
    ASSERT_TRUE(listener) << error.description;
    EXPECT_TRUE(serviceSocketExists("com.nerova.x"));
    EXPECT_FALSE(Listener::forService("com.nerova.x", &error));
    EXPECT_EQ(error.description, "Cannot listen for the service 'com.nerova.x': another process serves it");
    listener->invalidate();
    EXPECT_FALSE(serviceSocketExists("com.nerova.x"));
    EXPECT_FALSE(Listener::forService("../x", &error));
    unsetenv("NRV_RUNTIME_ROOT");
    std::filesystem::remove_all(tmpl);
}

// The broker's start as another user would race it: the runtime root lies
// below a folder of the second user, who flips a link there between a good
// runtime root of root's and one of their own whose xpc/<service> is a link
// to a root-only file. A bind or a mode set through the path, after the
// folders were checked, lands on that file; the runtime root must instead
// be refused every time, and the root-only file keep its mode.
TEST(XPCTransport, ALinkFlippedAboveTheRuntimeRootNeverChangesARootOnlyFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    namespace fsys = std::filesystem;
    constexpr const char* kService = "com.nerova.test.race";
    testsupport::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string victim = temp / "root-only";
    testsupport::writeText(victim, "root's");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    fsys::create_directories(temp / "good/rt/xpc");
    fsys::create_directories(temp / "bad/rt/xpc");
    const std::string trap = temp / "bad/rt/xpc/" + kService;
    fsys::create_symlink(victim, trap);
    fsys::create_directory(temp / "u");
    fsys::create_directory_symlink(temp / "good", temp / "u/link");
    fsys::create_directory_symlink(temp / "bad", temp / "u/other");
    for (const char* mine : {"bad", "bad/rt", "bad/rt/xpc", "u"})
        ASSERT_EQ(chown((temp / mine).c_str(), trust::kNobody, trust::kNobodyGroup), 0) << mine;
    for (const std::string& link : {trap, temp / "u/link", temp / "u/other"})
        ASSERT_EQ(lchown(link.c_str(), trust::kNobody, trust::kNobodyGroup), 0) << link;
    testsupport::ScopedEnv root("NRV_RUNTIME_ROOT", temp / "u/link/rt");

    // Refusals are logged at every start: kept in memory, not the log store.
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    int starts = 0, listened = 0, changed = 0;
    {
        trust::ExchangeLoop flips(temp / "u", "link", "other");
        ASSERT_TRUE(flips.started());
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (starts < 20000 && std::chrono::steady_clock::now() < end) {
            ++starts;
            Error error;
            if (auto listener = Listener::forService(kService, &error)) {
                ++listened;
                listener->invalidate();
            }
            struct stat st {};
            if (stat(victim.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) {
                ++changed;
                chmod(victim.c_str(), 0600);
            }
            // A stale socket is removed by its path, which may lead into the
            // second user's folder by then: they put their link back, as an
            // attacker would.
            if (lstat(trap.c_str(), &st) != 0) {
                symlink(victim.c_str(), trap.c_str());
                lchown(trap.c_str(), trust::kNobody, trust::kNobodyGroup);
            }
            capture->clear();
        }
        EXPECT_GT(flips.stop(), 0u) << "the second user never flipped the link";
    }
    platform::log::setSink(nullptr);
    EXPECT_EQ(changed, 0) << "the root-only file's mode changed in " << changed << " of " << starts << " starts";
    EXPECT_EQ(listened, 0) << "a runtime root below a folder of another user was used in " << listened << " of "
                           << starts << " starts";
}

namespace {

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::chrono::milliseconds processCPUTime() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A child process that opens `count` connections to the endpoint and keeps
// them idle until killed; its descriptor limit is `files`. Forked: only
// system calls between fork and exit.
pid_t connectFromChild(const Endpoint& e, int count, const rlimit& files) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, e.name.data(), e.name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + e.name.size());
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Gone with the test, should it end without killing this.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(1);
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) _exit(1);
        }
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool connected = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!connected && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

// Connections waiting while the process has no descriptor left: the
// listener rests instead of spinning on them, the connections already open
// are answered, and the waiting ones are taken once descriptors are free.
// An accepted connection costs one descriptor, nothing kept beside it.
TEST(XPCTransport, DescriptorExhaustionNeitherSpinsNorStopsOpenConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
#endif
    EchoServer server;
    auto good = connectTo(server.listener->endpoint());
    ASSERT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("a")}).reply);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr int kRoom = 30;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + kRoom);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const pid_t idle = connectFromChild(server.listener->endpoint(), 3 * kRoom, saved);
    ASSERT_GT(idle, 0);
    const auto acceptedCount = [&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return server.accepted.size();
    };
    // All the room was taken (a few descriptors may be in use elsewhere).
    testsupport::waitUntil([&] { return acceptedCount() >= static_cast<std::size_t>(kRoom - 5); }, 10s);
    const int acceptedWhileLow = static_cast<int>(acceptedCount());
    // One descriptor per accepted connection (give or take the few this
    // test opened and closed around the count).
    EXPECT_GE(acceptedWhileLow, kRoom - 5);
    EXPECT_LE(acceptedWhileLow, kRoom + 5);

    // Measures that nothing runs: a short interval is enough, a spinning
    // loop would use most of it.
    const auto cpuBefore = processCPUTime();
    std::this_thread::sleep_for(1s);
    const auto cpuUsed = processCPUTime() - cpuBefore;
    EXPECT_LT(cpuUsed, 100ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("still answered")}).reply);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << "a legitimate call took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    testsupport::waitUntil([&] { return acceptedCount() >= static_cast<std::size_t>(3 * kRoom + 1); }, 10s);
    EXPECT_EQ(acceptedCount(), static_cast<std::size_t>(3 * kRoom + 1));
    kill(idle, SIGKILL);
    waitpid(idle, nullptr, 0);
    good->invalidate();
}

// A peer that sends calls and never reads the replies, or sends them faster
// than a stalled handler takes them, is closed once the bytes held for it
// pass the cap; the service's memory stays bounded, and other connections
// are answered meanwhile.
TEST(XPCTransport, PeersThatLeaveBytesPilingUpAreClosed) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    EchoServer server;
    auto stalling = std::make_shared<ExportedObject>();
    stalling->on("echo:withReply:", [released](const Values& a, const Reply& r) {
        released.wait();
        r({*a[0].asString()});
    });
    EchoServer stalled(stalling);
    auto good = connectTo(server.listener->endpoint());
    ASSERT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("a")}).reply);

    const auto big = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue(std::string(8 << 20, 'x'))}, true));
    for (EchoServer* target : {&server, &stalled}) {
        SCOPED_TRACE(target == &server ? "replies never read" : "handler stalled");
        const std::size_t before = residentBytes();
        std::size_t peak = before;
        int fd = rawConnectChecked(target->listener->endpoint());
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int sent = 0;
        for (; sent < 40; ++sent) {
            if (::send(fd, big.data(), big.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(big.size())) break;
            peak = std::max(peak, residentBytes());
        }
        EXPECT_LT(sent, 40) << "the connection stayed open";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("b")}).reply);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (Sanitizers keep freed memory or shadow it.) 40 calls of 8 MiB
        // held would be 320 MiB; the caps allow 64 MiB queued plus the
        // frames being decoded and answered.
        EXPECT_LT(peak - before, std::size_t{200} << 20);
#endif
        ::close(fd);
    }
    release.set_value();
    good->invalidate();
}

namespace {

// Sets the time limit of unfinished frames for one test.
class PartialFrameTimeLimit {
public:
    explicit PartialFrameTimeLimit(std::chrono::milliseconds limit) { detail::setPartialFrameTimeLimitForUnitTest(limit); }
    ~PartialFrameTimeLimit() { detail::setPartialFrameTimeLimitForUnitTest(detail::kPartialFrameTimeLimit); }
    PartialFrameTimeLimit(const PartialFrameTimeLimit&) = delete;
    PartialFrameTimeLimit& operator=(const PartialFrameTimeLimit&) = delete;
};

// The start of a frame that announces 16 MiB, `size` bytes of it.
std::vector<std::uint8_t> unfinishedFrame(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = 0x01;
    return bytes;
}

}  // namespace

// The unfinished frames of all connections together hold a bounded budget:
// the connection that would go past it is closed, and others are answered
// meanwhile. The time limit is far off, so that only the budget refuses.
TEST(XPCTransport, HalfWrittenFramesAreBoundedInBytes) {
    PartialFrameTimeLimit limit(std::chrono::minutes(10));
    EchoServer server;
    auto good = connectTo(server.listener->endpoint());
    ASSERT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("a")}).reply);
    const auto partial = unfinishedFrame(12 << 20);
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        int fd = rawConnectChecked(server.listener->endpoint());
        // Only a server that neither reads nor closes makes a send wait this long.
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(partial.size()))
            ++refused;
        fds.push_back(fd);
    }
    // 64 MiB take five of them.
    EXPECT_EQ(refused, 5);
    EXPECT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("b")}).reply);
    for (int fd : fds) ::close(fd);
    good->invalidate();
}

// A frame that stays unfinished is closed once the time limit has passed,
// and not before.
TEST(XPCTransport, HalfWrittenFramesAreBoundedInTime) {
    constexpr auto kLimit = std::chrono::milliseconds(300);
    PartialFrameTimeLimit limit(kLimit);
    EchoServer server;
    auto good = connectTo(server.listener->endpoint());
    ASSERT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("a")}).reply);
    // Past what an unfinished frame may hold without counting.
    const auto partial = unfinishedFrame(detail::kPartialFrameAllowance + 4096);
    int fd = rawConnectChecked(server.listener->endpoint());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    timeval bound{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << "still open";
    EXPECT_GE(took, kLimit);
    // The limit set is the one in force, not the default.
    EXPECT_LT(took, detail::kPartialFrameTimeLimit);
    ::close(fd);
    EXPECT_TRUE(callAndWait(good, "echo:withReply:", {NRVValue("b")}).reply);
    good->invalidate();
}

// A connection whose check never ends (the delegate neither resumes nor
// invalidates it) is closed after the time limit, and not before.
TEST(XPCTransport, ConnectionsWhoseCheckNeverEndsAreClosed) {
    constexpr auto kLimit = 300ms;
    Listener::setCheckTimeLimitForUnitTest(kLimit);
    auto listener = Listener::anonymous();
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> unchecked;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        std::lock_guard<std::mutex> lock(mutex);
        unchecked.push_back(c);
        return true;
    });
    listener->resume();
    const auto start = std::chrono::steady_clock::now();
    int fd = rawConnect(listener->endpoint());
    EXPECT_TRUE(closedByPeer(fd));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    ::close(fd);
    Listener::setCheckTimeLimitForUnitTest(Listener::kCheckTimeLimit);
    listener->invalidate();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(unchecked.size(), 1u);
    EXPECT_TRUE(unchecked[0]->isInvalid());
}

// An unknown selector comes back in the error as a short prefix only.
TEST(XPCTransport, UnrecognizedSelectorIsEchoedShort) {
    EchoServer server;
    const std::string selector = "é" + std::string(1 << 20, 's');
    auto call = frameBytes(Frame::call(7, selector, {}, true));
    int fd = rawConnectChecked(server.listener->endpoint());
    ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> in(4);
    ASSERT_EQ(::recv(fd, in.data(), 4, MSG_WAITALL), 4);
    const std::size_t length = (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | in[3];
    ASSERT_LT(length, 4096u);
    in.resize(length);
    ASSERT_EQ(::recv(fd, in.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
    Frame reply;
    ASSERT_TRUE(decodeFrameBody(in.data(), length, reply));
    EXPECT_EQ(reply.kind, Frame::Kind::Error);
    EXPECT_EQ(reply.errorText, "Unrecognized selector '" + selector.substr(0, 128) + "…'.");
    ::close(fd);
}

// Another user's answers to calls never made cost a log line each only
// at first, then ever more rarely: 10,000 of them (320 KiB, sent in a
// blink) made 10,000 of root's log lines before. Its call after them is
// served as usual.
TEST(XPCTransport, AnswersToUnknownCallsAreNoFloodOfLogLines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EchoServer server;
    constexpr int kAnswers = 10000;
    std::vector<std::uint8_t> answers;
    for (int i = 0; i < kAnswers; ++i) {
        const auto answer = frameBytes(Frame::reply(7, {}));
        answers.insert(answers.end(), answer.begin(), answer.end());
    }
    const auto call = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue("after")}, true));
    const std::string endpoint = server.listener->endpoint().name;
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    const std::string outcome = testsupport::asUnprivilegedUser([&]() -> std::string {
        int fd = testsupport::hostile::connectTo(endpoint, true);
        if (fd < 0 || !testsupport::hostile::awaitGoAhead(fd)) return "cannot connect";
        if (!testsupport::hostile::sendAll(fd, answers) || !testsupport::hostile::sendAll(fd, call)) return "closed";
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t head[4];
        return ::recv(fd, head, 4, MSG_WAITALL) == 4 ? "answered" : "no answer";
    });
    platform::log::setSink(nullptr);
    EXPECT_EQ(outcome, "answered");
    std::vector<std::string> ignored;
    for (const auto& record : capture->records())
        if (record.message.rfind("Ignoring an answer to an unknown call", 0) == 0) ignored.push_back(record.message);
    // The 1st, 2nd, 4th ... 8192nd.
    ASSERT_EQ(ignored.size(), 14u);
    const std::string label = "com.nerova.xpc.connection.accepted." + endpoint;
    EXPECT_EQ(ignored[0], "Ignoring an answer to an unknown call 7 on " + label + ".");
    EXPECT_EQ(ignored[1], "Ignoring an answer to an unknown call 7 on " + label + " (2 such answers so far).");
    EXPECT_EQ(ignored[13], "Ignoring an answer to an unknown call 7 on " + label + " (8192 such answers so far).");
}

namespace {

// A user made for one test and removed after it.
class TemporaryUser {
public:
    TemporaryUser() : name_("nrvt" + std::to_string(getpid())) {
        auto result = testsupport::runProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                               "/usr/sbin/nologin", "--", name_});
        if (result.status != 0) return;
        if (passwd* pw = getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
    }
    ~TemporaryUser() { testsupport::runProgram({"/usr/sbin/userdel", "--", name_}); }
    bool made() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace

// A named service started by root with a narrow umask takes connections
// from another user; its delegate (the peer check) then decides.
TEST(XPCTransport, NamedServicesAreReachableByEveryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
    TemporaryUser user;
    ASSERT_TRUE(user.made());
    testsupport::TempDir temp;
    chmod(temp.path().c_str(), 0755);
    const std::string root = temp / "run";
    setenv("NRV_RUNTIME_ROOT", root.c_str(), 1);
    const mode_t savedMask = umask(077);
    Error error;
    auto listener = Listener::forService("com.nerova.test.shared", &error);
    umask(savedMask);
    ASSERT_TRUE(listener) << error.description;
    struct stat st {};
    ASSERT_EQ(stat(servicePath("com.nerova.test.shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    for (const std::string& folder : {root, root + "/xpc"}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
    }

    std::mutex mutex;
    std::vector<std::uint32_t> seen;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(c->effectiveUserIdentifier());
        }
        if (c->effectiveUserIdentifier() != user.uid()) return false;
        c->setExportedInterface(servedInterface());
        auto object = std::make_shared<ExportedObject>();
        object->on("echo:withReply:", [](const Values& a, const Reply& r) { r({*a[0].asString()}); });
        c->setExportedObject(object);
        c->resume();
        return true;
    });
    listener->resume();

    const auto call = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue("from another user")}, true));
    const std::string path = servicePath("com.nerova.test.shared");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    pid_t pid = fork();
    if (pid == 0) {
        // Forked from a threaded process: system calls only.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) _exit(11);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The service's first frame says it has checked this process; only
        // what is written after it is served.
        unsigned char header[4];
        if (::recv(fd, header, 4, MSG_WAITALL) != 4) _exit(13);
        unsigned char body[64];
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | header[3];
        if (length > sizeof body || ::recv(fd, body, length, MSG_WAITALL) != static_cast<ssize_t>(length)) _exit(13);
        if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) _exit(12);
        _exit(::recv(fd, header, 4, MSG_WAITALL) == 4 ? 0 : 13);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot become the user, 11: cannot connect, 13: no answer";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, std::vector<std::uint32_t>{user.uid()});
    }
    listener->invalidate();
    unsetenv("NRV_RUNTIME_ROOT");
}

// Only the checked program is served. An accepted connection's check ends
// when it is resumed: what the peer wrote before is never executed, and a
// frame written by another process sharing the descriptor closes the
// connection unexecuted. The connecting side writes nothing until told.
TEST(XPCTransport, OnlyFramesTheCheckedProcessWroteAfterItsCheckAreExecuted) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto object = std::make_shared<ExportedObject>();
    object->on("echo:withReply:", [calls](const Values& a, const Reply& r) {
        ++*calls;
        r({*a[0].asString()});
    });
    // The delegate takes connections; the test resumes them ("ends the check").
    auto listener = Listener::anonymous();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> taken;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        c->setExportedInterface(servedInterface());
        c->setExportedObject(object);
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(c);
        changed.notify_all();
        return true;
    });
    listener->resume();
    auto nextTaken = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return !taken.empty(); }));
        auto c = taken.empty() ? nullptr : taken.front();
        if (!taken.empty()) taken.erase(taken.begin());
        return c;
    };
    const auto call = frameBytes(Frame::call(1, "echo:withReply:", {NRVValue("x")}, true));

    // Written before the check ended.
    int early = rawConnect(listener->endpoint());
    ASSERT_EQ(static_cast<ssize_t>(call.size()), ::send(early, call.data(), call.size(), MSG_NOSIGNAL));
    auto earlyConnection = nextTaken();
    ASSERT_TRUE(earlyConnection);
    earlyConnection->resume();
    EXPECT_TRUE(closedByPeer(early));
    ::close(early);

    // Written by a child sharing the descriptor after the check.
    int shared = rawConnect(listener->endpoint());
    auto sharedConnection = nextTaken();
    ASSERT_TRUE(sharedConnection);
    sharedConnection->resume();
    ASSERT_TRUE(readFrame(shared));
    pid_t child = fork();
    if (child == 0) {
        ssize_t w = ::send(shared, call.data(), call.size(), MSG_NOSIGNAL);
        _exit(w == static_cast<ssize_t>(call.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(closedByPeer(shared));
    ::close(shared);
    EXPECT_EQ(calls->load(), 0);

    // The same call, written by the checked process after its check, is answered.
    int good = rawConnect(listener->endpoint());
    auto goodConnection = nextTaken();
    ASSERT_TRUE(goodConnection);
    goodConnection->resume();
    ASSERT_TRUE(readFrame(good));
    ASSERT_EQ(static_cast<ssize_t>(call.size()), ::send(good, call.data(), call.size(), MSG_NOSIGNAL));
    auto answer = readFrame(good);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Frame::Kind::Reply);
    EXPECT_EQ(answer->id, 1u);
    EXPECT_EQ(calls->load(), 1);
    ::close(good);

    // The connecting side: a call waits until the accepting side says go.
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string name = "nrvxpc.rawtest" + std::to_string(::getpid());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&sa), len));
    ASSERT_EQ(0, ::listen(server, 4));
    auto client = connectTo(Endpoint{name});
    client->remoteObjectProxy()->call("echo:withReply:", {NRVValue("held")}, [](const Values&) {});
    int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Proving that nothing comes needs a bound: 200 ms is far more than a
    // send takes when nothing holds it.
    pollfd p{accepted, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 200));
    const auto ready = frameBytes(Frame::reply(0, {}));
    ASSERT_EQ(static_cast<ssize_t>(ready.size()), ::send(accepted, ready.data(), ready.size(), MSG_NOSIGNAL));
    auto held = readFrame(accepted);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->selector, "echo:withReply:");
    client->invalidate();
    ::close(accepted);
    ::close(server);
    listener->invalidate();
    for (auto& c : {earlyConnection, sharedConnection, goodConnection}) c->invalidate();
}
