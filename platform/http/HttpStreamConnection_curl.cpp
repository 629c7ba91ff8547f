// The libcurl stream connection: connect-only, then raw sends and receives on
// the connected socket.
#include "platform/http/HttpStreamConnection_curl.h"

#include "platform/http/HttpEngineInternal_curl.h"
#include "platform/text/OutsideText.h"

namespace platform::http::detail {

namespace {

// Owns one connect-only libcurl easy handle. open() must succeed before send, sendSome, wait or
// receive are used, and close() may be called from another thread while those run.
class StreamConnectionImpl final : public StreamConnection {
public:
    ~StreamConnectionImpl() override {
        if (easy_) curl_easy_cleanup(easy_);
    }

    // Runs curl_easy_perform once with CONNECT_ONLY, so it returns once the connection, any proxy
    // tunnel and TLS are set up, without sending a request. On failure it fills result for the
    // caller, and the proxy fields are filled on every path past handle creation.
    bool open(const std::string& url, const std::optional<ProxyRoute>& route, const std::optional<Credentials>& credentials,
              long connectTimeoutMs, ServerTrustHook hook, TransferResult* result) {
        easy_ = curl_easy_init();
        if (!easy_) {
            result->kind = TransferErrorKind::Other;
            result->message = "could not create a connection";
            return false;
        }
        // Kept in a member because applyTLS is given its address, so it must live as long as the
        // handle does.
        trust_.hook = std::move(hook);
        trust_.url = url;
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // libcurl keeps this pointer, so the buffer is a member that lives with the handle.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
        // The stream speaks its own protocol, so a proxy must tunnel it.
        curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // A zero or negative timeout leaves libcurl's own connect timeout in place.
        if (connectTimeoutMs > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
        applyRoute(easy_, route, credentials);
        applyTLS(easy_, &trust_);
        CURLcode code = curl_easy_perform(easy_);
        // Read even when perform fails, since a refused tunnel shows only in this status.
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &result->proxyConnectStatus);
        long available = 0;
        curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &available);
        result->proxyAsksBasicOrDigest = (available & (CURLAUTH_BASIC | CURLAUTH_DIGEST)) != 0;
        if (code != CURLE_OK) {
            // libcurl's sentence may quote a host or proxy from the caller's URL.
            result->message = platform::text::escapeOutsideText(errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code));
            const TransferErrorKind kind = kindOfCode(code, result->proxyConnectStatus);
            // The order matters. A trust refusal wins, then network failures keep their own kind.
            // A non-2xx CONNECT answer comes next: for example, a 407 with a code that kindOfCode
            // maps to Other still ends as ProxyFailed. A status of 0 means no CONNECT answer came.
            if (trust_.refused) {
                result->kind = TransferErrorKind::ServerTrustRefused;
                result->trustFailureReason = trust_.reason;
            } else if (kind == TransferErrorKind::ConnectFailed || kind == TransferErrorKind::HostNotFound ||
                       kind == TransferErrorKind::TimedOut) {
                result->kind = kind;
            } else if (result->proxyConnectStatus != 0 &&
                       (result->proxyConnectStatus < 200 || result->proxyConnectStatus > 299)) {
                result->kind = TransferErrorKind::ProxyFailed;
            } else if (kind == TransferErrorKind::ServerTrustRefused || kind == TransferErrorKind::SecureConnectionFailed ||
                       kind == TransferErrorKind::UnsupportedURL) {
                result->kind = kind;
            } else {
                result->kind = TransferErrorKind::Other;
            }
            return false;
        }
        // libcurl still owns the socket; it is kept here only for poll and shutdown.
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket);
        socket_ = static_cast<int>(socket);
        // CURL_SOCKET_BAD ends up negative here, which open reports as failure.
        return socket_ >= 0;
    }

    // Loops until all size bytes are taken, advancing past partial sends and polling up to a
    // second for writability on CURLE_AGAIN. A close() from another thread ends the loop at its
    // next pass.
    bool send(const void* data, std::size_t size, platform::Error* error) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            if (closed_) return fail(error, "connection closed");
            size_t sent = 0;
            CURLcode code;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The lock covers only the libcurl call, so a thread polling in receive or send
                // does not hold the handle.
                code = curl_easy_send(easy_, bytes, size, &sent);
            }
            if (code == CURLE_AGAIN) {
                if (!waitFor(POLLOUT, 1000)) continue;
                continue;
            }
            if (code != CURLE_OK) return fail(error, curl_easy_strerror(code));
            bytes += sent;
            size -= sent;
        }
        return true;
    }

    // Makes one non-blocking attempt. It returns 0 when nothing could be sent now, -1 on an error
    // reported through error, otherwise the count sent.
    long sendSome(const void* data, std::size_t size, platform::Error* error) override {
        if (closed_) return fail(error, "connection closed") ? 0 : -1;
        size_t sent = 0;
        CURLcode code;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            code = curl_easy_send(easy_, data, size, &sent);
        }
        if (code == CURLE_AGAIN) return 0;
        if (code != CURLE_OK) return fail(error, curl_easy_strerror(code)) ? 0 : -1;
        return static_cast<long>(sent);
    }

    // Always asks for readability and adds writability on request. It returns 0 on timeout or poll
    // error. A hang-up or error counts as readable, so the caller's next receive sees it; an error
    // counts as writable too.
    int wait(bool forWrite, int timeoutMs) override {
        if (closed_) return -1;
        pollfd p{socket_, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return 0;
        int ready = 0;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= kReadable;
        if (p.revents & (POLLOUT | POLLERR)) ready |= kWritable;
        return ready;
    }

    // Tries curl_easy_recv, and on CURLE_AGAIN waits once up to timeoutMs and tries again. It
    // returns the byte count, or 0 when nothing arrived. It returns -1 after an error, a zero-byte
    // read from the peer, or close().
    long receive(void* buffer, std::size_t capacity, int timeoutMs, platform::Error* error) override {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (closed_) {
                fail(error, "connection closed");
                return -1;
            }
            size_t got = 0;
            CURLcode code;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                code = curl_easy_recv(easy_, buffer, capacity, &got);
            }
            if (code == CURLE_OK) {
                if (got == 0) {
                    fail(error, "closed by the peer");
                    return -1;
                }
                return static_cast<long>(got);
            }
            if (code != CURLE_AGAIN) {
                fail(error, curl_easy_strerror(code));
                return -1;
            }
            // Only the first attempt waits, so readiness with no data after it yields 0 instead of
            // a second wait.
            if (attempt == 0 && !waitFor(POLLIN, timeoutMs)) return 0;
        }
        return 0;
    }

    void close() override {
        // exchange lets only the first close act; later calls return at once.
        if (closed_.exchange(true)) return;
        // Wakes a receive() waiting in poll; the handle itself goes with the object.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }

private:
    bool waitFor(short events, int timeoutMs) {
        pollfd p{socket_, events, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }
    // Returns false so callers can pass its result on; a null error is allowed and only the
    // message text is given.
    static bool fail(platform::Error* error, const std::string& text) {
        if (error) *error = platform::Error{"", 0, text};
        return false;
    }

    CURL* easy_ = nullptr;
    TrustContext trust_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    // Stays -1 until open finds the connected socket.
    int socket_ = -1;
    std::mutex mutex_;
    // Atomic because close() may run on a different thread from send and receive.
    std::atomic<bool> closed_{false};
};

}  // namespace

// Returns null when open fails, with result describing why; the unfinished object and its handle
// are destroyed here.
std::unique_ptr<StreamConnection> openStreamConnection(const std::string& url, const std::optional<ProxyRoute>& route,
                                                       const std::optional<Credentials>& credentials,
                                                       long connectTimeoutMs, ServerTrustHook hook,
                                                       TransferResult* result) {
    auto stream = std::make_unique<StreamConnectionImpl>();
    if (!stream->open(url, route, credentials, connectTimeoutMs, std::move(hook), result)) return nullptr;
    return stream;
}

}  // namespace platform::http::detail
