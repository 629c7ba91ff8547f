#pragma once

#include <string>

namespace CollectionText {

// A file name as it may appear inside one collection-log line: the system's
// one escape for outside text (platform/text/OutsideText.h), so a name can
// never break a line, forge one of its own or reach a terminal as an escape.
std::string displayName(const std::string& name);

// A status line as the collection log, the terminal and the window show it.
// The line feeds a line holds on purpose (the header's, a message that ends
// in one) are kept; every other control character is escaped as above, so a
// text that reached the line unescaped still cannot send a terminal an escape.
std::string statusLine(const std::string& line);

// A size for a log line: "1 GiB", "256 MiB", else bytes ("1500 bytes").
std::string byteCount(unsigned long long bytes);

}  // namespace CollectionText
