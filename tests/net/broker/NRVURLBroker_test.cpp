#include "net/broker/NRVURLBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "net/BrokerTestSupport.h"
#include "ipc/notify/NRVDistributedNotification.h"
#include "platform/log/LogStore.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;
using testsupport::LocalServers;

namespace {

using brokertest::Environment;

struct Reply {
    std::shared_ptr<NRVURLResponse> response;
    std::optional<NRVData> data;
    std::string text() const { return data ? std::string(data->begin(), data->end()) : ""; }
};

Reply dataRequest(NRVURLBroker& broker, NRVURLRequest request, std::chrono::seconds limit = 60s) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    broker.dataWithRequest(request, [promise, calls](std::shared_ptr<NRVURLResponse> r, std::optional<NRVData> d) {
        if (calls->fetch_add(1) == 0) promise->set_value({std::move(r), std::move(d)});
    });
    auto future = promise->get_future();
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no reply for " << request.URL;
        return {};
    }
    Reply reply = future.get();
    // A second reply would follow the first at once; a short bound, as this
    // waits for something that must not happen.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls->load(), 1) << "the reply must come exactly once";
    return reply;
}

// Starts `broker` on the direct route with a challenge handler that answers
// as `answer` says; the protection spaces it was asked about are recorded.
std::shared_ptr<brokertest::Recorder<NRVURLProtectionSpace>> startAnswering(
    NRVURLBroker& broker, std::function<NRVURLAuthenticationAnswer(const NRVURLProtectionSpace&)> answer) {
    auto spaces = std::make_shared<brokertest::Recorder<NRVURLProtectionSpace>>();
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(),
                                  [spaces, answer](const NRVURLAuthenticationChallenge& challenge, const NRVURLRequest*) {
                                      spaces->add(challenge.protectionSpace);
                                      return answer(challenge.protectionSpace);
                                  });
    return spaces;
}

NRVURLRequest get(const std::string& url, double timeout = 20) {
    NRVURLRequest request(url);
    request.timeoutInterval = timeout;
    return request;
}

NRVDictionary relays(std::initializer_list<int> ports) {
    NRVArray list;
    for (int port : ports) {
        NRVDictionary relay;
        relay.set("MessageRelayAddress", "127.0.0.1");
        relay.set("MessageRelayPort", port);
        list.push_back(relay);
    }
    NRVDictionary d;
    d.set("NRVMcsMessageRelaysToUse", list);
    return d;
}

std::int64_t errorCode(const NRVURLSessionResult& attempt) { return attempt.error ? attempt.error->code : 0; }

const NRVURLAuthenticationHandler& stock() { return NRVURLBrokerConfiguration::defaultHTTPSChallengeHandler(); }

}  // namespace

// A dead relay fails over to the next route; both attempts are on record,
// in order, the first with its reason.
TEST(NRVURLBroker, DeadFirstRouteFailsOverWithBothAttemptsRecorded) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    handler->setSelfReportMessageRelayErrors(true);
    const int dead = LocalServers::deadPort();
    handler->configFromBootstrapper(relays({dead}));
    NRVURLBroker broker(handler);
    broker.startWithAuthHandler(stock());

    auto begin = std::chrono::steady_clock::now();
    Reply reply = dataRequest(broker, get(servers->httpsURL("/status/200")));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply.response);
    auto attempts = reply.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 2u) << reply.response->description();
    EXPECT_EQ(attempts[0].proxyUsageDescription, "127.0.0.1:" + std::to_string(dead) + ", username: '(null)' ");
    EXPECT_EQ(attempts[0].brokerConfigType, NRVValue(4));
    EXPECT_EQ(errorCode(attempts[0]), -1004);
    EXPECT_EQ(attempts[0].statusCode, 0);
    EXPECT_EQ(attempts[0].httpStatusSuccess, 0);
    EXPECT_EQ(attempts[1].proxyUsageDescription, "Using system settings");
    EXPECT_EQ(attempts[1].statusCode, 200);
    EXPECT_EQ(attempts[1].httpStatusSuccess, 1);
    EXPECT_EQ(reply.text(), "status 200");
    EXPECT_LT(elapsed, 10s);

    // With self-reporting on, the dead relay is gone after the rebuild.
    handler->drainForUnitTest();
    EXPECT_TRUE(handler->messageRelayConfigs().isNull());
    EXPECT_EQ(handler->containerForBroker(broker.brokerID())->sessions().size(), 2u);
}

