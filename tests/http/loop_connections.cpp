// The connection loop over real loopback sockets: the 32 slots and the
// denial of the 33rd client, expiry, sockets closed behind the engine's back,
// descriptors above 1023, and clients that vanish mid-response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

TEST(LoopSlots, The33rdClientIsDeniedAndAFreedSlotIsReused) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    std::vector<RawClient> clients(32);
    for (RawClient& client : clients) ASSERT_TRUE(client.connect(engine.port()));
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 32; }, 5000))
        << "32 clients must all get a slot (one accept per step)";

    RawClient extra(engine.port());
    std::string received;
    EXPECT_TRUE(extra.waitForClose(3000, &received)) << "a denied client is closed";
    EXPECT_EQ(received, forbiddenAnswer());
    EXPECT_TRUE(engine.waitForLog("] connection denied\n"));
    EXPECT_EQ(engine.countInLog("] IP: "), 32) << "a denied client never takes a slot";

    // Every slot still serves its client.
    for (RawClient& client : clients) ASSERT_TRUE(client.send(getRequest("/p/x")));
    for (RawClient& client : clients) {
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.body, "ok");
    }

    clients[5].close();
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 31; }, 3000));
    RawClient next(engine.port());
    ASSERT_TRUE(next.send(getRequest("/p/again")));
    HttpResponse response;
    ASSERT_EQ(next.readResponse(response), ReadOutcome::Complete)
        << "the freed slot takes the next client";
    EXPECT_EQ(response.status, 200);
}

// The socket the engine served a recorded request on.
int servedSocket(const RecordingRoute& route, const std::string& path) {
    for (const HandlerSnapshot& call : route.calls()) {
        if (call.requestPath == path) return call.socket;
    }
    return 0;
}

// A full table: the slot that has waited longest for its next request on a
// kept-alive connection goes to a newcomer; slots that never had an answer,
// are mid-request or mid-response, or hold part of a next request, never do.
TEST(LoopSlots, TheLongestIdleKeptConnectionMakesRoomForANewcomer) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.writeFile("huge.bin", std::string(12 << 20, 'h'));
    engine.server.headTimeout = 600;  // only eviction may close a slot here
    ASSERT_TRUE(engine.start());
    std::vector<RawClient> clients(32);
    for (RawClient& client : clients) ASSERT_TRUE(client.connect(engine.port()));
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 32; }, 5000));
    RawClient& first = clients[0];   // idle longest
    RawClient& second = clients[1];  // idle next longest
    for (RawClient* idle : {&first, &second}) {
        ASSERT_TRUE(idle->send(getRequest(idle == &first ? "/p/first" : "/p/second")));
        HttpResponse response;
        ASSERT_EQ(idle->readResponse(response), ReadOutcome::Complete);
        usleep(50000);
    }
    // 2..9 never send; 10..19 are mid-head; 20..24 stall a large answer;
    // 25..31 had an answer and have sent part of their next request.
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(clients[i].send("GET /p/partial HTTP/1.1\r\n"));
    for (int i = 20; i < 25; ++i) ASSERT_TRUE(clients[i].send(getRequest("/huge.bin")));
    for (int i = 25; i < 32; ++i) {
        ASSERT_TRUE(clients[i].send(getRequest("/p/kept")));
        HttpResponse response;
        ASSERT_EQ(clients[i].readResponse(response), ReadOutcome::Complete);
        ASSERT_TRUE(clients[i].send("GET /p/next"));
    }
    ASSERT_TRUE(waitUntil([&] { return route.calls().size() == 9; }));

    std::vector<RawClient> newcomers;
    for (RawClient* evicted : {&first, &second}) {
        std::string path = evicted == &first ? "p/first" : "p/second";
        RawClient newcomer(engine.port());
        EXPECT_TRUE(evicted->waitForClose(3000)) << path << " was not evicted";
        EXPECT_TRUE(engine.waitForLog("[" + std::to_string(servedSocket(route, path)) +
                                      "] Idle kept-alive connection closed to make room for a "
                                      "new client\n"));
        EXPECT_TRUE(newcomer.staysQuiet(300)) << "the newcomer must get a slot, not the 403";
        newcomers.push_back(std::move(newcomer));
    }
    RawClient denied(engine.port());
    std::string received;
    EXPECT_TRUE(denied.waitForClose(3000, &received));
    EXPECT_EQ(received, forbiddenAnswer()) << "no slot was idle any more";

    // Everyone else kept the slot and is served.
    for (int i = 2; i < 10; ++i) ASSERT_TRUE(clients[i].send(getRequest("/p/late")));
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(clients[i].send("\r\n"));
    for (int i = 25; i < 32; ++i) ASSERT_TRUE(clients[i].send(" HTTP/1.1\r\n\r\n"));
    for (int i = 2; i < 32; ++i) {
        if (i >= 20 && i < 25) continue;
        SCOPED_TRACE(i);
        HttpResponse response;
        ASSERT_EQ(clients[i].readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.body, "ok");
    }
    for (int i = 20; i < 25; ++i) {
        HttpResponse response;
        ASSERT_EQ(clients[i].readResponse(response, 20000), ReadOutcome::Complete);
        EXPECT_EQ(response.body.size(), 12u << 20);
    }
}

