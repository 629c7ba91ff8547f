// Wildcards expanded through folder descriptors: nothing is listed through a
// link, matches come back with the folder they were listed in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/PatternMatch.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::writeText;

namespace {

class PatternMatchTest : public ::testing::Test {
protected:
    // "name (type)" of each match, and "link: path" of each link refused.
    std::vector<std::string> found(const std::string& pattern) {
        std::vector<std::string> out;
        platform::Error error;
        auto matches = fs::matchPattern(tmp / pattern, {}, &error);
        if (!matches) return {"error " + std::to_string(error.code)};
        for (const auto& match : matches->matches) {
            EXPECT_TRUE(match.folder->attributesOf(match.entry.name)) << match.path;
            out.push_back(match.path.substr(tmp.path().size() + 1) +
                          (match.entry.type == fs::ItemAttributes::Type::SymbolicLink ? " (link)" : ""));
        }
        for (const auto& link : matches->refusedLinks) out.push_back("refused " + link.substr(tmp.path().size() + 1));
        return out;
    }

    testsupport::TempDir tmp;
};

}  // namespace

TEST_F(PatternMatchTest, NothingIsListedThroughALink) {
    writeText(tmp / "secret/nerova-secret.crash", "x");
    writeText(tmp / "logs/Nerova/a/receipt.plist", "x");
    writeText(tmp / "logs/Nerova/b/other.plist", "x");
    writeText(tmp / "logs/Nerova/c", "a file, not a folder");
    writeText(tmp / "logs/Reports/nerova-b.crash", "x");
    writeText(tmp / "logs/Reports/nerova-a.crash", "x");
    writeText(tmp / "logs/Reports/.nerova-hidden", "x");
    writeText(tmp / "logs/Reports/sub/nerova-deeper.crash", "x");
    fsys::create_directory_symlink(tmp / "secret", tmp / "logs/Linked");
    fsys::create_directory_symlink(tmp / "secret", tmp / "logs/Nerova/d");
    fsys::create_symlink(tmp / "secret/nerova-secret.crash", tmp / "logs/Reports/nerova-link.crash");

    struct Case {
        const char* pattern;
        std::vector<std::string> found;
    } cases[] = {
        {"logs/Reports/*nerova*",
         {"logs/Reports/nerova-a.crash", "logs/Reports/nerova-b.crash", "logs/Reports/nerova-link.crash (link)"}},
        // The folder before the first wildcard is a link: refused before anything is listed.
        {"logs/Linked/*nerova*", {"error " + std::to_string(ELOOP)}},
        {"logs/Linked/sub/*nerova*", {"error " + std::to_string(ELOOP)}},
        {"logs/Missing/*nerova*", {"error " + std::to_string(ENOENT)}},
        // A link where the pattern needs a folder is named, never entered.
        {"logs/Nerova/*/receipt.plist", {"logs/Nerova/a/receipt.plist", "refused logs/Nerova/d"}},
        {"logs/*/*/nerova-*.crash",
         {"logs/Reports/sub/nerova-deeper.crash", "refused logs/Linked", "refused logs/Nerova/d",
          "refused logs/Reports/nerova-link.crash"}},
        {"logs/Reports/none*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.pattern), c.found) << c.pattern;
}
