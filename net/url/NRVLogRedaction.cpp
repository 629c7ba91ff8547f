#include "net/url/NRVLogRedaction.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <random>

#include "platform/text/OutsideText.h"

namespace NRVLogRedaction {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// "name=value&flag" with every value masked.
std::string maskedParameters(std::string_view parameters) {
    std::string out;
    std::size_t start = 0;
    while (start <= parameters.size()) {
        std::size_t end = parameters.find('&', start);
        if (end == std::string_view::npos) end = parameters.size();
        std::string_view part = parameters.substr(start, end - start);
        if (start > 0) out += '&';
        if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
            out.append(part.substr(0, equals + 1));
            if (equals + 1 < part.size()) out += kMask;
        } else if (!part.empty()) {
            out += kMask;
        }
        start = end + 1;
    }
    return out;
}

// The user part without its password: "user:pass@" gives "user@".
std::string withoutPassword(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(authority);
    std::string_view user = authority.substr(0, at);
    if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
    return std::string(user) + std::string(authority.substr(at));
}

using Key = std::array<unsigned char, 32>;

Key makeKey() {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without OpenSSL's generator the system's own source still keeps
        // the key out of reach of the log's readers.
        std::random_device device;
        for (auto& byte : key) byte = static_cast<unsigned char>(device());
    }
    return key;
}

}  // namespace

namespace {

// Where the user part and host of a URL begin as the transfer reads it:
// after "scheme:" and the slashes that follow it, one to three, forward or
// back ("http:/user:pw@host" sends "pw" as well); at the start when no
// slash follows the colon, as a URL without scheme ("user:pw@host/", and
// "http:user:pw@host", whose user is "http") is read.
// Control characters and spaces before the scheme are no part of the URL
// to a reader that strips them, as URL readers do.
std::size_t authorityStart(std::string_view url) {
    std::size_t scheme = 0;
    while (scheme < url.size() && static_cast<unsigned char>(url[scheme]) <= 0x20) ++scheme;
    std::size_t colon = scheme;
    while (colon < url.size() && (std::isalnum(static_cast<unsigned char>(url[colon])) || url[colon] == '+' ||
                                  url[colon] == '-' || url[colon] == '.')) {
        ++colon;
    }
    if (colon == scheme || colon == url.size() || url[colon] != ':' ||
        !std::isalpha(static_cast<unsigned char>(url[scheme])))
        return scheme;
    std::size_t start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
    return start == colon + 1 ? scheme : start;
}

// Whether the authority ends in a port that is no number ("alice:pa" of
// "http://alice:pa/ss@host/"): a password that holds a "/", "?" or "#"
// unescaped, cut there.
bool endsInCutPassword(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos) return false;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return false;
    const std::string_view port = authority.substr(colon + 1);
    return !port.empty() && !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The URL with its password left out and its query and fragment values masked.
std::string masked(std::string_view url) {
    std::string out;
    std::size_t hostStart = authorityStart(url);
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string_view::npos) hostEnd = url.size();
    out.append(url.substr(0, hostStart));
    if (endsInCutPassword(url.substr(hostStart, hostEnd - hostStart))) {
        // The user part runs to the "@" after the cut, when there is one;
        // else what stands for the port is left out.
        if (const std::size_t at = url.find('@', hostEnd); at != std::string_view::npos) {
            hostEnd = std::min(url.find_first_of("/?#", at), url.size());
        } else {
            out.append(url.substr(hostStart, url.rfind(':', hostEnd) - hostStart));
            hostStart = hostEnd;
        }
    }
    out += withoutPassword(url.substr(hostStart, hostEnd - hostStart));
    std::size_t rest = hostEnd;
    const std::size_t query = url.find_first_of("?#", rest);
    if (query == std::string_view::npos) return out.append(url.substr(rest));
    out.append(url.substr(rest, query - rest));
    const std::size_t fragment = url.find('#', query);
    if (url[query] == '?') {
        const std::size_t end = fragment == std::string_view::npos ? url.size() : fragment;
        out += '?';
        out += maskedParameters(url.substr(query + 1, end - query - 1));
    }
    if (fragment != std::string_view::npos) {
        out += '#';
        out += maskedParameters(url.substr(fragment + 1));
    }
    return out;
}

}  // namespace

// A caller's URL may hold anything: the masked text goes through the escape
// for outside text, so no URL can end a log line.
std::string redactedURL(std::string_view url) { return platform::text::escapeOutsideText(masked(url)); }

bool isSecretHeaderField(std::string_view name) {
    static constexpr std::string_view kSecret[] = {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"};
    return std::any_of(std::begin(kSecret), std::end(kSecret), [&](std::string_view s) { return sameName(s, name); });
}

std::string keyedDigest(std::string_view value) {
    static const Key key = makeKey();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(value.data()),
              value.size(), digest, &length)) {
        return kMask;
    }
    std::string hex;
    hex.reserve(length * 2);
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace NRVLogRedaction
