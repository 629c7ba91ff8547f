#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "net/BrokerTestSupport.h"
#include "net/broker/NRVURLBroker.h"
#include "platform/log/LogStore.h"

using namespace std::chrono_literals;
using brokertest::Environment;
using brokertest::Recorder;
using testsupport::LocalServers;
using testsupport::residentBytes;

namespace {

struct PushEvent {
    bool hasResponse = false;
    std::int64_t status = 0;
    std::string data;
    bool hasData = false;
    std::int64_t errorCode = 0;
    bool hasError = false;
};

NRVPushConnectionHandler pushRecorder(const std::shared_ptr<Recorder<PushEvent>>& recorder) {
    return [recorder](std::shared_ptr<NRVURLResponse> response, std::optional<NRVData> data, NRVErrorRef error) {
        PushEvent e;
        if (response && response->finalResponse()) {
            e.hasResponse = true;
            e.status = response->finalResponse()->statusCode;
        }
        if (data) {
            e.hasData = true;
            e.data.assign(data->begin(), data->end());
        }
        if (error) {
            e.hasError = true;
            e.errorCode = error->code;
        }
        recorder->add(e);
    };
}

struct SocketEvent {
    long code = 0;
    std::optional<std::string> text;
    std::optional<NRVData> data;
    std::int64_t errorCode = 0;
};

NRVWebSocketHandler socketRecorder(const std::shared_ptr<Recorder<SocketEvent>>& recorder) {
    return [recorder](long code, std::shared_ptr<NRVURLResponse>, std::optional<std::string> text,
                      std::optional<NRVData> data, NRVErrorRef error) {
        recorder->add({code, std::move(text), std::move(data), error ? error->code : 0});
    };
}

std::size_t countOf(const std::vector<SocketEvent>& events, long code) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [code](const auto& e) { return e.code == code; }));
}

NRVURLRequest get(const std::string& url, double timeout = 30) {
    NRVURLRequest request(url);
    request.timeoutInterval = timeout;
    return request;
}

std::string fetch(NRVURLBroker& broker, const std::string& url) {
    auto promise = std::make_shared<std::promise<std::string>>();
    broker.dataWithRequest(get(url), [promise](std::shared_ptr<NRVURLResponse>, std::optional<NRVData> d) {
        promise->set_value(d ? std::string(d->begin(), d->end()) : "");
    });
    auto future = promise->get_future();
    return future.wait_for(30s) == std::future_status::ready ? future.get() : "";
}

// The close codes the bad-frame server received on its sockets of one kind,
// in the order they ended (null where a socket ended without a close).
std::vector<nlohmann::json> closesOf(NRVURLBroker& probe, const LocalServers& servers, const std::string& kind) {
    std::vector<nlohmann::json> codes;
    for (const auto& entry : nlohmann::json::parse(fetch(probe, servers.httpURL("/ws-close-codes")))) {
        if (entry["kind"] == kind) codes.push_back(entry["code"]);
    }
    return codes;
}

// A handler of the test's own that trims failed relays itself.
struct SelfReportingHandler : brokertest::TestHandler {
    SelfReportingHandler() { (*this)->setSelfReportMessageRelayErrors(true); }
};

}  // namespace

// Each event reaches the client as the server sent it; when the server ends
// the stream, the next route takes over, and after the last one the client
// hears of the end.
TEST(NRVURLBrokerPush, EventsAsSentAndReconnectOnTheNextRoute) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<PushEvent>>();
    broker.connectToPushServer(get(servers->httpURL("/events/3?gap=100")), pushRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) {
        return !events.empty() && !events.back().hasData && events.size() >= 9;
    })) << recorder->values().size();
    auto events = recorder->values();
    ASSERT_EQ(events.size(), 9u);
    for (int route = 0; route < 2; ++route) {
        const PushEvent& opened = events[route * 4];
        EXPECT_TRUE(opened.hasResponse && !opened.hasData && !opened.hasError) << route;
        EXPECT_EQ(opened.status, 200);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(events[route * 4 + 1 + i].data, "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) + "\n\n")
                << route << "/" << i;
        }
    }
    EXPECT_TRUE(events[8].hasResponse);
    EXPECT_FALSE(events[8].hasError);
    handler->drainForUnitTest();
    EXPECT_EQ(handler->sseState(), 3u);
}

