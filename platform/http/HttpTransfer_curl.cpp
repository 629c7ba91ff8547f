// One HTTP transfer on an engine's multi handle: setting up its easy handle,
// taking in head and body, and finishing exactly once.
#include "platform/http/HttpEngineInternal_curl.h"
#include "platform/memory/NoDestructor.h"
#include "platform/text/OutsideText.h"
#include "platform/net/HostName.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace platform::http {

namespace {

// A method and a field's name are tokens: anything else (a line break
// above all) would put the caller's text into the request as a header of
// its own, and a name with a space or a bracket ("Host ", "X(1)") is one
// that two readers of the request take differently, or for another field.
bool isToken(const std::string& text) {
    static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u)) || kPunctuation.find(c) != std::string_view::npos;
    });
}

// An IPv6 address as the connection takes it: one that maps an IPv4
// address reaches that address, and any other has one canonical text.
std::string canonicalAddress(const std::string& address) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
    char text[INET6_ADDRSTRLEN] = {};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes);
    const bool written = mapped ? inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr
                                : inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr;
    return written ? std::string(text) : address;
}

int defaultPortOfScheme(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

}  // namespace

TransferTarget transferTargetOfURL(const std::string& url) {
    TransferTarget target;
    std::string host;
    if (CURLU* u = curl_url()) {
        char* text = nullptr;
        // Any scheme: the proxy settings are asked for web-socket URLs too.
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
            host = text;
            curl_free(text);
            text = nullptr;
            if (curl_url_get(u, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
                target.scheme = text;
                std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            }
            curl_free(text);
            text = nullptr;
            if (curl_url_get(u, CURLUPART_PORT, &text, 0) == CURLUE_OK) {
                target.port = std::atoi(text);
            } else {
                target.port = defaultPortOfScheme(target.scheme);
            }
            curl_free(text);
        }
        curl_url_cleanup(u);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        target.host = canonicalAddress(host.substr(1, host.size() - 2));
        return target;
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    // A name that has no ASCII form fails the transfer; it is compared as
    // written, in lower case.
    if (auto ascii = platform::net::asciiHostName(host)) {
        target.host = std::move(*ascii);
    } else {
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
        target.host = std::move(host);
    }
    return target;
}

bool isSendableHeaderField(const std::string& name, const std::string& value) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    return isToken(name) && std::none_of(value.begin(), value.end(), [&](unsigned char c) { return control(c) && c != '\t'; });
}

std::optional<std::string> asciiHostURL(const std::string& url) {
    // Most URLs are ASCII throughout: they need no second parse per request.
    if (std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return url;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out = url;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string_view name(host);
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            char* converted = nullptr;
            auto ascii = platform::net::asciiHostName(name);
            if (ascii && curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_URL, &converted, 0) == CURLUE_OK) {
                out = converted;
            } else {
                out.reset();
            }
            curl_free(converted);
        }
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace platform::http

namespace platform::http::detail {

namespace {
constexpr long kMaximumRedirects = 16;

// As libcurl says it of the limit it was given. A transfer started again for
// a redirect gives libcurl what is left of the limit, which its sentence
// would name instead ("Maximum (0) redirects followed").
std::string tooManyRedirects() { return "Maximum (" + std::to_string(kMaximumRedirects) + ") redirects followed"; }
}  // namespace

std::string hostOfURL(const std::string& url) {
    std::string result;
    if (CURLU* u = curl_url()) {
        char* host = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            result = host;
            curl_free(host);
        }
        curl_url_cleanup(u);
    }
    return result;
}

namespace {

// What an empty CURLOPT_ACCEPT_ENCODING offers, every decoder libcurl has in
// its own order, made once: given the empty text, libcurl makes the list
// again for every transfer.
const char* acceptedEncodings() {
    static const platform::NoDestructor<std::string> list([] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        std::string names;
        const auto add = [&names](const char* name) {
            if (!names.empty()) names += ", ";
            names += name;
        };
        if (info && (info->features & CURL_VERSION_LIBZ)) {
            add("deflate");
            add("gzip");
        }
        if (info && (info->features & CURL_VERSION_BROTLI)) add("br");
        if (info && (info->features & CURL_VERSION_ZSTD)) add("zstd");
        return names;
    }());
    return list->c_str();  // empty without decoders: libcurl then offers identity
}

