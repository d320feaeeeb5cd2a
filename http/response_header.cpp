/*
 * Builds HTTP response heads into a fixed area, along with the lookup tables they draw their words
 * from. composeResponseHeader appends pieces through a HeadWriter: the status line with a phrase
 * from the grouped reason tables, fixed cache lines and a Connection word. Optional lines follow
 * for ranges, Last-Modified, CSeq, Content-Type, length or chunked framing, and Location.
 * appendFormat truncates instead of overflowing, and the head is always closed with a blank line.
 * Last-Modified text is cached in static storage that every call shares.
 */
#include "http/response_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/server.h"

// Indexed by FileType, so the entries must stay in the enum's order, one per value; FILETYPE_OTHER
// maps to octet-stream like index 0.
const char* const mimeTypes[FILETYPE_COUNT] = {
    "application/octet-stream",
    "text/html",
    "text/xml",
    "text/plain",
    "application/vnd.mozilla.xul+xml",
    "text/css",
    "application/x-javascript",
    "image/png",
    "image/jpeg",
    "image/gif",
    "application/x-shockwave-flash",
    "audio/mpeg",
    "video/mpeg",
    "video/avi",
    "video/mp4",
    "video/quicktime",
    "video/x-mpeg-avc",
    "video/flv",
    "video/MP2T",
    "video/3gpp",
    "video/x-ms-asf",
    "application/octet-stream",
    "application/x-datastream",
    "application/x-mpegURL",
    "application/sdp",
    "application/binhex",
    "application/json",
};

