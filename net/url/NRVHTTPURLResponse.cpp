/*
 * Answers header lookups by field name regardless of case, turns a status code into text, and
 * builds the one-line description used in log lines. Lookup and description both walk the stored
 * header fields in order. Status text comes from a fixed table, falling back to the code's class
 * when the table has no row for it.
 */
#include "net/url/NRVHTTPURLResponse.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "foundation/NSDictionaryExtensions.h"
#include "net/url/NRVLogRedaction.h"
#include "platform/text/OutsideText.h"

namespace {

struct StatusText {
    std::int64_t code;
    std::string_view text;
};

constexpr StatusText kStatusTexts[] = {
    {100, "continue"},
    {101, "switching protocols"},
    {200, "no error"},
    {201, "created"},
    {202, "accepted"},
    {203, "non-authoritative information"},
    {204, "no content"},
    {205, "reset content"},
    {206, "partial content"},
    {300, "multiple choices"},
    {301, "moved permanently"},
    {302, "found"},
    {303, "see other"},
    {304, "not modified"},
    {305, "needs proxy"},
    {307, "temporarily redirected"},
    {400, "bad request"},
    {401, "unauthorized"},
    {402, "payment required"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {406, "unacceptable"},
    {407, "proxy authentication required"},
    {408, "request timed out"},
    {409, "conflict"},
    {410, "no longer exists"},
    {411, "length required"},
    {412, "precondition failed"},
    {413, "request too large"},
    {414, "requested URL too long"},
    {415, "unsupported media type"},
    {416, "requested range not satisfiable"},
    {417, "expectation failed"},
    {500, "internal server error"},
    {501, "unimplemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timed out"},
    {505, "unsupported version"},
};

// Compares byte by byte after lower-casing each byte as unsigned char. The four-iterator
// std::equal also checks lengths, so "Content-Type" matches "content-type" but never
// "Content-Typ".
bool sameField(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

// Scans the fields in stored order and returns what asString gives for the first name that
// matches. Returns nullptr when no name matches.
const std::string* NRVHTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const {
    for (std::size_t i = 0; i < allHeaderFields_.size(); ++i)
        if (sameField(allHeaderFields_.keyAt(i), field)) return allHeaderFields_.valueAt(i).asString();
    return nullptr;
}

// An exact row in the table wins. Otherwise the code's range picks the text: 418 gives "client
// error", 306 "redirected", 600 "server error", and anything under 200, zero or negative included,
// gives "informational".
std::string NRVHTTPURLResponse::localizedStringForStatusCode(std::int64_t statusCode) {
    for (const auto& row : kStatusTexts)
        if (row.code == statusCode) return std::string(row.text);
    if (statusCode < 200) return "informational";
    if (statusCode < 300) return "success";
    if (statusCode < 400) return "redirected";
    if (statusCode < 500) return "client error";
    return "server error";
}

namespace {

// The fields whose value is a URL: a redirect's target may carry a password
// or a token in its query ("Location: https://app/cb?code=..."), which a
// line shows masked as it shows a request's URL.
bool isURLField(const std::string& name) {
    return sameField(name, "Location") || sameField(name, "Content-Location");
}

}  // namespace

std::string NRVHTTPURLResponse::description() const {
    // Descriptions end up in log lines: cookies and credentials stay out, and
    // the server's names and values (a proxy's 407 among them) are shown
    // escaped, so none can end the line or send a terminal an escape.
    NRVDictionary shown;
    for (std::size_t i = 0; i < allHeaderFields_.size(); ++i) {
        const std::string& name = allHeaderFields_.keyAt(i);
        const std::string* value = allHeaderFields_.valueAt(i).asString();
        // Names are escaped, and the checks on each value run in order. A secret field is masked
        // even when it also holds a URL. A Location or Content-Location string is redacted as a
        // URL, any other string is escaped, and a value that is not a string is kept as it is.
        shown.set(platform::text::escapeOutsideText(name),
                  NRVLogRedaction::isSecretHeaderField(name) ? NRVValue(NRVLogRedaction::kMask)
                  : value && isURLField(name)                ? NRVValue(NRVLogRedaction::redactedURL(*value))
                  : value                                    ? NRVValue(platform::text::escapeOutsideText(*value))
                                                             : allHeaderFields_.valueAt(i));
    }
    // The response URL is redacted the same way as a Location value.
    return "<NRVHTTPURLResponse> { URL: " + NRVLogRedaction::redactedURL(url_) +
           " } { Status Code: " + std::to_string(statusCode_) + ", Headers " +
           NSDictionaryExtensions::singleLineDescription(shown) + " }";
}
