// The agent's entry point: fixed settings, the route table, the loop.
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/serial_endpoint.h"
#include "http/dispatch.h"
#include "http/server.h"

namespace {

constexpr int32_t kAgentPort = 8886;
constexpr const char* kAgentWebRoot = "app";
constexpr const char* kBanner = "Quarvel Emulator Agent Version " QUARVEL_VERSION "\n";

ServerContext server;

UrlRoute routes[] = {
    {"serial", handleSerialRequest, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The signal that asked for the stop; 0 while none has. The handler only
// records it: the loop ends the run where nothing is half done.
volatile sig_atomic_t stopSignal = 0;

void requestStop(int signalNumber) {
    stopSignal = signalNumber;
}

// A service manager stops the agent with SIGTERM, a terminal with SIGINT;
// both are a normal stop. They stay blocked except inside the engine's wait
// (waitMask), so one that comes while a step runs is taken by the next wait,
// which returns at once: the stop never waits for the next client.
sigset_t waitMask;

void catchStopSignals(ServerContext* context) {
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigset_t stops;
    sigemptyset(&stops);
    for (int signalNumber : {SIGTERM, SIGINT}) {
        sigaddset(&stops, signalNumber);
        if (sigaction(signalNumber, &action, nullptr) != 0)
            fprintf(stderr, "sigaction(%d) failed: %s\n", signalNumber, strerror(errno));
    }
    if (sigprocmask(SIG_BLOCK, &stops, &waitMask) != 0) {
        fprintf(stderr, "sigprocmask failed: %s\n", strerror(errno));
        return;
    }
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    context->waitSignalMask = &waitMask;
}

}  // namespace

int main() {
    // Under a service manager stdout is a pipe or a file, so the banner must
    // not wait in a buffer.
    fputs(kBanner, stdout);
    fflush(stdout);
    // Log lines are collected during a loop step and written before the
    // engine waits again: one write per step instead of one per line.
    static char logBuffer[1 << 16];
    setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
    initServer(&server, kAgentPort, kAgentWebRoot);
    catchStopSignals(&server);
    server.bindAddress = htonl(INADDR_LOOPBACK);
    server.routes = routes;
    if (startServer(&server) != 0) {
        printf("Error starting the agent (port %u occuiped)\n", (unsigned)kAgentPort);
        fflush(stdout);
        return 255;
    }
    do {
        runLoopStep(&server);
        if (stopSignal != 0) server.stopRequested = 1;
    } while (server.stopRequested == 0);
    if (stopSignal != 0)
        fprintf(stderr, "Stop requested by signal %d (%s)\n", (int)stopSignal,
                strsignal(stopSignal));
    shutdownServer(&server);
    fflush(stderr);  // the lines of the last step and of the shutdown
    return 0;
}
