/*
 * Decides whether a certificate is valid, revoked, expired or undetermined, and caches the answer
 * under the SHA-256 of its DER in the process-wide VerifiedStore. A fresh cached valid answer only
 * rechecks the validity period; any other case runs VerifyAfresh. VerifyAfresh checks the chain
 * through slCertificateStore, then the period, then OCSP, then the CRL distribution points.
 * Downloads use the application's URI hook or else libcurl, and OCSP uses the OCSP hook or else
 * OpenSSL's HTTP client. The hooks, the timeout and the cache are file-scope state, and every time
 * check reads slCertNow.
 */
#include "libs/slcertificatestore/slcertverify.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/sha.h>

#include "libs/base64/Base64.h"

namespace Quillon {

namespace {

// Null hooks select the library's own network code; a set hook is read on every download or OCSP
// request.
UriDownloadHook g_uriHook = nullptr;
OcspNetworkHook g_ocspHook = nullptr;
// Seconds allowed for the whole OCSP exchange of SendOverTcp. SetOcspConnectionTimeout restores
// kOcspConnectionTimeout for zero or negative values.
int g_ocspTimeout = kOcspConnectionTimeout;
VerifiedStore* g_verified = nullptr;

struct OcspRequestFree { void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); } };
struct OcspResponseFree { void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); } };
struct OcspBasicFree { void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); } };
struct CrlFree { void operator()(X509_CRL* p) const { X509_CRL_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free_all(p); } };
struct CurlFree { void operator()(CURL* p) const { curl_easy_cleanup(p); } };

std::string HashText(unsigned long hash)
{
    char text[16];
    // Masks the hash to 32 bits so that a 64-bit unsigned long still prints as exactly eight
    // lower-case hex digits, the form of the store's keys.
    std::snprintf(text, sizeof text, "%08lx", hash & 0xffffffffUL);
    return text;
}

std::string NameHash(const X509_NAME* name)
{
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok ? HashText(hash) : std::string();
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && StartsWithNoCase(a, b.c_str());
}

// X509_cmp_time against the library clock moved by offset seconds:
// -1 the time is earlier than or equal to it, 1 later, 0 not comparable.
int CompareWithNow(const ASN1_TIME* when, int64_t offset = 0)
{
    if (when == nullptr)
        return 0;
    // The offset shifts the reference time, not the compared time; CheckOcsp uses it to widen its
    // freshness window.
    time_t now = static_cast<time_t>(slCertNow() + offset);
    return X509_cmp_time(when, &now);
}

struct Download {
    std::string bytes;
    bool tooLarge = false;
};

size_t CollectBytes(char* data, size_t size, size_t count, void* user)
{
    Download* download = static_cast<Download*>(user);
    const size_t n = size * count;
    // Returning fewer bytes than offered makes libcurl stop with a write error. tooLarge lets
    // DownloadUri log the size limit instead of that error.
    if (download->bytes.size() + n > kMaxDownloadBytes) {
        download->tooLarge = true;
        return 0;
    }
    download->bytes.append(data, n);
    return n;
}

std::string TrimLine(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

}  // namespace

void SetUriDownloadHook(UriDownloadHook hook) { g_uriHook = hook; }
void SetOcspNetworkHook(OcspNetworkHook hook) { g_ocspHook = hook; }
void SetOcspConnectionTimeout(int seconds) { g_ocspTimeout = seconds > 0 ? seconds : kOcspConnectionTimeout; }

// ---------------------------------------------------------------- VerifiedStore

VerifiedStore* VerifiedStore::getHandle()
{
    if (g_verified == nullptr)
        g_verified = new VerifiedStore();
    return g_verified;
}

std::string VerifiedStore::KeyOf(const slCertificate& certificate)
{
    // Lower-case hex of the SHA-256 of the DER encoding, giving 64 characters. Equal certificate
    // bytes give the same key, whichever object holds them.
    const std::vector<unsigned char> der = certificate.ToDER();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : digest) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

int VerifiedStore::Find(const std::string& key) const
{
    Entry entry;
    if (!Lookup(key, entry))
        return CERT_UNDETERMINED;
    // An entry older than kVerifiedLifetime counts as absent, as does one stamped later than the
    // current library clock (a clock moved back).
    const int64_t age = slCertNow() - entry.time;
    if (age < 0 || age > kVerifiedLifetime)
        return CERT_UNDETERMINED;
    return entry.status;
}

