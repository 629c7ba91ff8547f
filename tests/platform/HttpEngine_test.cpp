#include "platform/http/HttpEngine.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LocalServers.h"

using namespace platform::http;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    TransferResult result;
    std::string body;
    int responses = 0;
};

Outcome run(Engine& engine, const std::shared_ptr<Session>& session, Request request, ServerTrustHook trust = nullptr,
            std::shared_ptr<Transfer>* started = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<std::promise<void>>();
    TransferDelegate delegate;
    delegate.onResponse = [outcome](const ResponseHead&) { outcome->responses++; };
    delegate.onData = [outcome](const char* data, std::size_t size) {
        outcome->body.append(data, size);
        return DataAction::Take;
    };
    delegate.onComplete = [outcome, done](const TransferResult& result) {
        outcome->result = result;
        done->set_value();
    };
    auto transfer = engine.start(session, std::move(request), std::move(delegate), std::move(trust));
    if (started) *started = transfer;
    auto future = done->get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return *outcome;
}

// Accepts chains that lead to the authority in `caFile`, counting its calls.
ServerTrustHook trustOnly(const std::string& caFile, std::shared_ptr<std::atomic<int>> calls = nullptr) {
    return [caFile, calls](x509_store_ctx_st* chain, const std::string&, platform::Error*) {
        if (calls) ++*calls;
        X509_STORE* store = X509_STORE_new();
        X509_STORE_load_file(store, caFile.c_str());
        X509_STORE_CTX* check = X509_STORE_CTX_new();
        X509_STORE_CTX_init(check, store, X509_STORE_CTX_get0_cert(chain), X509_STORE_CTX_get0_untrusted(chain));
        bool ok = X509_verify_cert(check) == 1;
        X509_STORE_CTX_free(check);
        X509_STORE_free(store);
        return ok;
    };
}

Request get(const std::string& url, long idleMs = 20000) {
    Request request;
    request.url = url;
    request.idleTimeoutMs = idleMs;
    return request;
}

}  // namespace

TEST(HttpEngine, DirectRequestDeliversStatusAndBody) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    Outcome ok = run(*engine, direct, get(servers->httpURL("/status/201")));
    EXPECT_EQ(ok.result.kind, TransferErrorKind::None);
    ASSERT_TRUE(ok.result.response);
    EXPECT_EQ(ok.result.response->status, 201);
    EXPECT_EQ(ok.body, "status 201");
    EXPECT_EQ(ok.responses, 1);

    Request put = get(servers->httpURL("/echo"));
    put.method = "POST";
    put.body = std::make_shared<const std::string>(std::string(3000, 'b'));
    // A field with a line break, a NUL or another control byte, or a name
    // that is no token, is left out whole (a NUL would have cut it short),
    // a tab in a value is kept.
    put.headers = {{"X-One", "1"},
                   {"X-Bad", "a\r\nInjected: yes"},
                   {"X-Nul", std::string("cut\0short", 9)},
                   {"X-Escape", "\x1b[31mred"},
                   {"X-Spaced ", "v"},
                   {"X-Host Name", "v"},
                   {"X-Tab", "a\tb"}};
    Outcome echoed = run(*engine, direct, put);
    EXPECT_NE(echoed.body.find("\"bodyLength\": 3000"), std::string::npos) << echoed.body;
    EXPECT_NE(echoed.body.find("\"X-One\": \"1\""), std::string::npos);
    EXPECT_NE(echoed.body.find("\"X-Tab\": \"a\\tb\""), std::string::npos) << echoed.body;
    EXPECT_EQ(echoed.body.find("Injected"), std::string::npos);
    EXPECT_EQ(echoed.body.find("X-Nul"), std::string::npos) << echoed.body;
    EXPECT_EQ(echoed.body.find("X-Escape"), std::string::npos) << echoed.body;
    EXPECT_EQ(echoed.body.find("X-Spaced"), std::string::npos) << echoed.body;
    EXPECT_EQ(echoed.body.find("X-Host"), std::string::npos) << echoed.body;

    // Every decoder libcurl has is offered, as a plain handle offers them.
    std::string plain;
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string echo = servers->httpURL("/echo");
    curl_easy_setopt(easy, CURLOPT_URL, echo.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &plain);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    curl_easy_cleanup(easy);
    const auto offered = [](const std::string& body) {
        const std::string key = "\"Accept-Encoding\": \"";
        const auto at = body.find(key);
        return at == std::string::npos ? std::string("<none>")
                                       : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
    };
    EXPECT_NE(offered(plain).find("gzip"), std::string::npos) << plain;
    EXPECT_EQ(offered(run(*engine, direct, get(echo)).body), offered(plain));
    // A request's own offer, in any case, is the only one sent.
    Request own = get(echo);
    own.headers = {{"accept-encoding", "identity"}};
    const std::string ownBody = run(*engine, direct, own).body;
    EXPECT_NE(ownBody.find("\"accept-encoding\": \"identity\""), std::string::npos) << ownBody;
    EXPECT_EQ(offered(ownBody), "<none>") << ownBody;
}