// The system route takes the machine's proxy (here a dead one, so the
// request falls to the direct route), except for a host that the exceptions
// list names exactly, by its domain, or with "*", on the entry's port if it
// has one.
TEST(NRVURLBroker, SystemRouteKeepsTheProxyExceptions) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), nullptr);
    const std::string dead = std::to_string(LocalServers::deadPort());
    struct Case {
        const char* exceptions;
        const char* host;  // of the request's URL
        bool viaProxy;
    } cases[] = {
        {"", "127.0.0.1", true},
        {"<string>*.example.org</string><string>localhost</string><string>7.0.0.1</string>", "127.0.0.1", true},
        {"<string>127.0.0.1</string>", "127.0.0.1", false},
        {"<string>.0.0.1</string>", "127.0.0.1", false},
        {"<string>*.0.0.1</string>", "127.0.0.1", false},
        {"<string>*</string>", "127.0.0.1", false},
        // Hosts as the transfer reads them: case, a trailing dot and the
        // forms of an address do not take a request past its exception.
        {"<string>localhost</string>", "LOCALHOST", false},
        {"<string>localhost</string>", "localhost.", false},
        {"<string>LocalHost.</string>", "localhost", false},
        {"<string>127.0.0.1</string>", "0x7f.1", false},
        {"<string>127.1</string>", "2130706433", false},
        {"<string>*.internal.example</string>", "db.INTERNAL.example", false},
        {"<string>*.internal.example</string>", "db.otherinternal.example", true},
        {"<string>localhost</string>", "localhost.example", true},
        // An international name as its A-label, an address an IPv6 one maps
        // as that address, and an entry's port ("{port}": the server's).
        {"<string>b\xc3\xbc" "cher.example</string>", "xn--bcher-kva.example", false},
        {"<string>*.b\xc3\xbc" "cher.example</string>", "www.xn--bcher-kva.example", false},
        {"<string>127.0.0.1</string>", "[::ffff:127.0.0.1]", false},
        {"<string>::ffff:7f00:1</string>", "127.0.0.1", false},
        {"<string>127.0.0.1:{port}</string>", "127.0.0.1", false},
        {"<string>127.0.0.1:1</string>", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.exceptions);
        std::string exceptions = c.exceptions;
        if (const auto at = exceptions.find("{port}"); at != std::string::npos) {
            exceptions.replace(at, 6, std::to_string(servers->httpPort));
        }
        testsupport::writeText(environment.root() + "/network/proxy.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>HTTPEnable</key><integer>1</integer><key>HTTPProxy</key><string>127.0.0.1</string>"
                               "<key>HTTPPort</key><integer>" + dead + "</integer><key>ExceptionsList</key><array>" +
                                   exceptions + "</array></dict></plist>\n");
        const std::string url = "http://" + std::string(c.host) + ":" + std::to_string(servers->httpPort) + "/status/200";
        Reply reply = dataRequest(broker, get(url));
        ASSERT_TRUE(reply.response);
        auto attempts = reply.response->resultOfSessions();
        ASSERT_FALSE(attempts.empty());
        EXPECT_EQ(attempts[0].proxyUsageDescription, "Using system settings");
        // The dead proxy refuses at once; a direct attempt reaches the
        // server, or fails on the name for a host no one serves.
        EXPECT_EQ(errorCode(attempts[0]) == -1004, c.viaProxy) << reply.response->description();
        // Names no one serves here (the resolver takes no "localhost.") end on the name.
        if (std::string(c.host).find("example") == std::string::npos && std::string(c.host) != "localhost.") {
            EXPECT_EQ(attempts.back().statusCode, 200) << reply.response->description();
            EXPECT_EQ(attempts.size(), c.viaProxy ? 2u : 1u) << reply.response->description();
        }
    }
}

// "localhost" and "127.0.0.1" in full-width letters and digits, as a URL
// carries them: international names whose ASCII forms are those.
const std::string kWideLocalhost = "%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94";
const std::string kWideLoopback = "%EF%BC%91%EF%BC%92%EF%BC%97%EF%BC%8E%EF%BC%90%EF%BC%8E%EF%BC%90%EF%BC%8E%EF%BC%91";

