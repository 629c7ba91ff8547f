// The one escape for text from others: what each kind of character becomes,
// and that nothing a line or a terminal acts on survives it.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/OutsideText.h"
#include "platform/text/UTF8Bridge.h"

using platform::text::appendEscapedOutsideText;
using platform::text::escapeOutsideText;

// Each case goes through both entry points, so the returning form and the appending form must
// agree byte for byte.
TEST(OutsideText, EscapesEveryKindOfControlAndMalformedByte) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Library/Logs/agent.log", "Library/Logs/agent.log"},
        {"empty", "", ""},
        {"line feed, carriage return and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"forged collection-log line", "x\nSuccess: Collected everything", "x\\nSuccess: Collected everything"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"NUL, vertical tab, form feed, DEL", std::string("a\0b\v\f\x7f", 6), "a\\x00b\\x0B\\x0C\\x7F"},
        {"C1 controls as UTF-8 (NEL, CSI)", "a\xc2\x85" "b\xc2\x9b" "31m\xc2\x80\xc2\x9f", "a\\u0085b\\u009B31m\\u0080\\u009F"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"bidirectional overrides, embeddings and isolates",
         "x\xe2\x80\xae" "gpj\xe2\x80\xac.exe \xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "x\\u202Egpj\\u202C.exe \\u202A\\u202B\\u202D\\u2066\\u2067\\u2068\\u2069"},
        {"bidirectional marks", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c", "a\\u200Eb\\u200Fc\\u061C"},
        {"neighbours of the bidirectional controls kept", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        {"other scripts and emoji kept", "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82 \xc2\xa0",
         "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82 \xc2\xa0"},
        {"lone bytes", "bad \xff\xfe", "bad \\xFF\\xFE"},
        {"cut sequence at the end", "a\xe2\x80", "a\\xE2\\x80"},
        {"cut sequence before ASCII", "\xe2\x80x", "\\xE2\\x80x"},
        {"overlong line feed", "\xc0\x8a", "\\xC0\\x8A"},
        {"overlong ESC in three bytes", "\xe0\x80\x9b", "\\xE0\\x80\\x9B"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"C1 byte alone (not UTF-8)", "\x9b" "31m", "\\x9B31m"},
        {"backslash kept", "C:\\n", "C:\\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeOutsideText(c.text), c.shown) << c.name;
        // The append starts from a nonempty string, so output that cleared or overwrote the string
        // would fail the comparison below.
        std::string out = "prefix ";
        appendEscapedOutsideText(out, c.text);
        EXPECT_EQ(out, "prefix " + c.shown) << c.name;
    }
}

// Whatever the bytes, the result is printable ASCII or well-formed UTF-8
// without a control, a C1 control or a line separator.
TEST(OutsideText, NoByteValueSurvivesAsAControl) {
    // One input holds every byte value on its own, and every byte before each of five continuation
    // bytes. With lead 0xC2, the pairs ending in 0x85 and 0x9B are the C1 controls NEL and CSI.
    std::string all;
    for (int a = 0; a < 256; ++a) {
        all += static_cast<char>(a);
        for (int b : {0x80, 0x85, 0x9b, 0xa8, 0xbf}) {
            all += static_cast<char>(a);
            all += static_cast<char>(b);
        }
        // Every byte also follows E2 80, as the third byte of a possible separator or as the end
        // of a cut sequence when it is not a continuation byte.
        all += "\xe2\x80";
        all += static_cast<char>(a);
    }
    const std::string shown = escapeOutsideText(all);
    EXPECT_EQ(platform::text::wellFormedUTF8(shown), shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // The cast makes bytes from 0x80 compare as 128 to 255 instead of as negative values where
        // char is signed.
        const auto c = static_cast<unsigned char>(shown[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << "control at " << i;
        // C2 followed by 80 to 9F encodes U+0080 to U+009F, the C1 controls. From A0 up the code
        // points are printable, such as the kept no-break space.
        if (c == 0xc2) {
            ASSERT_GE(static_cast<unsigned char>(shown[i + 1]), 0xa0) << "C1 control at " << i;
        }
        // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029. Other E2 80 triples, such as U+200D, may
        // stay.
        if (c == 0xe2 && shown[i + 1] == '\x80') {
            const auto third = static_cast<unsigned char>(shown[i + 2]);
            ASSERT_TRUE(third != 0xa8 && third != 0xa9) << "line separator at " << i;
        }
    }
}
