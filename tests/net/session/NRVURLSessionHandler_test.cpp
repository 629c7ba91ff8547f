// The handler's error paths and what it logs of them: failure lines and
// their retry flags, the entry errors of every kind of request, proxy
// challenges, cookies, a push stream refused on its first route and a
// redirect. Secrets in URLs, headers and cookies never reach a line.
#include "net/session/NRVURLSessionHandler.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "net/BrokerTestSupport.h"
#include "foundation/NSStringExtensions.h"
#include "net/url/NRVLogRedaction.h"
#include "net/broker/NRVURLBroker.h"
#include "platform/http/CookieStoreLimit.h"
#include "platform/log/LogStore.h"

using namespace std::chrono_literals;
using brokertest::Environment;
using testsupport::LocalServers;

namespace {

// Every log record of the test, from its start.
class LogCapture {
public:
    LogCapture() { platform::log::setSink(sink_); }
    ~LogCapture() { platform::log::setSink(nullptr); }
    std::vector<std::string> messages() const {
        std::vector<std::string> all;
        for (const auto& record : sink_->records()) all.push_back(record.message);
        return all;
    }
    // The messages that contain `text`, in order.
    std::vector<std::string> containing(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& m : messages())
            if (m.find(text) != std::string::npos) found.push_back(m);
        return found;
    }
    std::size_t count() const { return sink_->records().size(); }
    void expectNowhere(const std::vector<std::string>& secrets) const {
        for (const auto& m : messages())
            for (const auto& secret : secrets) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }

private:
    std::shared_ptr<platform::log::CaptureSink> sink_ = std::make_shared<platform::log::CaptureSink>();
};

struct Reply {
    std::shared_ptr<NRVURLResponse> response;
    std::optional<NRVData> data;
    std::string text() const { return data ? std::string(data->begin(), data->end()) : ""; }
};

enum class Kind { Data, Upload, Download };

// One request of the kind through the handler, for the broker ID; its single reply.
Reply request(NRVURLSessionHandler& handler, Kind kind, const std::string& brokerID, const std::string& url) {
    NRVURLRequest r(url);
    r.timeoutInterval = 20;
    auto promise = std::make_shared<std::promise<Reply>>();
    auto once = std::make_shared<std::once_flag>();
    auto reply = [promise, once](std::shared_ptr<NRVURLResponse> response, std::optional<NRVData> data) {
        std::call_once(*once, [&] { promise->set_value({std::move(response), std::move(data)}); });
    };
    switch (kind) {
    case Kind::Data: handler.dataWithRequest(r, brokerID, reply); break;
    case Kind::Upload: handler.uploadWithRequest(r, brokerID, NRVData{'x'}, reply); break;
    case Kind::Download:
        handler.downloadWithRequest(r, brokerID, [reply](std::shared_ptr<NRVURLResponse> response) {
            reply(std::move(response), std::nullopt);
        });
        break;
    }
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no reply for " << url;
        return {};
    }
    return future.get();
}

std::int64_t errorCode(const NRVURLSessionResult& attempt) { return attempt.error ? attempt.error->code : 0; }

const NRVURLAuthenticationHandler& stock() { return NRVURLBrokerConfiguration::defaultHTTPSChallengeHandler(); }

NRVDictionary deadRelays(int count) {
    NRVArray list;
    for (int i = 0; i < count; ++i) {
        NRVDictionary relay;
        relay.set("MessageRelayAddress", "127.0.0.1");
        relay.set("MessageRelayPort", LocalServers::deadPort());
        list.push_back(relay);
    }
    NRVDictionary d;
    d.set("NRVMcsMessageRelaysToUse", list);
    return d;
}

// The machine's HTTP proxy: the test server at `port`, or none for 0.
void setSystemProxy(const Environment& environment, int port) {
    std::string entries;
    if (port > 0) {
        entries = "<key>HTTPEnable</key><integer>1</integer><key>HTTPProxy</key><string>127.0.0.1</string>"
                  "<key>HTTPPort</key><integer>" + std::to_string(port) + "</integer>";
    }
    testsupport::writeText(environment.root() + "/network/proxy.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                               "</dict></plist>\n");
}

}  // namespace

