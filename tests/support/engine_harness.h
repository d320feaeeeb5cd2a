// Test support for the HTTP engine: an in-process engine on an ephemeral
// loopback port driven by its own thread, with its log captured, and a raw
// loopback client that speaks bytes and reads responses with deadlines so
// that no test can hang on a silent engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/dispatch.h"
#include "http/records.h"

namespace quarvel_test {

// Default deadline of every client read and wait, in milliseconds.
inline constexpr int kDefaultTimeoutMs = 3000;

// What a route handler saw in one call, copied on the loop thread.
struct HandlerSnapshot {
    enum Kind { Main, Stream, FinalNotice } kind = Main;
    std::string path;  // HandlerCall.path after the answer ran
    std::string requestText;
    std::string payloadBefore;  // payload as handed in (payloadSize bytes)
    std::string payloadAfter;   // payload after the answer ran (up to its NUL)
    bool payloadNull = true;
    int32_t payloadSize = 0;
    int32_t dataBytes = 0;  // capacity handed in
    int32_t variableCount = -1;
    std::vector<std::pair<std::string, std::string>> variables;
    // Connection fields at the time of the call.
    std::string requestPath;
    uint32_t flags = 0;
    int32_t httpMinorVersion = -1;
    int32_t requestContentLength = 0;
    uint32_t rangeStart = 0;
    int32_t cseq = 0;
    uint64_t clientIp = 0;
    std::string authorization;
    int32_t socket = 0;
};

// A route handler that records every call and answers through `answer`
// (by default the 2-byte text "ok" from the output area). Pass `this` as
// the route's context.
class RecordingRoute {
   public:
    static uint32_t handle(HandlerCall* call);
    // Calls recorded so far (a copy; the loop thread appends).
    std::vector<HandlerSnapshot> calls() const;
    int count(HandlerSnapshot::Kind kind) const;
    // Waits until `n` calls of this kind were recorded.
    bool waitForCalls(HandlerSnapshot::Kind kind, int n, int timeoutMs = kDefaultTimeoutMs) const;

    std::function<uint32_t(HandlerCall*)> answer;

   private:
    mutable std::mutex mutex_;
    std::vector<HandlerSnapshot> calls_;
};

// Puts `text` in the call's output area as a CONN_FROM_BUFFER answer.
uint32_t answerText(HandlerCall* call, std::string_view text, int32_t contentType = 3);

// One engine: initServer(port 0, a private temporary web root) at
// construction, so a test may set any configuration field of `server`
// before start(). Its idle callback (a no-op) keeps loop steps
// within a second. Only one harness may run at a time: logStream is global.
class EngineHarness {
   public:
    EngineHarness();
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // startServer, learn the port, run runLoopStep on a thread. False (and a
    // gtest failure) when the start fails.
    bool start();
    // Ends the loop thread and runs shutdownServer. Safe to call twice.
    void stop();
    bool running() const { return thread_.joinable(); }

    uint16_t port() const { return port_; }
    const std::string& webRoot() const { return webRoot_; }
    // Writes a file below the web root (folders are created as needed).
    void writeFile(const std::string& relativePath, std::string_view content) const;

    // Everything the engine has logged so far.
    std::string log() const;
    // Waits until the log holds `text` (count times); false on timeout.
    bool waitForLog(std::string_view text, int timeoutMs = kDefaultTimeoutMs, int count = 1) const;
    int countInLog(std::string_view text) const;

    // Runs fn on no particular thread while no loop step runs: the way to
    // inspect or change slots of a running engine. Waits for the current
    // step to end (at most about one second).
    void withLoopPaused(const std::function<void()>& fn);
    // Number of slots whose socket is open, read while the loop is paused.
    int openSlots();
    // Appends a route (before start()); the table is kept terminated.
    void addRoute(const char* prefix, UrlHandler handler, void* context = nullptr,
                  RouteEventCallback eventCallback = nullptr);
    void addRecordingRoute(const char* prefix, RecordingRoute& route) {
        addRoute(prefix, &RecordingRoute::handle, &route);
    }

