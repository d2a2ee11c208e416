// Card data of the virtual card (tokens, card attributes, APDU answers) and
// the failures a profile can inject.
#include "tests/virtualcard/VirtualCardFixture.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace vctest {
namespace {

// Builds a string of exactly n bytes from a fixed-width field, so blank padding and any embedded
// bytes stay part of the comparison instead of stopping at a NUL.
std::string Field(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Turns bytes into uppercase hex, two digits per byte, high nibble first; for example {0x3B, 0x0A}
// gives "3B0A".
std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

class CardDataTest : public VirtualCardTest {
 protected:
  // Parses the hex two characters at a time into a command and sends it through the module's
  // transmit entry point with a 4096-byte buffer. It returns the answer trimmed to the reported
  // length, or an empty vector on any non-OK result, and passes that result out through rvOut when
  // given. A trailing odd character is dropped because the loop needs two characters left, and
  // std::stoi throws on a pair that is not hex.
  Bytes Apdu(CK_SESSION_HANDLE s, const std::string& hex, CK_RV* rvOut = nullptr) {
    Bytes cmd;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) cmd.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    Bytes resp(4096);
    // len goes in as the buffer's capacity and comes back as the number of bytes written.
    CK_ULONG len = resp.size();
    CK_RV rv = m_module.transmit(s, cmd.data(), cmd.size(), resp.data(), &len);
    if (rvOut) *rvOut = rv;
    // len is trusted only on success; otherwise the vector is emptied so callers never see
    // leftover buffer contents as an answer.
    resp.resize(rv == CKR_OK ? len : 0);
    return resp;
  }
};

// Each row starts its profile on its own and checks the manufacturer, label, model, serial width,
// slot flags and whether the PIN status attribute exists, then stops before the next row.
TEST_F(CardDataTest, TokenInfoOfEveryCardType) {
  struct Row {
    const char* profile;
    const char* label;
    const char* model;
    bool pinStatus;
  } rows[] = {
      {"acos-emv-a03", "calyx premium a", "ACOS EMV-A03", false},
      {"acos-emv-a04", "calyx premium s", "ACOS EMV-A04", false},
      {"acos-emv-a05", "calyx premium a", "ACOS EMV-A05", false},
      {"starcos-3.1", "calyx premium e-card", "Starcos SPK 3.1", true},
      {"starcos-3.4", "calyx premium e-card", "Starcos SPK 3.4", true},
      {"starcos-3.4plus", "calyx premium e-card", "Starcos SPK 3.4+", true},
      {"atos-5.3", "calyx premium e-card", "ATOS 5.3", true},
      {"cardos-5.3", "calyx token", "CardOS 5.3", false},
      {"acos-id", "calyx premium s", "ACOS-ID", false},
      {"unknown-model", "calyx premium e-card", "Virtcard X1", false},
      {"starcos-other-label", "calyx token", "Starcos SPK 3.4+", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.profile);
    UseProfile(r.profile);
    ASSERT_EQ(Start(), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    // The manufacturer field is 32 bytes, so the 12-character name is followed by 20 blanks.
    EXPECT_EQ(Field(info.manufacturerID, 32), std::string("Quillon GmbH") + std::string(20, ' '));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
    std::string label = r.label, model = r.model;
    // An 11-character label, for example, needs 21 blanks; every label in the table must fit in 32
    // characters, since the padding count is unsigned.
    EXPECT_EQ(Field(ti.label, 32), label + std::string(32 - label.size(), ' '));  // blank-padded, no NUL
    // The model field is 16 bytes, so the 16-character models in the table fill it completely and
    // get no padding.
    EXPECT_EQ(Field(ti.model, 16), model + std::string(16 - model.size(), ' '));
    EXPECT_EQ(Field(ti.serialNumber, 16).size(), 16u);
    CK_SLOT_INFO si;
    ASSERT_EQ(f->C_GetSlotInfo(1, &si), CKR_OK);
    // Masking first keeps other slot flags out of the comparison, so both flags must be set and
    // nothing else matters.
    EXPECT_EQ(si.flags & (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    CK_SESSION_HANDLE s = OpenFirstSession();
    Bytes b;
    // Only rows marked pinStatus expose this attribute; the others must refuse it with
    // CKR_FUNCTION_NOT_SUPPORTED rather than with some other error.
    EXPECT_EQ(CardAttribute(s, CALYX_CARD_ATTR_GEWSIG_PIN_STATUS, b, 5),
              r.pinStatus ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED);
    Stop();
  }
}

TEST_F(CardDataTest, CardAttributesAndDataObjects) {
  UseProfile("starcos-3.4");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  Bytes atr, reset, ehic, grund, small;
  ASSERT_EQ(CardAttribute(s, CALYX_CARD_ATTR_ATR, atr, 1024), CKR_OK);
  // The comparison is case-sensitive, so it relies on Hex's uppercase digits matching the
  // profile's text.
  EXPECT_EQ(Hex(atr), Profile()["cards"]["card"]["atr"].GetString());
  ASSERT_EQ(CardAttribute(s, CALYX_CARD_ATTR_RESET, reset, 256), CKR_OK);
  EXPECT_FALSE(reset.empty());
  ASSERT_EQ(CardAttribute(s, CALYX_CARD_ATTR_SV_EHIC, ehic), CKR_OK);
  // The attribute bytes must equal the generated DER file byte for byte.
  EXPECT_EQ(std::string(ehic.begin(), ehic.end()), ReadFile(GeneratedDir() + "/objects/ehic.der"));
  ASSERT_EQ(CardAttribute(s, CALYX_CARD_ATTR_SV_GRUNDDATEN, grund), CKR_OK);
  EXPECT_EQ(std::string(grund.begin(), grund.end()), ReadFile(GeneratedDir() + "/objects/grunddaten.der"));
  // An unknown attribute name counts as a bad argument, not as an unsupported function.
  EXPECT_EQ(CardAttribute(s, "No/Such-Attribute", small), CKR_ARGUMENTS_BAD);
  // With len at 5 the buffer is too small; the module must then report the full required size in
  // len, checked against the earlier complete read.
  CK_ULONG len = 5;
  Bytes five(5);
  EXPECT_EQ(m_module.attribute(s, CALYX_CARD_ATTR_SV_EHIC, five.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, ehic.size());
  // A handle offset by 1000 from the open session must be rejected as an invalid session.
  EXPECT_EQ(CardAttribute(s + 1000, CALYX_CARD_ATTR_ATR, small), CKR_SESSION_HANDLE_INVALID);

  // The identity link, as the card holds it, in the layout the decoder reads.
  CK_OBJECT_HANDLE idl = Find(s, CKO_DATA, "PERSONENBINDUNG");
  Bytes value = Value(s, idl, CKA_VALUE);
  EXPECT_EQ(std::string(value.begin(), value.end()), ReadFile(GeneratedDir() + "/objects/personenbindung.der"));
  // ASSERT stops the test here if the value is too short, before value[0] is read.
  ASSERT_GT(value.size(), 2u);
  EXPECT_EQ(value[0], 0x30);
  EXPECT_LE(value.size(), 5012u);
  Stop();

  // A card without the social-insurance objects answers with an error.
  UseProfile("blank");
  ASSERT_EQ(Start(), CKR_OK);
  s = OpenFirstSession();
  // The blank card must fail for this attribute outright rather than return empty data.
  EXPECT_EQ(CardAttribute(s, CALYX_CARD_ATTR_SV_EHIC, ehic), CKR_FUNCTION_FAILED);
  EXPECT_EQ(SigPinStatus(s), 0xFF);  // transport state
}

// Each row sends one command on one profile and checks the data length and the trailing two-byte
// status word separately.
TEST_F(CardDataTest, ApduAnswerTable) {
  struct Row {
    const char* profile;
    const char* command;
    size_t dataLength;  // response bytes before the status word
    const char* sw;
  } rows[] = {
      {"acos-emv-a04", "80F6000008", 8, "9000"},
      {"starcos-3.4", "00A4000C023F00", 0, "9000"},
      {"starcos-3.4", "00B08200FA", 14, "9000"},
      {"cardos-5.3", "00A4000C022F02", 0, "9000"},
      {"cardos-5.3", "00B0000000", 12, "9000"},
      {"starcos-3.1", "00B08200FA", 0, "6D00"},  // no entry: instruction not supported
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " " + r.command);
    UseProfile(r.profile);
    ASSERT_EQ(Start(), CKR_OK);
    CK_SESSION_HANDLE s = OpenFirstSession();
    Bytes resp = Apdu(s, r.command);
    // The +2 is the status word, so a row with dataLength 0 expects exactly two bytes.
    ASSERT_EQ(resp.size(), r.dataLength + 2);
    EXPECT_EQ(Hex(Bytes(resp.end() - 2, resp.end())), r.sw);
    Stop();
  }
  // An entry can make the transmission itself fail, and the trace shows the exchange.
  UseProfile("starcos-3.4");
  // The new entry goes first, ahead of the profile's existing entries, so that, as the test below
  // expects, a command starting with its prefix meets it before the profile's own answer.
  EditProfile([](rapidjson::Document& d) {
    auto& a = d.GetAllocator();
    rapidjson::Value e(rapidjson::kObjectType);
    e.AddMember("prefix", "00B0", a).AddMember("response", "", a).AddMember("rv", "CKR_DEVICE_ERROR", a);
    rapidjson::Value table(rapidjson::kArrayType);
    table.PushBack(e, a);
    // rapidjson's PushBack moves each old entry into the new array, leaving the originals null
    // until the whole table is replaced.
    for (auto& old : d["cards"]["card"]["apdus"].GetArray()) table.PushBack(old, a);
    d["cards"]["card"]["apdus"] = table;
  });
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  CK_RV rv = CKR_OK;
  // This read matches the injected prefix and must fail with CKR_DEVICE_ERROR; the following
  // command does not match it and still succeeds, so the error affects one command only.
  Apdu(s, "00B08200FA", &rv);
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
  Apdu(s, "00A4000C023F00", &rv);
  EXPECT_EQ(rv, CKR_OK);
  bool seen = false;
  // Any single trace line holding the command and its response hex side by side is enough, since
  // seen is OR-ed over all lines.
  for (const auto& line : TraceLines())
    seen |= line.find(R"("command":"00A4000C023F00","response":"9000")") != std::string::npos;
  EXPECT_TRUE(seen);
}

// Each row pairs a profile with a check; the loop selects the profile, runs the check, which calls
// Start itself where needed, and stops afterwards.
TEST_F(CardDataTest, InjectedFailuresAndOddProfiles) {
  struct Row {
    const char* name;
    const char* profile;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"C_Initialize fails", "initialize-fails", [this] { EXPECT_EQ(Start(), CKR_GENERAL_ERROR); }},
      {"profile that is no JSON", "starcos-3.4",
       [this] {
         // This overwrites the already selected profile with truncated JSON, so Start must fail
         // with CKR_GENERAL_ERROR.
         WriteFile(m_profile, "{ \"cards\": [");
         EXPECT_EQ(Start(), CKR_GENERAL_ERROR);
       }},
      {"no card", "no-card",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_ULONG n = 0;
         // With tokenPresent true only slots holding a card are counted, so the empty reader gives
         // 0; with false the slot itself counts, giving 1.
         EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
         EXPECT_EQ(n, 0u);
         EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
         EXPECT_EQ(n, 1u);
         CK_TOKEN_INFO ti;
         EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
       }},
      {"card removed, then inserted between calls", "removed-card",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_ULONG n = 0;
         EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
         EXPECT_EQ(n, 0u);
         CK_SESSION_HANDLE s = 0;
         EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
         // The profile is edited while the module runs, and the change must show on the next call
         // without a restart: the card appears and a session opens.
         EditProfile([](rapidjson::Document& d) { d["cards"]["card"]["present"].SetBool(true); });
         EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
         EXPECT_EQ(n, 1u);
         s = OpenFirstSession();
         // After removal, card access on the already open session must report CKR_DEVICE_REMOVED.
         EditProfile([](rapidjson::Document& d) { d["cards"]["card"]["present"].SetBool(false); });
         EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
         Bytes atr;
         EXPECT_EQ(CardAttribute(s, CALYX_CARD_ATTR_ATR, atr, 1024), CKR_DEVICE_REMOVED);
       }},
      {"blocked PIN", "blocked-pin",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_SESSION_HANDLE s = OpenFirstSession();
         Bytes sig;
         EXPECT_EQ(Sign(s, "SK.CH.SIG", CKM_SHA1_RSA_PKCS, ToBytes("x"), sig), CKR_PIN_LOCKED);
         // A blocked PIN reports status 0 here, unlike the 0xFF of the blank card.
         EXPECT_EQ(SigPinStatus(s), 0);
       }},
      {"sign error", "sign-error",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_SESSION_HANDLE s = OpenFirstSession();
         Bytes sig;
         EXPECT_EQ(Sign(s, "SK.CH.SIG", CKM_SHA1_RSA_PKCS, ToBytes("x"), sig), CKR_DEVICE_ERROR);
       }},
      {"failing token info on one slot", "token-info-fails",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_TOKEN_INFO ti;
         // The failure is confined to slot 1; slot 2 still answers.
         EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_DEVICE_ERROR);
         EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
       }},
      {"non-removable slot", "non-removable",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_SLOT_INFO si;
         ASSERT_EQ(f->C_GetSlotInfo(1, &si), CKR_OK);
         EXPECT_EQ(si.flags & CKF_REMOVABLE_DEVICE, 0u);
         EXPECT_NE(si.flags & CKF_TOKEN_PRESENT, 0u);
       }},
      {"one card in two slots", "one-card-two-slots",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_TOKEN_INFO a, b;
         ASSERT_EQ(f->C_GetTokenInfo(1, &a), CKR_OK);
         ASSERT_EQ(f->C_GetTokenInfo(2, &b), CKR_OK);
         // The same card behind two slots shows the same serial, while two cards below show
         // different ones.
         EXPECT_EQ(Field(a.serialNumber, 16), Field(b.serialNumber, 16));
       }},
      {"two cards", "two-cards",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_TOKEN_INFO a, b;
         ASSERT_EQ(f->C_GetTokenInfo(1, &a), CKR_OK);
         ASSERT_EQ(f->C_GetTokenInfo(2, &b), CKR_OK);
         EXPECT_NE(Field(a.serialNumber, 16), Field(b.serialNumber, 16));
       }},
      {"blank card", "blank",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_TOKEN_INFO ti;
         ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
         // The blank card's serial is sixteen '0' characters, which fill the field without blanks.
         EXPECT_EQ(Field(ti.serialNumber, 16), "0000000000000000");
       }},
      {"129 tokens", "tokens-129",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_ULONG n = 0;
         ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
         EXPECT_EQ(n, 129u);
         // 128 entries is one short of the 129 tokens, so the call must fail and set room to the
         // count needed.
         std::vector<CK_SLOT_ID> ids(128);
         CK_ULONG room = 128;
         EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids.data(), &room), CKR_BUFFER_TOO_SMALL);
         EXPECT_EQ(room, 129u);
       }},
      {"certificate label that only contains the name", "prefixed-labels",
       [this] {
         ASSERT_EQ(Start(), CKR_OK);
         CK_SESSION_HANDLE s = OpenFirstSession();
         CK_OBJECT_HANDLE c = Find(s, CKO_CERTIFICATE, "C.CH.SIG");
         ASSERT_NE(c, 0u);
         Bytes label = Value(s, c, CKA_LABEL);
         // Find locates the certificate under the bare name, yet the stored label keeps its prefix
         // unchanged.
         EXPECT_EQ(std::string(label.begin(), label.end()), "X.C.CH.SIG");
       }},
      {"module without C_Initialize", "starcos-3.4",
       [this] {
         // Load is used without Start: the library lacking C_Initialize still loads, and Symbol
         // returns null only for the missing entry, not for C_Sign.
         ASSERT_TRUE(m_module.Load("libcalyxp11_noinit"));
         EXPECT_EQ(m_module.Symbol("C_Initialize"), nullptr);
         EXPECT_NE(m_module.Symbol("C_Sign"), nullptr);
       }},
      {"module without the vendor functions", "starcos-3.4",
       [this] {
         ASSERT_EQ(Start("libcalyxp11_novendor"), CKR_OK);
         // Start still succeeds without the vendor entry points, and both pointers stay null, so
         // Apdu and attribute calls must not be used with this module.
         EXPECT_EQ(m_module.transmit, nullptr);
         EXPECT_EQ(m_module.attribute, nullptr);
       }},
  };
  // Stop runs after every check, even when an ASSERT inside the check fails, because ASSERT only
  // returns from the lambda.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UseProfile(r.profile);
    r.check();
    Stop();
  }
}

