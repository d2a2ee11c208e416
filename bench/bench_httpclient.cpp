// HTTPClient GET and POST on loopback: milliseconds per request and the peak
// resident memory. Usage: bench_httpclient GET_URL POST_URL POST_BYTES ROUNDS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "securityLayer/certnet/HTTPClient.h"

// main runs all GET rounds and then all POST rounds, with a fresh HTTPClient each time, so every
// measured request includes the client's setup.
int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s GET_URL POST_URL POST_BYTES ROUNDS\n", argv[0]);
        return 2;
    }
    const std::string getUrl = argv[1];
    const std::string postUrl = argv[2];
    // The POST body is POST_BYTES copies of 'p': 1048576 gives a 1 MiB body.
    const std::vector<unsigned char> data(static_cast<size_t>(std::atol(argv[3])), 'p');
    const int rounds = std::atoi(argv[4]);
    NetworkSettings settings;
    settings.ConnectTimeout = settings.ReceiveTimeout = settings.SendTimeout = 60000;
    for (int op = 0; op < 2; ++op) {
        size_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            HTTPClient client;
            // The client only points at settings, which outlives every client in the loop.
            client.settings = &settings;
            client.SetUrl(op == 0 ? getUrl : postUrl);
            std::string header;
            std::vector<unsigned char> body;
            const bool ok = op == 0 ? client.Get(header, body) : client.Post(data, header, body);
            if (!ok) {
                std::fprintf(stderr, "request failed\n");
                return 1;
            }
            // bytes sums the body sizes; dividing by rounds prints the mean bytes per response.
            bytes += body.size();
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
        std::printf("HTTPClient %-4s %8.2f ms per request (%zu bytes received)\n", op == 0 ? "GET" : "POST", ms,
                    bytes / static_cast<size_t>(rounds));
    }
    // ru_maxrss is the peak resident size of the whole process, in KiB on Linux, so it covers both
    // loops and not only the last one.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("HTTPClient peak RSS %ld KiB\n", usage.ru_maxrss);
    return 0;
}
