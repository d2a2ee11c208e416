#include "securityLayer/certnet/LocalCa.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "platform/FileIo.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"

// The order matches the LocalCaFile enum, so files[i] in EnsureLocalCertificates gets the file
// name for enum value i.
const std::array<const char*, 6> kLocalCaFileNames = {"cacert.crt", "cacert.pem",  "public.crt",
                                                      "public.pem", "private.pem", "keyandcert.pem"};
const char* const kLocalCaName = "Quillon BKU (sha256)";

namespace {

// All 17 characters of this string are the prefix that IsServerCertificateUsable requires in a
// kept certificate's organizational unit.
constexpr const char* kServerUnit = "BKU Zertifikat V7";

// Deleters for unique_ptr, so every early return in the builders below frees what was allocated so
// far.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Atomic because NewKey loads it both on the calling thread and on the key thread. Each call reads
// the maker that is current at that moment.
std::atomic<LocalCaKeyMaker> g_keyMaker{NewLocalCaKey};

KeyPtr NewKey() { return KeyPtr(g_keyMaker.load()()); }

// A plain function pointer that can be handed to the thread starter. The receiver of the future
// owns the key, and GenerateLocalCertificates wraps it in a KeyPtr.
EVP_PKEY* NewKeyReleased() { return NewKey().release(); }

// With std::launch::async, std::async throws std::system_error when no thread can be started.
// GenerateLocalCertificates catches that.
std::future<EVP_PKEY*> StartKeyThread(LocalCaKeyMaker make) { return std::async(std::launch::async, make); }

std::atomic<LocalCaKeyThread> g_keyThread{StartKeyThread};

// Mem-BIO data is not NUL-terminated, so the string is built from the returned length. A length of
// zero or less gives an empty string.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string CertificatePem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return std::string();
    return BioText(bio.get());
}

// Written without a cipher or passphrase, so the key PEM is in clear text. An empty result means
// failure for every caller.
std::string KeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::string();
    return BioText(bio.get());
}

// Returns only the first certificate in the file, or null for a missing, empty or unparsable file.
// The error queue is cleared so that a failed parse does not show up in later OpenSSL error
// checks.
X509Ptr ReadCertificatePem(const std::string& path)
{
    std::string text;
    if (!platform::ReadWholeFile(path, text) || text.empty())
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return certificate;
}

KeyPtr ReadKeyPem(const std::string& path)
{
    std::string text;
    if (!platform::ReadWholeFile(path, text) || text.empty())
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

bool AddNameEntry(X509_NAME* name, int nid, int type, const std::string& value)
{
    return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

// Version value 2 is X.509 v3. notBefore is now and notAfter is now plus kLocalCaLifetime seconds,
// with both taken from the same now.
bool SetSerialAndValidity(X509* certificate, uint64_t serial)
{
    ASN1_INTEGER* number = X509_get_serialNumber(certificate);
    time_t now = std::time(nullptr);
    return X509_set_version(certificate, 2) == 1 && ASN1_INTEGER_set_uint64(number, serial) == 1 &&
           X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kLocalCaLifetime, &now) != nullptr;
}

}  // namespace

// Retries until RAND_bytes succeeds. The mask clears the top bit so the serial is positive as a
// signed 64-bit number, and zero is drawn again. For example, 0x8000000000000001 becomes 1.
uint64_t RandomSerial()
{
    for (;;) {
        uint64_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            continue;
        value &= 0x7fffffffffffffffULL;
        if (value != 0)
            return value;
    }
}

// The exponent and context are freed on every path. On any failed step, a partly made key is
// freed, the error queue is cleared and null is returned.
EVP_PKEY* NewLocalCaKey()
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM* exponent = BN_new();
    EVP_PKEY* key = nullptr;
    const bool ok = context != nullptr && exponent != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
                    EVP_PKEY_keygen_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(context, kLocalCaKeyBits) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) == 1 &&
                    EVP_PKEY_keygen(context, &key) == 1;
    BN_free(exponent);
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// Null puts back the default, so the atomics never hold null and NewKey and
// GenerateLocalCertificates call them without a check.
void SetLocalCaKeyMaker(LocalCaKeyMaker maker) { g_keyMaker.store(maker != nullptr ? maker : NewLocalCaKey); }

void SetLocalCaKeyThread(LocalCaKeyThread start) { g_keyThread.store(start != nullptr ? start : StartKeyThread); }

// The issuer is set in the context so that the extension can be built against the issuer's
// certificate. It returns false when OpenSSL rejects the value string or the extension cannot be
// added.
bool AddCertificateExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    const bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

