// APDUs, card attributes and PIN operations of the wrapper against the
// virtual card: the PIN matrix with the attribute lists the module records,
// PIN status and chip id per card type, the APDU exchange, the card reset and
// the raw identity link.
#include <gtest/gtest.h>

#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "tests/support/CardTestSupport.h"
#include "tests/support/CardReqSupport.h"

using namespace Quillon;
using cardreq::TraceEntry;

namespace {

using Attributes = std::vector<std::pair<unsigned long, std::string>>;
// Used both as the operation PINCommand receives for a change and as the attribute type in the
// lists that the expected C_SetAttributeValue calls carry.
constexpr unsigned long kChange = 0x200;
// Like kChange, but for unblocking: the PINCommand operation and the attribute type of
// kUnblockList.
constexpr unsigned long kUnblock = 0x201;
// Attribute type found only in activation lists that ask for software PIN entry
// (kActivateSoftware); the cases expect it only on the ACOS EMV signature PIN.
constexpr unsigned long kSoftwarePin = 0x80000002UL;

// Fixture for every card test in this file that needs an open session; each test picks a profile
// first and then calls Open.
class CardOps : public cardreq::CardFixture {
protected:
    // Loads the module through the factory and opens a session on the only card.
    vxPKCS11* Open(bool allowEmptyCards = false)
    {
        // Open returns null at the first step that fails, so callers must ASSERT_NE on the result
        // before using it.
        if (!LoadCardModuleForRequest())
            return nullptr;
        // allowEmptyCards is passed straight through; the PIN status cases and the blank profile
        // need it to be true to get a session.
        if (!TryInitP11SelectSlotOpenSessionWithoutUserInteraction(allowEmptyCards))
            return nullptr;
        // The wrapper handed back is the factory's shared instance, the same one the checks reach
        // through PKCS11Factory::getHandle(true).
        return PKCS11Factory::getHandle(true)->p11;
    }
};

// ---------------------------------------------------------------------------
// PIN operations

enum PinOp { INIT, CHANGE, UNBLOCK };

struct PinCase {
    const char* what;
    PinOp op;
    // Key kinds 0, 1 and 2 go to SK.CH.SIG, SK.CH.EKEY and PERSONENBINDUNG in the cases; 3 and -1
    // give -1 and make no calls.
    int keyKind;
    const char* profile;
    const char* version;
    const char* answer;  // scripted prompt answer
    // Return codes differ by operation: activation uses 1 cancelled, 3 wrong, 2 other, while
    // change and unblock use 1 cancelled, 2 wrong, 3 locked, -1 other.
    int expected;
    std::vector<Attributes> calls;  // attribute lists of the C_SetAttributeValue calls, in order
    const char* label;              // object the calls went to
};

// gtest uses PrintTo to show a parameter in failure messages; only the case name is printed, not
// the attribute lists.
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.what; }

class PinMatrix : public CardOps, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinMatrix, RecordsAttributeListsAndReturnsCode)
{
    const PinCase& c = GetParam();
    // The version is set before the profile and the session, and the ACOS activation cases differ
    // only in this version.
    SetClientVersion(c.version);
    // The profile callback edits the card's JSON so the scripted PIN prompt gives c.answer.
    UseProfile(c.profile, [&](rapidjson::Document& d) { cardreq::SetAnswers(d, {c.answer}); });
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);
    // Clears the trace after Open, so only the calls made by the PIN operation itself are
    // compared.
    ClearTrace();

    int result = 0;
    // Activation has its own entry point, InitPIN, while change and unblock share PINCommand and
    // differ only in the operation passed.
    switch (c.op) {
    case INIT: result = p11->InitPIN(c.keyKind); break;
    case CHANGE: result = p11->PINCommand(c.keyKind, kChange); break;
    case UNBLOCK: result = p11->PINCommand(c.keyKind, kUnblock); break;
    }
    EXPECT_EQ(result, c.expected);

    const std::vector<TraceEntry> calls = Trace("C_SetAttributeValue");
    // ASSERT rather than EXPECT: if the counts differ, the loop below would index past the end of
    // c.calls.
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].attributes, c.calls[i]) << "call " << i;
        // Every call of one operation must go to the same object, the key kind's label.
        EXPECT_EQ(calls[i].label, c.label);
    }
}

