// vxPKCS11: card objects, certificates, the public key, signing and hashing.
#include <cstring>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "securityLayer/infobox/IdentityLink.h"
#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

namespace {

// Largest input C_Sign is given, data or digest.
constexpr size_t MAX_SIGN_INPUT = 2048;

// Reads a TLV's length at `pos` (just after its tag); true when its content
// lies inside the data, with `pos` at the content.
bool ReadContent(const std::vector<unsigned char>& data, size_t& pos, size_t& length)
{
    // The length is read into a copy of `pos`, so `pos` moves only on success. For example, with a
    // 10-byte vector and the content starting at offset 3, a length of 7 passes and a length of 8
    // fails.
    size_t p = pos;
    const long n = DerReadLength(data, p);
    if (n < 0 || static_cast<size_t>(n) > data.size() - p)
        return false;
    pos = p;
    length = static_cast<size_t>(n);
    return true;
}

// The dotted OID of the certificate key's named curve; empty when it has none.
std::string CurveOidOf(EVP_PKEY* key)
{
    // The curve name comes from the key's "group" parameter. It is looked up as an OpenSSL short
    // name, then a long name, then a NIST name. OBJ_obj2txt with no_name set to 1 then forces the
    // numeric dotted form. Any failed step gives an empty string.
    char name[80];
    size_t nameLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &nameLength) != 1)
        return std::string();
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = OBJ_ln2nid(name);
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(name);
    if (nid == NID_undef)
        return std::string();
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    char dotted[128];
    if (obj == nullptr || OBJ_obj2txt(dotted, sizeof dotted, obj, 1) <= 0)
        return std::string();
    return dotted;
}

}  // namespace

// Decodes a subjectPublicKey's contents starting at `position`. A leading 0x30 (DER SEQUENCE) is
// read as an RSA modulus and exponent; any other first byte is read as an EC point. A position at
// or past the end returns `out` untouched. Each branch clears the fields of the other key kind.
// The return value is `out` itself.
PublicKeyValue& parsePublicKeyValue(const std::vector<unsigned char>& key, PublicKeyValue& out,
                                    size_t position, const std::string& curveOid)
{
    if (position >= key.size())
        return out;
    if (key[position] == 0x30) {
        out.keyKind = KEYTYPE_RSA;
        out.modulus.clear();
        out.exponent.clear();
        out.x.clear();
        out.y.clear();
        out.coordinateLength = 0;
        out.curveOid.clear();
        size_t p = position + 1;
        size_t length = 0;
        if (!ReadContent(key, p, length))
            return out;
        std::vector<unsigned char>* targets[2] = {&out.modulus, &out.exponent};
        // Up to two INTEGERs (tag 0x02) are read in order, into the modulus and then the exponent.
        // A missing tag or a length that overruns the data stops the loop and leaves the remaining
        // field empty.
        for (std::vector<unsigned char>* target : targets) {
            if (p >= key.size() || key[p] != 0x02)
                break;
            ++p;
            if (!ReadContent(key, p, length))
                break;
            target->assign(key.begin() + static_cast<std::ptrdiff_t>(p),
                           key.begin() + static_cast<std::ptrdiff_t>(p + length));
            // DER integers carry a leading zero byte when their high bit is set; that byte is
            // removed here.
            StripLeadingZeroBytes(*target);
            p += length;
        }
        return out;
    }

    out.keyKind = KEYTYPE_EC;
    out.modulus.clear();
    out.exponent.clear();
    out.x.clear();
    out.y.clear();
    // The size of the point determines the coordinate length and a default curve OID. 49 bytes
    // give 24 and 65 bytes give 32. Any other size gives (n−1)/2 with the second OID; for example,
    // 97 bytes give 48. A non-empty `curveOid` from the certificate overrides the default.
    const size_t n = key.size() - position;
    if (n == 49) {
        out.coordinateLength = 24;
        out.curveOid = "1.2.840.10045.3.1.1";
    } else {
        out.coordinateLength = n == 65 ? 32 : static_cast<int>((n - 1) / 2);
        out.curveOid = "1.2.840.10045.3.1.7";
    }
    if (!curveOid.empty())
        out.curveOid = curveOid;
    const size_t c = static_cast<size_t>(out.coordinateLength);
    // The point format octet is skipped; X and Y must both be there.
    if (c == 0 || n < 1 + 2 * c)
        return out;
    const unsigned char* point = key.data() + position + 1;
    // Both coordinates are stored as decimal strings converted from their big-endian bytes.
    BigEndianToDecimal(point, c, out.x);
    BigEndianToDecimal(point + c, c, out.y);
    return out;
}

