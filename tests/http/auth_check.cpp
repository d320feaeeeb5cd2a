// Basic authentication: the Base64 encoder, and checkBasicAuth over a table of
// protected prefixes with its credential cache and the 40-byte limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/auth.h"

namespace {

// Each row pairs input bytes with the exact text the encoder must write; fault goes to
// SCOPED_TRACE so a failing row names the rule it broke.
struct Base64Case {
    std::string data;
    int32_t length;  // handed to the encoder; may differ from data.size()
    const char* encoded;
    const char* fault;
};

// The rows cover every remainder of the length modulo three (0, 1 and 2), so both fill counts and
// the no-fill case are checked, along with the standard alphabet's '+' and '/' and a negative
// length.
TEST(Base64Encode, FollowsRfc4648) {
    const Base64Case cases[] = {
        {"", 0, "", "nothing encodes to nothing"},
        {"f", 1, "Zg==", "one byte needs two fill characters"},
        {"fo", 2, "Zm8=", "two bytes need one fill character"},
        {"foo", 3, "Zm9v", "a whole group needs none"},
        {"foob", 4, "Zm9vYg==", "a group and one byte"},
        {"fooba", 5, "Zm9vYmE=", "a group and two bytes"},
        {"foobar", 6, "Zm9vYmFy", "two whole groups"},
        {std::string("\xff\xfe\x00", 3), 3, "//4A", "high bytes use '/' and a zero byte counts"},
        {"\xfb\xff", 2, "+/8=", "'+' and '/' of the standard alphabet"},
        {"abc", -1, "", "a negative length writes the empty text"},
        {"user:pass", 9, "dXNlcjpwYXNz", "the usual credential text"},
    };
    for (const Base64Case& c : cases) {
        SCOPED_TRACE(c.fault);
        char out[64];
        // Filling the buffer with 'X' before each call makes EXPECT_STREQ fail if the encoder
        // omits its terminating NUL, because the comparison would then run into the fill bytes
        // instead of stopping at a zero left by an earlier row.
        memset(out, 'X', sizeof out);
        // The length comes from the row and not from data.size(), so the negative-length row
        // reaches the encoder with -1 while data still holds three bytes.
        base64Encode(reinterpret_cast<const unsigned char*>(c.data.data()), c.length, out);
        EXPECT_STREQ(out, c.encoded);
    }
}

// One protected prefix for a case's table.
struct EntrySpec {
    const char* prefix;
    const char* user;
    const char* password;
    const char* group;
};

// One call of checkBasicAuth. The rows use result 0 for a path that is not protected or an
// unusable entry, 1 for accepted credentials, 2 for a protected path without a header, and -1 for
// a header that does not match.
struct AuthCase {
    std::vector<EntrySpec> entries;  // empty = authEntries stays null
    const char* path;
    const char* authorization;       // the header value as it lies in the head; null = none
    int32_t result;
    const char* authorizationAfter;  // expected authorization after the check (null = unchanged)
    const char* fault;
};

// kLongUser is 20 bytes, so with the ':' only the password length moves the credential text across
// the 40-byte limit.
const std::string kLongUser(20, 'u');
const std::string kPassword19(19, 'p');  // 20 + ':' + 19 = 40 bytes: too long
const std::string kPassword18(18, 'p');  // 39 bytes: the longest that fits

// Builds the header value as it sits inside a request head: scheme, one space, the encoding, then
// CRLF and another header, so the check must stop at the first line end. Example: ("user", "pass")
// gives "Basic dXNlcjpwYXNz\r\nHost: x\r\n".
std::string basic(const std::string& user, const std::string& password) {
    std::string text = user + ":" + password;
    // 128 bytes are enough for the longest text used here: 40 bytes encode to 56 characters.
    char encoded[128];
    base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                 static_cast<int32_t>(text.size()), encoded);
    return std::string("Basic ") + encoded + "\r\nHost: x\r\n";
}

// These are built once at namespace scope because the rows keep only c_str() pointers into them,
// so the strings must outlive every AuthCase.
const std::string kUserPass = basic("user", "pass");
const std::string kAdminSecret = basic("admin", "secret");
const std::string kLong39 = basic(kLongUser, kPassword18);
const std::string kLong40 = basic(kLongUser, kPassword19);