// Activation list: kChange with the byte 01; kActivateSoftware adds kSoftwarePin with 01.
const Attributes kActivate = {{kChange, "01"}};
const Attributes kActivateSoftware = {{kChange, "01"}, {kSoftwarePin, "01"}};
// Change and unblock lists carry one byte 00, under kChange or kUnblock.
const Attributes kChangeList = {{kChange, "00"}};
const Attributes kUnblockList = {{kUnblock, "00"}};

INSTANTIATE_TEST_SUITE_P(
    Cards, PinMatrix,
    ::testing::Values(
        // Activation: the ACOS EMV cards' signature PIN asks for the software PIN
        // entry when any one number of the middleware's version is greater than
        // its counterpart in 1.3.2.10 (each number alone, no ordering).
        PinCase{"acos_a04_sig_old_middleware", INIT, 0, "acos-emv-a04", "1.3.2.10", "ok", 0, {kActivate}, "SK.CH.SIG"},
        PinCase{"acos_a04_sig_new_middleware", INIT, 0, "acos-emv-a04", "1.3.2.11", "ok", 0, {kActivateSoftware}, "SK.CH.SIG"},
        PinCase{"acos_a03_sig_newer_major", INIT, 0, "acos-emv-a03", "2.0.0.0", "ok", 0, {kActivateSoftware}, "SK.CH.SIG"},
        PinCase{"acos_a05_sig_lower_minor_higher_build", INIT, 0, "acos-emv-a05", "1.2.3.0", "ok", 0, {kActivateSoftware},
                "SK.CH.SIG"},
        PinCase{"acos_a04_sig_lower_build_higher_revision", INIT, 0, "acos-emv-a04", "1.3.1.11", "ok", 0,
                {kActivateSoftware}, "SK.CH.SIG"},
        PinCase{"acos_a03_sig_lower_major_higher_minor", INIT, 0, "acos-emv-a03", "0.4.0.0", "ok", 0, {kActivateSoftware},
                "SK.CH.SIG"},
        PinCase{"acos_a05_sig_none_higher", INIT, 0, "acos-emv-a05", "1.3.2.9", "ok", 0, {kActivate}, "SK.CH.SIG"},
        PinCase{"software_entry_refused_repeats_without", INIT, 0, "no-software-pin", "1.3.2.11", "ok", 0,
                {kActivateSoftware, kActivate}, "SK.CH.SIG"},
        PinCase{"acos_a04_other_key", INIT, 1, "acos-emv-a04", "1.3.2.11", "ok", 0, {kChangeList}, "SK.CH.EKEY"},
        PinCase{"starcos_sig", INIT, 0, "starcos-3.4", "1.3.2.11", "ok", 0, {kChangeList}, "SK.CH.SIG"},
        PinCase{"cardos_identity_link", INIT, 2, "cardos-5.3", "1.3.2.11", "ok", 0, {kChangeList}, "PERSONENBINDUNG"},
        // Activation answers with its own codes: 1 cancelled, 3 wrong PIN, 2 any
        // other answer of the module (a locked PIN included).
        PinCase{"init_cancelled", INIT, 1, "starcos-3.4", "1.3.2.10", "cancel", 1, {kChangeList}, "SK.CH.EKEY"},
        PinCase{"init_wrong_pin", INIT, 0, "atos-5.3", "1.3.2.10", "wrong", 3, {kChangeList}, "SK.CH.SIG"},
        PinCase{"init_locked_pin", INIT, 0, "blocked-pin", "1.3.2.10", "ok", 2, {kChangeList}, "SK.CH.SIG"},
        PinCase{"init_module_failure", INIT, 0, "starcos-3.1", "1.3.2.10", "fail", 2, {kChangeList}, "SK.CH.SIG"},
        PinCase{"init_unknown_card", INIT, 0, "unknown-model", "1.3.2.11", "ok", -2, {}, ""},
        PinCase{"init_unknown_key_kind", INIT, 3, "starcos-3.4", "1.3.2.11", "ok", -1, {}, ""},
        // Change and unblock: one byte 0 on the key kind's object; 1 cancelled,
        // 2 wrong PIN, 3 locked, -1 any other answer.
        PinCase{"change_sig", CHANGE, 0, "starcos-3.4", "1.3.2.11", "ok", 0, {kChangeList}, "SK.CH.SIG"},
        PinCase{"change_acos_no_software_entry", CHANGE, 0, "acos-emv-a04", "1.3.2.11", "ok", 0, {kChangeList}, "SK.CH.SIG"},
        PinCase{"change_cancelled", CHANGE, 2, "cardos-5.3", "1.3.2.10", "cancel", 1, {kChangeList}, "PERSONENBINDUNG"},
        PinCase{"change_wrong_pin", CHANGE, 1, "acos-id", "1.3.2.10", "wrong", 2, {kChangeList}, "SK.CH.EKEY"},
        PinCase{"change_locked_pin", CHANGE, 0, "blocked-pin", "1.3.2.10", "ok", 3, {kChangeList}, "SK.CH.SIG"},
        PinCase{"change_module_failure", CHANGE, 0, "starcos-3.4", "1.3.2.10", "fail", -1, {kChangeList}, "SK.CH.SIG"},
        PinCase{"change_unknown_key_kind", CHANGE, -1, "starcos-3.4", "1.3.2.10", "ok", -1, {}, ""},
        PinCase{"unblock_blocked_sig", UNBLOCK, 0, "blocked-pin", "1.3.2.10", "ok", 0, {kUnblockList}, "SK.CH.SIG"},
        PinCase{"unblock_wrong_puk", UNBLOCK, 0, "blocked-pin", "1.3.2.10", "wrong", 2, {kUnblockList}, "SK.CH.SIG"},
        PinCase{"unblock_cancelled", UNBLOCK, 1, "starcos-3.4plus", "1.3.2.10", "cancel", 1, {kUnblockList}, "SK.CH.EKEY"}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.what); });