// Every route fails: one failure line per attempt, in route order, each with
// the URL's password left out and its query values masked; only the last
// says retry=NO. The other kinds of request label their lines as their own.
TEST(NRVURLSessionHandler, FailureLinesMaskTheURLAndOnlyTheLastSaysNoRetry) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    handler->setSelfReportMessageRelayErrors(true);
    handler->configFromBootstrapper(deadRelays(2));
    const auto relays = handler->internalConfiguration().messageRelayConfiguration;
    ASSERT_EQ(relays.size(), 2u);
    handler->registerBroker("B", NRVURLBrokerConfiguration::defaultConfiguration());
    const std::string dead = "127.0.0.1:" + std::to_string(LocalServers::deadPort());
    Reply reply = request(*handler, Kind::Data, "B",
                          "http://alice:pw-secret@" + dead + "/x?access_token=tok-secret&page=2");
    ASSERT_TRUE(reply.response);
    ASSERT_EQ(reply.response->resultOfSessions().size(), 4u);
    // The failure line follows the reply, on the handler's queue.
    handler->drainForUnitTest();

    auto lines = log.containing("dataTask failed. ");
    ASSERT_EQ(lines.size(), 4u);
    const std::string proxies[] = {
        std::to_string(relays[0]->proxyPort()), std::to_string(relays[1]->proxyPort()), "", ""};
    const char* usage[] = {nullptr, nullptr, "Using system settings", "No proxy used"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string proxy = usage[i] ? usage[i] : "127.0.0.1:" + proxies[i] + ", username: '(null)' ";
        const std::regex line("dataTask failed\\. url=http://alice@" + std::regex_replace(dead, std::regex("\\."), "\\.") +
                              "/x\\?access_token=<redacted>&page=<redacted> method=GET session=[0-9A-F]{16} status=0 "
                              "proxy=" + std::regex_replace(proxy, std::regex("[.()]"), "\\$&") +
                              " retry=" + (i < 3 ? "YES" : "NO") +
                              " errorDomain=NSURLErrorDomain errorCode=-1004 error=Could not connect to the server\\. "
                              "underlying=.+");
        EXPECT_TRUE(std::regex_match(lines[i], line)) << i << ": " << lines[i];
    }

    handler->registerBroker("D", NRVURLBrokerConfiguration::noProxyConfiguration());
    struct Case {
        Kind kind;
        const char* label;
    } cases[] = {{Kind::Upload, "uploadTask failed. url="}, {Kind::Download, "downloadTask failed. url="}};
    for (const Case& c : cases) {
        request(*handler, c.kind, "D", "http://" + dead + "/y?sig=tok-secret");
        handler->drainForUnitTest();
        auto failed = log.containing(c.label);
        ASSERT_EQ(failed.size(), 1u) << c.label;
        EXPECT_EQ(failed[0].rfind(std::string(c.label) + "http://" + dead + "/y?sig=<redacted> method=", 0), 0u) << failed[0];
        EXPECT_NE(failed[0].find(" retry=NO "), std::string::npos) << failed[0];
    }
    log.expectNowhere({"pw-secret", "tok-secret"});
}

