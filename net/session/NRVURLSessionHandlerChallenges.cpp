/*
 * Turns authentication demands met during a transfer into challenges for the broker's
 * authentication handler and applies its answers. After a transfer ends, retryAfterChallenge turns
 * a refused proxy tunnel or a 407 into a proxy challenge, and a Basic or Digest 401 into a server
 * challenge. Accepted credentials go into the request's auth state, and a true result tells the
 * caller to run the transfer again. trustHookFor builds the callback the TLS layer calls on the
 * transfer thread; it wraps the peer chain and gets its answer on the handler's task queue. Both
 * paths reach the container's handler only through handleChallenge.
 */
#include "net/session/NRVURLSessionHandler.h"

#include <openssl/x509_vfy.h>

#include <algorithm>

#include "foundation/NerovaLogger.h"
#include "net/session/NRVServerTrust.h"
#include "net/session/NRVURLSessionHandlerInternal.h"
#include "net/url/NRVURL.h"
#include "platform/text/OutsideText.h"

using platform::http::TransferErrorKind;
using platform::http::TransferResult;

namespace {

const NRVLogHandle& sessionLog() { return NerovaLogger::session(); }

// A hostile server could ask for passwords forever; a handler that keeps
// answering is stopped after this many refusals.
constexpr long kMaximumChallengeRounds = 5;

// The challenge kind a refused answer stands for: Basic or Digest from the
// authentication header, or nothing for other schemes.
std::optional<std::string> passwordMethod(const NRVHTTPURLResponseRef& response, const char* header) {
    const std::string* value = response ? response->valueForHTTPHeaderField(header) : nullptr;
    if (!value) return std::nullopt;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The match is a substring test on the lowered header with Digest tested first. A header
    // offering both, such as `Basic realm="a", Digest realm="a"`, gives Digest.
    if (lower.find("digest") != std::string::npos) return std::string(NRVURLAuthenticationMethod::kHTTPDigest);
    if (lower.find("basic") != std::string::npos) return std::string(NRVURLAuthenticationMethod::kHTTPBasic);
    return std::nullopt;
}

// The realm a challenge names (realm="..." or realm=token), "" without one.
std::string realmOf(const NRVHTTPURLResponseRef& response, const char* header) {
    const std::string* value = response ? response->valueForHTTPHeaderField(header) : nullptr;
    if (!value) return "";
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = lower.find("realm=");
    // The search runs on a lowered copy, but the realm is copied from the original value at the
    // same offsets, so its case is kept. A match counts only at the start or after a space, comma
    // or tab, so `xrealm=` is skipped. Example: `Basic Realm="Corp \"A\""` gives `Corp "A"`.
    while (at != std::string::npos && at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ',' && lower[at - 1] != '\t') {
        at = lower.find("realm=", at + 1);
    }
    if (at == std::string::npos) return "";
    std::size_t i = at + 6;
    std::string realm;
    if (i < value->size() && (*value)[i] == '"') {
        for (++i; i < value->size() && (*value)[i] != '"'; ++i) {
            if ((*value)[i] == '\\' && i + 1 < value->size()) ++i;
            realm += (*value)[i];
        }
    } else {
        // An unquoted realm ends at the first comma, space or tab, or at the end of the header:
        // `realm=corp, nonce=1` gives `corp`. A quoted realm with no closing quote runs to the
        // end.
        const std::size_t end = value->find_first_of(", \t", i);
        realm = value->substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    return realm;
}

// The server that asked: the answer's own URL, which after a redirect is
// not the request's.
void nameServerThatAsked(NRVURLProtectionSpace& space, const NRVHTTPURLResponseRef& response,
                         const std::string& requestURL) {
    const std::string asker = response && !response->URL().empty() ? response->URL() : requestURL;
    const auto url = NRVURL::parse(asker);
    std::string scheme = url ? url->scheme : "";
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    space.protocol = scheme == "https" ? "https" : "http";
    space.host = url && url->host ? *url->host : "";
    space.port = url && url->port ? *url->port : (scheme == "https" ? 443 : 80);
    space.realm = realmOf(response, "WWW-Authenticate");
}

}  // namespace

// --- retries after a challenge ----------------------------------------------

bool NRVURLSessionHandler::retryAfterChallenge(const NRVURLSessionTaskRef& task, const TransferResult& result,
                                               NRVHandlerAuthState& auth, NRVHTTPURLResponseRef* response,
                                               NRVErrorRef* error) {
    // A task cancelled by its client is never retried, whatever the server asked.
    if (task->cancelledByClient()) return false;
    const NRVURLSessionRef& session = task->session();
    // A refused CONNECT tunnel counts on 407 always, and on 401 only once proxy credentials have
    // already been sent.
    const bool tunnelRefused = result.kind == TransferErrorKind::ProxyFailed &&
                               (result.proxyConnectStatus == 407 ||
                                (result.proxyConnectStatus == 401 && auth.proxy.has_value()));
    // A 407 in answer to a plain request comes from the proxy in between,
    // whichever route chose it: the machine's proxy of the system route asks
    // like a configured one (and is refused, having no credentials to give).
    const bool answered407 = *response && (*response)->statusCode() == 407 && !auth.server;
    const std::optional<platform::http::ProxyRoute> proxy =
        tunnelRefused || answered407 ? NRVProxyInUseForSession(session, task->originalRequest().URL) : std::nullopt;
    if (tunnelRefused || (answered407 && proxy)) {
        // A proxy asking for (more) credentials.
        const platform::http::ProxyRoute route =
            proxy.value_or(NRVURLSession::routeForConfiguration(session->configuration().get()));
        NRVURLAuthenticationChallenge challenge;
        challenge.protectionSpace.isProxy = true;
        challenge.protectionSpace.host = route.host;
        challenge.protectionSpace.port = route.port;
        challenge.protectionSpace.protocol = "HTTP";
        challenge.protectionSpace.realm = realmOf(*response, "Proxy-Authenticate");
        // The method is Basic when the transfer saw Basic or Digest asked, or proxy credentials
        // were already sent, and default otherwise. A Basic or Digest named in Proxy-Authenticate
        // then overrides it.
        challenge.protectionSpace.authenticationMethod =
            result.proxyAsksBasicOrDigest || auth.proxy ? NRVURLAuthenticationMethod::kHTTPBasic
                                                         : NRVURLAuthenticationMethod::kDefault;
        if (auto method = passwordMethod(*response, "Proxy-Authenticate")) {
            challenge.protectionSpace.authenticationMethod = *method;
        }
        challenge.previousFailureCount = auth.proxyFailures;
        challenge.failureResponse = *response;
        // Once kMaximumChallengeRounds answers have been accepted, the handler is no longer asked
        // and the challenge counts as cancelled, so one request makes at most that many proxy
        // retries.
        NRVURLAuthenticationAnswer answer = auth.proxyFailures < kMaximumChallengeRounds
                                                ? handleChallenge(task.get(), challenge)
                                                : NRVURLAuthenticationAnswer::cancel();
        // A credential without a user counts as a refusal; a missing password is sent as an empty
        // string.
        if (answer.kind() == NRVURLAuthenticationAnswer::Kind::kUseCredential && answer.credential()->user()) {
            auth.proxyFailures++;
            auth.proxy = platform::http::Credentials{answer.credential()->user().value_or(""),
                                                     answer.credential()->password().value_or("")};
            return true;
        }
        // Refused: the attempt ends with the proxy's 407 on record.
        if (!*response) *response = std::make_shared<NRVHTTPURLResponse>(task->originalRequest().URL, 407, NRVDictionary());
        *error = NRVURLError(-1012, "cancelled", "proxy authentication refused");
        return false;
    }
    if (*response && (*response)->statusCode() == 401) {
        auto method = passwordMethod(*response, "WWW-Authenticate");
        // Only Basic and Digest 401s are offered to the handler; any other scheme ends the attempt
        // with the 401 and no error set here.
        if (!method) return false;
        NRVURLAuthenticationChallenge challenge;
        nameServerThatAsked(challenge.protectionSpace, *response, task->originalRequest().URL);
        challenge.protectionSpace.authenticationMethod = *method;
        challenge.previousFailureCount = auth.serverFailures;
        challenge.failureResponse = *response;
        NRVURLAuthenticationAnswer answer = auth.serverFailures < kMaximumChallengeRounds
                                                ? handleChallenge(task.get(), challenge)
                                                : NRVURLAuthenticationAnswer::cancel();
        if (answer.kind() == NRVURLAuthenticationAnswer::Kind::kUseCredential && answer.credential()->user()) {
            auth.serverFailures++;
            auth.server = platform::http::Credentials{answer.credential()->user().value_or(""),
                                                      answer.credential()->password().value_or("")};
            // The URL and method of the answer that asked are recorded with the credentials, and
            // after a redirect they differ from the request's.
            if (result.response && !result.response->url.empty()) {
                auth.serverURL = result.response->url;
                auth.serverMethod = result.response->method;
            }
            return true;
        }
        // Only an explicit cancel sets the -1012 error; any other answer that is not accepted
        // leaves the 401 as the attempt's result.
        if (answer.kind() == NRVURLAuthenticationAnswer::Kind::kCancel) {
            *error = NRVURLError(-1012, "cancelled", "server authentication refused");
        }
    }
    return false;
}

// --- challenges -------------------------------------------------------------

namespace {

// The peer's chain as a trust object; each certificate object takes its own
// reference, the TLS layer keeps its own.
NRVServerTrustRef trustForPeerChain(const STACK_OF(X509) * chain, const std::string& host) {
    // A missing chain, or any null certificate in it, gives no trust object, and the hook then
    // fails verification.
    if (!chain) return nullptr;
    std::vector<NRVCertificateRef> certificates;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        if (!certificate) return nullptr;
        certificates.push_back(NRVCertificate::createWithX509(certificate));
    }
    return NRVServerTrust::create(std::move(certificates), host);
}

}  // namespace

