// Query variables: splitting a query or form body in place, decoding values,
// and looking variables up.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/dispatch.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A HandlerCall over a private copy of the path (and body for a POST).
struct CallWorld {
    // Writable, NUL-terminated copies, because parseVariables splits the path and a POST body in
    // place.
    std::vector<char> path;
    std::vector<char> body;
    Connection connection{};
    HandlerCall call{};
    CallWorld(const std::string& pathText, const char* bodyText = nullptr) {
        path.assign(pathText.begin(), pathText.end());
        path.push_back('\0');
        connection.flags = CONN_RECEIVING | CONN_GET;
        if (bodyText != nullptr) {
            // The copy includes the NUL, so body.size() - 1 is the content length handed to the
            // connection and the payload.
            body.assign(bodyText, bodyText + std::strlen(bodyText) + 1);
            connection.flags = CONN_RECEIVING | CONN_POST;
            connection.requestBody = body.data();
            connection.requestContentLength = static_cast<int32_t>(body.size() - 1);
            call.payload = body.data();
            call.payloadSize = connection.requestContentLength;
        }
        call.connection = &connection;
        call.path = path.data();
        // -1 stands for "not parsed yet"; rows that parse nothing expect the count to still be -1
        // afterwards.
        call.variableCount = -1;
    }
    // Releases whatever parseVariables attached to the call, even when an ASSERT leaves the test
    // early.
    ~CallWorld() { releaseVariables(&call); }
    // Walks the array until an entry with a null name. A null value is shown as "(null)", so it
    // stays distinct from an empty value.
    Pairs variables() const {
        Pairs out;
        if (call.variables == nullptr) return out;
        for (const QueryVariable* v = call.variables; v->name != nullptr; ++v) {
            out.emplace_back(v->name, v->value != nullptr ? v->value : "(null)");
        }
        return out;
    }
};

struct VariablesCase {
    const char* description;
    std::string path;
    const char* body;  // null for a GET
    // A positive count of variables, -1 when there is nothing to parse, or 0 when the query or
    // body is refused.
    int32_t result;
    Pairs expected;
    std::string pathAfter;
    std::string bodyAfter;  // text of the body up to its first NUL afterwards
};

TEST(ParseVariables, Table) {
    // Worked escape for "%zz%g1": only the low four bits of each escape character count. 'z' is
    // 0x7A, low bits A, so "%zz" gives 0xAA; 'g' is 0x67 and '1' is 0x31, so "%g1" gives 0x71,
    // 'q'.
    const VariablesCase cases[] = {
        {"a value, an empty value and a bare name", "list?a=1&b=&c", nullptr, 3,
         {{"a", "1"}, {"b", ""}, {"c", ""}}, "list", ""},
        {"a trailing '&' adds a variable with an empty name", "x?a=1&", nullptr, 2,
         {{"a", "1"}, {"", ""}}, "x", ""},
        {"values are decoded: %2B is '+', '+' is a space", "x?x=a%2Bb+c", nullptr, 1,
         {{"x", "a+b c"}}, "x", ""},
        {"names are never decoded", "x?n%41me=1", nullptr, 1, {{"n%41me", "1"}}, "x", ""},
        {"a second '=' stays in the value", "x?a=b=c", nullptr, 1, {{"a", "b=c"}}, "x", ""},
        {"an empty name before '='", "x?=v", nullptr, 1, {{"", "v"}}, "x", ""},
        {"only separators give only empty names", "x?&&", nullptr, 3,
         {{"", ""}, {"", ""}, {"", ""}}, "x", ""},
        {"a bare '?' cuts the path and yields nothing", "x?", nullptr, -1, {}, "x", ""},
        {"no '?' in a GET: nothing to parse", "x/y", nullptr, -1, {}, "x/y", ""},
        {"a tab refuses the whole query", "x?a=1\tb=2", nullptr, 0, {}, "x", ""},
        {"a byte above 127 refuses the whole query", "x?a=\xC3\xA9", nullptr, 0, {}, "x", ""},
        {"DEL (127) is still printable here", "x?a=\x7F", nullptr, 1, {{"a", "\x7F"}}, "x", ""},
        {"an escape cut by the end ends the value before '%'", "x?a=ab%4", nullptr, 1,
         {{"a", "ab"}}, "x", ""},
        {"non-hex escape characters count their low four bits", "x?a=%zz%g1", nullptr, 1,
         {{"a", "\xAA" "q"}}, "x", ""},
        {"a POST body is split in place", "form", "a=1&b=x+y", 2, {{"a", "1"}, {"b", "x y"}},
         "form", "a"},
        {"a POST body beginning with '<' is left alone", "form", "<a=1>", -1, {}, "form",
         "<a=1>"},
        {"a POST body with a line feed is left alone", "form", "a=1\nb=2", 0, {}, "form",
         "a=1\nb=2"},
        {"a POST with a query: the query wins, the body stays", "form?q=1", "a=2", 1,
         {{"q", "1"}}, "form", "a=2"},
    };
    for (const VariablesCase& row : cases) {
        SCOPED_TRACE(row.description);
        CallWorld world(row.path, row.body);
        EXPECT_EQ(parseVariables(&world.call), row.result);
        EXPECT_EQ(world.variables(), row.expected);
        EXPECT_EQ(std::string(world.call.path), row.pathAfter);
        // A result of 0 or -1 must leave no array and the count unchanged at -1.
        if (row.result <= 0) {
            EXPECT_EQ(world.call.variableCount, -1) << "nothing parsed leaves the count at -1";
            EXPECT_EQ(world.call.variables, nullptr);
        } else {
            EXPECT_EQ(world.call.variableCount, row.result);
        }
        if (row.body != nullptr) {
            // The body is split in place, so for "a=1&b=x+y" the '=' after the first name becomes
            // NUL and the text read up to it is "a".
            EXPECT_EQ(std::string(world.body.data()), row.bodyAfter);
        }
    }
}