bool VerifiedStore::Lookup(const std::string& key, Entry& entry) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return false;
    // Lookup ignores age, so VerifyCertificate still sees an earlier revocation that Find no
    // longer reports.
    entry = found->second;
    return true;
}

void VerifiedStore::Add(const std::string& key, int status)
{
    Entry& entry = m_entries[key];
    entry.status = status;
    entry.time = slCertNow();
}

void VerifiedStore::Clear() { m_entries.clear(); }

// ---------------------------------------------------------------- VerifyCertificate

namespace {

// The status for a CertValidity result other than 0, with its log line.
int StatusOfValidity(int validity)
{
    switch (validity) {
    case 1:
        slCertLogError("not yet valid");
        return CERT_NOT_YET_VALID;
    case 2:
        slCertLogError("certificate expired");
        return CERT_EXPIRED;
    default:
        slCertLogError("validity period could not be checked");
        return CERT_UNDETERMINED;
    }
}

int VerifyAfresh(const slCertificate& certificate)
{
    slCertLogMessage("load from VerifiedStore -> status:nok -> start verify");
    slCertificateStore* store = slCertificateStore::getHandle();
    slCertificateChain chain;
    // A certificate without a chain to a self-issued root in the store is rejected before any time
    // or revocation check.
    if (!store->BuildChain(certificate, chain)) {
        slCertLogError("error verify chain");
        return CERT_NO_CHAIN;
    }
    const int validity = CertValidity(certificate);
    if (validity != 0)
        return StatusOfValidity(validity);

    // OCSP decides first: good (1) or revoked (0) ends the check. Unknown (2), error (3), no OCSP
    // URL (4) and no issuer (5) fall through to the CRLs.
    const int ocsp = CheckOcsp(certificate);
    switch (ocsp) {
    case 0:
        slCertLogError("ocsp: certificate revoked");
        return CERT_REVOKED;
    case 1:
        slCertLogMessage("ocsp: verify ok");
        return CERT_VALID;
    case 2: slCertLogError("ocsp: certificate status unknown"); break;
    case 3: slCertLogError("ocsp: internal error"); break;
    case 4: slCertLogError("ocsp: no ocsp in certificate"); break;
    default: slCertLogError("ocsp: no isuser"); break;
    }

    // CRL codes: 0 revoked, 1 checked and not listed, 2 no distribution point, 3 download failed,
    // 4 issuer or signature refused, 5 lastUpdate unreadable, 6 lastUpdate in the future, 7
    // nextUpdate missing or unreadable, 8 CRL expired.
    const int crl = CheckCrl(certificate);
    switch (crl) {
    case 0:
        slCertLogError("crl: certificate revoked");
        return CERT_REVOKED;
    case 1:
        slCertLogMessage("crl: verify ok");
        return CERT_VALID;
    case 2: slCertLogError("crl: no dp"); break;
    case 3: slCertLogError("crl: error download"); break;
    case 4: slCertLogError("crl: error sig verify"); break;
    case 5: slCertLogError("crl: invalid last update"); break;
    case 6: slCertLogError("crl: not yet valid"); break;
    case 7: slCertLogError("crl: invalid next update"); break;
    default: slCertLogError("crl: has expired"); break;
    }
    // Only a certificate naming neither an OCSP responder nor a CRL distribution point is accepted
    // without a revocation answer. For example, OCSP 3 with CRL 2 stays undetermined.
    if (ocsp == 4 && crl == 2) {
        slCertLogMessage("no ocsp and no crl dp point -> so its valid");
        return CERT_VALID;
    }
    slCertLogMessage("verify not ok and not finished -> unknown status");
    return CERT_UNDETERMINED;
}

}  // namespace

