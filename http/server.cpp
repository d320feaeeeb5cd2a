#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "http/dispatch.h"
#include "http/park.h"
#include "http/request.h"
#include "http/send.h"
#include "http/upload.h"

namespace {

// Everything one loop step waits on: the listener, the datagram socket,
// every polled slot and the descriptors parked slots wait for. The slot
// index of each entry says whose socket or descriptor it is.
struct PollSet {
    struct pollfd* entries;
    int32_t* slotOfEntry;  // -1 for the listener and the datagram socket
    int32_t count;
    int32_t capacity;
};

// Poll sets are sized once per connection table and reused by every step.
PollSet pollSet = {};
// Longest single wait of a loop step while nothing is open, a send is
// throttled or an idle callback wants its calls: the housekeeping step.
constexpr int64_t kLongestWaitMilliseconds = 1000;
// Longest wait while every open slot waits for something known (a parked
// descriptor or deadline, a client's next request): waking only when one of
// them is due keeps an agent whose clients all wait at no CPU at all.
constexpr int64_t kLongestQuietWaitMilliseconds = 60000;

bool reservePollSet(int32_t capacity) {
    if (pollSet.capacity >= capacity) return true;
    auto* entries =
        static_cast<struct pollfd*>(realloc(pollSet.entries, capacity * sizeof(pollfd)));
    if (entries == nullptr) return false;
    pollSet.entries = entries;
    auto* slots = static_cast<int32_t*>(realloc(pollSet.slotOfEntry, capacity * sizeof(int32_t)));
    if (slots == nullptr) return false;
    pollSet.slotOfEntry = slots;
    pollSet.capacity = capacity;
    return true;
}

void addToPollSet(int32_t fd, short events, int32_t slot) {
    pollSet.entries[pollSet.count] = {fd, events, 0};
    pollSet.slotOfEntry[pollSet.count] = slot;
    pollSet.count++;
}

int32_t setNonBlocking(int32_t fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void closeSocket(int32_t fd) {
    while (close(fd) < 0 && errno == EINTR) {
    }
}

time_t currentTime() {
    return time(nullptr);
}

// The keep-alive reset of a slot: what a new request on the same socket starts from.
void resetForNextRequest(Connection* connection) {
    connection->rangeStart = 0;
    connection->requestPath = nullptr;
    connection->authorization = nullptr;
    connection->headerSize = 0;
    connection->requestContentLength = 0;
    connection->cseq = 0;
    connection->requestBody = nullptr;
    connection->statusCode = 200;
    connection->responseHeaderSize = 0;
    connection->bytesSent = 0;
    connection->responseContentLength = 0;
    connection->contentType = 0;
    connection->dataPointer = connection->buffer;
    connection->dataCapacity = kIoBufferSize;
    connection->dataLength = 0;
    connection->fileDescriptor = 0;
    connection->flags = CONN_RECEIVING;
    connection->route = nullptr;
    connection->upload = nullptr;
    connection->contentTypeText = nullptr;
    connection->ownedBuffer = nullptr;
    connection->chunkOpen = 0;
    connection->chunkLength = 0;
    connection->chunkSent = 0;
    connection->chunkFinal = 0;
    connection->chunkedDone = 0;
    connection->handlerSuppliedPath = 0;
    connection->headStartTime = 0;
    connection->flags &= ~CONN_PARKED;
    connection->parkDescriptor = -1;
    connection->parkDeadline = kNoParkDeadline;
    connection->parkResume = nullptr;
    connection->parkWoken = 0;
    connection->routeState = nullptr;
    connection->releaseRouteState = nullptr;
}

// Bytes of following requests that arrived with the finished one were parked
// at the top of the buffer; they become the start of the next request.
void restoreParkedBytes(Connection* connection) {
    int32_t parked = connection->pipelinedLength;
    connection->pipelinedLength = 0;
    if (parked <= 0) return;
    memmove(connection->buffer, connection->buffer + kIoBufferSize - parked, parked);
    connection->dataLength = parked;
    connection->buffer[parked] = '\0';
    connection->headStartTime = currentTime();
}

void notifyRouteOfClose(ServerContext* server, Connection* connection) {
    HandlerCall call = {};
    call.server = server;
    call.connection = connection;
    call.buffer = nullptr;
    call.dataBytes = -1;
    if (connection->route->handler) connection->route->handler(&call);
}

// One step's result for a slot: renew its expiry, or finish it (closing it
// when the step failed).
void applyStepResult(ServerContext* server, Connection* connection, int32_t result) {
    if (result == 0) {
        connection->expireTime = currentTime() + server->inactivityTimeout;
        return;
    }
    if (result == -1) connection->flags |= CONN_CLOSE;
    if (connection->socket != 0) finishConnection(server, connection);
}

// Requests pipelined behind a finished one are handled at once, without
// waiting for the socket to become readable again; each one's response is
// started (or finished) before the next is looked at, so they are answered
// in order.
void processParkedRequests(ServerContext* server, Connection* connection) {
    while (connection->socket != 0 && (connection->flags & CONN_RECEIVING) &&
           connection->headerSize == 0 && connection->dataLength > 0) {
        int32_t held = connection->dataLength;
        int32_t result = processReceivedBytes(server, connection, 0);
        bool waitingForHead = result == 0 && connection->socket != 0 &&
                              (connection->flags & CONN_RECEIVING) && connection->headerSize == 0 &&
                              connection->dataLength == held;
        applyStepResult(server, connection, result);
        if (waitingForHead) break;
    }
}

void completeStep(ServerContext* server, Connection* connection, int32_t result) {
    applyStepResult(server, connection, result);
    processParkedRequests(server, connection);
}

void denyClient(int32_t listenSocket) {
    int32_t client = accept(listenSocket, nullptr, nullptr);
    if (client <= 0) return;
    fprintf(logStream, "[%d] connection denied\n", client);
    sendForbiddenAnswer(client);
    closeSocket(client);
}

// Between two requests of a kept-alive connection: an answer has completed,
// nothing of a next request has been read or waits in the socket, nothing is
// parked or being skipped, and the slot does nothing but receive.
bool isIdleBetweenRequests(const Connection* connection) {
    int unread = 0;
    return connection->socket != 0 && connection->keptAlive &&
           connection->flags == CONN_RECEIVING && connection->headerSize == 0 &&
           connection->dataLength == 0 && connection->pipelinedLength == 0 &&
           connection->skipLength == 0 && connection->route == nullptr &&
           ioctl(connection->socket, FIONREAD, &unread) == 0 && unread == 0;
}

// With every slot taken, the connection that has waited longest for its next
// request gives up its slot, so idle connections that a page or a client
// keeps open cannot lock newcomers out. A client that never had an answer
// keeps its slot. Returns the freed slot, or null when none is idle.
Connection* evictIdleConnection(ServerContext* server) {
    Connection* longest = nullptr;
    uint32_t now = millisecondClock();
    for (int32_t i = 0; i < server->maxClients; i++) {
        Connection* connection = &server->connections[i];
        if (!isIdleBetweenRequests(connection)) continue;
        if (longest == nullptr || now - connection->idleSince > now - longest->idleSince) {
            longest = connection;
        }
    }
    if (longest == nullptr) return nullptr;
    fprintf(logStream, "[%d] Idle kept-alive connection closed to make room for a new client\n",
            longest->socket);
    longest->flags = CONN_CLOSE;
    finishConnection(server, longest);
    return longest;
}

Connection* acceptClient(ServerContext* server) {
    Connection* slot = nullptr;
    for (int32_t i = 0; i < server->maxClients; i++) {
        if (server->connections[i].socket == 0) {
            slot = &server->connections[i];
            break;
        }
    }
    if (slot == nullptr) slot = evictIdleConnection(server);
    if (slot == nullptr) {
        denyClient(server->listenSocket);
        return nullptr;
    }
    struct sockaddr_in peer = {};
    socklen_t peerLength = sizeof peer;
    int32_t client = accept4(server->listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                             SOCK_NONBLOCK);
    if (client <= 0) return nullptr;
    if (server->receiveBufferKiB != 0) {
        int size = server->receiveBufferKiB * 1024;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Heads and bodies leave in separate sends; without this, Nagle's
    // algorithm and the peer's delayed ACK hold the body back for ~40 ms.
    int noDelay = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (slot->buffer == nullptr) {
        slot->buffer = static_cast<char*>(malloc(kIoBufferSize));
        if (slot->buffer == nullptr) {
            fprintf(logStream, "[%d] Out of memory for the I/O buffer\n", client);
            closeSocket(client);
            return nullptr;
        }
    }
    uint32_t address = ntohl(peer.sin_addr.s_addr);
    slot->socket = client;
    slot->clientIp = address;
    fprintf(logStream, "[%d] IP: %d.%d.%d.%d\n", client, (address >> 24) & 0xff,
            (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
    resetForNextRequest(slot);
    slot->pipelinedLength = 0;
    slot->keptAlive = 0;
    slot->skipLength = 0;
    slot->acceptTime = currentTime();
    slot->expireTime = slot->acceptTime + server->inactivityTimeout;
    return slot;
}

// The descriptor was closed or replaced behind the engine's back. The whole
// flag word goes, so a streaming route gets no close notice.
void closeInvalidSocket(ServerContext* server, Connection* connection) {
    fprintf(logStream, "[%d] Socket no longer vaild.\n", connection->socket);
    connection->flags = CONN_CLOSE;
    finishConnection(server, connection);
}

// A head that has not ended within headTimeout of its first byte: its client
// holds a slot by trickling, whatever progress each byte makes.
bool headOverdue(const ServerContext* server, const Connection* connection, time_t now) {
    return connection->headStartTime != 0 && connection->headerSize == 0 &&
           (connection->flags & CONN_RECEIVING) &&
           now > connection->headStartTime + server->headTimeout;
}

// Closes a slot whose descriptor is no longer a socket, or whose time is up.
// Expiry is counted in whole seconds, so both checks run once per second;
// in between, poll reports a closed descriptor as POLLNVAL.
bool checkSlot(ServerContext* server, Connection* connection, time_t now) {
    int pendingError = 0;
    socklen_t errorLength = sizeof pendingError;
    if (getsockopt(connection->socket, SOL_SOCKET, SO_ERROR, &pendingError, &errorLength) < 0) {
        closeInvalidSocket(server, connection);
        return false;
    }
    // A parked slot waits for as long as its route asked; its client going
    // away is noticed by the poll.
    if (now > connection->expireTime && !(connection->flags & CONN_PARKED)) {
        fprintf(logStream, "[%d] Http socket expired\n", connection->socket);
        connection->flags = CONN_CLOSE;
        finishConnection(server, connection);
        return false;
    }
    if (headOverdue(server, connection, now)) {
        fprintf(logStream, "[%d] Request head incomplete %lld s after its first byte, closed\n",
                connection->socket, (long long)server->headTimeout);
        connection->flags = CONN_CLOSE;
        finishConnection(server, connection);
        return false;
    }
    return true;
}

// A parked slot: its descriptor for reading, its socket only for the client
// going away (or for a stream's bytes the engine holds). Returns how long
// the loop may wait for it, in milliseconds.
int64_t addParkedSlot(Connection* connection, int32_t slot, int64_t now) {
    short socketEvents = POLLRDHUP;
    if ((connection->flags & CONN_SENDING) && hasBufferedOutput(connection)) {
        socketEvents |= POLLOUT;
    }
    addToPollSet(connection->socket, socketEvents, slot);
    if (connection->parkDescriptor >= 0) addToPollSet(connection->parkDescriptor, POLLIN, slot);
    if (connection->parkWoken) return 0;
    if (connection->parkDeadline == kNoParkDeadline) return kLongestQuietWaitMilliseconds;
    int64_t left = connection->parkDeadline - now;
    return left < 0 ? 0 : left;
}

// Milliseconds until checkSlot may close the slot: its expiry, or the
// deadline of a head in progress. Both count whole seconds, so the check
// falls in the step after the slot's last second.
int64_t untilNextCheck(const ServerContext* server, const Connection* connection, time_t now) {
    time_t due = connection->expireTime;
    if (connection->headStartTime != 0 && connection->headerSize == 0) {
        due = std::min(due, connection->headStartTime + (time_t)server->headTimeout);
    }
    return ((int64_t)(due - now) + 1) * 1000;
}

// Checks the open slots before the wait and puts the ones to poll into the
// set. Returns the wait in milliseconds: up to the nearest parked deadline.
int64_t prepareSlots(ServerContext* server, time_t now) {
    bool checkDue = now != server->lastSlotCheck;
    server->lastSlotCheck = now;
    int64_t wait = kLongestQuietWaitMilliseconds;
    bool anyOpen = false;
    int64_t clock = monotonicMilliseconds();
    for (int32_t i = 0; i < server->maxClients; i++) {
        Connection* connection = &server->connections[i];
        if (connection->socket == 0) continue;
        if (checkDue && !checkSlot(server, connection, now)) continue;
        anyOpen = true;
        if (connection->flags & CONN_PARKED) {
            wait = std::min(wait, addParkedSlot(connection, i, clock));
            continue;
        }
        wait = std::min(wait, untilNextCheck(server, connection, now));
        if (connection->resumeTime != 0) {
            wait = std::min(wait, kLongestWaitMilliseconds);
            if (connection->resumeTime > millisecondClock()) continue;
            connection->resumeTime = 0;
        }
        short events = 0;
        if (connection->flags & CONN_RECEIVING) events |= POLLIN;
        if (connection->flags & CONN_SENDING) events |= POLLOUT;
        if (events != 0) addToPollSet(connection->socket, events, i);
    }
    if (!anyOpen || server->idleCallback != nullptr)
        wait = std::min(wait, kLongestWaitMilliseconds);
    return wait < 0 ? 0 : wait;
}

int32_t sendStep(ServerContext* server, Connection* connection) {
    if (!hasPendingContent(connection)) return 1;
    if (connection->flags & (CONN_FROM_BUFFER | CONN_STREAM)) {
        return sendBufferContent(server, connection);
    }
    if (connection->flags & CONN_FROM_FILE) return sendFileContent(server, connection);
    fprintf(logStream, "Invalid content source\n");
    return -1;
}

void serveReadySlot(ServerContext* server, Connection* connection, short revents) {
    bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    bool writable = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    int32_t result;
    if (revents & POLLNVAL) {
        closeInvalidSocket(server, connection);
        return;
    }
    if (writable && (connection->flags & CONN_SENDING)) {
        result = sendStep(server, connection);
    } else if (readable && (connection->flags & CONN_RECEIVING)) {
        result = processRequest(server, connection);
    } else {
        result = -1;
    }
    completeStep(server, connection, result);
}

// The socket of a parked slot: the client went away, or a stream's held
// bytes may go on. A parked stream is not polled for writing while the
// engine holds nothing, so once the socket took everything it is asked for
// its next block at once.
void serveParkedSocket(ServerContext* server, Connection* connection, short revents) {
    if (revents & POLLNVAL) {
        closeInvalidSocket(server, connection);
        return;
    }
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        fprintf(logStream, "[%d] socket closed by client\n", connection->socket);
        connection->flags |= CONN_CLOSE;
        finishConnection(server, connection);
        return;
    }
    if (!(revents & POLLOUT) || !(connection->flags & CONN_SENDING)) return;
    int32_t result = sendStep(server, connection);
    if (result == 0 && connection->socket != 0 && (connection->flags & CONN_PARKED) &&
        !hasBufferedOutput(connection)) {
        result = sendStep(server, connection);
    }
    completeStep(server, connection, result);
}

void resumeSlot(ServerContext* server, Connection* connection, int32_t reason) {
    completeStep(server, connection, resumeParked(server, connection, reason));
}

// One ready entry of a slot: its socket, or the descriptor it is parked on.
void serveSlotEntry(ServerContext* server, Connection* connection, const struct pollfd* entry) {
    bool parked = (connection->flags & CONN_PARKED) != 0;
    if (connection->socket == entry->fd) {
        if (parked) {
            serveParkedSocket(server, connection, entry->revents);
        } else {
            serveReadySlot(server, connection, entry->revents);
        }
    } else if (parked && connection->parkDescriptor == entry->fd) {
        resumeSlot(server, connection, PARK_READY);
    }
}

// Parked slots that were woken or whose deadline has come.
void resumeDueSlots(ServerContext* server) {
    int64_t now = monotonicMilliseconds();
    for (int32_t i = 0; i < server->maxClients; i++) {
        Connection* connection = &server->connections[i];
        if (connection->socket == 0 || !(connection->flags & CONN_PARKED)) continue;
        if (connection->parkWoken) {
            resumeSlot(server, connection, PARK_READY);
        } else if (connection->parkDeadline != kNoParkDeadline && now >= connection->parkDeadline) {
            resumeSlot(server, connection, PARK_DEADLINE);
        }
    }
}

// Releases what a route keeps for the slot's request; once.
void releaseRouteState(ServerContext* server, Connection* connection) {
    RouteStateRelease release = connection->releaseRouteState;
    connection->releaseRouteState = nullptr;
    connection->flags &= ~CONN_PARKED;
    connection->parkResume = nullptr;
    if (release != nullptr) release(server, connection);
    connection->routeState = nullptr;
}

}  // namespace

int32_t countConnectionsFrom(const ServerContext* server, uint64_t clientIp) {
    if (server->connections == nullptr) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < server->maxClients; i++) {
        const Connection* other = &server->connections[i];
        if (other->socket != 0 && other->clientIp == clientIp) count++;
    }
    return count;
}

int64_t monotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

uint32_t millisecondClock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_usec / 1000u);
}

