/*
 * Formats text for the collection log: names and status lines go through the platform's
 * outside-text escape, and sizes use the largest binary unit that divides them exactly.
 */
#include "collector/CollectionText.h"

#include <string_view>

#include "platform/text/OutsideText.h"

namespace CollectionText {

std::string displayName(const std::string& name) { return platform::text::escapeOutsideText(name); }

std::string statusLine(const std::string& line) {
    std::string shown;
    std::string_view rest(line);
    // Each segment before a line feed is escaped on its own and the feed is appended raw, so
    // "a\nb" gives escaped "a", a real feed, then escaped "b".
    for (std::size_t feed; (feed = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(feed + 1)) {
        platform::text::appendEscapedOutsideText(shown, rest.substr(0, feed));
        shown += '\n';
    }
    // The tail after the last feed is escaped too; it is empty when the line ends in a feed.
    platform::text::appendEscapedOutsideText(shown, rest);
    return shown;
}

std::string byteCount(unsigned long long bytes) {
    // A unit is used only when it divides exactly: 3145728 gives "3 MiB", 1536 gives "1536 bytes",
    // 0 gives "0 bytes".
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace CollectionText
