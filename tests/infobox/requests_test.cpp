// The four Infobox request parsers: tables of short request texts.
#include <gtest/gtest.h>

#include <string>

#include "securityLayer/infobox/commands/InfoboxRequests.h"

using namespace Quillon;

namespace {

// Namespace URI bound to the request prefix in every text built below. The first row binds it to
// prefix x instead of sl and is still expected to parse, so matching must not depend on the
// literal prefix.
const std::string kSl12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";

// Wraps body in an XML declaration and an InfoboxReadRequest root whose prefix is bound to kSl12.
// Body must use that same prefix, for example "sl:InfoboxIdentifier" with the default.
std::string Read(const std::string& body, const std::string& prefix = "sl")
{
    return "<?xml version='1.0' encoding='UTF-8'?><" + prefix + ":InfoboxReadRequest xmlns:" + prefix + "='" + kSl12 +
           "'>" + body + "</" + prefix + ":InfoboxReadRequest>";
}

// One row per request text. It holds the text and the value expected in each InfoboxReadRequest
// field the test compares. In rows where error is true, only parseError is compared, and the
// remaining values are never looked at.
struct ReadCase {
    const char* what;
    std::string request;
    int kind;
    std::string identifier;
    int parameterKind;
    int selector;
    std::string valueKey;
    std::string keysSearch;
    std::string pairsSearch;
    bool unique;
    bool entities;
    bool hasDomain;
    std::string domain;
    bool error;
};

// Lets gtest show a failing parameter by its short label instead of dumping every field.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

// The name generator at the end of the instantiation turns each row's what text into the test
// name. Each label must therefore be a distinct identifier made of letters, digits and
// underscores.
class ReadParser : public ::testing::TestWithParam<ReadCase> {};

// Each row runs parse once on a freshly constructed request, so a field the request text never
// sets must still hold its default. That is why most rows expect 0, empty strings and false in the
// fields their text doesn't touch.
TEST_P(ReadParser, FillsTheRecord)
{
    const ReadCase& c = GetParam();
    InfoboxReadRequest r;
    r.parse(c.request);
    EXPECT_EQ(r.parseError, c.error);
    // After an expected parse error the record's contents are left unchecked.
    if (c.error)
        return;
    EXPECT_EQ(r.infoboxKind, c.kind);
    EXPECT_EQ(r.identifier, c.identifier);
    EXPECT_EQ(r.parameterKind, c.parameterKind);
    EXPECT_EQ(r.assocSelector, c.selector);
    EXPECT_EQ(r.valueKey, c.valueKey);
    EXPECT_EQ(r.keysSearchString, c.keysSearch);
    EXPECT_EQ(r.pairsSearchString, c.pairsSearch);
    EXPECT_EQ(r.userMakesUnique, c.unique);
    EXPECT_EQ(r.valuesAreXMLEntities, c.entities);
    EXPECT_EQ(r.hasDomainIdentifier, c.hasDomain);
    EXPECT_EQ(r.domainIdentifier, c.domain);
}

// Appended by some rows; those rows expect parameterKind 2. They still expect valuesAreXMLEntities
// false, so ContentIsXMLEntity on this element does not set that flag.
const std::string kBinary = "<sl:BinaryFileParameters ContentIsXMLEntity='true'/>";

// Rows to note: identifiers match without regard to case ("certificates" and "Certificates" both
// give 3) but are not trimmed (" IdentityLink" gives 0 and is kept as written). ReadKeys followed
// by ReadValue keeps both values, and the selector follows the later element (3). Flags are true
// only for a spelling of "true", so '1' stays false. The domain loses surrounding spaces but keeps
// a leading tab. An empty domain element still sets hasDomain. BoxSpecificParameters leaves
// parameterKind at 0. A comment and a processing instruction before the root are accepted, and
// empty text is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadParser,
    ::testing::Values(
        ReadCase{"other_prefix_lower_case",
                 "<x:infoboxreadrequest xmlns:x='" + kSl12 + "'><x:infoboxidentifier>certificates</x:infoboxidentifier>"
                 "<x:assocarrayparameters><x:readkeys SearchString='*'/></x:assocarrayparameters></x:infoboxreadrequest>",
                 3, "certificates", 1, 2, "", "*", "", false, false, false, "", false},
        ReadCase{"every_box_name", Read("<sl:InfoboxIdentifier>SV-PERSONENDATEN</sl:InfoboxIdentifier>"), 6,
                 "SV-PERSONENDATEN", 0, 0, "", "", "", false, false, false, "", false},
        ReadCase{"quillon_properties", Read("<sl:InfoboxIdentifier>QuillonProperties</sl:InfoboxIdentifier>"), 7,
                 "QuillonProperties", 0, 0, "", "", "", false, false, false, "", false},
        ReadCase{"empty_identifier", Read("<sl:InfoboxIdentifier></sl:InfoboxIdentifier>" + kBinary), 0, "", 2, 0, "",
                 "", "", false, false, false, "", false},
        ReadCase{"padded_identifier_not_trimmed", Read("<sl:InfoboxIdentifier> IdentityLink</sl:InfoboxIdentifier>"), 0,
                 " IdentityLink", 0, 0, "", "", "", false, false, false, "", false},
        ReadCase{"unknown_identifier", Read("<sl:InfoboxIdentifier>Mybox</sl:InfoboxIdentifier>"), 0, "Mybox", 0, 0, "",
                 "", "", false, false, false, "", false},
        ReadCase{"read_keys_then_read_value",
                 Read("<sl:InfoboxIdentifier>Certificates</sl:InfoboxIdentifier><sl:AssocArrayParameters>"
                      "<sl:ReadKeys SearchString='Secure*'/><sl:ReadValue Key='certifiedkeypair'/>"
                      "</sl:AssocArrayParameters>"),
                 3, "Certificates", 1, 3, "certifiedkeypair", "Secure*", "", false, false, false, "", false},
        ReadCase{"flag_true_in_capitals",
                 Read("<sl:InfoboxIdentifier>SV-Personendaten</sl:InfoboxIdentifier><sl:AssocArrayParameters>"
                      "<sl:ReadPairs SearchString='Grund' UserMakesUnique='TRUE' ValuesAreXMLEntities='True'/>"
                      "</sl:AssocArrayParameters>"),
                 6, "SV-Personendaten", 1, 1, "", "", "Grund", true, true, false, "", false},
        ReadCase{"flags_1_and_false_stay_false",
                 Read("<sl:InfoboxIdentifier>SV-Personendaten</sl:InfoboxIdentifier><sl:AssocArrayParameters>"
                      "<sl:ReadPairs UserMakesUnique='1' ValuesAreXMLEntities='false'/></sl:AssocArrayParameters>"),
                 6, "SV-Personendaten", 1, 1, "", "", "", false, false, false, "", false},
        ReadCase{"domain_trimmed_binary_kept",
                 Read("<sl:InfoboxIdentifier>IdentityLink</sl:InfoboxIdentifier>" + kBinary +
                      "<sl:BoxSpecificParameters><sl:IdentityLinkDomainIdentifier>  urn:publicid:gv.at:wbpk+FN+4711  "
                      "</sl:IdentityLinkDomainIdentifier></sl:BoxSpecificParameters>"),
                 1, "IdentityLink", 2, 0, "", "", "", false, false, true, "urn:publicid:gv.at:wbpk+FN+4711", false},
        ReadCase{"domain_tab_kept_parameters_unchanged",
                 Read("<sl:InfoboxIdentifier>CompressedIdentityLink</sl:InfoboxIdentifier><sl:BoxSpecificParameters>"
                      "<sl:IdentityLinkDomainIdentifier>\tD </sl:IdentityLinkDomainIdentifier></sl:BoxSpecificParameters>"),
                 2, "CompressedIdentityLink", 0, 0, "", "", "", false, false, true, "\tD", false},
        ReadCase{"empty_domain_counts", Read("<sl:InfoboxIdentifier>IdentityLink</sl:InfoboxIdentifier>"
                                             "<sl:BoxSpecificParameters><sl:IdentityLinkDomainIdentifier/>"
                                             "</sl:BoxSpecificParameters>"),
                 1, "IdentityLink", 0, 0, "", "", "", false, false, true, "", false},
        ReadCase{"comment_before_root",
                 "<?xml version='1.0'?><!-- c --><?pi x?><sl:InfoboxReadRequest xmlns:sl='" + kSl12 +
                     "'><sl:InfoboxIdentifier>Mandates</sl:InfoboxIdentifier></sl:InfoboxReadRequest>",
                 4, "Mandates", 0,
                 0, "", "", "", false, false, false, "", false},
        ReadCase{"not_well_formed", "<sl:InfoboxReadRequest xmlns:sl='" + kSl12 + "'><sl:InfoboxIdentifier>", 0, "", 0,
                 0, "", "", "", false, false, false, "", true},
        ReadCase{"empty_text", "", 0, "", 0, 0, "", "", "", false, false, false, "", true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.what); });

