/*
 * Tests the datagram codec for notifications. encode turns a Notification (a name, optional object
 * text and an optional user-info dictionary) into bytes, and decode, reached here through
 * decodeText, turns bytes back into one; each returns an empty optional and fills the error
 * description when it refuses. The tests round-trip every value shape and check the name-length
 * and datagram-size bounds from both sides. They also feed decode truncated datagrams, datagrams
 * with trailing bytes, and hand-built datagrams. The hand-built ones come from withRawUserInfo,
 * which frames raw user-info bytes, and from binaryPlist, fed object lists that dictionaryOver
 * starts with a one-key dictionary, so each case changes only what follows that key.
 */
#include "platform/notify/NotificationDatagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/BinaryPropertyList.h"

using namespace platform::notify;

namespace {


// Views the string's bytes as unsigned bytes, so tests can write datagrams as string literals,
// including zero bytes when the string was built with an explicit length.
std::optional<Notification> decodeText(const std::string& s, platform::Error* error = nullptr) {
    return datagram::decode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), error);
}

using testsupport::bigEndian;
using testsupport::binaryPlist;

// A reference is the object index as a big-endian integer of the list's reference width; for
// example, ref(3, 2) gives the two bytes 0x00 0x03.
std::string ref(std::uint64_t index, int width) { return bigEndian(index, width); }

// A datagram named "n" carrying `info` as its raw user-info bytes.
std::string withRawUserInfo(const std::string& info) {
    // The header literal is given an explicit length of 6 so its bytes stay exact: the magic,
    // version 1 and flags 2, then a 2-byte name length of 1 and the name "n". A 4-byte length then
    // comes directly before the user-info bytes, with no object field in between.
    return std::string("NRVN\x01\x02", 6) + bigEndian(1, 2) + "n" + bigEndian(info.size(), 4) + info;
}

// {"k": <object 2>} followed by the given objects from index 2 on.
std::vector<std::string> dictionaryOver(std::vector<std::string> rest, int refWidth) {
    // Object 0 refers to index 1 for the key and index 2 for the value. rest is appended after the
    // key, so its first element lands at index 2, and any case whose objects refer onward must
    // count indices from there.
    std::vector<std::string> objects{std::string(1, '\xD1').append(ref(1, refWidth)).append(ref(2, refWidth)), "\x51k"};
    objects.insert(objects.end(), rest.begin(), rest.end());
    return objects;
}

}  // namespace

// Each case is encoded and then decoded, and the result must equal the original, so any field the
// encoder drops or the decoder alters shows up. The cases cover a bare name, an empty object kept
// distinct from none, every value kind inside user info, and multi-byte UTF-8 with an empty
// dictionary.
TEST(NotificationDatagramTest, RoundTripsEveryShape) {
    NRVDictionary info;
    info.set("string", "value");
    info.set("number", 42);
    info.set("real", 2.5);
    info.set("flag", true);
    info.set("data", NRVData{0, 1, 255});
    info.set("date", NRVDate{123.0});
    info.set("list", NRVArray{NRVValue("a"), NRVValue(1)});
    NRVDictionary inner;
    inner.set("x", "y");
    info.set("nested", inner);
    const Notification cases[] = {
        {"com.nerova.plain", std::nullopt, std::nullopt},
        {"com.nerova.object", "object text", std::nullopt},
        {"com.nerova.empty-object", "", std::nullopt},
        {"com.nerova.info", std::nullopt, info},
        {"com.nerova.both \xC3\xA9", "\xE2\x82\xAC", NRVDictionary{}},
    };
    for (const auto& n : cases) {
        platform::Error error;
        auto encoded = datagram::encode(n, &error);
        // ASSERT leaves the test at the first failing case, so decodeText is never handed a
        // missing value.
        ASSERT_TRUE(encoded) << n.name << ": " << error.description;
        auto decoded = decodeText(*encoded, &error);
        ASSERT_TRUE(decoded) << n.name << ": " << error.description;
        EXPECT_EQ(*decoded, n) << n.name;
    }
}

