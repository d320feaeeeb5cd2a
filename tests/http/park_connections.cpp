// Parked connections over real sockets: a request waits on a pipe while the
// loop serves others, resumes when the pipe is readable or its deadline
// comes, is released when its client goes away; a stream parked on a pipe
// is asked for blocks only when the pipe has some.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "http/park.h"
#include "http/server.h"
#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

// A pipe the test writes to; the route parks its requests on the read end.
struct ParkingPipe {
    // fds[0] is the read end, where the route parks. fds[1] is the write end, used by the test.
    // Both are non-blocking, so a read on an empty pipe returns -1 instead of waiting.
    int fds[2] = {-1, -1};
    // These counters are atomic because the engine's callbacks increment them while the test body
    // polls them.
    std::atomic<int> releases{0};  // route states released
    std::atomic<int> resumes{0};   // resume calls
    std::atomic<int> refills{0};   // stream blocks asked for
    ParkingPipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    // A test that has already closed fds[1] sets it to -1. Closing -1 only returns an error.
    ~ParkingPipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

// routeState holds what attachRouteState stored, which is always the ParkingPipe in these routes.
ParkingPipe* pipeOf(HandlerCall* call) {
    return static_cast<ParkingPipe*>(call->connection->routeState);
}

// The engine calls this when it drops the connection's route state. The tests expect exactly one
// call per parked connection, whether it was resumed or its client left.
void releaseState(ServerContext*, Connection* connection) {
    static_cast<ParkingPipe*>(connection->routeState)->releases++;
}

// When the deadline fired, the pipe is empty: the non-blocking read returns -1 and the body is
// just "deadline". When the test wrote "go", the body becomes "ready:go". At most 64 bytes are
// read per resume.
uint32_t answerResume(HandlerCall* call, int32_t reason) {
    ParkingPipe* state = pipeOf(call);
    state->resumes++;
    char bytes[64];
    ssize_t got = read(state->fds[0], bytes, sizeof bytes);
    std::string text = reason == PARK_DEADLINE ? "deadline" : "ready:";
    if (got > 0) text.append(bytes, static_cast<size_t>(got));
    return answerText(call, text);
}

// "/wait?ms=N" parks on the pipe for at most N ms (0 = no deadline).
uint32_t parkingHandler(HandlerCall* call) {
    // Calls that carry no request text get 0 and do nothing.
    if (call->requestText == nullptr) return 0;
    auto* state = static_cast<ParkingPipe*>(call->handlerContext);
    int32_t ms = getVariableInt(call->variables, "ms", 0);
    // A missing ms or ms=0 means no deadline. "/wait?ms=400" gives a deadline 400 ms after now on
    // the monotonic clock.
    int64_t deadline = ms > 0 ? monotonicMilliseconds() + ms : kNoParkDeadline;
    // The state is attached before parking, so the release hook runs however the park ends,
    // including when the client disconnects and no resume happens.
    attachRouteState(call->connection, state, releaseState);
    parkConnection(call->server, call->connection, state->fds[0], deadline, answerResume);
    // CONN_PARKED tells the engine no answer is ready yet. The answer comes from answerResume.
    return CONN_PARKED;
}

// pipe is declared before engine, so it is built first and destroyed last. The engine shuts down
// while the pipe's descriptors are still open.
struct ParkingEngine {
    ParkingPipe pipe;
    EngineHarness engine;
    explicit ParkingEngine(UrlHandler handler = parkingHandler) {
        // &pipe becomes the handler context that parkingHandler reads.
        engine.addRoute("wait", handler, &pipe);
        engine.writeFile("page.html", "<p>page</p>");
        EXPECT_TRUE(engine.start());
    }
};

TEST(ParkConnections, AParkedRequestResumesWhenReadyOrDue) {
    struct Case {
        const char* description;
        std::string target;
        int writeAfterMs;  // -1 = the pipe stays silent
        std::string body;
        int64_t atLeastMs;
        int64_t atMostMs;
    };
    const Case cases[] = {
        {"the descriptor becomes readable", "/wait", 300, "ready:go", 300, 2000},
        {"the deadline comes first", "/wait?ms=400", -1, "deadline", 400, 1500},
        {"readable before the deadline", "/wait?ms=3000", 200, "ready:go", 200, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ParkingEngine parking;
        RawClient client(parking.engine.port());
        // The timer starts before the send, so the measured time includes the parked wait plus the
        // round trip. That total is what atLeastMs and atMostMs bound.
        int64_t start = monotonicMs();
        ASSERT_TRUE(client.send(getRequest(c.target)));
        if (c.writeAfterMs >= 0) {
            usleep(static_cast<useconds_t>(c.writeAfterMs) * 1000);
            ASSERT_EQ(write(parking.pipe.fds[1], "go", 2), 2);
        }
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response, 5000), ReadOutcome::Complete);
        int64_t took = monotonicMs() - start;
        EXPECT_EQ(response.body, c.body);
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        // One resume per request, whether the pipe became readable or the deadline passed.
        EXPECT_EQ(parking.pipe.resumes.load(), 1);
        ASSERT_TRUE(client.send(getRequest("/page.html")));
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete) << "kept alive after";
        EXPECT_EQ(response.body, "<p>page</p>");
        // Still 1 after the follow-up page request: the route state is released once and not
        // released again by the next request on the same connection.
        EXPECT_EQ(parking.pipe.releases.load(), 1);
    }
}

