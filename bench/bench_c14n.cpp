// Canonicalises one document with filigree and prints the best of five runs,
// each from the document's bytes (parse included, as for xmllint --c14n):
//   whole     Canonical XML 1.0 with comments of the whole document
//   filter2   an XPath Filter 2.0 chain (intersect the body, subtract the
//             elements named "skip") canonicalised without comments
// Usage: bench_c14n document.xml [canonical output file] [whole]
// With "whole" only the first is measured.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "xmlsig/TransformData.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/filigree.h"

using namespace Filigree;

namespace {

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
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_c14n document.xml [output]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    if (XMLDSIG2_Initialize() != 0) {
        std::fprintf(stderr, "initialisation failed\n");
        return 1;
    }

    std::vector<unsigned char> whole;
    const double wholeMs = BestMilliseconds([&] {
        TransformData data;
        data.SetBytesFromText(text);
        return CanonicalizeData(data, false, true, whole);
    });

    const bool wholeOnly = argc > 3 && std::string(argv[3]) == "whole";
    std::vector<FilterStep> steps(2);
    steps[0].filter = kFilterIntersect;
    steps[0].expression = "//*[local-name()='body']";
    steps[1].filter = kFilterSubtract;
    steps[1].expression = "//*[local-name()='skip']";
    std::vector<unsigned char> filtered;
    const double filterMs = wholeOnly ? 0 : BestMilliseconds([&] {
        TransformData data;
        data.SetBytesFromText(text);
        return XPathFilterTransform(steps, data) && CanonicalizeData(data, false, false, filtered);
    });
    if (wholeMs < 0 || filterMs < 0) {
        std::fprintf(stderr, "canonicalisation failed\n");
        return 1;
    }
    if (argc > 2)
        std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(whole.data()),
                                                       static_cast<std::streamsize>(whole.size()));
    std::printf("filigree whole    %8.1f ms  %6.1f MiB/s  (%zu bytes out)\n", wholeMs, mib / (wholeMs / 1000.0),
                whole.size());
    if (!wholeOnly)
        std::printf("filigree filter2  %8.1f ms  %6.1f MiB/s  (%zu bytes out)\n", filterMs,
                    mib / (filterMs / 1000.0), filtered.size());
    XMLDSIG2_Deinitialize();
    return 0;
}
