// Request head parsing and the serial cross-site check, on any bytes. The
// head is held as the engine holds it: its bytes, then a zero byte, and
// nothing the parser may read beyond.
#include <cstring>
#include <vector>

#include "agent/serial_endpoint.h"
#include "fuzz/fuzz_support.h"
#include "http/records.h"
#include "http/request.h"
#include "http/upload.h"

namespace {

// Room for the refusal in the second run of the check: small enough that
// every offending header must be cut.
constexpr size_t kTightRefusalSize = 12;

void parseHead(const std::vector<char>& text) {
    // The engine parses only a complete head: up to its blank line.
    const char* blank =
        static_cast<const char*>(memmem(text.data(), text.size() - 1, "\r\n\r\n", 4));
    if (blank == nullptr) return;
    std::vector<char> buffer(text);
    ServerContext server = {};
    server.port = 8886;
    Connection connection = {};
    connection.socket = -1;
    connection.buffer = buffer.data();
    connection.dataLength = static_cast<int32_t>(buffer.size() - 1);
    connection.headerSize = static_cast<int32_t>(blank - text.data()) + 4;
    parseRequestHead(&server, &connection);
    const char* authorization = connection.authorization;
    fuzz::require(authorization == nullptr || (authorization >= buffer.data() &&
                                               authorization < buffer.data() + buffer.size()),
                  "Authorization points into the head");
    if (connection.upload != nullptr) {
        fuzz::require(strnlen(connection.upload->boundary, kMaxBoundary + 1) <= kMaxBoundary,
                      "boundary stays in its field");
        fuzz::require(
            strnlen(connection.upload->fileName, kMaxUploadFileName + 1) <= kMaxUploadFileName,
            "file name stays in its field");
        releaseUpload(connection.upload);
    }
}

void checkSite(const std::vector<char>& text) {
    char refusal[kRefusalTextSize];
    int32_t verdict = checkRequestSite(text.data(), 8886, refusal, sizeof refusal);
    fuzz::require(verdict == 0 || verdict == -1, "site verdict is 0 or -1");
    if (verdict != 0) {
        fuzz::require(strnlen(refusal, sizeof refusal) < sizeof refusal, "refusal is terminated");
    }
    char tight[kTightRefusalSize];
    fuzz::require(checkRequestSite(text.data(), 8886, tight, sizeof tight) == verdict,
                  "verdict does not depend on the refusal's room");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text = fuzz::cString(data, size);
    parseHead(text);
    checkSite(text);
    return 0;
}
