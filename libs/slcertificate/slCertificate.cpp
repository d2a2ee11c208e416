/*
 * Wraps one X509 certificate owned through a single pointer and reads its names, serial, digests
 * and extensions as plain strings and byte vectors. Every change of that pointer goes through
 * Replace, which frees the old certificate, and copies are deep: the source is written as DER and
 * read back. The loaders hand Replace whatever they decoded, so once input reaches the decode
 * step, a failed load leaves the object empty. Every getter returns an empty value when no
 * certificate is held. GetDigestType maps the HASH_ ids to digests and loads the legacy provider
 * on demand, and Asn1TimeToTime turns certificate times into seconds since 1970.
 */
#include "libs/slcertificate/slCertificate.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "libs/base64/Base64.h"


namespace Quillon {

namespace {

// Deleter for BioPtr, so a memory or file BIO is freed on every early return.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_new_mem_buf takes an int length, hence the INT32_MAX bound. The X509 returned is new and the
// caller frees it; null means the bytes did not parse.
X509* DecodeDer(const unsigned char* der, size_t length)
{
    if (der == nullptr || length == 0 || length > static_cast<size_t>(INT32_MAX))
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(der, static_cast<int>(length)));
    if (!bio)
        return nullptr;
    return d2i_X509_bio(bio.get(), nullptr);
}

// The deep copy that both the constructors and the copy assignment use. The const_cast is only
// there because i2d_X509_bio takes a non-const pointer.
X509* CopyByDer(const X509* source)
{
    if (source == nullptr)
        return nullptr;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_X509_bio(bio.get(), const_cast<X509*>(source)) != 1)
        return nullptr;
    return d2i_X509_bio(bio.get(), nullptr);
}

// The buffer size caps the text at 1023 characters. A null name or a failed call gives an empty
// string.
std::string NameOneline(const X509_NAME* name)
{
    if (name == nullptr)
        return std::string();
    char buffer[1024];
    buffer[0] = '\0';
    if (X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr)
        return std::string();
    return std::string(buffer);
}

// Eight lowercase hex digits, zero-padded, so a hash of 0x1a2b3 reads "0001a2b3".
std::string NameHash(const X509_NAME* name)
{
    if (name == nullptr)
        return std::string();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
    return std::string(buffer);
}

// An IA5String's text up to its first zero byte.
std::string Ia5Text(const ASN1_IA5STRING* s)
{
    if (s == nullptr || s->data == nullptr || s->length <= 0)
        return std::string();
    const char* data = reinterpret_cast<const char*>(s->data);
    // For the bytes a, b, 0, c, d with length 5, the result is "ab".
    size_t n = strnlen(data, static_cast<size_t>(s->length));
    return std::string(data, n);
}

// True only for a string of at least one byte that holds a zero somewhere within its length.
bool HasEmbeddedZero(const ASN1_STRING* s)
{
    return s != nullptr && s->data != nullptr && s->length > 0 &&
           std::memchr(s->data, 0, static_cast<size_t>(s->length)) != nullptr;
}