// A redirect to an international name starts the transfer again at its
// ASCII form, under the rules libcurl keeps for the redirects it follows:
// credentials and the caller's Authorization and Cookie go to the first
// request's host only; a POST a 302 answered goes on as a GET without its
// body, other methods and codes keep both; the redirects on either side of
// a restart count toward the one limit of 16, named as libcurl names it; and
// the total timeout runs from the first start.
TEST(HttpEngine, RestartForAnInternationalNameKeepsTheRedirectRules) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    const std::string port = std::to_string(servers->httpPort);
    // "localhost" in full-width letters: an international name whose ASCII form is "localhost".
    const std::string wide = "%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94";
    const auto redirect = [&](const std::string& from, const std::string& path, int code = 302,
                              const std::string& to = "") {
        return "http://" + from + ":" + port + "/redirect?code=" + std::to_string(code) + "&to=http://" +
               (to.empty() ? wide : to) + ":" + port + path;
    };

    // Against the same redirect to the ASCII name, which libcurl follows itself.
    for (const std::string& to : {wide, std::string("localhost")}) {
        for (const std::string from : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(from + " to " + to);
            const bool firstHost = from == "localhost";
            Request fields = get(redirect(from, "/echo", 302, to));
            fields.headers = {{"Authorization", "Bearer field-s3cret"},
                              {"Cookie", "sid=cookie-s3cret"},
                              {"Host", "caller.example"},
                              {"X-Kept", "1"}};
            Outcome echoed = run(*engine, direct, fields);
            EXPECT_EQ(echoed.result.kind, TransferErrorKind::None) << echoed.result.message;
            const std::string host = firstHost ? "caller.example" : "localhost:" + port;
            EXPECT_NE(echoed.body.find("\"Host\": \"" + host + "\""), std::string::npos) << echoed.body;
            EXPECT_NE(echoed.body.find("\"X-Kept\": \"1\""), std::string::npos) << echoed.body;
            EXPECT_EQ(echoed.body.find("field-s3cret") != std::string::npos, firstHost) << echoed.body;
            EXPECT_EQ(echoed.body.find("cookie-s3cret") != std::string::npos, firstHost) << echoed.body;

            Request asked = get(redirect(from, "/auth/restart", 302, to));
            asked.serverCredentials = Credentials{"nrvuser", "pw-s3cret"};
            Outcome answered = run(*engine, direct, asked);
            ASSERT_TRUE(answered.result.response) << answered.result.message;
            EXPECT_EQ(answered.result.response->status, firstHost ? 200 : 401);
        }
    }

    struct Method {
        const char* method;
        int code;
        const char* sent;
        int bodyLength;
    } methods[] = {{"POST", 302, "GET", 0}, {"POST", 301, "GET", 0},  {"POST", 303, "GET", 0},
                   {"PATCH", 303, "GET", 0}, {"POST", 307, "POST", 100}, {"PATCH", 301, "PATCH", 100}};
    for (const Method& m : methods) {
        SCOPED_TRACE(std::string(m.method) + " " + std::to_string(m.code));
        Request request = get(redirect("127.0.0.1", "/echo", m.code));
        request.method = m.method;
        request.body = std::make_shared<const std::string>(100, 'b');
        Outcome echoed = run(*engine, direct, request);
        EXPECT_EQ(echoed.result.kind, TransferErrorKind::None) << echoed.result.message;
        EXPECT_NE(echoed.body.find(std::string("\"method\": \"") + m.sent + "\""), std::string::npos) << echoed.body;
        EXPECT_NE(echoed.body.find("\"bodyLength\": " + std::to_string(m.bodyLength)), std::string::npos) << echoed.body;
    }

    // Every hop to the wide name, or every other one, and none at all.
    for (const std::string& via : {"via=" + wide, "via=" + wide + "&via=localhost", std::string("via=localhost")}) {
        for (const int hops : {16, 17}) {
            SCOPED_TRACE(via + " " + std::to_string(hops));
            Outcome outcome = run(*engine, direct, get(servers->httpURL("/hops/" + std::to_string(hops) + "?" + via)));
            if (hops <= 16) {
                EXPECT_EQ(outcome.result.kind, TransferErrorKind::None) << outcome.result.message;
                EXPECT_EQ(outcome.body, "arrived");
            } else {
                EXPECT_EQ(outcome.result.kind, TransferErrorKind::BadResponse);
                EXPECT_EQ(outcome.result.message, "Maximum (16) redirects followed");
            }
        }
    }

    Request stalled = get(redirect("127.0.0.1", "/stall"));
    stalled.totalTimeoutMs = 1000;
    const auto begin = std::chrono::steady_clock::now();
    Outcome timedOut = run(*engine, direct, stalled);
    EXPECT_EQ(timedOut.result.kind, TransferErrorKind::TimedOut) << timedOut.result.message;
    // Well before the idle limit of 20 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// Trailers after a chunked body are no part of the response's head: the
