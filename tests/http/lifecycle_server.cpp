// Server lifecycle: defaults, starting twice, failing starts, a restart on
// the same port right after a run, and shutting down with clients open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "http/server.h"
#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

// Tests the server lifecycle: initServer defaults, double and failing starts, a restart on a
// just-used port, shutdown with clients open, and the millisecond clock. InitServerDefaults first
// fills the context with a nonzero byte pattern, so a field that initServer leaves unset shows up
// as garbage instead of passing by chance. Some tests point logStream at a temporary file to read
// or silence the engine's messages, then restore it. withLoopPaused lets a test read the server
// and call into it while the loop is not running.
TEST(Lifecycle, InitServerDefaults) {
    ServerContext server;
    std::memset(&server, 0xAB, sizeof server);
    std::string longRoot(300, 'r');
    initServer(&server, 8886, longRoot.c_str());
    EXPECT_EQ(server.port, 8886);
    EXPECT_EQ(server.maxClients, 32);
    EXPECT_EQ(server.inactivityTimeout, 60);
    EXPECT_EQ(server.headTimeout, 10) << "a head has 10 s from its first byte";
    EXPECT_EQ(std::string(server.webRoot), longRoot.substr(0, 255))
        << "a web root keeps 255 characters";
    EXPECT_EQ(server.connections, nullptr);
    EXPECT_EQ(server.routes, nullptr);
    EXPECT_EQ(server.listenSocket, 0);
    EXPECT_EQ(server.options, 0);
    EXPECT_EQ(server.bindAddress, 0u);
    initServer(&server, 1, nullptr);
    EXPECT_EQ(std::string(server.webRoot), "") << "no web root leaves it empty";
}

TEST(Lifecycle, StartingTwiceFailsAndChangesNothing) {
    EngineHarness engine;
    engine.server.inactivityTimeout = 0;
    ASSERT_TRUE(engine.start());
    int32_t listener = 0;
    engine.withLoopPaused([&] {
        listener = engine.server.listenSocket;
        // A second start must return -1 and leave the listener, the running flag and the settings
        // untouched. The inactivityTimeout check also shows that the 0 set before the first start
        // became 120.
        EXPECT_EQ(startServer(&engine.server), -1);
        EXPECT_EQ(engine.server.listenSocket, listener);
        EXPECT_EQ(engine.server.running, 1);
        EXPECT_EQ(engine.server.inactivityTimeout, 120) << "0 runs as 120 seconds";
    });
}

TEST(Lifecycle, NoClientsConfiguredIsRefused) {
    FILE* saved = logStream;
    FILE* log = tmpfile();
    logStream = log;
    ServerContext server;
    initServer(&server, 0, nullptr);
    // With zero slots the start is refused before any table is allocated or socket bound, and the
    // refusal is the first line written to logStream.
    server.maxClients = 0;
    EXPECT_EQ(startServer(&server), -1);
    EXPECT_EQ(server.connections, nullptr);
    EXPECT_EQ(server.listenSocket, 0);
    fflush(log);
    rewind(log);
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof line, log), nullptr);
    EXPECT_STREQ(line, "Maximum clients not set\n");
    logStream = saved;
    fclose(log);
}

// Reads back the port the kernel picked for a socket bound with port 0, so the engine can be
// pointed at a port another listener already holds.
uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(Lifecycle, APortHeldByAnotherListenerFailsTheStart) {
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    // The other listener also asks for address reuse, so the start must fail even when both sides
    // request it.
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    EngineHarness engine;
    engine.server.port = portOf(other);
    FILE* saved = logStream;
    logStream = tmpfile();
    EXPECT_EQ(startServer(&engine.server), -1) << "address reuse must not allow two listeners";
    EXPECT_EQ(engine.server.running, 0);
    EXPECT_EQ(engine.server.listenSocket, 0);
    fclose(logStream);
    logStream = saved;
    shutdownServer(&engine.server);
    close(other);
}

TEST(Lifecycle, ARestartRightAfterARunBindsTheSamePort) {
    uint16_t port = 0;
    {
        EngineHarness first;
        ASSERT_TRUE(first.start());
        port = first.port();
        // The engine closes first after a 404, which leaves its side in TIME_WAIT.
        RawClient client(port);
        ASSERT_TRUE(client.send(getRequest("/nothing")));
        HttpResponse response;
        ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
        // Waiting for the engine's close makes sure the engine side has closed first, and so sits
        // in TIME_WAIT, before the first harness is destroyed.
        EXPECT_TRUE(client.waitForClose());
    }
    EngineHarness second;
    second.server.port = port;
    ASSERT_TRUE(second.start()) << "a restart must not wait for TIME_WAIT to pass";
    EXPECT_EQ(second.port(), port);
    RawClient client(port);
    ASSERT_TRUE(client.send(getRequest("/again")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 404);
}

TEST(Lifecycle, ShutdownClosesOpenClientsQuietly) {
    EngineHarness engine;
    ASSERT_TRUE(engine.start());
    RawClient a(engine.port());
    RawClient b(engine.port());
    ASSERT_TRUE(waitUntil([&] { return engine.openSlots() == 2; }));
    std::string before = engine.log();
    engine.stop();
    EXPECT_TRUE(a.waitForClose(1000));
    EXPECT_TRUE(b.waitForClose(1000));
    // Only log text written after the clients connected is examined, so earlier lines cannot
    // satisfy or spoil the checks.
    std::string added = engine.log().substr(before.size());
    // The harness's own wake-up connection may add its accept line.
    EXPECT_EQ(added.find("expired"), std::string::npos);
    EXPECT_EQ(added.find("closed by client"), std::string::npos);
    EXPECT_NE(added.find("Cleaning up...\n"), std::string::npos);
    EXPECT_EQ(engine.server.connections, nullptr);
    EXPECT_EQ(engine.server.running, 0);
    EXPECT_EQ(engine.server.listenSocket, 0);
}

TEST(Lifecycle, MillisecondClockFollowsTheWallClock) {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Builds the expected value the same way: epoch milliseconds in 64 bits, truncated to 32. The
    // unsigned difference below stays small across a wrap; for example, expected 4294967290 and
    // clock 5 give 11.
    uint32_t expected = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                              static_cast<uint64_t>(now.tv_usec) / 1000u);
    uint32_t clock = millisecondClock();
    EXPECT_LT(static_cast<uint32_t>(clock - expected), 50u) << "wraps modulo 2^32 from the epoch";
}

}  // namespace
