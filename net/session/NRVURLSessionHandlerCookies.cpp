/*
 * Logs the cookies a session's transport would send with a request, and watches each key for items
 * that come back after being replaced. logCookies logs the escaped request host, the cookie count
 * and, for each cookie, its escaped attributes with a keyed digest in place of its value, then
 * passes that digest and the host to detectItemReuse. detectItemReuse keeps process-wide tables
 * under one static mutex: each key's current item, a bounded history of the items it replaced, and
 * the order keys were first seen, so the oldest key is dropped when the key limit is reached.
 */
#include "net/session/NRVURLSessionHandler.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include "foundation/NRVDateFormatter.h"
#include "foundation/NerovaLogger.h"
#include "net/url/NRVLogRedaction.h"
#include "net/session/NRVURLSessionHandlerInternal.h"
#include "net/url/NetworkUtility.h"
#include "platform/thread/ThreadNumber.h"
#include "platform/memory/NoDestructor.h"
#include "platform/text/OutsideText.h"

// --- cookies ----------------------------------------------------------------

namespace {

// Replaced items of one key, and the order they were replaced in.
struct ReplacedItems {
    std::unordered_set<std::string> items;
    std::deque<std::string> order;
};

}  // namespace

// Returns true only when an item replaces the current one and was itself replaced earlier for the
// same key. For example, items A, B, A: A is recorded, B moves A into the history and returns
// false, and the second A moves B into the history, finds A there and returns true.
bool NRVURLSessionHandler::detectItemReuse(const std::optional<std::string>& item, const std::string& key,
                                           const std::string& prefix, const std::string& name) {
    static std::mutex mutex;
    static platform::NoDestructor<std::map<std::string, std::string>> currentItems;
    static platform::NoDestructor<std::map<std::string, ReplacedItems>> oldItems;
    static platform::NoDestructor<std::deque<std::string>> keyOrder;  // first sight, oldest first
    // An absent item is neither logged nor recorded.
    if (!item) return false;
    // The log names the key as given; the tables hold the host of a
    // caller's URL of some 64 KiB by 65 characters, not three copies of it.
    const std::string tracked = key.size() <= kMaximumReuseKeyText ? key : "#" + NRVLogRedaction::keyedDigest(key);
    const NRVLogHandle& log = NerovaLogger::session_dup();
    std::lock_guard<std::mutex> lock(mutex);
    auto current = currentItems->find(tracked);
    if (current == currentItems->end()) {
        log.log(prefix + " - first time we encounter key " + key + "; " + name + ": " + *item);
        // Evicts by first sight, not by last use, and removes the key from both tables before
        // popping it, since front() names it in each erase.
        if (keyOrder->size() >= kMaximumReuseKeys) {
            currentItems->erase(keyOrder->front());
            oldItems->erase(keyOrder->front());
            keyOrder->pop_front();
        }
        keyOrder->push_back(tracked);
        (*currentItems)[tracked] = *item;
        (*oldItems)[tracked] = {};
        return false;
    }
    if (current->second == *item) {
        log.log(prefix + " - using current " + name + " " + *item + " for key " + key);
        return false;
    }
    // Copied because the next step overwrites the stored item.
    const std::string last = current->second;
    log.log(prefix + " - last " + name + " seen: " + last + "; now using " + *item + " for key " + key);
    current->second = *item;
    auto old = oldItems->find(tracked);
    if (old == oldItems->end()) {
        log.log(prefix + " - ** logic error ** URL " + key + "'s old " + name + " set missing");
        return false;
    }
    ReplacedItems& replaced = old->second;
    // The set answers lookups and the deque keeps insertion order, so the history drops its oldest
    // item once it grows past kMaximumReuseHistory. A duplicate is not inserted again and keeps
    // its old place in that order.
    if (replaced.items.insert(last).second) {
        replaced.order.push_back(last);
        if (replaced.order.size() > kMaximumReuseHistory) {
            replaced.items.erase(replaced.order.front());
            replaced.order.pop_front();
        }
    }
    if (replaced.items.count(*item)) {
        log.log(prefix + " - ** WARNING ** old " + name + " " + *item + " being re-used for key " + key);
        return true;
    }
    return false;
}

void NRVURLSessionHandler::logCookies(const NRVURLSessionRef& session, const NRVURLRequest& request,
                                      const std::string& /*label*/) {
    const NRVLogHandle& log = NerovaLogger::session_dup();
    std::string prefix;
    prefix.reserve(64);
    prefix.append("TID ")
        .append(std::to_string(platform::thread::currentThreadNumber()))
        .append(" Q ")
        .append(taskQueue_->isCurrent() ? std::string_view(taskQueue_->label()) : std::string_view("(null)"))
        .append(" - HTTP cookie");
    // The host is the caller's text, and a cookie's name, domain and path the
    // server's: each is shown escaped.
    const std::string host = platform::text::escapeOutsideText(NetworkUtility::extractHost(request.URL));
    // Both lines of every request are made in one buffer.
    std::string line;
    line.reserve(prefix.size() + host.size() + 64);
    log.log(line.append(prefix).append(" - request URL: ").append(host));
    const auto cookies = session->transport()->cookiesForURL(request.URL);
    // Zero or one cookie is logged plainly, and two or more get the warning marker.
    line.assign(prefix).append(cookies.size() < 2 ? " - " : " - ** WARNING ** - ").append("count for request URL: ");
    log.log(line.append(std::to_string(cookies.size())));
    // Made for the first cookie that has an expiry date: most requests carry none.
    std::optional<NRVDateFormatter> expiryFormat;
    auto yesNo = [](bool b) { return std::string(b ? "YES" : "NO"); };
    std::size_t number = 0;
    for (const auto& cookie : cookies) {
        // Keyed: an unsalted digest of a guessable value gives the value back.
        const std::string hash = NRVLogRedaction::keyedDigest(cookie.value);
        // An expires value of 0 reads as a session-only cookie, so the two YES/NO fields are
        // always opposites.
        log.log(prefix + " - cookie #" + std::to_string(++number) + " name: " +
                platform::text::escapeOutsideText(cookie.name) + ", hash value: " + hash +
                ", session only: " + yesNo(cookie.expires == 0) +
                ", domain: " + platform::text::escapeOutsideText(cookie.domain) +
                ", path: " + platform::text::escapeOutsideText(cookie.path) + ", secure: " + yesNo(cookie.secure) +
                ", HTTP only: " +
                yesNo(cookie.httpOnly) + ", expiry date: " + yesNo(cookie.expires != 0));
        if (cookie.expires != 0) {
            // Built at most once per call, only for the first cookie that has an expiry.
            if (!expiryFormat) expiryFormat.emplace("yyyy-MM-dd HH:mm:ss", "en_US_POSIX", NRVDateFormatter::Zone::System);
            log.log(prefix + " - " + hash + " expiry date: " +
                    expiryFormat->stringFromDate(NRVDate::fromUnix(static_cast<double>(cookie.expires))));
        }
        // The digest is tracked under the escaped host, which is also the text logged for the key.
        detectItemReuse(hash, host, prefix, "cookie");
    }
}
