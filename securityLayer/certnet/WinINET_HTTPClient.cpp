#include "securityLayer/certnet/WinINET_HTTPClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/certnet/CurlTransfer.h"

namespace {

constexpr unsigned long long kMaxResponse = 20971520;  // 20 MiB
constexpr unsigned long long kSpillFrom = 1048576;     // 1 MiB
// The buffer into which the raw response headers are read: the block and
// its terminating zero must fit.
constexpr size_t kHeaderBuffer = 10240;

enum Mode { kPost = 0, kProbe = 1, kGet = 2, kDownload = 3, kOcsp = 4 };

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsNoCase(const char* line, size_t length, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// What the callbacks of one transfer share.
struct Transfer {
    CURL* curl = nullptr;
    bool https = false;
    std::string headers;           // the last header block, up to the buffer's size
    size_t blockLength = 0;        // that block's length as raw headers (each line ending in CR LF)
    std::vector<unsigned char>* body = nullptr;
    std::vector<unsigned char>* certificate = nullptr;          // the server's own, DER
    std::vector<std::vector<unsigned char>>* chain = nullptr;   // every certificate shown, DER
    std::string filePath;          // DownloadFile's file, made once the response has arrived
    FILE* file = nullptr;          // DownloadFile's file or Get2's spill file
    bool spillAllowed = false;
    std::string spillPath;
    unsigned long long announced = 0;
    unsigned long long received = 0;
    ProgressCallback callback = nullptr;
    void* user = nullptr;
    bool tooLarge = false;
    bool stopped = false;
    bool writeFailed = false;
    bool failed = false;           // a step wrote its own error lines and ended the transfer
    long blockStatus = 0;          // the status of the header block being read
    bool lengthAnnounced = false;  // that block carried a Content-Length
    bool blockEnded = false;       // that block's empty line has come
};

// The read loop's debug lines, built only when they are written.
void LogReadProgress(const char* format, unsigned long long count)
{
    Logger* log = Logger::getHandle();
    if (!log->Writes(Logger::TypeDebug))
        return;
    char line[64];
    std::snprintf(line, sizeof line, format, count);
    log->Debug(line);
}

// The end of a body: the last ask finds nothing more. A response whose body
// never brought a byte was asked again five times, each wait noted with the
// waits left.
void LogReadEnd(const Transfer& t)
{
    if (t.received == 0) {
        for (unsigned long long left = 5; left > 0; --left) {
            LogReadProgress("data available: %llu", 0);
            LogReadProgress("not inital data, retrycount=%llu", left);
        }
    }
    LogReadProgress("data available: %llu", 0);
}

std::string PemToDer(const std::string& pem);

// A step after the head has arrived failed: its error lines are written, the
// transfer ends.
bool FailStep(Transfer* t, std::initializer_list<const char*> lines)
{
    for (const char* line : lines)
        Logger::getHandle()->Error(line);
    t->failed = true;
    return false;
}

// The final header block has arrived: what SendRequest checks between
// sending and reading the body, then the start of the read.
bool OnResponseArrived(Transfer* t)
{
    Logger* log = Logger::getHandle();
    // A final answer without a length is read whole.
    if (!t->lengthAnnounced) {
        log->Message("error HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH");
        log->Error("ERROR_HTTP_HEADER_NOT_FOUND");
    }
    // Every HTTPS answer: the server's certificate of this connection must
    // convert. Only the probe keeps it, with the whole chain; for the other
    // modes the rest of the chain is not decoded.
    if (t->https) {
        log->Debug("Read SSL server cert");
        curl_certinfo* info = nullptr;
        const CURLcode code = curl_easy_getinfo(t->curl, CURLINFO_CERTINFO, &info);
        if (code != CURLE_OK)
            return FailStep(t, {"InternetQueryOption INTERNET_OPTION_SECURITY_CERTIFICATE error", CurlErrorName(code)});
        const bool wholeChain = t->chain != nullptr;
        std::vector<std::vector<unsigned char>> chain;
        for (int i = 0; info != nullptr && i < info->num_of_certs && (wholeChain || chain.empty()); ++i)
            for (curl_slist* entry = info->certinfo[i]; entry != nullptr; entry = entry->next)
                if (std::strncmp(entry->data, "Cert:", 5) == 0) {
                    const std::string der = PemToDer(entry->data + 5);
                    chain.emplace_back(der.begin(), der.end());
                }
        if (chain.empty() || chain.front().empty())
            return FailStep(t, {"error parsing cert chain context"});
        if (t->certificate != nullptr)
            *t->certificate = chain.front();
        if (t->chain != nullptr)
            *t->chain = std::move(chain);
    }
    // The raw header block must fit its buffer.
    if (t->blockLength + 1 > kHeaderBuffer)
        return FailStep(t, {"HttpQueryInfo HTTP_QUERY_STATUS_CODE error", "ERROR_INSUFFICIENT_BUFFER"});
    // DownloadFile's file is made (or emptied) only now, once a response
    // has arrived: an unreachable server leaves an existing file as it was.
    if (t->filePath.size() >= 2 && t->file == nullptr) {
        t->file = std::fopen(t->filePath.c_str(), "wb");
        if (t->file == nullptr)
            return FailStep(t, {"error opening downloadfile"});
    }
    return true;
}

size_t OnHeader(char* line, size_t size, size_t count, void* record)
{
    Transfer* t = static_cast<Transfer*>(record);
    const size_t n = size * count;
    if (StartsNoCase(line, n, "HTTP/")) {
        t->headers.clear();  // a 1xx or proxy block before the final one
        t->blockLength = 0;
        t->lengthAnnounced = false;
        const char* blank = static_cast<const char*>(std::memchr(line, ' ', n));
        t->blockStatus = blank != nullptr ? std::strtol(blank + 1, nullptr, 10) : 0;
        t->blockEnded = false;
    } else if (t->blockEnded) {
        return n;  // a chunked answer's trailer lines are no part of the head
    }
    // The line as the raw headers give it: its text and CR LF.
    size_t text = n;
    if (text > 0 && line[text - 1] == '\n')
        --text;
    if (text > 0 && line[text - 1] == '\r')
        --text;
    t->blockLength = std::min(t->blockLength + text + 2, kHeaderBuffer + 1);
    if (StartsNoCase(line, n, "Content-Length:")) {
        t->lengthAnnounced = true;
        unsigned long long length = 0;
        size_t i = 15;
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        for (; i < n && line[i] >= '0' && line[i] <= '9'; ++i) {
            length = length * 10 + static_cast<unsigned>(line[i] - '0');
            if (length > kMaxResponse)
                break;
        }
        if (length > kMaxResponse) {
            Logger::getHandle()->Error("Content-Size größer als 20MB. Abbruch!");
            t->tooLarge = true;
            return 0;
        }
        t->announced = length;
    }
    // A block past the buffer fails at its end; what it holds is not kept.
    if (t->blockLength <= kHeaderBuffer)
        t->headers.append(line, n);
    if (text == 0)
        t->blockEnded = true;
    if (text == 0 && t->blockStatus >= 200 && !OnResponseArrived(t))
        return 0;
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* record)
{
    Transfer* t = static_cast<Transfer*>(record);
    const size_t n = size * count;
    LogReadProgress("data available: %llu", n);
    LogReadProgress("data read: %llu", n);
    if (t->received == 0 && t->file == nullptr && t->spillAllowed && t->announced >= kSpillFrom) {
        t->spillPath = MakeTempFilePath("");
        t->file = t->spillPath.empty() ? nullptr : std::fopen(t->spillPath.c_str(), "wb");
        if (t->file == nullptr) {
            t->writeFailed = true;
            return 0;
        }
    }
    // Counts every byte, spilled or written to a file too, so a body without
    // a length (chunked) ends at the same limit.
    if (t->received + n > kMaxResponse) {
        Logger::getHandle()->Error("Content-Size größer als 20MB. Abbruch!");
        t->tooLarge = true;
        return 0;
    }
    t->received += n;
    if (t->file != nullptr) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            Logger::getHandle()->Error("error writing downloadfile");
            t->writeFailed = true;
            return 0;
        }
    } else if (t->body != nullptr) {
        t->body->insert(t->body->end(), data, data + n);
    }
    if (t->callback != nullptr &&
        !t->callback(static_cast<int32_t>(std::min<unsigned long long>(t->received, INT32_MAX)),
                     static_cast<int32_t>(std::min<unsigned long long>(t->announced, INT32_MAX)), t->user)) {
        t->stopped = true;
        return 0;
    }
    return n;
}