// Once the call holds variables, a second parse must return the same count without building a new
// array.
TEST(ParseVariables, ParsesOncePerCall) {
    CallWorld world("x?a=1&b=2");
    ASSERT_EQ(parseVariables(&world.call), 2);
    QueryVariable* first = world.call.variables;
    EXPECT_EQ(parseVariables(&world.call), 2);
    EXPECT_EQ(world.call.variables, first) << "a second call must not parse again";
}

TEST(UrlDecode, Table) {
    struct Row {
        const char* description;
        std::string input;
        std::string expected;
    } rows[] = {
        {"'+' becomes a space", "a+b+", "a b "},
        {"upper- and lower-case hex digits", "%41%6a%4A", "AjJ"},
        {"an encoded percent", "100%25", "100%"},
        {"an encoded plus stays a plus", "%2B+", "+ "},
        {"a '%' as the last character ends the text before it", "ab%", "ab"},
        {"one character after '%' ends the text before it", "ab%4", "ab"},
        {"other characters count their own low four bits", "%g1%ZZ", std::string("q") + "\xAA"},
        {"an encoded NUL ends the text", "a%00b", "a"},
        {"text without escapes is unchanged", "plain/text.html", "plain/text.html"},
        {"the empty text", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        std::vector<char> text(row.input.begin(), row.input.end());
        text.push_back('\0');
        // The '#' after the terminator shows that decoding writes only inside the string, since
        // the result is never longer than the input.
        text.push_back('#');  // nothing past the terminator is touched
        urlDecode(text.data());
        EXPECT_EQ(std::string(text.data()), row.expected);
        EXPECT_EQ(text.back(), '#');
    }
}

TEST(GetVariable, Lookups) {
    // Seven variables: a, n, bare, a again, Case, word and plus. The value of n decodes to "
    // -12abc".
    CallWorld world("x?a=1&n=%20-12abc&bare&a=2&Case=up&word=abc&plus=+7");
    ASSERT_EQ(parseVariables(&world.call), 7);
    const QueryVariable* v = world.call.variables;
    struct Row {
        const char* description;
        const char* name;
        const char* text;   // getVariable with default "D"
        int32_t number;     // getVariableInt with default 99
    } rows[] = {
        {"the first of two equal names wins", "a", "1", 1},
        {"leading space and a sign, conversion stops at a non-digit", "n", " -12abc", -12},
        {"a name given without '=' has an empty value and converts to 0", "bare", "", 0},
        {"names compare case-sensitively", "case", "D", 99},
        {"a value without digits converts to 0, not the default", "word", "abc", 0},
        {"a plus sign in a value is a decoded space", "plus", " 7", 7},
        {"a missing name gives the default", "missing", "D", 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_STREQ(getVariable(v, row.name, "D"), row.text);
        // The numeric column behaves like strtol: leading space and a sign are accepted,
        // conversion stops at the first non-digit, and a text without digits gives 0, not the
        // default.
        EXPECT_EQ(getVariableInt(v, row.name, 99), row.number);
    }
    // A null array or a null name both return the default instead of searching.
    EXPECT_STREQ(getVariable(nullptr, "a", "D"), "D") << "a null array gives the default";
    EXPECT_EQ(getVariableInt(nullptr, "a", 99), 99);
    EXPECT_STREQ(getVariable(v, nullptr, "D"), "D") << "a null name gives the default";
    EXPECT_EQ(getVariableInt(v, nullptr, 99), 99);
}

}  // namespace