// The request line that offers them, or empty when libcurl has no decoder.
// Given as a header of the request, since libcurl formats its own line anew
// for every request, a byte at a time; a request's own Accept-Encoding
// takes its place, as it takes libcurl's.
const std::string& acceptEncodingHeader() {
    static const platform::NoDestructor<std::string> line([] {
        const std::string names = acceptedEncodings();
        return names.empty() ? std::string() : "Accept-Encoding: " + names;
    }());
    return *line;
}

std::string proxyURL(const ProxyRoute& route) {
    std::string host = route.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(route.port);
}

}  // namespace


void applyRoute(CURL* e, const std::optional<ProxyRoute>& route, const std::optional<Credentials>& credentials) {
    if (route && route->mode == ProxyRoute::Mode::None) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (route && route->mode == ProxyRoute::Mode::Explicit) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxyURL(*route).c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    if (credentials) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, credentials->user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, credentials->password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
}

TransferErrorKind kindOfCode(CURLcode code, long connectCode) {
    switch (code) {
    case CURLE_OK: return TransferErrorKind::None;
    case CURLE_COULDNT_CONNECT: return TransferErrorKind::ConnectFailed;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransferErrorKind::HostNotFound;
    case CURLE_OPERATION_TIMEDOUT: return TransferErrorKind::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION: return TransferErrorKind::ServerTrustRefused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
        if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) return TransferErrorKind::ProxyFailed;
        return TransferErrorKind::SecureConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL: return TransferErrorKind::UnsupportedURL;
    case CURLE_ABORTED_BY_CALLBACK: return TransferErrorKind::Cancelled;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY: return TransferErrorKind::TooLarge;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) return TransferErrorKind::ProxyFailed;
        return TransferErrorKind::ConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS: return TransferErrorKind::BadResponse;
    case CURLE_PROXY: return TransferErrorKind::ProxyFailed;
    default: return TransferErrorKind::Other;
    }
}

void TransferImpl::cancel() {
    auto core = core_.lock();
    if (!core || !running_) return;
    auto self = shared_from_this();
    core->post([core, self] { core->remove(self, TransferErrorKind::Cancelled, "cancelled"); });
}

void TransferImpl::resumeReceiving() {
    auto core = core_.lock();
    if (!core || !running_) return;
    auto self = shared_from_this();
    core->post([core, self] { core->resume(self); });
}

bool TransferImpl::setUp(platform::Error* failure) {
    if (!isToken(request_.method)) {
        failure->description = "the request's method is not a token";
        return false;
    }
    if (auto ascii = asciiHostURL(request_.url)) {
        request_.url = std::move(*ascii);
    } else {
        failure->description = "the host name has no ASCII form";
        return false;
    }
    easy_ = session_->takeHandle();
    if (!easy_) {
        failure->description = "could not create a transfer";
        return false;
    }
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaximumRedirects);
    // Switches the decoders on; the offer itself goes with the headers below.
    if (request_.decodesBody) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, acceptedEncodings());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The share holds the session's cookies and its connections; an empty
    // cookie file switches the cookie engine on without reading a file.
    curl_easy_setopt(e, CURLOPT_SHARE, session_->share());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    if (session_->takeFreshConnect()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    trust_.url = request_.url;
    startedAt_ = std::chrono::steady_clock::now();
    std::optional<ProxyRoute> route = session_->route();
    if (route->mode == ProxyRoute::Mode::System) {
        auto core = core_.lock();
        route = core ? core->systemProxyFor(request_.url) : std::nullopt;
        systemRoute_ = route;
    }
    applyRoute(e, route, request_.proxyCredentials);
    applyTLS(e, &trust_);
    if (request_.serverCredentials) {
        curl_easy_setopt(e, CURLOPT_USERNAME, request_.serverCredentials->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, request_.serverCredentials->password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }

    // Method and body.
    if (request_.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request_.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
        if (request_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    } else if (request_.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    setHeaders(true);

    // Limits.
    if (request_.idleTimeoutMs > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request_.idleTimeoutMs);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (request_.idleTimeoutMs + 999) / 1000));
    }
    if (request_.totalTimeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request_.totalTimeoutMs);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TransferImpl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TransferImpl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (!request_.downloadPath.empty()) {
        // Large downloads go to disk in larger pieces; memory stays this
        // buffer whatever the size.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        file_ = std::fopen(request_.downloadPath.c_str(), "wbxe");
        if (!file_) {
            failure->description = "could not create the download file";
            return false;
        }
    }
    return true;
}

