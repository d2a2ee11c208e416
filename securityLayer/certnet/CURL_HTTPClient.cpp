/*
 * Implements the libcurl client on top of the transfer core in CurlTransfer. SetUrl records the
 * URL, its host and its scheme. Every operation creates a fresh easy handle, configures it through
 * SetOptions (proxy, callbacks, deadline) and runs it with CurlPerform, so each transfer is
 * charged to the calling thread's request time. The inherited header list is converted into
 * headerList for each transfer and freed after it, and errorBuffer collects libcurl's error text
 * for the log. Bodies are gathered in memory, except that Get2 may spill them into a temporary
 * file and DownloadFile writes straight to a file.
 */
#include "securityLayer/certnet/CURL_HTTPClient.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/pem.h>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/common/StringHelpers.h"

namespace {

// A deleter that lets unique_ptr own an easy handle, so the handle is cleaned up on every return
// path.
struct CurlFree { void operator()(CURL* p) const { curl_easy_cleanup(p); } };

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // Lengths are compared first. The characters are then compared after tolower, which folds only
    // single-byte letters.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const NetworkSettings& EmptySettings()
{
    static const NetworkSettings empty;
    return empty;
}

}  // namespace

bool NameMatchesHost(const Quillon::slCertificate& certificate, const std::string& host)
{
    for (const std::string& name : certificate.GetSubjectAltNameDNS())
        if (EqualNoCase(name, host))
            return true;
    // The subject entry is consulted only when no DNS name matched. An empty entry never matches,
    // not even an empty host.
    const std::string commonName = certificate.GetSubjectEntry(13);
    return !commonName.empty() && EqualNoCase(commonName, host);
}

CURL_HTTPClient::~CURL_HTTPClient() { FreeHeaderList(); }

void CURL_HTTPClient::FreeHeaderList()
{
    if (headerList != nullptr) {
        curl_slist_free_all(headerList);
        headerList = nullptr;
    }
}

void CURL_HTTPClient::SetUrl(const std::string& newUrl)
{
    url = newUrl;
    // These are reset before parsing, so a URL that ParseUrl rejects leaves host empty and https
    // true instead of the previous URL's values. 80 and 443 are the default ports passed to it.
    host.clear();
    https = true;
    std::string parsedHost;
    std::string path;
    int port = 0;
    bool isHttps = true;
    if (ParseUrl(newUrl, parsedHost, port, path, isHttps, 80, 443)) {
        host = parsedHost;
        https = isHttps;
    }
}

bool CURL_HTTPClient::SetOptions(CURL* curl, CurlTransfer* record, bool ldap)
{
    CurlOptions options;
    options.url = url;
    options.ldap = ldap;
    options.https = https;
    // Without settings, a static default NetworkSettings is used; CurlSetOptions would refuse a
    // null pointer.
    options.settings = settings != nullptr ? settings : &EmptySettings();
    options.errorBuffer = errorBuffer;
    return CurlSetOptions(curl, options, record);
}

void CURL_HTTPClient::SetRequestHeaders(CURL* curl) { CurlSetRequestHeaders(curl, headers, headerList); }

bool CURL_HTTPClient::Perform(std::string& header, std::vector<unsigned char>& body, bool ldap, bool& isFile,
                              bool spillAllowed)
{
    body.clear();
    std::memset(errorBuffer, 0, sizeof errorBuffer);
    CurlTransfer transfer;
    transfer.body = &body;
    transfer.spillAllowed = spillAllowed;
    bool ok = false;
    if (CURL* curl = curl_easy_init()) {
        SetOptions(curl, &transfer, ldap);
        // LDAP transfers get no custom headers. CurlSetOptions also installs no header callback in
        // LDAP mode, so header comes back unchanged.
        if (!ldap)
            SetRequestHeaders(curl);
        ok = CurlPerform(curl) == CURLE_OK;
        curl_easy_cleanup(curl);
    }
    // The header callback may have opened the spill file. It is closed here whether or not the
    // transfer succeeded.
    if (transfer.spill != nullptr)
        std::fclose(transfer.spill);
    // When isFile is true, body holds the temporary file's path rather than the content.
    isFile = transfer.toFile;
    // The header list must outlive curl_easy_perform, so it is freed only after the handle has
    // been cleaned up.
    FreeHeaderList();
    if (!ok) {
        // After a failed spilled transfer, body still holds the path, so the caller learns which
        // file was written.
        if (!transfer.toFile)
            body.clear();  // never a cut-off body
        LogErrorText("Curl error:", errorBuffer);
        return false;
    }
    // Appended to whatever the caller passed in. The header callback dropped earlier responses'
    // lines at each status line, so only the final response's headers arrive.
    header.append(transfer.headers.begin(), transfer.headers.end());
    return true;
}

bool CURL_HTTPClient::GetWithoutHeaders(std::string& header, std::vector<unsigned char>& body)
{
    bool isFile = false;
    // LDAP mode, with spilling off.
    return Perform(header, body, true, isFile, false);
}

bool CURL_HTTPClient::Get(std::string& header, std::vector<unsigned char>& body)
{
    bool isFile = false;
    return Perform(header, body, false, isFile, false);
}

bool CURL_HTTPClient::Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile)
{
    // The only variant that allows spilling, so a large announced length can go to a temporary
    // file.
    return Perform(header, body, false, isFile, true);
}