// head keeps its own fields whatever follows.
TEST(HttpEngine, TrailersLeaveTheHeadAlone) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    Outcome outcome = run(*engine, direct, get(servers->httpURL("/trailers/3")));
    EXPECT_EQ(outcome.result.kind, TransferErrorKind::None) << outcome.result.message;
    EXPECT_EQ(outcome.body, "hello");
    ASSERT_TRUE(outcome.result.response);
    EXPECT_EQ(outcome.result.response->status, 200);
    std::string fields;
    for (const auto& [name, value] : outcome.result.response->headers) fields += name + ": " + value + "\n";
    EXPECT_NE(fields.find("Content-Type: text/plain\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("X-Head: h\n"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("forged"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("T0"), std::string::npos) << fields;
}

// Broken and hostile answers end in the matching failure, never in success.
TEST(HttpEngine, BrokenAnswersFail) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    struct Case {
        const char* name;
        std::string url;
        long idleMs;
        TransferErrorKind expected;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(testsupport::LocalServers::deadPort()) + "/", 20000,
         TransferErrorKind::ConnectFailed},
        {"dropped", servers->httpURL("/drop"), 20000, TransferErrorKind::ConnectionLost},
        {"short body", servers->httpURL("/bad-length"), 20000, TransferErrorKind::ConnectionLost},
        {"cut chunks", servers->httpURL("/cut-chunked"), 20000, TransferErrorKind::ConnectionLost},
        {"1 MiB headers", servers->httpURL("/big-headers"), 20000, TransferErrorKind::TooLarge},
        {"never answers", servers->httpURL("/stall"), 1000, TransferErrorKind::TimedOut},
    };
    for (const Case& c : cases) {
        auto begin = std::chrono::steady_clock::now();
        Outcome outcome = run(*engine, direct, get(c.url, c.idleMs));
        EXPECT_EQ(outcome.result.kind, c.expected) << c.name << ": " << outcome.result.message;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s) << c.name;
    }
}

TEST(HttpEngine, CancelEndsARunningTransfer) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    auto done = std::make_shared<std::promise<TransferResult>>();
    TransferDelegate delegate;
    delegate.onComplete = [done](const TransferResult& r) { done->set_value(r); };
    const int stalls = servers->stalls();
    auto transfer = engine->start(direct, get(servers->httpURL("/stall")), delegate, nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return servers->stalls() > stalls; }));
    EXPECT_TRUE(transfer->isRunning());
    transfer->cancel();
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().kind, TransferErrorKind::Cancelled);
    EXPECT_FALSE(transfer->isRunning());

    // An invalidated session refuses new work.
    direct->finishTasksAndInvalidate();
    EXPECT_EQ(run(*engine, direct, get(servers->httpURL("/status/200"))).result.kind, TransferErrorKind::Cancelled);
}

