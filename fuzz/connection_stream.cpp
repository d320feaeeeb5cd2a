// A whole byte stream fed to one connection of a running engine: one end of
// a socket pair sits in a slot as the client's socket, the input is written
// to the other end in pieces, and the real loop step does the rest. The
// route "serial" is the agent's endpoint over a fake device that echoes what
// it is sent and tells its modem lines. Input: byte 0 is the piece size
// (0 = everything at once), byte 1 bit 0 half-closes the client after the
// last piece; the rest is the stream. Every input starts from a fresh
// endpoint and a free slot, and must leave no descriptor open.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "agent/serial_endpoint.h"
#include "fuzz/fuzz_support.h"
#include "http/auth.h"
#include "http/dispatch.h"
#include "http/records.h"
#include "http/send.h"
#include "http/server.h"

namespace {

// Loop steps one input may take: enough for every piece and the answers
// behind it, few enough that an input cannot spin.
constexpr int32_t kStepsPerPiece = 8;
constexpr int32_t kFinalSteps = 64;

// A device that echoes every byte it is sent. A wait with nothing to read
// fails at once, so no capture sleeps or spins on the clock.
class EchoPort final : public SerialPort {
   public:
    int32_t open(const char* deviceName, int32_t, const char*) override {
        name_ = deviceName;
        bool known = name_.rfind("/dev/tty", 0) == 0 || name_.rfind("\\\\.\\COM", 0) == 0;
        return known ? 0 : -1;
    }
    int32_t setTimeout(int32_t) override { return 0; }
    int32_t read(char* destination, int32_t count) override {
        if (isGone()) return -1;
        int32_t taken = std::min(count, static_cast<int32_t>(pending_.size()));
        memcpy(destination, pending_.data(), static_cast<size_t>(taken));
        pending_.erase(0, static_cast<size_t>(taken));
        return taken;
    }
    int32_t write(const char* data, int32_t count) override {
        pending_.append(data, static_cast<size_t>(count));
        return count;
    }
    int32_t waitForInput(int32_t) override { return pending_.empty() ? -1 : 1; }
    int32_t setLines(int32_t) override { return 0; }
    int32_t clearLines(int32_t) override { return -1; }
    int32_t getLines(int32_t* mask) override {
        *mask = SERIAL_LINE_DTR | SERIAL_LINE_CTS;
        return 0;
    }
    // A refused break returns at once instead of holding the line for its duration.
    int32_t setBreak(bool) override { return -1; }
    // Nothing is ever queued, so a close does not wait for a drain.
    int32_t pendingOutput() override { return 0; }
    int32_t characterMicroseconds() const override { return 87; }
    int32_t close() override { return 0; }
    bool isGone() override { return name_.find("gone") != std::string::npos; }
    const char* deviceName() const override { return name_.c_str(); }

