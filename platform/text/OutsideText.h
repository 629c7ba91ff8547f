// Text that this system did not write (file names, server headers and
// reasons, URLs and methods from callers, values read from preference lists,
// names in command output) made fit to stand inside one of our lines: a log
// line, the collection log, a terminal, a report. Every such text passes here
// wherever it is put into a line, so no outside text can start a line, end
// one, or send a terminal an escape sequence.
//
// What is escaped, and how it shows:
//   line feed, carriage return, tab          \n  \r  \t
//   other C0 controls and DEL (0x7F)         \xHH        (e.g. ESC as \x1B)
//   C1 controls U+0080..U+009F in UTF-8      \u0080 .. \u009F
//   line and paragraph separators            \u2028  \u2029
//   bidirectional controls (U+061C, U+200E,  \u202E ...
//     U+200F, U+202A..U+202E, U+2066..U+2069)
//   each byte that is not well-formed UTF-8  \xHH
// Everything else, other scripts and emoji included, is kept as it is. A
// backslash is kept too: the form is for reading, not for decoding back.
// The bidirectional controls are invisible and reorder what follows them on
// the line as shown: a right-to-left override in a URL would show the
// fields after it (status, error) reversed, or another text in their place.
//
// Threading: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::string escapeOutsideText(std::string_view text);

// The same, appended to `out`: for writers that build a long output from
// many pieces without a copy per piece.
void appendEscapedOutsideText(std::string& out, std::string_view text);

}  // namespace platform::text