TEST(ParkConnections, OthersAreServedWhileOneWaits) {
    ParkingEngine parking;
    RawClient waiting(parking.engine.port());
    ASSERT_TRUE(waiting.send(getRequest("/wait")));
    // Waiting 100 ms with no answer gives the engine time to park the request before the other
    // clients connect.
    ASSERT_TRUE(waiting.staysQuiet(100));
    for (int i = 0; i < 3; ++i) {
        RawClient other(parking.engine.port());
        int64_t start = monotonicMs();
        ASSERT_TRUE(other.send(getRequest("/page.html")));
        HttpResponse response;
        ASSERT_EQ(other.readResponse(response), ReadOutcome::Complete);
        EXPECT_EQ(response.body, "<p>page</p>");
        // Under a second per request shows the loop was not blocked by the parked connection.
        EXPECT_LT(monotonicMs() - start, 1000);
    }
    ASSERT_EQ(write(parking.pipe.fds[1], "x", 1), 1);
    HttpResponse response;
    ASSERT_EQ(waiting.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ready:x");
}

TEST(ParkConnections, AClientThatGoesAwayIsNoticedAndReleased) {
    struct Case {
        const char* description;
        bool reset;  // close with an RST rather than a FIN
    };
    for (const Case& c : {Case{"orderly close", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.description);
        ParkingEngine parking;
        {
            RawClient client(parking.engine.port());
            ASSERT_TRUE(client.send(getRequest("/wait")));
            ASSERT_TRUE(client.staysQuiet(100));
            if (c.reset) client.abort();
        }
        EXPECT_TRUE(waitUntil([&] { return parking.pipe.releases.load() == 1; }));
        // No slot is left open and no resume happened: the departure alone released the
        // connection.
        EXPECT_EQ(parking.engine.openSlots(), 0);
        EXPECT_EQ(parking.pipe.resumes.load(), 0);
        EXPECT_TRUE(parking.engine.waitForLog("socket closed by client"));
    }
}

TEST(ParkConnections, PipelinedRequestsWaitBehindAParkedOne) {
    ParkingEngine parking;
    RawClient client(parking.engine.port());
    ASSERT_TRUE(client.send(getRequest("/wait") + getRequest("/page.html")));
    // The page request is already in the buffer, yet it gets no answer while /wait is parked ahead
    // of it.
    ASSERT_TRUE(client.staysQuiet(200)) << "nothing answered before the parked request";
    ASSERT_EQ(write(parking.pipe.fds[1], "1", 1), 1);
    HttpResponse first;
    HttpResponse second;
    ASSERT_EQ(client.readResponse(first), ReadOutcome::Complete);
    ASSERT_EQ(client.readResponse(second), ReadOutcome::Complete);
    EXPECT_EQ(first.body, "ready:1");
    EXPECT_EQ(second.body, "<p>page</p>");
}

// A stream that parks on the pipe and sends what the pipe holds.
uint32_t streamResume(HandlerCall* call, int32_t) {
    pipeOf(call)->resumes++;
    return CONN_STREAM;
}

uint32_t pipeStream(HandlerCall* call) {
    // A call with dataBytes of -1 gets 0 and nothing else.
    if (call->dataBytes == -1) return 0;
    if (call->requestText != nullptr) {
        auto* state = static_cast<ParkingPipe*>(call->handlerContext);
        attachRouteState(call->connection, state, releaseState);
        parkConnection(call->server, call->connection, state->fds[0], kNoParkDeadline,
                       streamResume);
        // The first call sends the chunked head with no body bytes. The body comes from later
        // calls, after the pipe has data.
        call->dataBytes = 0;
        return CONN_STREAM | CONN_CHUNKED;
    }
    ParkingPipe* state = pipeOf(call);
    state->refills++;
    // dataBytes gives the room available in call->buffer, and the read is limited to it.
    ssize_t got = read(state->fds[0], call->buffer, static_cast<size_t>(call->dataBytes));
    if (got == 0) return 0;  // the writer closed: the stream ends
    // On an empty pipe, read returns -1 and the block is sent with 0 bytes instead of a negative
    // length.
    call->dataBytes = got > 0 ? static_cast<int32_t>(got) : 0;
    // The park is renewed only when the connection is no longer marked parked, so the next block
    // again waits for the pipe instead of being requested right away.
    if (!(call->connection->flags & CONN_PARKED)) {
        parkConnection(call->server, call->connection, state->fds[0], kNoParkDeadline,
                       streamResume);
    }
    return CONN_STREAM;
}

TEST(ParkConnections, AParkedStreamIsAskedOnlyWhenItsDescriptorHasBytes) {
    ParkingEngine parking(pipeStream);
    RawClient client(parking.engine.port());
    ASSERT_TRUE(client.send(getRequest("/wait")));
    std::string received;
    // The head may or may not have arrived within 50 ms, so either outcome passes. Everything
    // received is kept in received.
    ASSERT_TRUE(client.staysQuiet(50, &received) || !received.empty());
    client.staysQuiet(500, &received);
    // At most one refill over the 550 ms the pipe stays empty: a parked stream with nothing to
    // read is not polled.
    EXPECT_LE(parking.pipe.refills.load(), 1) << "an idle parked stream is not asked again";
    ASSERT_EQ(write(parking.pipe.fds[1], "abc", 3), 3);
    ASSERT_TRUE(waitUntil([&] {
        client.staysQuiet(20, &received);
        // "abc" must come as one chunk of size 3: the size line "3", then the data, each followed
        // by CRLF.
        return received.find("3\r\nabc\r\n") != std::string::npos;
    }));
    // Closing the write end makes the next read return 0, which ends the stream. Setting fds[1] to
    // -1 keeps the destructor from closing the descriptor again.
    close(parking.pipe.fds[1]);
    parking.pipe.fds[1] = -1;
    EXPECT_TRUE(client.waitForClose(3000, &received));
    // "0\r\n\r\n" is the last chunk of a chunked body, sent when pipeStream returned 0.
    EXPECT_NE(received.find("0\r\n\r\n"), std::string::npos) << received;
    EXPECT_TRUE(waitUntil([&] { return parking.pipe.releases.load() == 1; }));
}

}  // namespace
