/*
 * Small conversions the module shares: hex and Base64 decoding, a table of CK_RV names used in
 * both directions, blank padding of fixed fields, JSON member accessors that fall back instead of
 * failing, and string escaping for the trace. No function keeps state between calls; the name
 * table is constant.
 */
#include "virtualcard/module/VcInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace calyx {

namespace {

struct RvEntry {
  const char* name;
  CK_RV rv;
};

// Used both ways: ParseRv maps a name to its value and RvName a value to its name. Codes not
// listed here are read and written as "0x" hex text.
const RvEntry kRvNames[] = {
    {"CKR_OK", CKR_OK},
    {"CKR_CANCEL", CKR_CANCEL},
    {"CKR_HOST_MEMORY", CKR_HOST_MEMORY},
    {"CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID},
    {"CKR_GENERAL_ERROR", CKR_GENERAL_ERROR},
    {"CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED},
    {"CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD},
    {"CKR_ATTRIBUTE_SENSITIVE", CKR_ATTRIBUTE_SENSITIVE},
    {"CKR_ATTRIBUTE_TYPE_INVALID", CKR_ATTRIBUTE_TYPE_INVALID},
    {"CKR_ATTRIBUTE_VALUE_INVALID", CKR_ATTRIBUTE_VALUE_INVALID},
    {"CKR_DATA_INVALID", CKR_DATA_INVALID},
    {"CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE},
    {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR},
    {"CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY},
    {"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED},
    {"CKR_FUNCTION_CANCELED", CKR_FUNCTION_CANCELED},
    {"CKR_FUNCTION_NOT_SUPPORTED", CKR_FUNCTION_NOT_SUPPORTED},
    {"CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID},
    {"CKR_KEY_TYPE_INCONSISTENT", CKR_KEY_TYPE_INCONSISTENT},
    {"CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID},
    {"CKR_MECHANISM_PARAM_INVALID", CKR_MECHANISM_PARAM_INVALID},
    {"CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID},
    {"CKR_OPERATION_ACTIVE", CKR_OPERATION_ACTIVE},
    {"CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED},
    {"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
    {"CKR_PIN_INVALID", CKR_PIN_INVALID},
    {"CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE},
    {"CKR_PIN_EXPIRED", CKR_PIN_EXPIRED},
    {"CKR_PIN_LOCKED", CKR_PIN_LOCKED},
    {"CKR_SESSION_CLOSED", CKR_SESSION_CLOSED},
    {"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID},
    {"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT},
    {"CKR_TOKEN_NOT_RECOGNIZED", CKR_TOKEN_NOT_RECOGNIZED},
    {"CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN},
    {"CKR_USER_PIN_NOT_INITIALIZED", CKR_USER_PIN_NOT_INITIALIZED},
    {"CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL},
    {"CKR_CRYPTOKI_NOT_INITIALIZED", CKR_CRYPTOKI_NOT_INITIALIZED},
    {"CKR_CRYPTOKI_ALREADY_INITIALIZED", CKR_CRYPTOKI_ALREADY_INITIALIZED},
};

// Returns the digit value, or -1 for anything that is not a hex digit of either case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Upper-case, two digits per byte: the bytes 0x0A and 0xFF give "0AFF".
std::string ToHex(const unsigned char* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

// Whitespace may appear anywhere, even inside a pair: "0a f f" and "0aff" both give two bytes. An
// odd digit count or any other character gives nullopt, while empty text gives an empty vector.
std::optional<Bytes> FromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::optional<Bytes> FromBase64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    clean.push_back(c);
  }
  // After whitespace is removed, the length must be a multiple of four, because EVP_DecodeBlock
  // works on whole four-character groups.
  if (clean.size() % 4 != 0) return std::nullopt;
  // Room for three bytes per group plus one spare.
  Bytes out(clean.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding positions as output bytes, so one or two trailing '=' are
  // subtracted: a single group ending in "==" decodes to 3 - 2 = 1 byte.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<CK_RV> ParseRv(const rapidjson::Value& v) {
  // A non-negative integer is taken as it is; a negative number or any other non-string type gives
  // nullopt.
  if (v.IsUint64()) return static_cast<CK_RV>(v.GetUint64());
  if (!v.IsString()) return std::nullopt;
  std::string s = v.GetString();
  for (const auto& e : kRvNames) {
    if (s == e.name) return e.rv;
  }
  // Any number of hex digits may follow "0x": "0x1A" gives 26, while a bare "0x" or a bad digit
  // gives nullopt.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    CK_RV rv = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      int d = HexValue(s[i]);
      if (d < 0) return std::nullopt;
      rv = rv * 16 + static_cast<CK_RV>(d);
    }
    return rv;
  }
  return std::nullopt;
}

std::string RvName(CK_RV rv) {
  for (const auto& e : kRvNames) {
    if (e.rv == rv) return e.name;
  }
  char buf[32];
  // Lower-case hex, unlike the upper-case ToHex.
  snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// Text longer than the field is cut off, and shorter text is followed by blanks: width 8 and "abc"
// give "abc" and five blanks.
void PadField(unsigned char* field, size_t width, const std::string& text) {
  memset(field, ' ', width);
  memcpy(field, text.data(), std::min(width, text.size()));
}

// Also returns the fallback when obj is not an object. The copy uses the stored length, so
// embedded NULs are kept.
std::string JStr(const rapidjson::Value& obj, const char* name, const std::string& fallback) {
  const rapidjson::Value* v = JMember(obj, name);
  return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : fallback;
}

int64_t JInt(const rapidjson::Value& obj, const char* name, int64_t fallback) {
  const rapidjson::Value* v = JMember(obj, name);
  // Only integers that fit int64 count; a value such as 3.5 or a string gives the fallback.
  return v && v->IsInt64() ? v->GetInt64() : fallback;
}

bool JBool(const rapidjson::Value& obj, const char* name, bool fallback) {
  const rapidjson::Value* v = JMember(obj, name);
  return v && v->IsBool() ? v->GetBool() : fallback;
}

const rapidjson::Value* JMember(const rapidjson::Value& obj, const char* name) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(name);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

// Overwrites an existing member whatever its type, or else adds one, copying the name with the
// allocator.
void JSetInt(rapidjson::Value& obj, const char* name, int64_t value, rapidjson::Document::AllocatorType& a) {
  auto it = obj.FindMember(name);
  if (it != obj.MemberEnd()) {
    it->value.SetInt64(value);
  } else {
    obj.AddMember(rapidjson::Value(name, a), rapidjson::Value(static_cast<int64_t>(value)), a);
  }
}

void JSetStr(rapidjson::Value& obj, const char* name, const std::string& value,
             rapidjson::Document::AllocatorType& a) {
  // The string is copied into the document's allocator before the assignment, which in rapidjson
  // moves v into the member.
  rapidjson::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), a);
  auto it = obj.FindMember(name);
  if (it != obj.MemberEnd()) {
    it->value = v;
  } else {
    obj.AddMember(rapidjson::Value(name, a), v, a);
  }
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace calyx