// Two decimal digits as atoi reads them (a non-digit ends the number).
int TwoDigits(const char* p)
{
    // For example, "7Z" reads as 7 and "1a" reads as 1.
    int value = 0;
    for (int i = 0; i < 2 && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10 + (p[i] - '0');
    return value;
}

// Same as TwoDigits with four digits: "12ab" reads as 12.
int FourDigits(const char* p)
{
    int value = 0;
    for (int i = 0; i < 4 && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10 + (p[i] - '0');
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March so that the leap day falls last. era is the 400-year cycle,
    // yoe the year within it (0..399), doy the day counted from March, and doe the day within the
    // era. Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080
    // = 719468, which the last line subtracts to give 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// MD4 (and, in some OpenSSL 3 builds, RIPEMD-160) live in the legacy
// provider. Load it once, keeping the default provider available.
void LoadLegacyProvider()
{
    // Loaded for the life of the process; the handle is kept so that the
    // provider stays reachable.
    static std::once_flag once;
    [[maybe_unused]] static OSSL_PROVIDER* volatile legacy = nullptr;
    // The last argument 1 keeps the fallback (default) provider usable. A provider that fails to
    // load is not reported here; it shows up as a failed fetch in GetDigestType.
    std::call_once(once, [] { legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1); });
}

}  // namespace

// Unknown ids return null and leave *length as it was. *length receives the digest size in bytes
// only when a digest is found. The legacy provider is loaded only for MD4 and RIPEMD-160.
const EVP_MD* GetDigestType(int hashAlgorithm, unsigned int* length)
{
    const char* name = nullptr;
    unsigned int size = 0;
    switch (hashAlgorithm) {
    case HASH_SHA1: name = "SHA1"; size = 20; break;
    case HASH_RIPEMD160: name = "RIPEMD160"; size = 20; break;
    case HASH_SHA224: name = "SHA224"; size = 28; break;
    case HASH_SHA256: name = "SHA256"; size = 32; break;
    case HASH_SHA512: name = "SHA512"; size = 64; break;
    case HASH_MD5: name = "MD5"; size = 16; break;
    case HASH_MD4: name = "MD4"; size = 16; break;
    case HASH_SHA384: name = "SHA384"; size = 48; break;
    default: return nullptr;
    }
    if (hashAlgorithm == HASH_MD4 || hashAlgorithm == HASH_RIPEMD160)
        LoadLegacyProvider();
    // The legacy digests are only usable when their provider is loaded; ask
    // for an implementation so that "not available" shows up here.
    EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    if (fetched == nullptr)
        return nullptr;
    // The fetched object only served as a test and is freed at once. The pointer returned by name
    // lookup is not the caller's to free.
    EVP_MD_free(fetched);
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (md != nullptr && length != nullptr)
        *length = size;
    return md;
}

// Only the year, month, day, hour, minute and second are read; a time-zone offset after them is
// not applied. Any unparsable input gives 0.
int64_t Asn1TimeToTime(const ASN1_TIME* time)
{
    if (time == nullptr || time->data == nullptr || time->length < 0)
        return 0;
    char text[32];
    // Zero-filling the buffer lets strlen stop inside it and keeps the reads at text[10] and
    // rest+8 within it.
    std::memset(text, 0, sizeof text);
    // Longer texts cannot be a valid time of a certificate.
    if (static_cast<size_t>(time->length) >= sizeof text)
        return 0;
    std::memcpy(text, time->data, static_cast<size_t>(time->length));
    const size_t len = std::strlen(text);

    int year = 0;
    const char* rest = nullptr;
    bool withSeconds = true;
    if (time->type == V_ASN1_UTCTIME) {
        if (len < 10)
            return 0;
        // Two-digit years below 70 belong to the next century, so 69 becomes 2069 and 70 stays
        // 1970.
        year = TwoDigits(text) + 1900;
        if (year < 1970)
            year += 100;
        rest = text + 2;
        // A zone mark at index 10 means a form without seconds, so the seconds are 0. When the
        // text is exactly 10 characters, text[10] is the zero fill and TwoDigits reads 0 anyway.
        withSeconds = !(text[10] == 'Z' || text[10] == '+' || text[10] == '-');
    } else if (time->type == V_ASN1_GENERALIZEDTIME) {
        // A GeneralizedTime of 12 characters is read as a two-digit year with seconds. Longer ones
        // carry a four-digit year, and at exactly 12 after the year the seconds read as 0 from the
        // zero fill.
        if (len == 12) {
            year = TwoDigits(text) + 1900;
            if (year < 1970)
                year += 100;
            rest = text + 2;
        } else {
            if (len < 12)  // four-digit year plus month, day, hour and minute
                return 0;
            year = FourDigits(text);
            rest = text + 4;
        }
    } else {
        return 0;
    }
    const int month = TwoDigits(rest);
    const int day = TwoDigits(rest + 2);
    const int hour = TwoDigits(rest + 4);
    const int minute = TwoDigits(rest + 6);
    const int second = withSeconds ? TwoDigits(rest + 8) : 0;
    // Only month and day are range-checked; hour, minute and second are used as read.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // For example, day 1 at 01:02:03 gives 86400 + 3600 + 120 + 3 = 90123.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Deep copy; the caller keeps ownership of source. A null source gives an empty certificate.
slCertificate::slCertificate(const X509* source) : m_cert(CopyByDer(source)) {}

slCertificate::slCertificate(const slCertificate& other) : m_cert(CopyByDer(other.m_cert)) {}

slCertificate& slCertificate::operator=(const slCertificate& other)
{
    if (this != &other)
        Replace(CopyByDer(other.m_cert));
    return *this;
}

// Takes over the pointer and leaves other empty, so only one object ever frees it.
slCertificate::slCertificate(slCertificate&& other) noexcept : m_cert(other.m_cert)
{
    other.m_cert = nullptr;
}

slCertificate& slCertificate::operator=(slCertificate&& other) noexcept
{
    if (this != &other) {
        Replace(other.m_cert);
        other.m_cert = nullptr;
    }
    return *this;
}

slCertificate::~slCertificate() { Clear(); }

void slCertificate::Clear() { Replace(nullptr); }

// The only place that frees the held certificate; it adopts cert, which may be null.
void slCertificate::Replace(X509* cert)
{
    if (m_cert != nullptr)
        X509_free(m_cert);
    m_cert = cert;
}

// The first i2d call only measures the size. The second advances p, which is why a separate
// pointer into out is used. A size mismatch empties the result.
std::vector<unsigned char> slCertificate::ToDER() const
{
    std::vector<unsigned char> out;
    if (m_cert == nullptr)
        return out;
    int n = i2d_X509(m_cert, nullptr);
    if (n <= 0)
        return out;
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    if (i2d_X509(m_cert, &p) != n)
        out.clear();
    return out;
}

std::string slCertificate::ToBase64() const
{
    std::vector<unsigned char> der = ToDER();
    if (der.empty())
        return std::string();
    std::string text;
    Base64Encode(der, text);
    return text;
}

// Empty text or text that does not decode returns false and keeps the current certificate. Decoded
// bytes that are not a certificate empty the object.
bool slCertificate::LoadBase64(const std::string& base64)
{
    if (base64.empty())
        return false;
    std::vector<unsigned char> der;
    if (Base64Decode(base64, der) <= 0 || der.empty())
        return false;
    Replace(DecodeDer(der.data(), der.size()));
    return m_cert != nullptr;
}

// Null or empty input returns false without touching the held certificate.
bool slCertificate::LoadDER(const unsigned char* der, size_t length)
{
    if (der == nullptr || length == 0)
        return false;
    Replace(DecodeDer(der, length));
    return m_cert != nullptr;
}

// A file that cannot be opened leaves the object unchanged and reports whether a certificate is
// held. Otherwise PEM is tried first, then the file is reopened and read as raw DER, and when
// neither works the object is emptied.
bool slCertificate::LoadPEMFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return m_cert != nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        f = std::fopen(path.c_str(), "rb");
        if (f != nullptr) {
            cert = d2i_X509_fp(f, nullptr);
            std::fclose(f);
        }
    }
    Replace(cert);
    return m_cert != nullptr;
}

