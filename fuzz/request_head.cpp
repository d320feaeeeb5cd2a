// Request head parsing, the serial cross-site check and the escaping of log
// texts, on any bytes. The head is held as the engine holds it: its bytes,
// then a zero byte, and nothing the parser may read beyond.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/serial_endpoint.h"
#include "fuzz/fuzz_support.h"
#include "http/log_text.h"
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

// Log lines carry request texts escaped: whatever the room, the copy is
// terminated, holds no control byte, never ends inside an escape and reads
// back as a start of the text (the whole text when the room suffices).
void checkLogEscape(const std::vector<char>& text, size_t room) {
    std::vector<char> out(room);
    escapeLogText(text.data(), out.data(), out.size());
    size_t length = strnlen(out.data(), out.size());
    fuzz::require(length < out.size(), "the escaped text is terminated within its room");
    std::string decoded;
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(out[i]);
        fuzz::require(byte >= 0x20 && byte != 0x7f, "no control byte reaches the log");
        if (byte != '\\') {
            decoded += static_cast<char>(byte);
            continue;
        }
        fuzz::require(i + 3 < length && out[i + 1] == 'x', "an escape is whole");
        std::string digits(out.data() + i + 2, 2);
        decoded += static_cast<char>(strtol(digits.c_str(), nullptr, 16));
        i += 3;
    }
    size_t original = strlen(text.data());
    fuzz::require(
        decoded.size() <= original && memcmp(decoded.data(), text.data(), decoded.size()) == 0,
        "the escaped text reads back as a start of the original");
    fuzz::require(room < escapedLogTextSize(original) || decoded.size() == original,
                  "with room enough the whole text is kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text = fuzz::cString(data, size);
    parseHead(text);
    checkSite(text);
    checkLogEscape(text, escapedLogTextSize(strlen(text.data())));
    checkLogEscape(text, 1 + size % 17);
    return 0;
}