TEST(NRVURLBrokerPush, BytesThatAreNotUTF8PassUnchanged) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<PushEvent>>();
    broker.connectToPushServer(get(servers->httpURL("/events-bad-utf8")), pushRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return events.size() >= 3; }));
    auto events = recorder->values();
    EXPECT_EQ(events[1].data, "data: \xff\xfe broken \xc3\n\n");
}

// A push stream never ends, so what waits for its handler is bounded by
// pausing the read; a paused read keeps all its bytes decode to, which for a
// hostile server's gzip is a thousand times what it sent. A stream asks for
// no compression, and a body compressed unasked reaches the handler as sent.
TEST(NRVURLBrokerPush, StreamsAskForNoCompressionAndDecodeNone) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    const auto bodyOf = [&](const std::string& path) {
        auto recorder = std::make_shared<Recorder<PushEvent>>();
        broker.connectToPushServer(get(servers->httpURL(path)), pushRecorder(recorder));
        EXPECT_TRUE(recorder->waitFor([](const auto& events) {
            return events.size() >= 2 && !events.back().hasData;
        })) << path;
        std::string body;
        for (const auto& e : recorder->values()) body += e.data;
        return body;
    };
    std::string asked = bodyOf("/echo");
    std::transform(asked.begin(), asked.end(), asked.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(asked.find("\"host\""), std::string::npos) << asked;
    EXPECT_EQ(asked.find("accept-encoding"), std::string::npos) << asked;

    const std::string bomb = bodyOf("/gzip-bomb/67108864");
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(bomb.substr(0, 2), "\x1f\x8b");
    // Nor as a transfer coding, which no request offers: the answer is refused.
    auto refused = std::make_shared<Recorder<PushEvent>>();
    broker.connectToPushServer(get(servers->httpURL("/gzip-transfer/67108864")), pushRecorder(refused));
    ASSERT_TRUE(refused->waitFor([](const auto& events) { return !events.empty() && !events.back().hasData; }));
    std::size_t decoded = 0;
    for (const auto& e : refused->values()) decoded += e.data.size();
    EXPECT_EQ(decoded, 0u);
    EXPECT_EQ(refused->values().back().errorCode, -1011);
}

// A settings change tells the client with error 1; destroying the
// container (stop) closes the stream the server holds open.
TEST(NRVURLBrokerPush, SettingsChangeAndStopCloseTheStream) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);

    auto recorder = std::make_shared<Recorder<PushEvent>>();
    broker.connectToPushServer(get(servers->httpURL("/events-hold")), pushRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return events.size() >= 2; }));
    ASSERT_TRUE(brokertest::eventually([&] { return fetch(probe, servers->httpURL("/holds")) == "1"; }));
    handler->configFromBootstrapper(NRVDictionary{});  // empty: nothing changes
    NRVDictionary settings;
    settings.set("NRVMcsMessageRelaysToUse", NRVArray{});
    handler->configFromBootstrapper(settings);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return events.back().hasError; }));
    EXPECT_EQ(recorder->values().back().errorCode, 1);
    handler->drainForUnitTest();
    EXPECT_EQ(handler->sseState(), 3u);
    EXPECT_TRUE(brokertest::eventually([&] { return fetch(probe, servers->httpURL("/holds")) == "0"; }));

    broker.connectToPushServer(get(servers->httpURL("/events-hold")), pushRecorder(recorder));
    ASSERT_TRUE(brokertest::eventually([&] { return fetch(probe, servers->httpURL("/holds")) == "1"; }));
    broker.stop();
    EXPECT_TRUE(brokertest::eventually([&] { return fetch(probe, servers->httpURL("/holds")) == "0"; }));
}