// With the variable unset, Start must create a per-user copy of the default profile under the data
// directory.
TEST_F(CardDataTest, WithoutProfileSettingAPerUserCopyOfTheDefaultIsUsed) {
  unsetenv(CALYX_ENV_CARD_PROFILE);
  ASSERT_EQ(Start(), CKR_OK);
  const std::string copy = m_dir + "/data/Quillon GmbH/calyx Client/card.json";
  ASSERT_TRUE(std::filesystem::exists(copy));
  struct stat st{};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // Masking to the permission bits leaves 0600, so only the owner may read and write the copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
  // The model is 15 characters, so one blank fills the 16-byte field.
  EXPECT_EQ(Field(ti.model, 16), "Starcos SPK 3.4 ");
  // State goes to the copy, never to the installation's file.
  CK_SESSION_HANDLE s = OpenFirstSession();
  (void)s;
  Stop();
  // After Stop the copy must differ from the generated default, showing that the run wrote into
  // the copy.
  EXPECT_NE(ReadFile(copy), ReadFile(GeneratedDir() + "/default.json"));
}

// The module finds its profile itself: TESSERA_CARD_PROFILE, else the text
// value "CardProfile" under the middleware key in the user hive, else in the
// machine hive (key and value names ignoring case, an empty text counting as
// missing), else its per-user default copy.
TEST_F(CardDataTest, ProfileFromTheEnvironmentThenTheUserHiveThenTheMachineHive) {
  // UseProfile sets m_profile, and its path is saved so each row can set or clear the variable
  // itself.
  UseProfile("starcos-3.4");  // the environment's profile
  const std::string envProfile = m_profile;
  const std::string userProfile = m_dir + "/user-card.json";
  const std::string machineProfile = m_dir + "/machine-card.json";
  std::filesystem::copy_file(GeneratedDir() + "/profiles/cardos-5.3.json", userProfile);
  std::filesystem::copy_file(GeneratedDir() + "/profiles/atos-5.3.json", machineProfile);
  // Builds REGEDIT4 text holding one key with one string value; the key's backslashes are single
  // because the C++ literals already escape them.
  const auto hive = [](const char* root, const char* key, const char* name, const std::string& value) {
    return "REGEDIT4\n\n[" + std::string(root) + "\\" + key + "]\n\"" + name + "\"=\"" + value + "\"\n";
  };
  const char* const kKey = "SOFTWARE\\Quillon GmbH\\calyx Client";
  struct Row {
    const char* name;
    bool env;
    std::string userHive;
    std::string machineHive;
    const char* model;  // of the first token
  };
  // "empty user value" falls through to the machine hive, and "another key" is ignored because its
  // key path differs, so both rows end on the machine profile.
  const Row rows[] = {
      {"environment first", true, hive("HKEY_CURRENT_USER", kKey, "CardProfile", userProfile),
       hive("HKEY_LOCAL_MACHINE", kKey, "CardProfile", machineProfile), "Starcos SPK 3.4"},
      {"user hive before machine hive", false, hive("HKEY_CURRENT_USER", kKey, "CardProfile", userProfile),
       hive("HKEY_LOCAL_MACHINE", kKey, "CardProfile", machineProfile), "CardOS 5.3"},
      {"names ignore case", false, hive("HKEY_CURRENT_USER", "software\\quillon gmbh\\CALYX CLIENT", "cardprofile", userProfile),
       "", "CardOS 5.3"},
      {"machine hive", false, "", hive("HKEY_LOCAL_MACHINE", kKey, "CardProfile", machineProfile), "ATOS 5.3"},
      {"empty user value", false, hive("HKEY_CURRENT_USER", kKey, "CardProfile", ""),
       hive("HKEY_LOCAL_MACHINE", kKey, "CardProfile", machineProfile), "ATOS 5.3"},
      {"another key", false, hive("HKEY_CURRENT_USER", "SOFTWARE\\Quillon GmbH\\Velmora", "CardProfile", userProfile),
       hive("HKEY_LOCAL_MACHINE", kKey, "CardProfile", machineProfile), "ATOS 5.3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.env) setenv(CALYX_ENV_CARD_PROFILE, envProfile.c_str(), 1);
    else unsetenv(CALYX_ENV_CARD_PROFILE);
    // Both hive files are rewritten for every row, and an empty string leaves that hive without a
    // value.
    WriteFile(m_dir + "/user.reg", r.userHive);
    WriteFile(m_dir + "/machine.reg", r.machineHive);
    ASSERT_EQ(Start(), CKR_OK);
    // The first present token's model shows which profile was loaded; eight slots are enough for
    // these profiles.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_GT(count, 0u);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(slots[0], &ti), CKR_OK);
    // Only the model's prefix is compared, so the blank padding after it is ignored.
    EXPECT_EQ(Field(ti.model, 16).substr(0, std::string(r.model).size()), r.model);
    Stop();
  }
  // Neither the variable nor a hive value: the per-user copy of the default.
  unsetenv(CALYX_ENV_CARD_PROFILE);
  // With both files removed no hive value remains, so the module must fall back to its default
  // copy, whose file must then exist.
  std::filesystem::remove(m_dir + "/user.reg");
  std::filesystem::remove(m_dir + "/machine.reg");
  ASSERT_EQ(Start(), CKR_OK);
  Stop();
  EXPECT_TRUE(std::filesystem::exists(m_dir + "/data/Quillon GmbH/calyx Client/card.json"));
}

}  // namespace
}  // namespace vctest
