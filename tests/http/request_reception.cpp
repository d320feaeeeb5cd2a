// Request reception: methods, the request target and its limit, heads that
// never end, and POST bodies that come in pieces, too long or not at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/request.h"
#include "http/server.h"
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
    // "/p" plus 511 letters gives a target of 512 characters after the leading slash. That is one
    // more than the 511 that TheRequestTarget shows are accepted.
    const std::string target512 = "/p" + std::string(511, 'a');
    const DroppedCase cases[] = {
        {"HEAD is not supported", "HEAD /p HTTP/1.1\r\n\r\n", "] Unsupported method\n"},
        {"methods are case-sensitive", "get /p HTTP/1.1\r\n\r\n", "] Unsupported method\n"},
        {"PUT is not supported", "PUT /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         "] Unsupported method\n"},
        {"a target of 512 characters is too long", "GET " + target512 + " HTTP/1.1\r\n\r\n",
         nullptr},
        {"version 2.0", "GET /p HTTP/2.0\r\n\r\n", "Error parsing request\n"},
        {"a chunked body is not read, nor the GET hidden in it",
         "POST /p/chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1a\r\nGET /p/hidden HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
         "] Transfer-Encoding in a request, closed without an answer\n"},
        {"Transfer-Encoding is recognised with blanks before its colon",
         "GET /p HTTP/1.1\r\ntransfer-encoding :chunked\r\n\r\n0\r\n\r\n",
         "] Transfer-Encoding in a request, closed without an answer\n"},
        {"two Content-Length values that differ",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         "] Differing Content-Length values, closed without an answer\n"},
        {"a Content-Length with a letter", "GET /p HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
         "] Malformed Content-Length, closed without an answer\n"},
        {"a negative Content-Length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\nx",
         "] Malformed Content-Length, closed without an answer\n"},
        {"a Content-Length with a sign", "GET /p HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
         "] Malformed Content-Length, closed without an answer\n"},
        {"an empty Content-Length", "GET /p HTTP/1.1\r\nContent-Length: \r\n\r\n",
         "] Malformed Content-Length, closed without an answer\n"},
        {"a Content-Length the engine cannot read (no space after the colon)",
         "GET /p HTTP/1.1\r\nContent-Length:5\r\n\r\nGET /",
         "] Malformed Content-Length, closed without an answer\n"},
    };
    for (const DroppedCase& row : cases) {
        SCOPED_TRACE(row.description);
        // The same log line recurs across rows. Counting it before sending lets the wait below
        // demand one new occurrence (before + 1) rather than match one left by an earlier row.
        int before = row.logLine != nullptr ? engine.countInLog(row.logLine) : 0;
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(row.request));
        std::string received;
        // The close plus an empty received string shows the engine wrote nothing at all before
        // closing, not even an error status.
        EXPECT_TRUE(client.waitForClose(3000, &received));
        EXPECT_EQ(received, "");
        if (row.logLine != nullptr) {
            EXPECT_TRUE(engine.waitForLog(row.logLine, 3000, before + 1));
        }
    }
    // This is checked once, after every row: no dropped request ran the handler, and neither did
    // the GET carried inside the chunked body.
    EXPECT_EQ(route.calls().size(), 0u);
}

// In the rows, requestPath is the target without its leading slash, and path is what is left once
// the route prefix "p" is taken off; for example, "p/q" becomes "/q".
struct TargetCase {
    const char* description;
    std::string requestLine;
    std::string requestPath;  // as the handler's connection holds it
    std::string path;         // HandlerCall.path after the variables were cut off
};

TEST_F(Reception, TheRequestTarget) {
    // "p" plus 510 letters is 511 characters. Sent behind "/", it is accepted, and its path is
    // those characters minus the route's leading "p".
    const std::string long511 = "p" + std::string(510, 'a');
    const TargetCase cases[] = {
        {"a target of 511 characters is accepted", "GET /" + long511 + " HTTP/1.1", long511,
         long511.substr(1)},
        {"a space not followed by a version stays in the path", "GET /p/a b HTTP/1.1", "p/a b",
         "/a b"},
        {"a GET's query is cut off in place for its variables", "GET /p/q?x=1&y=2 HTTP/1.1", "p/q",
         "/q"},
        {"a POST keeps its query in requestPath", "POST /p/q?x=1&y=2 HTTP/1.1", "p/q?x=1&y=2",
         "/q?x=1&y=2"},
        {"a request line without a version ends at its CR", "GET /p/v\r\nVia: HTTP/1.1", "p/v",
         "/v"},
        {"POST targets start after 'POST /'", "POST /p/form HTTP/1.1", "p/form", "/form"},
    };
    for (const TargetCase& row : cases) {
        SCOPED_TRACE(row.description);
        size_t before = route.calls().size();
        RawClient client(engine.port());
        // Appending CR LF CR LF ends the last line the row gives and closes the head. In the row
        // without a version, that last line is a Via header whose "HTTP/1.1" must not be read as
        // the request line's version.
        ASSERT_TRUE(client.send(row.requestLine + "\r\n\r\n"));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.status, 200);
        auto calls = route.calls();
        // Earlier rows' calls stay recorded. Comparing with the count taken before the row
        // isolates this row's single call.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().requestPath, row.requestPath);
        EXPECT_EQ(calls.back().path, row.path);
    }
}

