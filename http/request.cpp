#include "http/request.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/auth.h"
#include "http/dispatch.h"
#include "http/files.h"
#include "http/log_text.h"
#include "http/send.h"
#include "http/server.h"
#include "http/upload.h"

namespace {

// Longest header value copied for a numeric conversion.
constexpr int32_t kMaxNumberText = 31;
// Longest stored multipart boundary, without its leading "--".
constexpr int32_t kMaxBoundaryText = 77;
// Longest Location a handler's redirect may carry.
constexpr int32_t kMaxRedirectLocation = 2048;

const char kForbiddenBody[] =
    "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1></body></html>";

unsigned char asciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// End of the line that starts at text, bounded by end: its carriage return or end.
const char* lineEnd(const char* text, const char* end) {
    const char* cr = static_cast<const char*>(memchr(text, '\r', end - text));
    return cr ? cr : end;
}

// Copies at most maxLength characters of [from, to) into out (maxLength + 1 bytes).
int32_t copyBounded(const char* from, const char* to, char* out, int32_t maxLength) {
    int32_t length = (int32_t)(to - from);
    if (length > maxLength) length = maxLength;
    if (length < 0) length = 0;
    memcpy(out, from, length);
    out[length] = '\0';
    return length;
}

// Decimal conversion of a header value: leading blanks and a sign allowed, it
// stops at the first non-digit and saturates instead of overflowing.
int64_t convertDecimal(const char* from, const char* to) {
    char text[kMaxNumberText + 1];
    copyBounded(from, to, text, kMaxNumberText);
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return value;
}

void parseConnectionValue(Connection* connection, const char* value) {
    if (matchHeaderName(&value, "close")) {
        connection->flags |= CONN_CLOSE;
    } else if (matchHeaderName(&value, "Keep-Alive")) {
        connection->flags &= ~CONN_CLOSE;
    }
}

// Finds a case-insensitive needle inside [from, to).
const char* findCaseless(const char* from, const char* to, const char* needle) {
    size_t needleLength = strlen(needle);
    for (const char* at = from; at + needleLength <= to; at++) {
        const char* cursor = at;
        if (matchHeaderName(&cursor, needle)) return at;
    }
    return nullptr;
}

void parseContentTypeValue(Connection* connection, const char* value, const char* end) {
    const char* cursor = value;
    if (matchHeaderName(&cursor, "multipart/form-data; boundary=")) {
        if (connection->upload == nullptr) connection->upload = createUpload();
        if (connection->upload == nullptr) return;
        memcpy(connection->upload->boundary, "--", 2);
        copyBounded(cursor, end, connection->upload->boundary + 2, kMaxBoundaryText);
        connection->flags |= CONN_MULTIPART;
        return;
    }
    const char* marker = findCaseless(value, end, "; filename=");
    if (marker == nullptr) return;
    if (connection->upload == nullptr) connection->upload = createUpload();
    if (connection->upload == nullptr) return;
    copyBounded(marker + strlen("; filename="), end, connection->upload->fileName,
                kMaxUploadFileName);
}

void parseRangeValue(Connection* connection, const char* value, const char* end) {
    if (value >= end || *value == '-') return;
    const char* dash = static_cast<const char*>(memchr(value, '-', end - value));
    if (dash == nullptr || dash - value > kMaxNumberText) return;
    connection->rangeStart = (uint32_t)convertDecimal(value, dash);
}

void parseForwardedValue(ServerContext* server, Connection* connection, const char* value,
                         const char* end) {
    if (server->trustedProxyIp == 0) return;
    struct sockaddr_in peer = {};
    socklen_t peerLength = sizeof peer;
    if (getpeername(connection->socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) < 0) {
        return;
    }
    if (ntohl(peer.sin_addr.s_addr) != server->trustedProxyIp) return;
    uint32_t address = 0;
    const char* cursor = value;
    for (int octet = 0; octet < 4; octet++) {
        uint32_t number = 0;
        if (cursor < end) {
            const char* dot = static_cast<const char*>(memchr(cursor, '.', end - cursor));
            const char* numberEnd = dot ? dot : end;
            number = (uint32_t)convertDecimal(cursor, numberEnd) & 0xff;
            cursor = dot ? dot + 1 : end;
        }
        address = (address << 8) | number;
    }
    connection->clientIp = address;
}

void parseHeaderLine(ServerContext* server, Connection* connection, const char* line,
                     const char* end) {
    const char* value = line;
    if (matchHeaderName(&value, "Connection: ")) {
        parseConnectionValue(connection, value);
    } else if (matchHeaderName(&value, "Content-Length: ")) {
        connection->requestContentLength = (int32_t)convertDecimal(value, end);
    } else if (matchHeaderName(&value, "Content-Type: ")) {
        parseContentTypeValue(connection, value, end);
    } else if (matchHeaderName(&value, "CSeq: ")) {
        connection->cseq = (int32_t)convertDecimal(value, end);
    } else if (matchHeaderName(&value, "Range: bytes=")) {
        parseRangeValue(connection, value, end);
    } else if (matchHeaderName(&value, "Authorization: ")) {
        connection->authorization = value;
    } else if (matchHeaderName(&value, "X-Forwarded-For: ")) {
        parseForwardedValue(server, connection, value, end);
    }
}

// Keeps bytes that arrived behind the current request: they are the start
// of the next one. They wait at the top of the I/O buffer, below which the
// output area ends. When that would leave the output area too small they
// are dropped and the connection closes after this response instead.
void parkPipelinedBytes(Connection* connection, const char* from, int32_t count) {
    if (count <= 0) return;
    int32_t outputArea = kIoBufferSize - 4 - connection->headerSize - count;
    if (outputArea < kMinOutputArea) {
        fprintf(logStream, "[%d] Too many pipelined bytes (%d), closing after this response\n",
                connection->socket, count);
        connection->flags |= CONN_CLOSE;
        return;
    }
    memmove(connection->buffer + kIoBufferSize - count, from, count);
    connection->pipelinedLength = count;
}

// Bytes that arrived behind a request's own: the first bodyLeft of them
// still belong to its declared body and are dropped (what has not arrived
// yet is skipped as it comes); the rest start the next request.
void setAsideFollowingBytes(Connection* connection, const char* from, int32_t count,
                            int32_t bodyLeft) {
    if (bodyLeft < 0) bodyLeft = 0;
    int32_t dropped = count < bodyLeft ? count : bodyLeft;
    connection->skipLength = bodyLeft - dropped;
    parkPipelinedBytes(connection, from + dropped, count - dropped);
}

// Scans the target for its end: a carriage return, or a space followed by
// the protocol name. Returns its length, or -1 when it is too long.
int32_t findTargetLength(const char* target) {
    for (int32_t i = 0; i <= kMaxRequestTarget; i++) {
        if (target[i] == '\r') return i;
        if (target[i] == ' ' && (strncmp(target + i + 1, "HTTP/", 5) == 0 ||
                                 strncmp(target + i + 1, "RTSP/", 5) == 0)) {
            return i;
        }
    }
    return -1;
}

// Whether the line starts with the header name, then optional blanks and a colon.
bool isHeaderNamed(const char* line, const char* end, const char* name) {
    const char* cursor = line;
    if (matchHeaderName(&cursor, name) == 0) return false;
    while (cursor < end && (*cursor == ' ' || *cursor == '\t')) cursor++;
    return cursor < end && *cursor == ':';
}

// The digits of a Content-Length line without leading zeros ("0" stays),
// or length -1 when the line is not "Content-Length: " followed by digits,
// blanks allowed around them.
struct LengthDigits {
    const char* digits;
    int32_t length;
};

LengthDigits readLengthDigits(const char* line, const char* end) {
    const char* cursor = line;
    if (matchHeaderName(&cursor, "Content-Length: ") == 0) return {nullptr, -1};
    while (cursor < end && (*cursor == ' ' || *cursor == '\t')) cursor++;
    const char* first = cursor;
    while (cursor < end && *cursor >= '0' && *cursor <= '9') cursor++;
    const char* last = cursor;
    while (cursor < end && (*cursor == ' ' || *cursor == '\t')) cursor++;
    if (first == last || cursor != end) return {nullptr, -1};
    while (last - first > 1 && *first == '0') first++;
    return {first, (int32_t)(last - first)};
}

// The value of validated digits, saturated like the parser's conversion
// but read whole: a long run of leading zeros must not change it.
int32_t lengthValue(LengthDigits value) {
    if (value.length > 10) return INT32_MAX;
    int64_t number = 0;
    for (int32_t i = 0; i < value.length; i++) number = number * 10 + (value.digits[i] - '0');
    return number > INT32_MAX ? INT32_MAX : (int32_t)number;
}

// A body the engine could frame otherwise than the client meant would let
// its bytes be read as a request of their own: chunked bodies (not
// supported), a Content-Length that is not plain digits and two that
// differ all close the connection without an answer. An accepted length is
// taken whole.
int32_t checkBodyFraming(Connection* connection) {
    const char* end = connection->buffer + connection->headerSize;
    const char* line = lineEnd(connection->buffer, end);
    LengthDigits seen = {nullptr, -1};
    const char* fault = nullptr;
    while (fault == nullptr && line + 2 < end && line[2] != '\r') {
        line += 2;
        const char* close = lineEnd(line, end);
        if (isHeaderNamed(line, close, "Transfer-Encoding")) {
            fault = "Transfer-Encoding in a request";
        } else if (isHeaderNamed(line, close, "Content-Length")) {
            LengthDigits value = readLengthDigits(line, close);
            if (value.length < 0) {
                fault = "Malformed Content-Length";
            } else if (seen.length >= 0 && (seen.length != value.length ||
                                            memcmp(seen.digits, value.digits, value.length) != 0)) {
                fault = "Differing Content-Length values";
            }
            seen = value;
        }
        line = close;
    }
    if (fault == nullptr) {
        if (seen.length >= 0) connection->requestContentLength = lengthValue(seen);
        return 0;
    }
    fprintf(logStream, "[%d] %s, closed without an answer\n", connection->socket, fault);
    return -1;
}

bool exceedsConnectionLimit(ServerContext* server, Connection* connection) {
    return server->maxConnectionsPerIp != 0 &&
           countConnectionsFrom(server, connection->clientIp) > server->maxConnectionsPerIp;
}

// Switches the receiving area to a POST body buffer sized to its declared
// length; body bytes that came with the head move into it.
int32_t startRequestBody(Connection* connection) {
    int32_t declared = connection->requestContentLength;
    if ((uint32_t)connection->requestContentLength > (uint32_t)kMaxRequestBody) {
        connection->requestContentLength = kMaxRequestBody;
    }
    int32_t length = connection->requestContentLength;
    connection->requestBody = static_cast<char*>(malloc(length + 1));
    if (connection->requestBody == nullptr) {
        fprintf(logStream, "[%d] Out of memory for a request body of %d bytes\n",
                connection->socket, length);
        return -1;
    }
    int32_t arrived = connection->dataLength - connection->headerSize;
    int32_t copied = arrived < length ? arrived : length;
    memcpy(connection->requestBody, connection->buffer + connection->headerSize, copied);
    connection->requestBody[copied] = '\0';
    setAsideFollowingBytes(connection, connection->buffer + connection->headerSize + copied,
                           arrived - copied, declared - length);
    connection->dataPointer = connection->requestBody;
    connection->dataCapacity = length + 1;
    connection->dataLength = copied;
    return 0;
}

int32_t sendRedirectAnswer(Connection* connection) {
    char location[kMaxRedirectLocation + 1];
    size_t length = strnlen(connection->dataPointer, kMaxRedirectLocation);
    memcpy(location, connection->dataPointer, length);
    location[length] = '\0';
    int written = snprintf(connection->dataPointer, connection->dataCapacity,
                           "HTTP/1.1 301 Moved Permanently\r\nServer: %s\r\nLocation: %s\r\n\r\n",
                           kServerName, location);
    if (written >= connection->dataCapacity) written = connection->dataCapacity - 1;
    if (written > 0) send(connection->socket, connection->dataPointer, written, MSG_NOSIGNAL);
    connection->dataLength = 0;
    connection->flags |= CONN_CLOSE;
    return 1;
}

// The request is complete: set up the output area, log it, pass the gate
// and hand it to a handler or to file serving.
int32_t answerRequest(ServerContext* server, Connection* connection) {
    if (connection->flags & CONN_GET) {
        setAsideFollowingBytes(connection, connection->buffer + connection->headerSize,
                               connection->dataLength - connection->headerSize,
                               connection->requestContentLength);
    }
    connection->buffer[connection->headerSize] = '\0';
    connection->dataPointer = connection->buffer + connection->headerSize + 4;
    connection->dataCapacity =
        kIoBufferSize - 4 - connection->headerSize - connection->pipelinedLength;
    connection->dataLength = 0;
    if (connection->dataCapacity < kResponseHeadArea) {
        fprintf(logStream, "[%d] Request head too large to answer\n", connection->socket);
        return -1;
    }
    char shownPath[escapedLogTextSize(kMaxRequestTarget)];
    fprintf(logStream, "[%d] Request: %s\n", connection->socket,
            escapeLogText(connection->requestPath, shownPath, sizeof shownPath));
    if (server->authEntries != nullptr) {
        int32_t verdict = checkBasicAuth(server, connection);
        if (verdict != 0 && verdict != 1) {
            sendAuthRequiredAnswer(connection->socket, verdict);
            fprintf(logStream, "[%d] Authorization Required\n", connection->socket);
            connection->flags |= CONN_CLOSE;
            finishConnection(server, connection);
            return 0;
        }
    }
    if (server->routes == nullptr || dispatchToHandler(server, connection) == 0) {
        connection->flags |= CONN_FROM_FILE;
    }
    return startResponse(server, connection);
}

int32_t continueRequest(ServerContext* server, Connection* connection) {
    if ((connection->flags & CONN_POST) && connection->upload != nullptr) {
        return handleUploadRequest(server, connection, 0);
    }
    // A GET is answered at once; the body it declared is skipped afterwards.
    if ((connection->flags & CONN_POST) && connection->requestContentLength != 0 &&
        connection->dataLength < connection->requestContentLength) {
        return 0;
    }
    return answerRequest(server, connection);
}

// The head has arrived (its blank line ends at headEnd): method, head
// fields, restrictions and the request path.
int32_t beginRequest(ServerContext* server, Connection* connection, const char* headEnd) {
    const char* target;
    if (strncmp(connection->buffer, "GET", 3) == 0) {
        connection->flags |= CONN_GET;
        target = connection->buffer + 5;
    } else if (strncmp(connection->buffer, "POST", 4) == 0) {
        connection->flags |= CONN_POST;
        target = connection->buffer + 6;
    } else {
        fprintf(logStream, "[%d] Unsupported method\n", connection->socket);
        return -1;
    }
    connection->headerSize = (int32_t)(headEnd - connection->buffer) + 4;
    if (parseRequestHead(server, connection) != 0) {
        fprintf(logStream, "Error parsing request\n");
        connection->flags |= CONN_CLOSE;
        return -1;
    }
    if (checkBodyFraming(connection) != 0) {
        connection->flags |= CONN_CLOSE;
        return -1;
    }
    if ((server->options & OPT_NO_RANGES) && connection->rangeStart != 0) {
        sendForbiddenAnswer(connection->socket);
        return -1;
    }
    if (exceedsConnectionLimit(server, connection)) {
        fprintf(logStream, "[%d] Too many connections from this IP\n", connection->socket);
        sendForbiddenAnswer(connection->socket);
        return -1;
    }
    int32_t targetLength = findTargetLength(target);
    if (targetLength < 0) return -1;
    connection->requestPath = static_cast<char*>(malloc(targetLength + 1));
    if (connection->requestPath == nullptr) return -1;
    memcpy(connection->requestPath, target, targetLength);
    connection->requestPath[targetLength] = '\0';
    if (connection->flags & CONN_POST) {
        if (connection->upload != nullptr) return handleUploadRequest(server, connection, 1);
        if (startRequestBody(connection) != 0) return -1;
    }
    return continueRequest(server, connection);
}

}  // namespace

