#include "platform/plist/PropertyListBounds.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/plist/PropertyList.h"

namespace platform::plist {

namespace {

// Memory a converted node costs beside its payload: the parser's node and
// data records and the value it becomes.
constexpr std::uint64_t kBytesPerNode = 160;
// Converted values may take this many times the list's size, plus a floor
// for small lists.
constexpr std::uint64_t kBytesPerListByte = 256;
constexpr std::uint64_t kMinimumBytes = 1ull << 20;
constexpr std::uint64_t kMaxNodes = 1'000'000;

constexpr const char* kTooDeep = "property list nested too deeply";
constexpr const char* kOverBudget = "property list over its node or memory budget";

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

bool refuse(platform::Error* error, const char* why) {
    if (error) *error = platform::Error{.operation = {}, .code = 0, .description = why, .status = 0};
    return false;
}

struct Cost {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
    void add(const Cost& other) {
        nodes = saturatingAdd(nodes, other.nodes);
        bytes = saturatingAdd(bytes, other.bytes);
    }
    bool over(const Bounds& bounds) const { return nodes > bounds.maxNodes || bytes > bounds.maxBytes; }
};

// The binary format: a trailer names the offset table; each object starts
// with a marker whose high nibble is its kind and low nibble its count
// (0xF: the count follows as an integer object).
bool binaryWithinBounds(const std::uint8_t* p, std::size_t size, const Bounds& bounds, platform::Error* error) {
    constexpr std::size_t kTrailerSize = 32;
    constexpr const char* kMalformed = "malformed binary property list";
    if (size < 8 + kTrailerSize || std::memcmp(p, "bplist00", 8) != 0) return refuse(error, kMalformed);
    const std::uint8_t* trailer = p + size - kTrailerSize;
    const std::size_t offsetWidth = trailer[6];
    const std::size_t refWidth = trailer[7];
    const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
    const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    // Writers use the narrowest width that fits (3 bytes is common past 64 KiB).
    auto validWidth = [](std::size_t w) { return w >= 1 && w <= 8; };
    if (!validWidth(offsetWidth) || !validWidth(refWidth)) return refuse(error, kMalformed);
    const std::uint64_t bodyEnd = size - kTrailerSize;
    if (objectCount == 0 || objectCount > bodyEnd || topObject >= objectCount) return refuse(error, kMalformed);
    if (tableOffset < 8 || tableOffset > bodyEnd || (bodyEnd - tableOffset) / offsetWidth < objectCount)
        return refuse(error, kMalformed);

    auto offsetOf = [&](std::uint64_t index) { return readBigEndian(p + tableOffset + index * offsetWidth, offsetWidth); };
    // The count of an object whose marker is at `offset`, and where its
    // content starts; false when it runs past the objects.
    auto countOf = [&](std::uint64_t offset, std::uint64_t* count, std::uint64_t* contentStart) {
        *count = p[offset] & 0x0F;
        std::uint64_t at = offset + 1;
        if (*count == 0x0F) {
            if (at >= tableOffset || (p[at] >> 4) != 0x1 || (p[at] & 0x0F) > 3) return false;
            const std::size_t width = std::size_t{1} << (p[at] & 0x0F);
            if (tableOffset - at - 1 < width) return false;
            *count = readBigEndian(p + at + 1, width);
            at += 1 + width;
        }
        *contentStart = at;
        return *count <= bodyEnd;
    };
    // The parser asserts (ending the process) on a dictionary key holding a
    // NUL character, so keys must be strings without one.
    auto isPlainKey = [&](std::uint64_t index) {
        const std::uint64_t offset = offsetOf(index);
        const std::uint8_t kind = p[offset] >> 4;
        std::uint64_t count = 0, at = 0;
        if ((kind != 0x5 && kind != 0x6) || !countOf(offset, &count, &at)) return false;
        const std::uint64_t length = kind == 0x6 ? count * 2 : count;
        if (tableOffset - at < length) return false;
        for (std::uint64_t i = 0; i < length; i += (kind == 0x6 ? 2 : 1)) {
            if (p[at + i] == 0 && (kind == 0x5 || p[at + i + 1] == 0)) return false;
        }
        return true;
    };
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        const std::uint64_t offset = offsetOf(i);
        if (offset < 8 || offset >= tableOffset) return refuse(error, kMalformed);
    }

