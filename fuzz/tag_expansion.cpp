// "$$" tag expansion over one block. Input: one byte that shapes the tag
// callback's answers, then the block. The callback writes a value whose
// length depends on the tag name (sometimes longer than the tag, which the
// room must stop), or declines.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/records.h"
#include "http/send.h"

namespace {

uint8_t callbackShape = 0;
int32_t callbackCalls = 0;

// Declines names starting with 'x'; otherwise answers with the name's
// length scaled by the shape byte, clipped to the room as the contract says.
int32_t answerTag(TagRequest* request) {
    callbackCalls++;
    size_t nameLength = strlen(request->tagName);
    if (request->tagName[0] == 'x') return -1;
    int32_t wanted =
        static_cast<int32_t>((nameLength * (callbackShape & 7)) + (callbackShape >> 3));
    int32_t written = std::min(wanted, request->room);
    memset(request->output, 'v', static_cast<size_t>(written));
    return (callbackShape & 0x80) ? wanted : written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    callbackShape = data[0];
    callbackCalls = 0;
    std::vector<char> block(data + 1, data + size);
    block.shrink_to_fit();
    std::vector<char> original(block);
    ServerContext server = {};
    server.tagCallback = answerTag;
    int32_t length = static_cast<int32_t>(block.size());
    int32_t consumed = -1;
    int32_t kept = expandTags(&server, block.data(), length, &consumed);
    fuzz::require(kept >= 0 && kept <= consumed && consumed <= length,
                  "0 <= bytes kept <= bytes consumed <= block length");
    if (callbackCalls == 0) {
        fuzz::require(kept == consumed && memcmp(block.data(), original.data(), block.size()) == 0,
                      "a block without a whole tag is left as it stands");
    }
    // What was not consumed is sent again with the next block: it must be the input's tail.
    fuzz::require(consumed == length || memcmp(block.data() + kept, original.data() + consumed,
                                               static_cast<size_t>(length - consumed)) == 0,
                  "the unconsumed tail follows the kept bytes unchanged");
    server.tagCallback = nullptr;
    fuzz::require(
        expandTags(&server, block.data(), length, &consumed) == length && consumed == length,
        "without a callback nothing changes");
    return 0;
}