// Runs one complete search (init, find, final) and returns at most `maximum` handles. `found` is
// zeroed first, so an early failure reports no objects. If only C_FindObjectsFinal fails, the
// function returns false, but `found` still holds the count.
bool vxPKCS11::FindObjects(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                           CK_ULONG maximum, CK_ULONG& found)
{
    found = 0;
    if (m_Session == 0)
        return false;
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_FindObjectsInit == nullptr || t.C_FindObjects == nullptr ||
        t.C_FindObjectsFinal == nullptr) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsInit", CKR_CRYPTOKI_NOT_INITIALIZED);
        return false;
    }
    CK_RV rv = t.C_FindObjectsInit(m_Session, attributes, count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsInit", rv);
        return false;
    }
    rv = t.C_FindObjects(m_Session, handles, maximum, &found);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjects", rv);
        found = 0;
        return false;
    }
    if (found > maximum)
        found = maximum;
    rv = t.C_FindObjectsFinal(m_Session);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsFinal", rv);
        return false;
    }
    return true;
}

// Searches for an object matching both class and label and takes the first handle. A missing
// object returns false without a log entry. `handle` is written only on success.
bool vxPKCS11::FindObject(const std::string& label, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE& handle)
{
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    CK_OBJECT_HANDLE found[1] = {0};
    CK_ULONG count = 0;
    if (!FindObjects(search, 2, found, 1, count)) {
        PKCS11LogError("vxPKCS11::FindObject: FindObjects error");
        return false;
    }
    if (count == 0)
        return false;
    handle = found[0];
    return true;
}

bool vxPKCS11::hashString(const unsigned char* data, size_t length, std::vector<unsigned char>& out,
                          int hashAlgorithm, bool withDigestInfo)
{
    PKCS11LogMessage("vxPKCS11::hashString");
    // No data leaves the copy without storage, which hashData refuses.
    std::vector<unsigned char> bytes;
    // Null data or a zero length hashes an empty input; whether that succeeds is up to hashData.
    if (data != nullptr && length > 0)
        bytes.assign(data, data + length);
    return hashData(bytes, out, hashAlgorithm, withDigestInfo);
}