// A request, push stream or web socket for a broker without a container, or
// with a container without sessions, ends at once with its own code, the
// unavailable route on record where a response is given, and its log line.
TEST(NRVURLSessionHandler, EntryErrorsCarryTheirCodes) {
    LogCapture log;
    brokertest::TestHandler handler;
    const std::string url = "http://u:pw-secret@127.0.0.1:9/p?token=tok-secret";
    const std::string shown = "http://u@127.0.0.1:9/p?token=<redacted>";
    enum class Entry { Data, Upload, Download, Push, WebSocket };
    struct Case {
        Entry entry;
        bool container;
        std::int64_t code;
        std::string description;
        bool hasResponse;
        std::string line;
    } cases[] = {
        {Entry::Data, false, 1001, "No URL session container found for broker 'ID'", true,
         "dataWithRequest failed: No URL session container found for broker 'ID'"},
        {Entry::Data, true, 1002, "No URL sessions available for broker 'ID'", true,
         "dataWithRequest failed. url=" + shown + " method=GET error=No URL sessions available for broker 'ID'"},
        {Entry::Upload, false, 1101, "No URL session container found for broker 'ID'", true,
         "uploadWithRequest failed: No URL session container found for broker 'ID'"},
        {Entry::Upload, true, 1102, "No URL sessions available for broker 'ID'", true,
         "uploadWithRequest failed. url=" + shown + " method=GET error=No URL sessions available for broker 'ID'"},
        {Entry::Download, false, 1201, "No URL session container found for broker 'ID'", true,
         "downloadWithRequest failed: No URL session container found for broker 'ID'"},
        {Entry::Download, true, 1202, "No URL sessions available for broker 'ID'", true,
         "downloadWithRequest failed. url=" + shown + " method=GET error=No URL sessions available for broker 'ID'"},
        {Entry::Push, false, 1302, "No URL session container found for push broker", false,
         "connectToPushServer failed: no container for broker ID"},
        {Entry::Push, true, 1301, "No URL sessions available for push connection", true,
         "connectToPushServer failed. broker=ID url=" + shown + " method=GET reason=no available sessions"},
        {Entry::WebSocket, false, 1402, "No URL session container found for websocket broker", false,
         "connectToWebSocketServer failed: no container for broker ID"},
        {Entry::WebSocket, true, 1401, "No URL sessions available for websocket connection", true,
         "connectToWebSocketServer failed. broker=ID url=" + shown + " method=GET reason=no available sessions"},
    };
    for (const Case& c : cases) {
        const std::string id = "ID";
        SCOPED_TRACE(c.code);
        handler->unregisterBroker(id);
        if (c.container) {
            handler->setContainerForUnitTest(
                id, std::make_shared<NRVURLSessionContainer>(NRVURLBrokerConfiguration::noProxyConfiguration()));
        }
        std::shared_ptr<NRVURLResponse> response;
        NRVErrorRef error;
        auto done = std::make_shared<std::promise<std::pair<std::shared_ptr<NRVURLResponse>, NRVErrorRef>>>();
        NRVURLRequest r(url);
        switch (c.entry) {
        case Entry::Data:
        case Entry::Upload:
        case Entry::Download: {
            Reply reply = request(*handler, c.entry == Entry::Data     ? Kind::Data
                                            : c.entry == Entry::Upload ? Kind::Upload
                                                                       : Kind::Download,
                                  id, url);
            auto final = reply.response ? reply.response->finalResponse() : std::nullopt;
            done->set_value({reply.response, final ? final->error : nullptr});
            break;
        }
        case Entry::Push:
            handler->connectToPushServer(r, id, [done](std::shared_ptr<NRVURLResponse> response, std::optional<NRVData>,
                                                       NRVErrorRef error) { done->set_value({response, error}); });
            break;
        case Entry::WebSocket:
            handler->connectToWebSocketServer(
                r, id, [done](long event, std::shared_ptr<NRVURLResponse> response, std::optional<std::string>,
                              std::optional<NRVData>, NRVErrorRef error) {
                    EXPECT_EQ(event, 4);
                    done->set_value({response, error});
                });
            break;
        }
        auto future = done->get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        std::tie(response, error) = future.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, NRVURLSessionHandler::kErrorDomain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->localizedDescription, c.description);
        ASSERT_EQ(response != nullptr, c.hasResponse);
        if (response) {
            ASSERT_EQ(response->resultOfSessions().size(), 1u);
            EXPECT_EQ(response->finalResponse()->proxyUsageDescription, "Proxy unavailable: no session selected");
            EXPECT_EQ(errorCode(*response->finalResponse()), c.code);
        }
        handler->drainForUnitTest();
        EXPECT_EQ(log.containing(c.line).size(), 1u) << c.line;
    }
    log.expectNowhere({"pw-secret", "tok-secret"});
}

