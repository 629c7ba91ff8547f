// Feeds arbitrary bytes to the property-list readers (binary and XML), as a
// preference list another user wrote would reach them: the bounds check,
// then the value type. A list the bounds check lets through must be no
// deeper, as the parser reads it, than the bound: a deeper one is nesting
// the check did not see, which the parser's recursive free overflows the
// stack on once it is deep enough (a few hundred bytes show the fault that
// takes megabytes to crash). A list that reads must write again in both
// formats: binary reads back as the same value (malformed UTF-8 written as
// U+FFFD); XML, which keeps dates to the second, must read back and be
// stable from its first reading on.
#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/PropertyListBounds.h"

namespace plist = platform::plist;

namespace {

// The levels of containers the property-list library builds from the bytes
// (the top one is level 1), walked without recursion; 0 when it reads none.
int parsedLevels(const std::uint8_t* data, std::size_t size) {
    plist_t root = nullptr;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::uint32_t>(size);
    if (plist_is_binary(bytes, length)) plist_from_bin(bytes, length, &root);
    else plist_from_xml(bytes, length, &root);
    if (!root) return 0;
    int deepest = 0;
    std::vector<std::pair<plist_t, int>> stack{{root, 1}};
    while (!stack.empty()) {
        const auto [node, level] = stack.back();
        stack.pop_back();
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY) {
            deepest = std::max(deepest, level);
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
                stack.push_back({plist_array_get_item(node, i), level + 1});
        } else if (type == PLIST_DICT) {
            deepest = std::max(deepest, level);
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                std::free(key);
                if (!item) break;
                stack.push_back({item, level + 1});
            }
            std::free(it);
        }
    }
    plist_free(root);
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bound is levels below the top object.
    if (plist::isBoundedPropertyList(data, size) && parsedLevels(data, size) > plist::kMaxDepth + 1) __builtin_trap();
    (void)plist::isBoundedBinaryPropertyList(data, size);
    auto value = plist::readData(std::string(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    if (auto binary = plist::serialize(*value, plist::Format::Binary)) {
        auto again = plist::readData(*binary);
        if (!again || !fuzz::sameValue(fuzz::asWritten(*value), *again)) __builtin_trap();
    }
    if (auto xml = plist::serialize(*value, plist::Format::XML)) {
        auto first = plist::readData(*xml);
        if (!first) __builtin_trap();
        auto xmlAgain = plist::serialize(*first, plist::Format::XML);
        auto second = xmlAgain ? plist::readData(*xmlAgain) : std::nullopt;
        if (!second || !fuzz::sameValue(*first, *second)) __builtin_trap();
    }
    return 0;
}
