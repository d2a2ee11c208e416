// The exported PKCS#11 functions of the virtual card module.
//
// Built three times: the full module, one without C_Initialize
// (CALYX_WITHOUT_INITIALIZE) and one without the two vendor functions
// (CALYX_WITHOUT_VENDOR), so that callers can be tested against modules that
// lack them.
#include "virtualcard/module/VcInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

using calyx::Bytes;
using calyx::Card;
using calyx::CardObject;
using calyx::Module;
using calyx::Session;

namespace {

// Serialises every exported call that touches g_module, which is null before initialisation and
// after C_Finalize.
std::mutex g_lock;
std::unique_ptr<Module> g_module;

// Takes g_lock for the rest of the enclosing function and returns CKR_CRYPTOKI_NOT_INITIALIZED
// before any argument is checked; it declares guard and m, so it can appear only once per scope.
#define VC_LOCKED_MODULE()                           \
  std::lock_guard<std::mutex> guard(g_lock);         \
  if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  Module& m = *g_module

// Builds one JSON member for Trace: only the value is escaped, so name must be a plain literal; N
// does the same for an unquoted number, and callers join members with commas.
std::string Q(const std::string& name, const std::string& value) {
  return "\"" + name + "\":\"" + calyx::JsonEscape(value) + "\"";
}
std::string N(const std::string& name, unsigned long value) { return "\"" + name + "\":" + std::to_string(value); }

// Object handles are 1-based positions in card.objects: with three objects, handle 3 gives
// objects[2], while 0 and 4 give nullptr.
CardObject* ObjectOf(Card& card, CK_OBJECT_HANDLE handle) {
  if (handle == 0 || handle > card.objects.size()) return nullptr;
  return &card.objects[handle - 1];
}

// Each mechanism family is offered at most once however many keys the card holds: one RSA and two
// EC private keys yield the three RSA mechanisms followed by the two ECDSA ones, and a card
// without private keys yields an empty list.
std::vector<CK_MECHANISM_TYPE> MechanismsOf(const Card& card) {
  bool rsa = false, ec = false;
  for (const auto& o : card.objects) {
    if (o.objectClass != CKO_PRIVATE_KEY) continue;
    (o.ec ? ec : rsa) = true;
  }
  std::vector<CK_MECHANISM_TYPE> list;
  if (rsa) list.insert(list.end(), {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RIPEMD160_RSA_PKCS});
  if (ec) list.insert(list.end(), {CKM_ECDSA, CKM_ECDSA_SHA1});
  return list;
}

// Shared by C_Initialize and the function table, so a build without the exported C_Initialize can
// still be initialised through C_GetFunctionList; of the arguments only pReserved is checked.
CK_RV InitializeImpl(void* initArgs) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_module) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (initArgs) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);
    if (args->pReserved) return CKR_ARGUMENTS_BAD;
  }
  // The module is loaded and checked while still local and published only at the end, so any
  // failure leaves g_module null and a later call may try again.
  auto module = std::make_unique<Module>();
  std::string error;
  CK_RV rv = module->Load(error);
  if (rv != CKR_OK) {
    // Load failures are both printed and traced, and the code from Load is returned unchanged.
    fprintf(stderr, "calyx card module: %s\n", error.c_str());
    module->Trace("C_Initialize", rv, Q("error", error));
    return rv;
  }
  // An injected CKR_OK is traced and initialisation goes on; any other code aborts before the
  // module is published.
  if (auto f = module->InjectedFailure("C_Initialize")) {
    module->Trace("C_Initialize", *f);
    if (*f != CKR_OK) return *f;
  }
  module->Trace("C_Initialize", CKR_OK, Q("profile", module->ProfilePath()));
  g_module = std::move(module);
  return CKR_OK;
}

CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // namespace

