// Request head parsing: the version, the few headers the engine acts on, and
// the case-insensitive name matcher. Each head is parsed directly and also
// sent to a live engine, whole and one byte at a time, where a route handler
// reports what the connection recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/upload.h"
#include "tests/support/engine_harness.h"

namespace {

using quarvel_test::EngineHarness;
using quarvel_test::HandlerSnapshot;
using quarvel_test::HttpResponse;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;
using quarvel_test::RecordingRoute;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kProxy = 0x7F000002;  // 127.0.0.2, also a loopback address

// The defaults describe a head that sets nothing, so each row names only the fields its head
// changes.
struct HeadCase {
    const char* description;  // the fault the row catches
    std::string head;         // request bytes: head, maybe followed by body bytes
    // 0 means no proxy is trusted, and X-Forwarded-For is then ignored.
    uint32_t trustedProxy = 0;
    uint32_t peer = kLoopback;
    uint32_t initialFlags = 0;  // extra bits already set before the parse
    // Expected:
    int32_t result = 0;
    int32_t minor = 1;
    bool close = false;
    int32_t contentLength = 0;
    uint32_t rangeStart = 0;
    int32_t cseq = 0;
    uint32_t clientIp = kLoopback;
    const char* authorization = nullptr;  // expected start of the value, or null
    bool multipart = false;
    std::string boundary;  // expected upload boundary ("" = none)
    std::string fileName;  // expected upload file name ("" = none)
    // Rows marked false are checked only by the direct parse.
    bool live = true;      // also run through a live engine
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

std::vector<HeadCase> headCases() {
    // 60 'b' plus 40 'c' makes 100 characters. The upload keeps "--" and the first 77, so 79
    // characters in all.
    const std::string boundary100 = repeat('b', 60) + repeat('c', 40);
    // In the 31-character row, the value is 30 zeros followed by "123". Only "000…01" (30 zeros
    // and a "1") is converted, giving 1. In the Range row, "bytes=" plus 32 ones puts the '-' at
    // index 38, past the first 31 characters, so nothing is set.
    return {
        {.description = "plain HTTP/1.1 GET leaves every field at its reset value",
         .head = "GET /p HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"},
        {.description = "HTTP/1.0 gives minor 0 and does not ask to close",
         .head = "GET /p HTTP/1.0\r\n\r\n",
         .minor = 0},
        {.description = "RTSP/1.0 is a version marker too",
         .head = "GET /p RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         .minor = 0,
         .cseq = 4},
        {.description = "HTTP/2.0 is not a version the engine speaks",
         .head = "GET /p HTTP/2.0\r\n\r\n",
         .result = -1},
        {.description = "a request line without a version fails the parse",
         .head = "GET /p\r\nHost: x\r\n\r\n",
         .result = -1},
        {.description = "a version marker only in the body is never seen",
         .head = "POST /p\r\nContent-Length: 8\r\n\r\nHTTP/1.1",
         .result = -1,
         .live = false},
        {.description = "the marker in a header line: lines after it are still parsed",
         .head = "GET /p\r\nVia: HTTP/1.1 proxy\r\nCSeq: 9\r\n\r\n",
         .cseq = 9,
         .live = false},
        {.description = "Connection: close sets the close flag",
         .head = "GET /p HTTP/1.1\r\nConnection: close\r\n\r\n",
         .close = true},
        {.description = "the close keyword is matched without regard to case",
         .head = "GET /p HTTP/1.1\r\nConnection: CLOSE\r\n\r\n",
         .close = true},
        {.description = "the header name is matched without regard to case",
         .head = "GET /p HTTP/1.1\r\nconnection: close\r\n\r\n",
         .close = true},
        {.description = "close listed after another token changes nothing",
         .head = "GET /p HTTP/1.1\r\nConnection: Upgrade, close\r\n\r\n"},
        {.description = "no space after the colon: the header is not recognised",
         .head = "GET /p HTTP/1.1\r\nConnection:close\r\n\r\n"},
        {.description = "keep-alive (any case) clears a close flag set before",
         .head = "GET /p HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         .initialFlags = CONN_CLOSE,
         .live = false},
        {.description = "a later Connection header wins over an earlier one",
         .head = "GET /p HTTP/1.1\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n"},
        {.description = "Content-Length is read as a decimal number",
         .head = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         .contentLength = 5},
        {.description = "a lower-case Content-Length name is recognised",
         .head = "POST /p HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello",
         .contentLength = 5},
        {.description = "Content-Length without the space after the colon is not recognised",
         .head = "GET /p HTTP/1.1\r\nContent-Length:5\r\n\r\n",
         .live = false},
        {.description = "further spaces before the number are skipped by the conversion",
         .head = "GET /p HTTP/1.1\r\nContent-Length:    7\r\n\r\n",
         .contentLength = 7},
        {.description = "only the first 31 characters of the value are converted",
         .head = "GET /p HTTP/1.1\r\nContent-Length: " + repeat('0', 30) + "123\r\n\r\n",
         .contentLength = 1,
         .live = false},
        {.description = "a negative Content-Length is recorded as it stands",
         .head = "GET /p HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         .contentLength = -5,
         .live = false},
        {.description = "a body line that looks like a header has no effect",
         .head = "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\nContent-Length: 99\r\n",
         .contentLength = 20},
        {.description = "a body line saying Connection: close has no effect",
         .head = "POST /p HTTP/1.1\r\nContent-Length: 19\r\n\r\nConnection: close\r\n",
         .contentLength = 19},
        {.description = "Range bytes=500- starts at 500",
         .head = "GET /p HTTP/1.1\r\nRange: bytes=500-\r\n\r\n",
         .rangeStart = 500},
        {.description = "Range bytes=500-999 starts at 500; the end is ignored",
         .head = "GET /p HTTP/1.1\r\nRange: bytes=500-999\r\n\r\n",
         .rangeStart = 500},
        {.description = "a suffix range bytes=-500 sets nothing",
         .head = "GET /p HTTP/1.1\r\nRange: bytes=-500\r\n\r\n"},
        {.description = "a range value without '-' sets nothing",
         .head = "GET /p HTTP/1.1\r\nRange: bytes=500\r\n\r\n"},
        {.description = "a '-' beyond the first 31 characters sets nothing",
         .head = "GET /p HTTP/1.1\r\nRange: bytes=" + repeat('1', 32) + "-\r\n\r\n"},
        {.description = "a lower-case Range header is recognised",
         .head = "GET /p HTTP/1.1\r\nrange: BYTES=42-\r\n\r\n",
         .rangeStart = 42},
        {.description = "CSeq is read as a decimal number",
         .head = "GET /p HTTP/1.1\r\nCSeq: 31\r\n\r\n",
         .cseq = 31},
        {.description = "Authorization points at the value",
         .head = "GET /p HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n",
         .authorization = "Basic dXNlcjpwdw=="},
        {.description = "a multipart boundary of 100 characters keeps '--' and 77 of them",
         .head = "POST /p HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary100 +
                 "\r\nContent-Length: 0\r\n\r\n",
         .multipart = true,
         .boundary = "--" + boundary100.substr(0, 77),
         .live = false},
        {.description = "the multipart keyword is matched without regard to case",
         .head = "POST /p HTTP/1.1\r\ncontent-type: Multipart/Form-Data; Boundary=xyz\r\n\r\n",
         .multipart = true,
         .boundary = "--xyz",
         .live = false},
        {.description = "a file name in the Content-Type makes an upload, not multipart",
         .head = "POST /p HTTP/1.1\r\nContent-Type: application/octet-stream; "
                 "filename=\"a.bin\"\r\n\r\n",
         .fileName = "\"a.bin\"",
         .live = false},
        {.description = "X-Forwarded-For from the trusted proxy replaces the address",
         .head = "GET /p HTTP/1.1\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n",
         .trustedProxy = kProxy,
         .peer = kProxy,
         .clientIp = 0x0A010203},
        {.description = "X-Forwarded-For from another peer is ignored",
         .head = "GET /p HTTP/1.1\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n",
         .trustedProxy = kProxy,
         .peer = kLoopback,
         .clientIp = kLoopback},
        {.description = "X-Forwarded-For is ignored when no proxy is trusted",
         .head = "GET /p HTTP/1.1\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n"},
        {.description = "missing octets become 0 and each octet keeps its low 8 bits",
         .head = "GET /p HTTP/1.1\r\nX-Forwarded-For: 10.259\r\nCSeq: 2\r\n\r\n",
         .trustedProxy = kLoopback,
         .cseq = 2,
         .clientIp = 0x0A030000},
    };
}

// googletest prints the parameter through this function, so a failing row is reported by its
// description and not by its bytes.
void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.description;
}

class ParseHeadTest : public testing::TestWithParam<HeadCase> {};

// A connection holding `head` in its buffer as processRequest leaves it
// when the blank line has arrived. Its socket is a real loopback socket
// whose peer is row.peer, since the proxy rule asks the socket for its peer.
struct HeldHead {
    // The buffer is zero-filled, so a NUL follows the head. std::string on a pointer into the
    // head, such as authorization, stops there.
    std::vector<char> buffer = std::vector<char>(kIoBufferSize, 0);
    Connection connection{};
    int listener = -1;
    RawClient peer;
    explicit HeldHead(const HeadCase& row) {
        // The bind uses port 0, so the kernel picks a free port. getsockname reads that port back
        // for the client to connect to.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // The client connects from row.peer. The accepted socket therefore reports that address as
        // its peer, which the trusted-proxy rule compares.
        EXPECT_TRUE(peer.connect(ntohs(address.sin_port), 2000, row.peer));
        connection.socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::memcpy(buffer.data(), row.head.data(), row.head.size());
        connection.buffer = buffer.data();
        connection.dataPointer = buffer.data();
        connection.dataCapacity = kIoBufferSize;
        connection.dataLength = static_cast<int32_t>(row.head.size());
        // headerSize counts the blank line. For "GET /p HTTP/1.0\r\n\r\n", the blank line starts
        // at 15, so headerSize is 19, the whole head.
        connection.headerSize = static_cast<int32_t>(row.head.find("\r\n\r\n") + 4);
        // POST or GET is decided by the head's first word, and the row's initialFlags are added on
        // top. The keep-alive row, for example, starts with CONN_CLOSE already set.
        connection.flags = CONN_RECEIVING | row.initialFlags |
                           (row.head.rfind("POST", 0) == 0 ? CONN_POST : CONN_GET);
        // Preset to the peer, so rows without a trusted proxy expect the address unchanged.
        connection.clientIp = row.peer;
    }
    ~HeldHead() {
        // The parse may allocate an upload for multipart or file-name heads, and it is released
        // here.
        if (connection.upload != nullptr) releaseUpload(connection.upload);
        if (connection.socket > 0) close(connection.socket);
        if (listener >= 0) close(listener);
    }
};

TEST_P(ParseHeadTest, ParsedDirectly) {
    const HeadCase& row = GetParam();
    SCOPED_TRACE(row.description);
    // A zeroed context whose only setting is the trusted proxy from the row.
    ServerContext server{};
    server.trustedProxyIp = row.trustedProxy;
    HeldHead held(row);
    Connection& c = held.connection;
    ASSERT_EQ(parseRequestHead(&server, &c), row.result);
    // For a rejected head, only the result is checked.
    if (row.result != 0) return;
    EXPECT_EQ(c.httpMinorVersion, row.minor);
    EXPECT_EQ((c.flags & CONN_CLOSE) != 0, row.close);
    EXPECT_EQ(c.requestContentLength, row.contentLength);
    EXPECT_EQ(c.rangeStart, row.rangeStart);
    EXPECT_EQ(c.cseq, row.cseq);
    EXPECT_EQ(c.clientIp, row.clientIp);
    EXPECT_EQ((c.flags & CONN_MULTIPART) != 0, row.multipart);
    if (row.authorization == nullptr) {
        EXPECT_EQ(c.authorization, nullptr);
    } else {
        ASSERT_NE(c.authorization, nullptr);
        // authorization points into the buffer and runs until the NUL after the head, so only a
        // prefix match is possible.
        EXPECT_EQ(std::string(c.authorization).rfind(row.authorization, 0), 0u);
        EXPECT_GE(c.authorization, held.buffer.data());
        // The pointer lies inside the head itself, not in a separate copy.
        EXPECT_LT(c.authorization, held.buffer.data() + c.headerSize);
    }
    if (row.boundary.empty() && row.fileName.empty()) {
        EXPECT_EQ(c.upload, nullptr);
    } else {
        ASSERT_NE(c.upload, nullptr);
        EXPECT_EQ(std::string(c.upload->boundary), row.boundary);
        EXPECT_EQ(std::string(c.upload->fileName), row.fileName);
    }
}

// The same heads through a live engine: the parse must not depend on how
// the bytes were cut into reads.
void runLive(const HeadCase& row, bool byteByByte) {
    // Each call starts a fresh engine, so log lines and recorded calls come from this row alone.
    EngineHarness engine;
    RecordingRoute route;
    engine.addRecordingRoute("p", route);
    engine.server.trustedProxyIp = row.trustedProxy;
    ASSERT_TRUE(engine.start());
    RawClient client;
    ASSERT_TRUE(client.connect(engine.port(), 2000, row.peer));
    // One run sends the head in a single write, the other byte by byte. Both must produce the same
    // recorded fields.
    ASSERT_TRUE(byteByByte ? client.sendByteByByte(row.head, 50) : client.send(row.head));
    if (row.result != 0) {
        std::string received;
        EXPECT_TRUE(client.waitForClose(3000, &received)) << "a bad head must close";
        // A rejected head gets no bytes before the close, and the route handler is never called.
        EXPECT_EQ(received, "") << "a bad head gets no answer";
        EXPECT_TRUE(engine.waitForLog("Error parsing request\n"));
        EXPECT_EQ(route.calls().size(), 0u);
        return;
    }
    HttpResponse response;
    ASSERT_EQ(client.readResponse(response), ReadOutcome::Complete);
    EXPECT_EQ(response.body, "ok");
    ASSERT_EQ(route.calls().size(), 1u);
    const HandlerSnapshot seen = route.calls()[0];
    EXPECT_EQ(seen.httpMinorVersion, row.minor);
    EXPECT_EQ((seen.flags & CONN_CLOSE) != 0, row.close);
    EXPECT_EQ(seen.requestContentLength, row.contentLength);
    EXPECT_EQ(seen.rangeStart, row.rangeStart);
    EXPECT_EQ(seen.cseq, row.cseq);
    EXPECT_EQ(seen.clientIp, row.clientIp);
    if (row.authorization != nullptr) {
        EXPECT_EQ(seen.authorization, row.authorization);
    }
    // The response's Connection header mirrors the parsed close flag.
    EXPECT_EQ(response.header("Connection"), row.close ? "close" : "keep-alive");
}

class LiveHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(LiveHeadTest, Whole) {
    SCOPED_TRACE(GetParam().description);
    runLive(GetParam(), false);
}

TEST_P(LiveHeadTest, OneByteAtATime) {
    SCOPED_TRACE(GetParam().description);
    runLive(GetParam(), true);
}

// Rows about the parse alone (upload state, a version outside the request
// line, Content-Length values that the engine's framing check closes or
// reads whole) stay out of the live run.
std::vector<HeadCase> liveHeadCases() {
    // Keeps the rows whose live flag is set, in their original order.
    std::vector<HeadCase> live;
    for (const HeadCase& row : headCases()) {
        if (row.live) live.push_back(row);
    }
    return live;
}

// The index keeps each name unique. The rest is up to six words of the description, letters and
// digits only, each word capitalised. "plain HTTP/1.1 GET leaves every…" at index 0 becomes
// "0PlainHTTP11GETLeaves".
std::string rowName(const testing::TestParamInfo<HeadCase>& info) {
    std::string name = std::to_string(info.index);
    int words = 0;
    bool startWord = true;
    for (const char* c = info.param.description; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            // words is incremented only at the start of a word, because the && short-circuits. The
            // seventh word therefore ends the name.
            if (startWord && ++words > 6) break;
            name +=
                startWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            startWord = false;
        } else {
            startWord = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Heads, ParseHeadTest, testing::ValuesIn(headCases()), rowName);
// Both suites use the prefix Heads, but they are different test classes, so their full names stay
// distinct.
INSTANTIATE_TEST_SUITE_P(Heads, LiveHeadTest, testing::ValuesIn(liveHeadCases()), rowName);

struct MatchCase {
    const char* description;
    const char* text;
    const char* name;
    // "Content-Length: " has 16 characters, colon and space included, so a match returns 16.
    int32_t expected;  // result, and how far the cursor moves
};

TEST(MatchHeaderName, Table) {
    // '@' and '`', like '[' and '{', differ only in the bit that separates upper and lower case
    // letters. These rows check that case folding applies to letters and not to them.
    const MatchCase cases[] = {
        {"an exact match returns the name's length", "Content-Length: 5", "Content-Length: ", 16},
        {"letters compare without case on both sides", "cONTENT-lENGTH: 5", "Content-length: ", 16},
        {"the text continues past the name", "CSeq: 12\r\n", "CSeq: ", 6},
        {"a differing character is no match", "Content-Type: x", "Content-Length: ", 0},
        {"text ending before the name is no match", "Conn", "Connection: ", 0},
        {"a missing space after the colon is no match", "Connection:close", "Connection: ", 0},
        {"'-' and '_' are not the same", "Content_Length: 1", "Content-Length: ", 0},
        {"case folding is for letters only: '@' is not '`'", "A`", "a@", 0},
        {"case folding is for letters only: '[' is not '{'", "x{", "X[", 0},
    };
    for (const MatchCase& row : cases) {
        SCOPED_TRACE(row.description);
        const char* cursor = row.text;
        EXPECT_EQ(matchHeaderName(&cursor, row.name), row.expected);
        // On no match the result is 0, so the cursor must stay at the start of the text.
        EXPECT_EQ(cursor, row.text + row.expected) << "the cursor moves only on a match";
    }
}

}  // namespace
