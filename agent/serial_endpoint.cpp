#include "agent/serial_endpoint.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "agent/event_stream.h"
#include "http/log_text.h"
#include "http/park.h"
#include "http/request.h"
#include "http/response_header.h"
#include "http/server.h"

namespace {

// Put in front of Windows-style port names from COM10 up, and taken off
// again wherever a stored name meets a client.
constexpr char kDeviceNamePrefix[] = "\\\\.\\";
constexpr size_t kDeviceNamePrefixLength = sizeof kDeviceNamePrefix - 1;
// Longest log line; device names are at most kMaxDeviceName characters.
constexpr size_t kLogLineSize = kMaxDeviceName + 128;
// Status codes the endpoint answers failures with.
constexpr int32_t kStatusForbidden = 403;
constexpr int32_t kStatusDeviceError = 502;
constexpr int32_t kStatusUnavailable = 503;
constexpr int32_t kStatusNoAnswer = 504;
// The rate "/open" uses when the client names none.
constexpr int32_t kDefaultBaudRate = 9600;
// One read of a device for its streams, and how many of them one loop step
// makes at most, so a device sending without pause cannot starve the rest.
constexpr int32_t kDeviceReadBlock = 16384;
constexpr int32_t kPullRounds = 4;
// The content type of event streams.
constexpr char kEventStreamType[] = "text/event-stream";

// One request on its way through the endpoint.
struct SerialRequest {
    SerialEndpoint* endpoint;  // registry, facility and log
    HandlerCall* call;         // the engine's record: variables in, reply out
    FILE* log;                 // the endpoint's log stream, resolved
    int32_t capacity;          // size of call->buffer on entry; replies take at most capacity - 1
    int32_t timeout;           // "timeout" in milliseconds; negative = not given
    const char* body;          // the bytes "/write" sends: the body as the client sent it
    const char* portName;      // "port" as the client sent it; empty when absent
    bool portNameIsOpen;       // "port" names an open port (now the current one)
};

// The formats hold no control byte, so escaping the whole line escapes
// exactly what came from clients and devices (names, refused values).
__attribute__((format(printf, 2, 3))) void logLine(FILE* log, const char* format, ...) {
    char line[kLogLineSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    char shown[escapedLogTextSize(kLogLineSize)];
    fprintf(log, "%s\n", escapeLogText(line, shown, sizeof shown));
    fflush(log);
}

void setStatus(SerialRequest* request, int32_t statusCode) {
    if (request->call->connection != nullptr) request->call->connection->statusCode = statusCode;
}

void replyBytes(SerialRequest* request, const char* bytes, size_t length) {
    size_t stored = std::min(length, static_cast<size_t>(request->capacity - 1));
    memmove(request->call->buffer, bytes, stored);
    request->call->buffer[stored] = '\0';
    request->call->dataBytes = static_cast<int32_t>(stored);
}

void replyText(SerialRequest* request, const char* text) {
    replyBytes(request, text, strlen(text));
}

__attribute__((format(printf, 2, 3))) void replyFormat(SerialRequest* request, const char* format,
                                                       ...) {
    va_list arguments;
    va_start(arguments, format);
    int length =
        vsnprintf(request->call->buffer, static_cast<size_t>(request->capacity), format, arguments);
    va_end(arguments);
    request->call->dataBytes = std::clamp(length, 0, request->capacity - 1);
}

// The name a client knows a port by.
const char* shownName(const SerialPort* port) {
    const char* name = port->deviceName();
    bool prefixed = strncmp(name, kDeviceNamePrefix, kDeviceNamePrefixLength) == 0;
    return prefixed ? name + kDeviceNamePrefixLength : name;
}

SerialPort* findOpenPort(PortRegistry* registry, const char* portName) {
    for (const std::unique_ptr<SerialPort>& port : registry->openPorts) {
        if (strcmp(shownName(port.get()), portName) == 0) return port.get();
    }
    return nullptr;
}

// Length of the well-formed UTF-8 sequence at text, or 0 when there is none.
size_t utf8SequenceLength(const unsigned char* text, size_t left) {
    unsigned char lead = text[0];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// Device names are whatever the file system holds, so they are escaped, and
// bytes that are not UTF-8 become U+FFFD, to keep the listing valid JSON.
void appendJsonString(std::string* out, const std::string& text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    out->push_back('"');
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = bytes[i];
        size_t sequence = byte < 0x80 ? 1 : utf8SequenceLength(bytes + i, text.size() - i);
        if (byte == '"' || byte == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(byte));
        } else if (byte < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out->append(escaped);
        } else if (sequence == 0) {
            out->append("\\ufffd");
            sequence = 1;
        } else {
            out->append(text, i, sequence);
        }
        i += sequence;
    }
    out->push_back('"');
}

// Replies {"key":[entries]} with entries already in JSON. Entries from the
// first that would not fit into the reply on are left off whole, so the
// JSON stays well formed.
void replyJsonList(SerialRequest* request, const char* key,
                   const std::vector<std::string>& entries) {
    static constexpr char kClosing[] = "]}";
    int64_t room = int64_t{request->capacity} - 1 - int64_t{sizeof kClosing - 1};
    std::string reply = std::string("{\"") + key + "\":[";
    for (const std::string& entry : entries) {
        bool first = reply.back() == '[';
        if (static_cast<int64_t>(reply.size() + (first ? 0 : 1) + entry.size()) > room) break;
        if (!first) reply.push_back(',');
        reply += entry;
    }
    reply += kClosing;
    replyBytes(request, reply.data(), reply.size());
    request->call->contentType = FILETYPE_JSON;
}

// Open ports first, then what the devices offer now.
uint32_t listPorts(SerialRequest* request) {
    std::vector<std::string> names;
    for (const std::unique_ptr<SerialPort>& port : request->endpoint->registry.openPorts) {
        names.emplace_back(shownName(port.get()));
    }
    request->endpoint->facility->listAvailablePorts(&names);
    std::vector<std::string> entries(names.size());
    for (size_t i = 0; i < names.size(); ++i) appendJsonString(&entries[i], names[i]);
    replyJsonList(request, "ports", entries);
    return CONN_FROM_BUFFER;
}

// COM10 and up only open with the device-namespace prefix; COM1..COM9 and
// every Unix path are used as they are.
std::string formDeviceName(const char* portName) {
    bool numbered = strlen(portName) >= 4 && isdigit(static_cast<unsigned char>(portName[3])) &&
                    strtol(portName + 3, nullptr, 10) >= 10;
    return numbered ? std::string(kDeviceNamePrefix) + portName : std::string(portName);
}

void forgetDevice(SerialEndpoint* endpoint, const SerialPort* port);
bool holdsDevice(SerialEndpoint* endpoint, const SerialPort* port);

// Logs, closes and forgets an open port; the current port is left alone
// unless it is this one.
void closeOpenPort(SerialEndpoint* endpoint, SerialPort* port, FILE* log) {
    PortRegistry* registry = &endpoint->registry;
    logLine(log, "[%s] Port closed", port->deviceName());
    forgetDevice(endpoint, port);
    port->close();
    if (registry->currentPort == port) registry->currentPort = nullptr;
    std::erase_if(registry->openPorts,
                  [port](const std::unique_ptr<SerialPort>& entry) { return entry.get() == port; });
}

void closeCurrentPort(SerialRequest* request) {
    closeOpenPort(request->endpoint, request->endpoint->registry.currentPort, request->log);
}

// A "/open" of a port whose device has gone (unplugged, maybe plugged in
// again) drops the dead handle, so that the path is opened afresh.
void dropGonePort(SerialRequest* request) {
    SerialPort* port = request->endpoint->registry.currentPort;
    if (!request->portNameIsOpen || port == nullptr || !port->isGone()) return;
    // A capture still on the handle ends at its next step; the handle stays until then.
    if (holdsDevice(request->endpoint, port)) return;
    closeCurrentPort(request);
    request->portNameIsOpen = false;
}

// A whole positive number in int32_t: digits only, no sign, no blanks.
int32_t parsePositiveNumber(const char* text, int32_t* value) {
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || text[digits] != '\0' || digits > 10) return -1;
    long long number = strtoll(text, nullptr, 10);
    if (number <= 0 || number > INT32_MAX) return -1;
    *value = static_cast<int32_t>(number);
    return 0;
}

