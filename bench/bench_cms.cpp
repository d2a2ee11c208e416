// A CMS signature of a large content made by CmsSigner::Entry on the virtual
// card, in-process and without the viewer: CAdES attributes over the content,
// the card's signature, the enveloping signed-data structure and its Base64
// text in the response. The card session is opened once, outside the timing.
// Usage: bench_cms <card profile> <content file> [runs] [signature out]
// Prints the mean time per signature in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "platform/Registry.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/cms/CmsSigner.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

using namespace Quillon;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <card profile> <content file> [runs] [signature out]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    setenv("TESSERA_CARD_PROFILE", argv[1], 1);
    auto machine = platform::RegistryHive::InMemory();
    machine->WriteText(CALYX_CLIENT_KEY, "ModulePath", TESSERA_BUILD_DIR "/lib/libcalyxp11.so");
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);

    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CreateCmsSignatureRequest request;
    Base64Encode(content, request.content);
    request.contentKind = 1;
    request.contentType = CONTENT_OCTET_STREAM;
    request.structure = 2;
    request.keyboxIdentifier = "SecureSignatureKeypair";

    if (!LoadCardModuleForRequest() || !TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false)) {
        std::fprintf(stderr, "card not available\n");
        return 1;
    }
    std::string response;
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        CreateCmsSignatureResponse out(SL_VERSION_12);
        const auto start = std::chrono::steady_clock::now();
        CmsSigner signer(&request, &out);
        if (!signer.Entry(false)) {
            std::fprintf(stderr, "signing failed: %s\n", signer.errorText.c_str());
            return 1;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i == runs - 1)
            response = out.getResponse();
    }
    ReleaseCardResources();
    if (argc > 4) {
        std::ofstream(argv[4], std::ios::binary) << response;
    }
    std::printf("%.3f\n", total / runs);
    return 0;
}
