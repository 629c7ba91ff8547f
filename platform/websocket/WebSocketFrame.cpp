/*
 * Builds and parses the client side of the web-socket protocol without touching sockets. The
 * handshake helpers write the request text and check the server's response against the key.
 * `Connection` appends incoming bytes to `buffer_`, and `receive` calls `parseOne` until a frame
 * is incomplete or the connection closes. A frame that breaks the protocol goes through `fail`,
 * which queues a close frame and clears all parsing and reassembly state. Outgoing frames,
 * including automatic pongs and close replies, pile up in `output_` until `takeOutput` drains
 * them. Text is checked for UTF-8 frame by frame through `UTF8Step`, whose state lives in members
 * so that a character may span frames.
 */
#include "platform/websocket/WebSocketFrame.h"

#include "platform/crypto/OpenSSLState.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <utility>

namespace platform::websocket {

namespace {

// Appended to the client's key before hashing in `acceptValue`; any other value would make every
// accept check in `checkResponse` fail.
constexpr const char* kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One step of the UTF-8 check; false on a byte that cannot come here.
struct UTF8Step {
    // References let `isValidUTF8` drive the step with locals and `Connection` with its members,
    // so the check resumes where the previous frame stopped.
    int& remaining;
    std::uint8_t& lower;
    std::uint8_t& upper;

