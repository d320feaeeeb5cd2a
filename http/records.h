// The engine's two records, ServerContext and Connection, with their flag
// words, limits and the process-wide log stream. Plain data: the engine fills
// and resets them explicitly (initServer, the accept step, finishConnection).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct UrlRoute;
struct HandlerCall;
struct AuthEntry;
struct PathMapping;
struct UploadState;
struct TagRequest;
struct ServerContext;
struct Connection;

// Name sent in every "Server:" line.
inline constexpr const char* kServerName = "Corvane";

// Size of each slot's I/O buffer: the request head, the response head and
// every block of a body pass through it.
inline constexpr int32_t kIoBufferSize = 131072;
// Largest POST body collected in memory for a handler.
inline constexpr int32_t kMaxRequestBody = 262144;
// Longest request target (without its leading slash) that is accepted.
inline constexpr int32_t kMaxRequestTarget = 511;
// Room a response head is composed in.
inline constexpr int32_t kResponseHeadArea = 512;
// Longest path the engine forms for a local file.
inline constexpr int32_t kMaxLocalPath = 255;
// Seconds a kept-alive connection may wait for its next request.
inline constexpr int64_t kKeepAliveSeconds = 15;
// Seconds a request head may take from its first byte to its blank line
// (the default of ServerContext.headTimeout). Bytes that trickle in do not
// renew it, so a few slow clients cannot hold the slots for long.
inline constexpr int64_t kHeadTimeoutSeconds = 10;
// Defaults of initServer.
inline constexpr int32_t kDefaultMaxClients = 32;
inline constexpr int64_t kDefaultInactivityTimeout = 60;
// inactivityTimeout used when a caller left it at 0 before the start.
inline constexpr int64_t kFallbackInactivityTimeout = 120;
// Pipelined bytes are parked at the top of the I/O buffer only while the
// output area below them keeps at least this much room.
inline constexpr int32_t kMinOutputArea = 16384;

// Connection flag bits. A URL handler's result is OR-ed into the flag word,
// so the handler-result bits are part of the handler contract.
inline constexpr uint32_t CONN_GET = 0x1;
inline constexpr uint32_t CONN_POST = 0x2;
inline constexpr uint32_t CONN_HEADER_SENT = 0x80;
inline constexpr uint32_t CONN_CLOSE = 0x100;
inline constexpr uint32_t CONN_EXPAND_TAGS = 0x200;
inline constexpr uint32_t CONN_OWNS_BUFFER = 0x1000;
inline constexpr uint32_t CONN_CHUNKED = 0x2000;
inline constexpr uint32_t CONN_NOTIFY_CLOSE = 0x4000;
inline constexpr uint32_t CONN_FROM_FILE = 0x10000;
inline constexpr uint32_t CONN_FROM_BUFFER = 0x20000;
inline constexpr uint32_t CONN_FILE_OPENED = 0x40000;
inline constexpr uint32_t CONN_REDIRECT = 0x80000;
inline constexpr uint32_t CONN_STREAM = 0x100000;
inline constexpr uint32_t CONN_NO_HEADER = 0x200000;
inline constexpr uint32_t CONN_MULTIPART = 0x400000;
// The connection waits (parkConnection): a handler returns it alone when it
// parked the request instead of answering.
inline constexpr uint32_t CONN_PARKED = 0x800000;
inline constexpr uint32_t CONN_SENDING = 0x40000000;
inline constexpr uint32_t CONN_RECEIVING = 0x80000000;

// ServerContext.options bits.
inline constexpr uint8_t OPT_DIRECTORY_LISTING = 0x01;
inline constexpr uint8_t OPT_NO_RANGES = 0x02;

using UdpCallback = void (*)(ServerContext* server);
using IdleCallback = void (*)(ServerContext* server);
using TagCallback = int32_t (*)(TagRequest* request);
// Called when a parked connection's descriptor is readable, its deadline has
// come or it was woken (reason: PARK_*). Same contract as a URL handler.
using ResumeCallback = uint32_t (*)(HandlerCall* call, int32_t reason);
// Releases what a route keeps for one request (Connection.routeState); called
// once when the request ends, however it ends.
using RouteStateRelease = void (*)(ServerContext* server, Connection* connection);

// A URL prefix served from another local folder than webRoot.
struct PathMapping {
    const char* urlPrefix;  // compared with the start of the request path; null ends the table
    char localRoot[256];    // folder that takes the place of webRoot for such paths
};