bool IsLoopbackOrLocal(const std::string& host)
{
    const std::string h = Lower(host);
    return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "[::1]" ||
           h.find('.') == std::string::npos;
}

void LogCurlError(CURLcode code)
{
    Logger::getHandle()->Error(CurlErrorName(code));
}

std::string PemToDer(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (x == nullptr)
        return std::string();
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    std::string out;
    if (length > 0)
        out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// The slot of an SSL_CTX that points at the transfer's "client certificate
// asked" flag.
int ClientCertificateFlagIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called by OpenSSL when the server asks for a client certificate: we have
// none to give; the flag tells SendRequest to send once more.
int OnClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**)
{
    auto* asked = static_cast<bool*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClientCertificateFlagIndex()));
    if (asked != nullptr)
        *asked = true;
    return 0;
}

CURLcode OnSslContext(CURL*, void* context, void* flag)
{
    auto* ctx = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_ex_data(ctx, ClientCertificateFlagIndex(), flag);
    SSL_CTX_set_client_cert_cb(ctx, OnClientCertificateRequest);
    return CURLE_OK;
}

}  // namespace

const char* CurlErrorName(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "ERROR_INTERNET_TIMEOUT";
    case CURLE_URL_MALFORMAT: return "ERROR_INTERNET_INVALID_URL";
    case CURLE_UNSUPPORTED_PROTOCOL: return "ERROR_INTERNET_UNRECOGNIZED_SCHEME";
    case CURLE_COULDNT_RESOLVE_HOST: return "ERROR_INTERNET_NAME_NOT_RESOLVED";
    case CURLE_COULDNT_RESOLVE_PROXY: return "ERROR_INTERNET_PROXY_SERVER_UNREACHABLE";
    case CURLE_COULDNT_CONNECT: return "ERROR_INTERNET_CANNOT_CONNECT";
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return "ERROR_INTERNET_OPERATION_CANCELLED";
    case CURLE_SEND_ERROR: return "ERROR_INTERNET_CONNECTION_ABORTED";
    case CURLE_RECV_ERROR: return "ERROR_INTERNET_CONNECTION_RESET";
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE: return "ERROR_HTTP_INVALID_SERVER_RESPONSE";
    case CURLE_SSL_CONNECT_ERROR: return "ERROR_INTERNET_SECURITY_CHANNEL_ERROR";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "ERROR_INTERNET_SEC_INVALID_CERT";
    case CURLE_SSL_CACERT_BADFILE: return "ERROR_INTERNET_INVALID_CA";
    case CURLE_SSL_CLIENTCERT: return "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED";
    case CURLE_OUT_OF_MEMORY: return "ERROR_INTERNET_OUT_OF_HANDLES";
    default: break;
    }
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "unknown error: %d", static_cast<int>(code));
    return text;
}