namespace {

// The CA certificate of the table for a key made beforehand.
bool MakeCaCertificate(uint64_t serial, KeyPtr caKey, X509*& certificate, EVP_PKEY*& key)
{
    // Outputs are nulled first so a false return leaves them null. caKey is taken by value, so it
    // is freed on any failed step.
    certificate = nullptr;
    key = nullptr;
    X509Ptr ca(X509_new());
    if (!caKey || !ca || !SetSerialAndValidity(ca.get(), serial) || X509_set_pubkey(ca.get(), caKey.get()) != 1)
        return false;
    // The issuer name is set to the CA's own subject, and below it is signed with its own key,
    // which makes it self-signed.
    X509_NAME* name = X509_get_subject_name(ca.get());
    if (!AddNameEntry(name, NID_countryName, V_ASN1_PRINTABLESTRING, "AT") ||
        !AddNameEntry(name, NID_commonName, V_ASN1_PRINTABLESTRING, kLocalCaName) ||
        !AddNameEntry(name, NID_serialNumber, V_ASN1_PRINTABLESTRING, RandomToken()) ||
        X509_set_issuer_name(ca.get(), name) != 1)
        return false;
    // A critical CA:TRUE with keyCertSign is what lets this certificate sign the server
    // certificate.
    if (!AddCertificateExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddCertificateExtension(ca.get(), ca.get(), NID_key_usage,
                                 "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign"))
        return false;
    if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0)
        return false;
    // Ownership passes to the caller only after signing succeeded.
    certificate = ca.release();
    key = caKey.release();
    return true;
}

// The server certificate of the table for a key made beforehand.
bool MakeServerCertificate(X509* caCertificate, EVP_PKEY* caKey, uint64_t serial, KeyPtr serverKey,
                           X509*& certificate, EVP_PKEY*& key)
{
    certificate = nullptr;
    key = nullptr;
    // Checked before the server key is used. The by-value serverKey is freed on this return.
    if (caCertificate == nullptr || caKey == nullptr)
        return false;
    X509Ptr server(X509_new());
    if (!serverKey || !server || !SetSerialAndValidity(server.get(), serial) ||
        X509_set_pubkey(server.get(), serverKey.get()) != 1)
        return false;
    X509_NAME* name = X509_get_subject_name(server.get());
    if (!AddNameEntry(name, NID_countryName, V_ASN1_UTF8STRING, "AT") ||
        !AddNameEntry(name, NID_commonName, V_ASN1_UTF8STRING, "127.0.0.1") ||
        !AddNameEntry(name, NID_organizationalUnitName, V_ASN1_UTF8STRING, kServerUnit) ||
        !AddNameEntry(name, NID_serialNumber, V_ASN1_PRINTABLESTRING, RandomToken()) ||
        X509_set_issuer_name(server.get(), X509_get_subject_name(caCertificate)) != 1)
        return false;
    // The subject alternative names cover the IP address and localhost, besides the common name
    // 127.0.0.1.
    if (!AddCertificateExtension(server.get(), caCertificate, NID_basic_constraints, "CA:FALSE") ||
        !AddCertificateExtension(server.get(), caCertificate, NID_key_usage,
                                 "critical,digitalSignature,keyEncipherment") ||
        !AddCertificateExtension(server.get(), caCertificate, NID_ext_key_usage,
                                 "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2") ||
        !AddCertificateExtension(server.get(), caCertificate, NID_subject_alt_name,
                                 "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1"))
        return false;
    // Signed with the CA's key, which LocalCaSetConsistent later checks with X509_verify against
    // the CA certificate's public key.
    if (X509_sign(server.get(), caKey, EVP_sha256()) <= 0)
        return false;
    certificate = server.release();
    key = serverKey.release();
    return true;
}

}  // namespace

bool GenerateCaCertificate(uint64_t serial, X509*& certificate, EVP_PKEY*& key)
{
    return MakeCaCertificate(serial, NewKey(), certificate, key);
}

bool GenerateServerCertificate(X509* caCertificate, EVP_PKEY* caKey, uint64_t serial, X509*& certificate,
                               EVP_PKEY*& key)
{
    certificate = nullptr;
    key = nullptr;
    // Checked before NewKey so that no key is made when there is no CA.
    if (caCertificate == nullptr || caKey == nullptr)
        return false;
    return MakeServerCertificate(caCertificate, caKey, serial, NewKey(), certificate, key);
}

