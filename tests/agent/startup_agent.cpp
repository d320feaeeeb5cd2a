// The real agent binary, each run in a private network namespace: its
// banner, its refusal to start on an occupied port, a restart right after a
// run, its loopback-only listener, its fixed 404 with the log lines it
// writes, and its survival of clients that vanish mid-answer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/agent_process.h"

namespace {

using namespace quarvel_test;

constexpr const char* kBanner = "Quarvel Emulator Agent Version 1.0.9\n";

class AgentStartup : public testing::Test {
   protected:
    NetworkNamespace space;
    AgentWorkDir workDir;
};

TEST_F(AgentStartup, TheBannerReachesAFileEvenWhenASignalEndsTheAgent) {
    AgentProcess agent(space, workDir);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilListening());
    agent.terminate();
    EXPECT_EQ(agent.stdoutText(), kBanner) << "the banner must not wait in a stdio buffer";
}

TEST_F(AgentStartup, AnOccupiedPortEndsTheSecondAgentWith255) {
    AgentProcess first(space, workDir, "first");
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitUntilListening());
    AgentProcess second(space, workDir, "second");
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitForExit(5000), 255);
    EXPECT_EQ(second.stdoutText(),
              std::string(kBanner) + "Error starting the agent (port 8886 occuiped)\n");
    // The first one is unharmed.
    RawClient client = first.connect();
    ASSERT_TRUE(client.send(getRequest("/still-there")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 404);
}

TEST_F(AgentStartup, ARestartRightAfterARunListensAtOnce) {
    {
        AgentProcess first(space, workDir, "first");
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(first.waitUntilListening());
        // A 404 is closed by the agent, which leaves its side in TIME_WAIT.
        RawClient client = first.connect();
        ASSERT_TRUE(client.send(getRequest("/x")));
        std::string received;
        EXPECT_TRUE(client.waitForClose(3000, &received));
        EXPECT_EQ(received, notFoundAnswer());
        first.terminate();
    }
    AgentProcess second(space, workDir, "second");
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(second.waitUntilListening()) << second.stdoutText();
    EXPECT_EQ(second.waitForExit(200), std::nullopt) << second.stdoutText();
}

TEST_F(AgentStartup, AnyPathWithoutAFileGetsTheFixed404AndIsLogged) {
    AgentProcess agent(space, workDir);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilListening());
    RawClient client = agent.connect();
    ASSERT_TRUE(
        client.send("GET /anything HTTP/1.1\r\nHost: 127.0.0.1:8886\r\n"
                    "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"));
    std::string received;
    EXPECT_TRUE(client.waitForClose(3000, &received)) << "a 404 closes the connection";
    EXPECT_EQ(received, notFoundAnswer());
    ASSERT_TRUE(agent.waitForStderr("] Request: anything\n"));
    std::string log = agent.stderrText();
    size_t ip = log.find("] IP: 127.0.0.1\n");
    ASSERT_NE(ip, std::string::npos) << log;
    // Both lines carry the same socket number in brackets.
    size_t open = log.rfind('[', ip);
    std::string socketTag = log.substr(open, ip - open + 1);
    EXPECT_NE(log.find(socketTag + " Request: anything\n"), std::string::npos) << log;
    EXPECT_NE(log.find(socketTag + " Http file not found\n"), std::string::npos) << log;
}

TEST_F(AgentStartup, ListensOnTheLoopbackAddressOnly) {
    AgentProcess agent(space, workDir);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilListening());  // 127.0.0.1:8886 itself
    std::ifstream table("/proc/" + std::to_string(agent.pid()) + "/net/tcp");
    std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("00000000:22B6"), std::string::npos) << "bound to every address";
}

// The agent runs with the default SIGPIPE disposition: writing to a client
// that has gone must fail quietly.
TEST_F(AgentStartup, AClientVanishingMidAnswerDoesNotEndTheAgent) {
    workDir.writeAppFile("big.bin", std::string(6 << 20, 'b'));
    AgentProcess agent(space, workDir);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilListening());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawClient client;
        client.setReceiveBuffer(4096);
        {
            NamespaceScope inside(space);
            ASSERT_TRUE(client.connect(kAgentPort));
        }
        ASSERT_TRUE(client.send(getRequest("/big.bin")));
        std::string some;
        ASSERT_TRUE(client.readBytes(2000, some));
        if (round % 2 == 0) {
            client.abort();
        } else {
            client.close();
        }
    }
    EXPECT_EQ(agent.waitForExit(500), std::nullopt) << "the agent died: " << agent.stderrText();
    RawClient client = agent.connect();
    ASSERT_TRUE(client.send(getRequest("/big.bin")));
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response, 10000), ReadOutcome::Complete);
    EXPECT_EQ(response.body.size(), static_cast<size_t>(6 << 20));
}

}  // namespace
