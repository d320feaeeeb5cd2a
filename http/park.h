// Parked connections: a request (or a stream) that waits for a descriptor to
// become readable, or for a time, while the loop serves every other slot.
// The loop polls the descriptor instead of the client's socket and watches
// the socket only for the client going away.
#pragma once

#include <cstdint>

#include "records.h"

// Why a parked connection is resumed.
inline constexpr int32_t PARK_READY = 0;     // its descriptor is readable, or it was woken
inline constexpr int32_t PARK_DEADLINE = 1;  // its deadline has come
// Value of deadlineMs for a wait without a deadline.
inline constexpr int64_t kNoParkDeadline = 0;
// A stream that had nothing to send and did not park is asked again after
// this long rather than at every loop step.
inline constexpr int64_t kIdleStreamRetryMilliseconds = 20;

// Whether connection is a slot of a running loop, so that it can be parked;
// handlers called from elsewhere (tests, tools) must answer in place.
bool canPark(const ServerContext* server, const Connection* connection);
// Parks connection until fd (-1 = none) is readable or monotonicMilliseconds()
// reaches deadlineMs (kNoParkDeadline = none); then resume is called, with
// the park cleared. A handler that parked returns CONN_PARKED; a stream stays
// in its sending state and is parked beside it. A parked slot does not
// expire; a client that goes away ends it (and releases its routeState).
int32_t parkConnection(ServerContext* server, Connection* connection, int32_t fd,
                       int64_t deadlineMs, ResumeCallback resume);
// Resumes a parked connection at the next loop step (reason PARK_READY).
void wakeConnection(ServerContext* server, Connection* connection);
// Ends the wait without a resume: a stream goes on sending only.
void unparkConnection(Connection* connection);
// Gives connection a route's per-request state, released when it ends.
void attachRouteState(Connection* connection, void* state, RouteStateRelease release);
// Calls the resume callback and turns its answer into the sending state.
// The loop's result convention: 0 going on, 1 done, -1 failed.
int32_t resumeParked(ServerContext* server, Connection* connection, int32_t reason);
// Bytes the engine still holds for the socket (a stream's block or chunk).
bool hasBufferedOutput(const Connection* connection);