extern "C" {

#ifndef CALYX_WITHOUT_INITIALIZE
CK_RV C_Initialize(void* initArgs) { return InitializeImpl(initArgs); }
#endif

// Destroys the module with all its sessions; every later call that uses VC_LOCKED_MODULE then gets
// CKR_CRYPTOKI_NOT_INITIALIZED until the next initialisation.
CK_RV C_Finalize(void* reserved) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (reserved) return CKR_ARGUMENTS_BAD;
  g_module->Trace("C_Finalize", CKR_OK);
  g_module.reset();
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  VC_LOCKED_MODULE();
  if (!info) return CKR_ARGUMENTS_BAD;
  if (auto f = m.InjectedFailure("C_GetInfo"); f && *f != CKR_OK) {
    m.Trace("C_GetInfo", *f);
    return *f;
  }
  // Without a library member the defaults below are used, because JStr is handed an empty object.
  const rapidjson::Value* lib = calyx::JMember(m.doc, "library");
  static const rapidjson::Value empty(rapidjson::kObjectType);
  if (!lib) lib = &empty;
  // Zeroing first leaves flags and the reserved bytes at zero.
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 40;
  calyx::PadField(info->manufacturerID, sizeof info->manufacturerID,
                  calyx::JStr(*lib, "manufacturer", "Quillon GmbH"));
  calyx::PadField(info->libraryDescription, sizeof info->libraryDescription,
                  calyx::JStr(*lib, "description", "calyx Client PKCS#11 (virtual)"));
  unsigned major = 1, minor = 3;
  // Fields sscanf cannot parse keep their defaults, so "2" gives version 2.3; each part is
  // truncated to a byte, so "300.1" gives 44.1.
  sscanf(calyx::JStr(*lib, "version", "1.3").c_str(), "%u.%u", &major, &minor);
  info->libraryVersion.major = static_cast<unsigned char>(major);
  info->libraryVersion.minor = static_cast<unsigned char>(minor);
  m.Trace("C_GetInfo", CKR_OK);
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  VC_LOCKED_MODULE();
  if (!count) return CKR_ARGUMENTS_BAD;
  m.ReloadIfChanged();  // cards may have been inserted or removed meanwhile
  CK_RV rv = CKR_OK;
  std::vector<CK_SLOT_ID> ids;
  for (const auto& s : m.slots) {
    Card* card = m.CardOf(s);
    // With tokenPresent set, slots whose card is missing or absent are left out; otherwise every
    // slot is listed.
    if (tokenPresent && !(card && m.CardPresent(*card))) continue;
    ids.push_back(s.id);
  }
  // The injected failure is checked after the slots are collected, so the trace still shows the
  // count.
  if (auto f = m.InjectedFailure("C_GetSlotList"); f && *f != CKR_OK) {
    rv = *f;
  } else if (list) {
    // A null list only asks for the count; a list shorter than the slots gets CKR_BUFFER_TOO_SMALL
    // and nothing is copied.
    if (*count < ids.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(ids.begin(), ids.end(), list);
    }
  }
  // The count is written only on success or too small a buffer, so an injected failure leaves
  // *count as the caller set it.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *count = ids.size();
  m.Trace("C_GetSlotList", rv,
          N("tokenPresent", tokenPresent) + "," + N("count", ids.size()) + ",\"withList\":" + (list ? "true" : "false"));
  return rv;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info) {
  VC_LOCKED_MODULE();
  if (!info) return CKR_ARGUMENTS_BAD;
  calyx::Slot* slot = m.FindSlot(slotId);
  CK_RV rv = CKR_OK;
  Card* card = slot ? m.CardOf(*slot) : nullptr;
  if (!slot) {
    rv = CKR_SLOT_ID_INVALID;
  } else if (auto f = m.InjectedFailure("C_GetSlotInfo", card); f && *f != CKR_OK) {
    rv = *f;
  } else {
    memset(info, 0, sizeof *info);
    calyx::PadField(info->slotDescription, sizeof info->slotDescription, slot->description);
    calyx::PadField(info->manufacturerID, sizeof info->manufacturerID, "Quillon GmbH");
    info->flags = CKF_HW_SLOT;
    if (slot->removable) info->flags |= CKF_REMOVABLE_DEVICE;
    // Uses the same test as the tokenPresent filter of C_GetSlotList.
    if (card && m.CardPresent(*card)) info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
  }
  m.Trace("C_GetSlotInfo", rv, N("slot", slotId));
  return rv;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
  VC_LOCKED_MODULE();
  if (!info) return CKR_ARGUMENTS_BAD;
  calyx::Slot* slot = m.FindSlot(slotId);
  Card* card = slot ? m.CardOf(*slot) : nullptr;
  CK_RV rv = CKR_OK;
  if (!slot) {
    rv = CKR_SLOT_ID_INVALID;
  } else if (!card || !m.CardPresent(*card)) {
    rv = CKR_TOKEN_NOT_PRESENT;
  } else if (auto f = m.InjectedFailure("C_GetTokenInfo", card); f && *f != CKR_OK) {
    rv = *f;
  } else {
    const rapidjson::Value& cj = m.CardJson(*card);
    memset(info, 0, sizeof *info);
    calyx::PadField(info->label, sizeof info->label, calyx::JStr(cj, "label"));
    calyx::PadField(info->manufacturerID, sizeof info->manufacturerID, calyx::JStr(cj, "manufacturer", "Quillon GmbH"));
    calyx::PadField(info->model, sizeof info->model, calyx::JStr(cj, "model"));
    calyx::PadField(info->serialNumber, sizeof info->serialNumber, calyx::JStr(cj, "serial"));
    // The flags are the same for every card, whatever its JSON holds.
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH |
                  CKF_WRITE_PROTECTED;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    // Session counts and memory sizes are reported as unavailable.
    info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = 8;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    // The clock flag is not set, so utcTime carries only blanks.
    memset(info->utcTime, ' ', sizeof info->utcTime);
  }
  m.Trace("C_GetTokenInfo", rv, N("slot", slotId));
  return rv;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  VC_LOCKED_MODULE();
  if (!count) return CKR_ARGUMENTS_BAD;
  calyx::Slot* slot = m.FindSlot(slotId);
  if (!slot) return CKR_SLOT_ID_INVALID;
  Card* card = m.CardOf(*slot);
  // Unlike the other queries, this one is neither traced nor subject to injected failures.
  if (!card || !m.CardPresent(*card)) return CKR_TOKEN_NOT_PRESENT;
  auto mechs = MechanismsOf(*card);
  if (list) {
    // On too small a buffer the needed count is returned with CKR_BUFFER_TOO_SMALL; with a null
    // list only the count is set.
    if (*count < mechs.size()) {
      *count = mechs.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(mechs.begin(), mechs.end(), list);
  }
  *count = mechs.size();
  return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  VC_LOCKED_MODULE();
  if (!info) return CKR_ARGUMENTS_BAD;
  calyx::Slot* slot = m.FindSlot(slotId);
  if (!slot) return CKR_SLOT_ID_INVALID;
  Card* card = m.CardOf(*slot);
  if (!card || !m.CardPresent(*card)) return CKR_TOKEN_NOT_PRESENT;
  // Only mechanisms this card offers are described, so an ECDSA query on a card with only RSA keys
  // gets CKR_MECHANISM_INVALID; the key-size ranges are fixed per family, 256 to 384 for EC and
  // 2048 to 4096 for RSA.
  for (CK_MECHANISM_TYPE t : MechanismsOf(*card)) {
    if (t != type) continue;
    bool ec = type == CKM_ECDSA || type == CKM_ECDSA_SHA1;
    info->ulMinKeySize = ec ? 256 : 2048;
    info->ulMaxKeySize = ec ? 384 : 4096;
    // Every offered mechanism is a hardware signing one; the EC ones also advertise prime-field
    // named curves with uncompressed points.
    info->flags = CKF_HW | CKF_SIGN;
    if (ec) info->flags |= CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  VC_LOCKED_MODULE();
  if (!session) return CKR_ARGUMENTS_BAD;
  calyx::Slot* slot = m.FindSlot(slotId);
  Card* card = slot ? m.CardOf(*slot) : nullptr;
  CK_RV rv = CKR_OK;
  // Checks run in this order, so a call without CKF_SERIAL_SESSION fails that way even for an
  // unknown slot.
  if (!(flags & CKF_SERIAL_SESSION)) {
    rv = CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  } else if (!slot) {
    rv = CKR_SLOT_ID_INVALID;
  } else if (!card || !m.CardPresent(*card)) {
    rv = CKR_TOKEN_NOT_PRESENT;
  } else if (auto f = m.InjectedFailure("C_OpenSession", card); f && *f != CKR_OK) {
    rv = *f;
  } else {
    Session s;
    // The session is stored by value under its new handle and remembers its slot and flags.
    s.handle = m.NextSessionHandle();
    s.slot = slotId;
    s.flags = flags;
    m.sessions[s.handle] = s;
    *session = s.handle;
  }
  // *session is read for the trace only on success, when it has just been written.
  m.Trace("C_OpenSession", rv, N("slot", slotId) + (rv == CKR_OK ? "," + N("session", *session) : ""));
  return rv;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  VC_LOCKED_MODULE();
  // Closing an unknown or already closed handle gets CKR_SESSION_HANDLE_INVALID.
  CK_RV rv = m.sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  m.Trace("C_CloseSession", rv, N("session", session));
  return rv;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotId) {
  VC_LOCKED_MODULE();
  if (!m.FindSlot(slotId)) return CKR_SLOT_ID_INVALID;
  // Every session of the slot is removed; a known slot with no sessions still succeeds.
  std::erase_if(m.sessions, [&](const auto& kv) { return kv.second.slot == slotId; });
  m.Trace("C_CloseAllSessions", CKR_OK, N("slot", slotId));
  return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  VC_LOCKED_MODULE();
  if (!info) return CKR_ARGUMENTS_BAD;
  Session* s = m.FindSession(session);
  CK_RV rv = s ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  if (s) {
    info->slotID = s->slot;
    info->flags = s->flags;
    // No login is supported, so the state is always one of the two public ones, chosen by
    // CKF_RW_SESSION.
    info->state = (s->flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    info->ulDeviceError = 0;
  }
  m.Trace("C_GetSessionInfo", rv, N("session", session));
  return rv;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  VC_LOCKED_MODULE();
  // A count of zero, with or without a template, matches every object on the card.
  if (count && !templ) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  std::string label;
  // Only one search may run per session; C_FindObjectsFinal ends it.
  if (rv == CKR_OK && s->find.active) rv = CKR_OPERATION_ACTIVE;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_FindObjectsInit", card); f && *f != CKR_OK) rv = *f;
  }
  if (rv == CKR_OK) {
    // The search state is reset and every match is collected now, so C_FindObjects only pages
    // through found.
    s->find = {};
    s->find.active = true;
    for (size_t i = 0; i < card->objects.size(); ++i) {
      const CardObject& o = card->objects[i];
      bool match = true;
      for (CK_ULONG t = 0; t < count && match; ++t) {
        const CK_ATTRIBUTE& a = templ[t];
        // A null pValue is compared as an empty value.
        Bytes want(static_cast<const unsigned char*>(a.pValue),
                   static_cast<const unsigned char*>(a.pValue) + (a.pValue ? a.ulValueLen : 0));
        // Recorded only for the trace, and only for an object whose check reaches the label entry,
        // so the traced label is empty when no object gets that far.
        if (a.type == CKA_LABEL) label.assign(want.begin(), want.end());
        bool sensitive = false;
        auto have = m.Attribute(*card, o, a.type, sensitive);
        // An attribute the object lacks or keeps sensitive makes the object fail to match.
        if (!have) {
          match = false;
        } else if (a.type == CKA_LABEL && card->labelContains) {
          match = std::string(have->begin(), have->end()).find(std::string(want.begin(), want.end())) !=
                  std::string::npos;
        } else {
          match = *have == want;
        }
      }
      // Stored as object handles, that is index plus one.
      if (match) s->find.found.push_back(i + 1);
    }
  }
  m.Trace("C_FindObjectsInit", rv,
          N("session", session) + "," + Q("label", label) + "," +
              N("found", rv == CKR_OK ? s->find.found.size() : 0));
  return rv;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  VC_LOCKED_MODULE();
  // Both pointers are required even when max is 0.
  if (!objects || !count) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  if (rv == CKR_OK && !s->find.active) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_FindObjects", card); f && *f != CKR_OK) rv = *f;
  }
  if (rv == CKR_OK) {
    CK_ULONG n = 0;
    while (n < max && s->find.next < s->find.found.size()) objects[n++] = s->find.found[s->find.next++];
    *count = n;
  }
  m.Trace("C_FindObjects", rv, N("session", session) + "," + N("count", rv == CKR_OK ? *count : 0));
  return rv;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  VC_LOCKED_MODULE();
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  if (rv == CKR_OK && !s->find.active) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_FindObjectsFinal", card); f && *f != CKR_OK) rv = *f;
    // The search ends here even when an injected failure is returned.
    s->find = {};
  }
  m.Trace("C_FindObjectsFinal", rv, N("session", session));
  return rv;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                          CK_ULONG count) {
  VC_LOCKED_MODULE();
  // As in C_FindObjectsInit, a count of 0 needs no template, and a valid call then returns CKR_OK
  // with nothing filled.
  if (count && !templ) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  // The object handle is resolved against the session's card only; with an invalid session it is
  // not looked at.
  CardObject* o = rv == CKR_OK ? ObjectOf(*card, object) : nullptr;
  if (rv == CKR_OK && !o) rv = CKR_OBJECT_HANDLE_INVALID;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_GetAttributeValue", card); f && *f != CKR_OK) rv = *f;
  }
  std::string types;
  if (rv == CKR_OK) {
    // Every attribute is processed even after one fails, and rv keeps the last error: a template
    // of label, an unknown type and value fills the first and third and returns
    // CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& a = templ[i];
      types += (types.empty() ? "" : ",") + std::to_string(a.type);
      bool sensitive = false;
      auto v = m.Attribute(*card, *o, a.type, sensitive);
      if (!v) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = sensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      // A null pValue asks for the length only; too small a buffer gets CK_UNAVAILABLE_INFORMATION
      // rather than the needed length.
      if (!a.pValue) {
        a.ulValueLen = v->size();
      } else if (a.ulValueLen < v->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!v->empty()) memcpy(a.pValue, v->data(), v->size());
        a.ulValueLen = v->size();
      }
    }
  }
  m.Trace("C_GetAttributeValue", rv, N("session", session) + "," + N("object", object) + ",\"types\":[" + types + "]");
  return rv;
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                          CK_ULONG count) {
  VC_LOCKED_MODULE();
  // Unlike C_GetAttributeValue, an empty template is rejected.
  if (!templ || count == 0) return CKR_ARGUMENTS_BAD;
  std::string attrs;
  // The template is rendered for the trace before any check, so rejected calls are traced with
  // their values in hex.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    std::string value = a.pValue ? calyx::ToHex(static_cast<const unsigned char*>(a.pValue), a.ulValueLen) : "";
    attrs += std::string(i ? "," : "") + "{" + N("type", a.type) + "," + Q("value", value) + "}";
  }
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  CardObject* o = rv == CKR_OK ? ObjectOf(*card, object) : nullptr;
  if (rv == CKR_OK && !o) rv = CKR_OBJECT_HANDLE_INVALID;
  int change = -1, unblock = -1;
  bool softwarePin = false;
  // Only the three vendor attributes are accepted, each with exactly one byte; a repeated
  // attribute keeps its last value.
  for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    if (a.type != CALYX_ATTR_PIN_ACTIVATE_CHANGE && a.type != CALYX_ATTR_PIN_UNBLOCK &&
        a.type != CALYX_ATTR_SOFTWARE_PIN) {
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!a.pValue || a.ulValueLen != 1) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    } else {
      unsigned char b = *static_cast<const unsigned char*>(a.pValue);
      if (a.type == CALYX_ATTR_PIN_ACTIVATE_CHANGE) change = b;
      if (a.type == CALYX_ATTR_PIN_UNBLOCK) unblock = b;
      if (a.type == CALYX_ATTR_SOFTWARE_PIN) softwarePin = b != 0;
    }
  }
  // Exactly one of change and unblock must be present: both, neither, or the software-PIN
  // attribute alone give CKR_TEMPLATE_INCONSISTENT.
  if (rv == CKR_OK && (change < 0) == (unblock < 0)) rv = CKR_TEMPLATE_INCONSISTENT;
  // An object without a PIN cannot take a PIN operation.
  if (rv == CKR_OK && o->pin.empty()) rv = CKR_ATTRIBUTE_READ_ONLY;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_SetAttributeValue", card); f && *f != CKR_OK) rv = *f;
  }
  if (rv == CKR_OK) {
    // Only whether unblock was given chooses the purpose; the byte values of change and unblock
    // are not used further here.
    rv = m.PinOperation(*card, o->pin, unblock >= 0 ? calyx::PinPurpose::Unblock : calyx::PinPurpose::Change,
                        softwarePin);
  }
  m.Trace("C_SetAttributeValue", rv,
          N("session", session) + "," + Q("label", o ? o->label : "") + ",\"attributes\":[" + attrs + "]");
  return rv;
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  VC_LOCKED_MODULE();
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  CardObject* o = rv == CKR_OK ? ObjectOf(*card, key) : nullptr;
  // Checks run in order: an active operation, then the key, then empty mechanism parameters, then
  // the mechanism itself, which must be one of the five and fit the key's type per
  // MechanismFitsKey.
  if (rv == CKR_OK && s->sign.active) rv = CKR_OPERATION_ACTIVE;
  if (rv == CKR_OK && (!o || o->objectClass != CKO_PRIVATE_KEY)) rv = CKR_KEY_HANDLE_INVALID;
  if (rv == CKR_OK && (mechanism->pParameter || mechanism->ulParameterLen)) rv = CKR_MECHANISM_PARAM_INVALID;
  if (rv == CKR_OK) {
    auto all = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RIPEMD160_RSA_PKCS, CKM_ECDSA, CKM_ECDSA_SHA1};
    if (std::find(all.begin(), all.end(), mechanism->mechanism) == all.end()) {
      rv = CKR_MECHANISM_INVALID;
    } else if (!calyx::MechanismFitsKey(mechanism->mechanism, o->ec)) {
      rv = CKR_KEY_TYPE_INCONSISTENT;
    }
  }
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_SignInit", card); f && *f != CKR_OK) rv = *f;
  }
  if (rv == CKR_OK) {
    s->sign.active = true;
    s->sign.mechanism = mechanism->mechanism;
    // Stored 0-based for C_Sign, which indexes card.objects directly.
    s->sign.objectIndex = key - 1;
  }
  m.Trace("C_SignInit", rv,
          N("session", session) + "," + N("mechanism", mechanism->mechanism) + "," + Q("label", o ? o->label : ""));
  return rv;
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength) {
  VC_LOCKED_MODULE();
  // Data may be null only when its length is 0.
  if (!signatureLength || (!data && dataLength)) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  if (rv == CKR_OK && !s->sign.active) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv != CKR_OK) {
    // Ends any sign operation left on a session that SessionCard returned.
    if (s) s->sign = {};
    m.Trace("C_Sign", rv, N("session", session));
    return rv;
  }
  CardObject& key = card->objects[s->sign.objectIndex];
  // The output is sized from the key alone, before any data check, so length queries succeed for
  // any input.
  const size_t needed = calyx::SignatureLength(key.key.get());
  const std::string fields = N("session", session) + "," + N("mechanism", s->sign.mechanism) + "," +
                             Q("label", key.label) + "," + Q("data", calyx::ToHex(data, dataLength));
  if (!signature) {  // length query: the operation stays active, no PIN prompt
    *signatureLength = needed;
    m.Trace("C_Sign", CKR_OK, fields + ",\"lengthQuery\":true");
    return CKR_OK;
  }
  // Like the length query, too small a buffer returns before the reset at the end, so the caller
  // can retry C_Sign without a new C_SignInit.
  if (*signatureLength < needed) {
    *signatureLength = needed;
    m.Trace("C_Sign", CKR_BUFFER_TOO_SMALL, fields);
    return CKR_BUFFER_TOO_SMALL;
  }
  Bytes input(data, data + dataLength);
  // Raw PKCS#1 v1.5 input needs 11 bytes of padding room: with needed 256, up to 245 bytes are
  // accepted and 246 get CKR_DATA_LEN_RANGE; empty input is rejected too, while the hashing
  // mechanisms take any length.
  if (s->sign.mechanism == CKM_RSA_PKCS && (input.empty() || input.size() + 11 > needed)) rv = CKR_DATA_LEN_RANGE;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_Sign", card); f && *f != CKR_OK) rv = *f;
  }
  // The PIN is verified only after every other check, so rejected requests cause no PIN step.
  if (rv == CKR_OK) rv = m.VerifyForSign(*card, key.pin);
  Bytes out;
  if (rv == CKR_OK) rv = calyx::SignWith(key.key.get(), s->sign.mechanism, input, out);
  if (rv == CKR_OK) {
    // The signature is copied only on success; on failure *signatureLength is left as the caller
    // set it.
    if (!out.empty()) memcpy(signature, out.data(), out.size());
    *signatureLength = out.size();
  }
  // Any outcome past the length checks ends the operation, including a failed PIN check or signing
  // error.
  s->sign = {};
  m.Trace("C_Sign", rv, fields);
  return rv;
}

