// Keep-alive and pipelining: the slot reset between requests on one socket,
// and requests that arrive behind the current one being answered in order.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

// Answers with the path the handler saw, so responses show their request.
uint32_t echoPath(HandlerCall* call) {
    // Holds the loop, so that bytes sent meanwhile are all waiting at its next read.
    if (std::string(call->path) == "/sleep") usleep(300000);
    std::string text = std::string("path=") + call->path;
    if (call->payload != nullptr) text += std::string(" body=") + call->payload;
    return answerText(call, text);
}

class KeepAlive : public testing::Test {
  protected:
    void SetUp() override {
        // The answer depends on two things: the fixture's chunkFirst flag, and whether the route
        // has recorded any Main calls yet. The first test relies on this adding CONN_CHUNKED to
        // the first request only, so the second request shows whether the bit survived the
        // keep-alive reset.
        route.answer = [this](HandlerCall* call) -> uint32_t {
            uint32_t extra = chunkFirst && route.count(HandlerSnapshot::Main) == 0 ? CONN_CHUNKED : 0;
            return echoPath(call) | extra;
        };
        // Mounts the recording route under "p". Each handler call leaves a snapshot that
        // route.calls() returns later, and the prefix does not reach call->path: "/p/one" is
        // answered "path=/one".
        engine.addRecordingRoute("p", route);
        // The flood test writes one 120000-byte piece. It needs a receive buffer large enough to
        // take that write while the loop is held by /sleep.
        engine.server.receiveBufferKiB = 1024;  // room for a large pipelined write
        // An ASSERT in SetUp stops the test before its body runs, so no test talks to an engine
        // that failed to start.
        ASSERT_TRUE(engine.start());
    }
    EngineHarness engine;
    RecordingRoute route;
    // The answer lambda reads this flag on every call, so a test must set it before it sends its
    // first request.
    bool chunkFirst = false;
};

TEST_F(KeepAlive, TheNextRequestStartsFromACleanSlot) {
    chunkFirst = true;  // the first answer is chunked, the second must not be
    RawClient client(engine.port());
    // The Range and CSeq headers set rangeStart to 10 and cseq to 4 on the connection. That lets
    // the second request show that both were cleared.
    ASSERT_TRUE(client.send(getRequest("/p/one", "Range: bytes=10-\r\nCSeq: 4\r\n")));
    HttpResponse first;
    ASSERT_EQ(client.readResponse(first), ReadOutcome::Complete);
    EXPECT_TRUE(first.chunked);
    EXPECT_EQ(first.body, "path=/one");
    EXPECT_EQ(first.header("CSeq"), "4");

    ASSERT_TRUE(client.send(getRequest("/p/two")));
    HttpResponse second;
    ASSERT_EQ(client.readResponse(second), ReadOutcome::Complete);
    // Only the first answer was made chunked, so a chunked second answer can only come from flags
    // left over on the slot.
    EXPECT_FALSE(second.chunked) << "CONN_CHUNKED carried over the keep-alive reset";
    // "path=/two" is 5 + 4 = 9 bytes, so the unchunked answer must carry exactly that length.
    EXPECT_EQ(second.header("Content-Length"), "9");
    EXPECT_EQ(second.header("CSeq"), std::nullopt) << "cseq carried over";
    EXPECT_EQ(second.body, "path=/two");
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 2u);
    // An exact comparison: any bit left from the first request, such as CONN_CHUNKED or a range
    // flag, makes it fail.
    EXPECT_EQ(calls[1].flags, CONN_RECEIVING | CONN_GET) << "bits of the first request remain";
    EXPECT_EQ(calls[1].rangeStart, 0u);
    EXPECT_EQ(calls[1].cseq, 0);
    EXPECT_EQ(calls[0].socket, calls[1].socket) << "both requests came on one socket";
    // The engine logs this line once per connection. Two requests with one log line confirm that
    // the socket was reused and not reopened.
    EXPECT_EQ(engine.countInLog("] IP: "), 1);
}

struct PipelineCase {
    const char* description;
    std::vector<std::string> pieces;    // written one after the other (short pause between)
    std::vector<std::string> expected;  // bodies, in order
};

TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
    // Each row writes its pieces in order. In the third row the body is "ab" + "cdef" = 6 bytes,
    // matching Content-Length: 6, and the GET behind it arrives in the same write that completes
    // the body. In the fourth row the second request line is split inside "HTTP/1.1".
    const PipelineCase cases[] = {
        {"three GETs in one write",
         {getRequest("/p/a") + getRequest("/p/b") + getRequest("/p/c")},
         {"path=/a", "path=/b", "path=/c"}},
        {"a POST with its body, then a GET, in one write",
         {postRequest("/p/post", "k=v&x=1") + getRequest("/p/after")},
         {"path=/post body=k=v&x=1", "path=/after"}},
        {"a POST whose body arrives later, with a GET behind it",
         {"POST /p/slow HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cdef" + getRequest("/p/next")},
         {"path=/slow body=abcdef", "path=/next"}},
        {"the second head is cut in two writes",
         {getRequest("/p/1") + "GET /p/2 HT", "TP/1.1\r\n\r\n"},
         {"path=/1", "path=/2"}},
        {"an HTTP/1.0 GET and an RTSP request behind it",
         {getRequest("/p/old", "", "HTTP/1.0") + getRequest("/p/rtsp", "", "RTSP/1.0")},
         {"path=/old", "path=/rtsp"}},
    };
    // Each row opens its own client against the fixture's single engine. Any bytes a row leaves
    // behind would appear as an extra answer on that row's socket only.
    for (const PipelineCase& row : cases) {
        SCOPED_TRACE(row.description);
        RawClient client(engine.port());
        for (const std::string& piece : row.pieces) {
            ASSERT_TRUE(client.send(piece));
            // The 20 ms pause gives the engine time to read each piece before the next one
            // arrives, so a split head or body really is seen across reads.
            usleep(20000);
        }
        for (const std::string& body : row.expected) {
            HttpResponse response;
            ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete) << body;
            EXPECT_EQ(response.body, body);
            EXPECT_EQ(response.header("Connection"), "keep-alive");
        }
        // Checks that the engine produced exactly one answer per request: no duplicate, and no
        // answer for leftover bytes.
        EXPECT_TRUE(client.staysQuiet(100)) << "nothing beyond the expected answers";
        // The connection still takes a request afterwards.
        ASSERT_TRUE(client.send(getRequest("/p/last")));
        HttpResponse last;
        ASSERT_EQ(client.readResponse(last), ReadOutcome::Complete);
        EXPECT_EQ(last.body, "path=/last");
    }
}

TEST_F(KeepAlive, AClosingRequestInThePipelineEndsIt) {
    RawClient client(engine.port());
    // All three requests arrive in one write. The second asks to close, so the third is already in
    // the buffer when the close decision is made.
    ASSERT_TRUE(client.send(getRequest("/p/a") + getRequest("/p/b", "Connection: close\r\n") +
                            getRequest("/p/never")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "path=/a");
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "path=/b");
    EXPECT_EQ(response.header("Connection"), "close");
    std::string rest;
    EXPECT_TRUE(client.waitForClose(3000, &rest));
    // Any byte received after the second answer would mean the third request was served.
    EXPECT_EQ(rest, "") << "a request behind a closing one is not answered";
}

// When parking the bytes behind a request would leave the output area under
// 16384 bytes, they are dropped and the connection closes after the answer.
TEST_F(KeepAlive, TooManyPipelinedBytesCloseAfterTheAnswer) {
    RawClient client(engine.port());
    // /sleep keeps the handler busy for 300 ms. The 100 ms pause lets the loop start on it before
    // the flood is written, so the flood waits unread until the next read.
    ASSERT_TRUE(client.send(getRequest("/p/sleep")));
    usleep(100000);
    // A complete GET followed by 120000 'x' bytes, which form no request. The engine has to park
    // all of them behind /first.
    std::string flood = getRequest("/p/first") + std::string(120000, 'x');
    ASSERT_TRUE(client.send(flood));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "path=/sleep");
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "path=/first");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(engine.waitForLog("Too many pipelined bytes"));
}

}  // namespace