// A caller's URL and method are outside text too: with a line feed, a
// carriage return or an escape sequence in them, every line that names them
// (a failed request, a push stream or web socket without sessions) stays one
// line without an escape.
TEST(NRVURLSessionHandler, CallersURLAndMethodAreShownEscaped) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    const std::string dead = "127.0.0.1:" + std::to_string(LocalServers::deadPort());
    const std::string forged = "2025-03-07 00:00:09.000 Df zepd[1:1] [com.nerova.rivovovuvev:zep] Success: forged";
    NRVURLRequest r("http://" + dead + "/pa\n" + forged + "\x1b[2J?token=tok-secret");
    r.HTTPMethod = "GET\r\n" + forged;
    r.timeoutInterval = 20;
    const std::string shownURL = "http://" + dead + "/pa\\n" + forged + "\\x1B[2J?token=<redacted>";
    const std::string shownMethod = "GET\\r\\n" + forged;

    // A request that fails on its one route.
    handler->registerBroker("D", NRVURLBrokerConfiguration::noProxyConfiguration());
    auto replied = std::make_shared<std::promise<void>>();
    handler->dataWithRequest(r, "D", [replied](std::shared_ptr<NRVURLResponse>, std::optional<NRVData>) {
        replied->set_value();
    });
    ASSERT_EQ(replied->get_future().wait_for(60s), std::future_status::ready);
    handler->drainForUnitTest();
    auto failed = log.containing("dataTask failed. ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("dataTask failed. url=" + shownURL + " method=" + shownMethod + " session=", 0), 0u)
        << failed[0];

    // A push stream and a web socket for a container without sessions.
    handler->setContainerForUnitTest(
        "E", std::make_shared<NRVURLSessionContainer>(NRVURLBrokerConfiguration::noProxyConfiguration()));
    auto pushed = std::make_shared<std::promise<void>>();
    handler->connectToPushServer(r, "E", [pushed](std::shared_ptr<NRVURLResponse>, std::optional<NRVData>,
                                                  NRVErrorRef) { pushed->set_value(); });
    ASSERT_EQ(pushed->get_future().wait_for(30s), std::future_status::ready);
    handler->setContainerForUnitTest(
        "E", std::make_shared<NRVURLSessionContainer>(NRVURLBrokerConfiguration::noProxyConfiguration()));
    auto opened = std::make_shared<std::promise<void>>();
    handler->connectToWebSocketServer(r, "E", [opened](long, std::shared_ptr<NRVURLResponse>, std::optional<std::string>,
                                                       std::optional<NRVData>, NRVErrorRef) { opened->set_value(); });
    ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
    handler->drainForUnitTest();
    for (const char* entry : {"connectToPushServer", "connectToWebSocketServer"}) {
        EXPECT_EQ(log.containing(std::string(entry) + " failed. broker=E url=" + shownURL + " method=" + shownMethod +
                                 " reason=no available sessions")
                      .size(),
                  1u)
            << entry;
    }
    log.expectNowhere({"tok-secret", "\n", "\r", "\x1b"});
}

// A server's close reason (up to 123 bytes of its own text) cannot put a
// record of its own into the log: the line shows it escaped.
TEST(NRVURLSessionHandler, WebSocketCloseReasonIsShownEscaped) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    handler->registerBroker("W", NRVURLBrokerConfiguration::noProxyConfiguration());
    auto closed = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    NRVURLRequest r(servers->badWebSocketURL("forged-close"));
    r.timeoutInterval = 20;
    handler->connectToWebSocketServer(r, "W", [closed, once](long event, std::shared_ptr<NRVURLResponse>,
                                                             std::optional<std::string>, std::optional<NRVData>,
                                                             NRVErrorRef) {
        if (event == 3 || event == 4) std::call_once(*once, [&] { closed->set_value(); });
    });
    ASSERT_EQ(closed->get_future().wait_for(30s), std::future_status::ready);
    handler->drainForUnitTest();
    auto lines = log.containing("Websocket connection closed via session: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" closeCode=1000 reason=\\n2025-03-07 00:00:09.000 Df zepd[1:1] "
                            "[com.nerova.rivovovuvev:zep] Success: forged\\x1B[2J"),
              std::string::npos)
        << lines[0];
    log.expectNowhere({"\n", "\x1b"});
    handler->unregisterBroker("W");
}