void initServer(ServerContext* server, int32_t port, const char* webRoot) {
    memset(server, 0, sizeof *server);
    server->port = port;
    server->inactivityTimeout = kDefaultInactivityTimeout;
    server->headTimeout = kHeadTimeoutSeconds;
    server->maxClients = kDefaultMaxClients;
    if (webRoot != nullptr) strncpy(server->webRoot, webRoot, sizeof server->webRoot - 1);
}

int32_t openListener(ServerContext* server) {
    int32_t listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener <= 0) {
        fprintf(logStream, "socket failed: %s\n", strerror(errno));
        return 0;
    }
    // Lets a restarted server bind while connections of its previous run are
    // still in TIME_WAIT; on Linux it does not let two servers listen at once.
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)(server->port & 0xffff));
    address.sin_addr.s_addr = (uint32_t)(server->bindAddress & 0xffffffffu);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        fprintf(logStream, "bind to port %d failed: %s\n", server->port & 0xffff, strerror(errno));
        closeSocket(listener);
        return 0;
    }
    setNonBlocking(listener);
    if (listen(listener, server->maxClients - 1) < 0) {
        fprintf(logStream, "listen failed: %s\n", strerror(errno));
        closeSocket(listener);
        return 0;
    }
    if (server->udpPort != 0) {
        int32_t datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (datagram > 0) {
            server->udpSocket = datagram;
            address.sin_port = htons((uint16_t)(server->udpPort & 0xffff));
            if (bind(datagram, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
                fprintf(logStream, "bind of datagram port %d failed: %s\n", server->udpPort,
                        strerror(errno));
            }
        }
    }
    return listener;
}

