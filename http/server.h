// Server lifecycle and the connection loop.
#pragma once

#include <cstdint>

#include "records.h"

void initServer(ServerContext* server, int32_t port, const char* webRoot);
int32_t startServer(ServerContext* server);
void shutdownServer(ServerContext* server);
int32_t openListener(ServerContext* server);

void runLoopStep(ServerContext* server);
// Ends a response: releases the request's resources, then closes the slot
// (CONN_CLOSE) or resets it for the next request on the same socket.
void finishConnection(ServerContext* server, Connection* connection);
// Milliseconds of a clock that never jumps: deadlines of parked connections.
int64_t monotonicMilliseconds();
// Wall-clock milliseconds, truncated to 32 bits.
uint32_t millisecondClock();
// Open slots whose client has this address (the asking connection included).
int32_t countConnectionsFrom(const ServerContext* server, uint64_t clientIp);