// Text and binary messages echo back, both sides' pings are answered, and a
// close from the server ends the socket cleanly; the ping timer goes with
// the last socket.
TEST(NRVURLBrokerWebSocket, EchoPingAndCleanClose) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    // The client takes a peer whose pong is a whole interval late for dead.
    handler->setPingIntervalForUnitTest(1.0);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), nullptr);

    auto early = std::make_shared<std::promise<std::int64_t>>();
    broker.send("too early", [early](NRVErrorRef error) { early->set_value(error ? error->code : 0); });
    EXPECT_EQ(early->get_future().get(), 1501);

    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get(servers->wsURL()), socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); }));
    ASSERT_EQ(recorder->values()[0].code, 1);
    EXPECT_TRUE(handler->hasPingTimer());

    const std::string unicode = "h\xc3\xa9llo \xe2\x82\xac";
    std::vector<std::string> sent = {"hello", unicode, std::string(70000, 'x'), "binary:raw bytes"};
    for (const auto& text : sent) {
        auto done = std::make_shared<std::promise<bool>>();
        broker.send(text, [done](NRVErrorRef error) { done->set_value(!error); });
        EXPECT_TRUE(done->get_future().get()) << text.substr(0, 10);
    }
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 2) >= 4; }));
    auto events = recorder->values();
    EXPECT_EQ(events[1].text, std::optional<std::string>("hello"));
    EXPECT_EQ(events[2].text, std::optional<std::string>(unicode));
    EXPECT_EQ(events[3].text->size(), 70000u);
    ASSERT_TRUE(events[4].data);
    EXPECT_EQ(std::string(events[4].data->begin(), events[4].data->end()), "raw bytes");
    EXPECT_FALSE(events[4].text);

    // Across three ping rounds of each side nothing fails: the server
    // answers the client's pings and drops a client that leaves one of its
    // own unanswered. Asked "rounds", it tells how many of each it saw.
    auto rounds = [&]() -> std::pair<long, long> {
        const std::size_t replies = countOf(recorder->values(), 2);
        broker.send("rounds", nullptr);
        long answered = -1, pongs = -1;
        if (recorder->waitFor([replies](const auto& events) {
                return countOf(events, 2) > replies || countOf(events, 4) > 0;
            })) {
            const auto last = recorder->values().back();
            if (last.code == 2 && last.text) std::sscanf(last.text->c_str(), "rounds %ld %ld", &answered, &pongs);
        }
        return {answered, pongs};
    };
    EXPECT_TRUE(brokertest::eventually(
        [&] {
            const auto [answered, pongs] = rounds();
            return (answered >= 3 && pongs >= 3) || countOf(recorder->values(), 4) > 0;
        },
        60s));
    EXPECT_EQ(countOf(recorder->values(), 4), 0u);

    broker.send("close", nullptr);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 3) == 1; }));
    EXPECT_EQ(countOf(recorder->values(), 4), 0u);
    EXPECT_EQ(handler->webSocketTaskCount(), 0u);
    EXPECT_TRUE(brokertest::eventually([&] { return !handler->hasPingTimer(); }));
}

// Frames no server may send end the socket with the matching close code.
TEST(NRVURLBrokerWebSocket, BadFramesCloseWithTheRightCode) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    struct Case {
        const char* kind;
        int code;
    } cases[] = {{"masked", 1002}, {"too-long", 1009}, {"long-control", 1002}};
    for (const Case& c : cases) {
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        auto recorder = std::make_shared<Recorder<SocketEvent>>();
        broker.connectToWebSocketServer(get(servers->badWebSocketURL(c.kind)),
                                        socketRecorder(recorder));
        ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 4) == 1; })) << c.kind;
        EXPECT_EQ(recorder->values()[0].code, 1) << c.kind;
        // The failed socket left the ping list and took the timer with it.
        EXPECT_EQ(handler->webSocketTaskCount(), 0u) << c.kind;
        EXPECT_FALSE(handler->hasPingTimer()) << c.kind;
    }
    nlohmann::json codes;
    ASSERT_TRUE(brokertest::eventually([&] {
        codes = nlohmann::json::parse(fetch(probe, servers->httpURL("/ws-close-codes")));
        return codes.size() >= 3;
    }));
    for (const Case& c : cases) {
        bool found = false;
        for (const auto& entry : codes) {
            if (entry["kind"] == c.kind) {
                EXPECT_EQ(entry["code"], c.code) << c.kind;
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.kind;
    }
}

// A socket that breaks after it opened opens again on the next route; the
// client hears of each break once, and after the last route of nothing more.
TEST(NRVURLBrokerWebSocket, BrokenSocketReopensOnTheNextRoute) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker broker(handler);
    // The system route, then the direct one: both reach the server.
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("masked")),
                                    socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 4) == 2; }));
    // No third opening may follow: a short bound for something that must
    // not happen, then whatever was under way is let through.
    std::this_thread::sleep_for(300ms);
    handler->drainForUnitTest();
    std::vector<long> codes;
    for (const auto& e : recorder->values()) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<long>{1, 4, 1, 4}));
    EXPECT_EQ(handler->webSocketTaskCount(), 0u);
}

