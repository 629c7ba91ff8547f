/*
 * Reads and writes property lists through libplist, converting between its node trees and
 * NRVValue. readData refuses empty or oversized input, runs isBoundedPropertyList, then parses
 * binary or XML and converts the tree with toValue. readFile and readDescriptor read the bytes
 * through the fs layer with an 8 MiB limit and then hand them to readData. serialize builds a
 * libplist tree with fromValue and prints it as XML or binary, and writeFile writes that output
 * atomically. Dates go both ways through a one-object binary list so that the double is kept
 * whole.
 */
#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/fs/FileManager.h"
#include "platform/fs/FolderHandle.h"
#include "platform/plist/PropertyListBounds.h"
#include "platform/text/UTF8Bridge.h"

namespace platform::plist {

namespace {

// Lists held in memory (messages, data read by callers).
constexpr std::uint64_t kMaxDataSize = 64ull << 20;
// Preference lists are small; a larger file is not one of ours.
constexpr std::uint64_t kMaxFileSize = 8ull << 20;

// Lets std::unique_ptr own a libplist tree; plist_free releases the node together with everything
// it holds.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Dates. libplist keeps a date as a double of seconds since 2001 but hands it
// out and takes it in only as 32-bit seconds plus unsigned microseconds, which
// wraps dates after 2069-01-19 and moves a pre-2001 date with a fraction
// forward. Its binary form carries the double whole, so dates cross through
// a one-object binary list: "bplist00", the date object (0x33 and the double,
// big-endian), a one-entry offset table and the 32-byte trailer.
constexpr std::size_t kDateObjectOffset = 8;
// 8 header bytes, 9 for the date object (the 0x33 marker and an 8-byte double), 1 for the offset
// table entry and 32 for the trailer: 50 bytes in all.
constexpr std::size_t kDateListSize = 8 + 9 + 1 + 32;

// Serializes the single node to binary and reads the 8 bytes after the marker at offset 8 as a
// big-endian double. It gives nullopt when the conversion produces nothing or offset 8 does not
// hold a date marker. The buffer is freed in every case.
std::optional<double> dateSeconds(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::optional<double> seconds;
    if (bytes && length >= kDateObjectOffset + 9 &&
        static_cast<unsigned char>(bytes[kDateObjectOffset]) == 0x33) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 8; ++i)
            bits = bits << 8 | static_cast<unsigned char>(bytes[kDateObjectOffset + 1 + i]);
        double value;
        // Copying the bits with memcpy turns them into a double without breaking aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        seconds = value;
    }
    plist_to_bin_free(bytes);
    return seconds;
}

