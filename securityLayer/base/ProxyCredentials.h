// Encryption of the stored proxy user names and passwords (AES-256-GCM).
//
// Stored forms of one value (a registry text):
//   "gcm1:" + Base64(nonce[16] || ciphertext || tag[16])   written from now on,
//            with a fresh random nonce for every value;
//   Base64(ciphertext || tag[16])                          the earlier form under
//            a fixed initialisation vector; still read.
// An empty plain text is stored as an empty text. The key is built into the
// program.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform { class RegistryHive; }

// Overwrites its memory with zeros before releasing it.
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n);
    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const CleansingAllocator<U>&) const { return false; }
};

void CleanseMemory(void* data, std::size_t length);

template <typename T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n)
{
    CleanseMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
}

using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// The credential key built into the program, decoded.
SecureBytes CredentialKey();

// On success out holds ciphertext || tag[16]. An iv that does not hold
// exactly 16 bytes is first replaced by 16 random bytes. Fails for an empty
// plain text or a key shorter than 32 bytes.
bool AesGcmEncrypt(const SecureBytes& key, const SecureBytes& plain, std::vector<unsigned char>& out,
                   std::vector<unsigned char>& iv);
// data is ciphertext || tag[16]; on success out holds the plain bytes.
bool AesGcmDecrypt(const SecureBytes& key, const std::vector<unsigned char>& data, SecureBytes& out,
                   const std::vector<unsigned char>& iv);

// The stored text of plainText ("" for ""); "" with ok=false when encryption fails.
std::string EncryptCredential(const std::string& plainText, const SecureBytes& key, bool& ok);