int32_t startResponse(ServerContext* server, Connection* connection) {
    // A parked request is answered when it is resumed; a stream starts now
    // and waits between its blocks.
    if ((connection->flags & CONN_PARKED) && !(connection->flags & CONN_STREAM)) return 0;
    connection->flags &= ~CONN_RECEIVING;
    connection->flags |= CONN_SENDING;
    if (connection->httpMinorVersion == 0) connection->flags &= ~CONN_CHUNKED;
    if (connection->flags & (CONN_FROM_BUFFER | CONN_STREAM)) {
        int32_t result = sendResponseHeader(server, connection);
        // A small answer usually leaves with its head; then the request is over.
        if (result == 0 && !hasPendingContent(connection)) return 1;
        return result;
    }
    if (connection->flags & CONN_FROM_FILE) return serveFile(server, connection);
    if (connection->flags & CONN_REDIRECT) return sendRedirectAnswer(connection);
    fprintf(logStream, "Invalid data flag specified\n");
    return -1;
}

int32_t matchHeaderName(const char** cursor, const char* name) {
    const char* text = *cursor;
    int32_t length = 0;
    while (name[length] != '\0') {
        unsigned char expected = (unsigned char)name[length];
        unsigned char actual = (unsigned char)text[length];
        if (actual == '\0' || asciiLower(actual) != asciiLower(expected)) return 0;
        length++;
    }
    *cursor = text + length;
    return length;
}

