/*
 * Puts a connection slot on hold until a descriptor is readable or a deadline comes, then resumes
 * it. parkConnection records the wait in the slot, and wakeConnection marks it for the next step.
 * resumeParked clears the park before calling the saved callback. A sending stream resumes through
 * resumeStream, which only sends when nothing else is held. A waiting request is resumed through a
 * handler-style call whose result is applied and started like a fresh handler answer.
 */
#include "http/park.h"

#include "http/dispatch.h"
#include "http/request.h"
#include "http/send.h"
#include "http/server.h"

namespace {

void clearPark(Connection* connection) {
    connection->flags &= ~CONN_PARKED;
    connection->parkDescriptor = -1;
    connection->parkDeadline = kNoParkDeadline;
    connection->parkResume = nullptr;
    connection->parkWoken = 0;
}

// A stream's resume only fills the route's own queue; whatever it queued
// leaves now when the engine holds nothing else for the socket.
int32_t resumeStream(ServerContext* server, Connection* connection, ResumeCallback resume,
                     int32_t reason) {
    HandlerCall call = {};
    call.server = server;
    call.connection = connection;
    call.variableCount = -1;
    call.handlerContext = connection->route != nullptr ? connection->route->context : nullptr;
    resume(&call, reason);
    // A callback that ended the connection leaves socket 0, and the slot reports failure.
    if (connection->socket == 0) return -1;
    if (hasBufferedOutput(connection)) return 0;
    return sendBufferContent(server, connection);
}

}  // namespace

bool canPark(const ServerContext* server, const Connection* connection) {
    if (server == nullptr || connection == nullptr || !server->running) return false;
    if (server->connections == nullptr) return false;
    // Pointer range check: only a record inside the table's maxClients slots that still holds a
    // socket counts.
    return connection >= server->connections &&
           connection < server->connections + server->maxClients && connection->socket != 0;
}

int32_t parkConnection(ServerContext* server, Connection* connection, int32_t fd,
                       int64_t deadlineMs, ResumeCallback resume) {
    if (!canPark(server, connection) || resume == nullptr) return -1;
    connection->flags |= CONN_PARKED;
    // A waiting request reads nothing more from its client until answered;
    // pipelined bytes stay where they are.
    if (!(connection->flags & CONN_SENDING)) connection->flags &= ~CONN_RECEIVING;
    connection->parkDescriptor = fd;
    connection->parkDeadline = deadlineMs;
    connection->parkResume = resume;
    connection->parkWoken = 0;
    return 0;
}

void wakeConnection(ServerContext*, Connection* connection) {
    if (connection->flags & CONN_PARKED) connection->parkWoken = 1;
}

void unparkConnection(Connection* connection) {
    clearPark(connection);
}

void attachRouteState(Connection* connection, void* state, RouteStateRelease release) {
    connection->routeState = state;
    connection->releaseRouteState = release;
}

bool hasBufferedOutput(const Connection* connection) {
    return connection->dataLength > 0 || connection->chunkOpen != 0;
}

int32_t resumeParked(ServerContext* server, Connection* connection, int32_t reason) {
    ResumeCallback resume = connection->parkResume;
    // Cleared before the call, so a callback that parks again sets a fresh park that is kept.
    clearPark(connection);
    if (resume == nullptr) return -1;
    if (connection->flags & CONN_SENDING) return resumeStream(server, connection, resume, reason);
    HandlerCall call = {};
    call.server = server;
    call.connection = connection;
    call.variableCount = -1;
    call.requestText = connection->buffer;
    // The output area as the request left it: a route may collect its answer there.
    call.buffer = connection->dataPointer;
    call.payload = connection->requestBody;
    call.payloadSize = connection->requestContentLength;
    call.dataBytes = connection->dataCapacity;
    call.handlerContext = connection->route != nullptr ? connection->route->context : nullptr;
    uint32_t result = resume(&call, reason);
    if (connection->socket == 0) return -1;
    // CONN_PARKED is only honoured if the callback really parked again; returning the bit without
    // calling parkConnection fails the slot.
    if (result & CONN_PARKED) return (connection->flags & CONN_PARKED) ? 0 : -1;
    // A zero result means no answer was made, so the connection fails.
    if (result == 0) return -1;
    applyHandlerResult(connection, &call, result);
    return startResponse(server, connection);
}
