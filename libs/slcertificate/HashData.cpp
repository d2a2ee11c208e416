/*
 * Computes a software digest of a byte vector with the crypto library's one-shot digest call,
 * looking the algorithm id up through GetDigestType. DigestInfoPrefix keeps one fixed DER prefix
 * for each of five of those ids, and hashData can put it in front of the digest.
 */
#include "libs/slcertificate/HashData.h"

#include <openssl/evp.h>

#include "libs/slcertificate/slCertificate.h"

namespace Quillon {

std::vector<unsigned char> DigestInfoPrefix(int hashAlgorithm)
{
    switch (hashAlgorithm) {
    case HASH_SHA1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case HASH_RIPEMD160:  // OID 1.3.36.3.2.1
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
    case HASH_SHA256:
        return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                0x05, 0x00, 0x04, 0x20};
    case HASH_SHA384:
        return {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                0x05, 0x00, 0x04, 0x30};
    case HASH_SHA512:
        return {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                0x05, 0x00, 0x04, 0x40};
    default:
        return {};
    }
}

bool hashData(const std::vector<unsigned char>& data, std::vector<unsigned char>& out,
              int hashAlgorithm, bool withDigestInfo)
{
    const EVP_MD* md = GetDigestType(hashAlgorithm, nullptr);
    if (md == nullptr)
        return false;
    if (data.capacity() == 0)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
        return false;
    // The prefix goes in at the front of out and the digest at its end. With an empty out the two
    // lie next to each other, but anything already in out would sit between them.
    const std::vector<unsigned char> prefix =
        withDigestInfo ? DigestInfoPrefix(hashAlgorithm) : std::vector<unsigned char>();
    out.insert(out.begin(), prefix.begin(), prefix.end());
    out.insert(out.end(), digest, digest + length);
    return true;
}

}  // namespace Quillon
