// Host names as a connection and a certificate check take them: the ASCII
// form of an international name (its A-labels, "xn--..."), and whether a
// domain is a public suffix (a name under which anyone may register, such
// as "com" or "co.uk"), from the system's public-suffix list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The name in ASCII: each label that is not ASCII as its A-label (UTS 46,
// nontransitional, as browsers convert), the rest lower-cased; an IPv4 or
// IPv6 address is left as it is. nullopt for a name that has no ASCII form
// (a disallowed character, a label too long) or is longer than a host can be.
std::optional<std::string> asciiHostName(std::string_view host);

// "/usr/share/publicsuffix/public_suffix_list.dat", read once per process.
// Without the list only single labels ("com") count as public suffixes.
bool isPublicSuffix(std::string_view domain);

}  // namespace platform::net