// A socket whose first route is dead opens on the next; stopping the broker
// closes it with "going away".
TEST(NRVURLBrokerWebSocket, FailoverOnOpenAndGoingAwayOnStop) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    // The relay's failure is announced, not trimmed: trimming rebuilds every
    // container, and with it the socket being opened.
    brokertest::TestHandler handler;
    NRVDictionary relays;
    NRVDictionary relay;
    relay.set("MessageRelayAddress", "127.0.0.1");
    relay.set("MessageRelayPort", LocalServers::deadPort());
    relays.set("NRVMcsMessageRelaysToUse", NRVArray{relay});
    handler->configFromBootstrapper(relays);
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);

    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::defaultConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("hold")),
                                    socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 1) == 1; }));
    EXPECT_EQ(countOf(recorder->values(), 4), 0u);
    EXPECT_EQ(handler->webSocketTaskCount(), 1u);

    broker.stop();
    std::vector<nlohmann::json> codes;
    ASSERT_TRUE(brokertest::eventually([&] {
        codes = closesOf(probe, *servers, "hold");
        return !codes.empty();
    }));
    for (const auto& code : codes) EXPECT_EQ(code, 1001);
}

// A user and password in a web-socket URL never reach the server: the Host
// field names the host and port the connection went to, and nothing else,
// however the URL spells that host.
TEST(NRVURLBrokerWebSocket, UserPartStaysOutOfTheUpgrade) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    const std::string port = std::to_string(servers->httpPort);
    for (const std::string start : {"ws://nrvuser:s3cret-word@127.0.0.1:", "WS://nrvuser:s3cret-word@127.0.0.1:",
                                    "ws://%31%32%37.0.0.1:", "ws://0x7f.1:"}) {
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        auto recorder = std::make_shared<Recorder<SocketEvent>>();
        broker.connectToWebSocketServer(get(start + port + "/ws-bad/hold"), socketRecorder(recorder));
        ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); })) << start;
        EXPECT_EQ(recorder->values()[0].code, 1) << start;
        const std::string hosts = fetch(probe, servers->httpURL("/ws-hosts"));
        EXPECT_EQ(hosts.find("s3cret"), std::string::npos) << hosts;
        EXPECT_EQ(hosts.find("nrvuser"), std::string::npos) << hosts;
        const auto all = nlohmann::json::parse(hosts);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "127.0.0.1:" + port) << start;
    }
}

// The upgrade's answer is charged per field as a response head is: one of
// many tiny fields, 1 KB of bytes, is too large (-1103) before its fields
// are taken apart; one of a usual number of them opens.
TEST(NRVURLBrokerWebSocket, AnswerOfManyFieldsIsTooLarge) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    const struct {
        int fields;
        long code;
        std::int64_t errorCode;
    } cases[] = {{40, 1, 0}, {200, 4, -1103}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        auto recorder = std::make_shared<Recorder<SocketEvent>>();
        broker.connectToWebSocketServer(get(servers->badWebSocketURL("fields-" + std::to_string(c.fields))),
                                        socketRecorder(recorder));
        ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); }));
        EXPECT_EQ(recorder->values()[0].code, c.code);
        EXPECT_EQ(recorder->values()[0].errorCode, c.errorCode);
    }
}