// Signs `data` with the signature key or the other key, found by label prefix through
// FindPrivateKey. `signatureLength` is in/out, as for C_Sign: it is the capacity of `signature` on
// entry and the signature length on return. `isEC` is set only after a key is found.
bool vxPKCS11::signString(const unsigned char* data, size_t length, unsigned char* signature,
                          CK_ULONG& signatureLength, int& isEC, bool signatureKey, int hashAlgorithm)
{
    PKCS11LogMessage("vxPKCS11::signString with HashAlgorithm");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return false;
    }
    if (length == 0) {
        PKCS11LogError("PKCS11 insize == 0");
        return false;
    }
    if (data == nullptr) {
        PKCS11LogError("PKCS11 input == NULL");
        return false;
    }
    if (signature == nullptr) {
        PKCS11LogError("PKCS11 output == NULL");
        return false;
    }

    CK_OBJECT_HANDLE key = 0;
    CK_KEY_TYPE keyType = 0;
    switch (FindPrivateKey(signatureKey ? LABEL_SIGNATURE_KEY : LABEL_OTHER_KEY, key, keyType)) {
    case KEY_SEARCH_FAILED:
        return false;
    case KEY_NOT_FOUND:
        PKCS11LogMessage("PKCS11 Key NOT Found");
        return false;
    case KEY_FOUND:
        break;
    }

    CK_MECHANISM_TYPE mechanism = 0;
    bool signDigest = false;      // C_Sign gets a digest, not the data
    bool withDigestInfo = false;
    // For RSA, SHA-1, and RIPEMD-160 on the signature key, the mechanisms hash inside the token
    // and receive the raw data. Every other case hashes here first. For example, an RSA key with
    // HASH_SHA256 signs DigestInfo plus digest under CKM_RSA_PKCS.
    if (keyType == CKK_RSA) {
        isEC = 0;
        if (hashAlgorithm == HASH_SHA1) {
            mechanism = CKM_SHA1_RSA_PKCS;
        } else if (hashAlgorithm == HASH_RIPEMD160 && signatureKey) {
            mechanism = CKM_RIPEMD160_RSA_PKCS;
        } else {
            mechanism = CKM_RSA_PKCS;
            signDigest = true;
            withDigestInfo = true;
            // A bare digest under CKM_RSA_PKCS is no PKCS#1 signature any
            // verifier accepts; digests without a DigestInfo are refused.
            if (GetDigestType(hashAlgorithm, nullptr) != nullptr && DigestInfoPrefix(hashAlgorithm).empty()) {
                PKCS11LogError("PKCS11 Unbekannter Signaturalgorihtmus");
                return false;
            }
        }
    } else if (keyType == CKK_EC) {
        isEC = 1;
        // ECDSA other than SHA-1 signs a plain digest computed here, without a DigestInfo. For
        // example, SHA-256 gives a 32-byte input to CKM_ECDSA.
        if (hashAlgorithm == HASH_SHA1) {
            mechanism = CKM_ECDSA_SHA1;
        } else {
            mechanism = CKM_ECDSA;
            signDigest = true;
        }
    } else {
        PKCS11LogError("PKCS11 Unbekannter Signaturalgorihtmus");
        return false;
    }

    std::vector<unsigned char> input;
    if (signDigest) {
        if (!hashString(data, length, input, hashAlgorithm, withDigestInfo)) {
            PKCS11LogError("PKCS11 ERROR hashing data");
            return false;
        }
        // Whether the data is hashed or passed as is, the input to C_Sign never exceeds
        // MAX_SIGN_INPUT bytes.
        if (input.size() > MAX_SIGN_INPUT) {
            PKCS11LogError("PKCS11 buffer size error");
            return false;
        }
    } else {
        if (length > MAX_SIGN_INPUT) {
            PKCS11LogError("Data size too long: " + std::to_string(length) + " bytes");
            return false;
        }
        input.assign(data, data + length);
    }

    const P11FunctionTable& t = Functions();
    if (t.C_SignInit == nullptr || t.C_Sign == nullptr) {
        PKCS11LogErrorCode("PKCS11 Proc_C_SignInit ERROR", CKR_FUNCTION_NOT_SUPPORTED);
        return false;
    }
    CK_MECHANISM mech = {mechanism, nullptr, 0};
    CK_RV rv = t.C_SignInit(m_Session, &mech, key);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_SignInit ERROR", rv);
        return false;
    }
    PKCS11LogMessage("PKCS11 Anzeige: Bitte PIN eingeben");
    rv = t.C_Sign(m_Session, input.data(), static_cast<CK_ULONG>(input.size()), signature, &signatureLength);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_Sign ERROR", rv);
        return false;
    }
    return true;
}