bool WriteCertificateDER(const std::string& path, X509* certificate)
{
    unsigned char* der = nullptr;
    // i2d_X509 allocates der, which is freed after the write whether or not the write succeeded.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return false;
    const bool ok = platform::ReplaceFileAtomically(path, std::string(reinterpret_cast<char*>(der), length));
    OPENSSL_free(der);
    return ok;
}

bool WriteCertificatePEM(const std::string& path, X509* certificate)
{
    const std::string pem = CertificatePem(certificate);
    return !pem.empty() && platform::ReplaceFileAtomically(path, pem);
}

bool WritePrivateKeyPEM(const std::string& path, EVP_PKEY* key)
{
    const std::string pem = KeyPem(key);
    return !pem.empty() && platform::ReplaceFileAtomically(path, pem);
}

bool WriteKeyAndCertificateFile(const std::string& outputPath, X509* certificate, EVP_PKEY* key)
{
    const std::string certificateText = CertificatePem(certificate);
    const std::string keyText = KeyPem(key);
    if (certificateText.empty() || keyText.empty())
        return false;
    if (!platform::ReplaceFileAtomically(outputPath, certificateText + keyText))
        return false;
    // Reloading the file into a TLS context checks that both PEM blocks parse and that the key
    // fits the certificate.
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    const bool ok = context != nullptr &&
                    SSL_CTX_use_certificate_file(context, outputPath.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_use_PrivateKey_file(context, outputPath.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_free(context);
    ERR_clear_error();
    if (!ok)
        platform::RemoveFile(outputPath);
    return ok;
}

bool WriteKeyAndCertificate(const std::string& certificatePath, const std::string& keyPath,
                            const std::string& outputPath)
{
    X509Ptr certificate = ReadCertificatePem(certificatePath);
    KeyPtr key = ReadKeyPem(keyPath);
    return certificate && key && WriteKeyAndCertificateFile(outputPath, certificate.get(), key.get());
}

bool IsServerCertificateUsable(const std::string& certificatePath, const std::string& keyPath)
{
    X509Ptr certificate = ReadCertificatePem(certificatePath);
    if (!certificate)
        return false;
    // Cheap checks come first and the expiry last. A certificate signed with sha1WithRSAEncryption
    // is never kept.
    if (X509_get_signature_nid(certificate.get()) == NID_sha1WithRSAEncryption)
        return false;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    char unit[128] = {0};
    // Fails when the unit is missing (a negative return) or does not begin with kServerUnit. The
    // 128-byte buffer holds the text truncated and NUL-terminated.
    if (X509_NAME_get_text_by_NID(subject, NID_organizationalUnitName, unit, sizeof unit) < 0 ||
        std::string(unit).compare(0, 17, kServerUnit) != 0)
        return false;
    if (!ReadKeyPem(keyPath))
        return false;
    // X509_cmp_time gives a positive result only when notAfter is later than the limit, and 0 on
    // error. Example: 11 days left is above the 10-day limit, so the file is kept; 9 days left
    // fails the rule.
    time_t limit = std::time(nullptr) + kLocalCaRenewBefore;
    const int order = X509_cmp_time(X509_get0_notAfter(certificate.get()), &limit);
    return order > 0;
}

namespace {

// The rest of the keep rule: both CA files hold the same certificate, which
// issued and signed public.pem, and private.pem is the key of public.pem.
bool LocalCaSetConsistent(const LocalCaPaths& paths)
{
    X509Ptr ca = ReadCertificatePem(paths[kCaCertPem]);
    X509Ptr server = ReadCertificatePem(paths[kPublicPem]);
    KeyPtr key = ReadKeyPem(paths[kPrivatePem]);
    std::string caDer;
    if (!ca || !server || !key || !platform::ReadWholeFile(paths[kCaCertCrt], caDer) || caDer.empty())
        return false;
    // The CA's .crt file is DER, so it is decoded separately and must match the PEM copy exactly
    // (X509_cmp is 0).
    const unsigned char* p = reinterpret_cast<const unsigned char*>(caDer.data());
    X509Ptr caFromDer(d2i_X509(nullptr, &p, static_cast<long>(caDer.size())));
    // get0 borrows the key from ca, so it is not freed here.
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    const bool ok = caFromDer && X509_cmp(ca.get(), caFromDer.get()) == 0 &&
                    X509_check_issued(ca.get(), server.get()) == X509_V_OK && caKey != nullptr &&
                    X509_verify(server.get(), caKey) == 1 && X509_check_private_key(server.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

bool GenerateLocalCertificates(const LocalCaPaths& paths)
{
    const uint64_t caSerial = RandomSerial();
    uint64_t serverSerial = RandomSerial();
    // Drawn again until the two serials differ.
    while (serverSerial == caSerial)
        serverSerial = RandomSerial();

    // Making a 4096-bit key takes seconds: the server's key is made on a
    // thread of its own while this one makes the CA's, so a first start
    // waits for the slower of the two and not for their sum.
    std::future<EVP_PKEY*> serverKeyFuture;
    try {
        // When the starter throws, serverKeyFuture stays invalid and beside is false.
        serverKeyFuture = g_keyThread.load()(NewKeyReleased);
    } catch (const std::exception&) {
        // no thread to be had: one after the other
    }
    const bool beside = serverKeyFuture.valid();
    X509* caRaw = nullptr;
    EVP_PKEY* caKeyRaw = nullptr;
    const bool caMade = MakeCaCertificate(caSerial, NewKey(), caRaw, caKeyRaw);
    // get() waits for the key thread before any return, so the thread never outlives this call. If
    // the CA failed, the KeyPtr frees the server key.
    KeyPtr serverKeyMade(beside ? serverKeyFuture.get() : nullptr);
    // Once the CA's key or certificate fails, nothing further is made.
    if (!caMade)
        return false;
    X509Ptr ca(caRaw);
    KeyPtr caKey(caKeyRaw);
    if (!beside)
        serverKeyMade = NewKey();
    X509* serverRaw = nullptr;
    EVP_PKEY* serverKeyRaw = nullptr;
    if (!MakeServerCertificate(ca.get(), caKey.get(), serverSerial, std::move(serverKeyMade), serverRaw,
                               serverKeyRaw))
        return false;
    X509Ptr server(serverRaw);
    KeyPtr serverKey(serverKeyRaw);

    // The && chain stops at the first failed write. The combined file comes last because writing
    // it also validates and may remove it.
    return WriteCertificateDER(paths[kCaCertCrt], ca.get()) && WriteCertificatePEM(paths[kCaCertPem], ca.get()) &&
           WriteCertificateDER(paths[kPublicCrt], server.get()) &&
           WriteCertificatePEM(paths[kPublicPem], server.get()) &&
           WritePrivateKeyPEM(paths[kPrivatePem], serverKey.get()) &&
           WriteKeyAndCertificateFile(paths[kKeyAndCertPem], server.get(), serverKey.get());
}

bool EnsureLocalCertificates()
{
    Logger* log = Logger::getHandle();
    Paths* paths = Paths::getHandle();
    LocalCaPaths files;
    for (size_t i = 0; i < files.size(); ++i)
        files[i] = paths->GetCertFile(kLocalCaFileNames[i]);

    // Short-circuit order means each check runs only if the earlier ones passed. A missing
    // combined file is rebuilt from public.pem and private.pem, and the last PathExists confirms
    // it is present.
    const bool keep = platform::CanOpenForReading(files[kPrivatePem]) &&
                      IsServerCertificateUsable(files[kPublicPem], files[kPrivatePem]) &&
                      LocalCaSetConsistent(files) &&
                      (platform::PathExists(files[kKeyAndCertPem]) ||
                       WriteKeyAndCertificate(files[kPublicPem], files[kPrivatePem], files[kKeyAndCertPem])) &&
                      platform::PathExists(files[kKeyAndCertPem]);
    if (keep) {
        log->Message("CA Zertifikate noch gültig");
        return true;
    }

    // All six files are removed so that no file of the old set remains beside a new CA.
    for (const LocalCaFile file : {kPublicPem, kPrivatePem, kCaCertPem, kPublicCrt, kCaCertCrt, kKeyAndCertPem})
        platform::RemoveFile(files[file]);
    // Calls with false, made because the old CA these records refer to is being replaced.
    SetCertstoreMicrosoft(false, true);
    SetCertstoreMicrosoft(false, false);
    SetCertstoreOpera(false);
    SetCertstoreFirefox(false);
    log->Error("Die Zertifikate sind nicht mehr gültig oder noch nicht erzeugt!");

    // The private folder is created (0700) before generation. Success needs both the folder and
    // all six writes.
    if (platform::MakePrivateFolder(paths->GetCertsDir(), 0700) && GenerateLocalCertificates(files)) {
        log->Message("Zertifikate erfolgreich erzeugt");
        return true;
    }
    log->Error("Fehler beim Erzeugen der CA- und SSL-Zertifikate");
    return false;
}