// A redirect on the system route goes by the machine's proxy for its own
// target: the test server is the proxy, and "/as-proxy/<code>/..." tells
// whether it was asked as one (the code) or directly (the path's answer).
TEST(NRVURLBroker, SystemRouteTakesTheProxyOfEachRedirectsTarget) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), nullptr);
    const std::string port = std::to_string(servers->httpPort);
    testsupport::writeText(environment.root() + "/network/proxy.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>HTTPEnable</key><integer>1</integer><key>HTTPProxy</key><string>127.0.0.1</string>"
                           "<key>HTTPPort</key><integer>" + port + "</integer><key>ExceptionsList</key><array>"
                           "<string>127.0.0.1</string></array></dict></plist>\n");
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        // Reached directly, it sends the client to a host the proxy is for.
        {"excepted to proxied", "http://127.0.0.1:" + port + "/redirect?to=http://localhost:" + port + "/as-proxy/200/status/503"},
        // Reached through the proxy, it sends the client to an excepted host.
        {"proxied to excepted", "http://localhost:" + port + "/redirect?to=http://127.0.0.1:" + port + "/as-proxy/503/status/200"},
        // Relative: the same host keeps its route.
        {"proxied to itself", "http://localhost:" + port + "/redirect?to=/as-proxy/200/status/503"},
        // The same for names in full-width letters and digits, which the
        // transfer starts again for at their ASCII forms.
        {"excepted to proxied, international", "http://127.0.0.1:" + port + "/redirect?to=http://" + kWideLocalhost + ":" +
                                                   port + "/as-proxy/200/status/503"},
        {"proxied to excepted, international", "http://localhost:" + port + "/redirect?to=http://" + kWideLoopback + ":" +
                                                   port + "/as-proxy/503/status/200"},
        // Of two Location fields the client follows the first: the route is
        // that one's, whatever the second names.
        {"two fields, excepted first", "http://localhost:" + port + "/redirect?to=http://127.0.0.1:" + port +
                                           "/as-proxy/503/status/200&to=http://localhost:" + port + "/as-proxy/200/status/503"},
        {"two fields, proxied first", "http://127.0.0.1:" + port + "/redirect?to=http://localhost:" + port +
                                          "/as-proxy/200/status/503&to=http://127.0.0.1:" + port + "/as-proxy/503/status/200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = dataRequest(broker, get(c.url));
        ASSERT_TRUE(reply.response);
        const auto attempts = reply.response->resultOfSessions();
        ASSERT_EQ(attempts.size(), 1u) << reply.response->description();
        EXPECT_EQ(attempts[0].proxyUsageDescription, "Using system settings");
        EXPECT_EQ(attempts[0].statusCode, 200) << reply.response->description();
    }
}

