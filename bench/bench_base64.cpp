// Encodes and decodes 20 MiB with the default Base64 codec and prints the
// best of five runs. Usage: bench_base64 [input file [encoded output file]]
// Without a file, 20 MiB of pseudo-random bytes are used.
#include "libs/base64/Base64.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// BestMilliseconds runs the callable five times and returns the shortest wall-clock time on the
// steady clock, in milliseconds, so one slow run caused by a cache miss or a scheduler pause does
// not count; whatever the callable returns is ignored.
template <typename F>
double BestMilliseconds(F&& run) {
    // 1e100 is above any real duration, so the first run always replaces it.
    double best = 1e100;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> data;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        // istreambuf_iterator copies every byte unchanged, including whitespace that the formatted
        // >> would skip.
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        data.resize(20u * 1024 * 1024);
        // The fixed seed makes the random input the same on every run, so timings compare; each
        // byte keeps the low 8 bits of a 32-bit draw.
        std::mt19937 rng(1);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
    }
    // Throughput is MiB over seconds: 20 MiB encoded in 40 ms gives 20 / 0.04 = 500 MiB/s.
    const double mib = static_cast<double>(data.size()) / (1024.0 * 1024.0);

    Base64 codec;
    std::string text;
    const double encodeMs = BestMilliseconds([&] { text = codec.Encode(data.data(), data.size()); });
    std::vector<unsigned char> back;
    const double decodeMs = BestMilliseconds([&] { back = codec.Decode(text); });
    // The round-trip comparison runs after both timings, so it never counts toward the measured
    // time.
    if (back != data) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    if (argc > 2) std::ofstream(argv[2], std::ios::binary) << text;

    std::printf("tessera   encode %8.1f ms  %8.1f MiB/s\n", encodeMs, mib / (encodeMs / 1000.0));
    std::printf("tessera   decode %8.1f ms  %8.1f MiB/s\n", decodeMs, mib / (decodeMs / 1000.0));
    return 0;
}
