/*
 * Adapts the HTTP client to the callback shapes of the certificate library and filigree.
 * UriDownloadNetworkFunction and OcspNetworkFunction answer with strings: a downloaded certificate
 * or revocation list comes back Base64 encoded when it is binary DER, otherwise as the text
 * received. The five NetFunc callbacks share one heap-allocated NetFuncHandle per download.
 * NetFuncInit creates it, NetFuncWebCall fills its owned body and content-type buffers, the two
 * getters lend those buffers out, and NetFuncFree releases everything. InstallNetworkHooks
 * registers all of them together with the CMS reference download.
 */
#include "securityLayer/certnet/NetworkHooks.h"

#include <cstring>
#include <new>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/RegexCache.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "xmlsig/filigree.h"

namespace {

bool StartsNoCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && StrCompareNoCase(text.substr(0, n), prefix) == 0;
}

// Where libcurl's LDAP text puts the revocation list: after the attribute
// name (any case, with or without ";binary"), ": " for text or ":: " for
// Base64. The rest of the line, Base64 decoded when it was marked so.
bool LdapCrlValue(const std::string& text, std::vector<unsigned char>& der, std::string& plain)
{
    // Only the search runs on the lowercased copy, so the attribute name matches in any case; the
    // value itself is cut from the original text at the same offsets.
    const std::string lower = StrToLowerAscii(text);
    size_t at = lower.find("certificaterevocationlist");
    while (at != std::string::npos) {
        // 25 is the length of "certificaterevocationlist", so p points just past the name; a
        // following ";binary" moves it 7 more.
        size_t p = at + 25;
        if (lower.compare(p, 7, ";binary") == 0)
            p += 7;
        // A name followed by anything else (a longer attribute name that contains this one, say)
        // is passed over, and the search resumes one character later.
        if (lower.compare(p, 3, ":: ") == 0 || lower.compare(p, 2, ": ") == 0) {
            const bool base64 = lower.compare(p, 3, ":: ") == 0;
            p += base64 ? 3 : 2;
            size_t end = text.find_first_of("\r\n", p);
            const std::string value = text.substr(p, end == std::string::npos ? std::string::npos : end - p);
            if (base64) {
                // A Base64 value that decodes to nothing makes the whole search fail without
                // trying later occurrences; the caller then falls back to the text from offset 3.
                Base64Decode(value, der);
                return !der.empty();
            }
            // A plain value is handed on as text, not decoded.
            plain = text.substr(p);
            return true;
        }
        at = lower.find("certificaterevocationlist", at + 1);
    }
    return false;
}

}  // namespace

// Accepts only http(s) and ldap URIs. Every failure (unknown scheme, transfer error, empty body)
// returns an empty string, which is the only error signal the caller gets.
std::string UriDownloadNetworkFunction(const std::string& uri)
{
    Logger* log = Logger::getHandle();
    log->Message("URI download network function");
    HTTPClient client;
    client.settings = SettingsStore::getHandle();
    std::string header;
    std::vector<unsigned char> body;
    if (StartsNoCase(uri, "https://") || StartsNoCase(uri, "http://")) {
        log->Debug("uri is http(s) uri");
        client.SetUrl(uri);
        if (!client.Get(header, body)) {
            log->Error("error getting data from server");
            return std::string();
        }
    } else if (StartsNoCase(uri, "ldap://")) {
        log->Debug("uri is ldap uri");
        client.SetUrl(uri);
        if (!client.GetLdap(header, body)) {
            log->Error("error getting data from server");
            return std::string();
        }
    } else {
        log->Error("unsupported uri format for URI download: ");
        log->Error(uri);
        return std::string();
    }
    if (body.empty()) {
        log->Error("no content returned from server");
        return std::string();
    }
    std::vector<unsigned char> payload;
    const std::string text(body.begin(), body.end());
    // 0x30 is the ASN.1 SEQUENCE tag that opens DER, and "MII" is how Base64 text of a long DER
    // sequence begins; both are kept as received here and told apart at the end.
    if (body[0] == 0x30 || text.compare(0, 3, "MII") == 0) {
        payload = body;
    } else if (text.compare(0, 4, "DN: ") == 0 || text.compare(1, 4, "DN: ") == 0) {
        // An LDAP search result as libcurl prints it.
        // Without a certificateRevocationList value (an entry read for its
        // authorityRevocationList, say) the text from offset 3 goes to the
        // store, which finds the value in it.
        std::vector<unsigned char> der;
        std::string plain;
        if (!LdapCrlValue(text, der, plain))
            plain = text.substr(3);
        // A Base64 LDAP value returns at once, re-encoded from its decoded bytes.
        if (!der.empty()) {
            std::string encoded;
            Base64Encode(der, encoded);
            return encoded;
        }
        payload.assign(plain.begin(), plain.end());
    } else {
        payload = body;
    }
    // Binary DER is Base64 encoded; anything else, including text that already starts "MII", is
    // returned unchanged. E.g. a body starting 0x30 0x82 comes back as Base64 text, while a body
    // starting "MII" comes back byte for byte.
    if (!payload.empty() && payload[0] == 0x30) {
        std::string encoded;
        Base64Encode(payload, encoded);
        return encoded;
    }
    return std::string(payload.begin(), payload.end());
}

