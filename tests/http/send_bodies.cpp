// Body transmission on the wire: partial sends with chunk framing, streams
// that have nothing yet, chunked files, the send-rate limit, files that
// shrink under a response, and tags expanded across file blocks.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "http/send.h"
#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

// A reader that takes its time makes the engine's sends partial.
TEST(SendBodies, APartlySentChunkKeepsOneSizeLine) {
    EngineHarness engine;
    RecordingRoute route;
    // 1 << 20 is 1048576 bytes, 0x100000 in hex, which is why the one expected size line reads
    // "100000".
    const int32_t size = 1 << 20;
    route.answer = [&](HandlerCall* call) -> uint32_t {
        char* block = static_cast<char*>(malloc(size));
        // The pattern repeats every 23 bytes, which no power of two is a multiple of, so a block
        // sent twice or skipped at such a size breaks the byte check below.
        for (int32_t i = 0; i < size; ++i) block[i] = static_cast<char>('A' + i % 23);
        call->buffer = block;
        call->dataBytes = size;
        // The block comes from malloc and is not freed here; with CONN_OWNS_BUFFER set, the test
        // leaves it to the connection.
        return CONN_FROM_BUFFER | CONN_OWNS_BUFFER | CONN_CHUNKED;
    };
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    RawClient client;
    // A small receive buffer keeps the client's window small. It is set before connect so the
    // handshake already uses it.
    client.setReceiveBuffer(8192);
    ASSERT_TRUE(client.connect(engine.port()));
    ASSERT_TRUE(client.send(getRequest("/p")));
    usleep(200000);  // let the socket buffers fill, so that sends come out short
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
    // The whole megabyte must come as one size line followed by the terminating "0"; a short send
    // that restarted the chunk framing would add size lines.
    EXPECT_EQ(response.chunkSizeLines, (std::vector<std::string>{"100000", "0"}));
    ASSERT_EQ(response.body.size(), static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
        ASSERT_EQ(response.body[i], static_cast<char>('A' + i % 23)) << "at byte " << i;
    }
    EXPECT_EQ(response.header("Connection"), "keep-alive");
    // A second request on the same socket shows that the chunked answer ended cleanly and the
    // connection was kept.
    ASSERT_TRUE(client.send(getRequest("/p")));
    ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete)
        << "a chunked in-memory answer keeps the connection";
}

TEST(SendBodies, AStreamWithNothingYetIsAskedAgain) {
    EngineHarness engine;
    RecordingRoute route;
    int calls = 0;
    route.answer = [&](HandlerCall* call) -> uint32_t {
        // A dataBytes of -1 is the final notice and needs no answer.
        if (call->dataBytes == -1) return 0;
        // Only the first call carries requestText; it opens a chunked stream with no data yet and
        // resets the counter.
        if (call->requestText != nullptr) {
            calls = 0;
            call->dataBytes = 0;
            return CONN_STREAM | CONN_CHUNKED;
        }
        ++calls;
        // Calls 1 to 4 return CONN_STREAM with 0 bytes, so the engine must ask again without
        // writing anything.
        if (calls < 5) {  // nothing yet
            call->dataBytes = 0;
            return CONN_STREAM;
        }
        if (calls == 5) {
            // The fifth call writes into the buffer the engine hands in.
            std::memcpy(call->buffer, "late", 4);
            call->dataBytes = 4;
            return CONN_STREAM;
        }
        // The sixth call returns 0, which ends the stream and with it the chunked body.
        return 0;
    };
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/p")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "late");
    EXPECT_EQ(response.chunkSizeLines, (std::vector<std::string>{"4", "0"}))
        << "an empty block must not become a chunk";
    EXPECT_TRUE(client.waitForClose()) << "a stream always closes at its end";
}