TEST(HttpEngine, ProxyAuthenticationForPlainAndTunnelledRequests) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto proxy = engine->createSession({ProxyRoute::Mode::Explicit, "127.0.0.1", static_cast<uint16_t>(servers->proxyPort)});
    auto trust = trustOnly(servers->caPath());
    for (const std::string& url : {servers->httpURL("/status/200"), servers->httpsURL("/status/200")}) {
        const bool tunnel = url.rfind("https", 0) == 0;
        Outcome bare = run(*engine, proxy, get(url), trust);
        EXPECT_TRUE(bare.result.proxyAsksBasicOrDigest) << url;
        if (tunnel) {
            EXPECT_EQ(bare.result.kind, TransferErrorKind::ProxyFailed) << bare.result.message;
            EXPECT_EQ(bare.result.proxyConnectStatus, 407);
        } else {
            ASSERT_TRUE(bare.result.response);
            EXPECT_EQ(bare.result.response->status, 407);
        }

        Request withCredentials = get(url);
        withCredentials.proxyCredentials = Credentials{testsupport::LocalServers::kProxyUser,
                                                       testsupport::LocalServers::kProxyPassword};
        Outcome good = run(*engine, proxy, withCredentials, trust);
        EXPECT_EQ(good.result.kind, TransferErrorKind::None) << url << ": " << good.result.message;
        EXPECT_EQ(good.body, "status 200");

        withCredentials.proxyCredentials->password = "wrong";
        Outcome wrong = run(*engine, proxy, withCredentials, trust);
        const long status = tunnel ? wrong.result.proxyConnectStatus : (wrong.result.response ? wrong.result.response->status : 0);
        // tinyproxy refuses wrong credentials with 401 where it asked with 407.
        EXPECT_TRUE(status == 401 || status == 407) << url << ": " << status;
    }
}

// Every new connection passes the trust hook; a kept-alive connection is
// reused without a new handshake, and a reset session connects afresh.
TEST(HttpEngine, TrustHookDecidesEveryNewConnection) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto trust = trustOnly(servers->caPath(), calls);

    EXPECT_EQ(run(*engine, direct, get(servers->httpsURL("/status/200")), trust).result.kind, TransferErrorKind::None);
    EXPECT_EQ(run(*engine, direct, get(servers->httpsURL("/status/200")), trust).result.kind, TransferErrorKind::None);
    EXPECT_EQ(calls->load(), 1);

    std::promise<void> reset;
    direct->reset([&] { reset.set_value(); });
    ASSERT_EQ(reset.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run(*engine, direct, get(servers->httpsURL("/status/200")), trust).result.kind, TransferErrorKind::None);
    EXPECT_EQ(calls->load(), 2);

    Outcome refused = run(*engine, direct, get(servers->untrustedURL("/status/200")), trust);
    EXPECT_EQ(refused.result.kind, TransferErrorKind::ServerTrustRefused);
    EXPECT_EQ(calls->load(), 3);
    EXPECT_FALSE(refused.result.response);
}

// A method that is not a token never reaches the server (a line break in it
// would add a header of the caller's); any token does, as it is.
TEST(HttpEngine, MethodMustBeAToken) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    struct Case {
        const char* method;
        bool sent;
    } cases[] = {{"GET\r\nX-Injected: yes", false}, {"GET\nX-Injected: yes", false}, {"PO ST", false},
                 {"", false}, {"G\xc3\x89T", false}, {"PROPFIND", true}, {"X-Custom_1.0~", true}};
    for (const Case& c : cases) {
        Request request = get(servers->httpURL("/echo"));
        request.method = c.method;
        Outcome outcome = run(*engine, direct, request);
        EXPECT_EQ(outcome.body.find("Injected"), std::string::npos) << c.method;
        if (c.sent) {
            EXPECT_EQ(outcome.result.kind, TransferErrorKind::None) << c.method;
            EXPECT_NE(outcome.body.find(std::string("\"method\": \"") + c.method + "\""), std::string::npos)
                << c.method << ": " << outcome.body;
        } else {
            EXPECT_EQ(outcome.result.kind, TransferErrorKind::Other) << c.method;
            EXPECT_EQ(outcome.result.message, "the request's method is not a token") << c.method;
            EXPECT_FALSE(outcome.result.response) << c.method;
        }
    }
}