    // Children of every object, as index ranges into one list of references,
    // and what the object itself costs once converted.
    std::vector<std::size_t> firstChild(objectCount + 1, 0);
    std::vector<std::uint64_t> children;
    std::vector<Cost> own(objectCount, Cost{1, kBytesPerNode});
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        firstChild[i] = children.size();
        const std::uint64_t offset = offsetOf(i);
        const std::uint8_t kind = p[offset] >> 4;
        if (kind == 0x4 || kind == 0x5 || kind == 0x6) {  // data, ASCII and UTF-16 strings
            std::uint64_t count = 0, at = 0;
            if (!countOf(offset, &count, &at)) return refuse(error, kMalformed);
            own[i].bytes = saturatingAdd(own[i].bytes, kind == 0x6 ? saturatingMultiply(count, 4) : count);
            continue;
        }
        if (kind != 0xA && kind != 0xC && kind != 0xD) continue;  // not a container
        std::uint64_t count = 0, at = 0;
        if (!countOf(offset, &count, &at)) return refuse(error, kMalformed);
        const std::uint64_t refs = kind == 0xD ? count * 2 : count;
        if ((tableOffset - at) / refWidth < refs) return refuse(error, kMalformed);
        for (std::uint64_t r = 0; r < refs; ++r) {
            const std::uint64_t ref = readBigEndian(p + at + r * refWidth, refWidth);
            if (ref >= objectCount) return refuse(error, kMalformed);
            if (kind == 0xD && r < count && !isPlainKey(ref))
                return refuse(error, "binary property list with a dictionary key that is no plain string");
            children.push_back(ref);
        }
    }
    firstChild[objectCount] = children.size();

    // Depth first from the top object. A shared object is walked once; its
    // cost counts again every time it is reached, as the parser copies it.
    enum : std::uint8_t { Unvisited, Open, Done };
    std::vector<std::uint8_t> state(objectCount, Unvisited);
    std::vector<int> height(objectCount, 0);  // levels below and including the object
    std::vector<Cost> expanded(objectCount);
    struct Frame {
        std::uint64_t object;
        std::size_t next;  // index into children
    };
    const int maxLevels = bounds.maxDepth + 1;  // the top object is a level of its own
    std::vector<Frame> stack{{topObject, firstChild[topObject]}};
    state[topObject] = Open;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < firstChild[frame.object + 1]) {
            const std::uint64_t child = children[frame.next++];
            if (state[child] == Open) return refuse(error, "property list refers to itself");
            if (state[child] == Unvisited) {
                if (stack.size() >= static_cast<std::size_t>(maxLevels)) return refuse(error, kTooDeep);
                state[child] = Open;
                stack.push_back({child, firstChild[child]});
            }
            continue;
        }
        const std::uint64_t object = frame.object;
        int h = 0;
        Cost total = own[object];
        for (std::size_t c = firstChild[object]; c < firstChild[object + 1]; ++c) {
            h = std::max(h, height[children[c]]);
            total.add(expanded[children[c]]);
            if (total.over(bounds)) return refuse(error, kOverBudget);
        }
        height[object] = h + 1;
        if (height[object] > maxLevels) return refuse(error, kTooDeep);
        expanded[object] = total;
        state[object] = Done;
        stack.pop_back();
    }
    return true;
}

