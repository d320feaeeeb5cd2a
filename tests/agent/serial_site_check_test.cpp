// Refusal of cross-site requests: any web page in the user's browser can
// send requests to 127.0.0.1, so only the agent's own pages and local
// programs may drive the serial devices.
#include <gtest/gtest.h>

#include "agent/serial_endpoint.h"
#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"

namespace {

// The agent's own port: checkRequestSite gets it, and any Host or Origin naming another port
// (8887, 8080) is refused, while a Host with no port at all is accepted.
constexpr int32_t kPort = 8886;

// Each case wraps its header lines in a GET head and expects either result 0 with the refusal text
// left empty, or -1 with the offending header written back as "Name: value".
TEST(SerialSiteCheck, AcceptsOwnPagesAndLocalProgramsOnly) {
    struct Case {
        const char* description;
        std::string headers;
        // The header name in this text is always spelled "Host", "Origin" or "Sec-Fetch-Site",
        // even when the request wrote it in lower case.
        std::string refusal;  // empty = accepted
    };
    const std::string longOrigin = "http://" + std::string(150, 'a') + ".example";
    // When Host is acceptable but Origin is not, as in "a foreign page", the refusal names Origin,
    // the header that failed.
    const Case cases[] = {
        {"curl: Host with the agent's address", "Host: 127.0.0.1:8886\r\nAccept: */*\r\n", ""},
        {"no headers at all (HTTP/1.0)", "", ""},
        {"Host localhost with the port", "Host: localhost:8886\r\n", ""},
        {"host names compare without case", "Host: LocalHost:8886\r\n", ""},
        {"Host without a port", "Host: 127.0.0.1\r\n", ""},
        {"the agent's own page",
         "Host: localhost:8886\r\nOrigin: http://localhost:8886\r\n"
         "Sec-Fetch-Site: same-origin\r\n",
         ""},
        {"the agent's page by address", "Origin: http://127.0.0.1:8886\r\n", ""},
        {"typed into the address bar", "Sec-Fetch-Site: none\r\n", ""},
        {"a header that only ends in Origin", "X-Origin: http://evil.example\r\n", ""},
        {"DNS rebinding: a foreign name that resolves to loopback", "Host: evil.example:8886\r\n",
         "Host: evil.example:8886"},
        {"a name that begins like the loopback address", "Host: 127.0.0.1.evil.example:8886\r\n",
         "Host: 127.0.0.1.evil.example:8886"},
        {"another port", "Host: 127.0.0.1:8887\r\n", "Host: 127.0.0.1:8887"},
        {"an empty port", "Host: localhost:\r\n", "Host: localhost:"},
        {"a port that is not a number", "Host: localhost:88a6\r\n", "Host: localhost:88a6"},
        {"a foreign page", "Host: 127.0.0.1:8886\r\nOrigin: http://evil.example\r\n",
         "Origin: http://evil.example"},
        {"header names compare without case", "origin: http://evil.example\r\n",
         "Origin: http://evil.example"},
        {"a sandboxed page", "Origin: null\r\n", "Origin: null"},
        {"the agent's address over https is another origin", "Origin: https://127.0.0.1:8886\r\n",
         "Origin: https://127.0.0.1:8886"},
        {"an origin with a trailing path is not ours", "Origin: http://localhost:8886/\r\n",
         "Origin: http://localhost:8886/"},
        {"another port of localhost", "Origin: http://localhost:8080\r\n",
         "Origin: http://localhost:8080"},
        {"a cross-site fetch without Origin", "Sec-Fetch-Site: cross-site\r\n",
         "Sec-Fetch-Site: cross-site"},
        {"a same-site fetch is still another origin", "Sec-Fetch-Site: same-site\r\n",
         "Sec-Fetch-Site: same-site"},
        {"the offending value is cut for the log", "Origin: " + longOrigin + "\r\n",
         "Origin: " + longOrigin.substr(0, kRefusalValueShown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The head ends with the blank line, so an empty header list yields a request line with no
        // Host, which must pass.
        std::string head = "GET /serial/read HTTP/1.1\r\n" + c.headers + "\r\n";
        // Starting empty lets the accepted cases prove the check wrote nothing.
        char refusal[kRefusalTextSize] = "";
        // The buffer's size goes with it, so the refusal text, including the cut value, must fit
        // within it.
        int32_t result = checkRequestSite(head.c_str(), kPort, refusal, sizeof refusal);
        EXPECT_EQ(result, c.refusal.empty() ? 0 : -1);
        EXPECT_EQ(std::string(refusal), c.refusal);
    }
}

// Two opens make /dev/ttyS1 the current port, so the test can tell whether the refused close
// touched /dev/ttyS0 or changed the selection.
TEST(SerialSiteCheck, ARefusedRequestChangesNothing) {
    FakeEndpoint fake;
    fake.facility.present = {"/dev/ttyS0", "/dev/ttyS1"};
    get(&fake.endpoint, "/open?port=/dev/ttyS0");
    get(&fake.endpoint, "/open?port=/dev/ttyS1");
    // Discards the open lines, so the next take holds only what the refused request logged.
    fake.log.take();

    TestRequest foreign{"/close?port=/dev/ttyS0"};
    // Host stays valid, so only the foreign Origin can cause the refusal.
    foreign.headers = "Host: 127.0.0.1:8886\r\nOrigin: http://evil.example\r\n";
    Outcome outcome = runRequest(&fake.endpoint, foreign);
    EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
    EXPECT_EQ(outcome.reply, "Forbidden");
    EXPECT_EQ(outcome.status, 403);
    EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
    // The 7 in brackets is the socket number TestCall gives every connection.
    EXPECT_EQ(fake.log.take(), "[7] Serial request refused: Origin: http://evil.example\n");

    // Neither closed nor selected: the current port is still the last opened.
    EXPECT_FALSE(fake.facility.device("/dev/ttyS0")->closed);
    // A close without a port acts on the current port, and the log naming /dev/ttyS1 shows the
    // refused request did not select /dev/ttyS0.
    EXPECT_EQ(get(&fake.endpoint, "/close").reply, "Port closed");
    EXPECT_EQ(fake.log.take(), "[/dev/ttyS1] Port closed\n");
}

}  // namespace