// Each case must fail to encode with a non-empty description. Together they mark the checks made
// before any bytes are written: the name must be present, no longer than kMaxNameLength and valid
// UTF-8; object and user-info text must be UTF-8; user info may hold no null value; and the whole
// must stay within kMaxDatagramSize and kMaxUserInfoDepth.
TEST(NotificationDatagramTest, EncodeRefusesWhatReceiversCouldNotTake) {
    NRVDictionary withNull;
    withNull.set("k", NRVValue());
    NRVDictionary badText;
    badText.set("k", NRVArray{NRVValue("ok"), NRVValue("\xFF")});
    NRVDictionary huge;
    // One string of kMaxDatagramSize bytes leaves no room for the header and key, so the datagram
    // must pass the limit.
    huge.set("k", std::string(datagram::kMaxDatagramSize, 'x'));
    NRVValue deep = NRVValue("leaf");
    // Wrapping the leaf kMaxUserInfoDepth + 1 times in one-element arrays puts it one array level
    // beyond the depth limit.
    for (int i = 0; i < datagram::kMaxUserInfoDepth + 1; ++i) deep = NRVValue(NRVArray{deep});
    NRVDictionary tooDeep;
    tooDeep.set("k", deep);
    const struct {
        const char* label;
        Notification n;
    } cases[] = {
        {"empty name", {"", std::nullopt, std::nullopt}},
        {"over-long name", {std::string(datagram::kMaxNameLength + 1, 'a'), std::nullopt, std::nullopt}},
        {"name not UTF-8", {"bad\xFF", std::nullopt, std::nullopt}},
        {"object not UTF-8", {"n", std::string("\xC0\x80"), std::nullopt}},
        {"null in user info", {"n", std::nullopt, withNull}},
        {"user info text not UTF-8", {"n", std::nullopt, badText}},
        {"over 64 KiB", {"n", std::nullopt, huge}},
        {"nested too deeply", {"n", std::nullopt, tooDeep}},
    };
    for (const auto& c : cases) {
        platform::Error error;
        EXPECT_FALSE(datagram::encode(c.n, &error)) << c.label;
        EXPECT_FALSE(error.description.empty()) << c.label;
    }
}

// A name of exactly the longest length, and a datagram of exactly the
// largest size, go through; a byte more of either is refused when encoding
// and, for a datagram made by hand, when decoding.
TEST(NotificationDatagramTest, NamesAndDatagramsAtTheirBoundsGoThroughAndOneByteMoreDoesNot) {
    // Only the length at the limit may encode, and its bytes must decode back to the same
    // Notification.
    for (const std::size_t length : {datagram::kMaxNameLength, datagram::kMaxNameLength + 1}) {
        const Notification n{std::string(length, 'a'), std::nullopt, std::nullopt};
        const auto encoded = datagram::encode(n);
        ASSERT_EQ(encoded.has_value(), length <= datagram::kMaxNameLength) << length;
        if (encoded) {
            EXPECT_EQ(decodeText(*encoded), n);
        }
    }
    // Magic, version, flags, the name's length and "n", the object's length.
    constexpr std::size_t kFraming = 4 + 1 + 1 + 2 + 1 + 4;
    // kFraming is 13 bytes, so an object of size − 13 bytes makes a datagram of exactly size
    // bytes. That gives kMaxDatagramSize − 13 object bytes for the passing case and one more for
    // the failing one.
    for (const std::size_t size : {datagram::kMaxDatagramSize, datagram::kMaxDatagramSize + 1}) {
        SCOPED_TRACE(size);
        const bool within = size <= datagram::kMaxDatagramSize;
        const Notification n{"n", std::string(size - kFraming, 'o'), std::nullopt};
        const auto encoded = datagram::encode(n);
        ASSERT_EQ(encoded.has_value(), within);
        // Flags 1 marks an object with no user info. Comparing this byte for byte with the
        // encoder's output pins the layout, and decoding it checks that decode applies the size
        // limit even to input no encoder made.
        const std::string byHand = std::string("NRVN\x01\x01", 6) + bigEndian(1, 2) + "n" +
                                   bigEndian(size - kFraming, 4) + *n.object;
        ASSERT_EQ(byHand.size(), size);
        if (encoded) {
            EXPECT_EQ(*encoded, byHand);
        }
        EXPECT_EQ(decodeText(byHand), within ? std::optional<Notification>(n) : std::nullopt);
    }
}

// Every prefix, from 0 bytes to one short of the whole, must fail, so each length field is checked
// against the bytes left. One extra byte must fail too, so a datagram has to end exactly where its
// last field ends.
TEST(NotificationDatagramTest, EveryTruncationAndTrailingByteIsRefused) {
    NRVDictionary info;
    info.set("k", "v");
    auto encoded = datagram::encode({"com.nerova.n", "obj", info});
    ASSERT_TRUE(encoded);
    for (std::size_t length = 0; length < encoded->size(); ++length)
        EXPECT_FALSE(decodeText(encoded->substr(0, length))) << "prefix of " << length << " bytes";
    EXPECT_FALSE(decodeText(*encoded + "x"));
}