// The BIO closes the file on return. The result is true only when the PEM write succeeds.
bool slCertificate::SavePEMFile(const std::string& path) const
{
    if (m_cert == nullptr)
        return false;
    BioPtr bio(BIO_new_file(path.c_str(), "wb"));
    if (!bio)
        return false;
    return PEM_write_bio_X509(bio.get(), m_cert) == 1;
}

std::string slCertificate::GetSubjectOneline() const
{
    return m_cert ? NameOneline(X509_get_subject_name(m_cert)) : std::string();
}

std::string slCertificate::GetIssuerOneline() const
{
    return m_cert ? NameOneline(X509_get_issuer_name(m_cert)) : std::string();
}

// The issuer in RFC 2253 form. The text BIO_get_mem_data points to belongs to the BIO and is
// copied into the string before the BIO is freed.
std::string slCertificate::GetIssuerRFC2253() const
{
    if (m_cert == nullptr)
        return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return std::string();
    if (X509_NAME_print_ex(bio.get(), X509_get_issuer_name(m_cert), 0, XN_FLAG_RFC2253) < 0)
        return std::string();
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// BN_bn2hex writes uppercase hex, so a serial of 255 gives "0xFF".
std::string slCertificate::GetSerialNumber() const
{
    if (m_cert == nullptr)
        return std::string();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_cert);
    if (serial == nullptr)
        return std::string();
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn == nullptr)
        return std::string();
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    if (hex == nullptr)
        return std::string();
    std::string result = std::string("0x") + hex;
    OPENSSL_free(hex);
    return result;
}

