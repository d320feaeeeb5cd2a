// URL dispatch through a live engine: which route a path reaches and with
// what rest, declining handlers, and what each handler result makes of the
// response on the wire.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

// A request target and where it must land: either on the "serial" route with the given rest of the
// path, or nowhere, in which case file serving answers 404.
struct MatchCase {
    const char* description;
    std::string target;
    bool reachesSerial;  // else the request falls to file serving (404)
    std::string path;    // HandlerCall.path the handler saw
};

// One engine and one recording route serve every row. Each row opens its own client and compares
// call counts before and after, so the rows stay independent although the route keeps every call.
TEST(DispatchMatching, Table) {
    EngineHarness engine;
    RecordingRoute serial;
    engine.addRecordingRoute("serial", serial);
    ASSERT_TRUE(engine.start());
    const MatchCase cases[] = {
        {"the bare prefix gives an empty path", "/serial", true, ""},
        {"leading slashes are all skipped", "//serial/list", true, "/list"},
        {"the prefix need not end at a slash", "/serialx", true, "x"},
        {"the query is cut off the path", "/serial/read?port=a", true, "/read"},
        {"rtsp://host/ is skipped", "/rtsp://host:554/serial/list", true, "/list"},
        {"rtsp:// anywhere in the path counts", "/x/rtsp://h/serial/open", true, "/open"},
        {"rtsp:// without a following slash matches on the whole path", "/rtsp://serial", false,
         ""},
        {"prefixes compare case-sensitively", "/Serial/list", false, ""},
        {"a path shorter than the prefix", "/seria", false, ""},
    };
    for (const MatchCase& row : cases) {
        SCOPED_TRACE(row.description);
        // before is read per row because serial.calls() accumulates across every request made to
        // this engine.
        size_t before = serial.calls().size();
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(getRequest(row.target)));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
        auto calls = serial.calls();
        if (row.reachesSerial) {
            EXPECT_EQ(response.status, 200);
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().path, row.path);
        } else {
            EXPECT_EQ(response.status, 404);
            EXPECT_EQ(calls.size(), before);
        }
    }
}

// For a GET the query is split into variables before the handler runs, while requestText still
// holds the request line untouched.
TEST(DispatchMatching, VariablesOfAGetAreParsedBeforeTheCall) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/p/x?a=1&b=two+words")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].variableCount, 2);
    // The '+' in "two+words" arrives as a space, so values are decoded before the handler sees
    // them.
    EXPECT_EQ(calls[0].variables, (std::vector<std::pair<std::string, std::string>>{
                                      {"a", "1"}, {"b", "two words"}}));
    EXPECT_TRUE(calls[0].payloadNull);
    // rfind(..., 0) == 0 is a prefix test: the raw request still begins with the original line,
    // '+' and query included, so splitting the variables did not rewrite it.
    EXPECT_EQ(calls[0].requestText.rfind("GET /p/x?a=1&b=two+words HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(calls[0].requestText.substr(calls[0].requestText.size() - 4), "\r\n\r\n")
        << "the request text ends just after the blank line";
    // The output area is expected to be larger than 130000 bytes.
    EXPECT_GT(calls[0].dataBytes, 130000) << "the output area is the rest of the I/O buffer";
}

TEST(DispatchMatching, DecliningHandlersFallThroughInTableOrder) {
    EngineHarness engine;
    // declines is registered for both "se" and "serialx". After "/serial/list" its single call
    // comes from "se", which is tried before "serial" accepts.
    RecordingRoute declines;
    // Returning 0 is how a handler declines; dispatch then tries the next matching route in
    // registration order.
    declines.answer = [](HandlerCall*) -> uint32_t { return 0; };
    RecordingRoute accepts;
    engine.addRecordingRoute("se", declines);
    engine.addRecordingRoute("serial", accepts);
    engine.addRecordingRoute("serialx", declines);
    ASSERT_TRUE(engine.start());

    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/serial/list")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok") << "the second matching route answers";
    EXPECT_EQ(declines.calls().size(), 1u) << "the route after the accepting one is not asked";

    RawClient other(engine.port());
    // "/sex" matches only "se". Once that route declines, no route is left, so the request falls
    // to file serving.
    ASSERT_TRUE(other.send(getRequest("/sex")));
    ASSERT_EQ(other.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 404) << "only declining handlers: served as a file";
    EXPECT_EQ(response.body, kNotFoundBody);
    EXPECT_TRUE(other.waitForClose()) << "a 404 closes the connection";
}