int VerifyCertificate(const slCertificate* certificate)
{
    slCertLogMessage("VerifyCertificate");
    if (certificate == nullptr || certificate->IsEmpty())
        return CERT_UNDETERMINED;
    VerifiedStore* verified = VerifiedStore::getHandle();
    const std::string key = VerifiedStore::KeyOf(*certificate);

    int status;
    // Only a fresh cached valid answer is reused. Cached revoked, expired or undetermined answers
    // are checked again from scratch.
    if (verified->Find(key) == CERT_VALID) {
        slCertLogMessage("load from VerifiedStore -> status:ok");
        // The validity period is checked on every call: a certificate that
        // expires while it is in regular use is not kept valid by the cache.
        const int validity = CertValidity(*certificate);
        status = validity == 0 ? CERT_VALID : StatusOfValidity(validity);
    } else {
        status = VerifyAfresh(*certificate);
    }

    // A revocation found earlier stands until a later check finds the
    // certificate valid again; an undetermined answer does not undo it.
    VerifiedStore::Entry earlier;
    if (status != CERT_VALID && verified->Lookup(key, earlier) && earlier.status == CERT_REVOKED) {
        slCertLogMessage("revoked earlier -> status stays revoked");
        status = CERT_REVOKED;
    }
    // Every call stores its final status with the current time, so a revalidated certificate
    // restarts its cache lifetime.
    verified->Add(key, status);
    return status;
}

int CertValidity(const slCertificate& certificate)
{
    // Works on a copy. A certificate whose copy comes out empty gives 3: the period cannot be
    // checked.
    slCertificate copy(certificate);
    if (copy.IsEmpty()) {
        slCertLogError("error get copy of x509 certificate");
        return 3;
    }
    X509* cert = copy.GetX509();
    slCertLogDebug("CertValidity:");
    for (int i = 0; i < 2; ++i) {
        const ASN1_TIME* t = i == 0 ? X509_get0_notBefore(cert) : X509_get0_notAfter(cert);
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        std::string printed;
        if (bio && ASN1_TIME_print(bio.get(), t) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(bio.get(), &data);
            if (n > 0)
                printed.assign(data, static_cast<size_t>(n));
        }
        slCertLogDebug((i == 0 ? "ValidFrom: " : "ValidTo: ") + printed);
    }
    // Codes: 0 within the period, 1 notBefore later than now, 2 notAfter earlier than or equal to
    // now, 3 a bound that cannot be compared. Example: a notAfter exactly equal to the clock gives
    // 2, while a notBefore equal to it passes.
    const int from = CompareWithNow(X509_get0_notBefore(cert));
    if (from == 0)
        return 3;
    if (from > 0)
        return 1;
    const int to = CompareWithNow(X509_get0_notAfter(cert));
    if (to == 0)
        return 3;
    if (to < 0)
        return 2;
    return 0;
}

// ---------------------------------------------------------------- CRLs

int CheckCrl(const slCertificate& certificate)
{
    // A certificate with no distribution point at all gives 2, the code VerifyAfresh pairs with
    // OCSP's 4.
    const std::vector<std::string> points = certificate.GetCrlDistributionPoints();
    if (points.empty())
        return 2;
    slCertLogDebug("LDAP DP:");
    for (const std::string& uri : points)
        slCertLogDebug(uri);

    X509* cert = certificate.GetX509();
    int problem = 1;
    // The points are tried in order. A failed download returns 3 at once, and a listing in a
    // verified, current CRL returns 0. Any other failure is remembered in problem and the next
    // point is tried. The result is the code of the last point that failed, or 1 when every point
    // gave a verified, current CRL without the certificate.
    for (const std::string& uri : points) {
        std::unique_ptr<X509_CRL, CrlFree> crl(DownloadCrl(uri));
        if (!crl)
            return 3;
        slCertificateStore::getHandle();
        // A CRL speaks only for the certificates of its own issuer.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) {
            slCertLogError("crl: issuer of the crl is not the issuer of the certificate");
            problem = 4;
            continue;
        }
        if (!VerifyCrl(crl.get())) {
            problem = 4;
            continue;
        }
        // lastUpdate must not be later than now: an unreadable time gives 5, a CRL from the future
        // gives 6.
        const int last = CompareWithNow(X509_CRL_get0_lastUpdate(crl.get()));
        if (last == 0) {
            problem = 5;
            continue;
        }
        if (last > 0) {
            problem = 6;
            continue;
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
        // A CRL without nextUpdate is treated like one with an unreadable nextUpdate (7). A
        // nextUpdate earlier than or equal to now means the CRL has expired (8).
        const int nextCmp = next == nullptr ? 0 : CompareWithNow(next);
        if (nextCmp == 0) {
            problem = 7;
            continue;
        }
        if (nextCmp < 0) {
            problem = 8;
            continue;
        }
        X509_REVOKED* entry = nullptr;
        // 2 is an entry with the reason removeFromCRL: not revoked.
        if (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(cert)) == 1)
            return 0;  // a verified, current CRL listing the certificate decides
    }
    return problem;
}