// An international host name goes out in its ASCII form, whatever the
// locale: the HTTP server, asked as the route's proxy, sees the A-label in
// the request line and in the Host field. A name with no ASCII form is
// refused before anything is sent.
TEST(HttpEngine, InternationalHostGoesOutAsItsALabel) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto viaServer = engine->createSession({ProxyRoute::Mode::Explicit, "127.0.0.1", static_cast<uint16_t>(servers->httpPort)});
    Outcome outcome = run(*engine, viaServer, get("http://b\xc3\xbc" "cher.example/echo"));
    EXPECT_EQ(outcome.result.kind, TransferErrorKind::None) << outcome.result.message;
    EXPECT_NE(outcome.body.find("\"path\": \"http://xn--bcher-kva.example/echo\""), std::string::npos) << outcome.body;
    EXPECT_NE(outcome.body.find("\"Host\": \"xn--bcher-kva.example\""), std::string::npos) << outcome.body;

    Outcome refused = run(*engine, viaServer, get("http://bad\xe2\x80\x8dname.example/echo"));  // a lone joiner
    EXPECT_EQ(refused.result.kind, TransferErrorKind::Other);
    EXPECT_EQ(refused.result.message, "the host name has no ASCII form");
}

TEST(HttpEngine, DownloadGoesToTheFile) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    testsupport::TempDir dir;
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    Request request = get(servers->httpURL("/bytes/3000000"));
    request.downloadPath = dir / "file";
    Outcome outcome = run(*engine, direct, request);
    EXPECT_EQ(outcome.result.kind, TransferErrorKind::None);
    EXPECT_TRUE(outcome.body.empty());
    std::string content = testsupport::readText(dir / "file");
    ASSERT_EQ(content.size(), 3000000u);
    EXPECT_EQ(static_cast<unsigned char>(content[257]), 1);
    // An existing file is never overwritten.
    EXPECT_EQ(run(*engine, direct, request).result.kind, TransferErrorKind::Other);
}

// A delegate that pauses is handed the same piece again once it resumes the
// transfer from another thread: the body arrives whole and in order, a
// paused piece counts once against the body limit, and while paused nothing
// more is read.
TEST(HttpEngine, PausedTransferReadsOnWhenResumed) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    constexpr std::size_t kSize = 3000000;
    Request request = get(servers->httpURL("/bytes/" + std::to_string(kSize)));
    request.maxBodyBytes = kSize;
    struct State {
        std::mutex mutex;
        std::string body;
        int calls = 0;
        int pauses = 0;
        bool paused = false;
        bool readWhilePaused = false;
        std::shared_ptr<Transfer> transfer;
        TransferResult result;
    };
    auto state = std::make_shared<State>();
    auto done = std::make_shared<std::promise<void>>();
    TransferDelegate delegate;
    delegate.onData = [state](const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->paused) state->readWhilePaused = true;
        // Every third piece is refused the first time it comes.
        if (++state->calls % 3 == 0) {
            state->paused = true;
            ++state->pauses;
            return DataAction::Pause;
        }
        state->body.append(data, size);
        return DataAction::Take;
    };
    delegate.onComplete = [state, done](TransferResult result) {
        state->result = std::move(result);
        done->set_value();
    };
    auto transfer = engine->start(direct, std::move(request), std::move(delegate), nullptr);
    std::atomic<bool> finished{false};
    std::thread resumer([&] {
        while (!finished) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->paused) {
                    state->paused = false;
                    transfer->resumeReceiving();
                }
            }
            std::this_thread::sleep_for(1ms);  // the slow consumer
        }
    });
    const bool completed = done->get_future().wait_for(60s) == std::future_status::ready;
    finished = true;
    resumer.join();
    ASSERT_TRUE(completed);
    EXPECT_EQ(state->result.kind, TransferErrorKind::None) << state->result.message;
    EXPECT_EQ(state->result.bytesReceived, kSize);
    EXPECT_GT(state->pauses, 10);
    EXPECT_FALSE(state->readWhilePaused);
    ASSERT_EQ(state->body.size(), kSize);
    for (std::size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(static_cast<unsigned char>(state->body[i]), i % 256) << i;
}