// Loads the module but opens no session, so every operation must fail at once, log the same error
// and send nothing to the card.
TEST_F(CardOps, PinOperationsNeedASession)
{
    UseProfile("starcos-3.4");
    ASSERT_TRUE(LoadCardModuleForRequest());
    vxPKCS11* p11 = PKCS11Factory::getHandle(true)->p11;
    // Sentinel values of 7 for status and retries; this test checks only the return code.
    int status = 7, retries = 7;
    EXPECT_EQ(p11->InitPIN(0), -1);
    EXPECT_EQ(p11->GetPINStatus(0, status, retries), -1);
    std::vector<unsigned char> bytes;
    EXPECT_FALSE(p11->ReadPersRaw(bytes));
    EXPECT_FALSE(p11->GetChipId(bytes));
    EXPECT_TRUE(ErrorLogged("PKCS11 Session nicht offen"));
    EXPECT_TRUE(Trace("C_SetAttributeValue").empty());
}

// ---------------------------------------------------------------------------
// PIN status

struct StatusCase {
    const char* what;
    const char* profile;
    int keyKind;
    const char* failure;  // injected C_CardAttribute failure, or null
    bool pinStatus;       // the card answers the PIN-status attributes
    // Expected return, status and retries. In every case that returns nonzero, and in the
    // transport state, the outputs are 2 and -1 instead of the sentinel 7s.
    int expected, status, retries;
    const char* attribute;  // the attribute read, or "" for none
};

// Prints only the case name in gtest failure messages.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }

class PinStatus : public CardOps, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PinStatus, ReadsStatusByCardType)
{
    const StatusCase& c = GetParam();
    // Profile edits: switch off the card's PIN-status answers and/or inject a C_CardAttribute
    // failure.
    UseProfile(c.profile, [&](rapidjson::Document& d) {
        rapidjson::Value& card = cardreq::Card(d);
        if (!c.pinStatus)
            cardreq::SetBool(d, card, "pinStatus", false);
        if (c.failure != nullptr) {
            rapidjson::Value fail(rapidjson::kObjectType);
            // This rapidjson constructor copies the string into the document's allocator, so the
            // case's const char* need not outlive the document.
            fail.AddMember("C_CardAttribute", rapidjson::Value(c.failure, d.GetAllocator()), d.GetAllocator());
            // rapidjson's AddMember does not check for duplicate keys, so an existing "fail"
            // member is replaced instead of being added a second time.
            if (card.HasMember("fail"))
                card["fail"] = fail;
            else
                card.AddMember("fail", fail, d.GetAllocator());
        }
    });
    // allowEmptyCards is true because the blank (transport state) profile would otherwise get no
    // session.
    vxPKCS11* p11 = Open(true);
    ASSERT_NE(p11, nullptr);
    ClearTrace();
    // 7 is in no expected outcome, so the checks below prove that GetPINStatus wrote both outputs.
    int status = 7, retries = 7;
    EXPECT_EQ(p11->GetPINStatus(c.keyKind, status, retries), c.expected);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(retries, c.retries);
    const std::vector<TraceEntry> reads = Trace("C_CardAttribute");
    // An empty attribute means no read at all: the unknown key kind and the CardOS, ACOS EMV and
    // ACOS ID cases.
    if (std::string(c.attribute).empty()) {
        EXPECT_TRUE(reads.empty());
    } else {
        // Exactly one attribute read per query, named by key kind: key kind 0 reads
        // SicSig/PIN-Status on most cards, and other cases read GewSig/PIN-Status.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].name, c.attribute);
    }
}