// A redirect to an international name goes to its ASCII form, as the first
// request does: directly, a full-width "localhost" reaches localhost; through
// a proxy (the test server), the proxy is asked for the A-label, in the
// request line and the Host field.
TEST(NRVURLBroker, RedirectToAnInternationalNameGoesToItsALabel) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    const std::string port = std::to_string(servers->httpPort);
    const std::string fullWidthLocalhost = "%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94";
    struct Case {
        const char* what;
        NRVURLBrokerConfigurationRef configuration;
        std::string url;
        std::vector<std::string> expected;
    } cases[] = {
        {"direct", NRVURLBrokerConfiguration::noProxyConfiguration(),
         servers->httpURL("/redirect?to=http://" + fullWidthLocalhost + ":" + port + "/echo"),
         {"\"path\": \"/echo\"", "\"Host\": \"localhost:" + port + "\""}},
        {"through a proxy",
         NRVURLBrokerConfiguration::customConfigurationWithProxy("127.0.0.1", static_cast<std::uint64_t>(servers->httpPort),
                                                                "", ""),
         servers->httpURL("/redirect?to=http://b%C3%BCcher.example/echo"),
         {"\"path\": \"http://xn--bcher-kva.example/echo\"", "\"Host\": \"xn--bcher-kva.example\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brokertest::TestHandler handler;
        NRVURLBroker broker(handler);
        broker.startWithConfiguration(c.configuration, nullptr);
        Reply reply = dataRequest(broker, get(c.url));
        ASSERT_TRUE(reply.response);
        const auto attempts = reply.response->resultOfSessions();
        ASSERT_FALSE(attempts.empty());
        EXPECT_EQ(attempts[0].statusCode, 200) << reply.response->description();
        EXPECT_EQ(errorCode(attempts[0]), 0) << reply.response->description();
        for (const std::string& part : c.expected) EXPECT_NE(reply.text().find(part), std::string::npos) << reply.text();
    }
}

// With self-reporting off, every failed attempt on a relay is announced to
// the processes that subscribed, with the relay's host, and the relay stays.
class NRVURLBrokerRelayFailure : public FakeServiceFixture {
protected:
    void SetUp() override {
        FakeServiceFixture::SetUp();
        ASSERT_GT(startRole("broker"), 0);
        ASSERT_GT(startRole("map-updater", {"--record=" + runtimeRoot() + "/updater.txt"}), 0);
    }
};

TEST_F(NRVURLBrokerRelayFailure, AnnouncedWhenNotSelfReported) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    const std::string name = NRVURLSessionHandler::kMessageRelayFailureNotification;
    // The first notification to each receiving process opens the connection
    // to it; on a loaded machine that may take longer than the usual wait,
    // and the notification would be lost.
    NRVDistributedNotificationMap::setTargetConnectWaitForUnitTest(std::chrono::seconds(30));
    struct RestoreWait {
        ~RestoreWait() {
            NRVDistributedNotificationMap::setTargetConnectWaitForUnitTest(NRVDistributedNotificationMap::kTargetConnectWait);
        }
    } restoreWait;
    testsupport::ChildProcess subscriber({std::string(NRV_BIN_DIR) + "/nrv-payload-subscriber", "--name=" + name});
    ASSERT_TRUE(subscriber.waitForLine("READY", 30s));
    // This process learns of the subscriber from the map updater.
    ASSERT_TRUE(brokertest::eventually([&] {
        auto map = NRVDistributedNotification::sharedNotificationMap()->notificationMapForUnitTest();
        return map && map->count(name) && !map->at(name).empty();
    }));
    brokertest::TestHandler handler;
    ASSERT_FALSE(handler->selfReportMessageRelayErrors());
    handler->configFromBootstrapper(relays({LocalServers::deadPort()}));
    NRVURLBroker broker(handler);
    broker.startWithAuthHandler(stock());

    for (int round = 0; round < 2; ++round) {
        Reply reply = dataRequest(broker, get(servers->httpURL("/status/200")));
        ASSERT_TRUE(reply.response) << round;
        EXPECT_EQ(reply.response->resultOfSessions().size(), 2u) << round;
        EXPECT_EQ(reply.text(), "status 200") << round;
        EXPECT_EQ(subscriber.readLine(30s).value_or("<nothing>"), name + "|127.0.0.1") << round;
    }
    handler->drainForUnitTest();
    ASSERT_TRUE(handler->messageRelayConfigs().asArray());
    EXPECT_EQ(handler->messageRelayConfigs().asArray()->size(), 1u);
    EXPECT_EQ(handler->containerForBroker(broker.brokerID())->sessions().size(), 3u);
}

TEST(NRVURLBroker, EveryRouteFailingGivesOneEntryPerRoute) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    handler->setSelfReportMessageRelayErrors(true);
    handler->configFromBootstrapper(relays({LocalServers::deadPort(), LocalServers::deadPort()}));
    NRVURLBroker broker(handler);
    broker.startWithAuthHandler(stock());
    Reply reply = dataRequest(broker, get("http://127.0.0.1:" + std::to_string(LocalServers::deadPort()) + "/"));
    auto attempts = reply.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 4u);
    const std::int64_t types[] = {4, 4, 0, 3};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(attempts[i].brokerConfigType, NRVValue(static_cast<long long>(types[i]))) << i;
        EXPECT_EQ(errorCode(attempts[i]), -1004) << i;
    }
    EXPECT_FALSE(reply.data);
}