// Lists up to 10 certificate objects and reads each one's label and value in a single call. The
// first object whose label contains the wanted label wins. Its DER goes into m_Certificate, and
// the key decoded from it into m_PublicKey. The result is true only when the public key bits could
// be extracted; m_Certificate stays set even when that fails.
bool vxPKCS11::ReadCertificate(bool signatureKey)
{
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return false;
    }
    const std::string wanted = signatureKey ? LABEL_SIGNATURE_CERT : LABEL_OTHER_CERT;
    // All certificate objects are listed; the label test below picks the
    // one whose label contains the wanted label.
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    CK_OBJECT_HANDLE objects[10];
    CK_ULONG found = 0;
    if (!FindObjects(search, 1, objects, 10, found)) {
        PKCS11LogError("PKCS11 FindObjects ERROR");
        return false;
    }
    PKCS11LogMessage("Objects Found Final Fertig");

    const P11FunctionTable& t = Functions();
    if (t.C_GetAttributeValue == nullptr)
        return false;
    std::vector<unsigned char> value(CARD_OBJECT_BUFFER_SIZE);
    CK_ULONG valueLength = 0;
    bool taken = false;
    for (CK_ULONG i = 0; i < found && !taken; ++i) {
        unsigned char labelBuffer[256];
        CK_ATTRIBUTE attributes[] = {{CKA_LABEL, labelBuffer, sizeof labelBuffer},
                                     {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
        // Objects whose attributes cannot be read are skipped, for example when the value is
        // larger than CARD_OBJECT_BUFFER_SIZE. The value buffer is shared, and the loop stops once
        // an object is taken, so the buffer still holds the winning value.
        if (t.C_GetAttributeValue(m_Session, objects[i], attributes, 2) != CKR_OK)
            continue;
        const CK_ULONG labelLength = attributes[0].ulValueLen;
        // The length check also rejects CK_UNAVAILABLE_INFORMATION, because that value exceeds
        // both buffers.
        if (labelLength > sizeof labelBuffer || attributes[1].ulValueLen > value.size())
            continue;
        const std::string label(reinterpret_cast<const char*>(labelBuffer), labelLength);
        PKCS11LogValue("Label:", label);
        if (label.find(wanted) != std::string::npos) {
            valueLength = attributes[1].ulValueLen;
            taken = true;
        }
    }
    if (!taken) {
        PKCS11LogMessage("Key not found !!!");
        return false;
    }
    PKCS11LogMessage("PKCS11 Key Found");
    m_Certificate.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(valueLength));
    if (m_Certificate.empty())
        return false;

    const unsigned char* p = m_Certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(m_Certificate.size()));
    if (cert == nullptr)
        return false;
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert);
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    // X509_PUBKEY_get0_param returns the bytes of the key bit string. They point into `cert`, so
    // they are copied into keyVector before X509_free.
    bool ok = pubkey != nullptr &&
              X509_PUBKEY_get0_param(nullptr, &keyBytes, &keyLength, nullptr, pubkey) == 1 &&
              keyBytes != nullptr && keyLength > 0;
    if (ok) {
        std::string curve;
        if (EVP_PKEY* key = X509_get0_pubkey(cert); key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_EC)
            curve = CurveOidOf(key);
        const std::vector<unsigned char> keyVector(keyBytes, keyBytes + keyLength);
        PublicKeyValue parsed;
        parsePublicKeyValue(keyVector, parsed, 0, curve);
        // m_PublicKey is replaced only on success; a failure keeps the previous key.
        m_PublicKey = parsed;
    }
    X509_free(cert);
    return ok;
}

// With a null buffer this is a size query. Otherwise the caller must supply at least
// m_Certificate.size() bytes, since the whole certificate is copied. `length` is always set and
// the result is always true.
bool vxPKCS11::GetCertificate(unsigned char* buffer, int& length) const
{
    if (buffer != nullptr && !m_Certificate.empty())
        std::memcpy(buffer, m_Certificate.data(), m_Certificate.size());
    length = static_cast<int>(m_Certificate.size());
    return true;
}