// A DOCTYPE declares an external entity pointing at a local file, and the identifier's text is
// only a reference to that entity. The test checks neither parseError nor the identifier's exact
// value. It passes as long as none of the file's text (which normally contains "root") reaches the
// identifier and no box kind is recognised.
TEST(ReadParserSafety, AnExternalEntityIsNeverRead)
{
    InfoboxReadRequest r;
    r.parse("<!DOCTYPE sl:InfoboxReadRequest [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>" +
            Read("<sl:InfoboxIdentifier>&e;</sl:InfoboxIdentifier>"));
    EXPECT_EQ(r.identifier.find("root"), std::string::npos);
    EXPECT_EQ(r.infoboxKind, 0);
}

// Unlike Read, this adds no XML declaration and always uses the prefix sl.
std::string Update(const std::string& body)
{
    return "<sl:InfoboxUpdateRequest xmlns:sl='" + kSl12 + "'>" + body + "</sl:InfoboxUpdateRequest>";
}

// A card script with a Reset and two CommandAPDU steps numbered 1 of 2 and 2 of 2; only the second
// step carries an expectedSW attribute.
const std::string kScript = "<sl:BinaryFileParameters><sl:XMLContent><sl:Script><sl:Reset/>"
                            "<sl:CommandAPDU sequence='1' of='2'>00A4000C023F00</sl:CommandAPDU>"
                            "<sl:CommandAPDU sequence='2' of='2' expectedSW='9000'>00B0000000</sl:CommandAPDU>"
                            "</sl:Script></sl:XMLContent></sl:BinaryFileParameters>";