int32_t startServer(ServerContext* server) {
    if (server->running) return -1;
    if (logStream == nullptr) logStream = stderr;
    // File bodies leave by sendfile, which has no MSG_NOSIGNAL: a client that
    // vanished mid-file must cost an EPIPE, not the process.
    signal(SIGPIPE, SIG_IGN);
    if (server->maxClients <= 0) {
        fprintf(logStream, "Maximum clients not set\n");
        return -1;
    }
    server->connections =
        static_cast<Connection*>(calloc((size_t)server->maxClients, sizeof(Connection)));
    if (server->connections == nullptr) return -1;
    // Each parked slot may add the descriptor it waits for beside its socket.
    if (!reservePollSet(2 * server->maxClients + 2)) return -1;
    if (server->routes != nullptr) {
        for (UrlRoute* route = server->routes; route->prefix != nullptr; route++) {
            if (route->eventCallback &&
                route->eventCallback(ROUTE_EVENT_START, route, server) != 0) {
                route->handler = nullptr;
            }
        }
    }
    server->listenSocket = openListener(server);
    if (server->listenSocket == 0) return -1;
    server->stopRequested = 0;
    server->running = 1;
    if (server->inactivityTimeout == 0) server->inactivityTimeout = kFallbackInactivityTimeout;
    if (server->headTimeout <= 0) server->headTimeout = kHeadTimeoutSeconds;
    return 0;
}