bool VerifyCrl(X509_CRL* crl)
{
    if (crl == nullptr)
        return false;
    slCertificateStore* store = slCertificateStore::getHandle();
    // Signer candidates are the store certificates whose subject-name hash equals that of the
    // CRL's issuer name.
    const slCertificateList* candidates = store->FindCertBySKI(NameHash(X509_CRL_get_issuer(crl)));
    if (candidates == nullptr)
        return false;
    // A candidate must verify the CRL signature with its public key and also have a chain to a
    // root in the store. The first such candidate accepts the CRL.
    for (const slCertificate& candidate : *candidates) {
        EVP_PKEY* key = X509_get0_pubkey(candidate.GetX509());
        if (key == nullptr || X509_CRL_verify(crl, key) != 1)
            continue;
        slCertificateChain chain;
        if (store->BuildChain(candidate, chain))
            return true;
    }
    slCertLogError("VerifyCrl: no chain for signer found");
    return false;
}

X509_CRL* DownloadCrl(const std::string& uri)
{
    const std::string text = DownloadUri(uri);
    if (text.empty())
        return nullptr;
    // Base64 of a DER SEQUENCE with a long-form length begins with "MI", so starting there skips a
    // PEM header or other leading text. If that parse fails, the whole text is tried.
    const size_t start = text.find("MI");
    if (start != std::string::npos) {
        if (X509_CRL* crl = ParseCrl(text.substr(start)))
            return crl;
    }
    return ParseCrl(text);
}

X509_CRL* ParseCrl(const std::string& base64)
{
    std::vector<unsigned char> der;
    if (Base64Decode(base64, der) <= 0 || der.empty())
        return nullptr;
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    return crl;
}

// Reads libcurl's LDAP text form, where only indented lines carry values, as "attr:: Base64" for
// binary or "attr: text". Options such as ";binary" are cut from the attribute, and text values
// are Base64-encoded so every result is Base64. Returns the first certificateRevocationList value,
// else the first non-empty value of any attribute. Example: "\tcertificateRevocationList;binary::
// MIIB" gives "MIIB".
std::string ExtractLdapValue(const std::string& text)
{
    std::string first;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || (line[0] != '\t' && line[0] != ' '))
            continue;  // the "DN: " line and blank lines
        const std::string body = TrimLine(line);
        const size_t colon = body.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        std::string attribute = body.substr(0, colon);
        const size_t option = attribute.find(';');
        if (option != std::string::npos)
            attribute.erase(option);
        std::string value;
        if (colon + 1 < body.size() && body[colon + 1] == ':') {
            value = TrimLine(body.substr(colon + 2));
        } else {
            const std::string raw = TrimLine(body.substr(colon + 1));
            Base64Encode(std::vector<unsigned char>(raw.begin(), raw.end()), value);
        }
        if (value.empty())
            continue;
        if (EqualNoCase(attribute, "certificateRevocationList"))
            return value;
        if (first.empty())
            first = value;
    }
    return first;
}

std::string DownloadUri(const std::string& uri)
{
    // A set hook takes over completely: it receives every URI, whatever its scheme, and its answer
    // is returned unchanged.
    if (g_uriHook != nullptr) {
        slCertLogDebug("using Uri Download Network Function");
        return g_uriHook(uri);
    }
    // Without a hook, only http, https and ldap URIs are fetched, with the scheme matched
    // case-blind; any other scheme gives an empty text.
    if (!StartsWithNoCase(uri, "http://") && !StartsWithNoCase(uri, "https://") && !StartsWithNoCase(uri, "ldap://")) {
        slCertLogError("unsupported uri format for URI download: " + uri);
        return std::string();
    }
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return std::string();
    Download download;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, uri.c_str());
    // Redirects are not followed and libcurl itself accepts only these three schemes. NOSIGNAL
    // keeps libcurl's timeouts off signals; connecting gets 15 s and the whole transfer 60 s.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https,ldap");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectBytes);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        slCertLogError(std::string("DownloadUri: ") + (download.tooLarge ? "content larger than 20 MiB" : error));
        return std::string();
    }
    std::string& bytes = download.bytes;
    if (bytes.compare(0, 4, "DN: ") == 0) {
        // libcurl's text form of an LDAP result: a "DN: " line, then one line
        // per value (tab, attribute, ":: " and Base64 for binary values).
        return ExtractLdapValue(bytes);
    }
    // DER is handed on as Base64; text (Base64 or PEM as the server sent it)
    // unchanged, as the application's download hook does, less one or two
    // line feeds at its end. DER keeps every byte: its last byte may well be
    // a line feed, and what follows the structure is never read.
    if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != 0x30) {
        if (!bytes.empty() && bytes.back() == '\n') {
            bytes.pop_back();
            if (!bytes.empty() && bytes.back() == '\n')
                bytes.pop_back();
        }
        return bytes;
    }
    // Example: a DER CRL starting with byte 0x30 is returned as Base64, the same form the hook and
    // the LDAP path deliver, so DownloadCrl parses all three alike.
    std::string encoded;
    Base64Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()), encoded);
    return encoded;
}