// The request is passed on unchanged and the client's answer returned as is; no status or body
// check happens here.
std::string OcspNetworkFunction(const std::string& url, const std::string& request)
{
    HTTPClient client;
    client.settings = SettingsStore::getHandle();
    client.SetUrl(url);
    return client.OcspRequest(request);
}

// nothrow new gives filigree a null handle instead of an exception when memory runs out; every
// other callback refuses a null handle.
void* NetFuncInit() { return new (std::nothrow) NetFuncHandle(); }

// Frees the handle together with its two buffers; a null handle is ignored.
void NetFuncFree(void* handle)
{
    NetFuncHandle* h = static_cast<NetFuncHandle*>(handle);
    if (h == nullptr)
        return;
    delete[] h->body;
    delete[] h->contentType;
    delete h;
}

// Downloads url into the handle. The body and the content type (the first group of the cached
// Content-Type regex) are copied into new buffers owned by the handle; any exception becomes
// false.
bool NetFuncWebCall(void* handle, const char* url)
{
    NetFuncHandle* h = static_cast<NetFuncHandle*>(handle);
    if (h == nullptr || url == nullptr)
        return false;
    try {
        HTTPClient client;
        client.settings = SettingsStore::getHandle();
        client.SetUrl(url);
        std::string header;
        std::vector<unsigned char> body;
        if (!client.Get(header, body))
            return false;
        // Only a successful answer is a document to use.
        if (header.size() < 12 || header[9] != '2')
            return false;
        ExtendedRegex* expression = ExtendedRegexCache::getHandle()->Get(REGEX_CONTENT_TYPE_HEADER);
        if (expression == nullptr) {
            Logger::getHandle()->Error("Error Compiling Regex ContentType");
            return false;
        }
        std::string contentType;
        if (!expression->GetMatch(header, 1, contentType))
            return false;
        // Each buffer gets at least one byte, so an empty body or type still yields a non-null
        // pointer, with length 0 telling the reader there is nothing in it. The content type is
        // copied without a terminating NUL.
        unsigned char* bodyCopy = new unsigned char[body.empty() ? 1 : body.size()];
        if (!body.empty())
            std::memcpy(bodyCopy, body.data(), body.size());
        char* typeCopy = new char[contentType.empty() ? 1 : contentType.size()];
        if (!contentType.empty())
            std::memcpy(typeCopy, contentType.data(), contentType.size());
        // The previous download's buffers are released only now, after both copies exist, so a
        // bad_alloc from new, caught below, leaves them in place.
        delete[] h->body;
        delete[] h->contentType;
        h->body = bodyCopy;
        h->bodyLength = static_cast<uint32_t>(body.size());
        h->contentType = typeCopy;
        h->contentTypeLength = static_cast<uint32_t>(contentType.size());
        return true;
    } catch (...) {
        return false;
    }
}

// Lends the handle's body: the pointer stays owned by the handle and is valid until the next
// NetFuncWebCall or NetFuncFree. Before any successful call it is null with length 0.
bool NetFuncGetBuffer(void* handle, const unsigned char** data, uint32_t* length)
{
    const NetFuncHandle* h = static_cast<const NetFuncHandle*>(handle);
    if (h == nullptr || data == nullptr || length == nullptr)
        return false;
    *data = h->body;
    *length = h->bodyLength;
    return true;
}

// Same lending rules as NetFuncGetBuffer, for the content-type bytes, which carry no terminating
// NUL.
bool NetFuncGetContentType(void* handle, const char** data, uint32_t* length)
{
    const NetFuncHandle* h = static_cast<const NetFuncHandle*>(handle);
    if (h == nullptr || data == nullptr || length == nullptr)
        return false;
    *data = h->contentType;
    *length = h->contentTypeLength;
    return true;
}

// Fills body with the response of a GET and returns true only for a 2xx status.
bool CmsReferenceNetworkFunction(const std::string& url, std::vector<unsigned char>& body)
{
    // Control characters never reach the transfer (no header injection).
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    HTTPClient client;
    client.settings = SettingsStore::getHandle();
    client.SetUrl(url);
    std::string header;
    if (!client.Get(header, body))
        return false;
    // Only a successful answer is the content: an error page or the empty
    // body of a redirect (which is not followed) is never signed.
    const int status = ResponseStatusCode(header);
    // E.g. a 302 or a 404 gives false with body emptied, so the caller never works with its bytes.
    if (status < 200 || status > 299) {
        Logger::getHandle()->Error("CMS reference answered with HTTP status " + std::to_string(status));
        body.clear();
        return false;
    }
    return true;
}

// Sets the five filigree callbacks first, then the three Quillon hooks, the last of them the CMS
// reference download.
void InstallNetworkHooks()
{
    XMLDSIG2_SetExternal_NetFuncInit(NetFuncInit);
    XMLDSIG2_SetExternal_NetFuncFree(NetFuncFree);
    XMLDSIG2_SetExternal_NetFuncWebCall(NetFuncWebCall);
    XMLDSIG2_SetExternal_NetFuncGetBuffer(NetFuncGetBuffer);
    XMLDSIG2_SetExternal_NetFuncGetContentType(NetFuncGetContentType);
    Quillon::SetUriDownloadHook(UriDownloadNetworkFunction);
    Quillon::SetOcspNetworkHook(OcspNetworkFunction);
    Quillon::SetCmsReferenceGetFunction(CmsReferenceNetworkFunction);
}