TEST(NotificationDatagramTest, MalformedDatagramsAreRefused) {
    const std::string valid = *datagram::encode({"n", std::nullopt, std::nullopt});
    // The valid bare-name encoding holds the magic at 0 to 3, the version at 4 and the flags at 5;
    // each patch overwrites one of these.
    auto patched = [&](std::size_t at, char byte) {
        std::string s = valid;
        s[at] = byte;
        return s;
    };
    const std::vector<std::string> arrayTop{"\xA1\x01", "\x51x"};
    // Entry i sits at index i + 2 and refers to index i + 3, the next entry, while the final
    // element ends the chain; the chain is kMaxUserInfoDepth + 8 arrays deep below the dictionary.
    std::vector<std::string> deepChain;  // arrays inside arrays, beyond the limit
    for (int i = 0; i < datagram::kMaxUserInfoDepth + 8; ++i)
        deepChain.push_back(std::string(1, '\xA1').append(ref(static_cast<std::uint64_t>(i) + 3, 2)));
    deepChain.push_back("\xA0");
    // Level i sits at index i + 2 and refers twice to index i + 3. A decoder that copies every
    // reference therefore builds 2^(levels+1) − 1 values, counting the arrays, from levels + 1
    // small objects: 13 levels give 16,383, 10 give 2,047 and 20 give 2,097,151.
    const auto sharedLevels = [](int levels) {  // each level refers twice to the next: 2^levels values
        std::vector<std::string> shared;
        for (int i = 0; i < levels; ++i)
            shared.push_back(std::string(1, '\xA2')
                                 .append(ref(static_cast<std::uint64_t>(i) + 3, 1))
                                 .append(ref(static_cast<std::uint64_t>(i) + 3, 1)));
        shared.push_back("\x51x");
        return shared;
    };
    const std::vector<std::string> shared = sharedLevels(20);
    std::string badOffset = binaryPlist(dictionaryOver({"\x51v"}, 1), 1);
    badOffset[badOffset.size() - 32 - 12 + 3] = 0x7f;  // first offset points past the objects
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", patched(0, 'X')},
        {"unknown version", patched(4, 2)},
        {"unknown flag", patched(5, 0x04)},
        {"name length past the end", std::string("NRVN\x01\x00\xFF\xFF", 8) + "n"},
        {"zero-length name", std::string("NRVN\x01\x00\x00\x00", 8)},
        {"object length past the end", std::string("NRVN\x01\x01\x00\x01", 8) + "n" + bigEndian(1000, 4) + "x"},
        {"user info not a property list", withRawUserInfo("garbage that is no plist")},
        {"user info in XML", withRawUserInfo("<?xml version=\"1.0\"?><plist><dict/></plist>")},
        {"user info not a dictionary", withRawUserInfo(binaryPlist(arrayTop, 1))},
        {"user info offset out of range", withRawUserInfo(badOffset)},
        {"user info nested too deeply", withRawUserInfo(binaryPlist(dictionaryOver(deepChain, 2), 2))},
        {"user info key holding NUL",
         withRawUserInfo(binaryPlist({"\xD1\x01\x02", std::string("\x53" "a\0b", 4), "\x10\x01"}, 1))},
        {"user info text not UTF-8", withRawUserInfo(binaryPlist(dictionaryOver({"\x52\xC3\x28"}, 1), 1))},
        {"user info text holding NUL",
         withRawUserInfo(binaryPlist(dictionaryOver({std::string("\x62\x00\x41\x00\x00", 5)}, 1), 1))},
        {"user info key not a string", withRawUserInfo(binaryPlist({"\xD1\x01\x01", "\x10\x01"}, 1))},
        {"user info refers to itself", withRawUserInfo(binaryPlist(dictionaryOver({"\xA1\x02"}, 1), 1))},
        {"user info expands without bound", withRawUserInfo(binaryPlist(dictionaryOver(shared, 1), 1))},
        // Well within what any property list may hold, far beyond what a
        // notification carries: 16,383 values from 40 bytes.
        {"user info of more values than a notification carries",
         withRawUserInfo(binaryPlist(dictionaryOver(sharedLevels(13), 1), 1))},
        {"over 64 KiB", std::string("NRVN\x01\x01\x00\x01", 8) + "n" + bigEndian(70000, 4) + std::string(70000, 'x')},
    };
    // Every refusal must also leave a description, not only an empty result.
    for (const auto& c : cases) {
        platform::Error error;
        EXPECT_FALSE(decodeText(c.bytes, &error)) << c.label;
        EXPECT_FALSE(error.description.empty()) << c.label;
    }
    // The same builder makes lists that are accepted, so the refusals above
    // are about what the cases change.
    auto ok = decodeText(withRawUserInfo(binaryPlist(dictionaryOver({"\x51v"}, 1), 1)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*(*ok->userInfo).find("k"), NRVValue("v"));
    platform::Error error;
    // Ten shared levels, 2,047 values, must be accepted, so the value limit lies between 2,047 and
    // 16,383 and shared references alone are not refused.
    EXPECT_TRUE(decodeText(withRawUserInfo(binaryPlist(dictionaryOver(sharedLevels(10), 1), 1)), &error))
        << error.description;
}
