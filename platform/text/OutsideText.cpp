#include "platform/text/OutsideText.h"

#include <cstddef>
#include <cstdint>

namespace platform::text {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void appendCodePointEscape(std::string& out, std::uint32_t codePoint) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 0x0F];
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts `text` at `at`
// (2 to 4), with its code point; 0 when the bytes there are not one.
// Overlong forms, surrogates and values past U+10FFFF are not well formed.
std::size_t sequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(byte(i))) return 0;
    codePoint = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) codePoint = codePoint << 6 | (byte(i) & 0x3F);
    return length;
}

bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

// Shown as an escape: C1 controls, the line and paragraph separators, and
// the bidirectional controls.
bool isEscapedCodePoint(std::uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void appendEscapedOutsideText(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs of printable ASCII, the usual case, go over in one piece.
        std::size_t end = at;
        while (end < text.size() && isPlainAscii(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text, at, end - at);
        at = end;
        if (at == text.size()) break;

        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: appendByteEscape(out, c);  // other C0 controls and DEL
            }
            ++at;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = sequenceAt(text, at, codePoint);
        if (length == 0) {
            appendByteEscape(out, c);
            ++at;
        } else if (isEscapedCodePoint(codePoint)) {
            appendCodePointEscape(out, codePoint);
            at += length;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
}

std::string escapeOutsideText(std::string_view text) {
    std::string out;
    appendEscapedOutsideText(out, text);
    return out;
}

}  // namespace platform::text
