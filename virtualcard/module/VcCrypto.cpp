/*
 * Loads PEM private keys, exposes their RSA or EC public parts, and signs with them through
 * OpenSSL's EVP interface. SignWith first checks the mechanism against the key type. It then
 * hashes and signs for SHA-1 or RIPEMD-160 RSA, pads a caller-built block with PKCS#1 v1.5 for raw
 * RSA, or makes an ECDSA signature and converts its DER form to fixed-width r||s. SignatureLength
 * reports the size of that output format.
 */
#include "virtualcard/module/VcInternal.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace calyx {

namespace {

// Lets RawSign's early returns free the context automatically.
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Bytes BnBytes(const BIGNUM* bn) {
  // Big-endian bytes with no leading zeros; a zero value gives an empty vector.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

bool Digest(const EVP_MD* md, const Bytes& input, Bytes& out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), buf, &len, md, nullptr) != 1) return false;
  out.assign(buf, buf + len);
  return true;
}

// Byte length of the EC key's group order.
size_t EcOrderBytes(EVP_PKEY* key) { return static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8); }

CK_RV RawSign(EVP_PKEY* key, bool rsaPadding, const Bytes& input, Bytes& out) {
  // Signs in two passes: the first call with a null buffer asks for the maximum length, the second
  // writes, and the resize trims to the actual length, which varies for DER ECDSA.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  if (rsaPadding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return CKR_FUNCTION_FAILED;
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1) return CKR_FUNCTION_FAILED;
  out.resize(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()) != 1) return CKR_FUNCTION_FAILED;
  out.resize(len);
  return CKR_OK;
}

// DER ECDSA-Sig-Value -> r || s, each padded to the order's length.
bool EcdsaDerToRaw(const Bytes& der, size_t half, Bytes& raw) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  // The zero fill left-pads short values: with half = 32, a 31-byte r gets one leading zero; a
  // value longer than half makes BN_bn2binpad fail and the result false.
  raw.assign(half * 2, 0);
  bool ok = BN_bn2binpad(r, raw.data(), static_cast<int>(half)) == static_cast<int>(half) &&
            BN_bn2binpad(s, raw.data() + half, static_cast<int>(half)) == static_cast<int>(half);
  ECDSA_SIG_free(sig);
  return ok;
}

}  // namespace

KeyPtr LoadPrivateKeyPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  // No password callback is given, so encrypted PEM produces a null KeyPtr.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return KeyPtr(key);
}

bool IsEcKey(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

bool RsaPublicParts(EVP_PKEY* key, Bytes& modulus, Bytes& exponent) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Both BIGNUMs are allocated by OpenSSL and freed below whether or not reading succeeded.
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    modulus = BnBytes(n);
    exponent = BnBytes(e);
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

bool EcPublicParts(EVP_PKEY* key, Bytes& params, Bytes& point) {
  char curve[80] = {};
  size_t curveLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curveLen) != 1)
    return false;
  // The group name may be a short or a long object name, so both lookups are tried.
  int nid = OBJ_sn2nid(curve);
  if (nid == NID_undef) nid = OBJ_ln2nid(curve);
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (!obj) return false;
  // The first call only sizes the DER OID; the second writes it and advances p.
  int len = i2d_ASN1_OBJECT(obj, nullptr);
  if (len <= 0) return false;
  params.resize(static_cast<size_t>(len));
  unsigned char* p = params.data();
  i2d_ASN1_OBJECT(obj, &p);

  unsigned char buf[256];
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &pointLen) != 1)
    return false;
  // DER OCTET STRING around the point (points here are below 128 bytes).
  point.clear();
  // Tag 0x04 here is the OCTET STRING wrapper; the single length byte is short form, valid only
  // below 128, hence the final check.
  point.push_back(0x04);
  point.push_back(static_cast<unsigned char>(pointLen));
  point.insert(point.end(), buf, buf + pointLen);
  return pointLen < 128;
}

size_t SignatureLength(EVP_PKEY* key) {
  // EC signatures are r||s, each half the order length; RSA signatures are modulus-sized.
  if (IsEcKey(key)) return EcOrderBytes(key) * 2;
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

// Any other mechanism fits neither key type, so SignWith answers CKR_KEY_TYPE_INCONSISTENT.
bool MechanismFitsKey(CK_MECHANISM_TYPE mechanism, bool ecKey) {
  switch (mechanism) {
    case CKM_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_RIPEMD160_RSA_PKCS:
      return !ecKey;
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
      return ecKey;
    default:
      return false;
  }
}

CK_RV SignWith(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const Bytes& input, Bytes& signature) {
  const bool ec = IsEcKey(key);
  if (!MechanismFitsKey(mechanism, ec)) return CKR_KEY_TYPE_INCONSISTENT;
  if (!ec) {
    const EVP_MD* md = nullptr;
    if (mechanism == CKM_SHA1_RSA_PKCS) md = EVP_sha1();
    if (mechanism == CKM_RIPEMD160_RSA_PKCS) md = EVP_ripemd160();
    if (!md) {
      // Raw PKCS#1 v1.5 block: the caller passes DigestInfo and digest (or any bytes).
      if (input.empty() || input.size() + 11 > static_cast<size_t>(EVP_PKEY_get_size(key))) return CKR_DATA_LEN_RANGE;
      return RawSign(key, true, input, signature);
    }
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    if (!mctx) return CKR_HOST_MEMORY;
    CK_RV rv = CKR_FUNCTION_FAILED;
    size_t len = 0;
    // The digest-sign call hashes the input, builds the DigestInfo and pads it in one step.
    if (EVP_DigestSignInit(mctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(mctx, nullptr, &len, input.data(), input.size()) == 1) {
      signature.resize(len);
      if (EVP_DigestSign(mctx, signature.data(), &len, input.data(), input.size()) == 1) {
        signature.resize(len);
        rv = CKR_OK;
      }
    }
    EVP_MD_CTX_free(mctx);
    return rv;
  }
  // CKM_ECDSA treats the input as an already computed digest; CKM_ECDSA_SHA1 hashes it first.
  Bytes digest = input;
  if (mechanism == CKM_ECDSA_SHA1 && !Digest(EVP_sha1(), input, digest)) return CKR_FUNCTION_FAILED;
  if (digest.empty()) return CKR_DATA_LEN_RANGE;
  Bytes der;
  CK_RV rv = RawSign(key, false, digest, der);
  if (rv != CKR_OK) return rv;
  return EcdsaDerToRaw(der, EcOrderBytes(key), signature) ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace calyx