bool CURL_HTTPClient::Post(const std::vector<unsigned char>& data, std::string& header,
                           std::vector<unsigned char>& body)
{
    body.clear();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    CurlTransfer transfer;
    transfer.body = &body;
    bool ok = false;
    if (curl) {
        SetOptions(curl.get(), &transfer, false);
        SetRequestHeaders(curl.get());
        // libcurl does not copy POSTFIELDS; data is the caller's and stays alive through
        // CurlPerform. An empty vector posts "" so the pointer is never null.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data.empty() ? "" : reinterpret_cast<const char*>(data.data()));
        // An explicit size lets binary data containing zero bytes be sent whole.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        ok = CurlPerform(curl.get()) == CURLE_OK;
    }
    FreeHeaderList();
    if (!ok) {
        body.clear();
        LogErrorText("Curl error:", errorBuffer);
        return false;
    }
    header.append(transfer.headers.begin(), transfer.headers.end());
    return true;
}

std::string CURL_HTTPClient::OcspRequest(const std::string& requestBase64)
{
    std::vector<unsigned char> request;
    Base64Decode(requestBase64, request);
    std::vector<unsigned char> body;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    CurlTransfer transfer;
    transfer.body = &body;
    bool ok = false;
    curl_slist* list = nullptr;
    if (curl) {
        SetOptions(curl.get(), &transfer, false);
        // These two headers replace SetRequestHeaders: inherited headers are not sent with an OCSP
        // request, and headerList is left alone.
        list = curl_slist_append(list, "content-Type: application/ocsp-request");
        char length[64];
        // For example, an 83-byte request gives "content-Length: 83".
        std::snprintf(length, sizeof length, "content-Length: %d", static_cast<int>(request.size()));
        list = curl_slist_append(list, length);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS,
                         request.empty() ? "" : reinterpret_cast<const char*>(request.data()));
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
        ok = CurlPerform(curl.get()) == CURLE_OK;
    }
    // Freed only after the transfer has ended. list is null if no handle was made, and
    // curl_slist_free_all accepts null.
    curl_slist_free_all(list);
    if (!ok) {
        LogErrorText("Curl error:", errorBuffer);
        return std::string();
    }
    std::string encoded;
    // The response body is returned base64-encoded, as the request came in. Every failure returns
    // "".
    Base64Encode(body, encoded);
    return encoded;
}

bool CURL_HTTPClient::DownloadFile(const std::string& path, ProgressCallback callback, void* user)
{
    // The file is created or truncated before any network traffic, and it stays on disk whatever
    // the outcome.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    CurlDownload download;
    download.file = file;
    download.callback = callback;
    download.user = user;
    bool ok = false;
    if (CURL* curl = curl_easy_init()) {
        // With a null record, SetOptions installs no header or write callbacks, so the download
        // callbacks set next are the only ones.
        SetOptions(curl, nullptr, false);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlDownloadHeaderCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &download);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlDownloadWriteCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
        // A progress callback that returns false makes a download callback return 0. libcurl
        // treats that as an error, so an aborted download returns false.
        ok = CurlPerform(curl) == CURLE_OK;
        curl_easy_cleanup(curl);
    }
    std::fclose(file);
    if (!ok) {
        LogErrorText("Curl error:", errorBuffer);
        return false;
    }
    return true;
}

X509* CURL_HTTPClient::GetServerCertificate()
{
    std::vector<unsigned char> body;
    CurlTransfer transfer;
    transfer.body = &body;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        Logger::getHandle()->Error(std::string("curl_easy_perform: ") + errorBuffer);
        return nullptr;
    }
    SetOptions(curl.get(), &transfer, false);
    // CERTINFO makes libcurl collect every certificate of the server's chain as text entries
    // during the handshake.
    curl_easy_setopt(curl.get(), CURLOPT_CERTINFO, 1L);
    SetRequestHeaders(curl.get());
    const CURLcode code = CurlPerform(curl.get());
    FreeHeaderList();
    if (code != CURLE_OK) {
        Logger::getHandle()->Error(std::string("curl_easy_perform: ") + errorBuffer);
        return nullptr;
    }
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr)
        return nullptr;
    std::string preferred;
    std::string last;
    // CA certificates are skipped. The first non-CA certificate whose names match host is chosen;
    // otherwise the last non-CA certificate in the chain.
    for (int i = 0; i < info->num_of_certs; ++i) {
        std::string pem;
        bool isCa = false;
        for (curl_slist* entry = info->certinfo[i]; entry != nullptr; entry = entry->next) {
            const std::string text = entry->data;
            // The "Cert:" entry holds the PEM text after its 5-character prefix.
            if (text.compare(0, 5, "Cert:") == 0)
                pem = text.substr(5);
            else if (text.rfind("X509v3 Basic Constraints:", 0) == 0)
                isCa = text.find("CA:TRUE") != std::string::npos && text.find("CA:FALSE") == std::string::npos;
        }
        if (isCa)
            continue;
        last = pem;
        // Only the first match is kept, and text shorter than 5 characters is not parsed at all.
        // The same limit applies to the final choice.
        if (preferred.empty() && pem.size() >= 5) {
            Quillon::slCertificate candidate;
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                          BIO_free);
            if (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
                candidate = Quillon::slCertificate(x);
                X509_free(x);
                if (NameMatchesHost(candidate, host))
                    preferred = pem;
            }
        }
    }
    const std::string& chosen = preferred.empty() ? last : preferred;
    if (chosen.size() < 5)
        return nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chosen.data(), static_cast<int>(chosen.size())),
                                                  BIO_free);
    // PEM_read_bio_X509 returns a new object, which the caller owns and frees with X509_free. Null
    // means no usable certificate.
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}
