// How the real agent ends when a service manager or a terminal stops it:
// SIGTERM and SIGINT are a normal stop with exit status 0, the log of the
// last step reaches its file, every socket is closed and the port is free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/agent_process.h"

namespace {

using namespace quarvel_test;

// Whether a listener could take 127.0.0.1:8886 in the namespace now. The
// address-reuse option lets it past connections of the old run that linger
// in TIME_WAIT, but not past a listener.
bool portIsFree(NetworkNamespace& space) {
    NamespaceScope inside(space);
    if (!inside.entered()) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kAgentPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    return free;
}

struct StopCase {
    int signalNumber;
    const char* logLine;  // what the agent says before it cleans up
};

const StopCase kStopCases[] = {
    {SIGTERM, "Stop requested by signal 15 (Terminated)\n"},
    {SIGINT, "Stop requested by signal 2 (Interrupt)\n"},
};

TEST(AgentStop, AStopSignalEndsTheRunNormally) {
    for (const StopCase& stop : kStopCases) {
        SCOPED_TRACE(stop.logLine);
        NetworkNamespace space;
        AgentWorkDir workDir;
        workDir.writeAppFile("index.html", "<p>kiosk</p>");
        AgentProcess agent(space, workDir);
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(agent.waitUntilListening());
        // A keep-alive client that is idle when the stop comes.
        RawClient idle = agent.connect();
        ASSERT_TRUE(idle.send(getRequest("/index.html")));
        HttpResponse page;
        ASSERT_EQ(idle.readResponse(page), ReadOutcome::Complete);
        ASSERT_EQ(page.status, 200);
        // A request answered right before the signal: its log lines may still
        // be in the agent's buffer when the signal arrives.
        RawClient last = agent.connect();
        ASSERT_TRUE(last.send(getRequest("/just-before-the-stop")));
        ASSERT_TRUE(last.waitForClose());
        kill(agent.pid(), stop.signalNumber);

        EXPECT_EQ(agent.waitForExit(5000), 0) << agent.stderrText();
        std::string log = agent.stderrText();
        size_t request = log.find("] Request: just-before-the-stop\n");
        size_t said = log.find(stop.logLine);
        size_t cleaned = log.find("Cleaning up...\n");
        EXPECT_NE(request, std::string::npos) << log;
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_NE(cleaned, std::string::npos) << log;
        EXPECT_LT(said, cleaned) << log;
        EXPECT_TRUE(idle.waitForClose()) << "the idle client's socket was left open";
        EXPECT_TRUE(portIsFree(space)) << "the listener outlived the agent";
    }
}

}  // namespace