// read_fails reads the attribute, gets CKR_DEVICE_ERROR and returns -1. no_status_on_card reads it
// too but returns -2 because the card does not answer.
INSTANTIATE_TEST_SUITE_P(
    Cards, PinStatus,
    ::testing::Values(
        StatusCase{"starcos34_sig_active", "starcos-3.4", 0, nullptr, true, 0, 1, 3, "SicSig/PIN-Status"},
        StatusCase{"starcos31_identity_link", "starcos-3.1", 2, nullptr, true, 0, 1, 3, "GewSig/PIN-Status"},
        StatusCase{"atos_other_key", "atos-5.3", 1, nullptr, true, 0, 1, 3, "GewSig/PIN-Status"},
        StatusCase{"blocked_sig", "blocked-pin", 0, nullptr, true, 0, 0, 0, "SicSig/PIN-Status"},
        StatusCase{"transport_state", "blank", 0, nullptr, true, 0, 2, -1, "SicSig/PIN-Status"},
        StatusCase{"no_status_on_card", "starcos-3.4", 0, nullptr, false, -2, 2, -1, "SicSig/PIN-Status"},
        StatusCase{"read_fails", "starcos-3.4", 1, "CKR_DEVICE_ERROR", true, -1, 2, -1, "GewSig/PIN-Status"},
        StatusCase{"unknown_key_kind", "starcos-3.4", 3, nullptr, true, -1, 2, -1, ""},
        StatusCase{"cardos_type_9", "cardos-5.3", 0, nullptr, true, -1, 2, -1, ""},
        StatusCase{"acos_type_5", "acos-emv-a04", 0, nullptr, true, -1, 2, -1, ""},
        StatusCase{"acos_id_type_10", "acos-id", 1, nullptr, true, -1, 2, -1, ""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// Chip id

struct ChipCase {
    const char* what;
    const char* profile;
    std::vector<std::pair<std::string, std::string>> apdus;  // replaces the card's table when not empty
    const char* failing;  // command answered with CKR_DEVICE_ERROR, or null
    // Expected return of GetChipIdString; for false, chipId is expected to be empty.
    bool ok;
    std::string chipId;
    // Commands traced through C_CardTransmit in order; an empty list means the card type sends
    // nothing.
    std::vector<std::string> sent;  // commands sent, in order
    const char* error;              // error line expected, or null
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.what; }

class ChipId : public CardOps, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipId, ReadsChipSerialByCardType)
{
    const ChipCase& c = GetParam();
    // With nothing to replace or fail, the profile's own APDU table stays as it is.
    UseProfile(c.profile, [&](rapidjson::Document& d) {
        if (c.apdus.empty() && c.failing == nullptr)
            return;
        rapidjson::Value& card = cardreq::Card(d);
        rapidjson::Value table(rapidjson::kArrayType);
        // Adds one table entry; rv is added only when given, so ordinary entries carry only a
        // command and a response.
        auto add = [&](const std::string& command, const std::string& response, const char* rv) {
            rapidjson::Value e(rapidjson::kObjectType);
            e.AddMember("command", rapidjson::Value(command.c_str(), d.GetAllocator()), d.GetAllocator());
            e.AddMember("response", rapidjson::Value(response.c_str(), d.GetAllocator()), d.GetAllocator());
            if (rv != nullptr)
                e.AddMember("rv", rapidjson::Value(rv, d.GetAllocator()), d.GetAllocator());
            table.PushBack(e, d.GetAllocator());
        };
        // The failing command is put first in the rebuilt table.
        if (c.failing != nullptr)
            add(c.failing, "", "CKR_DEVICE_ERROR");
        for (const auto& [command, response] : c.apdus)
            add(command, response, nullptr);
        // With no replacement answers given, the card's own entries are copied in after the
        // failing one, so the other commands are still answered.
        if (c.apdus.empty())
            for (const auto& e : card["apdus"].GetArray())
                add(e["command"].GetString(), e["response"].GetString(), nullptr);
        // Assigning the new array replaces the card's table entirely.
        card["apdus"] = table;
    });
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);
    ClearTrace();
    // "stale" seeds the output, so the check proves the call overwrites it, with "" when it fails.
    std::string id = "stale";
    EXPECT_EQ(p11->GetChipIdString(id), c.ok);
    EXPECT_EQ(id, c.chipId);
    std::vector<std::string> sent;
    for (const TraceEntry& e : Trace("C_CardTransmit"))
        sent.push_back(e.command);
    EXPECT_EQ(sent, c.sent);
    // Only failing cases name an error line; successful ones do not check the log.
    if (c.error != nullptr) {
        EXPECT_TRUE(ErrorLogged(c.error)) << c.error;
    }
}

// Shared command strings, named because several cases expect them in their sent lists.
const std::string kSelectMf = "00A4000C023F00";
const std::string kSelectDec = "00A4000C022F02";
const std::string kReadDec = "00B0000000";
const std::string kReadCin = "00B08200FA";

// A failing select stops the sequence, so starcos_select_fails sends only kSelectMf. Short answers
// send every command and still return false. starcos-3.1 and unknown models send nothing.
INSTANTIATE_TEST_SUITE_P(
    Cards, ChipId,
    ::testing::Values(
        ChipCase{"acos_a03", "acos-emv-a03", {}, nullptr, true, "405ABDC664A20AAD", {"80F6000008"}, nullptr},
        ChipCase{"acos_a05", "acos-emv-a05", {}, nullptr, true, "97EF8110FBD9C30E", {"80F6000008"}, nullptr},
        ChipCase{"acos_short_answer", "acos-emv-a04", {{"80F6000008", "C68EBD125D9000"}}, nullptr, false, "",
                 {"80F6000008"}, nullptr},
        ChipCase{"starcos34", "starcos-3.4", {}, nullptr, true, "5CAC02BA95526A7D", {kSelectMf, kReadCin}, nullptr},
        ChipCase{"atos", "atos-5.3", {}, nullptr, true, "C00C4A08C2FE4D07", {kSelectMf, kReadCin}, nullptr},
        ChipCase{"starcos_short_answer", "starcos-3.4", {{kSelectMf, "9000"}, {kReadCin, "5A0A00005CAC02BA95526A9000"}},
                 nullptr, false, "", {kSelectMf, kReadCin}, nullptr},
        ChipCase{"starcos_select_fails", "starcos-3.4plus", {}, "00A4000C023F00", false, "", {kSelectMf},
                 "error select EF e-Card CIN"},
        ChipCase{"starcos_read_fails", "starcos-3.4", {{kSelectMf, "9000"}}, "00B08200FA", false, "",
                 {kSelectMf, kReadCin}, "error read binary"},
        ChipCase{"cardos", "cardos-5.3", {}, nullptr, true, "B8FB7D1E20BCB9BFBE6E6BBF",
                 {kSelectMf, kSelectDec, kReadDec}, nullptr},
        ChipCase{"acos_id", "acos-id", {}, nullptr, true, "662A8E4AD34278BE31C7F293", {kSelectMf, kSelectDec, kReadDec},
                 nullptr},
        ChipCase{"cardos_short_answer", "cardos-5.3", {{kSelectMf, "9000"}, {kSelectDec, "9000"}, {kReadDec, "B8FB7D1E20BCB9BF9000"}},
                 nullptr, false, "", {kSelectMf, kSelectDec, kReadDec}, nullptr},
        ChipCase{"cardos_select_dec_fails", "cardos-5.3", {{kSelectMf, "9000"}}, "00A4000C022F02", false, "",
                 {kSelectMf, kSelectDec}, "error select EF DEC"},
        ChipCase{"starcos31_has_none", "starcos-3.1", {}, nullptr, false, "", {}, nullptr},
        ChipCase{"unknown_model_has_none", "unknown-model", {}, nullptr, false, "", {}, nullptr}),
    [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// APDU exchange, reset, raw identity link

TEST_F(CardOps, SendApduHexTable)
{
    // Adds two entries: one answered with an empty response, and one whose transmit fails with
    // CKR_DEVICE_ERROR.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        auto add = [&](const char* command, const char* response, const char* rv) {
            cardreq::AddApdu(d, command, response, rv);
        };
        add("00CA000000", "", nullptr);
        add("00CB000000", "", "CKR_DEVICE_ERROR");
    });
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);

    // sent tells whether a C_CardTransmit was traced; bad hex is rejected before any transmit.
    struct Row {
        const char* command;
        bool ok;
        const char* response;
        bool sent;
        const char* error;
    };
    // Lower-case hex is accepted, and a command missing from the table still gets an answer. Odd
    // length, a non-hex character, a space or an empty string fail in HexStr2BinData without
    // sending. An empty answer is sent but fails in BinData2HexStr.
    const Row rows[] = {
        {"00A4000C023F00", true, "9000", true, nullptr},
        {"00b08200fa", true, "5A0A00005CAC02BA95526A7D00009000", true, nullptr},
        {"0020000100", true, "6D00", true, nullptr},  // not in the card's table
        {"00A4000C023F0", false, "", false, "Fehler bei HexStr2BinData"},
        {"00G4000C023F00", false, "", false, "Fehler bei HexStr2BinData"},
        {"00 A4000C023F0", false, "", false, "Fehler bei HexStr2BinData"},
        {"", false, "", false, "Fehler bei HexStr2BinData"},
        {"00CA000000", false, "", true, "Fehler bei BinData2HexStr"},
        {"00CB000000", false, "", true, "Failed C_CardTransmit, rv = 0x30"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        // Clears the trace and the error log per row, so each row's checks see only its own call.
        ClearTrace();
        errors.clear();
        std::string response;
        // response is checked on failure too; it must stay empty.
        EXPECT_EQ(p11->SendAPDUHex(r.command, response), r.ok);
        EXPECT_EQ(response, r.response);
        EXPECT_EQ(Trace("C_CardTransmit").size(), r.sent ? 1u : 0u);
        if (r.error != nullptr) {
            EXPECT_TRUE(ErrorLogged(r.error));
        }
    }

    // The buffer form copies at most the room given.
    const unsigned char read[] = {0x00, 0xB0, 0x82, 0x00, 0xFA};
    // The room is smaller than the answer to this read command; length goes in as the room and
    // comes out as the count copied, 4 here.
    unsigned char small[4] = {0};
    size_t length = sizeof small;
    EXPECT_TRUE(p11->SendAPDUBuffer(read, sizeof read, small, length));
    EXPECT_EQ(length, 4u);
    // The copied bytes are the start of the answer, matching the first bytes of the lower-case
    // read row above.
    EXPECT_EQ(small[0], 0x5A);
    EXPECT_EQ(small[3], 0x00);
}