int32_t parseRequestHead(ServerContext* server, Connection* connection) {
    connection->flags &= ~CONN_MULTIPART;
    const char* head = connection->buffer;
    const char* end = head + connection->headerSize;
    const char* marker = static_cast<const char*>(memmem(head, end - head, "HTTP/1.", 7));
    if (marker == nullptr)
        marker = static_cast<const char*>(memmem(head, end - head, "RTSP/1.", 7));
    if (marker == nullptr) return -1;
    connection->httpMinorVersion = marker[7] - '0';
    const char* line = marker;
    while (true) {
        const char* cr = static_cast<const char*>(memchr(line, '\r', end - line));
        if (cr == nullptr || cr + 2 >= end) return 0;
        line = cr + 2;
        if (*line == '\r') return 0;
        parseHeaderLine(server, connection, line, lineEnd(line, end));
    }
}

void sendForbiddenAnswer(int32_t socket) {
    char head[160];
    int length = snprintf(head, sizeof head,
                          "HTTP/1.1 403 Forbidden\r\nServer: %s\r\nContent-length: %d\r\n"
                          "Content-Type: text/html\r\n\r\n",
                          kServerName, (int)(sizeof kForbiddenBody - 1));
    send(socket, head, length, MSG_NOSIGNAL);
    send(socket, kForbiddenBody, sizeof kForbiddenBody - 1, MSG_NOSIGNAL);
}