    // A lead byte sets how many continuation bytes follow and narrows the range of the first one;
    // after each continuation byte the range goes back to 80..BF. For example, after E0 the next
    // byte must be A0..BF, so "E0 80 80" fails on its second byte.
    bool operator()(std::uint8_t b) {
        if (remaining == 0) {
            lower = 0x80;
            upper = 0xBF;
            if (b < 0x80) return true;
            // C0 and C1 are refused because they could only start overlong two-byte forms of
            // ASCII.
            if (b >= 0xC2 && b <= 0xDF) {
                remaining = 1;
            } else if (b == 0xE0) {
                remaining = 2;
                lower = 0xA0;
            } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
                remaining = 2;
            } else if (b == 0xED) {  // no surrogates
                remaining = 2;
                upper = 0x9F;
            } else if (b == 0xF0) {
                remaining = 3;
                lower = 0x90;
            } else if (b >= 0xF1 && b <= 0xF3) {
                remaining = 3;
            } else if (b == 0xF4) {  // nothing above U+10FFFF
                remaining = 3;
                upper = 0x8F;
            } else {
                return false;
            }
            return true;
        }
        if (b < lower || b > upper) return false;
        --remaining;
        lower = 0x80;
        upper = 0xBF;
        return true;
    }
};

std::string base64(const unsigned char* bytes, std::size_t n) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 16 bytes that is 25, written 24; for a 20-byte digest 29,
    // written 28; the resize drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

// The explicit length 3 keeps the embedded NUL in the set; built from the literal alone, the view
// would stop before it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A comma-separated header value holding `token` (compared without case).
bool hasToken(std::string_view value, std::string_view token) {
    // Only the value side is folded to lower case, so `token` must be passed in lower case. For
    // example, "keep-alive, Upgrade" matches "upgrade" on its second piece.
    while (!value.empty()) {
        auto comma = value.find(',');
        if (lower(trim(value.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::array<std::uint8_t, 4> randomMaskKey() {
    std::array<std::uint8_t, 4> key{};
    // RAND_bytes returns 1 on success; on any other result the key is filled from
    // std::random_device instead.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        std::random_device rd;
        for (auto& b : key) b = static_cast<std::uint8_t>(rd());
    }
    return key;
}

std::string encodeFrame(Opcode opcode, std::string_view payload, bool fin,
                        const std::optional<std::array<std::uint8_t, 4>>& maskKey) {
    std::string out;
    // 14 is the longest header: two bytes, eight of extended length and four of mask.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint8_t maskBit = maskKey ? 0x80 : 0x00;
    const std::uint64_t n = payload.size();
    // Lengths up to 125 go in the second byte; 126 through 65535 use marker 126 and two big-endian
    // bytes; larger use marker 127 and eight. For example, 300 is written as 7E 01 2C, or FE 01 2C
    // with the mask bit.
    if (n < 126) {
        out.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    if (!maskKey) {
        out.append(payload);
        return out;
    }
    out.append(reinterpret_cast<const char*>(maskKey->data()), 4);
    std::size_t start = out.size();
    out.append(payload);
    // Each payload byte is XORed with key byte i mod 4; applying the same step again unmasks it.
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*maskKey)[i & 3]);
    return out;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code));
    std::size_t room = kMaxControlPayload - 2;
    // `room` is 123, the 125-byte control limit minus the two code bytes.
    if (reason.size() > room) {
        std::size_t cut = room;
        // Back up to the start of a character.
        while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
        // Example: a two-byte character in bytes 122 and 123 leaves a continuation byte at 123, so
        // `cut` backs to 122 and the whole character is dropped.
        reason = reason.substr(0, cut);
    }
    out.append(reason);
    return out;
}

bool isValidCloseCode(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // Also refuses 0..999, 1015..2999 and 5000 and above; 1005 and 1006 are excluded inside
    // 1000..1014.
    if (code < 1000 || code > 1014) return false;
    return code != 1004 && code != kNoStatusReceived && code != kAbnormalClosure;
}

bool isValidUTF8(std::string_view text) {
    int remaining = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    UTF8Step step{remaining, lo, hi};
    for (unsigned char c : text)
        if (!step(c)) return false;
    // Text ending inside a character fails here, while empty text passes.
    return remaining == 0;
}

namespace handshake {

std::string newKey() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    // Sixteen bytes encode to 24 Base64 characters.
    return base64(bytes, sizeof bytes);
}

std::string acceptValue(std::string_view key) {
    std::string text(key);
    text += kGUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // SHA-1 gives 20 bytes, which encode to 28 characters.
    return base64(digest, sizeof digest);
}

std::string clientRequest(std::string_view host, std::string_view path, std::string_view key,
                          const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    // A line break in any part would let it write headers of its own.
    if (hasLineBreakOrNul(host) || hasLineBreakOrNul(path) || hasLineBreakOrNul(key)) return "";
    for (const auto& [name, value] : extraHeaders)
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value) || name.find(':') != std::string::npos) return "";
    std::string out = "GET ";
    out += path.empty() ? std::string_view("/") : path;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    out += key;
    out += "\r\nSec-WebSocket-Version: 13\r\n";
    // A caller's field of a name the handshake writes would make it twice,
    // each reader taking its own (two Host fields, two keys).
    static constexpr std::string_view kOwn[] = {"host", "upgrade", "connection", "sec-websocket-key",
                                                "sec-websocket-version"};
    for (const auto& [name, value] : extraHeaders) {
        const std::string folded = lower(name);
        // Names are folded before comparison, so "HOST" or "Sec-WebSocket-Key" are dropped
        // silently rather than refused.
        if (std::find(std::begin(kOwn), std::end(kOwn), folded) != std::end(kOwn)) continue;
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    return out;
}

std::size_t responseHeadLength(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    // The length includes the four terminator bytes, so whatever follows in `bytes` is already
    // frame data for `receive`.
    return end == std::string_view::npos ? 0 : end + 4;
}

std::size_t chargedHeadSize(std::string_view head) {
    std::size_t fields = 0;
    // Counting starts after the first newline, so the status line is never charged.
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos) {
        const std::size_t end = head.find('\n', start + 1);
        // The length excludes the newline that opens the segment but keeps any trailing CR. In
        // "HTTP/1.1 101 X\r\nA: b\r\n\r\n" the segments are "A: b\r" (5, counted), "\r" (skipped)
        // and an empty tail (0, skipped): one field, so the charged size is the byte count plus
        // 256.
        const std::size_t length = (end == std::string_view::npos ? head.size() : end) - start - 1;
        // The blank line that ends the head is no field.
        if (length > 1 || (length == 1 && head[start + 1] != '\r')) ++fields;
        start = end;
    }
    return head.size() + fields * kFieldCost;
}