void shutdownServer(ServerContext* server) {
    if (server->listenSocket != 0) {
        closeSocket(server->listenSocket);
        server->listenSocket = 0;
    }
    if (server->udpSocket != 0) {
        closeSocket(server->udpSocket);
        server->udpSocket = 0;
    }
    if (server->connections != nullptr) {
        for (int32_t i = 0; i < server->maxClients; i++) {
            Connection* connection = &server->connections[i];
            releaseRouteState(server, connection);
            if (connection->socket != 0) {
                closeSocket(connection->socket);
                connection->socket = 0;
            }
        }
    }
    fprintf(logStream ? logStream : stderr, "Cleaning up...\n");
    if (server->connections != nullptr) {
        for (int32_t i = 0; i < server->maxClients; i++) {
            free(server->connections[i].buffer);
            server->connections[i].buffer = nullptr;
        }
    }
    if (server->routes != nullptr) {
        for (UrlRoute* route = server->routes; route->prefix != nullptr; route++) {
            if (route->handler && route->eventCallback) {
                route->eventCallback(ROUTE_EVENT_STOP, route, server);
            }
        }
    }
    free(server->connections);
    server->connections = nullptr;
    server->stopRequested = 0;
    server->running = 0;
}

void finishConnection(ServerContext* server, Connection* connection) {
    if (connection->fileDescriptor > 0) close(connection->fileDescriptor);
    connection->fileDescriptor = 0;
    if (connection->upload != nullptr) {
        releaseUpload(connection->upload);
        connection->upload = nullptr;
    }
    free(connection->requestBody);
    connection->requestBody = nullptr;
    if (connection->route != nullptr) {
        bool notify = (connection->flags & CONN_STREAM) ||
                      ((connection->flags & CONN_NOTIFY_CLOSE) && (connection->flags & CONN_CLOSE));
        if (notify) notifyRouteOfClose(server, connection);
    }
    releaseRouteState(server, connection);
    connection->route = nullptr;
    if (connection->ownedBuffer != nullptr) {
        free(connection->ownedBuffer);
        connection->ownedBuffer = nullptr;
        connection->flags &= ~CONN_OWNS_BUFFER;
    }
    free(connection->requestPath);
    connection->requestPath = nullptr;
    if (connection->flags & CONN_CLOSE) {
        closeSocket(connection->socket);
        connection->socket = 0;
        connection->pipelinedLength = 0;
        return;
    }
    if (connection->buffer == nullptr) {
        connection->buffer = static_cast<char*>(malloc(kIoBufferSize));
        if (connection->buffer == nullptr) {
            closeSocket(connection->socket);
            connection->socket = 0;
            return;
        }
    }
    resetForNextRequest(connection);
    restoreParkedBytes(connection);
    connection->expireTime = currentTime() + kKeepAliveSeconds;
    connection->keptAlive = 1;
    connection->idleSince = millisecondClock();
}