std::vector<AuthCase> authCases() {
    // priv names no group, so a row that passes with it expects the default "group=admin".
    EntrySpec priv{"private", "user", "pass", nullptr};
    return {
        {{}, "private/x", nullptr, 0, nullptr, "no table protects nothing"},
        {{{nullptr, "user", "pass", nullptr}}, "private/x", nullptr, 0, nullptr,
         "a table ending at once protects nothing"},
        {{priv}, "public/x", nullptr, 0, nullptr, "a path outside every prefix passes"},
        {{priv}, "private/x", nullptr, 2, nullptr, "a protected path without header asks"},
        {{priv}, "private/x", kUserPass.c_str(), 1, "group=admin",
         "right credentials pass with the default group"},
        {{{"private", "user", "pass", "group=ops"}}, "private", kUserPass.c_str(), 1, "group=ops",
         "the entry's group replaces the header value"},
        {{priv}, "private/x", kAdminSecret.c_str(), -1, nullptr, "wrong credentials fail"},
        {{priv}, "private/x", "basic dXNlcjpwYXNz\r\n", -1, nullptr,
         "the scheme compares case-sensitively"},
        {{priv}, "private/x", "Basic  dXNlcjpwYXNz\r\n", -1, nullptr, "an extra space fails"},
        {{priv}, "private/x", "Basic dXNlcjpwYXNz extra\r\n", -1, nullptr,
         "the value must end right after the encoding"},
        {{priv}, "private/x", "Basic dXNlcjpwYXNz", -1, nullptr,
         "a value without its line end does not match"},
        {{priv, {"private", "admin", "secret", "group=admins"}}, "private/x",
         kAdminSecret.c_str(), 1, "group=admins", "a later entry for the same prefix may match"},
        {{priv, {"private", "admin", "secret", nullptr}}, "private/x", nullptr, 2, nullptr,
         "a missing header answers 2 at the first protecting entry"},
        {{{"", "user", "pass", nullptr}}, "anything", nullptr, 2, nullptr,
         "an empty prefix protects every path"},
        {{{"private", "", "pass", nullptr}}, "private/x", nullptr, 0, nullptr,
         "an empty user protects nothing"},
        {{{"private", "user", nullptr, nullptr}}, "private/x", nullptr, 0, nullptr,
         "a null password protects nothing"},
        {{{"private", kLongUser.c_str(), kPassword19.c_str(), nullptr}}, "private/x", nullptr, 0,
         nullptr, "credentials of 40 bytes do not fit the cache and protect nothing"},
        {{{"private", kLongUser.c_str(), kPassword19.c_str(), nullptr}}, "private/x",
         kLong40.c_str(), 0, nullptr, "even the right 40-byte credentials are not checked"},
        {{{"private", kLongUser.c_str(), kPassword18.c_str(), nullptr}}, "private/x",
         kLong39.c_str(), 1, "group=admin", "credentials of 39 bytes still fit"},
        {{{"private", kLongUser.c_str(), kPassword18.c_str(), nullptr}}, "private/x", nullptr, 2,
         nullptr, "a 39-byte entry protects its prefix"},
    };
}

// Each row builds its own table, so a credential cache filled by one row cannot carry over into
// the next.
TEST(CheckBasicAuth, AnswersByTheTable) {
    for (const AuthCase& c : authCases()) {
        SCOPED_TRACE(c.fault);
        std::vector<AuthEntry> table;
        for (const EntrySpec& e : c.entries) {
            table.push_back(AuthEntry{e.prefix, e.user, e.password, e.group, {}});
        }
        // A value-initialised AuthEntry ends the table; its null prefix is also what the "table
        // ending at once" row puts first.
        if (!table.empty()) table.push_back(AuthEntry{});
        ServerContext server = {};
        // An empty row table leaves authEntries null rather than pointing at an empty vector,
        // which is the "no table" case.
        server.authEntries = table.empty() ? nullptr : table.data();
        std::string path = c.path;
        Connection connection = {};
        // The path is passed through a std::string the test owns, so requestPath points at
        // writable memory that lives for the whole row.
        connection.requestPath = path.data();
        connection.authorization = c.authorization;
        EXPECT_EQ(checkBasicAuth(&server, &connection), c.result);
        // When authorizationAfter is given, the check must replace connection.authorization with
        // the group text; otherwise EXPECT_EQ compares the pointers, so the value must come back
        // as the very same address.
        if (c.authorizationAfter != nullptr) {
            EXPECT_STREQ(connection.authorization, c.authorizationAfter);
        } else {
            EXPECT_EQ(connection.authorization, c.authorization);
        }
    }
}

// The first accepted check must store the expected header value in the entry's credentials field,
// and later checks must compare against that stored text.
TEST(CheckBasicAuth, CachesTheExpectedValueOnce) {
    AuthEntry table[2] = {{"p", "user", "pass", nullptr, {}}, {}};
    ServerContext server = {};
    server.authEntries = table;
    std::string path = "p";
    Connection connection = {};
    connection.requestPath = path.data();
    connection.authorization = kUserPass.c_str();
    ASSERT_EQ(checkBasicAuth(&server, &connection), 1);
    // The cached text includes the scheme and the trailing CRLF, which is why a header value
    // without its line end fails in the table.
    EXPECT_STREQ(table[0].credentials, "Basic dXNlcjpwYXNz\r\n");
    // Changing the password afterwards has no effect: the cache decides.
    table[0].password = "other";
    // The accepted check above replaced authorization with the group text, so the header pointer
    // has to be restored before the second call.
    connection.authorization = kUserPass.c_str();
    EXPECT_EQ(checkBasicAuth(&server, &connection), 1)
        << "the cached credentials must be used, not rebuilt";
}

}  // namespace
