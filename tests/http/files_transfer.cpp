// File bodies on the wire: large files byte for byte, a file that shrinks
// while it is sent, clients that stop reading or leave in the middle, and
// requests pipelined behind a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "tests/support/engine_harness.h"
#include "tests/support/files_fixture.h"

namespace {

using quarvel_test::EngineHarness;
using quarvel_test::getRequest;
using quarvel_test::HttpResponse;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;
using quarvel_test::RecordingRoute;

constexpr size_t kLarge = 5 * 1024 * 1024;
// Larger than what loopback socket buffers hold, so a client that does not
// read really stalls the sender.
constexpr size_t kHuge = 12 * 1024 * 1024;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    int64_t deadline = quarvel_test::monotonicMs() + timeoutMs;
    while (!condition()) {
        if (quarvel_test::monotonicMs() > deadline) return false;
        usleep(10000);
    }
    return true;
}

TEST(FileTransfer, LargeFilesArriveByteForByte) {
    struct Case {
        const char* range;  // null = whole file
        size_t start;
        int status;
        const char* fault;
    };
    const Case cases[] = {
        {nullptr, 0, 200, "a 5 MiB file must arrive unchanged"},
        {"bytes=3000001-", 3000001, 206, "a range inside a large file starts at its byte"},
        {nullptr, 0, 200, "the same connection serves the file again"},
    };
    std::string content = quarvel_test::patternBytes(kLarge);
    EngineHarness engine;
    engine.writeFile("large.bin", content);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        ASSERT_TRUE(client.send(getRequest("/large.bin", extra)));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response, 20000), ReadOutcome::Complete);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(kLarge - c.start));
        ASSERT_EQ(response.body.size(), kLarge - c.start);
        EXPECT_TRUE(response.body == content.substr(c.start)) << "the content differs";
    }
}

TEST(FileTransfer, EverySizeArrivesWhateverTheReceiverTakes) {
    // Small contents leave with their head, medium ones by sendfile behind
    // it, those larger than the output area block by block. A small receive
    // buffer makes the first send partial, so the rest goes the loop's way
    // (slowly: a few KiB per round trip, hence only a few sizes).
    struct Case {
        size_t size;
        int receiveBuffer;  // 0 = the system's default
    };
    const Case cases[] = {
        {1, 0},      {1000, 0},   {16383, 0},    {16384, 0},     {100000, 0},    {130000, 0},
        {131072, 0}, {400000, 0}, {16384, 8192}, {100000, 8192}, {131072, 8192},
    };
    EngineHarness engine;
    for (const Case& c : cases) {
        engine.writeFile("f" + std::to_string(c.size), quarvel_test::patternBytes(c.size));
    }
    ASSERT_TRUE(engine.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, receive buffer " +
                     std::to_string(c.receiveBuffer));
        RawClient client(engine.port());
        if (c.receiveBuffer != 0) client.setReceiveBuffer(c.receiveBuffer);
        for (int round = 0; round < 2; ++round) {  // a fresh and a kept-alive connection
            ASSERT_TRUE(client.send(getRequest("/f" + std::to_string(c.size))));
            HttpResponse response;
            ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
            EXPECT_EQ(response.header("Content-Length"), std::to_string(c.size));
            EXPECT_TRUE(response.body == quarvel_test::patternBytes(c.size)) << "content differs";
        }
    }
}

TEST(FileTransfer, ShrunkFileIsCompletedWithZeros) {
    std::string content = quarvel_test::patternBytes(kHuge);
    EngineHarness engine;
    engine.writeFile("shrink.bin", content);
    ASSERT_TRUE(engine.start());
    // The client reads nothing until the file has shrunk: the engine cannot
    // get further than the socket buffers take, far less than the file.
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/shrink.bin")));
    pollfd waiter{client.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&waiter, 1, 3000), 1) << "no head arrived";
    ASSERT_EQ(truncate((engine.webRoot() + "/shrink.bin").c_str(), 100), 0);
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response, 30000), ReadOutcome::Complete);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(kHuge));
    ASSERT_EQ(response.body.size(), kHuge) << "the announced length must be kept";
    EXPECT_EQ(response.body.substr(0, 100), content.substr(0, 100));
    // What sendfile had queued before the truncation shares its pages with
    // the page cache, and truncation zeroes some of them in place (the part
    // of a large folio beyond the new end) but merely drops others. So a
    // byte queued before the shrink may arrive as the file's or as zero, in
    // any mix; never as anything else.
    size_t foreign = 0;
    while (foreign < kHuge &&
           (response.body[foreign] == content[foreign] || response.body[foreign] == '\0')) {
        ++foreign;
    }
    EXPECT_EQ(foreign, kHuge) << "byte " << foreign << " is neither the file's nor zero";
    EXPECT_EQ(response.body.find_first_not_of('\0', kHuge - 65536), std::string::npos)
        << "the file was sent whole before it shrank";
    ASSERT_TRUE(client.send(getRequest("/shrink.bin")));
    HttpResponse again;
    ASSERT_EQ(client.readResponse(again), ReadOutcome::Complete)
        << "a zero-filled answer must end cleanly";
    EXPECT_EQ(again.body, content.substr(0, 100));
}

