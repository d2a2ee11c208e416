// hashData: software digest of a byte vector with a HashAlgorithm id,
// optionally with the PKCS#1 v1.5 DigestInfo prefix in front. Used by the
// card layer, the CAdES attributes and filigree.
#pragma once

#include <vector>

namespace Quillon {

// Appends the digest of `data` to `out` (callers pass an empty vector).
// With `withDigestInfo` and SHA-1, RIPEMD-160, SHA-256, SHA-384 or SHA-512
// the DER DigestInfo prefix of that algorithm is inserted in front of the
// digest; SHA-224, MD5 and MD4 get no prefix (use DigestInfoPrefix to tell).
// False for an id without a digest, a failing digest, or a data vector that
// never held storage. Writes no log lines.
bool hashData(const std::vector<unsigned char>& data, std::vector<unsigned char>& out,
              int hashAlgorithm, bool withDigestInfo);

// The DigestInfo prefix hashData uses for the id; empty for ids without one.
std::vector<unsigned char> DigestInfoPrefix(int hashAlgorithm);

}  // namespace Quillon