// The one wait of a step: every slot's descriptor, at most `milliseconds`
// (negative = no limit), with the program's wait mask when it set one.
static int waitForSlots(ServerContext* server, int64_t milliseconds) {
    if (server->waitSignalMask == nullptr)
        return poll(pollSet.entries, (nfds_t)pollSet.count, (int)milliseconds);
    struct timespec limit;
    limit.tv_sec = (time_t)(milliseconds / 1000);
    limit.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    return ppoll(pollSet.entries, (nfds_t)pollSet.count, milliseconds < 0 ? nullptr : &limit,
                 server->waitSignalMask);
}

void runLoopStep(ServerContext* server) {
    pollSet.count = 0;
    addToPollSet(server->listenSocket, POLLIN, -1);
    if (server->udpSocket != 0) addToPollSet(server->udpSocket, POLLIN, -1);
    int64_t wait = prepareSlots(server, currentTime());

    // The log may be buffered by its owner; what this step wrote goes out
    // before the engine sleeps.
    fflush(logStream);
    int ready = waitForSlots(server, wait);
    if (ready < 0) {
        if (errno != EINTR)
            fprintf(logStream, "%s failed: %s\n", server->waitSignalMask ? "ppoll" : "poll",
                    strerror(errno));
        return;
    }
    if (ready == 0) {
        if (server->idleCallback) server->idleCallback(server);
        resumeDueSlots(server);
        return;
    }
    bool listenerReady = false;
    bool datagramReady = false;
    for (int32_t i = 0; i < pollSet.count; i++) {
        short revents = pollSet.entries[i].revents;
        if (revents == 0) continue;
        int32_t slot = pollSet.slotOfEntry[i];
        if (slot < 0) {
            if (pollSet.entries[i].fd == server->listenSocket)
                listenerReady = true;
            else
                datagramReady = true;
            continue;
        }
        Connection* connection = &server->connections[slot];
        if (connection->socket == 0) continue;
        serveSlotEntry(server, connection, &pollSet.entries[i]);
    }
    resumeDueSlots(server);
    if (listenerReady) {
        // A client usually sends its request right after connecting: try it
        // now rather than after another wait. Nothing there yet is "not now".
        Connection* accepted = acceptClient(server);
        if (accepted != nullptr) completeStep(server, accepted, processRequest(server, accepted));
    }
    if (datagramReady && server->udpSocket != 0 && server->udpCallback) {
        server->udpCallback(server);
    }
}
