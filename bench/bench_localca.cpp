// Making the local CA and server set (two RSA 4096-bit keys, made at the
// same time on two threads, two certificates, six files) with
// GenerateLocalCertificates, several rounds; prints each round and the
// median in milliseconds. Usage: bench_localca <folder> <rounds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "securityLayer/certnet/LocalCa.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <rounds>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = std::max(1, std::atoi(argv[2]));
    LocalCaPaths paths;
    for (size_t i = 0; i < paths.size(); ++i)
        paths[i] = folder + "/" + kLocalCaFileNames[i];
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (!GenerateLocalCertificates(paths)) {
            std::fprintf(stderr, "generation failed\n");
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        times.push_back(ms);
        std::printf("tessera round %d: %8.1f ms\n", r + 1, ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("tessera median:   %8.1f ms\n", times[times.size() / 2]);
    return 0;
}