// The XML format shares nothing, so the element count bounds the nodes and
// the open containers bound the depth. The count must hold however a parser
// reads the text, as a hidden level is one the parser builds and frees
// recursively: the property-list library honours double quotes inside tags,
// processing instructions and declarations; XML honours both kinds in tags
// and none in processing instructions; a careless reader honours none. So
// the count can only come out higher than the parser's depth, never lower:
// - markup those readings would end in different places is refused (a quote
//   still open at the first '>', a '<' inside a tag), and so is markup that
//   no property list holds and that could declare more markup (a document
//   type with an internal subset, any other declaration);
// - a close counts only in markup every reading takes for a close;
// - an "<array" or "<dict" in text no reading takes for markup (a comment,
//   character data, a processing instruction) counts as a container that
//   never closes, unless it is the whole empty element "<array/>".
namespace xml {

constexpr const char* kAmbiguous = "property list markup that readers may end in different places";
constexpr const char* kDeclaration = "property list with a markup declaration";

constexpr std::string_view kContainers[] = {"array", "dict"};

bool isNameCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':' || u >= 0x80;
}

class Scan {
public:
    Scan(std::string_view text, const Bounds& bounds) : text_(text), bounds_(bounds) {}

    bool run(platform::Error* error) {
        for (std::size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at)) {
            const std::string_view rest = text_.substr(at);
            std::size_t end = std::string_view::npos;
            if (rest.starts_with("<!--")) {
                end = hidden(at + 4, "-->");
            } else if (rest.starts_with("<![CDATA[")) {
                end = hidden(at + 9, "]]>");
            } else if (rest.starts_with("<?")) {
                end = processingInstruction(at);
            } else if (rest.starts_with("<!DOCTYPE")) {
                // An internal subset may declare entities that expand to markup.
                if (rest.substr(0, rest.find('>')).find('[') != std::string_view::npos)
                    fail("property list with a document type that declares markup");
                end = tagEnd(at);
            } else if (rest.starts_with("<!")) {
                fail(kDeclaration);
            } else {
                end = tag(at);
            }
            if (refusal_) return refuse(error, refusal_);
            if (end == std::string_view::npos) break;  // unfinished markup: the parser stops there too
            at = end;
        }
        const std::uint64_t bytes = saturatingAdd(saturatingMultiply(elements_, kBytesPerNode), text_.size());
        if (elements_ > bounds_.maxNodes || bytes > bounds_.maxBytes) return refuse(error, kOverBudget);
        return true;
    }

