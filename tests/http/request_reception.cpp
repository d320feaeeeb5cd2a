// Request reception: methods, the request target and its limit, heads that
// never end, and POST bodies that come in pieces, too long or not at all.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

class Reception : public testing::Test {
  protected:
    void SetUp() override {
        engine.addRecordingRoute("p", route);
        ASSERT_TRUE(engine.start());
    }
    EngineHarness engine;
    RecordingRoute route;
};

struct DroppedCase {
    const char* description;
    std::string request;
    const char* logLine;  // expected in the log, or null
};

// Requests the engine drops: the connection closes and not one byte comes back.
TEST_F(Reception, DroppedWithoutAnAnswer) {
    const std::string target512 = "/p" + std::string(511, 'a');
    const DroppedCase cases[] = {
        {"HEAD is not supported", "HEAD /p HTTP/1.1\r\n\r\n", "] Unsupported method\n"},
        {"methods are case-sensitive", "get /p HTTP/1.1\r\n\r\n", "] Unsupported method\n"},
        {"PUT is not supported", "PUT /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         "] Unsupported method\n"},
        {"a target of 512 characters is too long",
         "GET " + target512 + " HTTP/1.1\r\n\r\n", nullptr},
        {"version 2.0", "GET /p HTTP/2.0\r\n\r\n", "Error parsing request\n"},
    };
    for (const DroppedCase& row : cases) {
        SCOPED_TRACE(row.description);
        int before = row.logLine != nullptr ? engine.countInLog(row.logLine) : 0;
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(row.request));
        std::string received;
        EXPECT_TRUE(client.waitForClose(3000, &received));
        EXPECT_EQ(received, "");
        if (row.logLine != nullptr) {
            EXPECT_TRUE(engine.waitForLog(row.logLine, 3000, before + 1));
        }
    }
    EXPECT_EQ(route.calls().size(), 0u);
}

struct TargetCase {
    const char* description;
    std::string requestLine;
    std::string requestPath;  // as the handler's connection holds it
    std::string path;         // HandlerCall.path after the variables were cut off
};

TEST_F(Reception, TheRequestTarget) {
    const std::string long511 = "p" + std::string(510, 'a');
    const TargetCase cases[] = {
        {"a target of 511 characters is accepted", "GET /" + long511 + " HTTP/1.1", long511,
         long511.substr(1)},
        {"a space not followed by a version stays in the path", "GET /p/a b HTTP/1.1", "p/a b",
         "/a b"},
        {"a GET's query is cut off in place for its variables", "GET /p/q?x=1&y=2 HTTP/1.1",
         "p/q", "/q"},
        {"a POST keeps its query in requestPath", "POST /p/q?x=1&y=2 HTTP/1.1", "p/q?x=1&y=2",
         "/q?x=1&y=2"},
        {"a request line without a version ends at its CR", "GET /p/v\r\nVia: HTTP/1.1",
         "p/v", "/v"},
        {"POST targets start after 'POST /'", "POST /p/form HTTP/1.1", "p/form", "/form"},
    };
    for (const TargetCase& row : cases) {
        SCOPED_TRACE(row.description);
        size_t before = route.calls().size();
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(row.requestLine + "\r\n\r\n"));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.status, 200);
        auto calls = route.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().requestPath, row.requestPath);
        EXPECT_EQ(calls.back().path, row.path);
    }
}

TEST_F(Reception, AHeadThatFillsTheBufferWithoutABlankLineIsClosed) {
    RawClient client(engine.port());
    std::string endless = "GET /p HTTP/1.1\r\nX-Filler: " + std::string(140000, 'f');
    client.send(endless, 2000);  // the engine may close before all of it is taken
    std::string received;
    EXPECT_TRUE(client.waitForClose(5000, &received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(engine.waitForLog("] socket closed by client\n"));
    EXPECT_EQ(route.calls().size(), 0u);
}

TEST_F(Reception, AHeadOfJustUnderTheBufferIsStillAnswered) {
    // A head that leaves less than a response head's room cannot be answered;
    // a large one below that is.
    RawClient client(engine.port());
    std::string head = getRequest("/p/big", "X-Filler: " + std::string(100000, 'f') + "\r\n");
    ASSERT_TRUE(client.send(head));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
}

TEST_F(Reception, APostBodyInPiecesReachesTheHandlerWhole) {
    RawClient client(engine.port());
    ASSERT_TRUE(client.send("POST /p/body HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123"));
    EXPECT_TRUE(client.staysQuiet(300)) << "no answer before the body is complete";
    EXPECT_EQ(route.calls().size(), 0u) << "the handler ran on a partial body";
    ASSERT_TRUE(client.sendByteByByte("456789", 20000));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payloadSize, 10);
    EXPECT_EQ(calls[0].payloadBefore, "0123456789");
    EXPECT_EQ(calls[0].payloadAfter, "0123456789") << "the payload is NUL-terminated";
    EXPECT_EQ(calls[0].variableCount, -1) << "a POST's variables are left to the handler";
}

TEST_F(Reception, APostWithoutContentLengthIsDispatchedAtOnce) {
    RawClient client(engine.port());
    ASSERT_TRUE(client.send("POST /p/empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payloadSize, 0);
    EXPECT_FALSE(calls[0].payloadNull) << "an empty body is still a NUL-terminated payload";
    EXPECT_EQ(calls[0].payloadAfter, "");
}

struct ClipCase {
    const char* description;
    std::string declared;
};

// A declared length above 262144 (or a negative one) is read as 262144 bytes.
TEST_F(Reception, OversizedAndNegativeBodiesAreClipped) {
    const ClipCase cases[] = {{"300000 bytes declared", "300000"}, {"-1 declared", "-1"}};
    std::string body(262144, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    for (const ClipCase& row : cases) {
        SCOPED_TRACE(row.description);
        size_t before = route.calls().size();
        RawClient client(engine.port());
        ASSERT_TRUE(client.send("POST /p/clip HTTP/1.1\r\nContent-Length: " + row.declared +
                                "\r\n\r\n" + body));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
        auto calls = route.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().payloadSize, 262144);
        EXPECT_EQ(calls.back().requestContentLength, 262144);
        EXPECT_TRUE(calls.back().payloadBefore == body) << "the payload differs from the body";
    }
}

TEST_F(Reception, AClientLeavingMidBodyReachesNoHandler) {
    RawClient client(engine.port());
    ASSERT_TRUE(client.send("POST /p/gone HTTP/1.1\r\nContent-Length: 50\r\n\r\nhalf"));
    usleep(100000);
    client.close();
    EXPECT_TRUE(engine.waitForLog("] socket closed by client\n"));
    EXPECT_EQ(route.calls().size(), 0u);
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }));
}

}  // namespace