TEST_F(Reception, AHeadThatFillsTheBufferWithoutABlankLineIsClosed) {
    RawClient client(engine.port());
    // 140000 filler bytes with no empty line mean the head can never end, so the engine has to
    // give up on the connection instead of waiting for more.
    std::string endless = "GET /p HTTP/1.1\r\nX-Filler: " + std::string(140000, 'f');
    client.send(endless, 2000);  // the engine may close before all of it is taken
    std::string received;
    EXPECT_TRUE(client.waitForClose(5000, &received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(engine.waitForLog("] socket closed by client\n"));
    // The head never completed, so no handler may have run.
    EXPECT_EQ(route.calls().size(), 0u);
}

TEST_F(Reception, AHeadOfJustUnderTheBufferIsStillAnswered) {
    // A head that leaves less than a response head's room cannot be answered;
    // a large one below that is.
    RawClient client(engine.port());
    // The 100000 filler bytes are well short of the 140000 above. The head still ends with an
    // empty line, so it is parsed, routed and answered with the route's body.
    std::string head = getRequest("/p/big", "X-Filler: " + std::string(100000, 'f') + "\r\n");
    ASSERT_TRUE(client.send(head));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
}

TEST_F(Reception, APostBodyInPiecesReachesTheHandlerWhole) {
    RawClient client(engine.port());
    // Content-Length is 10 but only four body bytes ("0123") are sent, so the engine must hold the
    // request until six more arrive.
    ASSERT_TRUE(client.send("POST /p/body HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123"));
    EXPECT_TRUE(client.staysQuiet(300)) << "no answer before the body is complete";
    EXPECT_EQ(route.calls().size(), 0u) << "the handler ran on a partial body";
    // The remaining six bytes arrive one at a time, so the engine must add to the body across many
    // reads until 4 + 6 reaches the declared 10.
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
    // With no Content-Length the body length is zero. The request is complete at the empty line
    // and is dispatched without waiting for more bytes.
    ASSERT_TRUE(client.send("POST /p/empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 1u) << "no dropped request (nor one hidden in it) reached a handler";
    EXPECT_EQ(calls[0].payloadSize, 0);
    EXPECT_FALSE(calls[0].payloadNull) << "an empty body is still a NUL-terminated payload";
    EXPECT_EQ(calls[0].payloadAfter, "");
}

// A target may hold any byte up to its end; control bytes in it must not
// end the "Request:" line and start one that looks like the engine's.
TEST_F(Reception, ATargetCannotWriteALogLineOfItsOwn) {
    RawClient client(engine.port());
    // A bare LF and a backslash sit inside the target, before " HTTP/1.1". The expected log line
    // shows that everything up to the version is taken as the target.
    ASSERT_TRUE(client.send("GET /p/x\n[99] Request: forged\\ HTTP/1.1\r\n\r\n"));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    // In the log the LF appears as \x0A and the backslash as \x5C, so the whole target stays on
    // one log line.
    EXPECT_TRUE(engine.waitForLog("] Request: p/x\\x0A[99] Request: forged\\x5C\n"))
        << engine.log();
    // Had the LF been written raw, a log line would begin with the forged text. This check proves
    // that never happens.
    EXPECT_EQ(engine.log().find("\n[99] Request: forged"), std::string::npos);
}

struct ClipCase {
    const char* description;
    std::string declared;
};

// Text that would run a request if it were read as one.
std::string smuggledRequests(size_t size) {
    // Whole GET requests are repeated until there are at least size bytes, then cut to exactly
    // size, so the last one may be partial. If the engine ever parsed these bytes as requests,
    // handler calls for "/p/smuggled" would appear.
    std::string text;
    while (text.size() < size) text += getRequest("/p/smuggled");
    return text.substr(0, size);
}

// A declared length above 262144 is read as 262144 bytes; the rest of the
// body is skipped, and the request behind it answered.
TEST_F(Reception, OversizedBodiesAreClippedAndTheRestSkipped) {
    // Both rows declare 300000. The leading-zero row checks that the zero does not change the
    // value the engine reads.
    const ClipCase cases[] = {{"300000 bytes declared", "300000"},
                              {"0300000 declared (a leading zero)", "0300000"}};
    std::string body(262144, '\0');
    // The body is a repeating alphabet (index 27 holds 'b'), so a dropped or shifted byte changes
    // the payload and fails the comparison below.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    for (const ClipCase& row : cases) {
        SCOPED_TRACE(row.description);
        size_t before = route.calls().size();
        RawClient client(engine.port());
        // Only 262144 of the declared 300000 bytes are sent here. That is enough for the clipped
        // request to be dispatched and answered.
        ASSERT_TRUE(client.send("POST /p/clip HTTP/1.1\r\nContent-Length: " + row.declared +
                                "\r\n\r\n" + body));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
        auto calls = route.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().payloadSize, 262144);
        // requestContentLength also reads 262144, so the clip replaces the declared value seen by
        // the handler, not just the number of bytes copied.
        EXPECT_EQ(calls.back().requestContentLength, 262144);
        EXPECT_TRUE(calls.back().payloadBefore == body) << "the payload differs from the body";
        // 300000 - 262144 = 37856 bytes of request text complete the declared body. All of them
        // must be skipped, and then the "/p/after" request behind them answered.
        ASSERT_TRUE(client.send(smuggledRequests(300000 - 262144) + getRequest("/p/after")));
        ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
        calls = route.calls();
        // Exactly two calls may exist for this row: the clipped POST and "/p/after". Any
        // "/p/smuggled" call would raise the count.
        ASSERT_EQ(calls.size(), before + 2) << "the rest of the body ran as requests";
        EXPECT_EQ(calls.back().requestPath, "p/after");
    }
}

struct SkipCase {
    const char* description;
    std::vector<std::string> pieces;  // sent one after another, with a pause between
};

// The body a GET declares is skipped, whenever and in whatever pieces it
// arrives, and the request behind it is answered.
TEST_F(Reception, AGetBodyIsSkippedAndTheRequestBehindItAnswered) {
    const std::string head = "GET /p/first HTTP/1.1\r\nContent-Length: ";
    // Row one's body is the 5 bytes "GET /". Row two's 9 are "GET" (3) plus " /p/x\r" (6). Row
    // three's 300000 arrive as 200000 + 100000 bytes. In row four, 3 and 003 read as the same
    // length, so the head is accepted and "GET" is skipped.
    const SkipCase cases[] = {
        {"body and next request in one send", {head + "5\r\n\r\nGET /" + getRequest("/p/second")}},
        {"the body comes later, in pieces",
         {head + "9\r\n\r\n", "GET", " /p/x\r", getRequest("/p/second")}},
        {"a body larger than the I/O buffer",
         {head + "300000\r\n\r\n", smuggledRequests(200000),
          smuggledRequests(100000) + getRequest("/p/second")}},
        {"the same length twice (one with a leading zero)",
         {"GET /p/first HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\nGET" +
          getRequest("/p/second")}},
    };
    for (const SkipCase& row : cases) {
        SCOPED_TRACE(row.description);
        size_t before = route.calls().size();
        RawClient client(engine.port());
        for (const std::string& piece : row.pieces) {
            ASSERT_TRUE(client.send(piece, 10000));
            // A 50 ms pause after each piece makes it likely that the engine reads the pieces
            // separately, which is what the piecewise rows exercise.
            usleep(50000);
        }
        // Exactly two answers are expected: one for "/p/first" and one for "/p/second".
        for (int answer = 0; answer < 2; ++answer) {
            HttpResponse response;
            ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
            EXPECT_EQ(response.body, "ok");
        }
        auto calls = route.calls();
        ASSERT_EQ(calls.size(), before + 2) << "a body byte was read as a request";
        EXPECT_EQ(calls[before].requestPath, "p/first");
        EXPECT_EQ(calls[before + 1].requestPath, "p/second");
    }
}

// The fixture is not used here because the options must be set before the engine starts.
TEST(ReceptionLimits, ARangeIsRefusedWhenRangesAreOff) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.options = OPT_NO_RANGES;
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    // "bytes=1-" asks for everything from byte 1 on. With ranges off, the client gets the
    // forbidden reply and then a close.
    ASSERT_TRUE(client.send(getRequest("/p", "Range: bytes=1-\r\n")));
    std::string received;
    EXPECT_TRUE(client.waitForClose(3000, &received));
    EXPECT_EQ(received, forbiddenAnswer());
    // A new connection is needed because the first was closed after the refusal.
    RawClient fromStart(engine.port());
    ASSERT_TRUE(fromStart.send(getRequest("/p", "Range: bytes=0-\r\n")));
    HttpResponse response;
    ASSERT_EQ(fromStart.readResponse(response), ReadOutcome::Complete)
        << "a range from byte 0 is no range";
    EXPECT_EQ(response.body, "ok");
    // With ranges off, the answer does not advertise Accept-Ranges.
    EXPECT_EQ(response.header("Accept-Ranges"), std::nullopt);
}

TEST(ReceptionLimits, TheThirdConnectionFromOneAddressIsRefusedAtItsHead) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.maxConnectionsPerIp = 2;
    ASSERT_TRUE(engine.start());
    RawClient first(engine.port());
    RawClient second(engine.port());
    RawClient third(engine.port());
    // Waiting until the engine holds all three connections ensures the third is counted against
    // the address before its head is sent.
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 3; }));
    ASSERT_TRUE(third.send(getRequest("/p/3")));
    std::string received;
    EXPECT_TRUE(third.waitForClose(3000, &received));
    EXPECT_EQ(received, forbiddenAnswer());
    EXPECT_TRUE(engine.waitForLog("] Too many connections from this IP\n"));
    // The two connections within the limit are still served. Because their address is at the
    // limit, each head says close, yet the connection is left open.
    for (RawClient* client : {&first, &second}) {
        ASSERT_TRUE(client->send(getRequest("/p/ok")));
        HttpResponse response;
        ASSERT_EQ(client->readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(response.header("Connection"), "close") << "at the limit the head says close";
        EXPECT_TRUE(client->staysQuiet(100)) << "yet the connection stays open";
    }
    // Another address is counted on its own.
    RawClient other;
    // The third argument gives this connection a different address. Since the limit is counted per
    // address, it is served although three connections are open.
    ASSERT_TRUE(other.connect(engine.port(), 2000, 0x7F000003));
    ASSERT_TRUE(other.send(getRequest("/p/other")));
    HttpResponse response;
    ASSERT_EQ(other.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 200);
}