// The profile gives a different ATR after reset, so the check tells the new ATR from the old one.
TEST_F(CardOps, ResetCardReplacesTheAtrCache)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        cardreq::SetString(d, cardreq::Card(d), "resetAtr", "3BDD18008131FE4580F9A0000000770100700A90008B");
    });
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);
    const std::string before = p11->GetATR();
    // Precondition: an ATR is already cached, so the next checks show it being replaced.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(p11->ResetCard(), "3BDD18008131FE4580F9A0000000770100700A90008B");
    // The cached m_ATR is updated as well as returned.
    EXPECT_EQ(p11->m_ATR, "3BDD18008131FE4580F9A0000000770100700A90008B");
}

// The failure is injected only for the Reset attribute, so opening the session and reading the ATR
// still work.
TEST_F(CardOps, FailedResetLeavesTheAtrCacheEmpty)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        rapidjson::Value fail(rapidjson::kObjectType);
        fail.AddMember("C_CardAttribute:Reset", "CKR_DEVICE_ERROR", d.GetAllocator());
        cardreq::Card(d).AddMember("fail", fail, d.GetAllocator());
    });
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);
    ASSERT_FALSE(p11->GetATR().empty());
    EXPECT_EQ(p11->ResetCard(), "");
    // On a failed reset, the cache is emptied rather than left holding the old ATR.
    EXPECT_EQ(p11->m_ATR, "");
    EXPECT_TRUE(ErrorLogged("Failed do Reset, rv =0x30"));
}

