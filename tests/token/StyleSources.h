// The SHA-256 of bytes in Base64, as the viewer's content policy names a
// style source by it ("'sha256-…'").
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "libs/base64/Base64.h"

namespace viewertest {

inline std::string Sha256Base64(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string base64;
    Base64Encode(std::vector<unsigned char>(digest, digest + length), base64);
    return base64;
}

}  // namespace viewertest