// The rate "/open" asks for: 9600 when absent, -1 (logged) when it is not a
// positive number, so a typing error is not opened at some other speed and
// reported as success.
int32_t requestedBaudRate(SerialRequest* request) {
    const char* text = getVariable(request->call->variables, "baudrate", nullptr);
    int32_t rate = kDefaultBaudRate;
    if (text != nullptr && parsePositiveNumber(text, &rate) != 0) {
        logLine(request->log, "[%s] Not opened: baud rate \"%.16s\" is not a positive number",
                request->portName, text);
        return -1;
    }
    return rate;
}

// A "/open" naming another device while one is current opens it as well and
// makes it current; "port" then moves between the open devices.
uint32_t openPort(SerialRequest* request) {
    HandlerCall* call = request->call;
    PortRegistry* registry = &request->endpoint->registry;
    const char* portName = request->portName;
    dropGonePort(request);
    if (request->portNameIsOpen) {
        replyFormat(request, "%s already opened", portName);
    } else {
        std::string deviceName = formDeviceName(portName);
        int32_t baudRate = requestedBaudRate(request);
        const char* protocol = getVariable(call->variables, "protocol", "8N1");
        std::unique_ptr<SerialPort> port;
        if (baudRate > 0 && deviceName.size() <= kMaxDeviceName)
            port = request->endpoint->facility->createPort();
        if (port != nullptr && port->open(deviceName.c_str(), baudRate, protocol) >= 0) {
            if (request->timeout >= 0) port->setTimeout(request->timeout);
            replyFormat(request, "OK - %s opened", portName);
            registry->currentPort = port.get();
            registry->openPorts.push_back(std::move(port));
            logLine(request->log, "[%s] Port opened", registry->currentPort->deviceName());
        } else {
            replyFormat(request, "Error opening %s", portName);
            setStatus(request, kStatusUnavailable);
            registry->currentPort = nullptr;
        }
    }
    call->contentType = FILETYPE_TEXT;
    return CONN_FROM_BUFFER;
}

struct Capture {
    int32_t count;  // bytes stored at the buffer's start
    bool found;     // the pattern was seen
};

// Tracks where the pattern may still appear: only in the text before the
// first zero byte, searched again only where new bytes can complete it.
struct PatternSearch {
    const char* pattern;   // what ends the capture
    size_t patternLength;  // its length; 0 = any byte ends it
    int32_t textEnd = 0;   // end of the searchable text so far
    bool sealed = false;   // a zero byte has ended the searchable text
};

bool patternArrived(PatternSearch* search, const char* buffer, int32_t from, int32_t to) {
    if (search->patternLength == 0) return to > from;
    if (search->sealed) return false;
    const void* zero = memchr(buffer + from, 0, static_cast<size_t>(to - from));
    int32_t end =
        zero != nullptr ? static_cast<int32_t>(static_cast<const char*>(zero) - buffer) : to;
    int32_t overlap = static_cast<int32_t>(search->patternLength) - 1;
    int32_t start = std::max(0, search->textEnd - overlap);
    search->textEnd = end;
    search->sealed = zero != nullptr;
    return end > start && memmem(buffer + start, static_cast<size_t>(end - start), search->pattern,
                                 search->patternLength) != nullptr;
}

DeviceActivity* findActivity(SerialEndpoint* endpoint, const SerialPort* port) {
    for (DeviceActivity& activity : endpoint->devices) {
        if (activity.port == port) return &activity;
    }
    return nullptr;
}

// The record of a device, made when something first waits on it or keeps
// bytes of it; it goes when the port closes.
DeviceActivity* activityOf(SerialEndpoint* endpoint, SerialPort* port) {
    DeviceActivity* found = findActivity(endpoint, port);
    if (found != nullptr) return found;
    endpoint->devices.push_back(DeviceActivity{port});
    return &endpoint->devices.back();
}

FILE* endpointLog(const SerialEndpoint* endpoint) {
    return endpoint->log != nullptr ? endpoint->log : stderr;
}

// Everything an event stream keeps between its blocks.
struct EventStream {
    SerialEndpoint* endpoint;
    SerialPort* port;     // the device it watches; null once the port has closed
    std::string pending;  // event text not yet handed to the engine
    int64_t lastQueued;   // monotonicMilliseconds() of the last event or comment queued
    bool ending;          // its last event is queued: it ends once that has left
};

void releaseEvents(ServerContext*, Connection* connection) {
    auto* stream = static_cast<EventStream*>(connection->routeState);
    DeviceActivity* activity =
        stream->port != nullptr ? findActivity(stream->endpoint, stream->port) : nullptr;
    if (activity != nullptr) std::erase(activity->streams, connection);
    delete stream;
    connection->routeState = nullptr;
}

bool isEventStream(const Connection* connection) {
    return connection->releaseRouteState == releaseEvents && connection->routeState != nullptr;
}

EventStream* streamOf(Connection* connection) {
    return static_cast<EventStream*>(connection->routeState);
}

// Bytes read for the streams stay for the next /read or capture, up to a
// bound; beyond it the oldest go, logged once per overflow.
void keepBytes(SerialEndpoint* endpoint, DeviceActivity* activity, const char* bytes,
               int32_t length) {
    activity->retained.append(bytes, static_cast<size_t>(length));
    if (activity->retained.size() <= kRetainedBytesLimit) return;
    size_t excess = activity->retained.size() - kRetainedBytesLimit;
    activity->retained.erase(0, excess);
    if (activity->dropped == 0) {
        logLine(endpointLog(endpoint), "[%s] Kept bytes full: the oldest are dropped",
                activity->port->deviceName());
    }
    activity->dropped += excess;
}

// Ends every stream of a device with a last event; they leave the device.
void endStreams(DeviceActivity* activity, const char* event, const char* text, bool portGoes) {
    for (Connection* connection : activity->streams) {
        EventStream* stream = streamOf(connection);
        appendNamedEvent(&stream->pending, event, text);
        stream->ending = true;
        if (portGoes) stream->port = nullptr;
        unparkConnection(connection);
    }
    activity->streams.clear();
}

