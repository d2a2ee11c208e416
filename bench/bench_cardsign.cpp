// One card request's cost: load and initialise the card module, list the
// slots, open a session, sign a SHA-256 hash with the RSA 2048 signature key,
// close the session, finalise and unload the module.
// Usage: bench_cardsign <card profile> [requests]
// Prints the mean time per request in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "securityLayer/token/binding/vxPKCS11.h"

using namespace Quillon;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <card profile> [requests]\n", argv[0]);
        return 2;
    }
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    setenv("TESSERA_CARD_PROFILE", argv[1], 1);
    auto machine = platform::RegistryHive::InMemory();
    machine->WriteText(CALYX_CLIENT_KEY, "ModulePath", TESSERA_BUILD_DIR "/lib/libcalyxp11.so");
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);

    const std::string text = "<dsig:SignedInfo>benchmark</dsig:SignedInfo>";
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char signature[1024];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        vxPKCS11 p11;
        std::vector<SlotInfo*> slots;
        if (!vxPKCS11::IsModuleLoaded() || !p11.GetSlots(slots, false) || slots.empty() || !p11.OpenSlotSession(0)) {
            std::fprintf(stderr, "card not available\n");
            return 1;
        }
        CK_ULONG length = sizeof signature;
        int isEC = 0;
        if (!p11.signString(data, text.size(), signature, length, isEC, true, HASH_SHA256)) {
            std::fprintf(stderr, "signing failed\n");
            return 1;
        }
        p11.CloseSession();
        vxPKCS11::FinalizeModule();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / requests;
    std::printf("%.3f\n", ms);
    return 0;
}