// The caller's fields, and the offer of compressed bodies. libcurl leaves
// out the caller's Authorization, Cookie and Host fields when a redirect it
// follows leaves the first host; a transfer started again for a redirect
// does the same with `forFirstHost` false.
void TransferImpl::setHeaders(bool forFirstHost) {
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = curl_slist_append(nullptr, "Expect:");
    bool ownEncodings = false;
    for (const auto& [name, value] : request_.headers) {
        if (!isSendableHeaderField(name, value)) continue;
        if (!forFirstHost && (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
                              strcasecmp(name.c_str(), "Host") == 0))
            continue;
        headerList_ = curl_slist_append(headerList_, (name + ": " + value).c_str());
        ownEncodings = ownEncodings || strcasecmp(name.c_str(), "Accept-Encoding") == 0;
    }
    if (request_.decodesBody && !ownEncodings && !acceptEncodingHeader().empty())
        headerList_ = curl_slist_append(headerList_, acceptEncodingHeader().c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

namespace {

constexpr int kMaximumInterimHeads = 16;

// What a field costs us beyond its bytes: its place in the head handed to
// the delegate and in what the delegate makes of it (a response's
// dictionary), some 450 bytes in all. Charged against maxHeaderBytes, so a
// head of many tiny fields ends as too large as one of a few big fields
// does: 36,000 empty fields in 250 KB held 17 MB at once; the limit now
// takes about 1,000 fields.
constexpr std::size_t kFieldCost = 256;

// Whether libcurl reads a host in the URL that is not ASCII throughout.
bool hasInternationalHost(const std::string& url) {
    bool international = false;
    if (CURLU* u = curl_url()) {
        char* host = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string_view name(host);
            international = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        }
        curl_free(host);
        curl_url_cleanup(u);
    }
    return international;
}

// The Content-Length values of one head agree (a field may list the value
// more than once, "5, 5"); false when two differ, which a server sends only
// to make two readers of one answer split it in different places.
bool lengthsAgree(const HeaderList& headers) {
    std::optional<std::string> seen;
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const auto first = item.find_first_not_of(" \t");
            const auto last = item.find_last_not_of(" \t");
            item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
            const auto digits = item.find_first_not_of('0');
            item = digits == std::string::npos ? (item.empty() ? item : "0") : item.substr(digits);
            if (seen && *seen != item) return false;
            seen = item;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

// The transfer codings of one head are chunked at most. No request offers
// another (no TE field goes out), and libcurl would decode gzip, br or zstd
// named there whatever the request asked: a push stream, which takes no
// compression, would hold all one read decodes to while its handler is
// behind (a 16 KiB read of zstd can stand for hundreds of MiB).
bool onlyChunked(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Transfer-Encoding") != 0) continue;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const auto first = item.find_first_not_of(" \t");
            const auto last = item.find_last_not_of(" \t");
            item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
            if (!item.empty() && strcasecmp(item.c_str(), "chunked") != 0 && strcasecmp(item.c_str(), "identity") != 0) return false;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

}  // namespace

size_t TransferImpl::onHeader(char* data, size_t size, size_t count, void* raw) {
    auto* self = static_cast<TransferImpl*>(raw);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Only the status line that opens a head (the next answer after an
    // interim one or a redirect) starts the limit again; a header line
    // that merely begins with "HTTP/" counts like any other.
    if (self->atHeadStart_ && line.rfind("HTTP/", 0) == 0) {
        self->atHeadStart_ = false;
        self->pending_ = ResponseHead{};
        self->pending_.headers.reserve(16);
        // Interim heads count with the head they precede.
        self->headerBytes_ = self->interimHeads_ > 0 ? self->headerBytes_ + length : length;
        if (self->headerBytes_ > self->request_.maxHeaderBytes) {
            self->headerTooLarge_ = true;
            return 0;
        }
        return length;
    }
    self->headerBytes_ += length + (line.empty() ? 0 : kFieldCost);
    if (self->headerBytes_ > self->request_.maxHeaderBytes) {
        self->headerTooLarge_ = true;
        return 0;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            auto first = value.find_first_not_of(" \t");
            value = first == std::string_view::npos ? std::string_view() : value.substr(first);
            if (colon == 10 && strncasecmp(line.data(), "Set-Cookie", colon) == 0) self->setCookies_ = true;
            self->pending_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return length;
    }
    // End of one header block.
    self->atHeadStart_ = true;
    if (!lengthsAgree(self->pending_.headers)) {
        self->badResponse_ = "conflicting Content-Length values";
        return 0;
    }
    if (!onlyChunked(self->pending_.headers)) {
        self->badResponse_ = "a transfer coding other than chunked";
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    self->pending_.status = status;
    char* url = nullptr;
    curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &url);
    self->pending_.url = url ? url : self->request_.url;
    if (status >= 100 && status < 200) {
        // A server may send a few (100, 102, 103); one that sends them
        // without end would hold the transfer open forever.
        if (++self->interimHeads_ > kMaximumInterimHeads) {
            self->badResponse_ = "more than " + std::to_string(kMaximumInterimHeads) + " interim (1xx) answers";
            return 0;
        }
        return length;
    }
    self->interimHeads_ = 0;
    char* method = nullptr;
    curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_METHOD, &method);
    self->pending_.method = method ? method : self->request_.method;
    self->head_ = std::move(self->pending_);
    self->pending_ = ResponseHead{};
    bool mayBeFollowed = false;
    self->encodedBody_ = false;
    for (const auto& [name, value] : self->head_->headers) {
        if (strcasecmp(name.c_str(), "Location") == 0 && status >= 300 && status < 400) mayBeFollowed = true;
        if (strcasecmp(name.c_str(), "Content-Encoding") == 0 && !value.empty() && strcasecmp(value.c_str(), "identity") != 0) {
            self->encodedBody_ = true;
        }
    }
    std::string target;
    if (mayBeFollowed) {
        // libcurl follows the first Location that is not empty, without the
        // white space around it: a second field, or a tab after the URL,
        // would otherwise give the route (or host) of a URL the client never asks.
        for (const auto& [name, value] : self->head_->headers) {
            if (strcasecmp(name.c_str(), "Location") != 0) continue;
            static constexpr const char* kSpace = " \t\v\f";  // what libcurl trims
            const auto first = value.find_first_not_of(kSpace);
            if (first == std::string::npos) continue;
            target = self->redirectTarget(value.substr(first, value.find_last_not_of(kSpace) - first + 1));
            break;
        }
    }
    if (!target.empty() && hasInternationalHost(target)) {
        // The host goes out in ASCII as the first request's does, and the
        // certificate is checked for that name.
        if (auto ascii = asciiHostURL(target)) {
            self->asciiRedirect_ = std::move(*ascii);
        } else {
            self->badResponse_ = "a redirect to a host name that has no ASCII form";
        }
        return 0;
    }
    if (!target.empty() && self->systemRoute_) self->routeRedirectTo(target);
    // Authentication answers may be retried by libcurl itself; they reach the
    // delegate only when they turn out to be final.
    if (!mayBeFollowed && status != 401 && status != 407) self->deliverHead();
    return length;
}

// The URL a Location sends the transfer to, resolved against the answer's
// URL as libcurl resolves it; empty when libcurl would not follow it.
std::string TransferImpl::redirectTarget(const std::string& location) const {
    std::string target;
    if (CURLU* u = curl_url()) {
        char* text = nullptr;
        if (curl_url_set(u, CURLUPART_URL, head_->url.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            target = text;
        }
        curl_free(text);
        curl_url_cleanup(u);
    }
    return target;
}

// A redirect libcurl follows goes by the machine's proxy for its own target,
// as a request for it would: the route of the first URL would take an
// excepted host through the proxy, and a host the proxy is for past it.
// libcurl reads the proxy anew for the connection of each redirect.
void TransferImpl::routeRedirectTo(const std::string& target) {
    auto core = core_.lock();
    if (!core) return;
    const std::optional<ProxyRoute> route = core->systemProxyFor(target);
    if (!route) return;
    const ProxyRoute& now = *systemRoute_;
    if (route->mode == now.mode && route->host == now.host && route->port == now.port) return;
    systemRoute_ = route;
    applyRoute(easy_, route, std::nullopt);
}

void TransferImpl::deliverHead() {
    if (headDelivered_ || !head_) return;
    headDelivered_ = true;
    if (delegate_.onResponse) delegate_.onResponse(*head_);
}

size_t TransferImpl::onBody(char* data, size_t size, size_t count, void* raw) {
    auto* self = static_cast<TransferImpl*>(raw);
    const size_t length = size * count;
    self->deliverHead();
    const std::uint64_t received = self->received_ + length;
    const Request& request = self->request_;
    if ((request.maxBodyBytes > 0 && received > request.maxBodyBytes) ||
        (self->encodedBody_ && request.maxDecodedBytes > 0 && received > request.maxDecodedBytes)) {
        self->received_ = received;
        self->bodyTooLarge_ = true;
        return 0;
    }
    if (self->file_) {
        self->received_ = received;
        if (std::fwrite(data, 1, length, self->file_) != length) {
            self->fileFailed_ = true;
            return 0;
        }
        return length;
    }
    switch (self->delegate_.onData ? self->delegate_.onData(data, length) : DataAction::Take) {
    case DataAction::Take: break;
    case DataAction::Pause: return CURL_WRITEFUNC_PAUSE;  // the piece counts when it comes again
    case DataAction::Stop:
        self->stoppedByDelegate_ = true;
        return 0;
    }
    self->received_ = received;
    return length;
}

TransferErrorKind TransferImpl::classify(CURLcode code) const {
    if (code == CURLE_OK) return TransferErrorKind::None;
    if (headerTooLarge_ || bodyTooLarge_) return TransferErrorKind::TooLarge;
    if (!badResponse_.empty()) return TransferErrorKind::BadResponse;
    if (stoppedByDelegate_) return TransferErrorKind::Cancelled;
    if (fileFailed_) return TransferErrorKind::FileError;
    if (trust_.refused) return TransferErrorKind::ServerTrustRefused;
    // libcurl calls an answer without status line an unsupported protocol;
    // it is a server's broken answer, told apart from a scheme we do not
    // speak (at the start or in a redirect) by the connection it came on
    // and the head that never came.
    char* peer = nullptr;
    if (code == CURLE_UNSUPPORTED_PROTOCOL && !head_ && !headDelivered_ &&
        curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer) {
        return TransferErrorKind::BadResponse;
    }
    // libcurl ends headers without end, which we do not see of a proxy's
    // answer to CONNECT, with a receive error; they are a broken answer.
    if (code == CURLE_RECV_ERROR && std::string_view(errorBuffer_).rfind("Too large response headers", 0) == 0) {
        return TransferErrorKind::BadResponse;
    }
    long connectCode = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return kindOfCode(code, connectCode);
}

// Follows a redirect to `url` (an international name, in ASCII) on the same
// handle, as libcurl follows one: within the transfer's limits on redirects
// and time, a POST that a 301 or 302 answered (and anything a 303 answered
// but HEAD) goes on as a GET, and credentials and the caller's Authorization,
// Cookie and Host fields go only to the first request's scheme, host and port.
void TransferImpl::followToASCIIHost(const std::string& url) {
    auto core = core_.lock();
    if (!core) {
        finishWith(TransferErrorKind::Cancelled, "engine stopped");
        return;
    }
    long followed = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &followed);
    redirectsFollowed_ += followed + 1;
    if (redirectsFollowed_ > kMaximumRedirects) {
        finishWith(TransferErrorKind::BadResponse, tooManyRedirects());
        return;
    }
    long leftMs = 0;
    if (request_.totalTimeoutMs > 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_);
        leftMs = request_.totalTimeoutMs - static_cast<long>(spent.count());
        if (leftMs <= 0) {
            finishWith(TransferErrorKind::TimedOut, "Operation timed out after " + std::to_string(spent.count()) + " milliseconds");
            return;
        }
    }
    CURL* e = easy_;
    const long status = head_ ? head_->status : 0;
    const std::string method = head_ && !head_->method.empty() ? head_->method : request_.method;
    if ((status == 303 && method != "GET" && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        request_.method = "GET";
        // The handle lets go of the body before it is freed (setting no
        // body makes a POST again: the GET comes after).
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        request_.body.reset();
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    const TransferTarget first = transferTargetOfURL(request_.url);
    const TransferTarget next = transferTargetOfURL(url);
    const bool firstHost = first.host == next.host && first.port == next.port && first.scheme == next.scheme;
    if (request_.serverCredentials) {
        curl_easy_setopt(e, CURLOPT_USERNAME, firstHost ? request_.serverCredentials->user.c_str() : nullptr);
        curl_easy_setopt(e, CURLOPT_PASSWORD, firstHost ? request_.serverCredentials->password.c_str() : nullptr);
    }
    setHeaders(firstHost);
    if (session_->route().mode == ProxyRoute::Mode::System) {
        systemRoute_ = core->systemProxyFor(url);
        if (systemRoute_) {
            applyRoute(e, systemRoute_, std::nullopt);
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, nullptr);
            curl_easy_setopt(e, CURLOPT_NOPROXY, nullptr);
        }
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaximumRedirects - redirectsFollowed_);
    if (leftMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, leftMs);
    trust_.url = url;
    trust_.refused = false;
    trust_.reason.clear();
    errorBuffer_[0] = '\0';
    pending_ = ResponseHead{};
    head_.reset();
    headerBytes_ = 0;
    interimHeads_ = 0;
    atHeadStart_ = true;
    encodedBody_ = false;
    received_ = 0;
    core->restart(shared_from_this());
}

void TransferImpl::finish(CURLcode code) {
    if (asciiRedirect_) {
        const std::string url = std::move(*asciiRedirect_);
        asciiRedirect_.reset();
        followToASCIIHost(url);
        return;
    }
    TransferErrorKind kind = classify(code);
    // libcurl's sentence may quote a host or proxy from the caller's URL.
    std::string message = platform::text::escapeOutsideText(errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code));
    if (bodyTooLarge_) {
        message = encodedBody_ && request_.maxDecodedBytes > 0 &&
                          (request_.maxBodyBytes == 0 || request_.maxDecodedBytes < request_.maxBodyBytes)
                      ? "the compressed body decodes to more than " + std::to_string(request_.maxDecodedBytes) + " bytes"
                      : "the body exceeds " + std::to_string(request_.maxBodyBytes) + " bytes";
    } else if (!badResponse_.empty()) {
        message = badResponse_;
    } else if (kind == TransferErrorKind::BadResponse && code == CURLE_UNSUPPORTED_PROTOCOL) {
        message = "an answer without status line (HTTP/0.9)";
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        message = tooManyRedirects();
    }
    if (kind == TransferErrorKind::None) message.clear();
    if (kind == TransferErrorKind::None || kind == TransferErrorKind::ConnectionLost) deliverHead();
    finishWith(kind, message);
}

void TransferImpl::finishWith(TransferErrorKind kind, const std::string& message) {
    if (finished_) return;
    finished_ = true;
    TransferResult result;
    result.kind = kind;
    result.message = message;
    result.bytesReceived = received_;
    if (kind == TransferErrorKind::ServerTrustRefused) result.trustFailureReason = trust_.reason;
    if (easy_) {
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &result.proxyConnectStatus);
        long available = 0;
        curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &available);
        result.proxyAsksBasicOrDigest = (available & (CURLAUTH_BASIC | CURLAUTH_DIGEST)) != 0;
    }
    // A head that arrived is part of the result even when the body broke off.
    result.response = std::move(head_);
    head_.reset();
    if (file_) {
        if (std::fclose(file_) != 0 && result.kind == TransferErrorKind::None) {
            result.kind = TransferErrorKind::FileError;
            result.message = "could not write the download file";
        }
        file_ = nullptr;
    }
    running_ = false;
    if (setCookies_) session_->boundCookies();
    // The handle, detached from the session's share, serves the session's next transfer.
    if (easy_) session_->giveBack(easy_);
    easy_ = nullptr;
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    auto delegate = std::move(delegate_);
    delegate_ = {};
    trust_.hook = nullptr;
    if (delegate.onComplete) delegate.onComplete(std::move(result));
}

void TransferImpl::releaseHandles() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (easy_) session_->giveBack(easy_);
    easy_ = nullptr;
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
}

}  // namespace platform::http::detail
