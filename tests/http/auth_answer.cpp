// Basic authentication over loopback: the engine honours a table of
// protected prefixes with the fixed 401 answers, and lets everything else
// through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/auth.h"
#include "tests/support/engine_harness.h"
#include "tests/support/files_fixture.h"

namespace {

using quarvel_test::EngineHarness;
using quarvel_test::Exchange;
using quarvel_test::exchange;
using quarvel_test::getRequest;
using quarvel_test::ReadOutcome;

// One request with the answer it must get; fault only labels the case in the trace.
struct AnswerCase {
    const char* target;
    // A full header line with its CRLF, passed to getRequest; a null sends no such line.
    const char* authorization;  // header line; null = none
    int status;
    const char* body;
    const char* fault;
};

TEST(BasicAuthAnswer, AsksForAndChecksCredentials) {
    const AnswerCase cases[] = {
        {"/private/a.txt", nullptr, 401, "Authentication required",
         "a protected path without credentials is asked for them"},
        {"/private/a.txt", "Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n", 401,
         "Authentication failed", "wrong credentials are refused"},
        {"/private/a.txt", "Authorization: Basic dXNlcjpwYXNz\r\n", 200, "private a",
         "the right credentials pass"},
        {"/private/a.txt", "Authorization: Basic dXNlcjpwYXNz \r\n", 401, "Authentication failed",
         "a value with trailing space is another value"},
        {"/public.txt", nullptr, 200, "public", "an unprotected path needs nothing"},
        {"/privatefile.txt", nullptr, 401, "Authentication required",
         "the prefix compares without regard to segments"},
    };
    EngineHarness engine;
    // Everything whose path starts with "private" needs user "user" and password "pass"; the
    // second element is left empty.
    AuthEntry entries[2] = {{"private", "user", "pass", nullptr, {}}, {}};
    engine.server.authEntries = entries;
    engine.writeFile("private/a.txt", "private a");
    engine.writeFile("public.txt", "public");
    // The file exists, so a 401 here comes from the prefix match, not from a missing file.
    engine.writeFile("privatefile.txt", "unreached");
    ASSERT_TRUE(engine.start());
    // Three cases expect 401, so three log lines are expected at the end.
    int refusals = 0;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.fault);
        Exchange got =
            exchange(engine.port(), getRequest(c.target, c.authorization ? c.authorization : ""));
        ASSERT_EQ(got.outcome, ReadOutcome::Complete) << quarvel_test::describe(got.outcome);
        EXPECT_EQ(got.response.status, c.status);
        EXPECT_EQ(got.response.body, c.body);
        // Answers other than 401 must leave the connection open for the next request.
        if (c.status != 401) {
            EXPECT_TRUE(got.keptOpen);
            continue;
        }
        ++refusals;
        EXPECT_EQ(got.response.statusLine, "HTTP/1.1 401 Authorization Required");
        EXPECT_EQ(got.response.header("WWW-Authenticate"), "Basic realm=\"Login\"");
        // The length matches the body text, e.g. 23 for "Authentication required" and 21 for
        // "Authentication failed".
        EXPECT_EQ(got.response.header("Content-Length"), std::to_string(strlen(c.body)));
        EXPECT_EQ(got.response.header("Content-Type"), "text/html");
        EXPECT_FALSE(got.keptOpen) << "a refused request closes the connection";
    }
    // Each refusal must log exactly one line, so the count equals the number of 401 answers.
    EXPECT_EQ(engine.countInLog("Authorization Required"), refusals);
}

}  // namespace
