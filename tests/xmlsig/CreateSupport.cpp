/*
 * Test support for signing as the card does. It loads a key set's certificate from the data
 * directory and finds the matching private key by scanning the card profile JSON files. It signs
 * bytes with OpenSSL, giving EC signatures as raw r||s. It pastes the Base64 value into the
 * response's SignatureValue, cuts out the signature element and runs xmlsec1 against the test CA.
 * CardKeyOf supplies the key that SignBase64 needs; PasteSignatureValue then completes the
 * document that XmlsecVerifies checks.
 */
#include "tests/xmlsig/CreateSupport.h"

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/slCertificate.h"
#include "tests/xmlsig/FiligreeTestSupport.h"

namespace FiligreeTest {

namespace {

std::string DataDir() { return VC_DATA_DIR; }

// The list starts with default.json, then adds each ".json" file in profiles/ in readdir order. A
// missing directory leaves only the default. The size check skips a name that is just ".json".
std::vector<std::string> ProfileFiles()
{
    std::vector<std::string> files{DataDir() + "/default.json"};
    const std::string dir = DataDir() + "/profiles";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

// If the PEM does not parse, the returned pointer holds null. Callers test it before use.
std::shared_ptr<EVP_PKEY> KeyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Maps the tests' hash codes: 0 SHA-1, 1 RIPEMD-160, 2 SHA-224, 4 SHA-512, 8 SHA-384. Every other
// code, including 3 and -1, falls to SHA-256.
const EVP_MD* Md(int hash)
{
    switch (hash) {
    case 0: return EVP_sha1();
    case 1: return EVP_ripemd160();
    case 2: return EVP_sha224();
    case 4: return EVP_sha512();
    case 8: return EVP_sha384();
    default: return EVP_sha256();
    }
}

}  // namespace

std::string CaPemPath() { return DataDir() + "/certs/ca.pem"; }

const CardKey& CardKeyOf(const std::string& keySet)
{
    // Each key set is built once and the same entry is returned from then on. References into the
    // map stay valid as it grows.
    static std::map<std::string, CardKey> cache;
    auto found = cache.find(keySet);
    if (found != cache.end())
        return found->second;
    // The entry is inserted before loading, so a key set whose certificate or key cannot be found
    // is cached with a null key.
    CardKey& result = cache[keySet];
    result.certificatePath = DataDir() + "/certs/" + keySet + "-sig.pem";
    const std::string der = ReadFile(DataDir() + "/certs/" + keySet + "-sig.der");
    result.certificateDer.assign(der.begin(), der.end());
    Base64Encode(result.certificateDer, result.certificateBase64);
    const unsigned char* p = result.certificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(result.certificateDer.size()));
    if (!cert)
        return result;
    for (const std::string& file : ProfileFiles()) {
        rapidjson::Document json;
        const std::string text = ReadFile(file);
        if (json.Parse(text.c_str()).HasParseError() || !json.IsObject() || !json.HasMember("cards"))
            continue;
        for (auto& card : json["cards"].GetObject()) {
            if (!card.value.IsObject() || !card.value.HasMember("objects"))
                continue;
            for (auto& object : card.value["objects"].GetArray()) {
                if (!object.HasMember("keyPem"))
                    continue;
                auto key = KeyFromPem(object["keyPem"].GetString());
                // The first profile object, in file order, whose key matches the certificate's
                // public key wins. It also fixes whether the signature is converted to r||s.
                if (key && X509_check_private_key(cert, key.get()) == 1) {
                    result.key = key;
                    result.ec = EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC;
                    X509_free(cert);
                    return result;
                }
            }
        }
    }
    X509_free(cert);
    return result;
}

std::string SignBase64(const CardKey& key, const std::vector<unsigned char>& data, int hashAlgorithm)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> signature;
    size_t length = 0;
    // The first EVP_DigestSign call, given no buffer, only yields the maximum length. The second
    // may write fewer bytes, as a DER ECDSA signature varies in size, hence the resize after it.
    // Any failure leaves the signature empty, so the Base64 text is empty too.
    if (EVP_DigestSignInit(ctx, nullptr, Md(hashAlgorithm), nullptr, key.key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1)
            signature.resize(length);
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    if (key.ec && !signature.empty()) {
        // DER to r||s, each as long as the field.
        const unsigned char* p = signature.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
        // Each half is the key size rounded up to whole bytes, e.g. P-256 gives (256+7)/8 = 32, so
        // raw is 64 bytes. BN_bn2binpad left-pads short r or s with zeros.
        const int half = (EVP_PKEY_bits(key.key.get()) + 7) / 8;
        std::vector<unsigned char> raw(2 * half);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), half);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, half);
        ECDSA_SIG_free(sig);
        signature = raw;
    }
    std::string text;
    Base64Encode(signature, text);
    return text;
}

bool PasteSignatureValue(std::string& document, const std::string& id, const std::string& value)
{
    // Only the first element whose Id matches exactly is changed. The Id attribute must be
    // followed directly by "/>" or ">", or nothing is written and false is returned.
    const std::string open = "<dsig:SignatureValue Id=\"" + id + "\"";
    const std::size_t at = document.find(open);
    if (at == std::string::npos)
        return false;
    const std::size_t end = at + open.size();
    if (document.compare(end, 2, "/>") == 0) {
        document.replace(end, 2, ">" + value + "</dsig:SignatureValue>");
        return true;
    }
    if (document.compare(end, 1, ">") == 0) {
        document.insert(end + 1, value);
        return true;
    }
    return false;
}

std::string SignatureElement(const std::string& document)
{
    // The space after the name keeps "<dsig:SignatureValue" and "<dsig:SignedInfo" from matching.
    // The search runs to the last end tag in the document.
    const std::size_t begin = document.find("<dsig:Signature ");
    const std::string close = "</dsig:Signature>";
    const std::size_t end = document.rfind(close);
    if (begin == std::string::npos || end == std::string::npos)
        return {};
    return document.substr(begin, end + close.size() - begin);
}

bool XmlsecVerifies(const std::string& document, const std::vector<std::string>& extra, std::string& out, int seconds)
{
    const std::string dir = TempDir();
    const std::string file = dir + "/signed.xml";
    WriteFile(file, document);
    // All reference URI kinds are enabled so that detached and remote references resolve through
    // the --url-map arguments the callers add. Success means exit status 0.
    std::vector<std::string> argv{"xmlsec1", "--verify", "--trusted-pem", CaPemPath(), "--enabled-reference-uris",
                                  "empty,same-doc,local,remote"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return Run(argv, out, seconds) == 0;
}

}  // namespace FiligreeTest