// ---------------------------------------------------------------- results

struct ResultCase {
    const char* description;
    std::function<uint32_t(HandlerCall*)> answer;
    // Placed in the request line, so a row can check how an HTTP/1.0 request changes the answer.
    std::string version = "HTTP/1.1";
    // Expected on the wire:
    int status = 200;
    std::string body;
    bool chunked = false;
    std::optional<std::string> contentLength;  // nullopt = no such line
    bool closes = false;
    // The head's connection word when it differs from what happens: a
    // stream's head goes out before its end decides to close.
    std::optional<std::string> word;
    std::optional<std::string> rawAnswer;      // the whole bytes, when the head is not ours
    // How many final-notice calls (dataBytes == -1) the route must have recorded once the
    // connection is over.
    int finalNotices = 0;
};

// The block comes from malloc because the CONN_OWNS_BUFFER row hands it over with the answer
// instead of keeping it.
char* heapText(const std::string& text) {
    char* block = static_cast<char*>(malloc(text.size() + 1));
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

// A stream that delivers `blocks` more blocks of `size` bytes each, then ends.
std::function<uint32_t(HandlerCall*)> streamOf(uint32_t flags, int blocks, int size) {
    // The counter lives in a shared_ptr so every copy of the returned std::function shares one
    // count; the lambda captures by value, and copies are made when a row's answer is assigned to
    // a route.
    auto left = std::make_shared<int>(blocks);
    return [=](HandlerCall* call) -> uint32_t {
        // Only the main call carries requestText; the later stream calls come with it null, which
        // is how the lambda tells them apart.
        if (call->requestText != nullptr) {  // the main call
            *left = blocks;
            std::memset(call->buffer, 'm', 5);
            call->dataBytes = 5;
            return flags;
        }
        // A dataBytes of -1 marks the final notice. Answering 0 there sends nothing further.
        if (call->dataBytes == -1) return 0;  // the final notice
        // Post-decrement trace with blocks = 2: the first two further calls see 2 and 1 and
        // deliver, and the third sees 0 and ends the stream. With blocks = 0 the first further
        // call ends it at once.
        if ((*left)-- <= 0) return 0;
        std::memset(call->buffer, 's', static_cast<size_t>(size));
        call->dataBytes = size;
        return CONN_STREAM;
    };
}

std::vector<ResultCase> resultCases() {
    return {
        {.description = "CONN_FROM_BUFFER: the bytes with their length, kept alive",
         .answer = [](HandlerCall* c) { return answerText(c, "hello"); },
         .body = "hello", .contentLength = "5"},
        {.description = "an empty in-memory body still announces Content-Length 0",
         .answer = [](HandlerCall* c) { return answerText(c, ""); },
         .body = "", .contentLength = "0"},
        {.description = "a status above 499 closes after the answer",
         .answer = [](HandlerCall* c) {
             // The status is set on the connection before the body is written. The 500 and 499
             // rows that follow pin the boundary: 500 and above close, 499 stays open.
             c->connection->statusCode = 503;
             return answerText(c, "busy");
         },
         .status = 503, .body = "busy", .contentLength = "4", .closes = true},
        {.description = "500 closes too",
         .answer = [](HandlerCall* c) {
             c->connection->statusCode = 500;
             return answerText(c, "x");
         },
         .status = 500, .body = "x", .contentLength = "1", .closes = true},
        {.description = "499 does not close",
         .answer = [](HandlerCall* c) {
             c->connection->statusCode = 499;
             return answerText(c, "x");
         },
         .status = 499, .body = "x", .contentLength = "1"},
        {.description = "CONN_CLOSE from the handler closes",
         .answer = [](HandlerCall* c) { return answerText(c, "bye") | CONN_CLOSE; },
         .body = "bye", .contentLength = "3", .closes = true},
        {.description = "CONN_REDIRECT: the fixed 301 answer with the handler's location",
         .answer = [](HandlerCall* c) -> uint32_t {
             // With CONN_REDIRECT the buffer holds the location, not a body. The expected bytes
             // place it in a fixed 301 head with no body and a close.
             std::strcpy(c->buffer, "/new/place?x=1");
             return CONN_REDIRECT;
         },
         .closes = true,
         .rawAnswer = "HTTP/1.1 301 Moved Permanently\r\nServer: Corvane\r\n"
                      "Location: /new/place?x=1\r\n\r\n"},
        {.description = "CONN_NO_HEADER: the handler's bytes are the whole answer",
         .answer = [](HandlerCall* c) {
             // With CONN_NO_HEADER the handler writes its own status line and headers, so the wire
             // must carry exactly these bytes and no head added by the engine.
             return answerText(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw") |
                    CONN_NO_HEADER;
         },
         .rawAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw"},
        {.description = "CONN_OWNS_BUFFER: a heap block of the handler's is sent and freed",
         .answer = [](HandlerCall* c) -> uint32_t {
             // The handler replaces call->buffer with its own block; all 200000 bytes must arrive
             // with Content-Length 200000.
             c->buffer = heapText(std::string(200000, 'h'));
             c->dataBytes = 200000;
             return CONN_FROM_BUFFER | CONN_OWNS_BUFFER;
         },
         .body = std::string(200000, 'h'), .contentLength = "200000"},
        {.description = "contentBytes announces the total length",
         .answer = [](HandlerCall* c) {
             uint32_t flags = answerText(c, "abc");
             // contentBytes is set after answerText; the row expects the announced length to read
             // 3.
             c->contentBytes = 3;
             return flags;
         },
         .body = "abc", .contentLength = "3"},
        {.description = "a chunked in-memory body: one chunk and the last chunk",
         .answer = [](HandlerCall* c) { return answerText(c, std::string(171, 'c')) | CONN_CHUNKED; },
         .body = std::string(171, 'c'), .chunked = true},
        {.description = "HTTP/1.0 is never answered chunked",
         .answer = [](HandlerCall* c) { return answerText(c, "plain") | CONN_CHUNKED; },
         .version = "HTTP/1.0", .body = "plain", .contentLength = "5"},
        {.description = "a chunked stream: blocks as chunks, then closed with a notice",
         .answer = streamOf(CONN_STREAM | CONN_CHUNKED, 2, 300),
         .body = "mmmmm" + std::string(600, 's'), .chunked = true, .closes = true, .word = "keep-alive",
         .finalNotices = 1},
        {.description = "an unchunked stream: no length, ends with the connection",
         .answer = streamOf(CONN_STREAM, 3, 1000),
         .body = "mmmmm" + std::string(3000, 's'), .closes = true, .word = "keep-alive", .finalNotices = 1},
        {.description = "a stream that ends at its first further call",
         .answer = streamOf(CONN_STREAM | CONN_CHUNKED, 0, 0),
         .body = "mmmmm", .chunked = true, .closes = true, .word = "keep-alive", .finalNotices = 1},
        {.description = "CONN_NOTIFY_CLOSE with CONN_CLOSE: the handler hears the close",
         .answer = [](HandlerCall* c) -> uint32_t {
             // The notice call must not answer again; this row expects exactly one notice because
             // CONN_CLOSE is set together with CONN_NOTIFY_CLOSE.
             if (c->dataBytes == -1) return 0;
             return answerText(c, "n") | CONN_NOTIFY_CLOSE | CONN_CLOSE;
         },
         .body = "n", .contentLength = "1", .closes = true, .finalNotices = 1},
        {.description = "CONN_NOTIFY_CLOSE without CONN_CLOSE: no notice",
         .answer = [](HandlerCall* c) -> uint32_t {
             if (c->dataBytes == -1) return 0;
             return answerText(c, "n") | CONN_NOTIFY_CLOSE;
         },
         .body = "n", .contentLength = "1"},
        {.description = "a result without a content source: dropped without an answer",
         .answer = [](HandlerCall*) -> uint32_t { return CONN_CLOSE; },
         .closes = true, .rawAnswer = ""},
    };
}

// Each row gets its own engine, so one row's closed connection, stream state or notice cannot leak
// into the next.
TEST(DispatchResults, Table) {
    for (const ResultCase& row : resultCases()) {
        SCOPED_TRACE(row.description);
        EngineHarness engine;
        RecordingRoute route;
        route.answer = row.answer;
        engine.addRecordingRoute("p", route);
        ASSERT_TRUE(engine.start());
        RawClient client(engine.port());
        ASSERT_TRUE(client.send(getRequest("/p/r", "", row.version)));
        // Raw rows are read as bytes rather than parsed. Closing rows read until the peer closes;
        // the others read exactly the expected length, because a kept-alive connection gives no
        // end to wait for.
        if (row.rawAnswer) {
            std::string received;
            EXPECT_TRUE(row.closes ? client.waitForClose(3000, &received)
                                   : client.readBytes(row.rawAnswer->size(), received));
            EXPECT_EQ(received, *row.rawAnswer);
        } else {
            HttpResponse response;
            ASSERT_EQ(client.readResponse(response, 5000), ReadOutcome::Complete);
            EXPECT_EQ(response.status, row.status);
            // Uses == rather than EXPECT_EQ so that a mismatch on a 200000-byte body prints only
            // its size.
            EXPECT_TRUE(response.body == row.body)
                << "body of " << response.body.size() << " bytes differs";
            EXPECT_EQ(response.chunked, row.chunked);
            EXPECT_EQ(response.header("Content-Length"), row.contentLength);
            EXPECT_EQ(response.headerCount("Transfer-Encoding"), row.chunked ? 1 : 0);
            // word overrides the expectation for streams, whose head says keep-alive before the
            // stream's end decides to close.
            EXPECT_EQ(response.header("Connection"),
                      row.word ? *row.word : (row.closes ? "close" : "keep-alive"));
            // The 171-byte chunked row exists for this check: 171 is hex ab, so its size line must
            // read "ab" and not "AB".
            for (const std::string& line : response.chunkSizeLines) {
                EXPECT_EQ(line.find_first_of("ABCDEF"), std::string::npos)
                    << "in-memory chunk sizes are lower-case hex: " << line;
            }
            if (row.closes) {
                EXPECT_TRUE(client.waitForClose()) << "the connection must close";
            } else {
                // The connection must see no close within 150 ms.
                EXPECT_TRUE(client.staysQuiet(150)) << "the connection must stay open";
            }
        }
        // A notice can arrive after the response bytes. waitUntil polls up to 2000 ms for the
        // expected count, and the 50 ms pause with a second check catches an extra notice that
        // arrives late.
        EXPECT_TRUE(waitUntil([&] {
            return route.count(HandlerSnapshot::FinalNotice) == row.finalNotices;
        }, 2000));
        usleep(50000);
        EXPECT_EQ(route.count(HandlerSnapshot::FinalNotice), row.finalNotices);
        if (row.finalNotices > 0) {
            for (const auto& call : route.calls()) {
                if (call.kind == HandlerSnapshot::FinalNotice) {
                    // The notice must still see the request path, with its leading slash already
                    // skipped, so it runs before the path's storage is released.
                    EXPECT_EQ(call.requestPath, "p/r") << "the notice comes before the path is freed";
                }
            }
        }
        // An empty rawAnswer marks the result with no content source; besides closing silently,
        // the engine must log this line.
        if (row.rawAnswer && row.rawAnswer->empty()) {
            EXPECT_TRUE(engine.waitForLog("Invalid data flag specified\n"));
        }
    }
}

// ---------------------------------------------------------------- events

std::mutex eventMutex;
// Written from the engine's event callback and read by the test, so every push holds eventMutex.
std::vector<std::string> events;

// Records "prefix:event" for every event. It returns 1 only for the start event of route "off",
// which makes that route refuse to start; every other call returns 0.
int32_t recordEvent(int32_t event, UrlRoute* route, ServerContext*) {
    std::lock_guard<std::mutex> hold(eventMutex);
    events.push_back(std::string(route->prefix) + ":" + std::to_string(event));
    return std::string(route->prefix) == "off" && event == ROUTE_EVENT_START ? 1 : 0;
}

TEST(DispatchEvents, StartAndStopNoticesAndARouteThatRefusesToStart) {
    // events is global, so it is cleared before this test's engine produces any entries.
    events.clear();
    EngineHarness engine;
    RecordingRoute off;
    RecordingRoute on;
    engine.addRoute("off", &RecordingRoute::handle, &off, &recordEvent);
    engine.addRoute("on", &RecordingRoute::handle, &on, &recordEvent);
    ASSERT_TRUE(engine.start());
    // Both routes hear the start event in registration order, and "off" hears it even though it
    // refuses.
    EXPECT_EQ(events, (std::vector<std::string>{"off:0", "on:0"}));

    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/off/x")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    // The refused route gets no calls, so the request falls to file serving.
    EXPECT_EQ(response.status, 404) << "a route whose start failed answers nothing";
    EXPECT_EQ(off.calls().size(), 0u);
    RawClient second(engine.port());
    ASSERT_TRUE(second.send(getRequest("/on/x")));
    ASSERT_EQ(second.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");

    engine.stop();
    // "off" is missing from the stop events because its start failed and it no longer has a
    // handler.
    EXPECT_EQ(events, (std::vector<std::string>{"off:0", "on:0", "on:1"}))
        << "only routes that still have a handler hear the stop";
}

}  // namespace