// A caller's field that holds a line break, a NUL or another control byte,
// or whose name is no token, stays out of the upgrade as a whole, and the
// socket opens without it; the fields beside it, and a tab in a value, go
// out as given.
TEST(NRVURLBrokerWebSocket, FieldsWithControlBytesStayOutOfTheUpgrade) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        bool sent;
    } cases[] = {
        {"plain", "X-Probe", "plain value", true},
        {"tab in the value", "X-Probe", "a\tb", true},
        {"line feed in the value", "X-Probe", "a\nInjected: 1", false},
        {"carriage return in the value", "X-Probe", "a\rb", false},
        {"NUL in the value", "X-Probe", "a\0b"s, false},
        {"NUL in the name", "X-Pro\0be"s, "v", false},
        {"escape in the value", "X-Probe", "\x1b[31mred", false},
        {"DEL in the value", "X-Probe", "a\x7f", false},
        {"bell in the name", "X-Probe\a", "v", false},
        {"tab in the name", "X-\tProbe", "v", false},
        {"colon in the name", "X-Probe:", "v", false},
        {"space in the name", "X-Pro be", "v", false},
        {"space after the name", "X-Probe ", "v", false},
        {"bracket in the name", "X-Probe(1)", "v", false},
        {"8-bit byte in the name", "X-Pr\xc3\xb6" "be", "v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        auto recorder = std::make_shared<Recorder<SocketEvent>>();
        NRVURLRequest request = get("ws://127.0.0.1:" + std::to_string(servers->httpPort) + "/ws-bad/hold", 10);
        request.allHTTPHeaderFields = {{"X-Kept", "yes"}, {c.name, c.value}};
        broker.connectToWebSocketServer(request, socketRecorder(recorder));
        ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); }));
        const SocketEvent opened = recorder->values()[0];
        EXPECT_EQ(opened.code, 1) << "error " << opened.errorCode;
        if (opened.code != 1) continue;
        const auto all = nlohmann::json::parse(fetch(probe, servers->httpURL("/ws-fields")));
        ASSERT_FALSE(all.empty());
        nlohmann::json callers = nlohmann::json::array();
        for (const auto& field : all.back()) {
            if (field[0].get<std::string>().rfind("X-", 0) == 0) callers.push_back(field);
        }
        nlohmann::json expected = nlohmann::json::array({nlohmann::json::array({"X-Kept", "yes"})});
        if (c.sent) expected.push_back(nlohmann::json::array({c.name, c.value}));
        EXPECT_EQ(callers, expected);
    }
}

// An international host goes out in its ASCII form: the proxy of the route
// (the HTTP server, which answers no tunnel) is asked for the A-label.
TEST(NRVURLBrokerWebSocket, InternationalHostGoesOutAsItsALabel) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(
        NRVURLBrokerConfiguration::customConfigurationWithProxy("127.0.0.1", servers->httpPort, std::nullopt, std::nullopt),
        nullptr);
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get("ws://b\xc3\xbc" "cher.example:8080/socket", 5), socketRecorder(recorder));
    ASSERT_TRUE(brokertest::eventually([&] {
        return fetch(probe, servers->httpURL("/connects")).find("xn--bcher-kva.example:8080") != std::string::npos;
    }));
    broker.stop();
}

// A peer that lets a ping go unanswered until the next ping is due is taken
// for dead: the failure is logged, the client hears of it once (event 4),
// and the socket is pinged no more.
TEST(NRVURLBrokerWebSocket, PingWithoutPongFailsTheSocketOnce) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    struct ResetSink {
        ~ResetSink() { platform::log::setSink(nullptr); }
    } resetSink;
    SelfReportingHandler handler;
    handler->setPingIntervalForUnitTest(0.3);
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);

    const std::size_t closesBefore = closesOf(probe, *servers, "no-pong").size();
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("no-pong")),
                                    socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 4) >= 1; }));
    EXPECT_EQ(recorder->values()[0].code, 1);
    handler->drainForUnitTest();
    EXPECT_EQ(handler->webSocketTaskCount(), 0u);
    EXPECT_TRUE(brokertest::eventually([&] { return !handler->hasPingTimer(); }));

    const std::string prefix = "Communication error with websocket server (task: ";
    const std::string suffix = "): no pong received within 0.3 s";
    std::size_t lines = 0;
    for (const auto& record : capture->records()) {
        if (record.category == "websocket" && record.level == platform::log::Level::Error &&
            record.message.rfind(prefix, 0) == 0) {
            ++lines;
            EXPECT_TRUE(record.message.size() > suffix.size() &&
                        record.message.compare(record.message.size() - suffix.size(), suffix.size(), suffix) == 0)
                << record.message;
        }
    }
    EXPECT_EQ(lines, 1u);

    // The server saw the pings up to the failure and none after it: its
    // count stands still from here until it sees the socket end (it then
    // stops counting and records the close).
    const std::string swallowed = fetch(probe, servers->httpURL("/ws-pings"));
    EXPECT_GE(std::atoi(swallowed.c_str()), 1);
    ASSERT_TRUE(brokertest::eventually([&] { return closesOf(probe, *servers, "no-pong").size() > closesBefore; }));
    EXPECT_EQ(fetch(probe, servers->httpURL("/ws-pings")), swallowed);
    EXPECT_EQ(countOf(recorder->values(), 4), 1u);
    EXPECT_EQ(countOf(recorder->values(), 2), 0u);
}

