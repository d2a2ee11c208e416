// Inner workings of the virtual card module: the card profile, the cards it
// describes, the call trace, the key operations and the PIN handling.
//
// The profile (JSON) is the single source of truth for everything that must
// survive the unload after each request: PIN values, states and retry
// counters, the queue of scripted PIN answers and the next session handle.
// Those values are read from and written to the JSON document directly; the
// structures below only index into it and cache the parsed keys.
#pragma once

#include "virtualcard/module/calyx_vendor.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calyx {

using Bytes = std::vector<unsigned char>;

// ---- helpers (VcUtil.cpp) ----
std::string ToHex(const unsigned char* data, size_t length);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
// Strict: only hex digit pairs, blanks ignored; nullopt for anything else.
std::optional<Bytes> FromHex(const std::string& text);
std::optional<Bytes> FromBase64(const std::string& text);
// A return value from a profile: a CKR_ name, a number or a "0x" text.
std::optional<CK_RV> ParseRv(const rapidjson::Value& v);
std::string RvName(CK_RV rv);
// Copies text into a blank-padded fixed field (no NUL).
void PadField(unsigned char* field, size_t width, const std::string& text);

// JSON accessors that tolerate missing members and wrong types.
std::string JStr(const rapidjson::Value& obj, const char* name, const std::string& fallback = "");
int64_t JInt(const rapidjson::Value& obj, const char* name, int64_t fallback);
bool JBool(const rapidjson::Value& obj, const char* name, bool fallback);
const rapidjson::Value* JMember(const rapidjson::Value& obj, const char* name);
void JSetInt(rapidjson::Value& obj, const char* name, int64_t value, rapidjson::Document::AllocatorType& a);
void JSetStr(rapidjson::Value& obj, const char* name, const std::string& value,
             rapidjson::Document::AllocatorType& a);

// ---- keys (VcCrypto.cpp) ----
struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

KeyPtr LoadPrivateKeyPem(const std::string& pem);
bool IsEcKey(EVP_PKEY* key);
// RSA: modulus and public exponent; EC: DER of the named curve's OID and the
// DER OCTET STRING of the uncompressed point.
bool RsaPublicParts(EVP_PKEY* key, Bytes& modulus, Bytes& exponent);
bool EcPublicParts(EVP_PKEY* key, Bytes& params, Bytes& point);
// Length in bytes of a signature the key makes with the given mechanism.
size_t SignatureLength(EVP_PKEY* key);
// Signs with one of the supported mechanisms; CKR_OK or the reason.
CK_RV SignWith(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const Bytes& input, Bytes& signature);
bool MechanismFitsKey(CK_MECHANISM_TYPE mechanism, bool ecKey);

// ---- the card model ----
struct CardObject {
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  std::string label;
  Bytes id;
  Bytes value;        // certificate DER or data object content
  std::string pin;    // name of the PIN that guards the object's use
  KeyPtr key;         // private keys only
  bool ec = false;
};

struct Card {
  std::string name;             // key in the profile's "cards" object
  std::vector<CardObject> objects;
  bool labelContains = false;   // CKA_LABEL templates match contained text
};

struct Slot {
  CK_SLOT_ID id = 0;
  std::string description;
  bool removable = true;
  std::string cardName;         // empty: no card in the slot
};

struct SignOperation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  size_t objectIndex = 0;
};

struct FindOperation {
  bool active = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t next = 0;
};

struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  SignOperation sign;
  FindOperation find;
};

// One PIN prompt answer.
struct PinAnswer {
  enum Kind { Ok, Wrong, Cancel, Fail, Typed } kind = Ok;
  std::string pin;      // Typed: what the user entered as PIN, transport PIN or PUK
  std::string newPin;   // Typed: the new PIN (empty: keep the configured value)
};

enum class PinPurpose { Sign, Change, Activate, Unblock };

// The whole module state while it is initialised.
class Module {
 public:
  // Profile handling (VcProfile.cpp).
  CK_RV Load(std::string& error);
  bool Save();
  // Re-reads the profile when it changed on disk since the last load or save.
  void ReloadIfChanged();
  std::string ProfilePath() const { return m_path; }

  // Failure injection: the configured return value for the function, first
  // on the card (when given), then for the whole module.
  std::optional<CK_RV> InjectedFailure(const char* function, const Card* card = nullptr) const;

  // The card's JSON object (looked up each time: members may move when the
  // document grows).
  rapidjson::Value& CardJson(const Card& card);
  const rapidjson::Value& CardJson(const Card& card) const;

  Slot* FindSlot(CK_SLOT_ID id);
  Card* CardOf(const Slot& slot);
  bool CardPresent(const Card& card) const;
  Session* FindSession(CK_SESSION_HANDLE handle);
  // The session's card, or the reason it cannot be used.
  CK_RV SessionCard(CK_SESSION_HANDLE handle, Session*& session, Card*& card);
  CK_SESSION_HANDLE NextSessionHandle();

  // Attribute value of an object; nullopt when the object has no such attribute;
  // sensitive is set for values that are never revealed.
  std::optional<Bytes> Attribute(const Card& card, const CardObject& object, CK_ATTRIBUTE_TYPE type,
                                 bool& sensitive) const;

  // PIN handling (VcPin.cpp).
  rapidjson::Value* PinOf(Card& card, const std::string& pinName);
  CK_RV VerifyForSign(Card& card, const std::string& pinName);
  CK_RV PinOperation(Card& card, const std::string& pinName, PinPurpose purpose, bool softwarePin);
  PinAnswer NextAnswer(Card& card, const std::string& pinName, PinPurpose purpose);

  // Card attributes and APDUs (VcApi.cpp uses these, VcCardData.cpp).
  CK_RV CardAttribute(Card& card, const std::string& name, Bytes& out);
  CK_RV Transmit(Card& card, const Bytes& command, Bytes& response);

  // Trace: one JSON object per line with the function, its return value and
  // the given further fields (already JSON text, without braces).
  void Trace(const char* function, CK_RV rv, const std::string& fields = "");

  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::vector<Slot> slots;
  std::map<std::string, Card> cards;
  rapidjson::Document doc;

 private:
  CK_RV Build(std::string& error);
  std::string m_path;
  std::string m_tracePath;
  std::string m_installDir;
  struct timespec m_mtime {};
  off_t m_size = -1;
  uint64_t m_traceSeq = 0;
};

// Path of the installation folder: the folder above the module's own lib/.
std::string InstallDirOfModule();
// Resolves the profile path as described in calyx_vendor.h; creates the
// per-user copy when needed. Empty on failure, with the reason in error.
std::string ResolveProfilePath(const std::string& installDir, std::string& error);

// JSON text escaping for the trace.
std::string JsonEscape(const std::string& text);

}  // namespace calyx