// The proxy's 407 is answered with the configured credentials; a wrong
// password is answered once, then the refusal stays on record.
TEST(NRVURLBroker, ProxyCredentialsComeFromTheConfiguration) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::customConfigurationWithProxy(
                                      "127.0.0.1", static_cast<std::uint64_t>(servers->proxyPort),
                                      LocalServers::kProxyUser, LocalServers::kProxyPassword),
                                  stock());
    Reply good = dataRequest(broker, get(servers->httpsURL("/status/200")));
    auto attempts = good.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 1u) << good.response->description();
    EXPECT_EQ(attempts[0].brokerConfigType, NRVValue(2));
    EXPECT_EQ(attempts[0].statusCode, 200);

    broker.updateConfiguration(NRVURLBrokerConfiguration::customConfigurationWithProxy(
        "127.0.0.1", static_cast<std::uint64_t>(servers->proxyPort), LocalServers::kProxyUser, "wrong"));
    for (const std::string& url : {servers->httpsURL("/status/200"), servers->httpURL("/status/200")}) {
        Reply refused = dataRequest(broker, get(url));
        attempts = refused.response->resultOfSessions();
        // The proxy route is refused, the system route (direct here) succeeds.
        ASSERT_EQ(attempts.size(), 2u) << url << " " << refused.response->description();
        if (url.rfind("https", 0) == 0) {
            EXPECT_EQ(attempts[0].statusCode, 407) << url;
            EXPECT_EQ(errorCode(attempts[0]), -1012) << url;
        } else {
            // tinyproxy answers a wrong password for a forwarded request with 401.
            EXPECT_EQ(attempts[0].statusCode, 401) << url;
        }
        EXPECT_EQ(attempts[0].httpStatusSuccess, 0);
        EXPECT_EQ(attempts[1].statusCode, 200) << url;
    }
}

TEST(NRVURLBroker, ServerTrustOnlyThroughTheAnchors) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), stock());
    Reply accepted = dataRequest(broker, get(servers->httpsURL("/status/200")));
    EXPECT_EQ(accepted.response->finalResponse()->statusCode, 200);

    Reply refused = dataRequest(broker, get(servers->untrustedURL("/status/200")));
    auto attempts = refused.response->resultOfSessions();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(errorCode(attempts[0]), -1202);
    EXPECT_EQ(attempts[0].error->domain, "NSURLErrorDomain");
    // The challenge handler's evaluation says why.
    EXPECT_EQ(attempts[0].error->localizedFailureReason.value_or(""), "unable to get local issuer certificate (depth 0)");
    EXPECT_FALSE(attempts[0].responses);

    // Without a challenge handler no server is trusted.
    NRVURLBroker bare(handler);
    bare.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    EXPECT_EQ(errorCode(dataRequest(bare, get(servers->httpsURL("/status/200"))).response->resultOfSessions()[0]), -1202);
}

// A server's password challenge names the server that asked (host, port,
// realm, scheme), also when a redirect took the request to another host.
TEST(NRVURLBroker, PasswordChallengeNamesTheServerThatAsked) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    const auto spaces = startAnswering(broker, [](const NRVURLProtectionSpace&) {
        return NRVURLAuthenticationAnswer::cancel();
    });
    const std::uint16_t port = static_cast<std::uint16_t>(servers->httpPort);
    struct Case {
        std::string url;
        const char* host;
        const char* realm;
    } cases[] = {
        {servers->httpURL("/auth/first%20realm"), "127.0.0.1", "first realm"},
        {servers->httpURL("/redirect?to=http://localhost:" + std::to_string(port) + "/auth/second"), "localhost", "second"},
    };
    for (const Case& c : cases) {
        const std::size_t before = spaces->values().size();
        Reply reply = dataRequest(broker, get(c.url));
        ASSERT_TRUE(reply.response) << c.url;
        ASSERT_EQ(spaces->values().size(), before + 1) << c.url;
        const NRVURLProtectionSpace space = spaces->values().back();
        EXPECT_EQ(space.host, c.host) << c.url;
        EXPECT_EQ(space.port, port) << c.url;
        EXPECT_EQ(space.realm, c.realm) << c.url;
        EXPECT_EQ(space.protocol, "http") << c.url;
        EXPECT_EQ(space.authenticationMethod, NRVURLAuthenticationMethod::kHTTPBasic) << c.url;
        EXPECT_FALSE(space.isProxy) << c.url;
        EXPECT_EQ(reply.response->finalResponse()->statusCode, 401) << c.url;
    }
}

