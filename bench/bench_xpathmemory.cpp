// The memory an XPath transform holds for the trees it builds (the parsed
// document and the XPath engine's view of it), for two legitimate documents
// of many small nodes under the transform true(): 357,000 rows of
// <p n='1'>Zeile 100 EUR</p> (10 MB) and 1.25 million empty elements (5 MB),
// each the XML content of a signature request. The request is worked as the
// program works it (the engine's read and validation, then the library's
// calls) under one WorkBudget::Request; the card's signature is left out.
// Usage: bench_xpathmemory [--limits] [--case=<text>]... [--part=<n>] [--expression=<XPath>]
// Without --limits the budget never ends and the figures are the work's cost:
// the most bytes the budget held at once, per node of the document (elements,
// attributes and text nodes). With --limits the request runs under the
// program's own budget (512 MiB) and the bench says whether it was signed or
// why not (the budget's clock, its memory, or another error); the status is 1
// when one was not signed. --case keeps only the cases whose name holds the
// text; --part=n makes each document an n-th of its size (for a profiler);
// --expression puts another expression in place of true() (one that judges
// each node, say).
#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/workbudget/WorkBudget.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "xmlsig/filigree.h"

namespace {

const std::string kSl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";

double ThreadCpuMs()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
}

// A self-signed RSA certificate, Base64 DER: the signer's certificate the
// library writes into KeyInfo.
std::string Certificate()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    std::string text;
    Base64Encode(std::vector<unsigned char>(der, der + std::max(length, 0)), text);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return text;
}

struct Case {
    const char* name;
    std::string content;  // the document element's children
    std::size_t nodes;    // elements, attributes and text nodes of the document
};

std::vector<Case> Cases(int part)
{
    std::vector<Case> cases;
    Case rows{"357,000 rows, 10 MB", {}, 1};
    for (int i = 0; i < 357000 / part; ++i)
        rows.content += "<p n='1'>Zeile 100 EUR</p>";
    rows.nodes += 357000 / part * 3;
    cases.push_back(std::move(rows));
    Case empty{"1.25 million empty elements, 5 MB", {}, 1};
    for (int i = 0; i < 1250000 / part; ++i)
        empty.content += "<e/>";
    empty.nodes += 1250000 / part;
    cases.push_back(std::move(empty));
    return cases;
}

std::string Request(const std::string& content, const std::string& expression)
{
    return "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + kSl +
           "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
           "<sl:DataObjectInfo Structure='enveloping'><sl:DataObject><sl:XMLContent><doc>" + content +
           "</doc></sl:XMLContent></sl:DataObject><sl:TransformsInfo><dsig:Transforms xmlns:dsig='" + kDsig +
           "'><dsig:Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><dsig:XPath>" + expression +
           "</dsig:XPath></dsig:Transform></dsig:Transforms><sl:FinalDataMetaInfo><sl:MimeType>application/xml"
           "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>"
           "</sl:CreateXMLSignatureRequest>";
}

// The work of one request as the program does it; false when a step failed.
bool Work(const std::string& request, const std::string& certificate, std::string& failure)
{
    std::string name;
    std::string namespaceUri;
    if (!ReadSecurityLayerXml(request, name, namespaceUri)) {
        failure = "the request's root cannot be read";
        return false;
    }
    if (!SchemaCache::getHandle()->CheckSecurityLayerVersion(GetSecurityLayerVersion(namespaceUri), request)) {
        failure = "the request is not valid";
        return false;
    }
    XmlDSigHandle handle = XmlDSigCreate();
    NativeBuffer* toBeSigned = CreateNativeBuffer();
    char id[256];
    int idLength = sizeof id;
    int references = 0, images = 0, responseLength = 0;
    const bool ok = XmlDSigInitializeUTF8(handle, request.c_str()) &&
                    XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 2, 4, 3, 3, &references, &images,
                                             toBeSigned, &responseLength, id, &idLength);
    if (!ok)
        failure = "error " + std::to_string(XmlDSigGetErrorCode(handle));
    FreeNativeBuffer(toBeSigned);
    XmlDSigCleanUp(handle);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    bool limits = false;
    int part = 1;
    std::string expression = "true()";
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limits") == 0)
            limits = true;
        else if (std::strncmp(argv[i], "--case=", 7) == 0)
            kept.emplace_back(argv[i] + 7);
        else if (std::strncmp(argv[i], "--expression=", 13) == 0)
            expression = argv[i] + 13;
        else if (std::strncmp(argv[i], "--part=", 7) == 0)
            part = std::max(1, std::atoi(argv[i] + 7));
    }
    if (XMLDSIG2_Initialize() != 0)
        return 1;
    SchemaCache::getHandle()->Initialize(std::string(TESSERA_BUILD_DIR) + "/schema");
    if (!limits) {
        WorkBudget::LimitsInUse().time = std::chrono::hours(1);
        WorkBudget::LimitsInUse().wallTime = std::chrono::hours(1);
        WorkBudget::LimitsInUse().bytes = std::size_t{64} << 30;
    }
    const std::string certificate = Certificate();
    int status = 0;
    std::printf("%-36s %9s %9s %9s %10s %11s  %s\n", "document", "nodes", "cpu ms", "wall ms", "MiB held",
                "bytes/node", limits ? "under the program's budget" : "");
    for (const Case& c : Cases(part)) {
        if (!kept.empty() && std::none_of(kept.begin(), kept.end(), [&c](const std::string& text) {
                return std::string(c.name).find(text) != std::string::npos;
            }))
            continue;
        const std::string request = Request(c.content, expression);
        WorkBudget::Request budget;
        WorkBudget::Request::Enter working(budget);
        const double cpuStart = ThreadCpuMs();
        const auto wallStart = std::chrono::steady_clock::now();
        std::string failure;
        const bool signed_ = Work(request, certificate, failure);
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
        const std::size_t held = budget.Get().PeakHeld();
        std::string outcome = "signed";
        if (!signed_) {
            status = 1;
            outcome = "not signed: " + failure;
            if (budget.Get().IsExceeded())
                outcome += std::string(", work budget exceeded (") + budget.Get().Reason() + ")";
        }
        std::printf("%-36s %9zu %9.0f %9.0f %10zu %11zu  %s\n", c.name, c.nodes, ThreadCpuMs() - cpuStart, wall,
                    held >> 20, held / c.nodes, outcome.c_str());
    }
    SchemaCache::Destroy();
    XMLDSIG2_Deinitialize();
    return status;
}
