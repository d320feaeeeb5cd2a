#include "http/send.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/dispatch.h"
#include "http/park.h"
#include "http/response_header.h"
#include "http/server.h"

namespace {

// Room for a chunk's size line: eight hex digits and CR LF.
constexpr int32_t kChunkSizeLine = 16;
// What follows a chunk's data: CR LF, and for the last data chunk of an
// in-memory body the last chunk "0\r\n\r\n" as well.
constexpr char kChunkTail[] = "\r\n0\r\n\r\n";
constexpr int32_t kChunkTailPlain = 2;
constexpr int32_t kChunkTailFinal = 7;
// Most bytes one sendfile step hands to the socket.
constexpr int64_t kDirectSendStep = 1 << 20;

// Sends with EINTR retried; a would-block send reports 0 bytes.
ssize_t sendVector(int32_t socket, struct iovec* parts, int32_t count, int flags = 0) {
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = (size_t)count;
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return sent;
}

void openChunk(Connection* connection, int32_t length, int32_t final) {
    connection->chunkOpen = 1;
    connection->chunkLength = length;
    connection->chunkSent = 0;
    connection->chunkFinal = final;
}

int32_t clampTo(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Sends what one sendmsg takes of the open chunk: its size line, the rest of
// its data at dataPointer and its tail. Returns bytes sent, 0 when the socket
// took nothing, -1 on failure. An open chunk of length 0 is the last chunk.
int32_t sendOpenChunk(Connection* connection, bool upperCase) {
    char sizeLine[kChunkSizeLine];
    int32_t lineLength = snprintf(sizeLine, sizeof sizeLine, upperCase ? "%X\r\n" : "%x\r\n",
                                  (unsigned)connection->chunkLength);
    int32_t length = connection->chunkLength;
    int32_t tailLength = connection->chunkFinal ? kChunkTailFinal : kChunkTailPlain;
    int32_t total = lineLength + length + tailLength;
    int32_t sent = connection->chunkSent;
    int32_t dataDone = clampTo(sent - lineLength, 0, length);
    int32_t tailDone = clampTo(sent - lineLength - length, 0, tailLength);
    struct iovec parts[3];
    int32_t count = 0;
    if (sent < lineLength) parts[count++] = {sizeLine + sent, (size_t)(lineLength - sent)};
    if (dataDone < length) parts[count++] = {connection->dataPointer, (size_t)(length - dataDone)};
    if (tailDone < tailLength) {
        parts[count++] = {const_cast<char*>(kChunkTail) + tailDone,
                          (size_t)(tailLength - tailDone)};
    }
    ssize_t result = sendVector(connection->socket, parts, count);
    if (result < 0) return -1;
    int32_t nowSent = sent + (int32_t)result;
    int32_t dataBytes = clampTo(nowSent - lineLength, 0, length) - dataDone;
    connection->dataPointer += dataBytes;
    connection->dataLength -= dataBytes;
    connection->bytesSent += dataBytes;
    connection->chunkSent = nowSent;
    if (nowSent == total) {
        connection->chunkOpen = 0;
        if (connection->chunkFinal || length == 0) connection->chunkedDone = 1;
    }
    return (int32_t)result;
}

// One plain send of the bytes at dataPointer. Returns bytes sent, 0 when the
// socket took nothing, -1 on failure.
int32_t sendPlain(Connection* connection, int flags = 0) {
    struct iovec part = {connection->dataPointer, (size_t)connection->dataLength};
    ssize_t result = sendVector(connection->socket, &part, 1, flags);
    if (result < 0) return -1;
    connection->dataPointer += result;
    connection->dataLength -= (int32_t)result;
    connection->bytesSent += (int32_t)result;
    return (int32_t)result;
}

int32_t failBufferSend(ServerContext* server, Connection* connection) {
    connection->flags |= CONN_CLOSE;
    if (connection->socket != 0) finishConnection(server, connection);
    return -1;
}

// Asks a streaming handler for its next block. Returns 1 when the stream
// goes on, 0 when it has ended.
int32_t refillStream(ServerContext* server, Connection* connection) {
    HandlerCall call = {};
    call.server = server;
    call.connection = connection;
    call.buffer = connection->buffer;
    call.dataBytes = blockCapacity(connection);
    if (connection->route->handler(&call) == 0) return 0;
    connection->dataPointer = call.buffer;
    connection->dataLength = call.dataBytes > 0 ? call.dataBytes : 0;
    return 1;
}

uint32_t askStreamAgain(HandlerCall*, int32_t) {
    return CONN_STREAM;
}

// A stream with nothing to send would be asked again at every loop step,
// the socket being writable all along: unless its route parked it on what
// it waits for, it waits a little.
void parkIdleStream(ServerContext* server, Connection* connection) {
    if (connection->dataLength > 0 || (connection->flags & CONN_PARKED)) return;
    parkConnection(server, connection, -1, monotonicMilliseconds() + kIdleStreamRetryMilliseconds,
                   askStreamAgain);
}

int32_t closeFileAndFinish(Connection* connection) {
    if (connection->fileDescriptor > 0) close(connection->fileDescriptor);
    connection->fileDescriptor = 0;
    return 1;
}

int32_t failFileSend(Connection* connection) {
    connection->flags |= CONN_CLOSE;
    if (connection->fileDescriptor > 0) close(connection->fileDescriptor);
    connection->fileDescriptor = 0;
    return -1;
}

bool throttled(ServerContext* server, Connection* connection) {
    if (server->maxSendRate == 0) return false;
    int64_t elapsed = (int64_t)time(nullptr) - (int64_t)connection->acceptTime;
    int64_t rate = (int64_t)connection->bytesSent / (elapsed * 1024 + 1);
    if (rate == 0 || rate <= server->maxSendRate) return false;
    connection->resumeTime = millisecondClock() + 1000;
    if (connection->resumeTime == 0) connection->resumeTime = 1;
    return true;
}

// Content bytes the head announced and the client has not had yet; only
// meaningful when the head announced a length.
int64_t owedContent(const Connection* connection) {
    return (int64_t)connection->responseHeaderSize + connection->responseContentLength -
           connection->bytesSent;
}

// Once the file has ended (or shrunk): zeros up to the announced length,
// then the last chunk of a chunked body, then done (1).
int32_t endOfFile(Connection* connection, int32_t capacity) {
    int64_t owed = owedContent(connection);
    if (owed <= 0) {
        if ((connection->flags & CONN_CHUNKED) && !connection->chunkedDone) {
            openChunk(connection, 0, 0);
            return 0;
        }
        return closeFileAndFinish(connection);
    }
    int32_t fill = owed < capacity ? (int32_t)owed : capacity;
    connection->dataPointer = connection->buffer;
    memset(connection->buffer, 0, (size_t)fill);
    connection->dataLength = fill;
    if (connection->flags & CONN_CHUNKED) openChunk(connection, fill, 0);
    return 0;
}

// Reads the next block of the file into the buffer, or a zero fill when the
// file ended before the announced length, or opens the last chunk.
// Returns 0 while there is more to send, 1 when the file is done.
int32_t refillFromFile(ServerContext* server, Connection* connection) {
    int32_t capacity = blockCapacity(connection);
    // A file that grew after its head was composed is not read past the
    // announced length: the extra bytes would break the framing of the
    // next response on this connection.
    bool announced = connection->responseContentLength > 0;
    int64_t owed = owedContent(connection);
    if (announced && owed <= 0) return endOfFile(connection, capacity);
    size_t wanted = announced && owed < capacity ? (size_t)owed : (size_t)capacity;
    connection->dataPointer = connection->buffer;
    ssize_t count;
    do {
        count = read(connection->fileDescriptor, connection->buffer, wanted);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return endOfFile(connection, capacity);
    int32_t length = (int32_t)count;
    if (connection->flags & CONN_EXPAND_TAGS) {
        int32_t consumed = length;
        int32_t expanded = expandTags(server, connection->buffer, length, &consumed);
        if (consumed < length) lseek(connection->fileDescriptor, consumed - length, SEEK_CUR);
        length = expanded;
    }
    connection->dataLength = length;
    if ((connection->flags & CONN_CHUNKED) && length > 0) openChunk(connection, length, 0);
    return 0;
}

// Content that passes through nothing (no framing, no tags, no throttle)
// goes from the page cache to the socket without a copy through the buffer.
bool canSendDirectly(const ServerContext* server, const Connection* connection) {
    return server->maxSendRate == 0 && connection->responseContentLength > 0 &&
           !(connection->flags & (CONN_CHUNKED | CONN_EXPAND_TAGS));
}

// One sendfile step of at most kDirectSendStep bytes. Returns 0 while there
// is more to send, 1 when the announced length has left, -1 on failure.
int32_t sendFileDirectly(Connection* connection) {
    int64_t owed = owedContent(connection);
    if (owed <= 0) return closeFileAndFinish(connection);
    size_t step = owed < kDirectSendStep ? (size_t)owed : (size_t)kDirectSendStep;
    ssize_t sent;
    do {
        sent = sendfile(connection->socket, connection->fileDescriptor, nullptr, step);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return failFileSend(connection);
    }
    if (sent == 0) return endOfFile(connection, blockCapacity(connection));
    connection->flags |= CONN_HEADER_SENT;
    connection->bytesSent += (int32_t)sent;
    return owedContent(connection) <= 0 ? closeFileAndFinish(connection) : 0;
}

}  // namespace

int32_t blockCapacity(const Connection* connection) {
    return kIoBufferSize - connection->pipelinedLength;
}

int32_t hasPendingContent(const Connection* connection) {
    if (connection->dataLength > 0 || (connection->flags & CONN_STREAM)) return 1;
    if (connection->chunkOpen) return 1;
    // A file is sent until it is done and closed, not while its bytes sit in the buffer.
    if ((connection->flags & CONN_FROM_FILE) && connection->fileDescriptor > 0) return 1;
    return (connection->flags & CONN_CHUNKED) && !connection->chunkedDone ? 1 : 0;
}

int32_t sendResponseHeader(ServerContext* server, Connection* connection) {
    if (connection->flags & CONN_NO_HEADER) return sendBufferContent(server, connection);
    char head[kResponseHeadArea];
    int32_t headLength = composeResponseHeader(server, connection, time(nullptr), head);
    // An unframed body's first bytes leave together with the head.
    bool withBody = !(connection->flags & CONN_CHUNKED) && connection->dataLength > 0;
    int32_t headSent = 0;
    while (headSent < headLength) {
        struct iovec parts[2] = {{head + headSent, (size_t)(headLength - headSent)},
                                 {connection->dataPointer, (size_t)connection->dataLength}};
        ssize_t result = sendVector(connection->socket, parts, withBody ? 2 : 1);
        if (result <= 0) {
            fprintf(logStream, "Failed to send header\n");
            return -1;
        }
        int32_t headPart = headLength - headSent;
        if (result <= headPart) {
            headSent += (int32_t)result;
            continue;
        }
        headSent = headLength;
        int32_t bodyPart = (int32_t)result - headPart;
        connection->dataPointer += bodyPart;
        connection->dataLength -= bodyPart;
        connection->bytesSent += bodyPart;
    }
    return 0;
}

int32_t sendBufferContent(ServerContext* server, Connection* connection) {
    bool chunked = (connection->flags & CONN_CHUNKED) != 0;
    if (chunked && !connection->chunkOpen && !connection->chunkedDone) {
        if (connection->dataLength > 0) {
            openChunk(connection, connection->dataLength,
                      (connection->flags & CONN_STREAM) ? 0 : 1);
        } else if (!(connection->flags & CONN_STREAM)) {
            openChunk(connection, 0, 0);
        }
    }
    if (connection->chunkOpen) {
        if (sendOpenChunk(connection, false) < 0) return failBufferSend(server, connection);
        return connection->chunkedDone ? 1 : 0;
    }
    if (connection->dataLength > 0) {
        if (sendPlain(connection) < 0) return failBufferSend(server, connection);
        return 0;
    }
    if ((connection->flags & CONN_STREAM) && connection->route != nullptr &&
        !connection->chunkedDone) {
        if (refillStream(server, connection)) {
            parkIdleStream(server, connection);
            return 0;
        }
        connection->flags |= CONN_CLOSE;
        if (chunked) {
            openChunk(connection, 0, 0);
            return 0;
        }
        return 1;
    }
    return 1;
}

int32_t sendFileContent(ServerContext* server, Connection* connection) {
    if (throttled(server, connection)) return 0;
    if (connection->chunkOpen) {
        if (sendOpenChunk(connection, true) < 0) return failFileSend(connection);
        if (connection->chunkOpen) return 0;
        if (connection->chunkedDone) return closeFileAndFinish(connection);
    } else if (connection->dataLength > 0) {
        // A head that sendfile follows at once waits for the content's first
        // bytes, so both share a packet.
        bool headBeforeContent =
            canSendDirectly(server, connection) &&
            connection->bytesSent + connection->dataLength <= connection->responseHeaderSize;
        int32_t sent = sendPlain(connection, headBeforeContent ? MSG_MORE : 0);
        if (sent < 0) return failFileSend(connection);
        if (sent > 0) connection->flags |= CONN_HEADER_SENT;
        if (connection->dataLength > 0) return 0;
    }
    if (canSendDirectly(server, connection)) return sendFileDirectly(connection);
    return refillFromFile(server, connection);
}

int32_t expandTags(ServerContext* server, char* block, int32_t length, int32_t* consumed) {
    *consumed = length;
    if (server->tagCallback == nullptr) return length;
    int32_t shrunk = 0;  // input bytes no longer in the block because tags got shorter
    int32_t cursor = 0;
    while (true) {
        int32_t open = cursor;
        while (open + 1 < length && !(block[open] == '$' && block[open + 1] == '$')) open++;
        if (open + 1 >= length) return length;
        int32_t close = open + 2;
        while (close + 1 < length && !(block[close] == '$' && block[close + 1] == '$')) close++;
        if (close + 1 >= length) {
            // A tag that starts the block and does not close within it can
            // never be completed: it is sent as it stands.
            if (open + shrunk == 0) return length;
            *consumed = open + shrunk;
            return open;
        }
        int32_t room = close + 2 - open;
        block[close] = '\0';
        TagRequest request = {block + open + 2, block + open, room};
        int32_t written = server->tagCallback(&request);
        if (written < 0) {
            block[close] = '$';
            cursor = close + 2;
            continue;
        }
        if (written > room) written = room;
        memmove(block + open + written, block + close + 2, (size_t)(length - close - 2));
        length -= room - written;
        shrunk += room - written;
        cursor = open + written;
    }
}
