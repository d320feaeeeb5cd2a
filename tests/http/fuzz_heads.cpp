// A few hundred random and mutated request heads thrown at a live engine.
// Whatever they do to their own connections, the engine must keep serving,
// free every slot and leak no descriptor. The generator is seeded, so a
// failure repeats.
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

const std::vector<std::string> kSeeds = {
    "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /p/a?x=1&y=%41 HTTP/1.1\r\nConnection: close\r\nRange: bytes=5-\r\n\r\n",
    "POST /p/form HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2",
    "POST /p/up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
    "Content-Length: 20\r\n\r\n--zz\r\n\r\nbody--zz--",
    "GET /rtsp://h/p/x RTSP/1.0\r\nCSeq: 3\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n",
    "GET /../../etc/passwd HTTP/1.0\r\nAuthorization: Basic Zm9vOmJhcg==\r\n\r\n",
};

const std::vector<std::string> kFragments = {
    "\r\n", "\r\n\r\n", "\r", "\n", " ", "HTTP/1.", "RTSP/1.", "Content-Length: ",
    "Content-Length: -1", "Content-Length: 99999999999", "Range: bytes=", "%", "%%", "?", "&",
    "=", "$$", "..", "//", "\0", "\xff", "Connection: ", "close", "Keep-Alive",
    "Content-Type: multipart/form-data; boundary=", "; filename=", "GET ", "POST ",
};

std::string mutate(std::mt19937& random, std::string text) {
    std::uniform_int_distribution<int> kind(0, 5);
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (kind(random)) {
            case 0:  // flip a byte
                if (!text.empty()) text[at % text.size()] = static_cast<char>(random());
                break;
            case 1:  // insert a fragment
                text.insert(at, kFragments[random() % kFragments.size()]);
                break;
            case 2:  // cut the text
                text.resize(at);
                break;
            case 3:  // delete a run
                if (at < text.size()) text.erase(at, 1 + random() % 8);
                break;
            case 4:  // repeat a run
                if (at < text.size()) text.insert(at, text.substr(at, 1 + random() % 40));
                break;
            default:  // a long run of one character
                text.insert(at, std::string(random() % 700, static_cast<char>(random())));
                break;
        }
    }
    return text;
}

std::string randomBytes(std::mt19937& random) {
    std::string text(random() % 600, '\0');
    for (char& c : text) c = static_cast<char>(random());
    if (random() % 2) text += "\r\n\r\n";
    return text;
}

TEST(FuzzHeads, TheEngineSurvivesAndLeaksNothing) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.inactivityTimeout = 2;
    ASSERT_TRUE(engine.start());
    // The first accept allocates the slot's buffer. The warm-up is answered
    // before it closes, so the engine has surely accepted it and the count
    // below cannot include its socket.
    RawClient warmUp(engine.port());
    ASSERT_TRUE(warmUp.send(getRequest("/p/warm")));
    HttpResponse warmResponse;
    ASSERT_EQ(warmUp.readResponse(warmResponse), ReadOutcome::Complete);
    warmUp.close();
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }));
    const int fdsBefore = countOpenFds();

    std::mt19937 random(20240229);
    for (int i = 0; i < 400; ++i) {
        std::string bytes = i % 4 == 0 ? randomBytes(random)
                                       : mutate(random, kSeeds[random() % kSeeds.size()]);
        SCOPED_TRACE("case " + std::to_string(i));
        RawClient client(engine.port());
        ASSERT_TRUE(client.connected());
        if (i % 7 == 0) {
            client.sendByteByByte(bytes.substr(0, 64), 0);
            client.send(bytes.size() > 64 ? bytes.substr(64) : "", 500);
        } else {
            client.send(bytes, 500);
        }
        std::string ignored;
        client.waitForClose(30, &ignored);
        if (i % 5 == 0) {
            client.abort();
        } else {
            client.close();
        }
    }
    RawClient normal(engine.port());
    ASSERT_TRUE(normal.send(getRequest("/p/still")));
    HttpResponse response;
    ASSERT_EQ(normal.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
    normal.close();
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }, 8000))
        << "every fuzzed connection must end (closed or expired)";
    EXPECT_TRUE(waitUntil([&] { return countOpenFds() == fdsBefore; }, 3000))
        << "descriptors before " << fdsBefore << ", after " << countOpenFds();
}

}  // namespace
