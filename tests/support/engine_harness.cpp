/*
 * Runs the HTTP engine inside the test process and talks to it over loopback through a raw client.
 * EngineHarness creates a temporary web root, and start() sends the engine's log to a temp file,
 * starts the server, reads back its bound port and runs runLoopStep on a thread. Each step holds
 * stepMutex_, so withLoopPaused and openSlots can look at server state between steps. stop() sets
 * the stop flag, wakes the loop with a throwaway connection, joins the thread, shuts the server
 * down and restores the log stream; the destructor calls it. RecordingRoute snapshots every
 * handler call under its own mutex for the test thread. RawClient keeps received bytes in pending_
 * through fill(). readResponse takes one response off the front and leaves any later bytes for the
 * next call.
 */
#include "tests/support/engine_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "http/server.h"

namespace quarvel_test {

namespace {

// ASCII-only case folding, enough for header names.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int remainingMs(int64_t deadlineMs) {
    int64_t left = deadlineMs - monotonicMs();
    // Clamps at zero, because poll treats a negative timeout as an infinite wait.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

int64_t monotonicMs() {
    using namespace std::chrono;
    // The steady clock is used so deadlines do not move if the wall clock is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls every 5 ms. At the deadline the condition is checked once more, so a condition met during
// the last sleep still counts.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    while (!done()) {
        if (monotonicMs() >= deadline) return done();
        usleep(5000);
    }
    return true;
}

// Counts the entries of /proc/self/fd, skipping "." and "..", and returns -1 when the folder
// cannot be opened.
int countOpenFds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

// ---------------------------------------------------------------- engine

EngineHarness::EngineHarness() {
    char pattern[] = "/tmp/corvane-root-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) webRoot_ = made;
    if (webRoot_.empty()) ADD_FAILURE() << "cannot create a temporary web root";
    // The listening port is not fixed here; start() reads the one actually bound with getsockname.
    initServer(&server, 0, webRoot_.c_str());
    // Binds to loopback only, which RawClient::connect always targets.
    server.bindAddress = htonl(INADDR_LOOPBACK);
    // An idle callback keeps every wait of the loop within a second, which
    // withLoopPaused relies on; without one, a loop whose clients all wait
    // sleeps until the first of them is due.
    server.idleCallback = [](ServerContext*) {};
}

// The loop thread is stopped before the web root is removed, and the log file is closed last
// because stop() may still flush it and switch logStream back.
EngineHarness::~EngineHarness() {
    stop();
    if (!webRoot_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(webRoot_, ignored);
    }
    if (logFile_ != nullptr) fclose(logFile_);
}

bool EngineHarness::start() {
    // The log is redirected before startServer, so the server's start-up messages are captured
    // too.
    logFile_ = tmpfile();
    if (logFile_ == nullptr) {
        ADD_FAILURE() << "cannot create the log file";
        return false;
    }
    previousLog_ = logStream;
    logStream = logFile_;
    // On failure the redirect stays in place until stop() restores previousLog_.
    if (startServer(&server) != 0) {
        ADD_FAILURE() << "startServer failed";
        return false;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(server.listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "getsockname on the listening socket failed: " << strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    // Cleared before the thread starts, so a harness that was stopped earlier can loop again.
    stopLoop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void EngineHarness::loop() {
    while (!stopLoop_.load()) {
        // The lock is held for one step only, and each loop iteration releases it, which gives
        // withLoopPaused a chance to run between steps.
        std::lock_guard<std::mutex> step(stepMutex_);
        runLoopStep(&server);
    }
}

void EngineHarness::stop() {
    if (thread_.joinable()) {
        stopLoop_ = true;
        // A connection ends the current one-second wait at once.
        RawClient wake;
        // The connection's result does not matter; only its arrival wakes the loop so it sees
        // stopLoop_.
        wake.connect(port_, 500);
        thread_.join();
    }
    // shutDown_ keeps the destructor's second call to stop() from shutting the server down twice.
    if (server.running && !shutDown_) {
        shutdownServer(&server);
        shutDown_ = true;
    }
    // The previous stream is restored only if the log still points at this harness's file.
    if (logFile_ != nullptr && logStream == logFile_) {
        fflush(logFile_);
        logStream = previousLog_;
    }
}

// Works before or after start(), since the engine reads files from disk per request; missing
// folders are created.
void EngineHarness::writeFile(const std::string& relativePath, std::string_view content) const {
    std::filesystem::path path = std::filesystem::path(webRoot_) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string EngineHarness::log() const {
    if (logFile_ == nullptr) return {};
    fflush(logFile_);  // stdio locks the stream, so this is safe beside the loop thread
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        // pread reads at an explicit offset and leaves the stream's own file position alone, so
        // the engine's later log writes still append where they should.
        ssize_t n = pread(fileno(logFile_), chunk, sizeof chunk, offset);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

int EngineHarness::countInLog(std::string_view text) const {
    std::string all = log();
    int count = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
}

bool EngineHarness::waitForLog(std::string_view text, int timeoutMs, int count) const {
    return waitUntil([&] { return countInLog(text) >= count; }, timeoutMs);
}

// fn runs while the loop is between steps. It must not wait for the loop to make progress, since
// the loop cannot step until fn returns.
void EngineHarness::withLoopPaused(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> step(stepMutex_);
    fn();
}

int EngineHarness::openSlots() {
    int open = 0;
    withLoopPaused([&] {
        if (server.connections == nullptr) return;
        for (int i = 0; i < server.maxClients; ++i) {
            // A slot whose socket is nonzero counts as open.
            if (server.connections[i].socket != 0) ++open;
        }
    });
    return open;
}

void EngineHarness::addRoute(const char* prefix, UrlHandler handler, void* context,
                             RouteEventCallback eventCallback) {
    // routes_ always ends with an all-zero UrlRoute as terminator. The terminator is removed, the
    // new route appended and a fresh terminator pushed back.
    if (!routes_.empty()) routes_.pop_back();
    routes_.push_back(UrlRoute{prefix, handler, eventCallback, context});
    routes_.push_back(UrlRoute{});
    // Re-pointed after each change, as push_back may have moved the array.
    server.routes = routes_.data();
}

// ---------------------------------------------------------------- routes

uint32_t answerText(HandlerCall* call, std::string_view text, int32_t contentType) {
    // dataBytes holds the room in buffer on entry; a negative room counts as 0, and the text is
    // cut to fit, so a room of 1 turns "ok" into "o".
    size_t size = std::min(text.size(), static_cast<size_t>(std::max(call->dataBytes, 0)));
    std::memcpy(call->buffer, text.data(), size);
    call->dataBytes = static_cast<int32_t>(size);
    call->contentType = contentType;
    return CONN_FROM_BUFFER;
}

// A static entry point: the recording object comes from the call's handlerContext, or else from
// the context of the connection's route.
uint32_t RecordingRoute::handle(HandlerCall* call) {
    auto* self = static_cast<RecordingRoute*>(call->handlerContext);
    Connection* connection = call->connection;
    if (self == nullptr && connection != nullptr && connection->route != nullptr) {
        self = static_cast<RecordingRoute*>(connection->route->context);
    }
    HandlerSnapshot snapshot;
    // A null buffer with dataBytes -1 marks the final notice. A call without requestText is a
    // stream call. Any other call keeps the snapshot's default kind.
    if (call->buffer == nullptr && call->dataBytes == -1) {
        snapshot.kind = HandlerSnapshot::FinalNotice;
    } else if (call->requestText == nullptr) {
        snapshot.kind = HandlerSnapshot::Stream;
    }
    // These fields are copied before the answer runs, so the snapshot shows what the handler was
    // given.
    snapshot.dataBytes = call->dataBytes;
    if (call->requestText != nullptr) snapshot.requestText = call->requestText;
    snapshot.payloadNull = call->payload == nullptr;
    snapshot.payloadSize = call->payloadSize;
    if (call->payload != nullptr && call->payloadSize > 0) {
        snapshot.payloadBefore.assign(call->payload, static_cast<size_t>(call->payloadSize));
    }
    if (connection != nullptr) {
        if (connection->requestPath != nullptr) snapshot.requestPath = connection->requestPath;
        snapshot.flags = connection->flags;
        snapshot.httpMinorVersion = connection->httpMinorVersion;
        snapshot.requestContentLength = connection->requestContentLength;
        snapshot.rangeStart = connection->rangeStart;
        snapshot.cseq = connection->cseq;
        snapshot.clientIp = connection->clientIp;
        snapshot.socket = connection->socket;
        if (connection->authorization != nullptr) {
            // The authorization value points into the request text, so it is cut at its line end.
            const char* end = std::strstr(connection->authorization, "\r\n");
            snapshot.authorization = end != nullptr ? std::string(connection->authorization, end)
                                                    : std::string(connection->authorization);
        }
    }
    uint32_t result = 0;
    if (self != nullptr && self->answer) {
        result = self->answer(call);
    } else if (snapshot.kind == HandlerSnapshot::Main) {
        result = answerText(call, "ok");
    }
    // Path, payload and variables are read after the answer, so they show what the handler left
    // behind.
    if (call->path != nullptr) snapshot.path = call->path;
    if (call->payload != nullptr) snapshot.payloadAfter = call->payload;
    snapshot.variableCount = call->variableCount;
    if (call->variables != nullptr) {
        // The variable array ends at an entry with a null name, and a null value is recorded as
        // "(null)".
        for (QueryVariable* v = call->variables; v->name != nullptr; ++v) {
            snapshot.variables.emplace_back(v->name, v->value != nullptr ? v->value : "(null)");
        }
    }
    if (self != nullptr) {
        // The loop thread appends while the test thread reads through calls() and count(). A call
        // whose route object cannot be found is not recorded.
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->calls_.push_back(std::move(snapshot));
    }
    return result;
}

std::vector<HandlerSnapshot> RecordingRoute::calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy taken under the lock, so the caller can walk it while more calls arrive.
    return calls_;
}

int RecordingRoute::count(HandlerSnapshot::Kind kind) const {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& call : calls_) n += call.kind == kind ? 1 : 0;
    return n;
}

bool RecordingRoute::waitForCalls(HandlerSnapshot::Kind kind, int n, int timeoutMs) const {
    return waitUntil([&] { return count(kind) >= n; }, timeoutMs);
}

// ---------------------------------------------------------------- response

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The first matching header wins, whatever the case of its name. Use headerCount to detect
    // duplicates.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

int HttpResponse::headerCount(std::string_view name) const {
    int count = 0;
    for (const auto& entry : headers) {
        if (equalsIgnoreCase(entry.first, name)) ++count;
    }
    return count;
}

const char* describe(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::Complete:
            return "complete";
        case ReadOutcome::Closed:
            return "closed before a whole response";
        case ReadOutcome::Timeout:
            return "timed out";
        case ReadOutcome::Malformed:
            return "malformed";
    }
    return "?";
}

// ---------------------------------------------------------------- client

RawClient::~RawClient() {
    close();
}

// The moved-from client gets -1, so its destructor does not close the socket now owned here.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      receiveBuffer_(other.receiveBuffer_),
      pending_(std::move(other.pending_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    // A self-move would otherwise close the socket before taking it over.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        receiveBuffer_ = other.receiveBuffer_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

bool RawClient::connect(uint16_t port, int timeoutMs, uint32_t localAddress) {
    close();
    // The socket is nonblocking, so connect and every later read and write wait through poll with
    // a deadline.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer_ > 0) {
        // Set before connecting, as the receive window is negotiated at the handshake.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    }
    // localAddress is in host byte order; 0 leaves the source address to the kernel.
    if (localAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(localAddress);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal case for a nonblocking connect: the socket becomes writable
        // when the connect ends, and SO_ERROR tells whether it succeeded.
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        pollfd waiter{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&waiter, 1, timeoutMs) != 1 ||
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close();
            return false;
        }
    }
    int one = 1;
    // Disables Nagle's algorithm so small writes, as in sendByteByByte, leave at once.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool RawClient::send(std::string_view bytes, int timeoutMs) {
    if (fd_ < 0) return false;
    int64_t deadline = monotonicMs() + timeoutMs;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer waits for room until the shared deadline; running out of time returns
        // false with part of the bytes sent.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd_, POLLOUT, 0};
            if (poll(&waiter, 1, remainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Each byte goes out in its own send; TCP_NODELAY lets the engine see the request arrive in
// pieces.
bool RawClient::sendByteByByte(std::string_view bytes, int pauseMicroseconds) {
    for (char byte : bytes) {
        if (!send(std::string_view(&byte, 1))) return false;
        if (pauseMicroseconds > 0) usleep(static_cast<useconds_t>(pauseMicroseconds));
    }
    return true;
}

// Returns the byte count of one recv appended to pending_, 0 when the peer closed or an error
// occurred, and -1 when the deadline passed with nothing read.
int RawClient::fill(int64_t deadlineMs) {
    if (fd_ < 0) return 0;
    for (;;) {
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            pending_.append(chunk, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        pollfd waiter{fd_, POLLIN, 0};
        int ready = poll(&waiter, 1, remainingMs(deadlineMs));
        if (ready == 0) return -1;
        // An EINTR from poll loops back to recv; any other poll error counts as closed.
        if (ready < 0 && errno != EINTR) return 0;
    }
}

namespace {

// Parses the head at the start of text; returns its length, 0 when the
// blank line is missing, -1 when malformed.
long parseHead(const std::string& text, HttpResponse& out) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    out.head = text.substr(0, end + 4);
    size_t lineEnd = text.find("\r\n");
    out.statusLine = text.substr(0, lineEnd);
    if (out.statusLine.rfind("HTTP/1.", 0) != 0 || out.statusLine.size() < 12) return -1;
    out.status = std::atoi(out.statusLine.c_str() + 9);
    size_t at = lineEnd + 2;
    // end + 2 is where the blank line starts, so the loop stops after the last header line.
    while (at < end + 2) {
        size_t next = text.find("\r\n", at);
        std::string line = text.substr(at, next - at);
        size_t colon = line.find(':');
        if (colon == std::string::npos) return -1;
        // Leading spaces of a value are dropped and trailing ones kept; a line without a colon
        // makes the whole head malformed.
        size_t valueStart = line.find_first_not_of(' ', colon + 1);
        out.headers.emplace_back(line.substr(0, colon),
                                 valueStart == std::string::npos ? "" : line.substr(valueStart));
        at = next + 2;
    }
    return static_cast<long>(end + 4);
}

}  // namespace

ReadOutcome RawClient::readResponse(HttpResponse& out, int timeoutMs) {
    out = HttpResponse{};
    int64_t deadline = monotonicMs() + timeoutMs;
    long headLength;
    // The head is parsed again over all of pending_ after each fill. out is cleared each time
    // because a failed attempt may have set some of its fields.
    while ((headLength = parseHead(pending_, out)) == 0) {
        out = HttpResponse{};
        int n = fill(deadline);
        if (n < 0) return ReadOutcome::Timeout;
        if (n == 0) return ReadOutcome::Closed;
    }
    if (headLength < 0) return ReadOutcome::Malformed;
    size_t at = static_cast<size_t>(headLength);
    // Returns 1 once pending_ holds bytes past at, or else fill's result: 0 for closed, -1 for
    // timeout.
    auto need = [&](size_t bytes) -> int {
        while (pending_.size() < at + bytes) {
            int n = fill(deadline);
            if (n <= 0) return n;
        }
        return 1;
    };
    std::optional<std::string> encoding = out.header("Transfer-Encoding");
    std::optional<std::string> length = out.header("Content-Length");
    if (encoding && *encoding == "chunked") {
        out.chunked = true;
        for (;;) {
            size_t lineEnd;
            while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
                int n = fill(deadline);
                if (n < 0) return ReadOutcome::Timeout;
                if (n == 0) return ReadOutcome::Closed;
            }
            std::string sizeLine = pending_.substr(at, lineEnd - at);
            out.chunkSizeLines.push_back(sizeLine);
            char* parsedEnd = nullptr;
            // Size lines are strict hex with nothing after them, so "AB" gives 171 and a chunk
            // extension counts as malformed.
            unsigned long size = std::strtoul(sizeLine.c_str(), &parsedEnd, 16);
            if (sizeLine.empty() || *parsedEnd != '\0') return ReadOutcome::Malformed;
            at = lineEnd + 2;
            int got = need(size + 2);
            if (got < 0) return ReadOutcome::Timeout;
            if (got == 0) return ReadOutcome::Closed;
            // Every chunk, the zero one included, must end in CRLF. Trailers are not accepted, so
            // "0" must be followed directly by the final CRLF.
            if (pending_.compare(at + size, 2, "\r\n") != 0) return ReadOutcome::Malformed;
            out.body.append(pending_, at, size);
            at += size + 2;
            if (size == 0) break;
        }
    } else if (length) {
        // Content-Length is used only when there is no chunked encoding; it is read as a decimal
        // number.
        size_t size = std::strtoul(length->c_str(), nullptr, 10);
        int got = need(size);
        if (got < 0) return ReadOutcome::Timeout;
        if (got == 0) return ReadOutcome::Closed;
        out.body = pending_.substr(at, size);
        at += size;
    } else {
        // No announced length: the body runs until the connection closes.
        for (;;) {
            int n = fill(deadline);
            if (n < 0) return ReadOutcome::Timeout;
            if (n == 0) break;
        }
        out.body = pending_.substr(at);
        at = pending_.size();
    }
    // Only this response's bytes are dropped; bytes of a following response stay in pending_ for
    // the next call.
    pending_.erase(0, at);
    return ReadOutcome::Complete;
}

// True once the peer closes, or on a read error. Whatever arrived first is handed over in
// received, on timeout as well.
bool RawClient::waitForClose(int timeoutMs, std::string* received) {
    int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        int n = fill(deadline);
        if (n < 0) break;
        if (n == 0) {
            if (received != nullptr) received->append(pending_);
            pending_.clear();
            return true;
        }
    }
    if (received != nullptr) received->append(pending_);
    pending_.clear();
    return false;
}

// Waits the full ms unless the peer closes; true only if the socket is still open and not a byte
// came.
bool RawClient::staysQuiet(int ms, std::string* received) {
    int64_t deadline = monotonicMs() + ms;
    bool open = true;
    for (;;) {
        int n = fill(deadline);
        if (n < 0) break;
        if (n == 0) {
            open = false;
            break;
        }
    }
    bool quiet = pending_.empty();
    if (received != nullptr) received->append(pending_);
    pending_.clear();
    return open && quiet;
}

// The bytes stay in pending_, so a later readResponse still parses them.
bool RawClient::waitForBytes(size_t n, int timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    while (pending_.size() < n) {
        if (fill(deadline) <= 0) return false;
    }
    return true;
}

// Hands over what did arrive even when fewer than n bytes came in time, and then returns false.
bool RawClient::readBytes(size_t n, std::string& out, int timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    while (pending_.size() < n) {
        if (fill(deadline) <= 0) break;
    }
    size_t take = std::min(n, pending_.size());
    out = pending_.substr(0, take);
    pending_.erase(0, take);
    return take == n;
}

void RawClient::abort() {
    if (fd_ < 0) return;
    // A zero linger timeout makes close reset the connection instead of ending it with the normal
    // closing handshake.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Unread bytes are dropped with the socket, so a reconnect starts with an empty buffer.
    pending_.clear();
}

void RawClient::setReceiveBuffer(int bytes) {
    // Kept for later connects and applied at once to an open socket.
    receiveBuffer_ = bytes;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// ---------------------------------------------------------------- requests

std::string getRequest(std::string_view target, std::string_view extraHeaders,
                       std::string_view version) {
    std::string request = "GET ";
    request += target;
    request += ' ';
    request += version;
    request += "\r\nHost: 127.0.0.1\r\n";
    // Each extra header must end in CRLF; the CRLF appended next ends the head.
    request += extraHeaders;
    request += "\r\n";
    return request;
}

std::string postRequest(std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
    std::string request = "POST ";
    request += target;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
    // The length is the body's byte count, so a test that needs a wrong length must write the
    // request itself.
    request += std::to_string(body.size());
    request += "\r\n";
    request += extraHeaders;
    request += "\r\n";
    request += body;
    return request;
}

std::string forbiddenAnswer() {
    // Byte-exact text as expected on the wire, including the "Content-length" spelling, for
    // comparing a whole answer.
    return std::string(
               "HTTP/1.1 403 Forbidden\r\nServer: Corvane\r\nContent-length: 85\r\n"
               "Content-Type: text/html\r\n\r\n") +
           std::string(kForbiddenBody);
}

std::string notFoundAnswer() {
    return std::string(
               "HTTP/1.1 404 Not Found\r\nServer: Corvane\r\nContent-length: 125\r\n"
               "Content-Type: text/html\r\n\r\n") +
           std::string(kNotFoundBody);
}

}  // namespace quarvel_test
