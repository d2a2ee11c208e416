/*
 * Answers attribute, card-property and APDU queries for a card described by stored object data and
 * by the card's JSON, reached through CardJson(card). Attribute maps an object's class and fields
 * to attribute bytes: it derives RSA or EC public parts from the key, parses certificate names and
 * serials out of the DER value, and flags private-key secrets as sensitive instead of returning
 * them. CardAttribute serves the ATR, per-PIN status bytes and base64 named attributes from the
 * JSON. Transmit replays canned responses from an "apdus" table and falls back to a not-supported
 * status word.
 */
#include "virtualcard/module/VcInternal.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace calyx {

namespace {

// Copies the value's in-memory bytes, so the result is host byte order and sizeof(T) long; a
// CK_ULONG on a 64-bit build gives 8 bytes.
template <typename T>
Bytes ValueBytes(T value) {
  Bytes out(sizeof(T));
  memcpy(out.data(), &value, sizeof(T));
  return out;
}

Bytes Bool(bool b) { return Bytes{static_cast<unsigned char>(b ? CK_TRUE : CK_FALSE)}; }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Subject, issuer or serial number of a DER certificate, as DER.
std::optional<Bytes> CertificatePart(const Bytes& der, CK_ATTRIBUTE_TYPE type) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p; a certificate that does not parse yields nullopt rather than an error
  // code.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  unsigned char* out = nullptr;
  // Stays -1 for any other attribute type, so result stays empty and only the certificate is
  // freed.
  int len = -1;
  if (type == CKA_SUBJECT) len = i2d_X509_NAME(X509_get_subject_name(cert), &out);
  if (type == CKA_ISSUER) len = i2d_X509_NAME(X509_get_issuer_name(cert), &out);
  if (type == CKA_SERIAL_NUMBER) len = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &out);
  std::optional<Bytes> result;
  if (len > 0) result = Bytes(out, out + len);
  OPENSSL_free(out);
  X509_free(cert);
  return result;
}

}  // namespace