   private:
    std::string name_;
    std::string pending_;
};

class EchoFacility final : public SerialFacility {
   public:
    std::unique_ptr<SerialPort> createPort() override { return std::make_unique<EchoPort>(); }
    int32_t listAvailablePorts(std::vector<std::string>* names) override {
        names->push_back("/dev/ttyS0");
        names->push_back("/dev/ttyUSB0");
        return 2;
    }
};

EchoFacility facility;
// "/devices" looks below the web root's empty sys and dev folders, not at the machine's.
DiscoveryRoots roots;
std::unique_ptr<SerialEndpoint> endpoint;

uint32_t serveSerial(HandlerCall* call) {
    return serveSerialRequest(endpoint.get(), call);
}

int32_t answerTag(TagRequest* request) {
    if (request->tagName[0] == '\0') return -1;
    int32_t written = std::min<int32_t>(request->room, 3);
    memcpy(request->output, "tag", static_cast<size_t>(written));
    return written;
}

UrlRoute routes[] = {
    {"serial", serveSerial, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
AuthEntry authEntries[] = {
    {"private", "user", "secret", nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, {}},
};
PathMapping pathMappings[2] = {};
ServerContext server;
std::string webRoot;

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(webRoot + "/" + path, std::ios::binary) << content;
}

// A web root with what the engine treats differently: default pages with
// tags, types, a file large enough for sendfile, folders with and without
// a default page, a mapped folder and a protected one.
void makeWebRoot() {
    char pattern[] = "/tmp/quarvel-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fuzz::violated("mkdtemp failed");
    webRoot = pattern;
    for (const char* folder : {"sub", "list", "list/deeper", "private", "mapped", "sys", "dev"}) {
        std::filesystem::create_directory(webRoot + "/" + folder);
    }
    writeFile("index.html", "<p>$$version$$ and $$$$ and $$open</p>");
    writeFile("app.js", "let v = '$$name$$';");
    writeFile("style.css", "p { color: red }");
    writeFile("big.bin", std::string(40000, 'b'));
    writeFile("sub/index.htm", "sub");
    writeFile("list/a&b <c>.txt", "text");
    writeFile("private/secret.txt", "secret");
    writeFile("mapped/main.xul", "<window/>");
    roots = {webRoot + "/sys", webRoot + "/dev"};
    pathMappings[0].urlPrefix = "map/";
    snprintf(pathMappings[0].localRoot, sizeof pathMappings[0].localRoot, "%s/mapped",
             webRoot.c_str());
    atexit([] { std::filesystem::remove_all(webRoot); });
}

void startEngine() {
    logStream = fuzz::quietStream();
    makeWebRoot();
    initServer(&server, 0, webRoot.c_str());
    server.bindAddress = htonl(INADDR_LOOPBACK);
    server.maxClients = 2;
    server.options = OPT_DIRECTORY_LISTING;
    server.routes = routes;
    server.authEntries = authEntries;
    server.pathMappings = pathMappings;
    server.tagCallback = answerTag;
    if (startServer(&server) != 0) fuzz::violated("the engine did not start");
}

int32_t openDescriptors() {
    int32_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (folder != nullptr && readdir(folder) != nullptr) count++;
    if (folder != nullptr) closedir(folder);
    return count;
}

// Puts the engine's end into slot 0 the way an accept does; finishing it
// without CONN_CLOSE resets it for a first request.
Connection* placeClient(int32_t socket) {
    Connection* slot = &server.connections[0];
    if (slot->buffer == nullptr) slot->buffer = static_cast<char*>(malloc(kIoBufferSize));
    slot->socket = socket;
    slot->clientIp = INADDR_LOOPBACK;
    slot->flags = 0;
    slot->pipelinedLength = 0;
    finishConnection(&server, slot);
    slot->keptAlive = 0;
    slot->skipLength = 0;
    slot->expireTime = time(nullptr) + server.inactivityTimeout;
    return slot;
}

// Whether the next loop step has anything to do for the slot; a step
// without it would sleep in poll for a second.
bool slotReady(const Connection* slot) {
    if (slot->socket == 0) return false;
    short events = 0;
    if (slot->flags & CONN_RECEIVING) events |= POLLIN;
    if (slot->flags & CONN_SENDING) events |= POLLOUT;
    if (events == 0) return false;
    struct pollfd entry = {slot->socket, events, 0};
    return poll(&entry, 1, 0) == 1;
}

void drain(int32_t client) {
    static char sink[65536];
    while (recv(client, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

void runSteps(const Connection* slot, int32_t client, int32_t steps) {
    for (int32_t i = 0; i < steps; i++) {
        drain(client);
        if (!slotReady(slot)) return;
        runLoopStep(&server);
    }
}

void feed(const uint8_t* data, size_t size) {
    size_t piece = data[0] == 0 ? size : data[0];
    bool halfClose = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) {
        fuzz::violated("socketpair failed");
    }
    Connection* slot = placeClient(pair[0]);
    for (size_t at = 0; at < size && slot->socket != 0; at += piece) {
        size_t length = std::min(piece, size - at);
        // A full socket buffer drops the rest of the piece, as a client that gave up would.
        send(pair[1], data + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        runSteps(slot, pair[1], kStepsPerPiece);
    }
    if (halfClose) shutdown(pair[1], SHUT_WR);
    runSteps(slot, pair[1], kFinalSteps);
    if (slot->socket != 0) {
        slot->flags |= CONN_CLOSE;
        finishConnection(&server, slot);
    }
    close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (!server.running) startEngine();
    int32_t descriptorsBefore = openDescriptors();
    endpoint = std::make_unique<SerialEndpoint>(SerialEndpoint{{}, &facility, logStream, roots});
    feed(data, size);
    endpoint.reset();
    fuzz::require(server.connections[0].socket == 0 && server.connections[1].socket == 0,
                  "every slot is free after the input");
    fuzz::require(openDescriptors() == descriptorsBefore, "no descriptor outlives its input");
    return 0;
}