TEST(SendBodies, AChunkedFileHasUpperCaseSizeLines) {
    EngineHarness engine;
    // 171 is 0xAB, so the size line checks that hex letters come out upper case.
    std::string content(171, 'f');
    engine.writeFile("data.bin", content);
    RecordingRoute route;
    route.answer = [](HandlerCall* call) -> uint32_t {
        // With CONN_FROM_FILE the buffer returns a file name, here the file written above.
        std::strcpy(call->buffer, "data.bin");
        return CONN_FROM_FILE | CONN_CHUNKED;
    };
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/p")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, content);
    EXPECT_EQ(response.chunkSizeLines, (std::vector<std::string>{"AB", "0"}));
    // A chunked file answer must carry no Content-Length.
    EXPECT_EQ(response.header("Content-Length"), std::nullopt);
}

// With a send-rate limit the response pauses in steps of a second; while it
// pauses the file shrinks, and the announced length is completed with zeros.
TEST(SendBodies, AThrottledFileThatShrinksIsCompletedWithZeros) {
    EngineHarness engine;
    const size_t size = 300000;
    std::string content(size, '\0');
    // A period of 26 lets the prefix match below find where the sent bytes stop following the old
    // content.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    engine.writeFile("shrinks.txt", content);
    // 300000 bytes are about 293 KiB, close to three seconds at this limit if the whole length
    // were sent at it.
    engine.server.maxSendRate = 100;  // KiB/s
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    int64_t started = monotonicMs();
    ASSERT_TRUE(client.send(getRequest("/shrinks.txt")));
    // The first 20 bytes show the answer, with its Content-Length, is under way before the file
    // shrinks; they stay in the client for readResponse.
    ASSERT_TRUE(client.waitForBytes(20));
    // The file drops to 100 bytes while the throttled response is still being sent.
    std::filesystem::resize_file(engine.webRoot() + "/shrinks.txt", 100);
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
    int64_t took = monotonicMs() - started;
    EXPECT_EQ(response.header("Content-Length"), "300000");
    const std::string& body = response.body;
    ASSERT_EQ(body.size(), size) << "the announced length must be completed";
    size_t kept = 0;
    while (kept < size && body[kept] == content[kept]) ++kept;
    // Blocks read before the file shrank are sent as they were read.
    EXPECT_GE(kept, 100u);
    EXPECT_LT(kept, size) << "the file shrank, yet the whole old content came";
    EXPECT_EQ(body.find_first_not_of('\0', kept), std::string::npos) << "then only zeros";
    EXPECT_GE(took, 1500) << "the send-rate limit did not pause the response";
    EXPECT_LE(took, 9000);
}

// A tag whose closing "$$" lies in the next block is carried over and
// expanded at the start of that block.
int32_t tagValue(TagRequest* request) {
    // Any other name returns -1, which leaves its tag as it stands.
    if (std::string(request->tagName) != "who") return -1;
    // The value is written with no terminator; the return value gives its length.
    std::memcpy(request->output, "Ann", 3);
    return 3;
}

TEST(SendBodies, ATagAcrossABlockBoundaryIsExpanded) {
    EngineHarness engine;
    engine.server.tagCallback = &tagValue;
    // 131070 dots put the first tag's opening "$$" at offsets 131070 and 131071, ending right at
    // offset 131072.
    std::string page(131070, '.');
    page += "$$who$$ and $$who$$ end";
    engine.writeFile("page.html", page);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/page.html")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    // Content-Length is the size of the unexpanded page, and the body still has that size although
    // each 7-byte "$$who$$" became the 3-byte "Ann".
    EXPECT_EQ(response.header("Content-Length"), std::to_string(page.size()));
    ASSERT_EQ(response.body.size(), page.size());
    // The expanded text is 8 bytes shorter than the page. Only it is compared, and the last check
    // makes sure no "$$" is left anywhere in the body.
    std::string expanded = std::string(131070, '.') + "Ann and Ann end";
    EXPECT_EQ(response.body.substr(0, expanded.size()) == expanded, true)
        << "around the boundary: " << response.body.substr(131060, 40);
    EXPECT_EQ(response.body.find("$$"), std::string::npos);
}

}  // namespace