std::string WinINET_HTTPClient::PinOf(const X509* certificate)
{
    if (certificate == nullptr)
        return std::string();
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr)
        return std::string();
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return std::string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    std::string encoded;
    Base64Encode(std::vector<unsigned char>(digest, digest + sizeof digest), encoded);
    return "sha256//" + encoded;
}

void WinINET_HTTPClient::SetUrl(const std::string& newUrl)
{
    url = newUrl;
    host.clear();
    port = 80;
    path.clear();
    https = false;
    const std::string lower = Lower(newUrl.substr(0, 8));
    // The HTTP service only: any other scheme fails before connecting.
    schemeAllowed = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
    ParseUrl(newUrl, host, port, path, https, 80, 443);
    if (path.empty())
        path = "/";
}

bool WinINET_HTTPClient::SendRequest(int mode, const std::vector<unsigned char>& data, std::string& header,
                                     std::vector<unsigned char>& body, std::vector<unsigned char>& certificate,
                                     const std::string& filePath, ProgressCallback callback, void* user,
                                     bool spillAllowed, bool& isFile)
{
    Logger* log = Logger::getHandle();
    header.clear();
    body.clear();
    isFile = false;
    if (!schemeAllowed || host.empty()) {
        log->Error("hConnection handle is invalid");
        log->Error("ERROR_INTERNET_UNRECOGNIZED_SCHEME");
        return false;
    }
    // Request headers: the library sets Host and Content-Length, the user
    // agent is ours; a header that could split the request refuses it whole.
    curl_slist* list = nullptr;
    bool refused = false;
    for (const auto& h : headers) {
        const std::string name = Lower(h.first);
        if (name == "host" || name == "content-length" || name == "user-agent")
            continue;
        const bool broken = h.first.empty() || h.first.find_first_of(std::string("\r\n:\0", 4)) != std::string::npos ||
                            h.second.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
        if (broken) {
            log->Error("error HttpAddRequestHeaders");
            log->Error("ERROR_HTTP_INVALID_HEADER");
            refused = true;
            continue;
        }
        list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
    }
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Cache-Control:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listOwner(list, curl_slist_free_all);
    if (refused)
        return false;

    const NetworkSettings& s = settings != nullptr ? *settings : DefaultNetworkSettings;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        log->Error("hInitialize handle is invalid");
        return false;
    }
    CURL* c = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, SERVER_IDENTIFICATION);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // A proxy's answer to CONNECT is no block of the server's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_slist* connectTo = nullptr;
    for (const std::string& entry : HTTPClientConnectTo())
        connectTo = curl_slist_append(connectTo, entry.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectToOwner(connectTo, curl_slist_free_all);
    if (connectTo != nullptr)
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);

    // Server certificates.
    if (https) {
        if (mode == kProbe || !pinnedKey.empty() || host == "127.0.0.1") {
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
            if (mode != kProbe && !pinnedKey.empty())
                curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinnedKey.c_str());
        } else {
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!HTTPClientCAFile().empty())
                curl_easy_setopt(c, CURLOPT_CAINFO, HTTPClientCAFile().c_str());
        }
        // The chain of the connection is read for every HTTPS answer.
        curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    }

    // Proxy: the system's (environment) proxy, one of the settings, or none.
    const std::string* proxyUser = nullptr;
    const std::string* proxyPwd = nullptr;
    if (s.UseSystemProxy) {
        log->Debug("use system proxy");
        if (IsLoopbackOrLocal(host))
            curl_easy_setopt(c, CURLOPT_PROXY, "");
        proxyUser = https ? &s.https_user : &s.http_user;
        proxyPwd = https ? &s.https_pwd : &s.http_pwd;
    } else if (https && s.UseHTTPSProxy) {
        log->Debug("use https proxy");
        curl_easy_setopt(c, CURLOPT_PROXY, (s.https_addr + ":" + std::to_string(s.https_port)).c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        proxyUser = &s.https_user;
        proxyPwd = &s.https_pwd;
    } else if (!https && s.UseHTTPProxy) {
        log->Debug("use http proxy");
        curl_easy_setopt(c, CURLOPT_PROXY, (s.http_addr + ":" + std::to_string(s.http_port)).c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        proxyUser = &s.http_user;
        proxyPwd = &s.http_pwd;
    } else {
        log->Debug("no proxy");
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    // The credentials go to the proxy only, never to the server.
    if (proxyUser != nullptr && !proxyUser->empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser->c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPwd->c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }

    // Timeouts: connect, no data for the receive or send time, and one total
    // deadline for the whole operation (a slow trickle of bytes ends there).
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, TransferConnectLimitMs(s));
    const int idle = std::max(s.ReceiveTimeout, s.SendTimeout);
    if (idle > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, (idle + 999) / 1000)));
    }
    // Within what is left to the request's transfers (TransferLimitMs).
    const long deadlineMs = TransferLimitMs(s);
    const auto started = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, deadlineMs));

    if (mode == kPost || mode == kOcsp) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.empty() ? "" : reinterpret_cast<const char*>(data.data()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    Transfer t;
    t.curl = c;
    t.https = https;
    t.body = &body;
    if (mode == kProbe) {
        t.certificate = &certificate;
        t.chain = &serverChain;
    }
    t.spillAllowed = spillAllowed;
    t.callback = callback;
    t.user = user;
    // DownloadFile's file is made only once a response has arrived.
    t.filePath = filePath;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    // A server that asks for a client certificate (we have none) gets the
    // identical request once more.
    bool clientCertificateAsked = false;
    if (https) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &clientCertificateAsked);
    }
    CURLcode code = CurlPerform(c);
    if (code != CURLE_OK && !t.failed && (code == CURLE_SSL_CLIENTCERT || clientCertificateAsked) &&
        t.received == 0) {
        // The retry runs within what is left of the one deadline.
        const long spentMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        if (spentMs < deadlineMs) {
            log->Message("Retrying server request after request for client certificate");
            t.headers.clear();
            t.blockLength = 0;
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadlineMs - spentMs);
            code = CurlPerform(c);
        }
    }

    if (t.file != nullptr)
        std::fclose(t.file);

    if (code != CURLE_OK) {
        if (!t.tooLarge && !t.failed) {
            log->Error("HttpSendRequest failed");
            LogCurlError(code);
            if (errorBuffer[0] != '\0')
                log->Error(errorBuffer);
        }
        body.clear();  // never a cut-off body
        if (!t.spillPath.empty())
            std::remove(t.spillPath.c_str());
        return false;
    }
    if (t.headers.empty()) {
        log->Error("HttpQueryInfo HTTP_QUERY_STATUS_CODE error -> bufferlen <= 0");
        return false;
    }
    LogReadEnd(t);
    header = t.headers;
    if (!t.spillPath.empty()) {
        body.assign(t.spillPath.begin(), t.spillPath.end());
        isFile = true;
    }
    return true;
}