// Streams whose clients let too much pile up are closed, not followed.
void cutSlowStreams(SerialEndpoint* endpoint, ServerContext* server, DeviceActivity* activity) {
    std::vector<Connection*> slow;
    for (Connection* connection : activity->streams) {
        if (streamOf(connection)->pending.size() > kStreamPendingLimit) slow.push_back(connection);
    }
    for (Connection* connection : slow) {
        logLine(endpointLog(endpoint), "[%s] Events to [%d] read too slowly: stream closed",
                activity->port->deviceName(), connection->socket);
        connection->flags |= CONN_CLOSE;
        finishConnection(server, connection);
    }
}

// Reads what the device has for the streams that watch it: each read
// becomes one event for every stream and is kept for the next reader.
// Returns the bytes read, or -1 when the device failed before any.
int32_t pullDevice(SerialEndpoint* endpoint, ServerContext* server, SerialPort* port) {
    char block[kDeviceReadBlock];
    int32_t total = 0;
    for (int32_t round = 0; round < kPullRounds; ++round) {
        int32_t got = port->read(block, sizeof block);
        DeviceActivity* activity = activityOf(endpoint, port);
        if (got < 0) {
            endStreams(activity, "error", "Device gone", false);
            return total > 0 ? total : -1;
        }
        if (got == 0) break;
        keepBytes(endpoint, activity, block, got);
        int64_t now = monotonicMilliseconds();
        for (Connection* connection : activity->streams) {
            EventStream* stream = streamOf(connection);
            appendDataEvent(&stream->pending, block, static_cast<size_t>(got));
            stream->lastQueued = now;
            wakeConnection(server, connection);
        }
        total += got;
        if (got < static_cast<int32_t>(sizeof block)) break;
    }
    DeviceActivity* activity = findActivity(endpoint, port);
    if (activity != nullptr) cutSlowStreams(endpoint, server, activity);
    return total;
}

// Takes up to count kept bytes of a device.
int32_t takeKeptBytes(SerialEndpoint* endpoint, DeviceActivity* activity, char* destination,
                      int32_t count) {
    if (activity == nullptr || activity->retained.empty() || count <= 0) return 0;
    if (activity->dropped > 0) {
        logLine(endpointLog(endpoint), "[%s] %zu kept bytes were dropped before this read",
                activity->port->deviceName(), activity->dropped);
        activity->dropped = 0;
    }
    int32_t kept = static_cast<int32_t>(std::min<size_t>(activity->retained.size(), count));
    memcpy(destination, activity->retained.data(), static_cast<size_t>(kept));
    activity->retained.erase(0, static_cast<size_t>(kept));
    return kept;
}

// Reads as the device would: bytes kept from earlier reads come first, then
// whatever the device has. While streams watch the device every byte goes
// through them first. Negative only when nothing was kept and the device
// failed.
int32_t takeBytes(SerialEndpoint* endpoint, ServerContext* server, SerialPort* port,
                  char* destination, int32_t count) {
    DeviceActivity* activity = findActivity(endpoint, port);
    if (activity != nullptr && !activity->streams.empty()) {
        int32_t pulled = pullDevice(endpoint, server, port);
        int32_t kept = takeKeptBytes(endpoint, findActivity(endpoint, port), destination, count);
        return kept == 0 && pulled < 0 ? -1 : kept;
    }
    int32_t kept = takeKeptBytes(endpoint, activity, destination, count);
    if (kept == count) return kept;
    int32_t got = port->read(destination + kept, count - kept);
    if (got < 0) return kept > 0 ? kept : got;
    return kept + got;
}

// One capture in progress. The bytes collect in the reply area itself, so
// a capture that waits keeps nothing else but this.
struct CaptureRun {
    SerialEndpoint* endpoint;  // where the device's kept bytes live
    ServerContext* server;     // the engine the request came through
    SerialPort* port;          // fixed when the capture starts
    std::string pattern;       // what ends it
    PatternSearch search;      // points into pattern
    Capture capture;           // bytes so far
    char* buffer;              // the reply area the bytes collect in
    int32_t room;              // bytes the reply area takes
    int64_t start;             // monotonicMilliseconds() at the start
    int64_t limit;             // milliseconds it may take
    bool fromWrite;            // a /write: control bytes stay, the log counts the bytes written
    int32_t written;           // what the /write sent
    bool raw;                  // raw=1: the bytes leave exactly as they came, as octet-stream
};

void beginCapture(CaptureRun* run, SerialRequest* request, SerialPort* port, const char* pattern) {
    run->endpoint = request->endpoint;
    run->server = request->call->server;
    run->port = port;
    run->pattern = pattern;
    run->search = {run->pattern.c_str(), run->pattern.size()};
    run->capture = {0, false};
    run->buffer = request->call->buffer;
    run->room = request->capacity - 1;
    run->start = monotonicMilliseconds();
    run->limit = request->timeout >= 0 ? request->timeout : kDefaultCaptureMilliseconds;
}

// The moment a silent device has been waited for long enough.
int64_t captureDeadline(const CaptureRun* run) {
    return run->start + run->limit + 1;
}

// Takes bytes until the pattern has been seen and the device has fallen
// silent, until the reply area is full, or until the time is up (true); or
// until the device is silent before the pattern (false: wait for input).
// The reply is the one taking the bytes one at a time would give, but all
// waiting bytes are taken per read.
bool advanceCapture(CaptureRun* run) {
    Capture* capture = &run->capture;
    while (capture->count < run->room) {
        if (monotonicMilliseconds() - run->start > run->limit) return true;
        int32_t got = takeBytes(run->endpoint, run->server, run->port, run->buffer + capture->count,
                                run->room - capture->count);
        if (got < 0) return true;
        if (got == 0) return capture->found;
        int32_t from = capture->count;
        capture->count += got;
        run->buffer[capture->count] = '\0';
        if (!capture->found) {
            capture->found = patternArrived(&run->search, run->buffer, from, capture->count);
        }
    }
    return true;
}

// Browsers get text: bytes that are not printable or line control become spaces.
void blankControlBytes(char* bytes, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 10 || byte >= 127) bytes[i] = ' ';
    }
}

// Puts a capture's bytes in the reply, or "Error reading" for an empty one;
// a capture that did not see its pattern answers 504. Logs as the request
// it ends.
void replyCapture(SerialRequest* request, const CaptureRun& run) {
    const Capture& capture = run.capture;
    if (!run.fromWrite) {
        logLine(request->log, "[%s] %d bytes read", run.port->deviceName(), capture.count);
    }
    if (!capture.found) setStatus(request, kStatusNoAnswer);
    if (capture.count == 0) {
        replyText(request, "Error reading");
    } else {
        if (!run.fromWrite && !run.raw) blankControlBytes(request->call->buffer, capture.count);
        request->call->dataBytes = capture.count;
    }
    if (run.fromWrite) {
        logLine(request->log, "[%s] %d bytes written", run.port->deviceName(), run.written);
    }
    bool octets = run.raw && capture.count > 0;
    request->call->contentType = octets ? FILETYPE_OCTET_STREAM : FILETYPE_TEXT;
}