plist_t newDate(double seconds) {
    // The aggregate initializer zero-fills every byte not listed, so the trailer fields not set
    // below stay 0, including the top object index.
    unsigned char list[kDateListSize] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
    std::uint64_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    for (std::size_t i = 0; i < 8; ++i) list[kDateObjectOffset + 1 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    unsigned char* trailer = list + kDateListSize - 32;
    // The offset table is the single byte at 50 - 33 = 17, holding 8, the offset of the date
    // object; trailer[31] points at that byte.
    list[kDateListSize - 33] = static_cast<unsigned char>(kDateObjectOffset);  // the offset table
    trailer[6] = 1;                                                          // offset size
    trailer[7] = 1;                                                          // object reference size
    trailer[15] = 1;                                                         // one object, the top one (0)
    trailer[31] = static_cast<unsigned char>(kDateListSize - 33);            // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(list), kDateListSize, &node);
    // A failed parse leaves node null. A node of any other type is freed, so the caller gets
    // either a date or nullptr.
    if (node && plist_get_node_type(node) != PLIST_DATE) {
        plist_free(node);
        return nullptr;
    }
    return node;
}

// Recursion is capped at kMaxDepth. A null node, an unknown type or too great a depth gives
// nullopt, and one failing child fails every container above it.
std::optional<NRVValue> toValue(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return NRVValue(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // The cast turns values above INT64_MAX negative, so 2^64 - 1 reads as -1; fromValue's
            // cast turns it back.
            return NRVValue(static_cast<long long>(static_cast<std::int64_t>(u)));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return NRVValue(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            // Taking the pointer and length keeps any embedded NUL bytes; a null pointer yields an
            // empty string.
            return NRVValue(std::string(text ? text : "", text ? length : 0));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            NRVData data;
            if (bytes) data.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                                   reinterpret_cast<const std::uint8_t*>(bytes) + length);
            return NRVValue(std::move(data));
        }
        case PLIST_DATE: {
            // A date whose seconds cannot be recovered fails the whole conversion instead of
            // becoming some other value.
            const auto seconds = dateSeconds(node);
            if (!seconds) return std::nullopt;
            return NRVValue(NRVDate{*seconds});
        }
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            // A UID becomes a plain integer, so after conversion it cannot be told apart from one
            // and is written back as an integer.
            return NRVValue(static_cast<long long>(static_cast<std::int64_t>(u)));
        }
        case PLIST_ARRAY: {
            NRVArray array;
            const std::uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            // libplist finds an item by index by walking the list from its
            // head; an iterator keeps reading a long array linear.
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            // The loop runs exactly n steps from the size read once, advancing the iterator each
            // time.
            for (std::uint32_t i = 0; i < n; ++i) {
                plist_t child = nullptr;
                plist_array_next_item(node, it, &child);
                auto item = toValue(child, depth + 1);
                if (!item) {
                    // The iterator is released with std::free on every exit, including this early
                    // one.
                    std::free(it);
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            std::free(it);
            return NRVValue(std::move(array));
        }
        case PLIST_DICT: {
            NRVDictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null item marks the end of the dictionary; the key handed out with it is freed
                // as well.
                if (!item) {
                    std::free(key);
                    break;
                }
                auto value = toValue(item, depth + 1);
                // A null key is stored as an empty string; the key is copied before it is freed.
                std::string k = key ? key : "";
                std::free(key);
                if (!value) {
                    std::free(it);
                    return std::nullopt;
                }
                dict.set(std::move(k), std::move(*value));
            }
            std::free(it);
            return NRVValue(std::move(dict));
        }
        default:
            return std::nullopt;
    }
}

