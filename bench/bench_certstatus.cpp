// VerifyCertificate with OCSP on loopback (the result cache emptied before
// every call, as after its lifetime) and CheckCrl of a large CRL handed over
// by the download hook. Usage: bench_certstatus PKI_DIR ROUNDS CRL_BASE64_FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/slcertificatestore/slcertverify.h"

using namespace Quillon;

namespace {

// g_crl holds the CRL text that ServeCrl returns for every URI; it is filled before the hook is
// installed, so the first download already sees it.
std::string g_crl;

std::string ServeCrl(const std::string&) { return g_crl; }

// Read returns the whole file as a string, and an empty string when the file cannot be opened.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

slCertificate Load(const std::string& dir, const char* name)
{
    slCertificate c;
    c.LoadPEMFile(dir + "/" + name);
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PKI_DIR ROUNDS CRL_BASE64_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = std::atoi(argv[2]);
    // The three certificates go into the shared store before any verification, so the later checks
    // can find them there.
    slCertificateStore* store = slCertificateStore::getHandle();
    for (const char* name : {"root", "inter", "responder"})
        store->AddCertificate(Load(dir, name));
    const slCertificate good = Load(dir, "good");
    const slCertificate crlonly = Load(dir, "crlonly");

    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    int valid = 0;
    for (int i = 0; i < rounds; ++i) {
        // Clearing VerifiedStore before each call times every VerifyCertificate without a cached
        // result.
        VerifiedStore::getHandle()->Clear();
        // The bool comparison adds 1 for each CERT_VALID result, which gives the "of N valid"
        // count.
        valid += VerifyCertificate(&good) == CERT_VALID;
    }
    double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    std::printf("VerifyCertificate (OCSP)     %8.2f ms per call (%d of %d valid)\n", ms / rounds, valid, rounds);

    g_crl = Read(argv[3]);
    // From here on, downloads go to ServeCrl, so the CheckCrl timing covers parsing and checking
    // the in-memory CRL and not the network.
    SetUriDownloadHook(ServeCrl);
    start = clock::now();
    int notRevoked = 0;
    for (int i = 0; i < rounds; ++i)
        notRevoked += CheckCrl(crlonly) == 1;
    ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    std::printf("CheckCrl (large CRL)         %8.2f ms per call (%d of %d not revoked)\n", ms / rounds, notRevoked,
                rounds);
    return 0;
}
