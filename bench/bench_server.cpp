// A minimal server built from the engine for the benchmarks: one route that
// takes every path and answers the 13-byte text "Hello, World!". Listens on
// 127.0.0.1 at the port given as the first argument; logs to stderr like the
// agent does; ends on SIGINT or SIGTERM.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/dispatch.h"
#include "http/response_header.h"
#include "http/server.h"

namespace {

constexpr char kGreeting[] = "Hello, World!";
constexpr int32_t kGreetingLength = sizeof kGreeting - 1;

ServerContext server;
volatile sig_atomic_t stopSignal = 0;

uint32_t greet(HandlerCall* call) {
    if (call->dataBytes < kGreetingLength) return 0;
    memcpy(call->buffer, kGreeting, kGreetingLength);
    call->dataBytes = kGreetingLength;
    call->contentType = FILETYPE_TEXT;
    return CONN_FROM_BUFFER;
}

// The empty prefix matches every path.
UrlRoute routes[] = {
    {"", greet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

void requestStop(int) {
    stopSignal = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "bad port: %s\n", argv[1]);
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Buffered like the agent's log: written once per loop step.
    static char logBuffer[1 << 16];
    setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
    initServer(&server, port, nullptr);
    server.bindAddress = htonl(INADDR_LOOPBACK);
    server.routes = routes;
    if (startServer(&server) != 0) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 255;
    }
    while (!stopSignal) runLoopStep(&server);
    shutdownServer(&server);
    return 0;
}