X509* WinINET_HTTPClient::GetServerCertificate()
{
    if (!https) {
        Logger::getHandle()->Error("GetServerCertificate: no ssl connection return NULL");
        return nullptr;
    }
    std::string header;
    std::vector<unsigned char> body;
    std::vector<unsigned char> certificate;
    bool isFile = false;
    SendRequest(kProbe, {}, header, body, certificate, std::string(), nullptr, nullptr, false, isFile);
    if (certificate.size() < 6)
        return nullptr;
    const unsigned char* p = certificate.data();
    return d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
}

bool WinINET_HTTPClient::Get(std::string& header, std::vector<unsigned char>& body)
{
    LogDebugText("Request", "GET with WinINet");
    std::string block;
    std::vector<unsigned char> certificate;
    bool isFile = false;
    header.clear();
    if (!SendRequest(kGet, {}, block, body, certificate, std::string(), nullptr, nullptr, false, isFile))
        return false;
    header.append(block);
    return true;
}

bool WinINET_HTTPClient::GetWithoutHeaders(std::string& header, std::vector<unsigned char>& body)
{
    return Get(header, body);
}

bool WinINET_HTTPClient::Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile)
{
    LogDebugText("Request", "GET2 with WinINet");
    std::string block;
    std::vector<unsigned char> certificate;
    isFile = false;
    header.clear();
    if (!SendRequest(kGet, {}, block, body, certificate, std::string(), nullptr, nullptr, true, isFile))
        return false;
    header.append(block);
    return true;
}