TEST(FileTransfer, GrownFileIsSentOnlyToItsAnnouncedLength) {
    std::string content = quarvel_test::patternBytes(kHuge);
    EngineHarness engine;
    engine.writeFile("grow.bin", content);
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/grow.bin")));
    pollfd waiter{client.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&waiter, 1, 3000), 1) << "no head arrived";
    FILE* file = fopen((engine.webRoot() + "/grow.bin").c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::string extra(1 << 20, 'x');
    ASSERT_EQ(fwrite(extra.data(), 1, extra.size(), file), extra.size());
    fclose(file);
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response, 30000), ReadOutcome::Complete);
    ASSERT_EQ(response.body.size(), kHuge);
    EXPECT_TRUE(response.body == content) << "bytes the file gained must not be sent";
    ASSERT_TRUE(client.send(getRequest("/grow.bin")));
    HttpResponse again;
    ASSERT_EQ(client.readResponse(again, 30000), ReadOutcome::Complete)
        << "extra bytes would be read as the start of the next response";
    EXPECT_EQ(again.body.size(), kHuge + extra.size());
}

// The empty file's head is composed in one loop step and sent in the next;
// another client's handler, in the same step, makes the file grow between.
TEST(FileTransfer, AnEmptyFileIsFollowedByNothingWhenItGrows) {
    EngineHarness engine;
    RecordingRoute route;
    engine.writeFile("empty.txt", "");
    std::string path = engine.webRoot() + "/empty.txt";
    route.answer = [&](HandlerCall* call) {
        FILE* file = fopen(path.c_str(), "ab");
        if (file != nullptr) {
            fputs("grown", file);
            fclose(file);
        }
        return quarvel_test::answerText(call, "ok");
    };
    engine.addRecordingRoute("grow", route);
    ASSERT_TRUE(engine.start());
    RawClient reader(engine.port());  // the lower slot: its step runs first
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 1; }, 3000));
    RawClient grower(engine.port());
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 2; }, 3000));
    engine.withLoopPaused([&] {
        ASSERT_TRUE(reader.send(getRequest("/empty.txt")));
        ASSERT_TRUE(grower.send(getRequest("/grow")));
    });
    HttpResponse response;
    ASSERT_EQ(reader.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.header("Content-Length"), "0");
    EXPECT_EQ(response.body, "");
    ASSERT_EQ(grower.readResponse(response), ReadOutcome::Complete);
    ASSERT_TRUE(reader.send(getRequest("/empty.txt")));
    ASSERT_EQ(reader.readResponse(response), ReadOutcome::Complete)
        << "bytes after the empty answer would be read as the next one's start";
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "grown");
}

TEST(FileTransfer, StalledReaderDoesNotHoldUpOthersAndExpires) {
    EngineHarness engine;
    engine.writeFile("huge.bin", quarvel_test::patternBytes(kHuge));
    engine.writeFile("small.txt", "small");
    engine.server.inactivityTimeout = 1;
    ASSERT_TRUE(engine.start());
    RawClient stalled(engine.port());
    ASSERT_TRUE(stalled.send(getRequest("/huge.bin")));
    pollfd waiter{stalled.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&waiter, 1, 3000), 1) << "no head arrived";
    {
        RawClient other(engine.port());
        ASSERT_TRUE(other.send(getRequest("/small.txt")));
        HttpResponse response;
        ASSERT_EQ(other.readResponse(response, 1000), ReadOutcome::Complete)
            << "a client that does not read held up another";
        EXPECT_EQ(response.body, "small");
    }
    EXPECT_TRUE(engine.waitForLog("Http socket expired", 6000))
        << "the stalled client's slot must expire after the inactivity timeout";
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }, 3000));
}

TEST(FileTransfer, ClientLeavingMidFileFreesItsSlotAndFile) {
    struct Case {
        bool reset;  // leave with an RST instead of a FIN
        const char* fault;
    };
    const Case cases[] = {
        {false, "a client closing in the middle of a file"},
        {true, "a client resetting in the middle of a file"},
    };
    EngineHarness engine;
    engine.writeFile("huge.bin", quarvel_test::patternBytes(kHuge));
    engine.writeFile("small.txt", "small");
    ASSERT_TRUE(engine.start());
    int baseline = quarvel_test::countOpenFds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        {
            RawClient leaving(engine.port());
            ASSERT_TRUE(leaving.send(getRequest("/huge.bin")));
            std::string some;
            ASSERT_TRUE(leaving.readBytes(200000, some, 5000));
            if (c.reset) leaving.abort();
        }
        quarvel_test::Exchange got =
            quarvel_test::exchange(engine.port(), getRequest("/small.txt"));
        EXPECT_EQ(got.response.body, "small") << "the next client was not served";
        EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }, 5000))
            << "the slot of the client that left was not freed";
        EXPECT_TRUE(waitUntil([&] { return quarvel_test::countOpenFds() == baseline; }, 3000))
            << "the file of the abandoned answer stayed open";
    }
}

TEST(FileTransfer, PipelinedRequestsFollowAFile) {
    std::string large = quarvel_test::patternBytes(100000);
    EngineHarness engine;
    engine.writeFile("first.bin", large);
    engine.writeFile("second.txt", "second");
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/first.bin") + getRequest("/second.txt") +
                            getRequest("/first.bin", "Range: bytes=99990-\r\n")));
    HttpResponse first, second, third;
    ASSERT_EQ(client.readResponse(first), ReadOutcome::Complete);
    EXPECT_TRUE(first.body == large) << "the file's first block overwrote the waiting requests";
    ASSERT_EQ(client.readResponse(second), ReadOutcome::Complete);
    EXPECT_EQ(second.body, "second");
    ASSERT_EQ(client.readResponse(third), ReadOutcome::Complete);
    EXPECT_EQ(third.status, 206);
    EXPECT_EQ(third.body, large.substr(99990));
}

}  // namespace