// A head has headTimeout seconds from its first byte: bytes that trickle in
// do not renew it, and after an answer the next head's clock starts at its
// own first byte, however long the connection idled before.
TEST(LoopHeadDeadline, ATricklingHeadIsClosedWhileAPromptOneIsServed) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.headTimeout = 2;
    engine.server.inactivityTimeout =
        600;  // progress would renew it: only the deadline ends a head
    ASSERT_TRUE(engine.start());
    RawClient patient(engine.port());
    ASSERT_TRUE(patient.send(getRequest("/p/one")));
    HttpResponse response;
    ASSERT_EQ(patient.readResponse(response), ReadOutcome::Complete);

    RawClient trickler(engine.port());
    ASSERT_TRUE(trickler.send("GET /p/slow HTTP/1.1\r\nX-Pad: "));
    int64_t firstByte = monotonicMs();
    int64_t closedAfter = -1;
    while (monotonicMs() - firstByte < 8000) {
        if (trickler.waitForClose(250)) {
            closedAfter = monotonicMs() - firstByte;
            break;
        }
        trickler.send("a");
    }
    EXPECT_GE(closedAfter, 1900) << "closed before its time";
    EXPECT_LE(closedAfter, 4500) << "the deadline is checked about once a second";
    EXPECT_TRUE(engine.waitForLog("] Request head incomplete 2 s after its first byte, closed\n"));

    // The patient connection has idled longer than the limit; its head,
    // sent in pieces within the limit, is answered.
    const std::string head = getRequest("/p/two");
    for (size_t at = 0; at < head.size(); at += head.size() / 3 + 1) {
        ASSERT_TRUE(patient.send(head.substr(at, head.size() / 3 + 1)));
        usleep(400000);
    }
    ASSERT_EQ(patient.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(engine.countInLog("] Request head incomplete"), 1);
}

TEST(LoopExpiry, ASilentClientExpiresAfterTheInactivityTimeout) {
    EngineHarness engine;
    engine.server.inactivityTimeout = 1;
    ASSERT_TRUE(engine.start());
    RawClient silent(engine.port());
    int64_t started = monotonicMs();
    EXPECT_TRUE(silent.waitForClose(5000));
    int64_t took = monotonicMs() - started;
    EXPECT_GE(took, 900) << "closed before its time";
    EXPECT_LE(took, 3500) << "expiry is tested about once a second";
    EXPECT_TRUE(engine.waitForLog("] Http socket expired\n"));
    EXPECT_EQ(engine.openSlots(), 0);
}

TEST(LoopExpiry, AKeptConnectionWaitsFifteenSecondsForItsNextRequest) {
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.inactivityTimeout = 600;  // only the keep-alive wait can end it
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/p")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    int64_t answered = monotonicMs();
    EXPECT_TRUE(client.waitForClose(20000));
    int64_t waited = monotonicMs() - answered;
    EXPECT_GE(waited, 14000);
    EXPECT_LE(waited, 17500);
    EXPECT_TRUE(engine.waitForLog("] Http socket expired\n"));
}

