// Reading the full identity link in-process: load the card module, select
// the card, read the identity link and both certificates, write the
// CompressedIdentityLink, transform it with the shipped issuer stylesheet and
// wrap it in the InfoboxReadResponse, then release the card.
// Usage: bench_identitylink <card profile> [requests] [compressed XML out]
// Prints the mean time per request in milliseconds; writes the compressed XML
// of the last request when asked (the side-by-side tools transform it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Registry.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

using namespace Quillon;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <card profile> [requests] [compressed out]\n", argv[0]);
        return 2;
    }
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    setenv("TESSERA_CARD_PROFILE", argv[1], 1);
    auto machine = platform::RegistryHive::InMemory();
    machine->WriteText(CALYX_CLIENT_KEY, "ModulePath", TESSERA_BUILD_DIR "/lib/libcalyxp11.so");
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);

    Quillon::InfoboxReadRequest request;
    request.infoboxKind = 1;
    std::string compressed;
    size_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        PKCS11Factory* factory = PKCS11Factory::getHandle(false);
        if (!factory->Init() || !factory->SelectSlotWithoutUserInteraction(false) || !factory->OpenSession()) {
            std::fprintf(stderr, "card not available\n");
            return 1;
        }
        InfoboxReadResponseIdentityLink response(SL_VERSION_12, TESSERA_BUILD_DIR "/xslt");
        std::string text;
        if (!BuildIdentityLinkResponse(request, response) || !response.GetResponse(text)) {
            std::fprintf(stderr, "identity link not read\n");
            return 1;
        }
        length += text.size();
        compressed = response.compressedXml;
        PKCS11Factory::Destroy();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / requests;
    if (argc > 3)
        std::ofstream(argv[3], std::ios::binary) << compressed;
    std::printf("%.3f\n", ms);
    return length > 0 ? 0 : 1;
}
