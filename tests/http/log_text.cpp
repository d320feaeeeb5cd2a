// Escaping of client and device texts for log lines.
#include "http/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table test of escapeLogText; each case gives the input, the output size and the expected
// text. Control bytes, DEL and backslash become \xHH with upper-case hex, while bytes above DEL
// pass through. Output stops before any character or escape that would not fit with its NUL; for
// example, "abcdef" in 4 bytes gives "abc". A buffer sized by escapedLogTextSize(3) must hold
// three escapes.
TEST(EscapeLogText, Table) {
    struct Case {
        const char* description;
        std::string text;
        size_t outSize;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text stays", "serial/open?port=/dev/ttyUSB0", 64, "serial/open?port=/dev/ttyUSB0"},
        {"line feed and carriage return", "a\nb\rc", 64, "a\\x0Ab\\x0Dc"},
        {"every control byte, upper-case hex", std::string("\x01\x1f\t", 3), 64, "\\x01\\x1F\\x09"},
        {"DEL", "x\x7fy", 64, "x\\x7Fy"},
        {"a backslash, so an escape in the text cannot pass for ours", "\\x0A", 64, "\\x5Cx0A"},
        {"bytes above DEL stay (UTF-8 names)", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
        {"cut before an escape that does not fit", "ab\n", 6, "ab"},
        {"cut to the room", "abcdef", 4, "abc"},
        {"an empty text", "", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        char out[64];
        ASSERT_LE(c.outSize, sizeof out);
        EXPECT_EQ(std::string(escapeLogText(c.text.c_str(), out, c.outSize)), c.escaped);
    }
    char small[escapedLogTextSize(3)];
    EXPECT_EQ(std::string(escapeLogText("\n\n\n", small, sizeof small)), "\\x0A\\x0A\\x0A")
        << "escapedLogTextSize makes room for the worst case";
}

}  // namespace