std::optional<std::string> checkResponse(std::string_view head, std::string_view key, int* statusCode) {
    // Checked first, so a head packed with many short fields is refused even when it is otherwise
    // valid.
    if (chargedHeadSize(head) > kMaxHeadSize) return "the response head is too large";
    auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) return "the response head is incomplete";
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 101" is exactly 12 characters, with the space at index 8 and the digits at 9..11;
    // the size test comes before the index.
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ')
        return "the response has no status line";
    std::string_view digits = statusLine.substr(9, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "the response has no status code";
    int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    // Written before the 101 test, so a caller also sees codes such as 404.
    if (statusCode) *statusCode = status;
    if (status != 101) return "the server answered " + std::to_string(status) + " instead of switching protocols";

    bool upgrade = false, connection = false, accept = false;
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        // A last line without CRLF is still parsed, and the loop then ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // An empty line is the blank line that ends the head; anything after it is not read.
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return "a response header line has no colon";
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        // Several Upgrade or Connection fields are ORed together, but for the accept field only
        // the last one counts.
        if (name == "upgrade") upgrade = upgrade || hasToken(value, "websocket");
        if (name == "connection") connection = connection || hasToken(value, "upgrade");
        // The comparison is exact and case-sensitive.
        if (name == "sec-websocket-accept") accept = value == acceptValue(key);
        // The request offers no extensions or subprotocols, so any non-empty choice is refused.
        if (name == "sec-websocket-extensions" && !value.empty()) return "the server chose an extension not offered";
        if (name == "sec-websocket-protocol" && !value.empty()) return "the server chose a subprotocol not offered";
    }
    if (!upgrade) return "the response does not upgrade to websocket";
    if (!connection) return "the response does not say Connection: Upgrade";
    if (!accept) return "the response does not accept the key";
    return std::nullopt;
}

}  // namespace handshake

Connection::Connection(Role role, Limits limits) : role_(role), limits_(limits) {
    // With 0, `sendMessage` would take zero bytes per pass and never empty a non-empty payload.
    if (limits_.fragmentSize == 0) limits_.fragmentSize = 1;
}

void Connection::queueFrame(Opcode opcode, std::string_view payload, bool fin) {
    std::optional<std::array<std::uint8_t, 4>> key;
    // Each client frame gets a fresh key; a server sends unmasked frames.
    if (role_ == Role::kClient) key = randomMaskKey();
    output_ += encodeFrame(opcode, payload, fin, key);
}

bool Connection::sendMessage(Opcode opcode, std::string_view payload) {
    if (closeSent_ || state_ == State::kClosed) return false;
    Opcode next = opcode;
    // The do-while sends one empty final frame for an empty payload. For example, 2.5 MiB with 1
    // MiB fragments becomes an opcode frame and two continuations, the last one final; exactly 2
    // MiB becomes two frames, with no empty trailer.
    do {
        std::size_t n = std::min(payload.size(), limits_.fragmentSize);
        bool fin = n == payload.size();
        queueFrame(next, payload.substr(0, n), fin);
        payload.remove_prefix(n);
        next = Opcode::kContinuation;
    } while (!payload.empty());
    return true;
}

// The UTF-8 check runs first, so invalid text queues nothing.
bool Connection::sendText(std::string_view text) { return isValidUTF8(text) && sendMessage(Opcode::kText, text); }

bool Connection::sendBinary(std::string_view data) { return sendMessage(Opcode::kBinary, data); }

bool Connection::sendPing(std::string_view payload) {
    if (closeSent_ || state_ == State::kClosed || payload.size() > kMaxControlPayload) return false;
    queueFrame(Opcode::kPing, payload, true);
    return true;
}