TEST(LoopValidity, ADescriptorClosedBehindTheEnginesBackIsFreed) {
    EngineHarness engine;
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 1; }));
    int stolen = 0;
    engine.withLoopPaused([&] {
        for (int i = 0; i < engine.server.maxClients; ++i) {
            if (engine.server.connections[i].socket != 0)
                stolen = engine.server.connections[i].socket;
        }
        close(stolen);
    });
    ASSERT_GT(stolen, 0);
    EXPECT_TRUE(engine.waitForLog("[" + std::to_string(stolen) + "] Socket no longer vaild.\n"));
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }));
    // The engine still serves.
    RawClient next(engine.port());
    ASSERT_TRUE(next.send(getRequest("/missing")));
    HttpResponse response;
    ASSERT_EQ(next.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 404);
}

TEST(LoopSockets, AcceptedSocketsSendWithoutDelay) {
    EngineHarness engine;
    ASSERT_TRUE(engine.start());
    RawClient client(engine.port());
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 1; }));
    int noDelay = -1;
    engine.withLoopPaused([&] {
        for (int i = 0; i < engine.server.maxClients; ++i) {
            int fd = engine.server.connections[i].socket;
            if (fd == 0) continue;
            socklen_t length = sizeof noDelay;
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        }
    });
    EXPECT_EQ(noDelay != 0, true) << "Nagle would hold small answers back";
}

// Readiness must not be limited to descriptors below FD_SETSIZE.
TEST(LoopDescriptors, AClientSocketAbove1023IsServed) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit raised = limit;
    if (raised.rlim_cur < 2048) raised.rlim_cur = std::min<rlim_t>(2048, raised.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 1100) GTEST_SKIP() << "the hard descriptor limit is too low";

    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    ASSERT_TRUE(engine.start());
    // Fill the low descriptors so that the engine's next accept lands above 1023.
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1030) break;
    }
    RawClient client(engine.port());
    ASSERT_TRUE(client.send(getRequest("/p/high")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
    auto calls = route.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GT(calls[0].socket, 1023) << "the test did not reach a high descriptor";
    // And a second request on the same high descriptor.
    ASSERT_TRUE(client.send(getRequest("/p/again")));
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    engine.stop();
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A client that resets its connection while a large answer is on its way:
// the engine must neither die (no SIGPIPE) nor stop serving others.
TEST(LoopVanishingClient, ResetMidResponseLeavesTheEngineServing) {
    EngineHarness engine;
    RecordingRoute route;
    route.answer = [](HandlerCall* call) -> uint32_t {
        const int32_t size = 4 << 20;
        char* body = static_cast<char*>(malloc(size));
        std::memset(body, 'z', size);
        call->buffer = body;
        call->dataBytes = size;
        return CONN_FROM_BUFFER | CONN_OWNS_BUFFER;
    };
    engine.addRecordingRoute("big", route);
    ASSERT_TRUE(engine.start());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawClient leaving;
        leaving.setReceiveBuffer(4096);
        ASSERT_TRUE(leaving.connect(engine.port()));
        ASSERT_TRUE(leaving.send(getRequest("/big")));
        std::string some;
        ASSERT_TRUE(leaving.readBytes(1000, some));
        if (round == 0) {
            leaving.abort();  // RST
        } else {
            leaving.close();  // FIN with unread data, which also resets
        }
    }
    EXPECT_TRUE(waitUntil([&] { return engine.openSlots() == 0; }, 5000))
        << "the vanished clients' slots are freed";
    RawClient other(engine.port());
    ASSERT_TRUE(other.send(getRequest("/big")));
    HttpResponse response;
    ASSERT_EQ(other.readResponse(response, 10000), ReadOutcome::Complete);
    EXPECT_EQ(response.body.size(), static_cast<size_t>(4 << 20));
}

}  // namespace