// The remaining standard functions answer CKR_FUNCTION_NOT_SUPPORTED without taking the lock or
// needing initialisation.
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_Logout(CK_SESSION_HANDLE) { return NotSupported(); }
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, void*) { return NotSupported(); }
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return NotSupported(); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return NotSupported();
}
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported(); }
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return NotSupported(); }
CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
// Both answer as a module without parallel functions, whatever the session.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
// Looked up by name by some callers; it registers nothing.
CK_RV C_Register(void) { return NotSupported(); }

#ifndef CALYX_WITHOUT_VENDOR
// Unlike the standard calls, the response buffer is required, so there is no length query with a
// null pointer; on too small a buffer *responseLength gets the needed size and nothing is copied.
CK_RV C_CardTransmit(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength, CK_BYTE_PTR response,
                     CK_ULONG_PTR responseLength) {
  VC_LOCKED_MODULE();
  if (!command || commandLength == 0 || !response || !responseLength) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  // The command is copied up front so the trace shows it, with the response, whatever the outcome.
  Bytes cmd(command, command + commandLength), resp;
  if (rv == CKR_OK) {
    if (auto f = m.InjectedFailure("C_CardTransmit", card); f && *f != CKR_OK) rv = *f;
  }
  if (rv == CKR_OK) rv = m.Transmit(*card, cmd, resp);
  if (rv == CKR_OK) {
    if (*responseLength < resp.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!resp.empty()) memcpy(response, resp.data(), resp.size());
    }
    *responseLength = resp.size();
  }
  m.Trace("C_CardTransmit", rv,
          N("session", session) + "," + Q("command", calyx::ToHex(cmd)) + "," + Q("response", calyx::ToHex(resp)));
  return rv;
}