// ---------------------------------------------------------------- OCSP

bool CollectIssuerCertificates(const slCertificate& certificate, slCertificateList& out)
{
    // Walks upward from the certificate's issuer hash with an explicit stack. Every store
    // certificate under a hash is copied to out, and the issuer hash of each non-self-issued one
    // is queued one level deeper. Hashes already expanded and depths from kMaxChainLength on are
    // skipped. No signature is checked here, so out may hold certificates that merely share a name
    // hash. The result is false when some hash had no list, yet out keeps what was found.
    slCertificateStore* store = slCertificateStore::getHandle();
    std::set<std::string> visited;  // subject-name hashes already expanded
    bool ok = true;
    std::vector<std::pair<std::string, size_t>> pending{{certificate.GetIssuerHash(), 0}};
    while (!pending.empty()) {
        const auto [hash, depth] = pending.back();
        pending.pop_back();
        if (depth >= kMaxChainLength || !visited.insert(hash).second)
            continue;
        const slCertificateList* candidates = store->FindCertBySKI(hash);
        if (candidates == nullptr) {
            ok = false;
            continue;
        }
        for (const slCertificate& candidate : *candidates) {
            out.push_back(candidate);
            if (candidate.GetIssuerHash() != candidate.GetSubjectHash())
                pending.emplace_back(candidate.GetIssuerHash(), depth + 1);
        }
    }
    return ok;
}

bool VerifyOCSP(OCSP_BASICRESP* response, OCSP_REQUEST* request)
{
    if (response == nullptr)
        return false;
    // OCSP_check_nonce returns 0 only when both nonces are present and differ. A response without
    // a nonce gives another value and passes here.
    if (request != nullptr && OCSP_check_nonce(request, response) == 0) {
        slCertLogError("VerifyOCSP: ocsp response nonce missmatch");
        return false;
    }
    // Exactly one single response is required, matching the one certificate id CheckOcsp asks
    // about.
    if (OCSP_resp_count(response) != 1) {
        slCertLogError("VerifyOCSP: ocsp response contains more than one single response");
        return false;
    }
    const ASN1_OCTET_STRING* keyId = nullptr;
    const X509_NAME* name = nullptr;
    if (OCSP_resp_get0_id(response, &keyId, &name) != 1) {
        slCertLogError("VerifyOCSP: unknown ocsp responder type");
        return false;
    }
    slCertificateStore* store = slCertificateStore::getHandle();
    slCertificateList candidates;
    // A responder id by name is looked up by its subject-name hash; one by key goes through the
    // SHA-1 key-hash scan of the whole store.
    if (name != nullptr) {
        if (const slCertificateList* found = store->FindCertBySKI(NameHash(name)))
            candidates = *found;
    } else if (keyId != nullptr) {
        candidates = store->FindCertByKeyHash(
            std::vector<unsigned char>(keyId->data, keyId->data + keyId->length));
    } else {
        slCertLogError("VerifyOCSP: unknown ocsp responder type");
        return false;
    }
    if (candidates.empty())
        return false;
    // Each candidate is tried alone: it is offered as the signer, the certificates collected above
    // it form the trust store, and the library clock sets the verification time. With OCSP_NOCHAIN
    // no untrusted certificates join chain building, so everything above the signer must come from
    // that trust store. A candidate OpenSSL accepts must still have a chain in the store.
    for (const slCertificate& candidate : candidates) {
        std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
        std::unique_ptr<X509_STORE, StoreFree> trust(X509_STORE_new());
        if (!untrusted || !trust)
            return false;
        // sk_X509_free releases only the stack, not this certificate, which stays owned by
        // candidate.
        sk_X509_push(untrusted.get(), candidate.GetX509());
        slCertificateList issuers;
        CollectIssuerCertificates(candidate, issuers);
        for (const slCertificate& issuer : issuers)
            X509_STORE_add_cert(trust.get(), issuer.GetX509());
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(trust.get()), static_cast<time_t>(slCertNow()));
        ERR_clear_error();
        if (OCSP_basic_verify(response, untrusted.get(), trust.get(), OCSP_NOCHAIN) != 1)
            continue;
        slCertificateChain chain;
        if (store->BuildChain(candidate, chain))
            return true;
    }
    slCertLogError("VerifyOCSP: no chain for signer found");
    return false;
}

