// Helpers for the file-serving tests on top of the engine harness: content
// whose every block differs, files outside the web root, and one-request
// exchanges that also tell whether the connection survived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/engine_harness.h"

namespace quarvel_test {

// Bytes that differ from block to block (no period below 251 * 256), so a
// shifted, repeated or zero-filled block never passes for the right content.
std::string patternBytes(size_t size);

// Writes content at an absolute path (the parent folder must exist).
void writeAbsoluteFile(const std::string& path, std::string_view content);

// One request on a fresh connection.
struct Exchange {
    ReadOutcome outcome = ReadOutcome::Timeout;
    HttpResponse response;
    bool keptOpen = false;  // a following request on the connection was answered
};

// Sends request, reads one response and, when the response was complete,
// tries a second request (GET of probeTarget) on the same connection.
Exchange exchange(uint16_t port, std::string_view request,
                  std::string_view probeTarget = "/__probe__");

}  // namespace quarvel_test