// Called from outside a running loop (or for a device without a descriptor):
// the capture sleeps in the device's own wait, as nothing else could be
// served anyway.
void captureInPlace(CaptureRun* run) {
    // The wait may last seconds: what led to it is readable meanwhile.
    fflush(run->endpoint->log != nullptr ? run->endpoint->log : stderr);
    while (!advanceCapture(run)) {
        int64_t wait = captureDeadline(run) - monotonicMilliseconds();
        int32_t milliseconds = static_cast<int32_t>(std::clamp<int64_t>(wait, 0, INT32_MAX));
        if (run->port->waitForInput(milliseconds) < 0) break;
    }
}

SerialRequest requestOfResume(SerialEndpoint* endpoint, HandlerCall* call) {
    return {endpoint, call, endpointLog(endpoint), call->dataBytes, -1, nullptr, "", false};
}

void advanceWaiting(SerialEndpoint* endpoint, ServerContext* server);

// A parked request's run goes with its request; the device is free for the
// requests queued behind it.
template <typename Run>
void endRun(ServerContext* server, Connection* connection, Run* run) {
    SerialEndpoint* endpoint = run->endpoint;
    delete run;
    connection->routeState = nullptr;
    advanceWaiting(endpoint, server);
}

// The capture's request ends (answered, or its client gone): the device is
// free for the requests queued behind it.
void releaseCapture(ServerContext* server, Connection* connection) {
    auto* run = static_cast<CaptureRun*>(connection->routeState);
    SerialEndpoint* endpoint = run->endpoint;
    DeviceActivity* activity = findActivity(endpoint, run->port);
    if (activity != nullptr && activity->holder == connection) {
        activity->holder = nullptr;
        // A client that went away leaves the bytes the capture took to the
        // next reader, as if they had stayed in the device.
        if (run->capture.count > 0) {
            activity->retained.insert(0, run->buffer, static_cast<size_t>(run->capture.count));
            logLine(endpointLog(endpoint), "[%s] Capture abandoned by [%d], %d bytes kept",
                    run->port->deviceName(), connection->socket, run->capture.count);
        }
    }
    endRun(server, connection, run);
}

uint32_t resumeCapture(HandlerCall* call, int32_t) {
    Connection* connection = call->connection;
    auto* run = static_cast<CaptureRun*>(connection->routeState);
    if (!advanceCapture(run)) {
        parkConnection(call->server, connection, run->port->descriptor(), captureDeadline(run),
                       resumeCapture);
        return CONN_PARKED;
    }
    SerialRequest request = requestOfResume(run->endpoint, call);
    replyCapture(&request, *run);
    // Answered: the device no longer holds the bytes for anyone else.
    run->capture.count = 0;
    findActivity(run->endpoint, run->port)->holder = nullptr;
    return CONN_FROM_BUFFER;
}

// Runs a capture to its end, or parks the request on the device when it
// must wait and the engine can resume it. Returns the handler result.
uint32_t runCapture(SerialRequest* request, SerialPort* port, const char* pattern, int32_t written,
                    bool raw) {
    auto run = std::make_unique<CaptureRun>();
    beginCapture(run.get(), request, port, pattern);
    run->fromWrite = written >= 0;
    run->written = written;
    run->raw = raw;
    Connection* connection = request->call->connection;
    bool parkable = canPark(request->call->server, connection) && port->descriptor() >= 0;
    if (!advanceCapture(run.get())) {
        if (parkable) {
            activityOf(request->endpoint, port)->holder = connection;
            parkConnection(request->call->server, connection, port->descriptor(),
                           captureDeadline(run.get()), resumeCapture);
            attachRouteState(connection, run.release(), releaseCapture);
            return CONN_PARKED;
        }
        captureInPlace(run.get());
    }
    replyCapture(request, *run);
    return CONN_FROM_BUFFER;
}

void readWaitingBytes(SerialRequest* request, SerialPort* port, bool raw) {
    HandlerCall* call = request->call;
    int32_t bytes = getVariableInt(call->variables, "bytes", request->capacity);
    if (bytes < 0) bytes = request->capacity;
    int32_t got = takeBytes(request->endpoint, call->server, port, call->buffer,
                            std::min(bytes, request->capacity - 1));
    logLine(request->log, "[%s] %d bytes read", port->deviceName(), got);
    if (got == 0) {
        replyText(request, "Timeout");
        setStatus(request, kStatusUnavailable);
    } else if (got < 0) {
        replyText(request, "Error");
        setStatus(request, kStatusDeviceError);
    } else {
        call->buffer[got] = '\0';
        if (raw)
            call->contentType = FILETYPE_OCTET_STREAM;
        else
            blankControlBytes(call->buffer, got);
        call->dataBytes = got;
    }
}

// With raw=1 the device's bytes leave exactly as they came, as
// application/octet-stream; the texts that stand for no bytes stay text.
uint32_t readFromPort(SerialRequest* request) {
    SerialPort* port = request->endpoint->registry.currentPort;
    request->call->contentType = FILETYPE_TEXT;
    if (port == nullptr) {
        replyText(request, "No port opened");
        setStatus(request, kStatusUnavailable);
        return CONN_FROM_BUFFER;
    }
    if (request->timeout >= 0) port->setTimeout(request->timeout);
    const char* pattern = getVariable(request->call->variables, "eos", nullptr);
    bool raw = getVariableInt(request->call->variables, "raw", 0) == 1;
    if (pattern != nullptr) return runCapture(request, port, pattern, -1, raw);
    readWaitingBytes(request, port, raw);
    return CONN_FROM_BUFFER;
}

uint32_t writeToPort(SerialRequest* request) {
    HandlerCall* call = request->call;
    SerialPort* port = request->endpoint->registry.currentPort;
    call->contentType = FILETYPE_TEXT;
    if (port == nullptr) {
        replyText(request, "No port opened");
        setStatus(request, kStatusUnavailable);
        return CONN_FROM_BUFFER;
    }
    const char* pattern = getVariable(call->variables, "eos", nullptr);
    if (request->timeout >= 0) port->setTimeout(request->timeout);
    int32_t written = request->body != nullptr ? port->write(request->body, call->payloadSize) : -1;
    if (pattern != nullptr && written == call->payloadSize) {
        return runCapture(request, port, pattern, written, false);
    }
    if (pattern == nullptr) {
        replyFormat(request, "%d", written);
    } else {
        replyText(request, "Error writing");
        setStatus(request, kStatusUnavailable);
    }
    logLine(request->log, "[%s] %d bytes written", port->deviceName(), written);
    if (written <= 0) setStatus(request, kStatusNoAnswer);
    return CONN_FROM_BUFFER;
}

// The stream waits on its device until it is readable, or until it has
// been quiet for a keep-alive period.
void parkStream(ServerContext* server, Connection* connection, EventStream* stream);

uint32_t resumeEvents(HandlerCall* call, int32_t reason) {
    Connection* connection = call->connection;
    EventStream* stream = streamOf(connection);
    if (stream->port == nullptr || stream->ending) return CONN_STREAM;
    SerialEndpoint* endpoint = stream->endpoint;
    pullDevice(endpoint, call->server, stream->port);
    // Reading may have closed this very stream (too slow) or ended it.
    if (connection->socket == 0 || !isEventStream(connection) || stream->ending) {
        return CONN_STREAM;
    }
    int64_t now = monotonicMilliseconds();
    if (reason == PARK_DEADLINE && now - stream->lastQueued >= endpoint->keepAliveMilliseconds) {
        stream->pending.append(kKeepAliveComment);
        stream->lastQueued = now;
    }
    parkStream(call->server, connection, stream);
    return CONN_STREAM;
}

