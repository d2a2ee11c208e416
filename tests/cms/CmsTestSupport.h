// Helpers of the CMS tests: a small PKI made with the openssl command (a CA
// and RSA and EC signers with a long serial whose top bit is set), software
// signing in the card's output form, a DER walker for the checks and the
// `openssl cms -verify` oracle.
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tests/support/CardTestSupport.h"

namespace cmstest {

using Bytes = std::vector<unsigned char>;

struct Pki {
    std::string dir;
    std::string caPem;
    std::string rsaKey, rsaCertPem;
    std::string ecKey, ecCertPem;
    Bytes rsaCertDer, ecCertDer;
};
// Made once per process under a private folder.
const Pki& TestPki();

// Signs data as the card would: RSA PKCS#1 v1.5 over the digest, or ECDSA
// as r || s of the curve's coordinate length.
Bytes SoftwareSign(const std::string& keyPem, int hashAlgorithm, const Bytes& data);

// One TLV of a DER buffer.
struct Tlv {
    unsigned char tag = 0;
    Bytes content;
    size_t total = 0;  // header and content
};
bool ReadTlv(const Bytes& der, size_t position, Tlv& out);
// The TLVs directly inside a constructed content.
std::vector<Tlv> Children(const Bytes& content);
// The dotted text of an OBJECT IDENTIFIER TLV's content.
std::string OidText(const Bytes& content);

// `openssl cms -verify -cades -binary` of a Base64 CMS text against the CA;
// detached content is passed with -content. The content it output goes to
// *out. True when openssl accepted the signature.
bool OpensslVerify(const std::string& cmsBase64, const std::string& caPem, const Bytes* detachedContent,
                   Bytes* out = nullptr, std::string* log = nullptr);

std::string Hex(const Bytes& bytes);

}  // namespace cmstest
