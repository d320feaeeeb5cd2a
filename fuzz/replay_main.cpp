// Runs a harness over files instead of under libFuzzer: every file named, and
// every file in every folder named, goes through LLVMFuzzerTestOneInput once.
// The test suite runs it over the committed corpora and the inputs that once
// found a fault, so such a fault cannot come back unnoticed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::filesystem::path> inputsOf(const char* argument) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path path(argument);
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    } else if (std::filesystem::exists(path)) {
        files.push_back(path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t replayed = 0;
    for (int i = 1; i < argc; i++) {
        for (const std::filesystem::path& file : inputsOf(argv[i])) {
            std::ifstream stream(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(stream)),
                              std::istreambuf_iterator<char>());
            // A copy of exactly the input's size, as libFuzzer hands it over.
            std::vector<uint8_t> input(bytes.begin(), bytes.end());
            input.shrink_to_fit();
            LLVMFuzzerTestOneInput(input.data(), input.size());
            replayed++;
        }
    }
    printf("%d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
