// Validation of one request with the engine's schema readers and one XSLT
// transform, best of five runs each, document bytes in memory:
//   validate   SchemaCache::CheckSecurityLayerVersion (version 4, 1.2 schema)
//   xslt       XsltTransform of the document with the stylesheet
// Usage: bench_schema request.xml document.xml stylesheet.xsl [xslt output]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/XsltTransform.h"

namespace {

std::string ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename F>
double BestMilliseconds(F&& run)
{
    double best = 1e100;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run())
            return -1;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best)
            best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_schema request.xml document.xml stylesheet.xsl [output]\n");
        return 2;
    }
    const std::string request = ReadAll(argv[1]);
    const std::string document = ReadAll(argv[2]);
    const std::string stylesheet = ReadAll(argv[3]);
    SchemaCache cache;
    cache.Initialize(std::string(TESSERA_BUILD_DIR) + "/schema");
    const double validateMs = BestMilliseconds([&] { return cache.CheckSecurityLayerVersion(4, request); });
    std::string output;
    const double xsltMs = BestMilliseconds([&] { return XsltTransform(output, document, stylesheet); });
    if (validateMs < 0 || xsltMs < 0) {
        std::fprintf(stderr, "validation or transform failed\n");
        return 1;
    }
    if (argc > 4)
        std::ofstream(argv[4], std::ios::binary) << output;
    std::printf("tessera validate %8.1f ms  %6.1f MiB/s\n", validateMs,
                static_cast<double>(request.size()) / 1048576 / (validateMs / 1000));
    std::printf("tessera xslt     %8.1f ms  %6.1f MiB/s\n", xsltMs,
                static_cast<double>(document.size()) / 1048576 / (xsltMs / 1000));
    return 0;
}