namespace {

OCSP_RESPONSE* SendWithHook(const std::string& url, OCSP_REQUEST* request)
{
    slCertLogDebug("using OCSP Network Function");
    unsigned char* der = nullptr;
    // The request goes to the hook as Base64 of its DER, and the answer comes back the same way.
    // An empty or undecodable answer gives null.
    const int length = i2d_OCSP_REQUEST(request, &der);
    if (length <= 0)
        return nullptr;
    std::string requestText;
    Base64Encode(std::vector<unsigned char>(der, der + length), requestText);
    OPENSSL_free(der);
    const std::string answer = g_ocspHook(url, requestText);
    if (answer.empty())
        return nullptr;
    std::vector<unsigned char> bytes;
    if (Base64Decode(answer, bytes) <= 0)
        return nullptr;
    const unsigned char* p = bytes.data();
    return d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(bytes.size()));
}

OCSP_RESPONSE* SendOverTcp(const std::string& url, OCSP_REQUEST* request)
{
    slCertLogDebug("using OPENSSL Network Function");
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    int tls = 0;
    // The parser allocates host, port and path. Copying them into strings and freeing them at once
    // means no later return leaks them.
    if (OSSL_HTTP_parse_url(url.c_str(), &tls, nullptr, &host, &port, nullptr, &path, nullptr, nullptr) != 1) {
        slCertLogError("error parsing ocsp url");
        return nullptr;
    }
    const std::string hostText = host ? host : "";
    const std::string portText = port ? port : "";
    const std::string pathText = path ? path : "/";
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    if (tls) {
        // The library's own connection is plain TCP; a TLS responder is
        // reached only through the application's OCSP hook.
        slCertLogError("error ocsp url needs tls");
        return nullptr;
    }
    // The request is DER-encoded into a memory BIO that becomes the POST body.
    std::unique_ptr<BIO, BioFree> body(
        ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST), reinterpret_cast<const ASN1_VALUE*>(request)));
    if (!body) {
        slCertLogError("error BIO_new_connect");
        slCertLogError("error BIO_do_connect");
        return nullptr;
    }
    // One deadline for connecting, sending and reading: a responder that
    // accepts and never answers must not hold the verification. The empty
    // proxy keeps the environment's http_proxy out of this connection.
    std::unique_ptr<BIO, BioFree> answer(OSSL_HTTP_transfer(
        nullptr, hostText.c_str(), portText.empty() ? nullptr : portText.c_str(), pathText.c_str(), 0, "", nullptr,
        nullptr, nullptr, nullptr, nullptr, 0, nullptr, "application/ocsp-request", body.get(), nullptr, 1, 0,
        g_ocspTimeout, 0));
    // Null covers a failed connect, send or read within the timeout as well as an HTTP error. The
    // 0 passed as the response-size limit leaves OpenSSL's default in force.
    if (!answer) {
        slCertLogError("error BIO_do_connect");
        return nullptr;
    }
    return d2i_OCSP_RESPONSE_bio(answer.get(), nullptr);
}

}  // namespace