// A readiness report with nothing to read behind it is "not now".
TEST(ReceptionSpurious, NothingToReadIsNotAClose) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The zero-initialised address asks for port 0, so the system picks one; getsockname reads
    // that port back for the peer to connect to.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    RawClient peer;
    ASSERT_TRUE(peer.connect(ntohs(address.sin_port)));
    // The socket is accepted non-blocking and the peer sends nothing, so a read on it finds no
    // data and reports that it would block, which is the case under test.
    int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GT(accepted, 0);

    FILE* saved = logStream;
    // logStream is swapped for a temporary file so ftell can show whether anything was logged. The
    // saved stream is put back at the end.
    logStream = tmpfile();
    ServerContext server{};
    initServer(&server, 0, nullptr);
    std::vector<char> buffer(kIoBufferSize);
    // A receiving connection is built by hand around the accepted socket and an empty buffer of
    // kIoBufferSize bytes; every other field stays zero.
    Connection connection{};
    connection.socket = accepted;
    connection.buffer = buffer.data();
    connection.dataPointer = buffer.data();
    connection.dataCapacity = kIoBufferSize;
    connection.flags = CONN_RECEIVING;
    connection.statusCode = 200;
    // processRequest is called once, directly, with nothing to read. A return of 0, an unchanged
    // socket and no buffered data show it treated the empty read as "not now".
    EXPECT_EQ(processRequest(&server, &connection), 0);
    EXPECT_EQ(connection.socket, accepted) << "the connection was closed";
    EXPECT_EQ(connection.dataLength, 0);
    EXPECT_EQ(ftell(logStream), 0) << "nothing happened, so nothing is logged";
    fclose(logStream);
    logStream = saved;
    close(accepted);
    close(listener);
}

TEST_F(Reception, AClientLeavingMidBodyReachesNoHandler) {
    RawClient client(engine.port());
    // Content-Length is 50 but only four bytes are sent before the client leaves.
    ASSERT_TRUE(client.send("POST /p/gone HTTP/1.1\r\nContent-Length: 50\r\n\r\nhalf"));
    // The 100 ms pause lets the engine read the head and part of the body before the close
    // arrives.
    usleep(100000);
    client.close();
    EXPECT_TRUE(engine.waitForLog("] socket closed by client\n"));
    EXPECT_EQ(route.calls().size(), 0u);
    // Once the half-read request is dropped, its slot must be freed, leaving no open connection.
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }));
}

}  // namespace