// The digest of the whole encoded certificate. Unlike hashData, this replaces out instead of
// adding to it.
bool slCertificate::GetDigest(std::vector<unsigned char>& out, int hashAlgorithm) const
{
    if (m_cert == nullptr)
        return false;
    const EVP_MD* md = GetDigestType(hashAlgorithm, nullptr);
    if (md == nullptr)
        return false;
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(m_cert, md, buffer, &n) != 1)
        return false;
    out.assign(buffer, buffer + n);
    return true;
}

// Each URI location comes back tagged "ocsp:" or "ca:". Non-URI locations and other access methods
// are skipped, and the decoded extension is freed before returning.
std::vector<std::string> slCertificate::GetAuthorityInfoAccess() const
{
    std::vector<std::string> result;
    if (m_cert == nullptr)
        return result;
    auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(m_cert, NID_info_access, nullptr, nullptr));
    if (aia == nullptr)
        return result;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (ad == nullptr || ad->location == nullptr || ad->location->type != GEN_URI)
            continue;
        const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
        const int method = OBJ_obj2nid(ad->method);
        if (method == NID_ad_OCSP)
            result.push_back("ocsp:" + Ia5Text(uri));
        else if (method == NID_ad_ca_issuers)
            result.push_back("ca:" + Ia5Text(uri));
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return result;
}

// The "ocsp:" entries with their five-character tag removed, so "ocsp:X" becomes "X".
std::vector<std::string> slCertificate::GetOcspUrls() const
{
    std::vector<std::string> result;
    for (const std::string& entry : GetAuthorityInfoAccess())
        if (entry.compare(0, 5, "ocsp:") == 0)
            result.push_back(entry.substr(5));
    return result;
}

// Only distribution points given as a full name list (type 0) are read, and only their URI entries
// are kept.
std::vector<std::string> slCertificate::GetCrlDistributionPoints() const
{
    std::vector<std::string> result;
    if (m_cert == nullptr)
        return result;
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(m_cert, NID_crl_distribution_points, nullptr, nullptr));
    if (points == nullptr)
        return result;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point == nullptr || point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name != nullptr && name->type == GEN_URI)
                result.push_back(Ia5Text(name->d.uniformResourceIdentifier));
        }
    }
    CRL_DIST_POINTS_free(points);
    return result;
}

// DNS entries of the subject alternative name, in extension order; other name types are skipped.
std::vector<std::string> slCertificate::GetSubjectAltNameDNS() const
{
    std::vector<std::string> result;
    if (m_cert == nullptr)
        return result;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(m_cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return result;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name == nullptr || name->type != GEN_DNS)
            continue;
        // A DNS name with an embedded zero byte would read as a different,
        // shorter name; such an entry names no host and is left out.
        if (HasEmbeddedZero(name->d.dNSName))
            continue;
        result.push_back(Ia5Text(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    return result;
}

// Only the first entry with this nid is returned.
std::string slCertificate::GetSubjectEntry(int nid) const
{
    if (m_cert == nullptr)
        return std::string();
    const X509_NAME* name = X509_get_subject_name(m_cert);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return std::string();
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (data == nullptr || data->data == nullptr || data->length <= 0)
        return std::string();
    // The entry's bytes as stored, at most 1023 of them. An embedded zero
    // byte is kept, so the text never compares equal to a shorter name.
    size_t n = static_cast<size_t>(data->length);
    if (n > 1023)
        n = 1023;
    return std::string(reinterpret_cast<const char*>(data->data), n);
}

// OBJ_txt2obj with 0 accepts a dotted OID or a known object name. Unparsable text gives false.
bool slCertificate::HasExtension(const std::string& oid) const
{
    if (m_cert == nullptr || oid.empty())
        return false;
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 0);
    if (obj == nullptr)
        return false;
    const bool found = X509_get_ext_by_OBJ(m_cert, obj, -1) >= 0;
    ASN1_OBJECT_free(obj);
    return found;
}

// Eight-hex-digit hash of the subject name, formatted by NameHash.
std::string slCertificate::GetSubjectHash() const
{
    return m_cert ? NameHash(X509_get_subject_name(m_cert)) : std::string();
}

std::string slCertificate::GetIssuerHash() const
{
    return m_cert ? NameHash(X509_get_issuer_name(m_cert)) : std::string();
}

}  // namespace Quillon
