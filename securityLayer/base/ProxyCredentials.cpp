/*
 * Seals proxy credentials with AES-256-GCM through OpenSSL's EVP interface. EncryptCredential lets
 * AesGcmEncrypt draw a fresh nonce, puts that nonce in front of ciphertext and tag, Base64-encodes
 * the result and adds "gcm1:"; SettingsStore::EncryptPassword writes this text to a registry hive.
 * DecryptPassword reverses the steps, taking the nonce from the stored text when the prefix is
 * present and the fixed vector otherwise, and AesGcmDecrypt then checks the tag. Keys and plain
 * bytes are held in SecureBytes, whose allocator wipes memory when it is released.
 */
#include "securityLayer/base/ProxyCredentials.h"

#include "libs/base64/Base64.h"
#include "platform/Registry.h"
#include "securityLayer/base/SettingsStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// The key built into the program.
const char kDefaultKey[] = "sWsHZl3bJ2c4jmLw+sZQUyqMJNCLUN+38LRNdYXrHCE=";
// Initialisation vector of the earlier stored form (the same for every value).
const unsigned char kFixedIv[16] = {0x0d, 0xff, 0x45, 0x11, 0xe0, 0x82, 0xba, 0x90,
                                    0xce, 0x6b, 0xd3, 0xbe, 0x25, 0xa7, 0xc1, 0xdd};
// Marks the stored form that carries its own nonce; text without it is read as the earlier form.
const char kNoncePrefix[] = "gcm1:";
const size_t kTagLength = 16;
// GCM accepts this 16-byte vector because both AesGcm functions set the vector length explicitly
// before loading it.
const size_t kIvLength = 16;

SecureBytes DecodeKey(const std::string& text)
{
    // The decoded key first passes through an ordinary vector, so those bytes are wiped before
    // that vector frees them.
    std::vector<unsigned char> raw;
    Base64Decode(text, raw);
    SecureBytes key(raw.begin(), raw.end());
    CleanseMemory(raw.data(), raw.size());
    return key;
}

struct CipherContext {
    // The context may be null when allocation fails, which is why both AesGcm functions check ctx
    // before using it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

void CleanseMemory(void* data, std::size_t length)
{
    // Nothing is wiped for a null pointer or a zero length.
    if (data && length)
        OPENSSL_cleanse(data, length);
}

SecureBytes CredentialKey()
{
    return DecodeKey(kDefaultKey);
}

bool AesGcmEncrypt(const SecureBytes& key, const SecureBytes& plain, std::vector<unsigned char>& out,
                   std::vector<unsigned char>& iv)
{
    // AES-256 takes a 32-byte key, so a longer key passes this check and only its first 32 bytes
    // are used.
    if (key.size() < 32 || plain.empty())
        return false;
    // An empty iv from the caller is filled with random bytes and handed back through the
    // reference; a 16-byte iv is used as given.
    if (iv.size() != kIvLength) {
        iv.assign(kIvLength, 0);
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
            return false;
    }
    CipherContext c;
    if (!c.ctx)
        return false;
    // GCM output is as long as the input, so the 128 extra bytes are only headroom.
    std::vector<unsigned char> buffer(plain.size() + 128);
    unsigned char tag[kTagLength];
    int length = 0, finalLength = 0;
    // The cipher is chosen first without key or vector so that the vector length can be set before
    // both are loaded; changing this order breaks the 16-byte vector.
    bool ok = EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx, buffer.data(), &length, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, buffer.data() + length, &finalLength) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
    length += finalLength;
    if (!ok || length <= 0)
        return false;
    out.assign(buffer.begin(), buffer.begin() + length);
    // The tag follows the ciphertext, so a 10-byte plain text gives 26 output bytes.
    out.insert(out.end(), tag, tag + kTagLength);
    return true;
}

bool AesGcmDecrypt(const SecureBytes& key, const std::vector<unsigned char>& data, SecureBytes& out,
                   const std::vector<unsigned char>& iv)
{
    // The data must hold at least one byte beyond the tag; a vector of any non-empty length is
    // accepted.
    if (data.size() <= kTagLength || key.size() < 32 || iv.empty())
        return false;
    const size_t cipherLength = data.size() - kTagLength;
    std::vector<unsigned char> tag(data.end() - kTagLength, data.end());
    CipherContext c;
    if (!c.ctx)
        return false;
    SecureBytes buffer(cipherLength + 128);
    int length = 0, finalLength = 0;
    // The expected tag is set before the final step, which fails on a mismatch, so a wrong key or
    // altered data returns false and leaves out unchanged.
    bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(c.ctx, buffer.data(), &length, data.data(), static_cast<int>(cipherLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, buffer.data() + length, &finalLength) == 1;
    if (!ok)
        return false;
    // Cuts the buffer back to the plain length, dropping the spare bytes.
    buffer.resize(static_cast<size_t>(length + finalLength));
    out = std::move(buffer);
    return true;
}

std::string EncryptCredential(const std::string& plainText, const SecureBytes& key, bool& ok)
{
    ok = true;
    // An empty value still counts as success and is stored as "".
    if (plainText.empty())
        return "";
    SecureBytes plain(plainText.begin(), plainText.end());
    std::vector<unsigned char> iv;  // a fresh random nonce for this value
    std::vector<unsigned char> sealed;
    if (!AesGcmEncrypt(key, plain, sealed, iv)) {
        ok = false;
        return "";
    }
    // A 10-byte value gives 16 + 10 + 16 = 42 bytes, that is 56 Base64 characters, or 61
    // characters with the prefix.
    std::vector<unsigned char> stored(iv);
    stored.insert(stored.end(), sealed.begin(), sealed.end());
    std::string text;
    Base64Encode(stored, text);
    return kNoncePrefix + text;
}

bool SettingsStore::EncryptPassword(platform::RegistryHive& hive, const std::string& keyPath,
                                    const std::string& plainText, const std::string& valueName,
                                    const SecureBytes& key)
{
    bool ok = false;
    std::string stored = EncryptCredential(plainText, key, ok);
    // Nothing is written when encryption fails; otherwise the hive's WriteText result is returned.
    if (!ok)
        return false;
    return hive.WriteText(keyPath, valueName, stored);
}

std::string SettingsStore::DecryptPassword(const std::string& storedText, const SecureBytes& key)
{
    if (storedText.empty())
        return "";
    std::vector<unsigned char> data;
    std::vector<unsigned char> iv;
    const std::string prefix = kNoncePrefix;
    if (storedText.compare(0, prefix.size(), prefix) == 0) {
        Base64Decode(storedText.substr(prefix.size()), data);
        // Every failure in this function returns "", the same as an empty stored value.
        if (data.size() <= kIvLength)
            return "";
        iv.assign(data.begin(), data.begin() + kIvLength);
        data.erase(data.begin(), data.begin() + kIvLength);
    } else {
        Base64Decode(storedText, data);
        // The earlier form holds no nonce, so each such value is read under the same fixed vector.
        iv.assign(kFixedIv, kFixedIv + kIvLength);
    }
    SecureBytes plain;
    if (!AesGcmDecrypt(key, data, plain, iv))
        return "";
    return std::string(plain.begin(), plain.end());
}
