#include "platform/net/HostName.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <unordered_set>

#include "platform/memory/NoDestructor.h"

namespace platform::net {
namespace {

// A DNS name is at most 253 characters; the UTF-8 text of one that becomes
// such a name may take more, but not without end.
constexpr std::size_t kMaxHostText = 1024;

constexpr const char* kPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One converter for the process: ICU's are immutable and may be shared by threads.
const UIDNA* converter() {
    static const platform::NoDestructor<const UIDNA*> idna([] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }());
    return *idna;
}

struct SuffixRules {
    std::unordered_set<std::string> rules;       // "co.uk"
    std::unordered_set<std::string> wildcards;   // "ck" for "*.ck"
    std::unordered_set<std::string> exceptions;  // "www.ck" for "!www.ck"
};

// The list's rules in ASCII, as names reach the trust check.
SuffixRules loadRules() {
    SuffixRules out;
    std::ifstream file(kPublicSuffixList);
    std::string line;
    // The list is a few hundred kilobytes; a file that is not the list ends the read.
    for (std::size_t lines = 0; lines < 100000 && std::getline(file, line); ++lines) {
        const std::size_t end = line.find_first_of(" \t\r");
        std::string rule = line.substr(0, end);
        if (rule.empty() || rule.rfind("//", 0) == 0) continue;
        std::unordered_set<std::string>* into = &out.rules;
        if (rule[0] == '!') {
            rule.erase(0, 1);
            into = &out.exceptions;
        } else if (rule.rfind("*.", 0) == 0) {
            rule.erase(0, 2);
            into = &out.wildcards;
        }
        if (auto ascii = asciiHostName(rule)) into->insert(*ascii);
    }
    return out;
}

}  // namespace

std::optional<std::string> asciiHostName(std::string_view host) {
    if (host.size() > kMaxHostText) return std::nullopt;
    if (isASCII(host)) return lowerASCII(host);
    const UIDNA* idna = converter();
    if (!idna) return std::nullopt;
    char out[kMaxHostText];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out,
                                                  static_cast<int32_t>(sizeof out), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length > 253) return std::nullopt;
    return std::string(out, static_cast<std::size_t>(length));
}

bool isPublicSuffix(std::string_view domain) {
    static const platform::NoDestructor<SuffixRules> list(loadRules());
    std::string name = lowerASCII(domain);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return true;
    if (list->exceptions.count(name)) return false;
    if (list->rules.count(name)) return true;
    const std::size_t dot = name.find('.');
    // A single label is a top-level domain, listed or not.
    if (dot == std::string::npos) return true;
    return list->wildcards.count(name.substr(dot + 1)) > 0;
}

}  // namespace platform::net