// A proxy whose answer to CONNECT has headers without end gives a broken
// answer, not a lost connection.
TEST(HttpEngine, EndlessTunnelAnswerIsABadResponse) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto viaServer = engine->createSession({ProxyRoute::Mode::Explicit, "127.0.0.1", static_cast<uint16_t>(servers->httpPort)});
    Outcome outcome = run(*engine, viaServer, get(servers->httpsURL("/status/200")));
    EXPECT_EQ(outcome.result.kind, TransferErrorKind::BadResponse) << outcome.result.message;
    EXPECT_FALSE(outcome.result.response);
}

TEST(HttpEngine, StreamConnectionThroughTheProxyTunnel) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto proxy = engine->createSession({ProxyRoute::Mode::Explicit, "127.0.0.1", static_cast<uint16_t>(servers->proxyPort)});
    TransferResult result;
    auto stream = engine->openStream(proxy, servers->httpURL("/"),
                                     Credentials{testsupport::LocalServers::kProxyUser, testsupport::LocalServers::kProxyPassword},
                                     5000, nullptr, &result);
    ASSERT_TRUE(stream) << result.message;
    std::string request = "GET /status/204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(stream->send(request.data(), request.size(), nullptr));
    char buffer[512];
    long got = stream->receive(buffer, sizeof buffer, 5000, nullptr);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)).rfind("HTTP/1.", 0), 0u);

    auto refused = engine->openStream(proxy, servers->httpURL("/"), std::nullopt, 5000, nullptr, &result);
    EXPECT_FALSE(refused);
    EXPECT_EQ(result.proxyConnectStatus, 407);
}

TEST(HttpEngine, CookiesStayWithTheirSessionUntilReset) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    auto one = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    auto two = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    ASSERT_EQ(run(*engine, one, get(servers->httpURL("/set-cookie"))).result.kind, TransferErrorKind::None);
    auto atRoot = one->cookiesForURL(servers->httpURL("/status/200"));
    ASSERT_EQ(atRoot.size(), 1u);
    EXPECT_EQ(atRoot[0].name, "sid");
    EXPECT_EQ(atRoot[0].value, "secret-value");
    EXPECT_EQ(atRoot[0].expires, 0);
    auto atOther = one->cookiesForURL(servers->httpURL("/other/page"));
    ASSERT_EQ(atOther.size(), 2u);
    EXPECT_GT(atOther[0].expires + atOther[1].expires, 0);
    EXPECT_TRUE(two->cookiesForURL(servers->httpURL("/")).empty());
    // The cookie goes back to the server it came from.
    EXPECT_NE(run(*engine, one, get(servers->httpURL("/echo"))).body.find("sid=secret-value"), std::string::npos);
    one->reset(nullptr);
    EXPECT_TRUE(one->cookiesForURL(servers->httpURL("/other/page")).empty());
}