// A password goes to the server that asked for it and to no other: after a
// redirect to another host the request goes again to that host with it,
// and the host the request started at never sees it, even when it asks for
// a password itself once the request comes back.
TEST(NRVURLBroker, PasswordGoesToTheServerThatAskedOnly) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    const auto spaces = startAnswering(broker, [](const NRVURLProtectionSpace& space) {
        if (space.host != "localhost") return NRVURLAuthenticationAnswer::cancel();
        return NRVURLAuthenticationAnswer::useCredential(
            NRVURLCredential::credentialWithUser("far-user", "far-secret", NRVURLCredential::Persistence::kNone));
    });
    static int runs = 0;
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++runs);
    const std::string far = "http://localhost:" + std::to_string(servers->httpPort) + "/auth/far";
    for (const char* method : {"GET", "POST"}) {
        NRVURLRequest request = get(servers->httpURL("/redirect-then-ask/" + name + method + "?to=" + far));
        request.HTTPMethod = method;
        // The redirect makes the POST a GET, which the far server then asks about.
        if (std::string(method) == "POST") request.HTTPBody = NRVData{'b', 'o', 'd', 'y'};
        Reply reply = dataRequest(broker, request);
        ASSERT_TRUE(reply.response) << method;
        EXPECT_EQ(reply.text(), "authorized") << method;
        EXPECT_EQ(reply.response->finalResponse()->statusCode, 200) << method;
    }
    ASSERT_EQ(spaces->values().size(), 2u);
    for (const auto& space : spaces->values()) EXPECT_EQ(space.host, "localhost");
    EXPECT_EQ(dataRequest(broker, get(servers->httpURL("/redirect-then-ask-authorizations"))).text(), "[]");
}

// Broken answers fail the attempt with their own error; none is success.
TEST(NRVURLBroker, BrokenAnswersAreFailures) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), stock());
    struct Case {
        const char* path;
        double timeout;
        std::int64_t code;
    } cases[] = {
        {"/bad-length", 20, -1005},
        {"/cut-chunked", 20, -1005},
        {"/drop", 20, -1005},
        {"/big-headers", 20, -1103},
        // Under the 256 KiB limit only when lines that begin like a status
        // line were taken for the start of a new head.
        {"/status-line-headers", 20, -1103},
        {"/conflicting-length", 20, -1011},
        {"/gzip-transfer/2000000", 20, -1011},
        // Answers no HTTP/1 server gives: no status line, interim heads
        // without end.
        {"/http09", 20, -1011},
        {"/continue-flood", 20, -1011},
        {"/redirect?to=ftp://127.0.0.1/file", 20, -1002},
        {"/redirect?to=ftp://b%C3%BCcher.example/file", 20, -1002},
        {"/stall", 1, -1001},
    };
    for (const Case& c : cases) {
        Reply reply = dataRequest(broker, get(servers->httpURL(c.path), c.timeout));
        auto final = reply.response->finalResponse();
        ASSERT_TRUE(final) << c.path;
        EXPECT_EQ(errorCode(*final), c.code) << c.path << " " << reply.response->description();
        EXPECT_EQ(final->httpStatusSuccess, 0) << c.path;
        EXPECT_FALSE(reply.data) << c.path;
    }
    Reply notFound = dataRequest(broker, get(servers->httpURL("/status/404")));
    EXPECT_EQ(notFound.response->finalResponse()->statusCode, 404);
    EXPECT_EQ(notFound.response->finalResponse()->httpStatusSuccess, 0);
    EXPECT_FALSE(notFound.response->finalResponse()->error);
}

// A field the server repeats is one value, its parts joined in order, also
// for as many repetitions as a head may hold.
TEST(NRVURLBroker, RepeatedFieldIsOneJoinedValue) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    const int fields = 900;
    Reply reply = dataRequest(broker, get(servers->httpURL("/repeated-field/" + std::to_string(fields))));
    ASSERT_TRUE(reply.response && reply.response->finalResponse());
    EXPECT_EQ(reply.response->finalResponse()->statusCode, 200) << reply.response->description();
    EXPECT_EQ(reply.text(), "ok");
    const NRVHTTPURLResponseRef http = reply.response->resultOfSessions()[0].responses;
    ASSERT_TRUE(http);
    std::string expected;
    for (int i = 1; i < fields; ++i) expected += ", ";
    const std::string* value = http->valueForHTTPHeaderField("a");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, expected);
}