// A server that takes the connection and never answers the upgrade: the
// request's timeout ends the attempt (-1001) as it ends any request.
TEST(NRVURLBrokerWebSocket, UpgradeWithoutAnswerEndsAtTheRequestTimeout) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    const auto begin = std::chrono::steady_clock::now();
    broker.connectToWebSocketServer(get("ws://127.0.0.1:" + std::to_string(servers->httpPort) + "/stall", 1),
                                    socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); }));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    auto events = recorder->values();
    EXPECT_EQ(events[0].code, 4);
    EXPECT_EQ(events[0].errorCode, -1001);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 8s);  // the timeout, with room for a loaded machine
}

// A peer that stops reading holds up its own socket only: sends return at
// once, an unrelated request on the same handler completes, and the socket
// fails (event 4) once more than its limit waits to be sent.
TEST(NRVURLBrokerWebSocket, PeerThatDoesNotReadFailsItsSocketOnly) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    handler->setWebSocketSendLimitsForUnitTest(256 * 1024, std::chrono::seconds(60));
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    auto recorder = std::make_shared<Recorder<SocketEvent>>();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("deaf")), socketRecorder(recorder));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !events.empty(); }));
    ASSERT_EQ(recorder->values()[0].code, 1);

    // Far more than the connection's buffers and the limit together.
    auto failed = std::make_shared<std::atomic<int>>(0);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 400; ++i) {
        broker.send(chunk, [failed](NRVErrorRef error) {
            if (error) failed->fetch_add(1);
        });
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(probe, servers->httpURL("/status/200")), "status 200");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, 4) == 1; }));
    EXPECT_TRUE(brokertest::eventually([&] { return failed->load() > 0; }));
    handler->drainForUnitTest();
    EXPECT_EQ(handler->webSocketTaskCount(), 0u);
}

namespace {

// The two streams a server floods a client on: a web socket of the bad-frame
// server's `webSocketKind`, and a push stream of events.
struct Flood {
    const char* name;
    bool webSocket;
    std::string url;
};
std::vector<Flood> floods(const LocalServers& servers, const std::string& webSocketKind) {
    return {{"web socket", true, servers.badWebSocketURL(webSocketKind)},
            {"push stream", false, servers.httpURL("/events-flood")}};
}

// Connects `broker` to the flood: the handler calls `take` with the size of
// each message or event it reads (its pace is the test's), and `failed` when
// the web socket fails.
void connectToFlood(NRVURLBroker& broker, const Flood& flood, std::function<void(std::size_t)> take,
                    std::function<void()> failed = [] {}) {
    if (flood.webSocket) {
        broker.connectToWebSocketServer(get(flood.url), [take, failed](long code, std::shared_ptr<NRVURLResponse>,
                                                                       std::optional<std::string> text,
                                                                       std::optional<NRVData> data, NRVErrorRef) {
            if (data || text) take(data ? data->size() : text->size());
            if (code == 4) failed();
        });
    } else {
        broker.connectToPushServer(get(flood.url), [take](std::shared_ptr<NRVURLResponse>, std::optional<NRVData> data,
                                                          NRVErrorRef) {
            if (data) take(data->size());
        });
    }
}

}  // namespace