bool WinINET_HTTPClient::Post(const std::vector<unsigned char>& data, std::string& header,
                              std::vector<unsigned char>& body)
{
    std::string block;
    std::vector<unsigned char> certificate;
    bool isFile = false;
    header.clear();
    if (!SendRequest(kPost, data, block, body, certificate, std::string(), nullptr, nullptr, false, isFile))
        return false;
    header.append(block);
    return true;
}

std::string WinINET_HTTPClient::OcspRequest(const std::string& requestBase64)
{
    LogDebugText("Request (OCSP)", requestBase64);
    std::vector<unsigned char> request;
    Base64Decode(requestBase64, request);
    headers.emplace_back("Content-Type", "application/ocsp-request");
    if (request.empty())
        return std::string();
    std::string block;
    std::vector<unsigned char> body;
    std::vector<unsigned char> certificate;
    bool isFile = false;
    std::string encoded;
    if (SendRequest(kOcsp, request, block, body, certificate, std::string(), nullptr, nullptr, false, isFile) &&
        body.size() > 5) {
        Base64Encode(body, encoded);
        if (!encoded.empty())
            LogDebugText("Response (OCSP)", encoded);
    }
    return encoded;
}

bool WinINET_HTTPClient::DownloadFile(const std::string& filePath, ProgressCallback callback, void* user)
{
    LogDebugText("Request", "Download File with WinINet");
    std::string block;
    std::vector<unsigned char> body;
    std::vector<unsigned char> certificate;
    bool isFile = false;
    return SendRequest(kDownload, {}, block, body, certificate, filePath, callback, user, false, isFile);
}