bool Connection::close(std::uint16_t code, std::string_view reason) {
    if (closeSent_ || state_ == State::kClosed) return false;
    queueFrame(Opcode::kClose, closePayload(code, reason), true);
    closeSent_ = true;
    // Incoming frames are still parsed until the peer's close moves the state to kClosed.
    state_ = State::kClosing;
    return true;
}

std::string Connection::takeOutput() { return std::exchange(output_, std::string()); }

Event Connection::fail(std::uint16_t code, std::string reason) {
    if (!closeSent_) {
        queueFrame(Opcode::kClose, closePayload(code, reason), true);
        closeSent_ = true;
    }
    state_ = State::kClosed;
    closeCode_ = code;
    // Copied here before `reason` is moved into the returned event.
    closeReason_ = reason;
    messageOpcode_.reset();
    message_.clear();
    buffer_.clear();
    offset_ = 0;
    return Event{Event::Kind::kFailure, std::move(reason), code};
}

std::vector<Event> Connection::receive(std::string_view bytes) {
    std::vector<Event> events;
    if (state_ == State::kClosed) return events;
    buffer_.append(bytes);
    // The loop ends when `parseOne` needs more bytes or when a close or failure sets kClosed.
    while (state_ != State::kClosed && parseOne(events)) {
    }
    // Drop what was parsed once per call, not once per frame.
    buffer_.erase(0, std::min(offset_, buffer_.size()));
    offset_ = 0;
    return events;
}