// The identifier is matched without regard to case ("cardchannel" and "CardChannel" both give kind
// 5). The script's steps and its Reset are taken only when the identifier comes before
// BinaryFileParameters. When the script comes first, it leaves no steps and no reset, yet
// contentIsXML is still set, so XMLContent is recorded whatever the order.
TEST(UpdateParser, ScriptIsReadOnlyAfterTheCardChannelIdentifier)
{
    InfoboxUpdateRequest after;
    after.parse(Update("<sl:InfoboxIdentifier>cardchannel</sl:InfoboxIdentifier>" + kScript));
    ASSERT_FALSE(after.parseError);
    EXPECT_EQ(after.infoboxKind, 5);
    EXPECT_EQ(after.parameterKind, 2);
    EXPECT_TRUE(after.resetCard);
    ASSERT_EQ(after.scriptSteps.size(), 2u);
    EXPECT_EQ(after.scriptSteps[0].commandAPDU, "00A4000C023F00");
    EXPECT_EQ(after.scriptSteps[1].expectedSW, "9000");

    InfoboxUpdateRequest before;
    before.parse(Update(kScript + "<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier>"));
    ASSERT_FALSE(before.parseError);
    EXPECT_EQ(before.infoboxKind, 5);
    EXPECT_TRUE(before.scriptSteps.empty());
    EXPECT_FALSE(before.resetCard);
    EXPECT_TRUE(before.contentIsXML);
}

// A second Script element replaces the steps of the first rather than adding to them, leaving the
// single step "0002".
TEST(UpdateParser, SecondScriptReplacesTheFirstAndABadStepIsAParseError)
{
    InfoboxUpdateRequest two;
    two.parse(Update("<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier><sl:BinaryFileParameters><sl:XMLContent>"
                     "<sl:Script><sl:CommandAPDU sequence='1' of='1'>0001</sl:CommandAPDU></sl:Script>"
                     "<sl:Script><sl:CommandAPDU sequence='1' of='1'>0002</sl:CommandAPDU></sl:Script>"
                     "</sl:XMLContent></sl:BinaryFileParameters>"));
    ASSERT_FALSE(two.parseError);
    ASSERT_EQ(two.scriptSteps.size(), 1u);
    EXPECT_EQ(two.scriptSteps[0].commandAPDU, "0002");

    // A step numbered sequence 0 fails the whole request, not just that step.
    InfoboxUpdateRequest bad;
    bad.parse(Update("<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier><sl:BinaryFileParameters><sl:XMLContent>"
                     "<sl:Script><sl:CommandAPDU sequence='0' of='1'>0001</sl:CommandAPDU></sl:Script>"
                     "</sl:XMLContent></sl:BinaryFileParameters>"));
    EXPECT_TRUE(bad.parseError);
}