// Each call reads the card again through ReadCertificate. On success the caller owns the newly
// allocated X509 and frees it with X509_free. `*certificate` is null whenever the function returns
// false.
bool vxPKCS11::ReadX509Certificate(bool signatureKey, X509** certificate)
{
    if (certificate == nullptr)
        return false;
    *certificate = nullptr;
    if (!ReadCertificate(signatureKey))
        return false;
    const unsigned char* p = m_Certificate.data();
    *certificate = d2i_X509(nullptr, &p, static_cast<long>(m_Certificate.size()));
    return *certificate != nullptr;
}

// Signs `data` exactly as given, using raw CKM_RSA_PKCS or CKM_ECDSA, with the first private key
// whose label starts with `keyLabel`. No hashing or DigestInfo is added here. The signature is
// appended to `signature`.
bool vxPKCS11::SignRaw(const std::string& keyLabel, const std::vector<unsigned char>& data,
                       std::vector<unsigned char>& signature)
{
    if (m_Session == 0)
        return false;
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_SignInit == nullptr || t.C_Sign == nullptr || t.C_GetAttributeValue == nullptr)
        return false;
    // The first private key whose label begins with keyLabel.
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_OBJECT_HANDLE keys[10];
    CK_ULONG found = 0;
    if (!FindObjects(search, 1, keys, 10, found)) {
        PKCS11LogError("PKCS11 FindObjects");
        return false;
    }
    CK_OBJECT_HANDLE key = 0;
    CK_KEY_TYPE type = 0;
    bool match = false;
    for (CK_ULONG i = 0; i < found && !match; ++i) {
        unsigned char labelBuffer[256];
        CK_KEY_TYPE keyType = 0;
        CK_ATTRIBUTE attributes[] = {{CKA_LABEL, labelBuffer, sizeof labelBuffer},
                                     {CKA_KEY_TYPE, &keyType, sizeof keyType}};
        const CK_RV read = t.C_GetAttributeValue(m_Session, keys[i], attributes, 2);
        if (read != CKR_OK) {
            PKCS11LogErrorCode("PKCS11 Proc_C_GetAttributeValue", read);
            continue;
        }
        // The label is compared within the length the module reported.
        const CK_ULONG n = attributes[0].ulValueLen;
        // A label shorter than the prefix is skipped, so the comparison never reads past the
        // reported label.
        if (n == CK_UNAVAILABLE_INFORMATION || n > sizeof labelBuffer || n < keyLabel.size())
            continue;
        if (keyLabel.compare(0, keyLabel.size(), reinterpret_cast<const char*>(labelBuffer), keyLabel.size()) == 0) {
            key = keys[i];
            type = keyType;
            match = true;
        }
    }
    if (!match)
        return false;
    CK_MECHANISM_TYPE mechanism = 0;
    if (type == CKK_RSA) {
        mechanism = CKM_RSA_PKCS;
    } else if (type == CKK_EC) {
        mechanism = CKM_ECDSA;
    } else {
        PKCS11LogError("PKCS11 Unbekannter Signaturalgorihtmus");
        return false;
    }
    CK_MECHANISM mech = {mechanism, nullptr, 0};
    CK_RV rv = t.C_SignInit(m_Session, &mech, key);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_SignInit", rv);
        return false;
    }
    std::vector<unsigned char> input(data);
    CK_ULONG needed = 0;
    // This first call passes a null output buffer and asks only for the length; under PKCS#11 the
    // operation stays active for the second call, which produces the signature.
    rv = t.C_Sign(m_Session, input.data(), static_cast<CK_ULONG>(input.size()), nullptr, &needed);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_Sign", rv);
        return false;
    }
    if (needed == 0)
        return false;
    std::vector<unsigned char> out(needed);
    rv = t.C_Sign(m_Session, input.data(), static_cast<CK_ULONG>(input.size()), out.data(), &needed);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_Sign", rv);
        return false;
    }
    // The vector is trimmed to the length the second call actually wrote.
    out.resize(needed);
    signature.insert(signature.end(), out.begin(), out.end());
    return true;
}

}  // namespace Quillon
