// Shared pieces of the fuzz harnesses. They are built two ways: with
// libFuzzer (make fuzz, clang) and with replay_main.cpp, which feeds every
// committed corpus and crash file through the same entry point under the
// normal test toolchain. So nothing here may need clang or GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A property the code under test must keep was broken: report it the way a
// sanitizer reports a fault, so libFuzzer saves the input and the replay fails.
[[noreturn]] inline void violated(const char* what) {
    fprintf(stderr, "fuzz property violated: %s\n", what);
    abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) violated(what);
}

// The input as a C string in a heap block of exactly its own size, so the
// sanitizer catches a read one byte past the terminating zero.
inline std::vector<char> cString(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    text.shrink_to_fit();
    return text;
}

// The engine logs every step; the harnesses keep it away from the terminal.
inline FILE* quietStream() {
    static FILE* sink = fopen("/dev/null", "w");
    return sink;
}

}  // namespace fuzz
