// The pre-check of XML property lists against the parser that comes after
// it: nesting hidden from the count in any way the parser still reads is
// refused, and the lists we, the product and other writers make still pass.
#include "platform/plist/PropertyListBounds.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

namespace plist = platform::plist;

namespace {

bool bounded(const std::string& text, platform::Error* error = nullptr) {
    return plist::isBoundedPropertyList(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), error);
}

// The nesting the property-list library builds from the text (the top
// container is level 1), walked without recursion; -1 when it does not read it.
int parsedLevels(const std::string& text) {
    plist_t root = nullptr;
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    if (!root) return -1;
    int deepest = 0;
    std::vector<std::pair<plist_t, int>> stack{{root, 1}};
    while (!stack.empty()) {
        const auto [node, level] = stack.back();
        stack.pop_back();
        const plist_type type = plist_get_node_type(node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
        deepest = std::max(deepest, level);
        if (type == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
                stack.push_back({plist_array_get_item(node, i), level + 1});
            continue;
        }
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
    plist_free(root);  // a hundred levels: the library's recursion is harmless here
    return deepest;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr int kHiddenLevels = 100;  // past the bound, far from what the library's free can take
constexpr const char* kAmbiguous = "property list markup that readers may end in different places";

}  // namespace

// Every way found to hide nesting from a count that reads markup differently
// from the parser. Each list is read by the property-list library with all
// its levels (so each trick is real), and the pre-check refuses it.
TEST(PropertyListBounds, HiddenNestingIsRefused) {
    const int n = kHiddenLevels;
    const std::string closes = repeated("</array>", n);
    struct Case {
        const char* name;
        std::string list;
        const char* why;
    };
    const Case cases[] = {
        {"comment opener in an attribute value",
         "<plist><array a=\"<!--\">" + repeated("<array>", n) + closes + "<string>--></string></array></plist>",
         kAmbiguous},
        {"character-data opener in an attribute value",
         "<plist><array a=\"<![CDATA[\">" + repeated("<array>", n) + closes + "<string>]]></string></array></plist>",
         kAmbiguous},
        {"closing tag in an attribute value", "<plist>" + repeated("<array a=\"</array>\">", n) + closes + "</plist>",
         kAmbiguous},
        {"self-closing look in an attribute value", "<plist>" + repeated("<array a=\"/>\">", n) + closes + "</plist>",
         kAmbiguous},
        {"closing tag in a processing instruction's quotes",
         "<plist>" + repeated("<array><?pi \"?></array>\"?>", n) + closes + "</plist>", kAmbiguous},
        {"double quote in a single-quoted attribute value",
         "<plist>" + repeated("<array q='\"'></array>\"'>", n) + closes + "</plist>", kAmbiguous},
        {"closing tags in a document type's internal subset",
         "<!DOCTYPE plist [" + closes + "]><plist>" + repeated("<array>", n) + closes + "</plist>",
         "property list with a document type that declares markup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(parsedLevels(c.list), n) << "the library does not read the trick as nesting";
        platform::Error error;
        EXPECT_FALSE(bounded(c.list, &error));
        EXPECT_EQ(error.description, c.why);
        error = {};
        EXPECT_FALSE(plist::readData(c.list, &error).has_value());
        EXPECT_EQ(error.description, c.why);
    }
}

// What the count cannot tell from nesting is counted as nesting: containers
// inside comments, character data and processing instructions never close.
// A list holds a few such at most; past the bound it is refused.
TEST(PropertyListBounds, ContainersInTextNoReaderTakesForMarkupCountAsOpen) {
    const std::string commented = "<plist><array>" + repeated("<!-- <array><string>old</string></array> -->", 10) +
                                  "<array/><dict/></array></plist>";
    EXPECT_TRUE(bounded(commented));
    EXPECT_EQ(parsedLevels(commented), 2);
    for (const char* hidden : {"<!-- <array> -->", "<string><![CDATA[<dict>]]></string>", "<?pi <array> ?>"}) {
        const std::string list = "<plist><array>" + repeated(hidden, kHiddenLevels) + "</array></plist>";
        platform::Error error;
        EXPECT_FALSE(bounded(list, &error)) << hidden;
        EXPECT_EQ(error.description, "property list nested too deeply") << hidden;
    }
}

// The lists that exist still read: our writer's, another writer's, the
// sample product's and hand-edited ones with comments, character data,
// declarations and quotes of either kind.
TEST(PropertyListBounds, OrdinaryListsStillRead) {
    std::vector<std::pair<std::string, std::string>> lists;
    NRVValue nested = NRVValue(NRVArray{});
    for (int i = 0; i < plist::kMaxDepth - 1; ++i) nested = NRVValue(NRVArray{nested, NRVValue(NRVDictionary{})});
    NRVDictionary top;
    top.set("nested", nested);
    top.set("text", "a < b & \"c\" > 'd' ]]> -->");
    lists.emplace_back("our writer, 64 levels", *plist::serialize(NRVValue(top), plist::Format::XML));
    const std::string apple =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    lists.emplace_back("hand-edited",
                       apple + "<!-- edited by hand -- keep <array> -->\n<dict>\n\t<key>a</key>\n\t<array />\n"
                               "\t<key>b</key><string><![CDATA[<dict> & </array>]]></string>\n"
                               "\t<key>c</key><dict/>\n</dict>\n</plist>\n");
    lists.emplace_back("single-quoted declaration",
                       "<?xml version='1.0' encoding='UTF-8'?><plist version='1.0'><array><true/></array></plist>");
    for (const std::string& folder : {std::string(NRV_FIXTURES_DIR) + "/plist", testsupport::sampleRoot()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || (entry.path().extension() != ".plist" && entry.path().extension() != ".xml"))
                continue;
            const std::string text = testsupport::readText(path);
            if (text.rfind("bplist", 0) != 0) lists.emplace_back(path, text);
        }
    }
    ASSERT_GT(lists.size(), 10u);
    for (const auto& [name, text] : lists) {
        platform::Error error;
        EXPECT_TRUE(bounded(text, &error)) << name << ": " << error.description;
        EXPECT_TRUE(plist::readData(text).has_value()) << name;
    }

    // The bound itself: 64 levels read, 65 do not.
    const auto levels = [](int n) { return "<plist>" + repeated("<array>", n) + repeated("</array>", n) + "</plist>"; };
    EXPECT_TRUE(bounded(levels(plist::kMaxDepth)));
    EXPECT_FALSE(bounded(levels(plist::kMaxDepth + 1)));
}