std::optional<Bytes> Module::Attribute(const Card&, const CardObject& o, CK_ATTRIBUTE_TYPE type,
                                       bool& sensitive) const {
  // Reset first so every return path leaves it defined; only the secret private-key components set
  // it.
  sensitive = false;
  switch (type) {
    case CKA_CLASS: return ValueBytes<CK_OBJECT_CLASS>(o.objectClass);
    case CKA_TOKEN: return Bool(true);
    // Only private keys report CKA_PRIVATE true.
    case CKA_PRIVATE: return Bool(o.objectClass == CKO_PRIVATE_KEY);
    case CKA_MODIFIABLE: return Bool(false);
    case CKA_LABEL: return Text(o.label);
    default: break;
  }
  if (o.objectClass == CKO_PRIVATE_KEY) {
    switch (type) {
      case CKA_ID: return o.id;
      case CKA_KEY_TYPE: return ValueBytes<CK_KEY_TYPE>(o.ec ? CKK_EC : CKK_RSA);
      case CKA_SIGN:
      case CKA_SENSITIVE:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_LOCAL:
        return Bool(true);
      case CKA_EXTRACTABLE:
      case CKA_DECRYPT:
      case CKA_UNWRAP:
      case CKA_DERIVE:
      case CKA_SIGN_RECOVER:
      case CKA_ALWAYS_AUTHENTICATE:
        return Bool(false);
      case CKA_MODULUS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_MODULUS_BITS: {
        Bytes n, e;
        // EC keys and keys whose RSA parameters cannot be read give no value.
        if (o.ec || !RsaPublicParts(o.key.get(), n, e)) return std::nullopt;
        if (type == CKA_MODULUS) return n;
        if (type == CKA_PUBLIC_EXPONENT) return e;
        // Bits come from the minimal modulus byte length, so a 256-byte modulus reports 2048, and
        // a 2047-bit modulus also reports 2048.
        return ValueBytes<CK_ULONG>(n.size() * 8);
      }
      case CKA_EC_PARAMS: {
        Bytes params, point;
        // Only the curve OID is returned; the encoded point that EcPublicParts also fills is
        // dropped.
        if (!o.ec || !EcPublicParts(o.key.get(), params, point)) return std::nullopt;
        return params;
      }
      case CKA_VALUE:
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        // Secret components are never returned; the flag lets the caller tell "sensitive" apart
        // from "absent".
        sensitive = true;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  if (o.objectClass == CKO_CERTIFICATE) {
    switch (type) {
      case CKA_ID: return o.id;
      case CKA_VALUE: return o.value;
      case CKA_CERTIFICATE_TYPE: return ValueBytes<CK_CERTIFICATE_TYPE>(CKC_X_509);
      case CKA_TRUSTED: return Bool(false);
      case CKA_CERTIFICATE_CATEGORY: return ValueBytes<CK_ULONG>(0);
      case CKA_SUBJECT:
      case CKA_ISSUER:
      // Re-parsed from the stored DER on each request.
      case CKA_SERIAL_NUMBER: return CertificatePart(o.value, type);
      default: return std::nullopt;
    }
  }
  // Any other class is answered as a data object, whose label also serves as CKA_APPLICATION.
  switch (type) {  // data objects
    case CKA_VALUE: return o.value;
    case CKA_APPLICATION: return Text(o.label);
    default: return std::nullopt;
  }
}

CK_RV Module::CardAttribute(Card& card, const std::string& name, Bytes& out) {
  const rapidjson::Value& cj = CardJson(card);
  if (name == CALYX_CARD_ATTR_ATR || name == CALYX_CARD_ATTR_RESET) {
    std::string hex = JStr(cj, "atr");
    // The plain ATR hex is passed as the fallback when "resetAtr" is missing.
    if (name == CALYX_CARD_ATTR_RESET) hex = JStr(cj, "resetAtr", hex);
    auto atr = FromHex(hex);
    // Hex that does not parse or decodes to nothing is a device error.
    if (!atr || atr->empty()) return CKR_DEVICE_ERROR;
    out = *atr;
    return CKR_OK;
  }
  if (name == CALYX_CARD_ATTR_SICSIG_PIN_STATUS || name == CALYX_CARD_ATTR_GEWSIG_PIN_STATUS) {
    // PIN status is served only when the card JSON turns on "pinStatus".
    if (!JBool(cj, "pinStatus", false)) return CKR_FUNCTION_NOT_SUPPORTED;
    // The status name is the attribute name up to the first '/', or the whole name if it has none.
    std::string statusName = name.substr(0, name.find('/'));
    const rapidjson::Value* pins = JMember(cj, "pins");
    if (!pins || !pins->IsObject()) return CKR_FUNCTION_NOT_SUPPORTED;
    for (auto it = pins->MemberBegin(); it != pins->MemberEnd(); ++it) {
      if (JStr(it->value, "statusName") != statusName) continue;
      std::string state = JStr(it->value, "state", "active");
      unsigned char b = 0;
      // Status byte: 0xFF means transport, 0 blocked, otherwise the retry count clamped to 1..254
      // so it never collides with those two; retries 0 gives 1, 300 gives 254, and a missing count
      // gives 3.
      if (state == "transport") {
        b = 0xFF;
      } else if (state == "blocked") {
        b = 0;
      } else {
        b = static_cast<unsigned char>(std::clamp<int64_t>(JInt(it->value, "retries", 3), 1, 0xFE));
      }
      out.assign(1, b);
      return CKR_OK;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const rapidjson::Value* attrs = JMember(cj, "attributes");
  // Named attributes are stored base64-encoded in the JSON.
  if (attrs && attrs->HasMember(name.c_str())) {
    auto v = FromBase64(JStr(*attrs, name.c_str()));
    if (!v) return CKR_DEVICE_ERROR;
    out = *v;
    return CKR_OK;
  }
  // These two names fail as CKR_FUNCTION_FAILED when not configured; any other unknown name is a
  // bad argument.
  if (name == CALYX_CARD_ATTR_SV_EHIC || name == CALYX_CARD_ATTR_SV_GRUNDDATEN) return CKR_FUNCTION_FAILED;
  return CKR_ARGUMENTS_BAD;
}

CK_RV Module::Transmit(Card& card, const Bytes& command, Bytes& response) {
  // Table entries are round-tripped through FromHex and ToHex so they compare in the same hex form
  // as the command.
  const std::string cmd = ToHex(command);
  const rapidjson::Value* table = JMember(CardJson(card), "apdus");
  if (table && table->IsArray()) {
    for (const auto& e : table->GetArray()) {
      bool match = false;
      // The first matching entry wins; within an entry "command" is checked in preference to
      // "prefix".
      if (const rapidjson::Value* c = JMember(e, "command"); c && c->IsString()) {
        auto want = FromHex(c->GetString());
        match = want && ToHex(*want) == cmd;
      } else if (const rapidjson::Value* p = JMember(e, "prefix"); p && p->IsString()) {
        auto want = FromHex(p->GetString());
        // Compares hex characters, two per byte: a 4-byte prefix checks the first 8 characters of
        // the command.
        match = want && cmd.compare(0, want->size() * 2, ToHex(*want)) == 0;
      }
      if (!match) continue;
      if (const rapidjson::Value* rv = JMember(e, "rv")) {
        // A parsed "rv" other than CKR_OK is returned instead of any response.
        if (auto r = ParseRv(*rv); r && *r != CKR_OK) return *r;
      }
      auto resp = FromHex(JStr(e, "response"));
      if (!resp) return CKR_DEVICE_ERROR;
      response = *resp;
      return CKR_OK;
    }
  }
  // With no match the exchange still succeeds at the CK_RV level and the card answers with status
  // word 6D00.
  response = {0x6D, 0x00};  // instruction not supported
  return CKR_OK;
}

}  // namespace calyx
