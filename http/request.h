// Request reception, processing and head parsing.
#pragma once

#include <cstdint>

#include "records.h"

// One read from the socket, then as much progress as the bytes allow.
int32_t processRequest(ServerContext* server, Connection* connection);
// Progress on the bytes already held, without a read: used for requests
// that were pipelined behind the previous one.
int32_t processReceivedBytes(ServerContext* server, Connection* connection, int32_t searchFrom);
// Turns a handler's (or file serving's) answer into the sending state and
// sends what it can at once; a parked request waits instead.
int32_t startResponse(ServerContext* server, Connection* connection);
int32_t parseRequestHead(ServerContext* server, Connection* connection);
int32_t matchHeaderName(const char** cursor, const char* name);
// The fixed 403 answer, head and body, one send each.
void sendForbiddenAnswer(int32_t socket);