namespace {

// Each table is indexed by the code minus its group's first code; the empty strings hold the
// places of 306 and 402, for which reasonPhrase returns "".
const char* const kReasons2xx[] = {
    "OK",         "Created",       "Accepted",       "Non-Authoritative Information",
    "No Content", "Reset Content", "Partial Content"};
const char* const kReasons3xx[] = {
    "Multiple Choices", "Moved Permanently", "Found", "See Other",
    "Not Modified",     "Use Proxy",         "",      "Temporary Redirect"};
const char* const kReasons4xx[] = {"Bad Request",
                                   "Unauthorized",
                                   "",
                                   "Forbidden",
                                   "Not Found",
                                   "Method Not Allowed",
                                   "Not Acceptable",
                                   "Proxy Authentication Required",
                                   "Request Timeout",
                                   "Conflict",
                                   "Gone",
                                   "Length Required",
                                   "Precondition Failed",
                                   "Request Entity Too Large",
                                   "Request-URI Too Long",
                                   "Unsupported Media Type",
                                   "Range Not Satisfiable"};
const char* const kReasons5xx[] = {"Internal Server Error", "Not Implemented", "Bad Gateway",
                                   "Service Unavailable", "Gateway Timeout"};

// Covers the codes from first to first + count - 1; texts must hold count entries.
struct ReasonGroup {
    int32_t first;
    int32_t count;
    const char* const* texts;
};

// Counts must equal the table lengths. Example: 404 falls in {400, 17}, index 4 gives "Not Found";
// 417 lies past 400 + 17 and gives "".
const ReasonGroup kReasonGroups[] = {
    {200, 7, kReasons2xx},
    {300, 8, kReasons3xx},
    {400, 17, kReasons4xx},
    {500, 5, kReasons5xx},
};

// Indexed by struct tm's tm_wday (0 is Sunday) and tm_mon (0 is January).
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends to a head under construction; output beyond the area is dropped
// and the length stays that of what was really written.
struct HeadWriter {
    char* out;
    int32_t length;
    int32_t size;
};

void appendFormat(HeadWriter* writer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void appendFormat(HeadWriter* writer, const char* format, ...) {
    // room counts the NUL, so room 1 leaves space for nothing else.
    int32_t room = writer->size - writer->length;
    if (room <= 1) return;
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(writer->out + writer->length, room, format, arguments);
    va_end(arguments);
    if (written < 0) return;
    // vsnprintf returns the untruncated length; only what fit is kept. Example: size 10, length 6
    // gives room 4, so "abcdef" stores "abc", length becomes 9, and later calls return at once.
    writer->length += written < room ? written : room - 1;
}

// Whether this client already holds as many connections as it may.
bool reachesConnectionLimit(const ServerContext* server, const Connection* connection) {
    // Uses >=, so a client that has only reached its limit is already told close.
    return server->maxConnectionsPerIp != 0 &&
           countConnectionsFrom(server, connection->clientIp) >= server->maxConnectionsPerIp;
}

}  // namespace

// Linear scan of the groups; any code outside them, including 1xx, yields "".
const char* reasonPhrase(int32_t statusCode) {
    for (const ReasonGroup& group : kReasonGroups) {
        if (statusCode >= group.first && statusCode < group.first + group.count) {
            return group.texts[statusCode - group.first];
        }
    }
    return "";
}

// Returns the characters written. It returns 0 for size 0, a failed gmtime_r (out is emptied) or a
// format error, and caps the result at size - 1. Example: time 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT", 29 characters.
int32_t formatHttpDate(time_t time, char* out, size_t size) {
    if (size == 0) return 0;
    struct tm parts;
    if (gmtime_r(&time, &parts) == nullptr) {
        out[0] = '\0';
        return 0;
    }
    int written = snprintf(out, size, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[parts.tm_wday],
                           parts.tm_mday, kMonthNames[parts.tm_mon], parts.tm_year + 1900,
                           parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (written < 0) return 0;
    return written < (int)size ? written : (int)size - 1;
}

int32_t composeResponseHeader(const ServerContext* server, const Connection* connection,
                              time_t lastModified, char* out) {
    // out must hold kResponseHeadArea bytes; the writer never goes past them.
    HeadWriter writer = {out, 0, kResponseHeadArea};
    out[0] = '\0';
    const char* connectionWord = "keep-alive";
    if (reachesConnectionLimit(server, connection) || (connection->flags & CONN_CLOSE)) {
        connectionWord = "close";
    }
    appendFormat(&writer,
                 "%s %d %s\r\nServer: %s\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
                 "Connection: %s\r\n",
                 "HTTP/1.1", connection->statusCode, reasonPhrase(connection->statusCode),
                 kServerName, connectionWord);
    if (!(server->options & OPT_NO_RANGES)) appendFormat(&writer, "Accept-Ranges: bytes\r\n");
    if (lastModified != 0) {
        // Most heads carry the current second; its text is formatted once.
        static time_t cachedTime = 0;
        static char cachedDate[64];
        if (lastModified != cachedTime) {
            formatHttpDate(lastModified, cachedDate, sizeof cachedDate);
            cachedTime = lastModified;
        }
        appendFormat(&writer, "Last-Modified: %s\r\n", cachedDate);
    }
    if (connection->cseq != 0) appendFormat(&writer, "CSeq: %d\r\n", connection->cseq);
    int32_t type = connection->contentType;
    // An out-of-range type falls back to octet-stream; a non-null contentTypeText overrides the
    // table entirely.
    if (type < 0 || type >= FILETYPE_COUNT) type = FILETYPE_OCTET_STREAM;
    appendFormat(&writer, "Content-Type: %s\r\n",
                 connection->contentTypeText ? connection->contentTypeText : mimeTypes[type]);
    if (connection->flags & CONN_CHUNKED) {
        appendFormat(&writer, "Transfer-Encoding: chunked\r\n");
    } else if (connection->responseContentLength != 0 ||
               ((connection->flags & CONN_FROM_BUFFER) && !(connection->flags & CONN_STREAM))) {
        // An empty in-memory body is announced too, so a keep-alive client
        // does not wait for a body that never comes; streams stay unannounced.
        appendFormat(&writer, "Content-Length: %d\r\n", connection->responseContentLength);
    }
    if (connection->statusCode == 301 || connection->statusCode == 307) {
        // The redirect target is read as a string from dataPointer; when that is null the line is
        // still written, empty.
        appendFormat(&writer, "Location: %s\r\n",
                     connection->dataPointer ? connection->dataPointer : "");
    }
    // The blank line must always end the head, even when a long Location or
    // content type filled the area: cut the head to make room for it.
    if (writer.length > kResponseHeadArea - 3) writer.length = kResponseHeadArea - 3;
    // Capping at kResponseHeadArea - 3 leaves room for "\r\n" and its NUL; the returned length
    // counts the CRLF but not the NUL.
    memcpy(out + writer.length, "\r\n", 3);
    return writer.length + 2;
}