// A server that sends faster than the client's handler takes it: the
// connection is read no faster than the handler takes what was read, so
// memory stays flat and what the server got out stays close to what the
// handler took; another broker's request on the same handler answers
// meanwhile, and stopping the flooded broker leaves nothing to work through.
// The web socket is pinged often: a pong that waits unread behind what the
// handler has still to take is not overdue.
TEST(NRVURLBrokerBackpressure, SlowHandlerHoldsUpItsOwnConnectionOnly) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    for (const Flood& flood : floods(*servers, "flood")) {
        SCOPED_TRACE(flood.name);
        SelfReportingHandler handler;
        handler->setPingIntervalForUnitTest(0.2);
        NRVURLBroker probe(handler);
        probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        ASSERT_EQ(fetch(probe, servers->httpURL("/status/200")), "status 200");
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);

        // The handler takes 2 ms for each message or event: a pong behind
        // the socket buffers' worth of messages is read only after about
        // 300 ms, longer than the pings' interval.
        auto taken = std::make_shared<std::atomic<long long>>(0);
        auto failures = std::make_shared<std::atomic<int>>(0);
        const long long sentBefore = servers->floodSent();
        const std::size_t residentBefore = residentBytes();
        connectToFlood(
            broker, flood,
            [taken](std::size_t size) {
                std::this_thread::sleep_for(2ms);  // the slow handler
                taken->fetch_add(static_cast<long long>(size));
            },
            [failures] { failures->fetch_add(1); });
        ASSERT_TRUE(brokertest::eventually([&] { return taken->load() > 0; }));

        // Without backpressure memory grows by about a gigabyte a second:
        // each watch below ends early past 512 MiB.
        std::size_t grown = 0;
        long long ahead = 0;
        auto watch = [&] {
            grown = std::max(grown, residentBytes() - std::min(residentBytes(), residentBefore));
            ahead = std::max(ahead, servers->floodSent() - sentBefore - taken->load());
            return grown > (512u << 20);
        };
        // A second of flood, then another broker's request while it goes on.
        testsupport::waitUntil(watch, 1s);
        auto answered = std::make_shared<std::promise<std::string>>();
        const auto asked = std::chrono::steady_clock::now();
        probe.dataWithRequest(get(servers->httpURL("/status/200")),
                              [answered](std::shared_ptr<NRVURLResponse>, std::optional<NRVData> d) {
                                  answered->set_value(d ? std::string(d->begin(), d->end()) : "");
                              });
        auto answer = answered->get_future();
        std::optional<std::chrono::steady_clock::duration> answerTime;
        testsupport::waitUntil(
            [&] {
                if (!answerTime && answer.wait_for(0s) == std::future_status::ready) {
                    answerTime = std::chrono::steady_clock::now() - asked;
                }
                return watch();
            },
            2s);
        ASSERT_TRUE(answerTime || answer.wait_for(5s) == std::future_status::ready);
        if (!answerTime) answerTime = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(answer.get(), "status 200");
        EXPECT_LT(*answerTime, 2s);
        // The connection's bound, the socket buffers on both sides and the
        // server's own, with room to spare; nowhere near the flood's rate.
        EXPECT_LT(ahead, 32ll << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (Sanitizers keep freed memory in quarantine or shadow it; what is
        // ahead of the handler above is the bound they cannot blur.)
        EXPECT_LT(grown, std::size_t{64} << 20);
#else
        (void)grown;
#endif
        EXPECT_EQ(failures->load(), 0);

        const auto stopping = std::chrono::steady_clock::now();
        broker.stop();
        handler->drainForUnitTest();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
        // The flood ends with the connection: the server's count stands
        // still for 100 ms (a short bound for something that must not
        // happen, asked again until it holds).
        ASSERT_TRUE(brokertest::eventually([&] {
            const long long before = servers->floodSent();
            std::this_thread::sleep_for(100ms);
            return servers->floodSent() == before;
        }));
    }
}