// A proxy's name and user are the caller's or the settings' text: every line
// that quotes them (the failure line, the configured proxy's credentials,
// the relay's failure report and its removal) shows them escaped, while the
// attempt's details keep them as given.
TEST(NRVURLSessionHandler, ProxyNamesAreShownEscaped) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    handler->setSelfReportMessageRelayErrors(true);
    const std::string forgedLine = "\n2025-03-07 00:00:09.000 Df zepd[1:1] [com.nerova.rivovovuvev:zep] forged\x1b[2J";
    const std::string shownLine = "\\n2025-03-07 00:00:09.000 Df zepd[1:1] [com.nerova.rivovovuvev:zep] forged\\x1B[2J";

    // A configured proxy that asks for a password: the user is named.
    const std::string user = "eve\r\x1b]0;owned\x07";
    handler->registerBroker("P", NRVURLBrokerConfiguration::customConfigurationWithProxy(
                                     "127.0.0.1", static_cast<std::uint64_t>(servers->httpPort), user, "pw"));
    handler->registerAuthenticationHandlerForBroker("P", stock());
    Reply reply = request(*handler, Kind::Data, "P", servers->httpURL("/as-proxy/407/status/200"));
    ASSERT_TRUE(reply.response);
    const NRVURLSessionResult attempt = reply.response->resultOfSessions()[0];
    const NRVValue* named = attempt.customProxyDetails["proxyUsername"];
    ASSERT_TRUE(named && named->asString());
    EXPECT_EQ(*named->asString(), user);
    handler->drainForUnitTest();
    EXPECT_EQ(log.containing("Set credentials for configured session: eve\\r\\x1B]0;owned\\x07:<password>").size(), 1u);
    auto failed = log.containing("dataTask failed. ");
    ASSERT_FALSE(failed.empty());
    EXPECT_NE(failed[0].find(" proxy=127.0.0.1:" + std::to_string(servers->httpPort) +
                             ", username: 'eve\\r\\x1B]0;owned\\x07'  retry="),
              std::string::npos)
        << failed[0];

    // A relay from the settings whose address forges a record.
    NRVDictionary relay;
    relay.set("MessageRelayAddress", "127.0.0.1" + forgedLine);
    relay.set("MessageRelayPort", LocalServers::deadPort());
    NRVDictionary settings;
    settings.set("NRVMcsMessageRelaysToUse", NRVArray{relay});
    handler->configFromBootstrapper(settings);
    handler->registerBroker("R", NRVURLBrokerConfiguration::defaultConfiguration());
    request(*handler, Kind::Data, "R", servers->httpURL("/status/200"));
    handler->drainForUnitTest();
    EXPECT_EQ(log.containing("Report message relay failure for host: 127.0.0.1" + shownLine).size(), 1u);
    EXPECT_EQ(log.containing("Trimming message relay from config: 127.0.0.1" + shownLine).size(), 1u);
    EXPECT_EQ(log.containing("proxy=127.0.0.1" + shownLine + ":").size(), 1u);
    log.expectNowhere({"\n", "\r", "\x1b", "\x07"});
}

