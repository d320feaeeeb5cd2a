// Path resolution below the web root. Input: one flag byte (bit 0: the
// path came from a URL handler), the base folder up to the first line feed,
// then the request path. Whatever resolveLocalPath makes of it, a path that
// leavesBaseFolder accepts must stay inside the base folder.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/files.h"
#include "http/records.h"

namespace {

// Walks the part after the base folder segment by segment, the way the
// kernel will: "." stays, ".." climbs. Climbing above the start leaves.
bool staysBelow(const char* path) {
    int32_t depth = 0;
    while (*path != '\0') {
        size_t length = strcspn(path, "/");
        if (length == 2 && path[0] == '.' && path[1] == '.') {
            if (--depth < 0) return false;
        } else if (length != 0 && !(length == 1 && path[0] == '.')) {
            depth++;
        }
        path += length;
        if (*path == '/') path++;
    }
    return true;
}

void checkResolution(const PathResolution& resolution, int32_t length) {
    const char* local = resolution.localPath;
    fuzz::require(length >= 0 && length <= kMaxLocalPath && local[length] == '\0',
                  "the local path is terminated within its room");
    fuzz::require(resolution.extension == nullptr ||
                      (resolution.extension >= local && resolution.extension <= local + length),
                  "the extension points into the local path");
    fuzz::require(resolution.baseLength >= 0 && resolution.baseLength <= kMaxLocalPath,
                  "the base length fits the room");
    if (leavesBaseFolder(&resolution)) return;
    const char* base = resolution.baseFolder;
    // Without a base folder, or on a handler's "~" path, there is no folder to stay in.
    bool tilde = resolution.handlerSupplied && resolution.requestPath[0] == '~';
    if (base[0] == '\0' || tilde) return;
    // A lone trailing '/' of the path is dropped, and with it one the base ended with.
    size_t baseShown = std::min(strlen(base), static_cast<size_t>(kMaxLocalPath));
    while (baseShown > 0 && base[baseShown - 1] == '/') baseShown--;
    fuzz::require(strncmp(local, base, baseShown) == 0, "an accepted path starts with its base");
    fuzz::require(staysBelow(local + std::min<size_t>(resolution.baseLength, strlen(local))),
                  "an accepted path never leaves its base folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t rest = size - 1;
    const char* feed = static_cast<const char*>(memchr(text, '\n', rest));
    size_t baseLength = feed != nullptr ? static_cast<size_t>(feed - text) : 0;
    std::vector<char> base = fuzz::cString(data + 1, baseLength);
    size_t skip = feed != nullptr ? baseLength + 1 : 0;
    std::vector<char> path =
        fuzz::cString(reinterpret_cast<const uint8_t*>(text + skip), rest - skip);
    PathResolution resolution = {};
    resolution.baseFolder = base.data();
    resolution.requestPath = path.data();
    resolution.handlerSupplied = data[0] & 1;
    checkResolution(resolution, resolveLocalPath(&resolution));
    return 0;
}
