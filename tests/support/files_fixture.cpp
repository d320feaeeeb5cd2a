/*
 * Builds test content and files, and runs one request per fresh connection, then checks whether a
 * probe request on that connection still gets an answer.
 */
#include "tests/support/files_fixture.h"

#include <fstream>

namespace quarvel_test {

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Mixes position within a 251-byte block with the block number, e.g. byte 0 gives 0x5a and
        // byte 251 gives 0x5b.
        bytes[i] = static_cast<char>((i % 251) ^ ((i / 251) & 0xff) ^ 0x5a);
    }
    return bytes;
}

void writeAbsoluteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Exchange exchange(uint16_t port, std::string_view request, std::string_view probeTarget) {
    Exchange result;
    RawClient client(port);
    if (!client.connected() || !client.send(request)) return result;
    result.outcome = client.readResponse(result.response);
    if (result.outcome != ReadOutcome::Complete) return result;
    HttpResponse probe;
    // The probe waits only 1000 ms, and an unanswered probe leaves keptOpen false.
    result.keptOpen = client.send(getRequest(probeTarget)) &&
                      client.readResponse(probe, 1000) == ReadOutcome::Complete;
    return result;
}

}  // namespace quarvel_test