private:
    void fail(const char* why) {
        if (!refusal_) refusal_ = why;
    }

    void open(std::uint64_t containers) {
        depth_ = saturatingAdd(depth_, containers);
        if (depth_ > static_cast<std::uint64_t>(bounds_.maxDepth)) fail(kTooDeep);
    }

    // Text that no reading takes for markup, from `from` to the first
    // `terminator`: what may open there is counted as open for good. The
    // offset after the terminator, or npos when there is none.
    std::size_t hidden(std::size_t from, std::string_view terminator) {
        const std::size_t close = text_.find(terminator, from);
        countHidden(text_.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from));
        return close == std::string_view::npos ? close : close + terminator.size();
    }

    void countHidden(std::string_view region) {
        std::uint64_t containers = 0;
        for (std::size_t at = region.find('<'); at != std::string_view::npos; at = region.find('<', at + 1)) {
            const std::string_view rest = region.substr(at + 1);
            if (!rest.empty() && (std::isalpha(static_cast<unsigned char>(rest[0])) || rest[0] == '_')) ++elements_;
            for (std::string_view name : kContainers)
                if (rest.starts_with(name) && !rest.substr(name.size()).starts_with("/>")) ++containers;
        }
        open(containers);
    }

    // A processing instruction ends at the first "?>" to XML, and at the
    // first one outside double quotes to the property-list library.
    std::size_t processingInstruction(std::size_t at) {
        const std::size_t close = text_.find("?>", at + 2);
        const std::string_view body = text_.substr(at + 2, close == std::string_view::npos ? std::string_view::npos
                                                                                          : close - at - 2);
        if (close != std::string_view::npos && std::count(body.begin(), body.end(), '"') % 2 != 0) fail(kAmbiguous);
        countHidden(body);
        return close == std::string_view::npos ? close : close + 2;
    }

    // The offset of the '>' that ends the tag or declaration at `at`, which
    // every reading must agree on; npos when there is none.
    std::size_t tagEnd(std::size_t at) {
        const std::size_t close = text_.find('>', at);
        if (close == std::string_view::npos) return close;
        const std::string_view inside = text_.substr(at + 1, close - at - 1);
        if (inside.find('<') != std::string_view::npos) fail(kAmbiguous);
        char quote = 0;  // XML's reading: a value ends at its own kind of quote
        std::size_t doubleQuotes = 0;
        for (char c : inside) {
            if (c == '"') ++doubleQuotes;
            if (quote == 0 && (c == '"' || c == '\'')) quote = c;
            else if (c == quote) quote = 0;
        }
        if (quote != 0 || doubleQuotes % 2 != 0) fail(kAmbiguous);
        return close;
    }

    std::size_t tag(std::size_t at) {
        const std::size_t close = tagEnd(at);
        if (close == std::string_view::npos || refusal_) return close;
        const bool closing = text_[at + 1] == '/';
        const std::size_t nameStart = at + (closing ? 2 : 1);
        const std::size_t nameEnd = std::min(text_.find_first_of(" \t\r\n/>", nameStart), close);
        const std::string_view name = text_.substr(nameStart, nameEnd - nameStart);
        if (closing) {
            // Only a close every reading takes for one: the exact name.
            const bool container = name == kContainers[0] || name == kContainers[1];
            if (container && depth_ > 0) --depth_;
            return close + 1;
        }
        ++elements_;
        // A name that merely begins like a container counts as one.
        bool container = false;
        for (std::string_view c : kContainers)
            if (name.starts_with(c) && (name.size() == c.size() || !isNameCharacter(name[c.size()]))) container = true;
        if (container && text_[close - 1] != '/') open(1);
        return close + 1;
    }

    std::string_view text_;
    const Bounds& bounds_;
    std::uint64_t elements_ = 0;
    std::uint64_t depth_ = 0;
    const char* refusal_ = nullptr;
};

}  // namespace xml

bool xmlWithinBounds(const std::string_view text, const Bounds& bounds, platform::Error* error) {
    return xml::Scan(text, bounds).run(error);
}

bool isBinary(const std::uint8_t* bytes, std::size_t size) {
    return size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
}

}  // namespace

Bounds boundsForSize(std::uint64_t size) {
    return {kMaxNodes, saturatingAdd(saturatingMultiply(size, kBytesPerListByte), kMinimumBytes), kMaxDepth};
}

bool isBoundedPropertyList(const std::uint8_t* bytes, std::size_t size, platform::Error* error) {
    if (!bytes || size == 0) return refuse(error, "empty property list");
    const Bounds bounds = boundsForSize(size);
    if (isBinary(bytes, size)) return binaryWithinBounds(bytes, size, bounds, error);
    return xmlWithinBounds(std::string_view(reinterpret_cast<const char*>(bytes), size), bounds, error);
}

bool isBoundedPropertyList(const std::uint8_t* bytes, std::size_t size, const Bounds& bounds, platform::Error* error) {
    if (!bytes || size == 0) return refuse(error, "empty property list");
    const Bounds general = boundsForSize(size);
    const Bounds narrowest{std::min(bounds.maxNodes, general.maxNodes), std::min(bounds.maxBytes, general.maxBytes),
                           std::min(bounds.maxDepth, general.maxDepth)};
    if (isBinary(bytes, size)) return binaryWithinBounds(bytes, size, narrowest, error);
    return xmlWithinBounds(std::string_view(reinterpret_cast<const char*>(bytes), size), narrowest, error);
}

bool isBoundedBinaryPropertyList(const std::uint8_t* bytes, std::size_t size, platform::Error* error) {
    if (!bytes || !isBinary(bytes, size)) return refuse(error, "not a binary property list");
    return binaryWithinBounds(bytes, size, boundsForSize(size), error);
}

}  // namespace platform::plist