void parkStream(ServerContext* server, Connection* connection, EventStream* stream) {
    parkConnection(server, connection, stream->port->descriptor(),
                   stream->lastQueued + stream->endpoint->keepAliveMilliseconds, resumeEvents);
}

// The engine asks for the stream's next block: what is pending, as much as
// fits; once an ended stream has nothing left, 0 ends its response.
uint32_t refillEvents(HandlerCall* call) {
    if (call->buffer == nullptr || call->dataBytes <= 0) return 0;
    EventStream* stream = streamOf(call->connection);
    size_t length = std::min(stream->pending.size(), static_cast<size_t>(call->dataBytes));
    memcpy(call->buffer, stream->pending.data(), length);
    stream->pending.erase(0, length);
    call->dataBytes = static_cast<int32_t>(length);
    if (length == 0 && stream->ending) return 0;
    return CONN_STREAM;
}

// "/events": the device's bytes pushed as server-sent events for as long as
// the port is open and the client listens.
uint32_t startEvents(SerialRequest* request) {
    HandlerCall* call = request->call;
    Connection* connection = call->connection;
    SerialPort* port = request->endpoint->registry.currentPort;
    bool named = request->portName[0] != '\0';
    call->contentType = FILETYPE_TEXT;
    if (port == nullptr || (named && !request->portNameIsOpen) || port->descriptor() < 0 ||
        !canPark(call->server, connection)) {
        replyText(request, "No port opened");
        setStatus(request, kStatusUnavailable);
        return CONN_FROM_BUFFER;
    }
    // Bytes already waiting were sent before this stream was there: they go
    // to the streams watching already, and stay for the next reader.
    if (pullDevice(request->endpoint, call->server, port) < 0) {
        replyText(request, "Error");
        setStatus(request, kStatusDeviceError);
        return CONN_FROM_BUFFER;
    }
    auto* stream = new EventStream{request->endpoint, port, "", monotonicMilliseconds(), false};
    activityOf(request->endpoint, port)->streams.push_back(connection);
    attachRouteState(connection, stream, releaseEvents);
    parkStream(call->server, connection, stream);
    logLine(request->log, "[%s] Events to [%d]", port->deviceName(), connection->socket);
    connection->contentTypeText = kEventStreamType;
    // Without chunked framing (HTTP/1.0) only the close ends the body.
    if (connection->httpMinorVersion == 0) connection->flags |= CONN_CLOSE;
    call->dataBytes = 0;
    return CONN_STREAM | CONN_CHUNKED;
}

struct ModemLine {
    const char* variable;  // query variable: 1 raises the line, 0 lowers it
    int32_t mask;          // its modem-control bit
};

constexpr ModemLine kModemLines[] = {
    {"DTR", SERIAL_LINE_DTR}, {"RTS", SERIAL_LINE_RTS}, {"CTS", SERIAL_LINE_CTS}};

// The reply keeps the engine's status and content type: 200, octet-stream.
uint32_t setModemLines(SerialRequest* request) {
    SerialPort* port = request->endpoint->registry.currentPort;
    for (const ModemLine& line : kModemLines) {
        int32_t value = getVariableInt(request->call->variables, line.variable, -1);
        if (value == 1) port->setLines(line.mask);
        if (value == 0) port->clearLines(line.mask);
    }
    logLine(request->log, "[%s] Line set", port->deviceName());
    replyText(request, "OK");
    return CONN_FROM_BUFFER;
}

// The current port, or null after replying "No port opened" (503).
SerialPort* currentPortOrRefusal(SerialRequest* request) {
    SerialPort* port = request->endpoint->registry.currentPort;
    request->call->contentType = FILETYPE_TEXT;
    if (port == nullptr) {
        replyText(request, "No port opened");
        setStatus(request, kStatusUnavailable);
    }
    return port;
}

void appendJsonField(std::string* out, const char* name, const std::string& value) {
    out->append(",\"").append(name).append("\":");
    appendJsonString(out, value);
}

// Texts the system did not give are left out rather than sent empty.
std::string deviceJson(const SerialDevice& device, bool open) {
    std::string out = "{\"path\":";
    appendJsonString(&out, device.path);
    if (!device.byId.empty()) appendJsonField(&out, "byId", device.byId);
    appendJsonField(&out, "driver", device.driver);
    out += open ? ",\"open\":true" : ",\"open\":false";
    const std::pair<const char*, const std::string*> usbFields[] = {
        {"vendorId", &device.vendorId},
        {"productId", &device.productId},
        {"manufacturer", &device.manufacturer},
        {"product", &device.product},
        {"serialNumber", &device.serialNumber}};
    for (const auto& [name, value] : usbFields) {
        if (!value->empty()) appendJsonField(&out, name, *value);
    }
    out += '}';
    return out;
}

// The machine's serial devices from sysfs, none of them opened; a device
// counts as open when an open port's name leads to it, by-id links included.
uint32_t listDevices(SerialRequest* request) {
    const DiscoveryRoots& roots = request->endpoint->roots;
    std::set<std::string> openNames;
    for (const std::unique_ptr<SerialPort>& port : request->endpoint->registry.openPorts) {
        openNames.insert(canonicalDeviceName(roots, shownName(port.get())));
    }
    std::vector<SerialDevice> devices;
    discoverSerialDevices(roots, &devices);
    std::vector<std::string> entries;
    for (const SerialDevice& device : devices) {
        entries.push_back(deviceJson(device, openNames.count(device.path) != 0));
    }
    replyJsonList(request, "devices", entries);
    return CONN_FROM_BUFFER;
}

constexpr ModemLine kReportedLines[] = {{"DTR", SERIAL_LINE_DTR}, {"RTS", SERIAL_LINE_RTS},
                                        {"CTS", SERIAL_LINE_CTS}, {"DSR", SERIAL_LINE_DSR},
                                        {"DCD", SERIAL_LINE_DCD}, {"RI", SERIAL_LINE_RI}};

uint32_t reportModemLines(SerialRequest* request) {
    SerialPort* port = currentPortOrRefusal(request);
    if (port == nullptr) return CONN_FROM_BUFFER;
    int32_t mask = 0;
    if (port->getLines(&mask) != 0) {
        replyText(request, "Error");
        setStatus(request, kStatusDeviceError);
        return CONN_FROM_BUFFER;
    }
    std::string reply = "{";
    for (const ModemLine& line : kReportedLines) {
        if (reply.size() > 1) reply += ',';
        reply.append("\"").append(line.variable).append("\":");
        reply += (mask & line.mask) != 0 ? '1' : '0';
    }
    reply += '}';
    replyBytes(request, reply.data(), reply.size());
    request->call->contentType = FILETYPE_JSON;
    logLine(request->log, "[%s] Lines read", port->deviceName());
    return CONN_FROM_BUFFER;
}