int32_t processReceivedBytes(ServerContext* server, Connection* connection, int32_t searchFrom) {
    if (connection->headerSize != 0) return continueRequest(server, connection);
    if (searchFrom < 0 || searchFrom > connection->dataLength) searchFrom = 0;
    const char* headEnd = static_cast<const char*>(memmem(
        connection->buffer + searchFrom, connection->dataLength - searchFrom, "\r\n\r\n", 4));
    if (headEnd == nullptr) return 0;
    return beginRequest(server, connection, headEnd);
}

namespace {

// Drops the bytes just read that still belong to a skipped body; a next
// request's bytes behind them move to the buffer's start. Skipping happens
// only between requests, when the buffer held nothing before the read.
void skipBodyBytes(Connection* connection) {
    int32_t dropped = connection->dataLength < connection->skipLength ? connection->dataLength
                                                                      : connection->skipLength;
    connection->skipLength -= dropped;
    connection->dataLength -= dropped;
    memmove(connection->buffer, connection->buffer + dropped, connection->dataLength + 1);
}

// The head's deadline runs from its first byte, once.
void noteHeadStart(Connection* connection) {
    if (connection->headerSize == 0 && connection->dataLength > 0 &&
        connection->headStartTime == 0) {
        connection->headStartTime = time(nullptr);
    }
}

}  // namespace

int32_t processRequest(ServerContext* server, Connection* connection) {
    int32_t room = connection->dataCapacity - connection->dataLength - 1;
    ssize_t received = -1;
    if (room > 0) {
        do {
            received =
                recv(connection->socket, connection->dataPointer + connection->dataLength, room, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    }
    if (received <= 0) {
        fprintf(logStream, "[%d] socket closed by client\n", connection->socket);
        connection->flags |= CONN_CLOSE;
        finishConnection(server, connection);
        return -1;
    }
    int32_t searchFrom = connection->dataLength > 3 ? connection->dataLength - 3 : 0;
    connection->dataLength += (int32_t)received;
    connection->dataPointer[connection->dataLength] = '\0';
    if (connection->skipLength > 0 && connection->headerSize == 0) {
        skipBodyBytes(connection);
        searchFrom = 0;
    }
    noteHeadStart(connection);
    return processReceivedBytes(server, connection, searchFrom);
}