platform::http::ServerTrustHook NRVURLSessionHandler::trustHookFor(const NRVURLSessionTaskRef& task) {
    // Handler and task are held weakly, so a transfer that outlives either one fails verification
    // instead of keeping them alive.
    std::weak_ptr<NRVURLSessionHandler> weakSelf = shared_from_this();
    std::weak_ptr<NRVURLSessionTask> weakTask = task;
    return [weakSelf, weakTask](x509_store_ctx_st* chain, const std::string& host, platform::Error* error) {
        auto self = weakSelf.lock();
        auto task = weakTask.lock();
        if (!self || !task) return false;
        // Only the chain the peer sent is wrapped; the hook's bool decides whether verification
        // passes.
        NRVServerTrustRef trust = trustForPeerChain(X509_STORE_CTX_get0_untrusted(chain), host);
        if (!trust) return false;
        NRVURLAuthenticationChallenge challenge;
        challenge.protectionSpace.host = host;
        challenge.protectionSpace.protocol = "https";
        challenge.protectionSpace.authenticationMethod = NRVURLAuthenticationMethod::kServerTrust;
        challenge.protectionSpace.serverTrust = trust;
        NRVURLAuthenticationAnswer answer = NRVURLAuthenticationAnswer::cancel();
        // Answered on the handler's queue, which never waits for this thread.
        self->taskQueue_->sync([&] { answer = self->handleChallenge(task.get(), challenge); });
        switch (answer.kind()) {
        case NRVURLAuthenticationAnswer::Kind::kUseCredential:
            // A credential passes only when it carries the very trust object built for this
            // challenge; any other credential fails.
            return answer.credential() && answer.credential()->serverTrust() == trust;
        case NRVURLAuthenticationAnswer::Kind::kPerformDefaultHandling: {
            // Default handling checks the peer chain against the system anchors, and only
            // kUnspecified passes here. Any other result fails with the evaluation's reason.
            auto evaluation = NRVServerTrust::evaluateAgainstSystemAnchors(X509_STORE_CTX_get0_untrusted(chain), host);
            if (evaluation.result == NRVTrustResult::kUnspecified) return true;
            if (error) error->description = evaluation.failureReason;
            return false;
        }
        case NRVURLAuthenticationAnswer::Kind::kCancel: break;
        }
        // The handler's evaluation says why, when it made one.
        if (error) error->description = trust->lastFailureReason();
        return false;
    };
}