int CheckOcsp(const slCertificate& certificate)
{
    // Codes: 1 good, 0 revoked, 2 unknown, 3 any error, 4 no OCSP URL, 5 no issuer. Only the first
    // URL is asked.
    const std::vector<std::string> urls = certificate.GetOcspUrls();
    if (urls.empty()) {
        slCertLogError("no ocsp in aia found");
        return 4;
    }
    slCertLogDebug("OCSP URLS:");
    for (const std::string& url : urls)
        slCertLogDebug(url);
    slCertificate copy(certificate);
    if (copy.IsEmpty())
        slCertLogError("error get copy of x509 certificate");
    slCertificateStore* store = slCertificateStore::getHandle();
    slCertificateChain chain;
    // Only the direct issuer is needed for the certificate id. A chain that stops before a root
    // still holds it at front, so only whether anything was appended is tested, not BuildChain's
    // result.
    store->BuildChain(certificate, chain);
    if (chain.empty()) {
        slCertLogError("error generating chain");
        return 3;
    }
    if (copy.IsEmpty())
        return 3;
    const slCertificate* issuer = chain.front();
    if (issuer == nullptr || issuer->IsEmpty()) {
        slCertLogError("error getting issuer certificate");
        return 5;
    }

    std::unique_ptr<OCSP_REQUEST, OcspRequestFree> request(OCSP_REQUEST_new());
    if (!request) {
        slCertLogError("error OCSP_REQUEST_new");
        return 3;
    }
    // With a null digest, OCSP_cert_to_id hashes the issuer name and key with SHA-1.
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, copy.GetX509(), issuer->GetX509());
    if (id == nullptr) {
        slCertLogError("error OCSP_cert_to_id");
        return 3;
    }
    if (OCSP_request_add0_id(request.get(), id) == nullptr) {
        OCSP_CERTID_free(id);
        slCertLogError("error OCSP_request_add0_id");
        return 3;
    }
    // id now belongs to the request and lives as long as it.
    if (OCSP_request_add1_nonce(request.get(), nullptr, -1) != 1)
        return 3;

    std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response(
        g_ocspHook != nullptr ? SendWithHook(urls.front(), request.get()) : SendOverTcp(urls.front(), request.get()));
    if (!response) {
        slCertLogError("error response is null");
        return 3;
    }
    if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        slCertLogError("error OCSP_response_status != success");
        return 3;
    }
    // get1 returns a reference of its own, freed by unique_ptr. VerifyOCSP checks the nonce,
    // responder and signature before any status is read.
    std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
    if (!basic || !VerifyOCSP(basic.get(), request.get())) {
        slCertLogError("error verify ocsp response");
        return 3;
    }
    if (OCSP_resp_count(basic.get()) <= 0) {
        slCertLogError("error oscp response does not contain a single_response");
        return 3;
    }
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    if (single == nullptr) {
        slCertLogError("error cannot read return data, single resp");
        return 3;
    }
    int reason = 0;
    ASN1_GENERALIZEDTIME* revoked = nullptr;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    // status is V_OCSP_CERTSTATUS_GOOD, REVOKED or UNKNOWN, and a negative value means the entry
    // could not be read. The time pointers refer into basic and live as long as it does.
    const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    if (status < 0) {
        slCertLogError("error OCSP_single_get0_status failed");
        return 3;
    }
    const OCSP_CERTID* answered = OCSP_SINGLERESP_get0_id(single);
    if (answered == nullptr) {
        slCertLogError("error OCSP_SINGLERESP_get0_id failed");
        return 3;
    }
    ASN1_INTEGER* serial = nullptr;
    if (OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, const_cast<OCSP_CERTID*>(answered)) != 1 ||
        serial == nullptr) {
        slCertLogError("error OCSP_id_get0_info failed");
        return 3;
    }
    if (ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(copy.GetX509())) != 0) {
        slCertLogError("error response serial not equal to request serial");
        return 3;
    }
    // The whole certificate id: hash algorithm, issuer name and key hashes.
    if (OCSP_id_cmp(id, answered) != 0) {
        slCertLogError("error response certificate id not equal to request certificate id");
        return 3;
    }
    // Freshness, with the leeway openssl ocsp allows by default.
    if (thisUpdate == nullptr || CompareWithNow(thisUpdate, kOcspLeeway) >= 0 ||
        (nextUpdate != nullptr && CompareWithNow(nextUpdate, -kOcspLeeway) <= 0)) {
        // thisUpdate must be earlier than now plus kOcspLeeway, and nextUpdate, when present,
        // later than now minus it. A missing thisUpdate, or a time that cannot be compared, also
        // ends here.
        slCertLogError("error ocsp response is not current");
        return 3;
    }
    // Only GOOD and REVOKED decide; UNKNOWN becomes 2, which VerifyAfresh hands on to the CRL
    // check.
    switch (status) {
    case V_OCSP_CERTSTATUS_GOOD: return 1;
    case V_OCSP_CERTSTATUS_REVOKED: return 0;
    default: return 2;
    }
}

}  // namespace Quillon
