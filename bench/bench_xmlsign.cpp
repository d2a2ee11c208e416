// One CreateXMLSignatureRequest's signing work without the viewer: the
// command's filigree calls (initialise, prepare, the data for the viewer, the
// response), the card signature through the virtual card, and the paste.
// Usage: bench_xmlsign <card profile> <request file> [runs] [response file]
// Prints the mean time per request in milliseconds; the signed response of
// the last run goes to the response file when one is named. With
// XMLSIGN_STAGES=1 it writes to stderr the process's resident memory and its
// peak so far after each step of a signing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/workbudget/WorkBudget.h"
#include "platform/Registry.h"
#include "securityLayer/token/commands/SignatureValuePaste.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "xmlsig/filigree.h"

using namespace Quillon;

namespace {

// The process's resident memory and its peak so far, in MB, after a step.
void Stage(const char* step)
{
    static const bool wanted = std::getenv("XMLSIGN_STAGES") != nullptr;
    if (!wanted)
        return;
    std::ifstream status("/proc/self/status");
    std::string line, rss, hwm;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = line.substr(6);
        else if (line.rfind("VmHWM:", 0) == 0)
            hwm = line.substr(6);
    }
    std::fprintf(stderr, "%-28s rss %8.1f MB  peak %8.1f MB\n", step, std::atof(rss.c_str()) / 1024,
                 std::atof(hwm.c_str()) / 1024);
}

std::vector<unsigned char> Bytes(NativeBuffer* buffer)
{
    std::vector<unsigned char> bytes(GetNativeBufferSize(buffer));
    if (!bytes.empty())
        GetNativeBufferData(buffer, bytes.data(), bytes.size());
    return bytes;
}

// One request signed; on failure, why in failure: the step that failed, the
// library's error code and whether the work budget stopped it (its clock, its
// ceiling or its memory).
bool SignOnce(std::string request, std::string& response, std::string& failure)
{
    vxPKCS11 p11;
    std::vector<SlotInfo*> slots;
    if (!vxPKCS11::IsModuleLoaded() || !p11.GetSlots(slots, false) || slots.empty() || !p11.OpenSlotSession(0)) {
        failure = "the card's session cannot be opened";
        return false;
    }
    int keyType = 0;
    p11.GetSignKeyType(keyType, true);
    const int hash = p11.GetHashAlgorithm(keyType);
    int certLength = 0;
    if (!p11.ReadCertificate(true) || !p11.GetCertificate(nullptr, certLength) || certLength <= 0) {
        failure = "the card's certificate cannot be read";
        return false;
    }
    std::vector<unsigned char> der(static_cast<size_t>(certLength));
    p11.GetCertificate(der.data(), certLength);
    std::string certificate;
    Base64Encode(der, certificate);

    // The library's work shares one budget, as in the program, so that a
    // failure can say whether the budget stopped it.
    WorkBudget::Request budget;
    WorkBudget::Request::Enter working(budget);
    XmlDSigHandle handle = XmlDSigCreate();
    NativeBuffer* buffer = CreateNativeBuffer();
    char text[2048];
    int length = sizeof text;
    int references = 0, images = 0, responseLength = 0;
    Stage("start");
    bool ok = XmlDSigInitializeUTF8(handle, request.c_str());
    std::string().swap(request);  // as the command does
    ok = ok && XmlDSigGetKeyBoxIdentifierUTF8(handle, text, &length);
    Stage("Initialize");
    length = sizeof text;
    ok = ok && XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 2, 4, 3, hash, &references, &images, buffer,
                                        &responseLength, text, &length);
    Stage("MakeSignature");
    const std::string id(text, ok ? static_cast<size_t>(length) : 0);
    const std::vector<unsigned char> toBeSigned = Bytes(buffer);
    // The data for the viewer, copied out of the buffer as the command does.
    std::vector<std::vector<unsigned char>> viewerData;
    for (int i = 0; ok && i < references; ++i) {
        int mimeLength = sizeof text;
        ClearNativeBuffer(buffer);
        ok = XmlDSigGetSigObjectUTF8(handle, i, text, &mimeLength, buffer);
        Stage("GetSigObject");
        viewerData.push_back(Bytes(buffer));
        Stage("the viewer's copy");
    }
    ClearNativeBuffer(buffer);
    response.reserve(static_cast<size_t>(responseLength) + kSignatureValueRoom);  // as the command does
    response.assign(static_cast<size_t>(responseLength), '\0');
    ok = ok && XmlDSigGetXMLResponseUTF8(handle, response.data(), &responseLength);
    Stage("GetXMLResponse");
    if (!ok)
        failure = "the library failed with " + std::to_string(XmlDSigGetErrorCode(handle)) + "; " +
                  (budget.Get().IsExceeded() ? std::string("work budget exceeded: ") + budget.Get().Reason()
                                             : std::string("not the work budget (another error)"));
    FreeNativeBuffer(buffer);
    XmlDSigCleanUp(handle);
    Stage("CleanUp");
    unsigned char signature[1024];
    CK_ULONG signatureLength = sizeof signature;
    int isEc = 0;
    if (ok && !p11.signString(toBeSigned.data(), toBeSigned.size(), signature, signatureLength, isEc, true, hash)) {
        failure = "the card did not sign";
        ok = false;
    }
    std::string value;
    if (ok)
        Base64Encode(std::vector<unsigned char>(signature, signature + signatureLength), value);
    if (ok && !PasteSignatureValue(response, id, value, true)) {
        failure = "the signature value cannot be pasted";
        ok = false;
    }
    Stage("Paste");
    p11.CloseSession();
    vxPKCS11::FinalizeModule();
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <card profile> <request file> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    setenv("TESSERA_CARD_PROFILE", argv[1], 1);
    auto machine = platform::RegistryHive::InMemory();
    machine->WriteText(CALYX_CLIENT_KEY, "ModulePath", TESSERA_BUILD_DIR "/lib/libcalyxp11.so");
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string request(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(request.data(), static_cast<std::streamsize>(request.size()));
    if (XMLDSIG2_Initialize() != 0)
        return 1;
    std::string response;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        std::string failure;
        // The request's text is released as soon as the library holds it,
        // so every run but the last signs a copy of it.
        if (!SignOnce(i + 1 < runs ? request : std::move(request), response, failure)) {
            std::fprintf(stderr, "not signed: %s\n", failure.c_str());
            XMLDSIG2_Deinitialize();
            return 1;
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
    XMLDSIG2_Deinitialize();
    if (argc > 4) {
        std::ofstream out(argv[4], std::ios::binary);
        out << response;
    }
    std::printf("%.3f\n", ms);
    return 0;
}