// Messages of no payload cost their queue entries all the same: a flood of
// empty messages is held back by their number, so another broker on the
// handler still answers, memory stays flat and the flooded broker stops at
// once.
TEST(NRVURLBrokerBackpressure, EmptyMessagesAreChargedByTheirNumber) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    NRVURLBroker probe(handler);
    probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    ASSERT_EQ(fetch(probe, servers->httpURL("/status/200")), "status 200");
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    auto taken = std::make_shared<std::atomic<long long>>(0);
    const std::size_t residentBefore = residentBytes();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("flood-empty")),
                                    [taken](long, std::shared_ptr<NRVURLResponse>, std::optional<std::string> text,
                                            std::optional<NRVData> data, NRVErrorRef) {
                                        if (!text && !data) return;
                                        std::this_thread::sleep_for(1ms);  // the slow handler
                                        taken->fetch_add(1);
                                    });
    ASSERT_TRUE(brokertest::eventually([&] { return taken->load() > 0; }));
    std::size_t grown = 0;
    testsupport::waitUntil(
        [&] {
            grown = std::max(grown, residentBytes() - std::min(residentBytes(), residentBefore));
            return grown > (512u << 20);
        },
        1s);
    const auto asked = std::chrono::steady_clock::now();
    auto answered = std::make_shared<std::promise<std::string>>();
    probe.dataWithRequest(get(servers->httpURL("/status/200")),
                          [answered](std::shared_ptr<NRVURLResponse>, std::optional<NRVData> d) {
                              answered->set_value(d ? std::string(d->begin(), d->end()) : "");
                          });
    auto answer = answered->get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "another broker's request was not answered";
    EXPECT_EQ(answer.get(), "status 200");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(grown, std::size_t{64} << 20);
#else
    (void)grown;
#endif
    const auto stopping = std::chrono::steady_clock::now();
    broker.stop();
    handler->drainForUnitTest();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

// A flood takes turns with the other brokers on the handler's queue: while
// another broker's request goes through, the flooded handler takes a few
// messages (one per hop of that request, and what it takes while the
// request is on the wire), not all that waits for it (before, a backlog's
// worth each way: hundreds of messages, a second and more of its time).
TEST(NRVURLBrokerBackpressure, FloodTakesTurnsWithOtherBrokers) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    for (const Flood& flood : floods(*servers, "flood-empty")) {
        SCOPED_TRACE(flood.name);
        SelfReportingHandler handler;
        NRVURLBroker probe(handler);
        probe.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        ASSERT_EQ(fetch(probe, servers->httpURL("/status/200")), "status 200");
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
        auto taken = std::make_shared<std::atomic<long>>(0);
        connectToFlood(broker, flood, [taken](std::size_t) {
            std::this_thread::sleep_for(5ms);  // the slow handler
            taken->fetch_add(1);
        });
        // By then what may wait for the handler is full: the server sends
        // far faster than 5 ms a message.
        ASSERT_TRUE(brokertest::eventually([&] { return taken->load() > 50; }));
        for (int i = 0; i < 3; ++i) {
            const long before = taken->load();
            ASSERT_EQ(fetch(probe, servers->httpURL("/status/200")), "status 200");
            EXPECT_LT(taken->load() - before, 64) << "messages taken while another broker's request waited, round " << i;
        }
        broker.stop();
        handler->drainForUnitTest();
    }
}

// A socket whose pong never comes fails after the messages it read before:
// the handler hears of the failure once every one of them had its turn,
// never ahead of those still waiting behind other brokers' work.
TEST(NRVURLBrokerBackpressure, PingFailureComesAfterTheMessagesReadBeforeIt) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    SelfReportingHandler handler;
    handler->setPingIntervalForUnitTest(0.2);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    auto events = std::make_shared<brokertest::Recorder<long>>();
    broker.connectToWebSocketServer(get(servers->badWebSocketURL("flood-no-pong")),
                                    [events](long code, std::shared_ptr<NRVURLResponse>, std::optional<std::string>,
                                             std::optional<NRVData>, NRVErrorRef) {
                                        // The slow handler: messages wait for it when the failure comes.
                                        if (code == 2) std::this_thread::sleep_for(2ms);
                                        events->add(code);
                                    });
    ASSERT_TRUE(events->waitFor([](const std::vector<long>& all) { return std::count(all.begin(), all.end(), 4) > 0; },
                                60s));
    // What was still to come arrives within moments: asked until nothing
    // more came for 300 ms (a short bound for the end of a stream).
    ASSERT_TRUE(brokertest::eventually([&] {
        const std::size_t before = events->values().size();
        std::this_thread::sleep_for(300ms);
        return events->values().size() == before;
    }));
    const auto all = events->values();
    const auto failure = std::find(all.begin(), all.end(), 4);
    EXPECT_GT(std::count(all.begin(), failure, 2), 0);
    EXPECT_EQ(std::count(failure, all.end(), 2), 0) << "messages after the failure";
    EXPECT_EQ(std::count(all.begin(), all.end(), 4), 1);
}