    ServerContext server{};

   private:
    void loop();

    std::vector<UrlRoute> routes_;
    std::string webRoot_;
    FILE* logFile_ = nullptr;
    FILE* previousLog_ = nullptr;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopLoop_{false};
    std::mutex stepMutex_;
    bool shutDown_ = false;
};

// A parsed response.
struct HttpResponse {
    std::string statusLine;  // without CR LF
    int status = 0;
    std::string head;                                          // raw head including the blank line
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;  // decoded body (chunk framing removed)
    bool chunked = false;
    std::vector<std::string> chunkSizeLines;  // size lines as sent, without CR LF

    // Value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    int headerCount(std::string_view name) const;
};

enum class ReadOutcome {
    Complete,   // a whole response was read
    Closed,     // the peer closed before a whole response arrived
    Timeout,    // the deadline passed
    Malformed,  // the bytes do not form a response
};
const char* describe(ReadOutcome outcome);

// A raw client on one loopback connection. Bytes received past the end of
// one response are kept for the next read (pipelined answers).
class RawClient {
   public:
    RawClient() = default;
    explicit RawClient(uint16_t port) { connect(port); }
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // localAddress (host byte order, e.g. 127.0.0.2) picks the address the
    // engine sees as the peer; 0 lets the system choose.
    bool connect(uint16_t port, int timeoutMs = kDefaultTimeoutMs, uint32_t localAddress = 0);
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends every byte (blocking up to the deadline); false on failure.
    bool send(std::string_view bytes, int timeoutMs = kDefaultTimeoutMs);
    // Sends one byte per send() with a pause between them, so the engine
    // sees many short reads.
    bool sendByteByByte(std::string_view bytes, int pauseMicroseconds = 200);

    ReadOutcome readResponse(HttpResponse& out, int timeoutMs = kDefaultTimeoutMs);
    // Reads until the peer closes or the deadline passes. True when it
    // closed (an orderly close or a reset); every byte read is appended to
    // *received.
    bool waitForClose(int timeoutMs = kDefaultTimeoutMs, std::string* received = nullptr);
    // Reads for `ms` milliseconds; true when the connection is still open
    // afterwards and nothing arrived.
    bool staysQuiet(int ms, std::string* received = nullptr);
    // Waits until n bytes are held, without consuming them: a later
    // readResponse still sees them.
    bool waitForBytes(size_t n, int timeoutMs = kDefaultTimeoutMs);
    // Reads exactly n raw bytes (after the kept ones).
    bool readBytes(size_t n, std::string& out, int timeoutMs = kDefaultTimeoutMs);

    // Closes with an RST instead of a FIN (SO_LINGER 0).
    void abort();
    void close();
    // A small receive buffer makes the engine's sends come out short. Best
    // set before connect(), so that the window is sized from the start.
    void setReceiveBuffer(int bytes);

   private:
    // One recv with the deadline; -1 timeout, 0 closed, else bytes appended.
    int fill(int64_t deadlineMs);

    int fd_ = -1;
    int receiveBuffer_ = 0;
    std::string pending_;
};

// A GET request head with optional extra header lines (each ending CR LF).
std::string getRequest(std::string_view target, std::string_view extraHeaders = "",
                       std::string_view version = "HTTP/1.1");
// A POST request with a Content-Length and the body.
std::string postRequest(std::string_view target, std::string_view body,
                        std::string_view extraHeaders = "");

// Number of open descriptors of this process.
int countOpenFds();
// Monotonic milliseconds.
int64_t monotonicMs();
// Polls `done` every few milliseconds until it holds or the time is up;
// its last answer.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultTimeoutMs);

// The fixed answers the engine writes out whole.
inline constexpr std::string_view kForbiddenBody =
    "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1></body></html>";
inline constexpr std::string_view kNotFoundBody =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
    "<p>The requested URL has no content.</p></body></html>";

// The fixed 403 and 404 answers whole, head and body, as the engine sends them.
std::string forbiddenAnswer();
std::string notFoundAnswer();

}  // namespace quarvel_test
