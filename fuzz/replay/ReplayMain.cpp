// Runs a fuzz target's input function over every file of the directories
// given (the committed seeds and regression inputs), without libFuzzer, so
// an ordinary build keeps every finding fixed. Exit status 1 when a
// directory holds no input; a finding aborts as it does under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(argv[i], ec))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", argv[i]);
            status = 1;
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("%s\n", f.filename().c_str());
            std::fflush(stdout);
            // An exact-size copy, so that a read past the end is seen under ASan.
            std::vector<std::uint8_t> copy(bytes);
            copy.shrink_to_fit();
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
        }
        std::printf("%zu inputs from %s\n", files.size(), argv[i]);
    }
    return status;
}