// Work given to dispatch() lands on the queue at once and in order; an idle
// queue runs on the engine's thread (right after the callback that gave it),
// and a trust hook that waits for the queue while such work is pending on
// the engine's thread still gets its answer.
TEST(HttpEngine, DispatchedQueueRunsOnTheEngineThreadWithoutStallingTheTrustHook) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    using platform::dispatch::DispatchQueue;
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    auto queue = DispatchQueue::createSerial("test.engine.dispatch");

    struct Seen {
        std::mutex mutex;
        std::vector<int> order;
        std::thread::id callbackThread, blockThread;
        bool onQueue = false;
    };
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::promise<void>>();
    TransferDelegate delegate;
    delegate.onComplete = [&, seen, done](const TransferResult&) {
        seen->callbackThread = std::this_thread::get_id();
        engine->dispatch(queue, [queue, seen, done] {
            seen->blockThread = std::this_thread::get_id();
            seen->onQueue = queue->isCurrent();
            done->set_value();
        });
    };
    engine->start(direct, get(servers->httpURL("/status/200")), std::move(delegate), nullptr);
    ASSERT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(seen->blockThread, seen->callbackThread);
    EXPECT_TRUE(seen->onQueue);

    // From another thread: queued at once, so later blocks keep their order.
    for (int i = 0; i < 50; ++i) {
        engine->dispatch(queue, [seen, i] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->order.push_back(i);
        });
        if (i % 2) queue->async([seen, i] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->order.push_back(100 + i);
        });
    }
    queue->sync([] {});
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        std::vector<int> expected;
        for (int i = 0; i < 50; ++i) {
            expected.push_back(i);
            if (i % 2) expected.push_back(100 + i);
        }
        EXPECT_EQ(seen->order, expected);
    }

    // The hook hands work to the idle queue (its worker waits for the engine's
    // thread), then waits for the queue.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ServerTrustHook waiting = [&, ran](x509_store_ctx_st*, const std::string&, platform::Error*) {
        engine->dispatch(queue, [ran] { *ran = true; });
        queue->sync([] {});
        return ran->load();
    };
    Outcome outcome = run(*engine, direct, get(servers->httpsURL("/status/200")), waiting);
    EXPECT_EQ(outcome.result.kind, TransferErrorKind::None);
    EXPECT_TRUE(ran->load());
}

// A session hands the handles of finished transfers to its next ones: no
// method, body, header or download file of one transfer reaches the next.
TEST(HttpEngine, ReusedHandlesCarryNothingIntoTheNextTransfer) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    testsupport::TempDir dir;
    auto engine = Engine::create("test");
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    Request post = get(servers->httpURL("/echo"));
    post.method = "POST";
    post.body = std::make_shared<const std::string>("twelve bytes");
    post.headers.emplace_back("X-Only-Once", "1");
    Request head = get(servers->httpURL("/status/200"));
    head.method = "HEAD";
    Request download = get(servers->httpURL("/bytes/100"));
    download.downloadPath = dir / "file";
    for (const Request& first : {post, head, download}) {
        SCOPED_TRACE(first.method + " " + first.url);
        ASSERT_EQ(run(*engine, direct, first).result.kind, TransferErrorKind::None);
        Outcome next = run(*engine, direct, get(servers->httpURL("/echo")));
        ASSERT_EQ(next.result.kind, TransferErrorKind::None);
        EXPECT_NE(next.body.find("\"method\": \"GET\""), std::string::npos) << next.body;
        EXPECT_NE(next.body.find("\"bodyLength\": 0"), std::string::npos) << next.body;
        EXPECT_EQ(next.body.find("X-Only-Once"), std::string::npos) << next.body;
    }
    EXPECT_EQ(testsupport::readText(dir / "file").size(), 100u);
}

// Stopping the engine cancels what runs; a transfer that a cancelled one's
// completion starts on the way out is cancelled too, never left hanging.
TEST(HttpEngine, TransfersStartedWhileTheEngineStopsStillComplete) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    auto engine = Engine::create("test");
    Engine* raw = engine.get();
    auto direct = engine->createSession(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    auto kinds = std::make_shared<std::vector<TransferErrorKind>>();
    TransferDelegate first;
    first.onComplete = [raw, direct, kinds, url = servers->httpURL("/stall")](const TransferResult& result) {
        kinds->push_back(result.kind);
        TransferDelegate second;
        second.onComplete = [kinds](const TransferResult& again) { kinds->push_back(again.kind); };
        raw->start(direct, get(url), std::move(second), nullptr);
    };
    const int stalls = servers->stalls();
    engine->start(direct, get(servers->httpURL("/stall")), std::move(first), nullptr);
    // The server never answers: the transfer runs until the engine stops.
    ASSERT_TRUE(testsupport::waitUntil([&] { return servers->stalls() > stalls; }));
    engine.reset();
    EXPECT_EQ(*kinds, (std::vector<TransferErrorKind>{TransferErrorKind::Cancelled, TransferErrorKind::Cancelled}));
}