CK_RV C_CardAttribute(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
  VC_LOCKED_MODULE();
  if (!name || !length) return CKR_ARGUMENTS_BAD;
  Session* s = nullptr;
  Card* card = nullptr;
  CK_RV rv = m.SessionCard(session, s, card);
  Bytes value;
  if (rv == CKR_OK) {
    std::string perName = std::string("C_CardAttribute:") + name;
    // A failure injected for this attribute name takes precedence over one injected for
    // C_CardAttribute as a whole.
    if (auto f = m.InjectedFailure(perName.c_str(), card); f && *f != CKR_OK) {
      rv = *f;
    } else if (auto g = m.InjectedFailure("C_CardAttribute", card); g && *g != CKR_OK) {
      rv = *g;
    }
  }
  if (rv == CKR_OK) rv = m.CardAttribute(*card, name, value);
  if (rv == CKR_OK) {
    // A null buffer asks for the length only; too small a buffer gets the needed length here,
    // unlike C_GetAttributeValue.
    if (!buffer) {
      *length = value.size();
    } else if (*length < value.size()) {
      *length = value.size();
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value.empty()) memcpy(buffer, value.data(), value.size());
      *length = value.size();
    }
  }
  m.Trace("C_CardAttribute", rv, N("session", session) + "," + Q("name", name) + "," + N("length", value.size()));
  return rv;
}
#endif