bool Connection::parseOne(std::vector<Event>& events) {
    auto failed = [&](std::uint16_t code, std::string reason) {
        events.push_back(fail(code, std::move(reason)));
        return true;
    };
    // `b` is valid only while `buffer_` is unchanged; every path through `failed` returns at once
    // after `fail` clears the buffer.
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data() + offset_);
    const std::size_t have = buffer_.size() - offset_;
    if (have < 2) return false;
    const bool fin = b[0] & 0x80;
    const std::uint8_t op = b[0] & 0x0F;
    const bool masked = b[1] & 0x80;
    const std::uint8_t len7 = b[1] & 0x7F;

    // These are the three reserved bits; no extension is negotiated, so none may be set.
    if (b[0] & 0x70) return failed(kProtocolError, "reserved bits set");
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA)
        return failed(kProtocolError, "unknown opcode " + std::to_string(op));
    const bool control = op & 0x8;
    if (control && !fin) return failed(kProtocolError, "fragmented control frame");
    // Tested on the 7-bit field, so a control frame using marker 126 or 127 is already refused
    // here.
    if (control && len7 > kMaxControlPayload)
        return failed(kProtocolError, "control frame longer than 125 bytes");
    if (role_ == Role::kClient && masked)
        return failed(kProtocolError, "masked frame from the server");
    if (role_ == Role::kServer && !masked)
        return failed(kProtocolError, "unmasked frame from the client");

    std::size_t header = 2;
    std::uint64_t length = len7;
    if (len7 == 126) {
        if (have < 4) return false;
        length = (std::uint64_t{b[2]} << 8) | b[3];
        header = 4;
        // Example: marker 126 followed by length 100 is refused, because 100 fits in the 7-bit
        // form.
        if (length < 126) return failed(kProtocolError, "length not in its shortest form");
    } else if (len7 == 127) {
        if (have < 10) return false;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
        header = 10;
        if (length >> 63) return failed(kProtocolError, "length with the top bit set");
        if (length <= 0xFFFF) return failed(kProtocolError, "length not in its shortest form");
    }
    // Refuse an oversized message before waiting for (and buffering) its bytes.
    if (!control) {
        // Already reassembled bytes count only for a continuation of an open message. For example,
        // with a 16 MiB limit, 10 MiB held and a 7 MiB continuation announced, the sum of 17 MiB
        // fails with 1009 before any of its bytes are buffered. The first test also keeps the sum
        // from wrapping.
        std::uint64_t sofar = messageOpcode_ && op == 0x0 ? message_.size() : 0;
        if (length > limits_.maxMessageSize || sofar + length > limits_.maxMessageSize)
            return failed(kMessageTooBig, "message over the size limit");
    }
    if (masked) header += 4;
    // Waiting here is bounded by the size limit for data frames and by 125 bytes for control
    // frames.
    if (have < header + length) return false;

    std::string payload = buffer_.substr(offset_ + header, static_cast<std::size_t>(length));
    if (masked) {
        // The four mask bytes sit directly before the payload.
        const std::uint8_t* key = b + header - 4;
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    // Advanced before the frame is acted on, so a frame that produced an event is never parsed
    // again.
    offset_ += header + static_cast<std::size_t>(length);

    switch (static_cast<Opcode>(op)) {
        case Opcode::kContinuation:
        case Opcode::kText:
        case Opcode::kBinary: {
            if (op == 0x0 && !messageOpcode_)
                return failed(kProtocolError, "continuation without a message");
            if (op != 0x0 && messageOpcode_)
                return failed(kProtocolError, "new message inside a fragmented one");
            if (op != 0x0) {
                messageOpcode_ = static_cast<Opcode>(op);
                message_.clear();
                // Only the count needs resetting, because the step sets both bounds whenever the
                // count is zero.
                utf8Remaining_ = 0;
            }
            // Checked per frame, so bad text fails at the frame that holds the bad byte rather
            // than at the final one.
            if (*messageOpcode_ == Opcode::kText) {
                UTF8Step step{utf8Remaining_, utf8Lower_, utf8Upper_};
                for (unsigned char c : payload)
                    if (!step(c)) return failed(kInvalidFramePayloadData, "text is not UTF-8");
                if (fin && utf8Remaining_ != 0)
                    return failed(kInvalidFramePayloadData, "text is not UTF-8");
            }
            message_ += payload;
            if (fin) {
                Event::Kind kind = *messageOpcode_ == Opcode::kText ? Event::Kind::kText : Event::Kind::kBinary;
                // The exchange leaves `message_` empty for the next message.
                events.push_back(Event{kind, std::exchange(message_, std::string()), 0});
                messageOpcode_.reset();
            }
            return true;
        }
        case Opcode::kPing:
            // After this side has sent its close, no pong is queued, but the ping is still
            // reported.
            if (!closeSent_) queueFrame(Opcode::kPong, payload, true);
            events.push_back(Event{Event::Kind::kPing, std::move(payload), 0});
            return true;
        case Opcode::kPong:
            events.push_back(Event{Event::Kind::kPong, std::move(payload), 0});
            return true;
        case Opcode::kClose: {
            // An empty close payload reports 1005.
            std::uint16_t code = kNoStatusReceived;
            std::string reason;
            if (payload.size() == 1) return failed(kProtocolError, "close frame of one byte");
            if (payload.size() >= 2) {
                code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
                if (!isValidCloseCode(code))
                    return failed(kProtocolError, "invalid close code " + std::to_string(code));
                reason = payload.substr(2);
                if (!isValidUTF8(reason))
                    return failed(kInvalidFramePayloadData, "close reason is not UTF-8");
            }
            if (!closeSent_) {
                // Echo the peer's code; a close without one is answered with none.
                queueFrame(Opcode::kClose, code == kNoStatusReceived ? std::string() : closePayload(code, ""), true);
                closeSent_ = true;
            }
            closeCode_ = code;
            closeReason_ = reason;
            state_ = State::kClosed;
            // Bytes after the peer's close are discarded, and `receive` ignores later input.
            buffer_.clear();
            offset_ = 0;
            events.push_back(Event{Event::Kind::kClose, std::move(reason), code});
            return true;
        }
    }
    return true;
}

}  // namespace platform::websocket