// One client slot. Fields marked "into buffer" stay valid only while the
// request's bytes are in the I/O buffer.
struct Connection {
    int32_t socket;                 // the client's socket; 0 = the slot is free
    uint64_t clientIp;              // IPv4 address, host byte order, low 32 bits
    int32_t httpMinorVersion;       // digit after "HTTP/1." or "RTSP/1."
    uint32_t rangeStart;            // first byte asked for by "Range: bytes="
    char* requestPath;              // heap copy of the target without its leading slash
    int32_t headerSize;             // bytes of the head with its blank line; 0 until complete
    char* requestBody;              // heap: a POST body collected in memory
    int32_t requestContentLength;   // request Content-Length (clipped when collected)
    int32_t cseq;                   // value of the CSeq header; 0 = none
    const char* authorization;      // Authorization value (into buffer), or the group text
    int32_t statusCode;             // response status code
    int32_t responseHeaderSize;     // length of a file response's head at the buffer's start
    int32_t bytesSent;              // bytes of the current response sent so far
    int32_t responseContentLength;  // body length announced in the head; 0 = unannounced
    int32_t contentType;            // FileType index into mimeTypes
    char* dataPointer;              // receiving: area being filled; sending: next byte to send
    int32_t dataCapacity;           // size of the area at dataPointer while it is filled
    int32_t dataLength;             // receiving: bytes held; sending: bytes left to send
    int32_t fileDescriptor;         // open file being sent; 0 = none
    uint32_t flags;                 // CONN_* state and content-source bits
    UrlRoute* route;                // route whose handler answered the current request
    char* ownedBuffer;              // heap response buffer freed at finish (CONN_OWNS_BUFFER)
    time_t acceptTime;              // when the client was accepted
    time_t expireTime;              // the loop closes the connection once now is later
    uint32_t resumeTime;            // millisecondClock value before which the slot is not polled
    const char* contentTypeText;    // MIME text replacing the table entry; null = use contentType
    UploadState* upload;            // heap: state of an upload request; null otherwise
    char* buffer;                   // the slot's kIoBufferSize-byte I/O buffer
    // Bookkeeping of pipelining, chunked framing and handler-supplied paths:
    int32_t pipelinedLength;      // bytes of following requests parked at the buffer's top
    int32_t chunkOpen;            // 1 while a chunk (size line, data, CR LF) is being sent
    int32_t chunkLength;          // data bytes of the open chunk
    int32_t chunkSent;            // bytes of the open chunk already sent, framing included
    int32_t chunkFinal;           // 1 when the open chunk is followed by the last chunk
    int32_t chunkedDone;          // 1 once the last chunk "0\r\n\r\n" has been sent
    int32_t handlerSuppliedPath;  // 1 when requestPath was replaced by a handler's file name
    // Bookkeeping of the defences against clients that hold slots or frame
    // requests wrongly:
    time_t headStartTime;  // when the current head's first byte arrived; 0 = none yet
    int32_t keptAlive;     // 1 once a response on this socket completed and it stayed open
    uint32_t idleSince;    // millisecondClock() when that last response completed
    int32_t skipLength;    // bytes of a declared request body still to discard, not to read
    // What a parked connection (CONN_PARKED) waits for, and a route's own state:
    int32_t parkDescriptor;               // resumes it when readable; -1 = only the deadline
    int64_t parkDeadline;                 // monotonicMilliseconds() that resumes it; 0 = none
    ResumeCallback parkResume;            // what the loop calls back
    int32_t parkWoken;                    // 1 = resume at the next step (wakeConnection)
    void* routeState;                     // heap state of the route for this request
    RouteStateRelease releaseRouteState;  // frees routeState; null = nothing to free
};

// One server: settings, run state, tables and the connection table.
struct ServerContext {
    Connection* connections;      // the connection table, maxClients records
    int32_t maxClients;           // number of slots; the listen backlog is maxClients - 1
    int32_t maxConnectionsPerIp;  // most simultaneous connections from one address; 0 = no limit
    int32_t stopRequested;        // nonzero ends the embedding program's loop
    int32_t running;              // 1 from a successful start until shutdown
    uint8_t options;              // OPT_* bits
    int32_t listenSocket;         // the listening TCP socket; 0 = none
    int32_t udpSocket;            // optional datagram socket; 0 = none
    int32_t port;                 // TCP port; only the low 16 bits are used
    int32_t udpPort;              // UDP port of the datagram socket; 0 = none
    int32_t receiveBufferKiB;     // SO_RCVBUF of accepted sockets in KiB; 0 = system default
    char webRoot[256];            // folder files are served from, NUL-terminated
    UrlRoute* routes;             // URL prefixes answered by handlers; null = none
    AuthEntry* authEntries;       // prefixes protected by basic authentication; null = none
    PathMapping* pathMappings;    // prefixes served from other folders; null = none
    TagCallback tagCallback;      // expands "$$" tags in HTML and script files; null = off
    UdpCallback udpCallback;      // called when udpSocket is readable
    IdleCallback idleCallback;    // called when a loop step's wait ends without activity
    int64_t inactivityTimeout;    // seconds a connection may go without progress
    int64_t headTimeout;          // seconds a request head may take from its first byte
    int32_t maxSendRate;          // KiB per second per file response; 0 = unlimited
    uint64_t bindAddress;         // IPv4 address in network byte order, low 32 bits; 0 = any
    uint32_t trustedProxyIp;      // the one peer whose X-Forwarded-For is believed; 0 = none
    // Signal mask in force only while the loop waits; null = the mask is left
    // alone. A program that blocks its stop signals and names here a mask
    // without them gets them only inside the wait, which then returns at
    // once: a signal that comes between a check of its flag and the wait
    // cannot leave the loop asleep.
    const sigset_t* waitSignalMask;
    // Bookkeeping of the loop:
    time_t lastSlotCheck;  // second of the last validity and expiry check of the slots
};

// Where every engine log line goes; startServer sets it to stderr when unset.
extern FILE* logStream;
