/*
 * Builds, once per process, a small PKI for the CMS tests with the openssl command line: a
 * self-signed CA and two signer certificates, one RSA and one EC. The other helpers sign with a
 * key file, walk DER as tag-length-value items, print OIDs and bytes, and check CMS data with
 * openssl cms. TestPki supplies the folder and file paths the others use. OpensslVerify writes its
 * files there under a counter-numbered name.
 */
#include "tests/cms/CmsTestSupport.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/slCertificate.h"

namespace cmstest {

namespace {

// Runs a command and returns its captured output. A nonzero exit throws with the first two
// arguments in the message, so argv needs at least two entries.
std::string Run(const std::vector<std::string>& argv)
{
    std::string out;
    if (cardtest::RunCommand(argv, &out) != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1]);
    return out;
}

// Loads a PEM certificate file and returns its DER bytes.
Bytes PemToDer(const std::string& path)
{
    Quillon::slCertificate certificate;
    certificate.LoadPEMFile(path);
    return certificate.ToDER();
}

// Makes each OpensslVerify call use its own file names in the PKI folder.
int g_counter = 0;

}  // namespace

const Pki& TestPki()
{
    // The lambda runs on the first call only. Its result lives in a function-local static, so
    // later calls get the same paths without running openssl again.
    static const Pki pki = [] {
        Pki p;
        p.dir = cardtest::PrivateRoot() + "/cms-pki";
        // mkdir -p leaves an existing folder in place.
        cardtest::RunCommand({"mkdir", "-p", p.dir});
        const std::string d = p.dir + "/";
        p.caPem = d + "ca.pem";
        Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", p.caPem,
             "-subj", "/C=AT/O=CMS Test/CN=CMS Test CA", "-days", "3650", "-sha256", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        p.rsaKey = d + "rsa.key";
        p.ecKey = d + "ec.key";
        Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p.rsaKey});
        Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p.ecKey});
        // One extension file serves both leaves, making them non-CA certificates for digital
        // signature and non-repudiation.
        const std::string ext = d + "leaf.ext";
        cardtest::WriteFile(ext, std::string("keyUsage=critical,digitalSignature,nonRepudiation\n"
                                             "basicConstraints=CA:FALSE\n"));
        // For each key, a CSR is made and then signed by the CA with a fixed serial and the shared
        // extension file.
        for (const auto& [key, cert, serial, cn] :
             {std::tuple{p.rsaKey, d + "rsa.pem", "0x8123456789ABCDEF01", "RSA Signer"},
              std::tuple{p.ecKey, d + "ec.pem", "0x80FEDCBA9876543210", "EC Signer"}}) {
            Run({"openssl", "req", "-new", "-key", key, "-out", cert + ".csr", "-subj",
                 std::string("/C=AT/O=CMS Test/CN=") + cn});
            Run({"openssl", "x509", "-req", "-in", cert + ".csr", "-CA", p.caPem, "-CAkey", d + "ca.key",
                 "-set_serial", serial, "-days", "3650", "-sha256", "-extfile", ext, "-out", cert});
        }
        p.rsaCertPem = d + "rsa.pem";
        p.ecCertPem = d + "ec.pem";
        p.rsaCertDer = PemToDer(p.rsaCertPem);
        p.ecCertDer = PemToDer(p.ecCertPem);
        return p;
    }();
    return pki;
}

// Signs data with the PEM key, using the digest that GetDigestType gives for hashAlgorithm. The
// first EVP_DigestSign call yields the largest possible length and the second writes the signature
// and its real length. The result is empty if any step fails. An EC signature is turned from DER
// into plain r followed by s, each padded to the key size.
Bytes SoftwareSign(const std::string& keyPem, int hashAlgorithm, const Bytes& data)
{
    const std::string text = cardtest::ReadFile(keyPem);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const EVP_MD* md = Quillon::GetDigestType(hashAlgorithm, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    Bytes signature;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1)
            signature.resize(length);
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && !signature.empty()) {
        const int bits = EVP_PKEY_get_bits(key);
        // Bytes per half, rounded up: a 256-bit key gives 32, so the plain signature is 64 bytes.
        const int n = (bits + 7) / 8;
        const unsigned char* p = signature.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
        Bytes plain(static_cast<size_t>(2 * n));
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), plain.data(), n);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), plain.data() + n, n);
        ECDSA_SIG_free(sig);
        signature = plain;
    }
    EVP_PKEY_free(key);
    return signature;
}

// Reads one item with a single-byte tag at position. A length byte below 0x80 is the length
// itself; otherwise its low bits count 1 to 4 length bytes that follow. For 30 82 01 0A the length
// is 0x010A = 266, the header 4 bytes and total 270. It returns false when the length form is zero
// or more than four bytes, or when any part runs past the end; the tag may already be set by then.
bool ReadTlv(const Bytes& der, size_t position, Tlv& out)
{
    if (position + 2 > der.size())
        return false;
    out.tag = der[position];
    size_t length = der[position + 1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || position + 2 + count > der.size())
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der[position + 2 + i];
        header += count;
    }
    if (position + header + length > der.size())
        return false;
    out.content.assign(der.begin() + static_cast<std::ptrdiff_t>(position + header),
                       der.begin() + static_cast<std::ptrdiff_t>(position + header + length));
    out.total = header + length;
    return true;
}

// Reads consecutive items from the content of a constructed value and stops at the end or at the
// first item that does not parse.
std::vector<Tlv> Children(const Bytes& content)
{
    std::vector<Tlv> out;
    size_t position = 0;
    Tlv tlv;
    while (position < content.size() && ReadTlv(content, position, tlv)) {
        position += tlv.total;
        out.push_back(tlv);
    }
    return out;
}

// Puts tag 0x06 and a single short-form length byte before the content, then prints the OID in
// dotted numbers (no_name is 1). If the OID does not parse, the zeroed buffer gives an empty
// string.
std::string OidText(const Bytes& content)
{
    Bytes der{0x06, static_cast<unsigned char>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    const unsigned char* p = der.data();
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    char buffer[128] = {0};
    if (object != nullptr)
        OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    ASN1_OBJECT_free(object);
    return buffer;
}

// Decodes the base64 CMS into a .der file and runs openssl cms -verify through sh -c, so 2>&1 can
// merge error output into the text that log receives. Paths are single-quoted. Detached content is
// written to its own file and passed with -content. The .out file is read into out. The function
// returns true only when the command exits with 0.
bool OpensslVerify(const std::string& cmsBase64, const std::string& caPem, const Bytes* detachedContent, Bytes* out,
                   std::string* log)
{
    const std::string base = TestPki().dir + "/verify" + std::to_string(++g_counter);
    Bytes der;
    ::Base64Decode(cmsBase64, der);
    cardtest::WriteFile(base + ".der", der);
    std::vector<std::string> argv = {"sh", "-c", ""};
    std::string command = "openssl cms -verify -cades -binary -inform DER -in '" + base + ".der' -CAfile '" + caPem +
                          "' -out '" + base + ".out'";
    if (detachedContent != nullptr) {
        cardtest::WriteFile(base + ".content", *detachedContent);
        command += " -content '" + base + ".content'";
    }
    command += " 2>&1";
    argv[2] = command;
    std::string output;
    const int status = cardtest::RunCommand(argv, &output);
    if (log != nullptr)
        *log = output;
    if (out != nullptr) {
        const std::string written = cardtest::ReadFile(base + ".out");
        out->assign(written.begin(), written.end());
    }
    return status == 0;
}

// Two uppercase digits per byte, high nibble first: bytes 0x0A and 0xFF give "0AFF".
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace cmstest