// UpdateValue, UpdateKey and DeletePair are collected in document order, and the unknown Other
// element is skipped, which leaves three entries. Base64Content is kept as its text "QUJD", marked
// by valueIsBase64, not decoded. For UpdateKey, the new key lands in value with operation 1; for
// DeletePair, the key alone is kept with operation 2.
TEST(UpdateParser, OtherBoxesKeepTheirContentAndAssocUpdates)
{
    InfoboxUpdateRequest r;
    r.parse(Update("<sl:InfoboxIdentifier>Mandates</sl:InfoboxIdentifier><sl:AssocArrayParameters>"
                   "<sl:UpdateValue Key='a'><sl:Base64Content>QUJD</sl:Base64Content></sl:UpdateValue>"
                   "<sl:UpdateKey Key='a' NewKey='b'/><sl:DeletePair Key='c'/><sl:Other/></sl:AssocArrayParameters>"));
    ASSERT_FALSE(r.parseError);
    EXPECT_EQ(r.infoboxKind, 4);
    EXPECT_EQ(r.parameterKind, 1);
    ASSERT_EQ(r.assocUpdates.size(), 3u);
    EXPECT_EQ(r.assocUpdates[0].value, "QUJD");
    EXPECT_TRUE(r.assocUpdates[0].valueIsBase64);
    EXPECT_EQ(r.assocUpdates[1].operation, 1);
    EXPECT_EQ(r.assocUpdates[1].value, "b");
    EXPECT_EQ(r.assocUpdates[2].operation, 2);
    EXPECT_EQ(r.assocUpdates[2].key, "c");

    // IdentityLink, which the read parser maps to 1, gives kind 0 in an update request, so the two
    // parsers don't map the same set of names.
    InfoboxUpdateRequest other;
    other.parse(Update("<sl:InfoboxIdentifier>IdentityLink</sl:InfoboxIdentifier>"));
    EXPECT_EQ(other.infoboxKind, 0);
}

// The type text "binaryfile" gives infoboxType 2. A UserMayChange of 'false' or 'FALSE' clears its
// flag, while an access or confirmation element without that attribute, or no element at all,
// leaves the flag true. A RequesterID without AuthenticationClass gets an empty class.
TEST(CreateParser, AuthorizationsRequestersAndConfirmations)
{
    InfoboxCreateRequest r;
    r.parse("<sl:InfoboxCreateRequest xmlns:sl='" + kSl12 +
            "'><sl:InfoboxIdentifier>Box</sl:InfoboxIdentifier><sl:InfoboxType>binaryfile</sl:InfoboxType>"
            "<sl:Creator>Me</sl:Creator><sl:Purpose>Test</sl:Purpose>"
            "<sl:ReadAccessAuthorization UserMayChange='false'>"
            "<sl:RequesterID AuthenticationClass='certified'>a</sl:RequesterID><sl:RequesterID>b</sl:RequesterID>"
            "<sl:RequesterID AuthenticationClass='anonym'>c</sl:RequesterID></sl:ReadAccessAuthorization>"
            "<sl:UpdateAccessAuthorization><sl:RequesterID>d</sl:RequesterID></sl:UpdateAccessAuthorization>"
            "<sl:ReadUserConfirmation UserMayChange='FALSE'>confirm</sl:ReadUserConfirmation>"
            "</sl:InfoboxCreateRequest>");
    ASSERT_FALSE(r.parseError);
    EXPECT_EQ(r.identifier, "Box");
    EXPECT_EQ(r.infoboxType, 2);
    EXPECT_EQ(r.creator, "Me");
    EXPECT_EQ(r.purpose, "Test");
    EXPECT_FALSE(r.readUserMayChange);
    EXPECT_TRUE(r.updateUserMayChange);
    ASSERT_EQ(r.readRequesters.size(), 3u);
    // Ordinals count each requester's position within its own list from 0, so the single update
    // requester is again 0.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.readRequesters[i].ordinal, i);
    EXPECT_EQ(r.readRequesters[0].authenticationClass, "certified");
    EXPECT_EQ(r.readRequesters[1].authenticationClass, "");
    EXPECT_EQ(r.readRequesters[2].requesterId, "c");
    ASSERT_EQ(r.updateRequesters.size(), 1u);
    EXPECT_EQ(r.updateRequesters[0].ordinal, 0);
    EXPECT_EQ(r.readConfirmation, "confirm");
    EXPECT_FALSE(r.readConfirmationUserMayChange);
    EXPECT_TRUE(r.updateConfirmationUserMayChange);

    // The delete parser is only checked for the identifier; a truncated root tag sets parseError.
    InfoboxDeleteRequest d;
    d.parse("<sl:InfoboxDeleteRequest xmlns:sl='" + kSl12 +
            "'><sl:InfoboxIdentifier>Box</sl:InfoboxIdentifier></sl:InfoboxDeleteRequest>");
    EXPECT_FALSE(d.parseError);
    EXPECT_EQ(d.identifier, "Box");
    InfoboxDeleteRequest broken;
    broken.parse("<sl:InfoboxDeleteRequest");
    EXPECT_TRUE(broken.parseError);
}

}  // namespace
