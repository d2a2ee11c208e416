// filigree's own download of referenced URLs: one libcurl GET.
#include <curl/curl.h>

#include "xmlsig/EntityResolver.h"
#include "xmlsig/FiligreeLog.h"

namespace Filigree {

namespace {

// State shared between HttpGet and Write through CURLOPT_WRITEDATA: the caller's body vector, the
// byte cap, and whether a chunk would have passed it.
struct Sink {
    std::vector<unsigned char>* body;
    std::size_t maxBytes;
    bool overflow = false;
};

// libcurl write callback: appends each chunk unless the total would exceed maxBytes. Returning 0
// instead of n makes libcurl abort with a write error. For example, with maxBytes 100 and 90
// stored, a 20-byte chunk gives 110 > 100, so overflow is set and nothing is appended.
size_t Write(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body->size() + n > sink->maxBytes) {
        sink->overflow = true;
        return 0;  // ends the transfer
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

}  // namespace

bool HttpGet(const std::string& url, std::vector<unsigned char>& body, std::string& contentType, std::string& error,
             std::size_t maxBytes, long timeoutSeconds)
{
    body.clear();
    contentType.clear();
    const std::string lower = AsciiLower(url.substr(0, 8));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
        error = "error url scheme not allowed";
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "session handle is invalid";
        return false;
    }
    Sink sink{&body, maxBytes};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Redirects are limited to the same two protocols, so following up to 5 Location hops cannot
    // switch schemes.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "citizen-card-environment/1.2 calyxMobileBku/1.1.0");
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // This lets libcurl refuse early when the server announces a larger size
    // (CURLE_FILESIZE_EXCEEDED). The cap in Write catches bodies whose size is not announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Status and content type are read before curl_easy_cleanup, which releases the handle they
    // come from.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    LogDebug("HTTP Status Code: " + std::to_string(status));
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        contentType = type;
    curl_easy_cleanup(curl);
    // Overflow is checked before rc because an overflow also ends as a write error. Every failure
    // clears body, so partial bytes are not returned.
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        error = "Content-Size größer als 20MB. Abbruch!";
        body.clear();
        return false;
    }
    if (rc != CURLE_OK) {
        error = std::string("error in download: ") + curl_easy_strerror(rc);
        body.clear();
        return false;
    }
    if (status != 200) {
        error = "HTTP Status code " + std::to_string(status);
        body.clear();
        return false;
    }
    return true;
}

}  // namespace Filigree