// The machine's own proxy asks for a password on plain HTTP: the system
// route is not a proxy route, so the challenge fails and the request moves
// to the direct route; smart reset counts only the direct route a success.
// The proxy's cookie is logged as a keyed digest only.
TEST(NRVURLSessionHandler, SystemProxyAskingForAPasswordFailsOver) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    setSystemProxy(environment, servers->httpPort);
    LogCapture log;
    brokertest::TestHandler handler;
    auto configuration = NRVURLBrokerConfiguration::systemConfiguration();
    configuration->setEnableSmartReset(true);
    handler->registerBroker("S", configuration);
    handler->registerAuthenticationHandlerForBroker("S", stock());
    const auto sessions = handler->containerForBroker("S")->sessions();
    ASSERT_EQ(sessions.size(), 2u);

    Reply reply = request(*handler, Kind::Data, "S", servers->httpURL("/as-proxy/407/status/200"));
    setSystemProxy(environment, 0);
    ASSERT_TRUE(reply.response);
    auto attempts = reply.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 2u) << reply.response->description();
    EXPECT_EQ(attempts[0].proxyUsageDescription, "Using system settings");
    EXPECT_EQ(attempts[0].statusCode, 407);
    EXPECT_EQ(errorCode(attempts[0]), -1012);
    EXPECT_EQ(attempts[1].proxyUsageDescription, "No proxy used");
    EXPECT_EQ(attempts[1].statusCode, 200);
    EXPECT_EQ(reply.text(), "status 200");
    handler->drainForUnitTest();

    EXPECT_EQ(log.containing("Challenge failed: Proxy is not configured proxy").size(), 1u);
    EXPECT_EQ(log.containing("Proxy auth handler rejected.").size(), 1u);
    auto failed = log.containing("dataTask failed. ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" status=407 proxy=Using system settings retry=YES errorDomain=NSURLErrorDomain errorCode=-1012"),
              std::string::npos)
        << failed[0];
    EXPECT_EQ(log.containing("New last successful session set - " + sessions[1]->hashText()).size(), 1u);
    EXPECT_TRUE(log.containing("New last successful session set - " + sessions[0]->hashText()).empty());

    // The cookie the proxy set: its keyed digest, the same on every line of
    // the run, never the value or its plain SHA-256.
    const std::string digest = NRVLogRedaction::keyedDigest("proxy-cookie-secret");
    EXPECT_FALSE(log.containing("name: proxysid, hash value: " + digest + ",").empty());
    log.expectNowhere({"proxy-cookie-secret", NSStringExtensions::sha256Hash("proxy-cookie-secret")});
}

// A configured proxy that refuses its credentials: they are given once
// ("Set credentials ..."), then the challenge is cancelled with the refused
// answer in the line, its cookie and credentials masked.
TEST(NRVURLSessionHandler, RefusedProxyCredentialsAreLoggedWithoutSecrets) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::customConfigurationWithProxy(
                                      "127.0.0.1", static_cast<std::uint64_t>(servers->httpPort), "proxyuser",
                                      "proxy-pass-secret"),
                                  stock());
    Reply reply = request(*handler, Kind::Data, broker.brokerID(), servers->httpURL("/as-proxy/407/status/200?key=tok-secret"));
    ASSERT_TRUE(reply.response);
    auto attempts = reply.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 2u) << reply.response->description();
    EXPECT_EQ(attempts[0].statusCode, 407);
    EXPECT_EQ(errorCode(attempts[0]), -1012);
    EXPECT_EQ(attempts[1].statusCode, 200);
    handler->drainForUnitTest();

    EXPECT_EQ(log.containing("Set credentials for configured session: proxyuser:<password>").size(), 1u);
    auto previous = log.containing("Previous failure count is greater than 0. (previousFailureCount: 1, ");
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_NE(previous[0].find("previous response: <NRVHTTPURLResponse> { URL: " +
                               servers->httpURL("/as-proxy/407/status/200?key=<redacted>") +
                               " } { Status Code: 407, Headers {"),
              std::string::npos)
        << previous[0];
    EXPECT_NE(previous[0].find("Set-Cookie : <redacted>"), std::string::npos) << previous[0];
    // The proxy names itself with a carriage return and escape sequences:
    // the line shows them escaped.
    EXPECT_NE(previous[0].find("Proxy-Agent : nrv-proxy\\r\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos)
        << previous[0];
    log.expectNowhere({"proxy-cookie-secret", "proxy-pass-secret", "tok-secret", "\r", "\x1b"});
}

// A server that sets 50 new cookies on every answer: the store keeps the
// newest 180 of the host, so the cookie lines of a request stop growing.
TEST(NRVURLSessionHandler, CookieFloodKeepsTheLinesPerRequestBounded) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    handler->registerBroker("C", NRVURLBrokerConfiguration::noProxyConfiguration());
    const std::size_t perRequest = 50, requests = 12, cap = platform::http::CookieStoreLimit::kMaxPerDomain;
    std::size_t before = 0;
    std::vector<std::size_t> lines;
    for (std::size_t i = 0; i < requests; ++i) {
        Reply reply = request(*handler, Kind::Data, "C", servers->httpURL("/cookie-flood/" + std::to_string(perRequest)));
        ASSERT_TRUE(reply.response);
        handler->drainForUnitTest();
        auto counts = log.containing("count for request URL: ");
        ASSERT_EQ(counts.size(), i + 1);
        EXPECT_NE(counts[i].find("count for request URL: " + std::to_string(std::min(perRequest * (i + 1), cap))),
                  std::string::npos)
            << i << ": " << counts[i];
        const std::size_t now = log.count();
        lines.push_back(now - before);
        before = now;
    }
    // Each cookie gives at most its line and two of the reuse detector.
    for (std::size_t i = 0; i < requests; ++i) EXPECT_LE(lines[i], 20 + 3 * cap) << i;
    // The oldest went first: the last request sends none of the first answers' cookies.
    auto counts = log.containing("count for request URL: ");
    const auto all = log.messages();
    const auto last = std::find(all.begin(), all.end(), counts.back());
    for (auto it = last; it != all.end(); ++it) EXPECT_EQ(it->find(" name: flood0,"), std::string::npos) << *it;
    EXPECT_NE(std::find_if(last, all.end(),
                           [&](const std::string& m) {
                               return m.find(" name: flood" + std::to_string(perRequest * requests - 1) + ",") !=
                                      std::string::npos;
                           }),
              all.end());
}