// A head is charged what its fields cost us to hold, not only their bytes:
// 900 empty fields (5 KB) still arrive, 1,100 are too large (-1103) as a
// head of 256 KiB is (without the charge, 36,000 such fields in 250 KB
// arrived and held 17 MB at once).
TEST(NRVURLBroker, HeadOfManyFieldsIsTooLarge) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), nullptr);
    struct Case {
        int fields;
        std::int64_t status;
        std::int64_t code;
    } cases[] = {{900, 200, 0}, {1100, 0, -1103}};
    for (const Case& c : cases) {
        Reply reply = dataRequest(broker, get(servers->httpURL("/many-fields/" + std::to_string(c.fields))));
        ASSERT_TRUE(reply.response && reply.response->finalResponse()) << c.fields;
        EXPECT_EQ(reply.response->finalResponse()->statusCode, c.status) << c.fields << " " << reply.response->description();
        EXPECT_EQ(errorCode(*reply.response->finalResponse()), c.code) << c.fields;
    }
}

// A data task holds at most its limit of a body (decoded), whether the
// server announced no length or sent a small compressed body that decodes
// to much more; a download writes past that limit to its file, up to the
// limit on what a compressed body may decode to.
TEST(NRVURLBroker, BodiesPastTheirLimitFailWithDataLengthExceedsMaximum) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    handler->setBodyLimitsForUnitTest(1u << 20, 4u << 20);
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), stock());
    struct Case {
        const char* path;
        std::int64_t code;  // 0: the whole body arrives
        std::size_t size;
    } dataCases[] = {
        {"/unbounded/3000000", -1103, 0},
        {"/gzip-bomb/67108864", -1103, 0},
        {"/bytes/3000000", -1103, 0},
        {"/unbounded/1000000", 0, 1000000},
    };
    for (const Case& c : dataCases) {
        Reply reply = dataRequest(broker, get(servers->httpURL(c.path)));
        auto final = reply.response->finalResponse();
        ASSERT_TRUE(final) << c.path;
        EXPECT_EQ(errorCode(*final), c.code) << c.path << " " << reply.response->description();
        EXPECT_EQ(reply.data ? reply.data->size() : 0u, c.size) << c.path;
    }
    const Case downloadCases[] = {
        {"/unbounded/3000000", 0, 3000000},
        {"/gzip-bomb/2000000", 0, 2000000},
        {"/gzip-bomb/67108864", -1103, 0},
    };
    for (const Case& c : downloadCases) {
        auto promise = std::make_shared<std::promise<std::pair<std::int64_t, std::size_t>>>();
        broker.downloadWithRequest(get(servers->httpURL(c.path)), [promise](std::shared_ptr<NRVURLResponse> r) {
            auto final = r->finalResponse();
            std::string path = final && final->downloadedFileLocation ? *final->downloadedFileLocation : "";
            promise->set_value({final ? errorCode(*final) : 1, path.empty() ? 0 : testsupport::readText(path).size()});
        });
        auto future = promise->get_future();
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << c.path;
        auto [code, size] = future.get();
        EXPECT_EQ(code, c.code) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
}

// A cancelled request ends: no other route is tried.
TEST(NRVURLBroker, CancellationEndsTheRequest) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::systemConfiguration(), stock());
    auto promise = std::make_shared<std::promise<std::shared_ptr<NRVURLResponse>>>();
    const int stalls = servers->stalls();
    broker.dataWithRequest(get(servers->httpURL("/stall"), 60),
                           [promise](std::shared_ptr<NRVURLResponse> r, std::optional<NRVData>) { promise->set_value(r); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return servers->stalls() > stalls; }));
    broker.terminateAllTasks();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto attempts = future.get()->resultOfSessions();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(errorCode(attempts[0]), -999);
}

