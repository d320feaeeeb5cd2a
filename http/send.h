// Body transmission: response heads of in-memory answers, in-memory and
// streamed bodies, file bodies, chunked framing and "$$" tag expansion.
#pragma once

#include <cstdint>

#include "records.h"

// What tagCallback is handed for one "$$name$$" tag.
struct TagRequest {
    char* tagName;  // the name, NUL-terminated in place for the call
    char* output;   // where the value goes: the tag's first '$'
    int32_t room;   // bytes the value may take: the whole tag's length
};

int32_t sendResponseHeader(ServerContext* server, Connection* connection);
int32_t sendBufferContent(ServerContext* server, Connection* connection);
int32_t sendFileContent(ServerContext* server, Connection* connection);
int32_t expandTags(ServerContext* server, char* block, int32_t length, int32_t* consumed);
// Bytes a body block may take in the I/O buffer (less any parked pipelined bytes).
int32_t blockCapacity(const Connection* connection);
// Whether the response still has bytes to send: body bytes, a stream that
// has not ended, or the last chunk of a chunked body.
int32_t hasPendingContent(const Connection* connection);