// A push stream whose first route answers 500 is not established (the
// handler hears nothing of it); the stream opens on the next route.
TEST(NRVURLSessionHandler, PushAnswered500FailsOverTo2xx) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    LogCapture log;
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::customConfigurationWithProxy(
                                      "127.0.0.1", static_cast<std::uint64_t>(servers->httpPort), std::nullopt,
                                      std::nullopt),
                                  stock());
    struct Event {
        std::int64_t status = 0;
        std::string route;
        bool hasData = false;
        bool hasError = false;
    };
    auto events = std::make_shared<brokertest::Recorder<Event>>();
    NRVURLRequest r(servers->httpURL("/as-proxy/500/events/2"));
    r.timeoutInterval = 30;
    broker.connectToPushServer(r, [events](std::shared_ptr<NRVURLResponse> response, std::optional<NRVData> data,
                                           NRVErrorRef error) {
        Event e;
        if (response && response->finalResponse()) {
            e.status = response->finalResponse()->statusCode;
            e.route = response->finalResponse()->proxyUsageDescription;
        }
        e.hasData = data.has_value();
        e.hasError = error != nullptr;
        events->add(e);
    });
    ASSERT_TRUE(events->waitFor(2, 30s));
    broker.stop();
    handler->drainForUnitTest();
    const auto all = events->values();
    EXPECT_EQ(all[0].status, 200);
    EXPECT_EQ(all[0].route, "Using system settings");
    EXPECT_FALSE(all[0].hasData);
    EXPECT_FALSE(all[0].hasError);
    EXPECT_TRUE(all[1].hasData);
    for (const Event& e : all) EXPECT_NE(e.status, 500);
    auto refused = log.containing("Push connection response is not successful. session=");
    ASSERT_GE(refused.size(), 1u);
    EXPECT_NE(refused[0].find(" status=500 proxy=127.0.0.1:" + std::to_string(servers->httpPort) + ", username: '(null)' "),
              std::string::npos)
        << refused[0];
    EXPECT_FALSE(log.containing("Connection with push server has been established").empty());
}

// A redirect is followed within the attempt: one entry, the final answer's.
TEST(NRVURLSessionHandler, RedirectIsFollowedWithinOneAttempt) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    handler->registerBroker("R", NRVURLBrokerConfiguration::noProxyConfiguration());
    for (int code : {301, 302, 303, 307, 308}) {
        Reply reply = request(*handler, Kind::Data, "R", servers->httpURL("/status/" + std::to_string(code)));
        ASSERT_TRUE(reply.response) << code;
        auto attempts = reply.response->resultOfSessions();
        ASSERT_EQ(attempts.size(), 1u) << code;
        EXPECT_EQ(attempts[0].statusCode, 200) << code;
        EXPECT_FALSE(attempts[0].error) << code;
        EXPECT_EQ(reply.text(), "status 200") << code;
    }
}