// Runs on the task queue, directly from retryAfterChallenge or through the trust hook's sync. With
// no container for the task, or no handler registered on it, every challenge is cancelled. A proxy
// Basic or Digest challenge never reaches the handler. In its first round, custom and
// message-relay configurations answer with their own proxy username and password, and any other
// configuration is refused. Every later round is refused, since the configured credentials were
// already tried.
NRVURLAuthenticationAnswer NRVURLSessionHandler::handleChallenge(const NRVURLSessionTask* task,
                                                                 const NRVURLAuthenticationChallenge& challenge) {
    NRVURLSessionContainerRef container = containerForTask(task);
    NRVURLAuthenticationHandler authHandler = container ? container->authHandler() : nullptr;
    if (!container || !authHandler) {
        sessionLog().error("Challenge failed: could not obtain container for the task.");
        return NRVURLAuthenticationAnswer::cancel();
    }
    const auto& space = challenge.protectionSpace;
    const bool password = space.authenticationMethod == NRVURLAuthenticationMethod::kHTTPBasic ||
                          space.authenticationMethod == NRVURLAuthenticationMethod::kHTTPDigest;
    if (space.isProxy && password) {
        if (challenge.previousFailureCount < 1) {
            auto configuration = container->findConfigurationForSession(task->session());
            const std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
            if (type == NRVURLBrokerConfiguration::kCustomConfiguration ||
                type == NRVURLBrokerConfiguration::kMessageRelayConfiguration) {
                // A missing username or password is sent as an empty string, and the credential is
                // not persisted.
                auto credential = NRVURLCredential::credentialWithUser(configuration->proxyUsername().value_or(""),
                                                                       configuration->proxyPassword().value_or(""),
                                                                       NRVURLCredential::Persistence::kNone);
                // Only the escaped username is logged; the password is replaced by a placeholder.
                NerovaLogger::auth().log("Set credentials for configured session: " +
                                         platform::text::escapeOutsideText(configuration->proxyUsername().value_or("(null)")) +
                                         ":<password>");
                return NRVURLAuthenticationAnswer::useCredential(credential);
            }
            sessionLog().error("Challenge failed: Proxy is not configured proxy");
            sessionLog().error("Proxy auth handler rejected.");
            return NRVURLAuthenticationAnswer::cancel();
        }
        const std::string previous = challenge.failureResponse ? challenge.failureResponse->description() : "(null)";
        sessionLog().error("Previous failure count is greater than 0. (previousFailureCount: " +
                           std::to_string(challenge.previousFailureCount) + ", previous error: (null), previous response: " +
                           previous + ")");
        return NRVURLAuthenticationAnswer::cancel();
    }
    // Server, trust and non-password proxy challenges go to the broker's handler together with the
    // task's original request; the handler's answer is returned unchanged.
    NRVURLAuthenticationAnswer answer = authHandler(challenge, &task->originalRequest());
    if (answer.kind() == NRVURLAuthenticationAnswer::Kind::kCancel) sessionLog().error("User auth handler rejected.");
    return answer;
}

