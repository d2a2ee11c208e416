// The work that legitimate signature requests cost under the work budget
// (libs/workbudget/WorkBudget.h): the engine's read of the request (the
// sniffing of its root element, its schema validation) and the signature
// library's calls (the request's parse, its references with their transforms
// and canonical forms), all under one WorkBudget::Request as the program
// enters it, timed on the worker thread's processor clock (what the deadline
// counts) and on the wall clock (what the ceiling counts), with the most
// memory the budget counted at once. The card's signature is not part of the
// work and is left out.
// Usage: bench_workbudget [runs] [--limits] [--skip=<text>]...
// Without --limits every request runs under a budget that never ends, and the
// figures are its cost; with --limits under the program's own budget, which
// each request must fit (the status is 1 when one does not). --skip leaves out
// the requests whose name holds the text.
// Prints per request: its name, its size, the largest processor time of the
// runs, the mean and the largest wall-clock time in milliseconds, and the most
// MiB the budget held.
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
const std::string kFilter2 = "http://www.w3.org/2002/06/xmldsig-filter2";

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

std::string Rows(std::size_t bytes)
{
    std::string rows;
    for (int i = 0; rows.size() < bytes; ++i)
        rows += "<row n='" + std::to_string(i) + "'><name>Zeile " + std::to_string(i) + "</name><value>" +
                std::string(40, 'x') + "</value></row>";
    return rows;
}

std::string Transforms(const std::string& inner)
{
    return "<dsig:Transforms xmlns:dsig='" + kDsig + "'>" + inner + "</dsig:Transforms>";
}

std::string Transform(const std::string& algorithm, const std::string& content = "")
{
    return "<dsig:Transform Algorithm='" + algorithm + "'>" + content + "</dsig:Transform>";
}

std::string Info(const std::string& structure, const std::string& object, const std::string& transforms,
                 const std::string& mime = "application/xml")
{
    return "<sl:DataObjectInfo Structure='" + structure + "'>" + object + "<sl:TransformsInfo>" + transforms +
           "<sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:FinalDataMetaInfo>"
           "</sl:TransformsInfo></sl:DataObjectInfo>";
}

std::string Request(const std::string& body)
{
    return "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + kSl +
           "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
           "</sl:CreateXMLSignatureRequest>";
}

std::string Base64Object(std::size_t bytes)
{
    std::string encoded;
    Base64Encode(std::vector<unsigned char>(bytes, 'y'), encoded);
    return "<sl:DataObject><sl:Base64Content>" + encoded + "</sl:Base64Content></sl:DataObject>";
}

struct Case {
    const char* name;
    std::string request;
};

