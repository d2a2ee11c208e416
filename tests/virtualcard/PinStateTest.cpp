// PIN state of the virtual card: retry counters, blocking, unblocking, the
// vendor PIN operations, scripted and program answers, and persistence across
// the unload after every request.
#include "tests/virtualcard/VirtualCardFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vctest {
namespace {

class PinStateTest : public VirtualCardTest {
 protected:
  CK_RV SignOnce(CK_SESSION_HANDLE s, const char* key = "SK.CH.SIG") {
    Bytes sig;
    return Sign(s, key, CKM_SHA1_RSA_PKCS, ToBytes("data"), sig);
  }
  std::string PinField(const char* pin, const char* field) {
    rapidjson::Document d = Profile();
    const auto& v = d["cards"]["card"]["pins"][pin][field];
    return v.IsString() ? v.GetString() : std::to_string(v.GetInt64());
  }
};

TEST_F(PinStateTest, WrongPinsCountDownBlockAndPukUnblocks) {
  UseProfile("starcos-3.4");
  SetAnswers(R"(["wrong", "wrong", "ok", "wrong", "wrong", "wrong"])");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  EXPECT_EQ(SigPinStatus(s), 3);
  EXPECT_EQ(SignOnce(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(SigPinStatus(s), 2);
  EXPECT_EQ(SignOnce(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(SigPinStatus(s), 1);
  EXPECT_EQ(SignOnce(s), CKR_OK);  // a right PIN restores the counter
  EXPECT_EQ(SigPinStatus(s), 3);
  EXPECT_EQ(SignOnce(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(SignOnce(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(SignOnce(s), CKR_PIN_LOCKED);  // the third wrong PIN blocks
  EXPECT_EQ(SigPinStatus(s), 0);
  EXPECT_EQ(SignOnce(s), CKR_PIN_LOCKED);  // blocked: no prompt, no answer used
  // The other PIN of the card is not affected.
  EXPECT_EQ(SignOnce(s, "SK.CH.EKEY"), CKR_OK);  // default answer "ok"

  // Survives the unload: still blocked after a reload.
  Stop();
  EXPECT_TRUE(Profile()["answers"].Empty());
  SetAnswers(R"([{"pin": "00000000", "newPin": "654321"}, {"pin": "12345678", "newPin": "654321"},
                 {"pin": "123456"}, {"pin": "654321"}])");
  ASSERT_EQ(Start(), CKR_OK);
  s = OpenFirstSession();
  EXPECT_EQ(SigPinStatus(s), 0);
  CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "SK.CH.SIG");
  EXPECT_EQ(SetPinAttributes(s, key, {{CALYX_ATTR_PIN_UNBLOCK, 0}}), CKR_PIN_INCORRECT);  // wrong PUK
  EXPECT_EQ(PinField("sig", "pukRetries"), "9");
  EXPECT_EQ(SetPinAttributes(s, key, {{CALYX_ATTR_PIN_UNBLOCK, 0}}), CKR_OK);
  EXPECT_EQ(SigPinStatus(s), 3);
  EXPECT_EQ(SignOnce(s), CKR_PIN_INCORRECT);  // the old PIN is gone
  EXPECT_EQ(SignOnce(s), CKR_OK);             // the new one works
  EXPECT_TRUE(Profile()["answers"].Empty());
}

TEST_F(PinStateTest, StateAndSessionHandlesSurviveUnload) {
  UseProfile("starcos-3.4");
  SetAnswers(R"([{"pin": "123456", "newPin": "111111"}, "wrong"])");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE first = OpenFirstSession();
  CK_OBJECT_HANDLE key = Find(first, CKO_PRIVATE_KEY, "SK.CH.SIG");
  EXPECT_EQ(SetPinAttributes(first, key, {{CALYX_ATTR_PIN_ACTIVATE_CHANGE, 0}}), CKR_OK);
  EXPECT_EQ(SignOnce(first), CKR_PIN_INCORRECT);
  Stop();
  // The scripted answers are used up, also across the unload; typed answers
  // decide next: the old PIN fails, the new one signs.
  EXPECT_TRUE(Profile()["answers"].Empty());
  SetAnswers(R"([{"pin": "123456"}, {"pin": "111111"}])");

  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE second = OpenFirstSession();
  EXPECT_GT(second, first);  // handles are never reused, not even after a reload
  EXPECT_EQ(f->C_GetSessionInfo(second, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(SigPinStatus(second), 2);  // the retry counter persisted
  EXPECT_EQ(PinField("sig", "value"), "111111");
  EXPECT_EQ(SignOnce(second), CKR_PIN_INCORRECT);
  EXPECT_EQ(SignOnce(second), CKR_OK);
  EXPECT_EQ(SigPinStatus(second), 3);
  struct stat st{};
  ASSERT_EQ(stat(m_profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct PinOpCase {
  const char* name;
  const char* profile;
  const char* object;  // label of the key or data object the attributes go to
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, unsigned char>> attributes;
  const char* answers;
  CK_RV expected;
  const char* pin;            // PIN whose state is checked afterwards
  const char* stateAfter;     // expected "state"
  const char* valueAfter;     // expected "value"
};

TEST_F(PinStateTest, VendorPinOperations) {
  const PinOpCase cases[] = {
      {"change", "starcos-3.4", "SK.CH.SIG", {{0x200, 0}}, R"([{"pin":"123456","newPin":"222222"}])", CKR_OK, "sig",
       "active", "222222"},
      {"change with wrong old PIN", "starcos-3.4", "SK.CH.SIG", {{0x200, 0}}, R"([{"pin":"999999","newPin":"222222"}])",
       CKR_PIN_INCORRECT, "sig", "active", "123456"},
      {"change cancelled", "starcos-3.4", "SK.CH.SIG", {{0x200, 0}}, R"(["cancel"])", CKR_FUNCTION_CANCELED, "sig",
       "active", "123456"},
      {"new PIN of the wrong length", "starcos-3.4", "SK.CH.EKEY", {{0x200, 0}},
       R"([{"pin":"1234","newPin":"123456"}])", CKR_PIN_LEN_RANGE, "card", "active", "1234"},
      {"card PIN through the identity link object", "starcos-3.4", "PERSONENBINDUNG", {{0x200, 0}},
       R"([{"pin":"1234","newPin":"4321"}])", CKR_OK, "card", "active", "4321"},
      {"activation with the transport PIN", "blank", "SK.CH.SIG", {{0x200, 1}},
       R"([{"pin":"978608","newPin":"135790"}])", CKR_OK, "sig", "active", "135790"},
      {"activation with a wrong transport PIN", "blank", "SK.CH.SIG", {{0x200, 1}},
       R"([{"pin":"123456","newPin":"135790"}])", CKR_PIN_INCORRECT, "sig", "transport", "123456"},
      {"software PIN entry asked for", "starcos-3.4", "SK.CH.SIG", {{0x200, 1}, {0x80000002, 1}}, R"(["ok"])", CKR_OK,
       "sig", "active", "123456"},
      {"software PIN entry not possible", "no-software-pin", "SK.CH.SIG", {{0x200, 1}, {0x80000002, 1}}, R"(["ok"])",
       CKR_FUNCTION_FAILED, "sig", "active", "123456"},
      {"change of a blocked PIN", "blocked-pin", "SK.CH.SIG", {{0x200, 0}}, R"(["ok"])", CKR_PIN_LOCKED, "sig",
       "blocked", "123456"},
      {"unknown attribute type", "starcos-3.4", "SK.CH.SIG", {{0x3, 0}}, R"(["ok"])", CKR_ATTRIBUTE_TYPE_INVALID, "sig",
       "active", "123456"},
      {"software PIN flag alone", "starcos-3.4", "SK.CH.SIG", {{0x80000002, 1}}, R"(["ok"])",
       CKR_TEMPLATE_INCONSISTENT, "sig", "active", "123456"},
  };
  for (const PinOpCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseProfile(c.profile);
    SetAnswers(c.answers);
    ASSERT_EQ(Start(), CKR_OK);
    CK_SESSION_HANDLE s = OpenFirstSession();
    CK_OBJECT_HANDLE o = Find(s, std::string(c.object) == "PERSONENBINDUNG" ? CKO_DATA : CKO_PRIVATE_KEY, c.object);
    ASSERT_NE(o, 0u);
    EXPECT_EQ(SetPinAttributes(s, o, c.attributes), c.expected);
    Stop();
    EXPECT_EQ(PinField(c.pin, "state"), c.stateAfter);
    EXPECT_EQ(PinField(c.pin, "value"), c.valueAfter);
  }
}

TEST_F(PinStateTest, PinCheckFailsWhenTheCounterCannotBeStored) {
  UseProfile("starcos-3.4");
  SetAnswers(R"(["wrong"])");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  // The module writes next to the profile and renames; a folder in the way
  // makes every write fail (also for a privileged user).
  const std::string blocker = m_profile + ".tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  EXPECT_EQ(SignOnce(s), CKR_DEVICE_MEMORY);
  CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "SK.CH.SIG");
  EXPECT_EQ(SetPinAttributes(s, key, {{CALYX_ATTR_PIN_ACTIVATE_CHANGE, 0}}), CKR_DEVICE_MEMORY);
  rmdir(blocker.c_str());
}

TEST_F(PinStateTest, TraceRecordsTheAttributeListsOfBothCalls) {
  // The caller repeats without the software-PIN attribute when the module
  // answers CKR_FUNCTION_FAILED; both calls must be visible in the trace.
  UseProfile("no-software-pin");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "SK.CH.SIG");
  EXPECT_EQ(SetPinAttributes(s, key, {{0x200, 1}, {0x80000002, 1}}), CKR_FUNCTION_FAILED);
  EXPECT_EQ(SetPinAttributes(s, key, {{0x200, 1}}), CKR_OK);
  std::vector<std::string> calls;
  for (const auto& line : TraceLines()) {
    if (line.find("\"fn\":\"C_SetAttributeValue\"") != std::string::npos) calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find(R"("attributes":[{"type":512,"value":"01"},{"type":2147483650,"value":"01"}])"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find(R"("attributes":[{"type":512,"value":"01"}])"), std::string::npos) << calls[1];
  // No PIN text ever reaches the trace.
  for (const auto& line : TraceLines()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

TEST_F(PinStateTest, PromptProgramAnswers) {
  struct Row {
    const char* script;
    CK_RV expected;
  } rows[] = {
      {"printf 'PIN=123456\\n'; exit 0", CKR_OK},
      {"printf 'PIN=000000\\n'; exit 0", CKR_PIN_INCORRECT},
      {"exit 1", CKR_FUNCTION_CANCELED},
      {"exit 7", CKR_FUNCTION_FAILED},
  };
  const std::string program = m_dir + "/prompt.sh";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    WriteFile(program, "#!/bin/sh\necho \"$@\" > \"" + m_dir + "/prompt-args\"\n" + r.script + "\n");
    chmod(program.c_str(), 0700);
    UseProfile("starcos-3.4");
    EditProfile([&](rapidjson::Document& d) {
      d["prompt"].SetString("program");
      d.AddMember("promptProgram", rapidjson::Value(program.c_str(), d.GetAllocator()), d.GetAllocator());
    });
    ASSERT_EQ(Start(), CKR_OK);
    CK_SESSION_HANDLE s = OpenFirstSession();
    Bytes sig;
    EXPECT_EQ(Sign(s, "SK.CH.SIG", CKM_SHA1_RSA_PKCS, ToBytes("x"), sig), r.expected);
    Stop();
    EXPECT_EQ(ReadFile(m_dir + "/prompt-args"),
              "--purpose sign --pin-name Signatur-PIN --card calyx premium e-card --length 6\n");
  }
}

}  // namespace
}  // namespace vctest