// Called from outside a running loop: the break sleeps in place, as nothing
// else could be served anyway; the duration's upper bound keeps that short.
int32_t holdBreak(SerialPort* port, int32_t milliseconds, FILE* log) {
    fflush(log);  // what led to the wait is readable meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return port->setBreak(false);
}

// Answers a break whose line has been cleared (cleared = setBreak's result).
void replyBreak(SerialRequest* request, SerialPort* port, int32_t duration, int32_t cleared) {
    if (cleared != 0) {
        replyText(request, "Error");
        setStatus(request, kStatusDeviceError);
    } else {
        logLine(request->log, "[%s] Break of %d ms sent", port->deviceName(), duration);
        replyText(request, "OK");
    }
}

// A break in progress on a device it holds, parked until its end.
struct BreakRun {
    SerialEndpoint* endpoint;
    SerialPort* port;
    int32_t duration;  // milliseconds, as asked
    int64_t end;       // monotonicMilliseconds() at which the line is cleared
    bool cleared;      // the line is out of break again
};

// The break's request ends, answered or with its client gone: a line is
// never left in break, and the device is free for the requests behind it.
void releaseBreak(ServerContext* server, Connection* connection) {
    auto* run = static_cast<BreakRun*>(connection->routeState);
    SerialEndpoint* endpoint = run->endpoint;
    if (!run->cleared) {
        run->port->setBreak(false);
        logLine(endpointLog(endpoint), "[%s] Break cut short: [%d] went away",
                run->port->deviceName(), connection->socket);
    }
    DeviceActivity* activity = findActivity(endpoint, run->port);
    if (activity != nullptr && activity->holder == connection) activity->holder = nullptr;
    endRun(server, connection, run);
}

uint32_t resumeBreak(HandlerCall* call, int32_t) {
    Connection* connection = call->connection;
    auto* run = static_cast<BreakRun*>(connection->routeState);
    // Only the deadline ends a break; a wake before it waits on.
    if (monotonicMilliseconds() < run->end) {
        parkConnection(call->server, connection, -1, run->end, resumeBreak);
        return CONN_PARKED;
    }
    run->cleared = true;
    SerialRequest request = requestOfResume(run->endpoint, call);
    replyBreak(&request, run->port, run->duration, run->port->setBreak(false));
    DeviceActivity* activity = findActivity(run->endpoint, run->port);
    if (activity != nullptr) activity->holder = nullptr;
    return CONN_FROM_BUFFER;
}

// Sets the break, then parks the request until its end when the engine can
// resume it; the device is held meanwhile, like during a capture.
uint32_t runBreak(SerialRequest* request, SerialPort* port, int32_t duration) {
    if (port->setBreak(true) != 0) {
        replyBreak(request, port, duration, -1);
        return CONN_FROM_BUFFER;
    }
    Connection* connection = request->call->connection;
    if (!canPark(request->call->server, connection)) {
        replyBreak(request, port, duration, holdBreak(port, duration, request->log));
        return CONN_FROM_BUFFER;
    }
    auto run = std::make_unique<BreakRun>(
        BreakRun{request->endpoint, port, duration, monotonicMilliseconds() + duration, false});
    activityOf(request->endpoint, port)->holder = connection;
    parkConnection(request->call->server, connection, -1, run->end, resumeBreak);
    attachRouteState(connection, run.release(), releaseBreak);
    return CONN_PARKED;
}

uint32_t sendBreak(SerialRequest* request) {
    SerialPort* port = currentPortOrRefusal(request);
    if (port == nullptr) return CONN_FROM_BUFFER;
    const char* text = getVariable(request->call->variables, "duration", nullptr);
    int32_t duration = kBreakDefaultMilliseconds;
    if (text != nullptr &&
        (parsePositiveNumber(text, &duration) != 0 || duration < kBreakShortestMilliseconds ||
         duration > kBreakLongestMilliseconds)) {
        logLine(request->log, "[%s] Break refused: duration \"%.16s\"", port->deviceName(), text);
        replyFormat(request, "Duration must be %d to %d ms", kBreakShortestMilliseconds,
                    kBreakLongestMilliseconds);
        setStatus(request, kStatusUnavailable);
        return CONN_FROM_BUFFER;
    }
    return runBreak(request, port, duration);
}

// How long a close lets `pending` queued bytes leave: the time they need at
// the port's rate plus some slack, never more than the limit.
int64_t drainMilliseconds(SerialPort* port, int32_t pending) {
    int64_t needed = int64_t{pending} * port->characterMicroseconds() / 1000;
    return std::min<int64_t>(needed + kDrainSlackMilliseconds, kDrainLimitMilliseconds);
}

void logDiscarded(FILE* log, SerialPort* port, int32_t left) {
    if (left > 0) logLine(log, "[%s] %d bytes not sent, discarded", port->deviceName(), left);
}

// Called from outside a running loop: the drain sleeps in place, as nothing
// else could be served anyway. Returns how many bytes are still queued.
int32_t drainInPlace(SerialPort* port, int32_t pending, FILE* log) {
    fflush(log);  // what led to the wait is readable meanwhile
    // A monotonic clock: a wall clock set back meanwhile must not cut the wait.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(drainMilliseconds(port, pending));
    while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
        auto pause = std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(kDrainPauseMilliseconds),
            deadline - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(pause);
        pending = port->pendingOutput();
    }
    return std::max(pending, 0);
}

// A close waiting for the device's queued output to leave; it holds the
// device, so requests for it wait behind, and looks at the queue again
// after each pause. A device gives no readiness for "output sent".
struct DrainRun {
    SerialEndpoint* endpoint;
    SerialPort* port;
    int64_t end;  // monotonicMilliseconds() after which what is left is discarded
    bool closed;  // the port has been closed
};

int64_t nextDrainLook(const DrainRun* run) {
    return std::min(monotonicMilliseconds() + kDrainPauseMilliseconds, run->end);
}

// The close's request ends. A client that went away before the queue
// emptied still gets its close, at once: nothing waits for nobody.
void releaseDrain(ServerContext* server, Connection* connection) {
    auto* run = static_cast<DrainRun*>(connection->routeState);
    SerialEndpoint* endpoint = run->endpoint;
    if (!run->closed) {
        FILE* log = endpointLog(endpoint);
        logLine(log, "[%s] Close hurried: [%d] went away", run->port->deviceName(),
                connection->socket);
        logDiscarded(log, run->port, run->port->pendingOutput());
        closeOpenPort(endpoint, run->port, log);
    }
    endRun(server, connection, run);
}

// Whether the device's holder is a close: the port goes when it ends.
bool isClosing(const DeviceActivity* activity) {
    return activity->holder != nullptr && activity->holder->releaseRouteState == releaseDrain;
}

uint32_t resumeDrain(HandlerCall* call, int32_t) {
    Connection* connection = call->connection;
    auto* run = static_cast<DrainRun*>(connection->routeState);
    int32_t pending = run->port->isGone() ? 0 : run->port->pendingOutput();
    if (pending > 0 && monotonicMilliseconds() < run->end) {
        parkConnection(call->server, connection, -1, nextDrainLook(run), resumeDrain);
        return CONN_PARKED;
    }
    SerialRequest request = requestOfResume(run->endpoint, call);
    logDiscarded(request.log, run->port, pending);
    closeOpenPort(run->endpoint, run->port, request.log);
    run->closed = true;
    replyText(&request, "Port closed");
    call->contentType = FILETYPE_TEXT;
    return CONN_FROM_BUFFER;
}