plist_t fromValue(const NRVValue& value, Format format, int depth) {
    // nullptr means the value cannot be written. Null, a string or key with a NUL, a non-finite
    // date or too great a depth all give it, and each container frees what it has built and passes
    // nullptr up.
    if (depth > kMaxDepth) return nullptr;
    switch (value.type()) {
        case NRVValue::Type::Null:
            return nullptr;
        case NRVValue::Type::Bool:
            return plist_new_bool(*value.asBool() ? 1 : 0);
        case NRVValue::Type::Integer:
            // A negative integer is stored as its two's-complement bit pattern, so -1 becomes 2^64
            // - 1 and toValue reads it back as -1.
            return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
        case NRVValue::Type::Real:
            return plist_new_real(*value.asReal());
        case NRVValue::Type::String:
            // libplist takes C strings: a NUL inside would silently cut the
            // text short, so such a value is not written at all.
            if (value.asString()->find('\0') != std::string::npos) return nullptr;
            // libplist would alter malformed UTF-8 each format its own way;
            // written, it is U+FFFD, as the rest of the system reads it.
            return plist_new_string(platform::text::wellFormedUTF8(*value.asString()).c_str());
        case NRVValue::Type::Data: {
            const NRVData& d = *value.asData();
            // Passing a pointer and size keeps NUL bytes in data, unlike strings.
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case NRVValue::Type::Date: {
            const double t = value.asDate()->sinceReferenceDate;
            // NaN or an infinity cannot be expressed as a date, so the value is not written.
            if (!std::isfinite(t)) return nullptr;
            // XML holds whole seconds and libplist cuts toward zero, which
            // would move a pre-2001 date forward; round down first.
            return newDate(format == Format::XML ? std::floor(t) : t);
        }
        case NRVValue::Type::Array: {
            plist_t array = plist_new_array();
            for (const auto& item : *value.asArray()) {
                plist_t node = fromValue(item, format, depth + 1);
                if (!node) {
                    plist_free(array);
                    return nullptr;
                }
                plist_array_append_item(array, node);
            }
            return array;
        }
        case NRVValue::Type::Dictionary: {
            plist_t dict = plist_new_dict();
            const NRVDictionary& d = *value.asDictionary();
            for (std::size_t i = 0; i < d.size(); ++i) {
                // A key holding NUL is refused like a string value. Otherwise the key is converted
                // to well-formed UTF-8 before it is set.
                plist_t node = d.keyAt(i).find('\0') == std::string::npos
                                   ? fromValue(d.valueAt(i), format, depth + 1)
                                   : nullptr;
                if (!node) {
                    plist_free(dict);
                    return nullptr;
                }
                plist_dict_set_item(dict, platform::text::wellFormedUTF8(d.keyAt(i)).c_str(), node);
            }
            return dict;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<NRVValue> readData(const std::string& bytes, platform::Error* error) {
    auto fail = [&](std::string description) -> std::optional<NRVValue> {
        if (error) *error = platform::Error{"", 0, std::move(description)};
        return std::nullopt;
    };
    // Empty input and input over 64 MiB are refused before any scanning.
    if (bytes.empty() || bytes.size() > kMaxDataSize)
        return fail(bytes.empty() ? "empty property list" : "property list too large");
    platform::Error why;
    // The parser only sees bytes that passed the bounds check, and the check's reason becomes this
    // call's error description.
    if (!isBoundedPropertyList(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &why))
        return fail(std::move(why.description));
    plist_t root = nullptr;
    // The narrowing is exact because the size is already at most 64 MiB.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), length)) {
        plist_from_bin(bytes.data(), length, &root);
    } else {
        plist_from_xml(bytes.data(), length, &root);
    }
    // The guard frees the parsed tree on every return below, after toValue has copied everything
    // out of it.
    PlistPtr guard(root);
    if (!root) return fail("malformed property list");
    auto value = toValue(root, 0);
    if (!value) return fail("property list nested too deeply or of an unknown kind");
    return value;
}

std::optional<NRVValue> readFile(const std::string& path, platform::Error* error) {
    // Errors from reading the file are passed on unchanged in `error`.
    auto bytes = fs::readFile(path, error, kMaxFileSize);
    if (!bytes) return std::nullopt;
    return readData(*bytes, error);
}

std::optional<NRVValue> readDescriptor(int fd, platform::Error* error) {
    auto bytes = fs::readOpenedFile(fd, kMaxFileSize, error);
    if (!bytes) return std::nullopt;
    return readData(*bytes, error);
}

std::optional<std::string> serialize(const NRVValue& value, Format format) {
    // A null root from fromValue, for example a Null value or a NUL in a key, makes serialization
    // fail with nullopt.
    PlistPtr root(fromValue(value, format, 0));
    if (!root) return std::nullopt;
    char* out = nullptr;
    std::uint32_t length = 0;
    std::string result;
    // The output is copied into the string, then freed with the matching libplist function for its
    // format.
    if (format == Format::XML) {
        plist_to_xml(static_cast<plist_t>(root.get()), &out, &length);
        if (!out) return std::nullopt;
        result.assign(out, length);
        plist_to_xml_free(out);
    } else {
        plist_to_bin(static_cast<plist_t>(root.get()), &out, &length);
        if (!out) return std::nullopt;
        result.assign(out, length);
        plist_to_bin_free(out);
    }
    return result;
}

bool writeFile(const std::string& path, const NRVValue& value, Format format) {
    auto data = serialize(value, format);
    // Nothing is written when serialization fails.
    return data && fs::writeFileAtomically(path, *data);
}

}  // namespace platform::plist