TEST_F(CardOps, ReadPersRawGivesTheWholeRoomAfterTheStoredIdentityLink)
{
    UseProfile("starcos-3.4");
    vxPKCS11* p11 = Open();
    ASSERT_NE(p11, nullptr);
    // The vector starts non-empty, to show that ReadPersRaw replaces its contents.
    std::vector<unsigned char> link = {9, 9};
    ASSERT_TRUE(p11->ReadPersRaw(link));
    const std::string stored = cardtest::ReadFile(TESSERA_BUILD_DIR + "/data/virtualcard/objects/personenbindung.der");
    ASSERT_FALSE(stored.empty());
    // The stored file must be shorter than 5012 bytes, so the resize below pads with zeros instead
    // of cutting.
    ASSERT_LT(stored.size(), 5012u);
    // Always 5012 bytes: the stored value, then zero bytes.
    std::vector<unsigned char> expected(stored.begin(), stored.end());
    expected.resize(5012, 0);
    EXPECT_EQ(link, expected);
}

TEST_F(CardOps, ReadPersRawWithoutIdentityLink)
{
    UseProfile("blank");
    vxPKCS11* p11 = Open(true);
    ASSERT_NE(p11, nullptr);
    std::vector<unsigned char> link = {1, 2, 3};
    // The blank profile has no identity link object, so the call fails after the object search and
    // logs the count.
    EXPECT_FALSE(p11->ReadPersRaw(link));
    EXPECT_TRUE(ErrorLogged("PKCS11 Anzahl Objekte <1"));
}

}  // namespace

namespace {

// A module whose answers are odd in ways the virtual card's never are.
class OddModule : public cardreq::CardFixture {
protected:
    // The base setup runs first; then ModulePath points at the test module library, so the next
    // module load uses it.
    void SetUp() override
    {
        cardreq::CardFixture::SetUp();
        machine->WriteText(CALYX_CLIENT_KEY, "ModulePath", TESSERA_BUILD_DIR + "/tests/libcardreq_odd_module.so");
    }
};

TEST_F(OddModule, PinStatusWithoutAByteIsAnError)
{
    ASSERT_TRUE(LoadCardModuleForRequest());
    ASSERT_TRUE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false));
    vxPKCS11* p11 = PKCS11Factory::getHandle(true)->p11;
    // Precondition: the module reports a STARCOS 3.4 card, a type for which GetPINStatus reads an
    // attribute.
    ASSERT_EQ(p11->m_CardType, CARDTYPE_STARCOS_34);
    int status = 7, retries = 7;
    EXPECT_EQ(p11->GetPINStatus(0, status, retries), -1);
    // Same outputs as the other failed status reads: status 2, retries -1.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(retries, -1);
}

TEST_F(OddModule, IdentityLinkLengthOfTheModuleIsNotTrusted)
{
    // The module claims more bytes than the room it was given: the room is
    // handed on as it is, nothing beyond it is read.
    ASSERT_TRUE(LoadCardModuleForRequest());
    ASSERT_TRUE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false));
    std::vector<unsigned char> link;
    EXPECT_TRUE(PKCS11Factory::getHandle(true)->p11->ReadPersRaw(link));
    // The result is the whole 5012-byte room, all zeros here.
    EXPECT_EQ(link, std::vector<unsigned char>(5012, 0));
}

}  // namespace