// Parks the close until the queue is empty or its time is up; the device
// is held meanwhile, like during a capture.
uint32_t parkDrain(SerialRequest* request, SerialPort* port, int32_t pending) {
    Connection* connection = request->call->connection;
    auto run = std::make_unique<DrainRun>(
        DrainRun{request->endpoint, port,
                 monotonicMilliseconds() + drainMilliseconds(port, pending), false});
    activityOf(request->endpoint, port)->holder = connection;
    parkConnection(request->call->server, connection, -1, nextDrainLook(run.get()), resumeDrain);
    attachRouteState(connection, run.release(), releaseDrain);
    return CONN_PARKED;
}

// Acts on the current port, whatever "port" said. Queued output may leave
// first (a device that has gone has nothing left to send).
uint32_t closePort(SerialRequest* request) {
    SerialPort* port = currentPortOrRefusal(request);
    if (port == nullptr) return CONN_FROM_BUFFER;
    int32_t pending = port->isGone() ? 0 : port->pendingOutput();
    if (pending > 0 && canPark(request->call->server, request->call->connection)) {
        return parkDrain(request, port, pending);
    }
    if (pending > 0) logDiscarded(request->log, port, drainInPlace(port, pending, request->log));
    closeCurrentPort(request);
    replyText(request, "Port closed");
    return CONN_FROM_BUFFER;
}

uint32_t dispatchDeviceRequest(SerialRequest* request) {
    const char* path = request->call->path;
    if (strcmp(path, "/devices") == 0) return listDevices(request);
    if (strcmp(path, "/lines") == 0) return reportModemLines(request);
    if (strcmp(path, "/break") == 0) return sendBreak(request);
    return 0;
}

uint32_t dispatchSerialRequest(SerialRequest* request) {
    const char* path = request->call->path;
    bool portIsCurrent = request->endpoint->registry.currentPort != nullptr;
    if (path[0] == '\0') return listPorts(request);
    if (strcmp(path, "/read") == 0) return readFromPort(request);
    if (strcmp(path, "/write") == 0 && request->call->payloadSize != 0) return writeToPort(request);
    if (strcmp(path, "/open") == 0) return openPort(request);
    if (strcmp(path, "/setline") == 0 && portIsCurrent) return setModemLines(request);
    if (strcmp(path, "/close") == 0) return closePort(request);
    if (strcmp(path, "/events") == 0) return startEvents(request);
    return dispatchDeviceRequest(request);
}

// Whether a request would act on the current device (and so must not pass
// a capture, break or close waiting on it).
bool actsOnDevice(const SerialRequest* request) {
    const char* path = request->call->path;
    if (strcmp(path, "/write") == 0) return request->call->payloadSize != 0;
    // An "/open" of a device whose close is under way waits for it, then
    // opens the device afresh rather than answering "already opened".
    if (strcmp(path, "/open") == 0) {
        const DeviceActivity* activity =
            findActivity(request->endpoint, request->endpoint->registry.currentPort);
        return request->portNameIsOpen && activity != nullptr && isClosing(activity);
    }
    return strcmp(path, "/read") == 0 || strcmp(path, "/setline") == 0 ||
           strcmp(path, "/close") == 0 || strcmp(path, "/lines") == 0 ||
           strcmp(path, "/break") == 0;
}

// A request queued behind a busy device: what it needs to be served later, as
// its head and variables do not outlive the handler call.
struct QueuedRequest {
    SerialEndpoint* endpoint;
    SerialPort* port;  // the device it acts on; null once that port has closed
    std::string path;
    std::vector<std::string> variables;  // name, value, name, value...
    std::string body;
    bool hasBody;
    int32_t payloadSize;
    bool woken = false;  // its turn has come; it stays queued until it runs
};

bool holdsDevice(SerialEndpoint* endpoint, const SerialPort* port) {
    const DeviceActivity* activity = findActivity(endpoint, port);
    return activity != nullptr && activity->holder != nullptr;
}

bool deviceBusy(SerialEndpoint* endpoint, const SerialPort* port) {
    if (holdsDevice(endpoint, port)) return true;
    for (const Connection* queued : endpoint->waiting) {
        if (static_cast<const QueuedRequest*>(queued->routeState)->port == port) return true;
    }
    return false;
}

// Wakes the first queued request of every device that nothing holds, so
// each device's requests run one after another in the order they came.
void advanceWaiting(SerialEndpoint* endpoint, ServerContext* server) {
    std::vector<const SerialPort*> seen;
    for (Connection* connection : endpoint->waiting) {
        auto* queued = static_cast<QueuedRequest*>(connection->routeState);
        if (std::find(seen.begin(), seen.end(), queued->port) != seen.end()) continue;
        seen.push_back(queued->port);
        if (queued->woken || holdsDevice(endpoint, queued->port)) continue;
        queued->woken = true;
        wakeConnection(server, connection);
    }
}

void releaseQueued(ServerContext* server, Connection* connection) {
    auto* queued = static_cast<QueuedRequest*>(connection->routeState);
    SerialEndpoint* endpoint = queued->endpoint;
    std::erase(endpoint->waiting, connection);
    delete queued;
    connection->routeState = nullptr;
    advanceWaiting(endpoint, server);
}

// Its turn: served as it would have been on arrival, on the device it named
// then; the current port is left as the requests since have set it.
uint32_t resumeQueued(HandlerCall* call, int32_t) {
    Connection* connection = call->connection;
    auto* queued = static_cast<QueuedRequest*>(connection->routeState);
    SerialEndpoint* endpoint = queued->endpoint;
    std::erase(endpoint->waiting, connection);
    std::vector<QueryVariable> variables;
    for (size_t i = 0; i + 1 < queued->variables.size(); i += 2) {
        variables.push_back({queued->variables[i].data(), queued->variables[i + 1].data()});
    }
    variables.push_back({nullptr, nullptr});
    call->path = queued->path.data();
    call->variables = variables.data();
    call->variableCount = static_cast<int32_t>(variables.size()) - 1;
    call->payload = queued->hasBody ? queued->body.data() : nullptr;
    call->payloadSize = queued->payloadSize;
    SerialRequest request = requestOfResume(endpoint, call);
    request.body = call->payload;
    request.timeout = getVariableInt(call->variables, "timeout", -1);
    request.portName = getVariable(call->variables, "port", "");
    request.portNameIsOpen = findOpenPort(&endpoint->registry, request.portName) != nullptr;
    SerialPort* before = endpoint->registry.currentPort;
    if (queued->port != nullptr) endpoint->registry.currentPort = queued->port;
    SerialPort* actedOn = endpoint->registry.currentPort;
    // The request's state goes before a capture it starts takes its place.
    connection->routeState = nullptr;
    connection->releaseRouteState = nullptr;
    uint32_t result = dispatchSerialRequest(&request);
    if (before != actedOn) endpoint->registry.currentPort = before;
    call->variables = nullptr;
    delete queued;
    advanceWaiting(endpoint, call->server);
    return result;
}