// The table is built once on first call and holds no vendor functions, which are reached only by
// their exported names; its C_Initialize entry is InitializeImpl, so every build can be
// initialised through it.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version.major = 2;
    f.version.minor = 40;
    f.C_Initialize = InitializeImpl;
    f.C_Finalize = C_Finalize;
    f.C_GetInfo = C_GetInfo;
    f.C_GetFunctionList = C_GetFunctionList;
    f.C_GetSlotList = C_GetSlotList;
    f.C_GetSlotInfo = C_GetSlotInfo;
    f.C_GetTokenInfo = C_GetTokenInfo;
    f.C_GetMechanismList = C_GetMechanismList;
    f.C_GetMechanismInfo = C_GetMechanismInfo;
    f.C_InitToken = C_InitToken;
    f.C_InitPIN = C_InitPIN;
    f.C_SetPIN = C_SetPIN;
    f.C_OpenSession = C_OpenSession;
    f.C_CloseSession = C_CloseSession;
    f.C_CloseAllSessions = C_CloseAllSessions;
    f.C_GetSessionInfo = C_GetSessionInfo;
    f.C_GetOperationState = C_GetOperationState;
    f.C_SetOperationState = C_SetOperationState;
    f.C_Login = C_Login;
    f.C_Logout = C_Logout;
    f.C_CreateObject = C_CreateObject;
    f.C_CopyObject = C_CopyObject;
    f.C_DestroyObject = C_DestroyObject;
    f.C_GetObjectSize = C_GetObjectSize;
    f.C_GetAttributeValue = C_GetAttributeValue;
    f.C_SetAttributeValue = C_SetAttributeValue;
    f.C_FindObjectsInit = C_FindObjectsInit;
    f.C_FindObjects = C_FindObjects;
    f.C_FindObjectsFinal = C_FindObjectsFinal;
    f.C_EncryptInit = C_EncryptInit;
    f.C_Encrypt = C_Encrypt;
    f.C_EncryptUpdate = C_EncryptUpdate;
    f.C_EncryptFinal = C_EncryptFinal;
    f.C_DecryptInit = C_DecryptInit;
    f.C_Decrypt = C_Decrypt;
    f.C_DecryptUpdate = C_DecryptUpdate;
    f.C_DecryptFinal = C_DecryptFinal;
    f.C_DigestInit = C_DigestInit;
    f.C_Digest = C_Digest;
    f.C_DigestUpdate = C_DigestUpdate;
    f.C_DigestKey = C_DigestKey;
    f.C_DigestFinal = C_DigestFinal;
    f.C_SignInit = C_SignInit;
    f.C_Sign = C_Sign;
    f.C_SignUpdate = C_SignUpdate;
    f.C_SignFinal = C_SignFinal;
    f.C_SignRecoverInit = C_SignRecoverInit;
    f.C_SignRecover = C_SignRecover;
    f.C_VerifyInit = C_VerifyInit;
    f.C_Verify = C_Verify;
    f.C_VerifyUpdate = C_VerifyUpdate;
    f.C_VerifyFinal = C_VerifyFinal;
    f.C_VerifyRecoverInit = C_VerifyRecoverInit;
    f.C_VerifyRecover = C_VerifyRecover;
    f.C_DigestEncryptUpdate = C_DigestEncryptUpdate;
    f.C_DecryptDigestUpdate = C_DecryptDigestUpdate;
    f.C_SignEncryptUpdate = C_SignEncryptUpdate;
    f.C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
    f.C_GenerateKey = C_GenerateKey;
    f.C_GenerateKeyPair = C_GenerateKeyPair;
    f.C_WrapKey = C_WrapKey;
    f.C_UnwrapKey = C_UnwrapKey;
    f.C_DeriveKey = C_DeriveKey;
    f.C_SeedRandom = C_SeedRandom;
    f.C_GenerateRandom = C_GenerateRandom;
    f.C_GetFunctionStatus = C_GetFunctionStatus;
    f.C_CancelFunction = C_CancelFunction;
    f.C_WaitForSlotEvent = C_WaitForSlotEvent;
    return f;
  }();
  // A null list is rejected without initialisation being required.
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &functions;
  return CKR_OK;
}

}  // extern "C"
