// Upload requests over loopback: multipart forms are closed without an
// answer as soon as their head is complete, raw uploads are drained until
// the client leaves, the buffer fills or the connection expires, and neither
// reaches a handler. Plain POSTs and GETs are not affected.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/dispatch.h"
#include "tests/support/engine_harness.h"

namespace {

using quarvel_test::EngineHarness;
using quarvel_test::getRequest;
using quarvel_test::HttpResponse;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;

// Atomic because the handler runs on the engine's loop thread while the test thread reads and
// resets it.
std::atomic<int> handlerCalls{0};

// Counts every call except the final notice and answers "ok", so a count of zero proves no upload
// reached a route.
uint32_t countAndAnswer(HandlerCall* call) {
    if (call->dataBytes < 0) return 0;  // the final notice
    ++handlerCalls;
    return quarvel_test::answerText(call, "ok");
}

// Builds the head only; callers announce 1000000 bytes and send far fewer, so the body is never
// complete.
std::string uploadHead(const char* target, const char* contentType, size_t length) {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

enum class Ending { ClientCloses, ServerCloses };

// ending says which side is expected to close the connection; fault names the case in the trace.
struct UploadCase {
    const char* target;
    const char* contentType;
    size_t bodyBytes;  // body bytes the client sends after the head
    Ending ending;
    const char* fault;
};

TEST(UploadRequest, IsRefusedOrDrainedWithoutAnswer) {
    const UploadCase cases[] = {
        {"/serial/write", "multipart/form-data; boundary=----xyz", 10, Ending::ServerCloses,
         "a multipart form is closed as soon as its head is complete"},
        {"/index.html", "multipart/form-data; boundary=b", 0, Ending::ServerCloses,
         "a multipart form to a file path is closed too"},
        {"/serial/write", "text/plain; filename=\"notes.txt\"", 100, Ending::ClientCloses,
         "a raw upload is read and thrown away until the client leaves"},
        {"/serial/write", "application/octet-stream; filename=x.bin", 140000, Ending::ServerCloses,
         "a raw upload that fills the buffer ends the connection"},
        {"/serial/write", "text/plain; filename=silent.txt", 0, Ending::ServerCloses,
         "a silent raw upload expires"},
    };
    EngineHarness engine;
    // A timeout of 1 lets the silent upload expire within the 5000 ms wait below.
    engine.server.inactivityTimeout = 1;
    // The upload targets under "/serial" reach this handler if they get through.
    engine.addRoute("serial", &countAndAnswer);
    engine.writeFile("index.html", "page");
    ASSERT_TRUE(engine.start());
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + ": " + c.fault);
        handlerCalls = 0;
        // One engine serves every case and its log keeps growing, so the count taken before each
        // case is the base for the wait below.
        int closedByClient = engine.countInLog("socket closed by client");
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(uploadHead(c.target, c.contentType, 1000000)));
        // The result is ignored: once the engine has closed the connection, this send fails.
        client.send(std::string(c.bodyBytes, 'u'));  // may fail once the engine has closed
        std::string received;
        if (c.ending == Ending::ClientCloses) {
            // Nothing may arrive for 300 ms, and the connection must stay open that long.
            EXPECT_TRUE(client.staysQuiet(300, &received)) << "the upload was answered";
            client.close();
            // The engine must log a client close one more time than before this case.
            EXPECT_TRUE(engine.waitForLog("socket closed by client", 3000, closedByClient + 1));
        } else {
            EXPECT_TRUE(client.waitForClose(5000, &received)) << "the connection stayed open";
        }
        EXPECT_EQ(received, "") << "an upload must never be answered";
        EXPECT_EQ(handlerCalls.load(), 0) << "an upload reached a handler";
    }
    // Checked once after all cases, against the whole log of this engine.
    EXPECT_TRUE(engine.waitForLog("Http socket expired")) << "the silent upload did not expire";
}

TEST(UploadRequest, OtherRequestsAreNotUploads) {
    EngineHarness engine;
    engine.addRoute("serial", &countAndAnswer);
    engine.writeFile("index.html", "page");
    ASSERT_TRUE(engine.start());
    handlerCalls = 0;
    RawClient client(engine.port());
    // A text/plain POST with a charset and no filename is an ordinary POST and must be answered by
    // its handler.
    ASSERT_TRUE(client.send(uploadHead("/serial/write", "text/plain; charset=utf-8", 5) + "hello"));
    HttpResponse plain;
    ASSERT_EQ(client.readResponse(plain), ReadOutcome::Complete);
    EXPECT_EQ(plain.body, "ok") << "a plain POST must reach its handler";
    EXPECT_EQ(handlerCalls.load(), 1);
    ASSERT_TRUE(client.send(
        getRequest("/index.html", "Content-Type: multipart/form-data; boundary=b\r\n")));
    HttpResponse get;
    ASSERT_EQ(client.readResponse(get), ReadOutcome::Complete);
    EXPECT_EQ(get.body, "page") << "a GET with an upload header is an ordinary GET";
    // A third request shows the connection is still usable.
    ASSERT_TRUE(client.send(getRequest("/index.html")));
    HttpResponse after;
    EXPECT_EQ(client.readResponse(after), ReadOutcome::Complete)
        << "the connection must go on after such a GET";
}

}  // namespace