// Parks a request behind the capture, break or close that holds its device.
uint32_t queueRequest(SerialRequest* request) {
    HandlerCall* call = request->call;
    auto queued = std::make_unique<QueuedRequest>();
    queued->endpoint = request->endpoint;
    queued->port = request->endpoint->registry.currentPort;
    queued->path = call->path;
    for (const QueryVariable* v = call->variables; v != nullptr && v->name != nullptr; ++v) {
        queued->variables.emplace_back(v->name);
        queued->variables.emplace_back(v->value);
    }
    queued->hasBody = request->body != nullptr;
    if (queued->hasBody) queued->body.assign(request->body, static_cast<size_t>(call->payloadSize));
    queued->payloadSize = call->payloadSize;
    parkConnection(call->server, call->connection, -1, kNoParkDeadline, resumeQueued);
    attachRouteState(call->connection, queued.release(), releaseQueued);
    request->endpoint->waiting.push_back(call->connection);
    return CONN_PARKED;
}

// A closed port's bytes, streams and waits go with it; requests queued for
// it are served as if it had been closed before they came.
void forgetDevice(SerialEndpoint* endpoint, const SerialPort* port) {
    DeviceActivity* closing = findActivity(endpoint, port);
    if (closing != nullptr) endStreams(closing, "closed", "", true);
    std::erase_if(endpoint->devices,
                  [port](const DeviceActivity& activity) { return activity.port == port; });
    for (Connection* connection : endpoint->waiting) {
        auto* queued = static_cast<QueuedRequest*>(connection->routeState);
        if (queued->port == port) queued->port = nullptr;
    }
}

uint32_t refuseRequest(SerialRequest* request, const char* refusal) {
    int32_t socket = request->call->connection != nullptr ? request->call->connection->socket : 0;
    logLine(request->log, "[%d] Serial request refused: %s", socket, refusal);
    replyText(request, "Forbidden");
    setStatus(request, kStatusForbidden);
    request->call->contentType = FILETYPE_TEXT;
    return CONN_FROM_BUFFER;
}

size_t lineLength(const char* text) {
    return strcspn(text, "\r\n");
}

bool equalsText(const char* value, size_t length, const char* expected) {
    return strlen(expected) == length && memcmp(value, expected, length) == 0;
}

// The agent's own pages come from http://127.0.0.1:port or http://localhost:port.
bool isOwnOrigin(const char* value, size_t length, int32_t serverPort) {
    char own[48];
    for (const char* host : {"127.0.0.1", "localhost"}) {
        snprintf(own, sizeof own, "http://%s:%d", host, serverPort);
        if (equalsText(value, length, own)) return true;
    }
    return false;
}

// A name that resolves to 127.0.0.1 only through someone's DNS (rebinding)
// still carries that name here, so only the loopback names are accepted.
bool isOwnHost(const char* value, size_t length, int32_t serverPort) {
    const char* colon = static_cast<const char*>(memchr(value, ':', length));
    size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - value) : length;
    bool loopback = hostLength == 9 && (strncasecmp(value, "127.0.0.1", 9) == 0 ||
                                        strncasecmp(value, "localhost", 9) == 0);
    if (!loopback || colon == nullptr) return loopback;
    size_t digits = length - hostLength - 1;
    if (digits == 0 || digits > 5) return false;
    int32_t port = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (!isdigit(static_cast<unsigned char>(colon[1 + i]))) return false;
        port = port * 10 + (colon[1 + i] - '0');
    }
    return port == serverPort;
}

bool isSameSite(const char* value, size_t length, int32_t) {
    return equalsText(value, length, "same-origin") || equalsText(value, length, "none");
}

struct SiteHeader {
    const char* name;  // as matched, with ": "
    bool (*accepts)(const char* value, size_t length, int32_t serverPort);
};

constexpr SiteHeader kSiteHeaders[] = {
    {"Origin: ", isOwnOrigin}, {"Host: ", isOwnHost}, {"Sec-Fetch-Site: ", isSameSite}};

// parseVariables splits a form-like POST body in place when the URL has no
// query; the device must still get the bytes the client sent.
std::string keepSentBody(const HandlerCall* call) {
    bool splittable = call->payload != nullptr && call->payloadSize > 0 &&
                      call->variableCount == -1 && strcmp(call->path, "/write") == 0;
    return splittable ? std::string(call->payload, static_cast<size_t>(call->payloadSize))
                      : std::string();
}

// The endpoint of the running agent: the termios devices, logging to stderr.
TermiosFacility processFacility;
SerialEndpoint processEndpoint = {{}, &processFacility, nullptr};

}  // namespace

int32_t checkRequestSite(const char* requestText, int32_t serverPort, char* refusal,
                         size_t refusalSize) {
    if (requestText == nullptr) return 0;
    // Header lines follow the request line, up to the blank line.
    const char* line = requestText + lineLength(requestText);
    while (*line != '\0') {
        line += line[0] == '\r' && line[1] == '\n' ? 2 : 1;
        if (*line == '\r' || *line == '\n' || *line == '\0') break;
        for (const SiteHeader& header : kSiteHeaders) {
            const char* value = line;
            if (matchHeaderName(&value, header.name) == 0) continue;
            size_t length = lineLength(value);
            if (header.accepts(value, length, serverPort)) break;
            snprintf(refusal, refusalSize, "%.*s%.*s", static_cast<int>(strlen(header.name)),
                     header.name, static_cast<int>(std::min<size_t>(length, kRefusalValueShown)),
                     value);
            return -1;
        }
        line += lineLength(line);
    }
    return 0;
}

uint32_t serveSerialRequest(SerialEndpoint* endpoint, HandlerCall* call) {
    // A stream's next block, or its close notice.
    if (call->path == nullptr && call->connection != nullptr && isEventStream(call->connection)) {
        return refillEvents(call);
    }
    if (call->path == nullptr || call->buffer == nullptr || call->dataBytes <= 0) return 0;
    SerialRequest request = {
        endpoint, call, endpointLog(endpoint), call->dataBytes, -1, call->payload, "", false};
    // Refused before anything else, so a foreign site cannot even move the
    // current port.
    char refusal[kRefusalTextSize];
    int32_t serverPort = call->server != nullptr ? (call->server->port & 0xFFFF) : 0;
    if (checkRequestSite(call->requestText, serverPort, refusal, sizeof refusal) != 0) {
        return refuseRequest(&request, refusal);
    }
    std::string sentBody = keepSentBody(call);
    if (!sentBody.empty()) request.body = sentBody.data();
    parseVariables(call);
    request.portName = getVariable(call->variables, "port", "");
    SerialPort* named = findOpenPort(&endpoint->registry, request.portName);
    if (named != nullptr) endpoint->registry.currentPort = named;
    request.portNameIsOpen = named != nullptr;
    request.timeout = getVariableInt(call->variables, "timeout", -1);
    SerialPort* current = endpoint->registry.currentPort;
    if (current != nullptr && actsOnDevice(&request) && deviceBusy(endpoint, current) &&
        canPark(call->server, call->connection)) {
        return queueRequest(&request);
    }
    return dispatchSerialRequest(&request);
}

uint32_t handleSerialRequest(HandlerCall* call) {
    return serveSerialRequest(&processEndpoint, call);
}