std::vector<Case> Cases()
{
    const std::string enveloped = Transform(kDsig + "enveloped-signature");
    const std::string xpath = Transform("http://www.w3.org/TR/1999/REC-xpath-19991116",
                                        "<dsig:XPath>not(self::comment())</dsig:XPath>");
    const std::string excC14n = Transform("http://www.w3.org/2001/10/xml-exc-c14n#");
    const std::string c14n = Transform("http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
    const std::string filter2 = Transform(
        kFilter2, "<f:XPath xmlns:f='" + kFilter2 + "' Filter='subtract'>//comment()</f:XPath>");
    const std::string filter2Intersect =
        Transform(kFilter2, "<f:XPath xmlns:f='" + kFilter2 + "' Filter='intersect'>/</f:XPath>");
    std::vector<Case> cases;
    // A 5 MB signature environment, signed in place with the ordinary
    // enveloped transform.
    cases.push_back({"5 MB environment, enveloped",
                     Request(Info("detached", "<sl:DataObject Reference=''/>", Transforms(enveloped)) +
                             "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><doc>" + Rows(5000 * 1000) +
                             "</doc></sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index='0'>/doc"
                             "</sl:SignatureLocation></sl:SignatureInfo>")});
    // A 5 MB document under three transforms.
    cases.push_back({"5 MB document, three transforms",
                     Request(Info("enveloping",
                                  "<sl:DataObject><sl:XMLContent><doc>" + Rows(5000 * 1000) +
                                      "</doc></sl:XMLContent></sl:DataObject>",
                                  Transforms(filter2Intersect + filter2 + excC14n)))});
    // 20 documents of 500 KB, each under XPath and canonicalisation.
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += Info("enveloping",
                       "<sl:DataObject><sl:XMLContent><doc>" + Rows(500 * 1000) + "</doc></sl:XMLContent></sl:DataObject>",
                       Transforms(xpath + c14n));
    cases.push_back({"20 x 500 KB, XPath and C14N", Request(twenty)});
    // 100,000 siblings (2.6 MB) under Filter 2.0.
    std::string siblings;
    for (int i = 0; i < 100000; ++i)
        siblings += "<e>" + std::string(19, 'x') + "</e>";
    cases.push_back({"100,000 siblings, Filter 2.0",
                     Request(Info("enveloping",
                                  "<sl:DataObject><sl:XMLContent><doc>" + siblings +
                                      "</doc></sl:XMLContent></sl:DataObject>",
                                  Transforms(filter2)))});
    // A part of 45 MB (34 MB of bytes in Base64), as sites send documents.
    cases.push_back({"45 MB Base64 part",
                     Request(Info("enveloping", Base64Object(34 * 1000 * 1000), "", "application/pdf"))});
    // One text node of 30 MB.
    cases.push_back({"30 MB text node",
                     Request(Info("enveloping",
                                  "<sl:DataObject><sl:XMLContent><doc>" + std::string(30 * 1000 * 1000, 't') +
                                      "</doc></sl:XMLContent></sl:DataObject>",
                                  ""))});
    // The largest documents a post carries: 60 MB of text with escapes as
    // XMLContent, signed by the enveloping filter.
    std::string escaped;
    const std::string piece = "Lorem ipsum &amp; dolor &lt;sit&gt; amet, ";
    while (escaped.size() < 60u * 1000 * 1000)
        escaped += piece;
    cases.push_back({"60 MB document, XMLContent",
                     Request(Info("enveloping",
                                  "<sl:DataObject><sl:XMLContent><doc xmlns='urn:bench'><text>" + escaped +
                                      "</text></doc></sl:XMLContent></sl:DataObject>",
                                  ""))});
    escaped = {};
    // An XPath transform over a signature environment of 5 and 10 MB, signed
    // in place with URI="": every node of the document is judged.
    const std::string everything = Transform("http://www.w3.org/TR/1999/REC-xpath-19991116",
                                             "<dsig:XPath>true()</dsig:XPath>");
    for (int mb : {5, 10})
        cases.push_back({mb == 5 ? "5 MB XPath transform" : "10 MB XPath transform",
                         Request(Info("detached", "<sl:DataObject Reference=''/>", Transforms(everything)) +
                                 "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><doc>" +
                                 Rows(static_cast<std::size_t>(mb) * 1000 * 1000) +
                                 "</doc></sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation "
                                 "Index='0'>/doc</sl:SignatureLocation></sl:SignatureInfo>")});
    // 300 small parts, each its own reference.
    std::string parts;
    for (int i = 0; i < 300; ++i)
        parts += Info("enveloping", Base64Object(1000), "", "text/plain");
    cases.push_back({"300 references", Request(parts)});
    return cases;
}

// The work of one request as the program does it: the engine's read and
// validation, then the library's calls; false when a step failed.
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
        failure = "the library failed with " + std::to_string(XmlDSigGetErrorCode(handle));

    FreeNativeBuffer(toBeSigned);
    XmlDSigCleanUp(handle);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool limits = false;
    std::vector<std::string> skipped;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limits") == 0)
            limits = true;
        else if (std::strncmp(argv[i], "--skip=", 7) == 0)
            skipped.emplace_back(argv[i] + 7);
        else
            runs = std::max(1, std::atoi(argv[i]));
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
    std::printf("%-34s %10s %12s %12s %12s %9s\n", "request", "bytes", "cpu ms (max)", "wall ms", "wall (max)",
                "MiB held");
    for (const Case& c : Cases()) {
        if (std::any_of(skipped.begin(), skipped.end(),
                        [&c](const std::string& text) { return std::string(c.name).find(text) != std::string::npos; }))
            continue;
        double cpuMax = 0, wallSum = 0, wallMax = 0;
        std::size_t heldMax = 0;
        for (int i = 0; i < runs; ++i) {
            WorkBudget::Request budget;
            WorkBudget::Request::Enter working(budget);
            const double cpuStart = ThreadCpuMs();
            const auto wallStart = std::chrono::steady_clock::now();
            std::string failure;
            if (!Work(c.request, certificate, failure)) {
                // Why: the budget's clock ("time"), its ceiling ("wall-clock
                // time"), its memory ("memory"), or another error.
                std::fprintf(stderr, "%s: not signed: %s; %s%s%s\n", c.name, failure.c_str(),
                             budget.Get().IsExceeded() ? "work budget exceeded: " : "not the work budget",
                             budget.Get().IsExceeded() ? budget.Get().Reason() : "",
                             budget.Get().IsExceeded() ? "" : " (another error)");
                status = 1;
            }
            const double wall =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
            cpuMax = std::max(cpuMax, ThreadCpuMs() - cpuStart);
            wallSum += wall;
            wallMax = std::max(wallMax, wall);
            heldMax = std::max(heldMax, budget.Get().PeakHeld());
        }
        std::printf("%-34s %10zu %12.0f %12.0f %12.0f %9zu\n", c.name, c.request.size(), cpuMax, wallSum / runs,
                    wallMax, heldMax >> 20);
    }
    SchemaCache::Destroy();
    XMLDSIG2_Deinitialize();
    return status;
}