TEST(NRVURLBroker, UnknownBrokerResolvesOnceWithTheError) {
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);  // never started
    Reply reply = dataRequest(broker, get("http://127.0.0.1:9/"));
    auto final = reply.response->finalResponse();
    ASSERT_TRUE(final);
    EXPECT_EQ(errorCode(*final), 1001);
    EXPECT_EQ(final->error->localizedDescription, "No URL session container found for broker '" + broker.brokerID() + "'");
    EXPECT_EQ(final->proxyUsageDescription, "Proxy unavailable: no session selected");
    EXPECT_EQ(final->brokerConfigType, NRVValue(3));
}

TEST(NRVURLBroker, UploadAndDownload) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), stock());

    NRVURLRequest put = get(servers->httpsURL("/upload/one.json"));
    put.HTTPMethod = "PUT";
    std::string body = "{\"k\":1}";
    auto uploaded = std::make_shared<std::promise<std::int64_t>>();
    broker.uploadWithRequest(put, NRVData(body.begin(), body.end()),
                             [uploaded](std::shared_ptr<NRVURLResponse> r, std::optional<NRVData>) {
                                 uploaded->set_value(r->finalResponse()->statusCode);
                             });
    auto status = uploaded->get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 200);
    auto list = nlohmann::json::parse(dataRequest(broker, get(servers->httpURL("/uploads"))).text());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()["path"], "/upload/one.json");
    EXPECT_EQ(list.back()["body"], body);

    auto downloaded = std::make_shared<std::promise<std::pair<std::string, std::size_t>>>();
    broker.downloadWithRequest(get(servers->httpURL("/bytes/100000")), [downloaded](std::shared_ptr<NRVURLResponse> r) {
        auto final = r->finalResponse();
        std::string path = final && final->downloadedFileLocation ? *final->downloadedFileLocation : "";
        downloaded->set_value({path, testsupport::readText(path).size()});
    });
    auto file = downloaded->get_future();
    ASSERT_EQ(file.wait_for(30s), std::future_status::ready);
    auto [path, size] = file.get();
    EXPECT_EQ(size, 100000u);
    handler->drainForUnitTest();
    EXPECT_FALSE(testsupport::exists(path)) << "the temporary download stays after the reply";
}

// The cookie lines after a request: names, hashes and the expiry date of a
// lasting cookie, with the warning from two cookies on; never a value.
TEST(NRVURLBroker, CookieLinesShowHashesAndExpiryButNeverTheValue) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    brokertest::TestHandler handler;
    NRVURLBroker broker(handler);
    broker.startWithConfiguration(NRVURLBrokerConfiguration::noProxyConfiguration(), stock());
    dataRequest(broker, get(servers->httpURL("/set-cookie")));
    dataRequest(broker, get(servers->httpURL("/other/page")));
    handler->drainForUnitTest();
    platform::log::setSink(nullptr);

    const std::regex expiry(" - HTTP cookie - [0-9a-f]{64} expiry date: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
    const std::regex requestLine("^TID \\d+ Q [^ ]+ - HTTP cookie - request URL: 127\\.0\\.0\\.1$");
    const std::regex oneCookie("^TID \\d+ Q [^ ]+ - HTTP cookie - count for request URL: 1$");
    int counts = 0, warnings = 0, expiries = 0, named = 0, requestLines = 0, single = 0;
    for (const auto& record : capture->records()) {
        const std::string& m = record.message;
        if (std::regex_search(m, requestLine)) ++requestLines;
        if (std::regex_search(m, oneCookie)) ++single;
        EXPECT_EQ(m.find("secret-value"), std::string::npos) << m;
        if (m.find(" - HTTP cookie - ") == std::string::npos) continue;
        if (m.find("count for request URL: ") != std::string::npos) ++counts;
        if (m.find(" - ** WARNING ** - count for request URL: 2") != std::string::npos) ++warnings;
        if (m.find(" name: pref, hash value: ") != std::string::npos &&
            m.find("session only: NO") != std::string::npos && m.find("expiry date: YES") != std::string::npos) {
            ++named;
        }
        if (std::regex_search(m, expiry)) ++expiries;
    }
    EXPECT_EQ(counts, 2);
    EXPECT_EQ(requestLines, 2);
    EXPECT_EQ(single, 1);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(named, 1);
    EXPECT_EQ(expiries, 1);
}

