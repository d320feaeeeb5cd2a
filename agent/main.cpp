// The agent's entry point: fixed settings, the route table, the loop.
#include <arpa/inet.h>

#include <cstdio>

#include "agent/serial_endpoint.h"
#include "http/dispatch.h"
#include "http/server.h"

namespace {

constexpr int32_t kAgentPort = 8886;
constexpr const char* kAgentWebRoot = "app";
constexpr const char* kBanner = "Quarvel Emulator Agent Version 1.0.9\n";

ServerContext server;

UrlRoute routes[] = {
    {"serial", handleSerialRequest, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int main() {
    // Under a service manager stdout is a pipe or a file and the agent ends
    // by a signal, so the banner must not wait in a buffer.
    fputs(kBanner, stdout);
    fflush(stdout);
    // Log lines are collected during a loop step and written before the
    // engine waits again: one write per step instead of one per line.
    static char logBuffer[1 << 16];
    setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
    initServer(&server, kAgentPort, kAgentWebRoot);
    server.bindAddress = htonl(INADDR_LOOPBACK);
    server.routes = routes;
    if (startServer(&server) != 0) {
        printf("Error starting the agent (port %u occuiped)\n", (unsigned)kAgentPort);
        fflush(stdout);
        return 255;
    }
    do {
        runLoopStep(&server);
    } while (server.stopRequested == 0);
    shutdownServer(&server);
    return 0;
}
