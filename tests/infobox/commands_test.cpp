// The Infobox commands driven in-process through the command interface
// (Init, Parse, preselection, Check, Confirm, Work, Release, end of request)
// against the virtual card, with dialogs answered by the dialog driver.
// Oracles: pkcs11-tool for the certificates, openssl and python3-cryptography
// for the keys in the identity link, openssl asn1parse for the
// social-insurance values, xmllint for every document.
#include <wx/msgdlg.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/binding/CardSelectDialog.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "tests/support/CardReqSupport.h"
#include "tests/support/CardTestSupport.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/LogCapture.h"

using namespace Quillon;
using testsupport::Answer;
using testsupport::Work;

namespace {

// The tests and pkcs11-tool both load this module, with the virtual card data generated under the
// build directory.
const std::string kData = TESSERA_BUILD_DIR + "/data/virtualcard";
const std::string kModule = TESSERA_BUILD_DIR + "/lib/libcalyxp11.so";
const std::string kSl12 = ns::SL12;

std::string Read(const std::string& body)
{
    // Wraps a body in an InfoboxReadRequest in the SL12 namespace, which Run uses by default.
    return "<sl:InfoboxReadRequest xmlns:sl='" + kSl12 + "'>" + body + "</sl:InfoboxReadRequest>";
}
std::string Id(const std::string& identifier)
{
    return "<sl:InfoboxIdentifier>" + identifier + "</sl:InfoboxIdentifier>";
}
// The dispatch table pairs these binary-file parameters and the associative-array parameters below
// with each box.
const std::string kBinary = "<sl:BinaryFileParameters ContentIsXMLEntity='true'/>";
std::string Assoc(const std::string& selector)
{
    return "<sl:AssocArrayParameters>" + selector + "</sl:AssocArrayParameters>";
}

std::string Shell(const std::string& command)
{
    // The exit status is ignored, so a failing command shows up only as unexpected output.
    std::string out;
    cardtest::RunCommand({"sh", "-c", command}, &out);
    return out;
}

std::string Trim(std::string s)
{
    // Only trailing newlines, carriage returns and spaces are stripped, so tool output compares
    // with bare values.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

class Infobox : public cardreq::CardFixture {
protected:
    void SetUp() override
    {
        // The base setup runs first, since the card and the settings come from it.
        cardreq::CardFixture::SetUp();
        // This lets CardChannel requests through;
        // CardChannelWithAnOldMiddlewareGives4011BeforeAnyQuestion clears it to get 4011.
        SettingsStore::getHandle()->ClientAtLeast1254 = true;
        // Messages are collected in arrival order for the tests that check notices.
        SetNotificationSink([this](const NotificationData& n) { notifications.push_back(n.message.utf8_string()); });
        // This is the default card profile; tests that need another call UseProfile again before
        // their request.
        UseProfile("starcos-3.4");
    }
    void TearDown() override
    {
        // Teardown undoes setup in reverse: drop the sink, reset the flag, and destroy the
        // remembered answers so no test inherits another's, then run the base teardown last.
        SetNotificationSink({});
        SettingsStore::getHandle()->ClientAtLeast1254 = false;
        DontAskAgain::Destroy();
        cardreq::CardFixture::TearDown();
    }

    // The pipeline's order for a card request; interaction 0 skips Confirm.
    bool Run(int kind, const std::string& request, RequestData& data, int interaction = 0,
             int version = SL_VERSION_12)
    {
        data.kind = kind;
        data.version = version;
        data.xmlRequest = request;
        std::unique_ptr<iSecurityLayerCommand> command(CreateInfoboxCommand(kind));
        EXPECT_NE(command, nullptr);
        // Each step runs only while every earlier one succeeded, so the first failure stops the
        // chain and leaves its error code in data. The card module loads after the command exists
        // and before Init.
        bool ok = command && LoadCardModuleForRequest();
        ok = ok && command->Init(0, &data) && command->Parse();
        if (ok)
            TryInitP11SelectSlotOpenSessionWithoutUserInteraction(command->AllowEmptyCards());
        ok = ok && command->Check();
        if (ok && interaction != 0)
            ok = command->Confirm(interaction);
        ok = ok && command->Work();
        // Release and ReleaseCardResources run whatever failed, so ExpectReleased holds after
        // failed requests too.
        if (command)
            command->Release();
        command.reset();
        ReleaseCardResources();
        return ok;
    }
    bool ReadBox(const std::string& body, RequestData& data, int version = SL_VERSION_12)
    {
        // Reads run with interaction 0, so Confirm is skipped.
        return Run(::InfoboxReadRequest, Read(body), data, 0, version);
    }

    // The module was finalised at the end of the request.
    void ExpectReleased()
    {
        // The last traced PKCS#11 call must be C_Finalize, and the factory must hold no instance.
        const auto trace = Trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().fn, "C_Finalize");
        EXPECT_EQ(PKCS11Factory::getHandle(true), nullptr);
    }

    bool WellFormed(const std::string& xml)
    {
        // Each call overwrites the same file in the work directory.
        const std::string path = workDir + "/doc.xml";
        cardtest::WriteFile(path, xml);
        return cardtest::RunCommand({"xmllint", "--noout", path}) == 0;
    }
    // xmllint --xpath on a document (namespaces bound by local-name tests).
    std::string XPath(const std::string& xml, const std::string& expression)
    {
        // The result is printed on standard output; expressions use local-name() because no
        // prefixes are bound for xmllint here.
        const std::string path = workDir + "/xpath.xml";
        cardtest::WriteFile(path, xml);
        std::string out;
        cardtest::RunCommand({"xmllint", "--xpath", expression, path}, &out);
        return out;
    }
    // The DER of a card certificate as pkcs11-tool reads it.
    std::vector<unsigned char> ToolCertificate(const std::string& label)
    {
        const std::string path = workDir + "/" + label + ".der";
        // pkcs11-tool reads the certificate through the same module, giving an oracle independent
        // of the command under test.
        cardtest::RunCommand({"pkcs11-tool", "--module", kModule, "--read-object", "--type", "cert", "--label", label,
                              "--output-file", path});
        const std::string bytes = cardtest::ReadFile(path);
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    }

    // The fixture object is created per test, so this list starts empty in each test.
    std::vector<std::string> notifications;
};

// ---------------------------------------------------------------------------
// Dispatch: box x parameters x selector

struct DispatchCase {
    const char* what;
    std::string body;
    bool ok;
    int code;
    // contains is checked only on success and code only on failure.
    std::string contains;  // in the response when ok
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.what; }

class InfoboxDispatch : public Infobox, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(InfoboxDispatch, AnswersOrFailsWithItsCode)
{
    const DispatchCase& c = GetParam();
    RequestData data;
    const bool ok = ReadBox(c.body, data);
    // The error code and the response are printed on a mismatch.
    EXPECT_EQ(ok, c.ok) << data.errorCode << " " << data.response;
    if (c.ok) {
        EXPECT_NE(data.response.find(c.contains), std::string::npos) << data.response;
        EXPECT_TRUE(WellFormed(data.response)) << data.response;
    } else {
        EXPECT_EQ(data.errorCode, c.code);
    }
    // Finalisation is required after every row, whether it failed or not.
    ExpectReleased();
}

// Certificates accepts only associative-array reads and echoes the key as given; an unknown key
// gives 4002 and a missing selector 4000. The wrong parameter kind for a box gives 4011, and
// unknown boxes give 4002 or 4011 by parameter kind. SV-Personendaten answers ReadPairs and
// ReadValue, answering an unknown key with an empty array. No parameters at all fail with code 0.
INSTANTIATE_TEST_SUITE_P(
    Boxes, InfoboxDispatch,
    ::testing::Values(
        DispatchCase{"certificates_read_keys", Id("Certificates") + Assoc("<sl:ReadKeys SearchString='*'/>"), true, 0,
                     "<sl:InfoboxReadResponse xmlns:sl='" + kSl12 +
                         "'><sl:AssocArrayData><sl:Key>SecureSignatureKeypair</sl:Key><sl:Key>CertifiedKeypair</sl:Key>"
                         "</sl:AssocArrayData></sl:InfoboxReadResponse>"},
        DispatchCase{"certificates_read_value_lower_case_key",
                     Id("Certificates") + Assoc("<sl:ReadValue Key='certifiedkeypair'/>"), true, 0,
                     "<sl:Pair Key='certifiedkeypair'><sl:Base64Content>"},
        DispatchCase{"certificates_unknown_key", Id("Certificates") + Assoc("<sl:ReadValue Key='Other'/>"), false,
                     4002, ""},
        DispatchCase{"certificates_no_selector", Id("Certificates") + Assoc(""), false, 4000, ""},
        DispatchCase{"certificates_binary", Id("Certificates") + kBinary, false, 4011, ""},
        DispatchCase{"identity_link_assoc", Id("IdentityLink") + Assoc("<sl:ReadKeys/>"), false, 4011, ""},
        DispatchCase{"mandates_assoc", Id("Mandates") + Assoc("<sl:ReadKeys/>"), false, 4011, ""},
        DispatchCase{"card_channel_assoc", Id("CardChannel") + Assoc("<sl:ReadKeys/>"), false, 4011, ""},
        DispatchCase{"unknown_assoc", Id("Mybox") + Assoc("<sl:ReadKeys/>"), false, 4002, ""},
        DispatchCase{"unknown_binary", Id("Mybox") + kBinary, false, 4011, ""},
        DispatchCase{"sv_read_keys", Id("SV-Personendaten") + Assoc("<sl:ReadKeys/>"), false, 4011, ""},
        DispatchCase{"sv_read_pairs_grund", Id("SV-Personendaten") + Assoc("<sl:ReadPairs SearchString='Grund'/>"),
                     true, 0, "<sl:AssocArrayData><sl:Pair Key='Grunddaten'>"},
        DispatchCase{"sv_read_value_ehic", Id("SV-Personendaten") + Assoc("<sl:ReadValue Key='ehic'/>"), true, 0,
                     "<sl:AssocArrayData><sl:Pair Key='EHIC'>"},
        DispatchCase{"sv_read_value_other_key", Id("SV-Personendaten") + Assoc("<sl:ReadValue Key='Other'/>"), true, 0,
                     "<sl:AssocArrayData></sl:AssocArrayData>"},
        DispatchCase{"properties_whatever_selector", Id("QuillonProperties") + Assoc("<sl:ReadPairs/>"), true, 0,
                     "<sl:AssocArrayData></sl:AssocArrayData>"},
        DispatchCase{"compressed_identity_link_binary", Id("CompressedIdentityLink") + kBinary, true, 0,
                     "<sl:XMLContent><CompressedIdentityLink"},
        DispatchCase{"card_channel_binary", Id("CardChannel") + kBinary, true, 0,
                     "<sl:BinaryFileData><sl:XMLContent><Result></Result>"},
        DispatchCase{"no_parameters", Id("Certificates"), false, 0, ""}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.what); });

TEST_F(Infobox, CertificatesEqualWhatPkcs11ToolReads)
{
    RequestData data;
    ASSERT_TRUE(ReadBox(Id("Certificates") + Assoc("<sl:ReadPairs/>"), data)) << data.errorCode;
    // string() of a Pair yields its base64 content.
    const std::string sig = XPath(data.response, "string(//*[local-name()='Pair'][@Key='SecureSignatureKeypair'])");
    const std::string other = XPath(data.response, "string(//*[local-name()='Pair'][@Key='CertifiedKeypair'])");
    Base64 codec;
    const auto sigDer = codec.Decode(sig);
    ASSERT_FALSE(sigDer.empty());
    // The signature certificate must match C.CH.SIG and the other one C.CH.EKEY, byte for byte.
    EXPECT_EQ(sigDer, ToolCertificate("C.CH.SIG"));
    EXPECT_EQ(codec.Decode(other), ToolCertificate("C.CH.EKEY"));
    // This response starts with a single-quoted declaration.
    EXPECT_EQ(data.response.rfind("<?xml version='1.0' encoding='UTF-8' ?>", 0), 0u);
}

TEST_F(Infobox, OldProtocolAnswersInTheInfoboxReadNamespace)
{
    RequestData data;
    // A version 1.1 request with sl11 elements is answered with the sl prefix bound to the SL10
    // namespace.
    ASSERT_TRUE(Run(::InfoboxReadRequest,
                    "<sl11:InfoboxReadRequest xmlns:sl11='" + std::string(ns::SL11) +
                        "'><sl11:InfoboxIdentifier>Certificates</sl11:InfoboxIdentifier><sl11:AssocArrayParameters>"
                        "<sl11:ReadKeys/></sl11:AssocArrayParameters></sl11:InfoboxReadRequest>",
                    data, 0, SL_VERSION_11));
    EXPECT_NE(data.response.find(std::string("xmlns:sl='") + ns::SL10 + "'"), std::string::npos);
}

TEST_F(Infobox, UnreadableCertificateOrSocialInsuranceObjectGives4000)
{
    // An unreadable certificate on the card gives 4000.
    UseProfile("bad-certificate");
    RequestData certificate;
    EXPECT_FALSE(ReadBox(Id("Certificates") + Assoc("<sl:ReadValue Key='SecureSignatureKeypair'/>"), certificate));
    EXPECT_EQ(certificate.errorCode, 4000);

    // Without the EHIC attribute, reading EHIC gives 4000, while Grunddaten still reads and the
    // lower-case search 'grund' still matches it.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) { cardreq::Card(d)["attributes"].RemoveMember("SV-Personendaten/EHIC"); });
    RequestData noEhic;
    EXPECT_FALSE(ReadBox(Id("SV-Personendaten") + Assoc("<sl:ReadValue Key='EHIC'/>"), noEhic));
    EXPECT_EQ(noEhic.errorCode, 4000);
    RequestData grund;
    EXPECT_TRUE(ReadBox(Id("SV-Personendaten") + Assoc("<sl:ReadPairs SearchString='grund'/>"), grund));

    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        // This replaces Grunddaten with an object whose header the decoder refuses. ReadPairs
        // reads every object, so the whole request fails with 4000.
        cardreq::SetString(d, cardreq::Card(d)["attributes"], "SV-Personendaten/Grunddaten", "MQMCAQA=");
    });
    RequestData badHeader;
    EXPECT_FALSE(ReadBox(Id("SV-Personendaten") + Assoc("<sl:ReadPairs/>"), badHeader));
    EXPECT_EQ(badHeader.errorCode, 4000);
    // This checks finalisation after the last request only.
    ExpectReleased();
}

// Every answer of the card-attribute function other than CKR_OK is logged
// with its value, "not supported" included, before the read fails.
TEST_F(Infobox, SocialInsuranceReadFailuresAreLogged)
{
    // Each row pairs the value the virtual card returns with the error line expected to carry it.
    const struct {
        const char* rv;
        const char* line;
    } rows[] = {
        {"CKR_FUNCTION_NOT_SUPPORTED", "Failed get EHIC, rv = 0x54"},
        {"CKR_DEVICE_ERROR", "Failed get EHIC, rv = 0x30"},
    };
    testsupport::LogCapture log(workDir);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rv);
        // The profile is rebuilt so that only the EHIC attribute read returns this row's value.
        UseProfile("starcos-3.4", [&](rapidjson::Document& d) {
            rapidjson::Value fail(rapidjson::kObjectType);
            fail.AddMember("C_CardAttribute:SV-Personendaten/EHIC", rapidjson::StringRef(r.rv), d.GetAllocator());
            cardreq::Card(d).AddMember("fail", fail, d.GetAllocator());
        });
        // errors is cleared and the log marked so each row's count and log lines are its own.
        errors.clear();
        log.Mark();
        RequestData data;
        EXPECT_FALSE(ReadBox(Id("SV-Personendaten") + Assoc("<sl:ReadValue Key='EHIC'/>"), data));
        EXPECT_EQ(data.errorCode, 4000);
        // Exactly one such line is expected per row.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string(r.line)), 1);
        EXPECT_TRUE(log.Has("ERROR", "Error reading EHIC"));
    }
}

TEST_F(Infobox, NoCardGives4000)
{
    UseProfile("no-card");
    RequestData data;
    // ok starts true so that the false result proves the read failed.
    bool ok = true;
    // The card selection dialog is cancelled, and a no-card box may or may not follow.
    DRIVE_DIALOGS(ok = ReadBox(Id("Certificates") + Assoc("<sl:ReadKeys/>"), data),
                  testsupport::Dismiss<CardSelectDialog>("cancel", "card selection without a card"),
                  testsupport::Optional(Answer("ok", "no card box")));
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.errorCode, 4000);
}

// The social-insurance values equal the generated objects as openssl shows them.
TEST_F(Infobox, SocialInsuranceValuesMatchTheGeneratedObjects)
{
    RequestData data;
    ASSERT_TRUE(ReadBox(Id("SV-Personendaten") + Assoc("<sl:ReadPairs/>"), data)) << data.errorCode;
    // ReadPairs without a search string returns both objects, Grunddaten first.
    EXPECT_LT(data.response.find("Key='Grunddaten'"), data.response.find("Key='EHIC'"));
    Base64 codec;
    for (const char* box : {"Grunddaten", "EHIC"}) {
        const auto bytes = codec.Decode(XPath(data.response, std::string("string(//*[local-name()='Pair'][@Key='") +
                                                                 box + "'])"));
        // Each pair's base64 content decodes to an XML document.
        const std::string doc(bytes.begin(), bytes.end());
        ASSERT_TRUE(WellFormed(doc)) << doc;
        // This is the DER file each document was generated from.
        const std::string object = kData + "/objects/" + (std::string(box) == "EHIC" ? "ehic.der" : "grunddaten.der");
        std::istringstream lines(Shell("openssl asn1parse -inform DER -in '" + object + "'"));
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            // In each string line of asn1parse, the value follows the colon after the type name: a
            // line ending in "prim: UTF8STRING :Ann" gives "Ann". That value must appear as
            // element text in the document.
            for (const char* type : {"prim: NUMERICSTRING", "prim: PRINTABLESTRING", "prim: UTF8STRING"}) {
                const size_t at = line.find(type);
                if (at == std::string::npos)
                    continue;
                const std::string value = Trim(line.substr(line.find(':', at + std::string(type).size()) + 1));
                EXPECT_NE(doc.find(">" + value + "<"), std::string::npos) << box << ": " << value << "\n" << doc;
                ++checked;
            }
        }
        // At least one value must be checked, so an empty or unparsed asn1parse output cannot
        // pass.
        EXPECT_GT(checked, 0);
    }
}

// ---------------------------------------------------------------------------
// Identity link

struct LinkCase {
    // Each row gives a card profile, the certificate files for the signature and ekey keys, and
    // whether the keys are EC.
    const char* profile;
    const char* sigCert;
    const char* ekeyCert;  // empty: no C.CH.EKEY on the card
    bool ec;
};

class IdentityLinkKeys : public Infobox, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(IdentityLinkKeys, CitizenPublicKeysInOrderMatchTheCertificates)
{
    const LinkCase& c = GetParam();
    UseProfile(c.profile);
    RequestData data;
    ASSERT_TRUE(ReadBox(Id("CompressedIdentityLink") + kBinary, data)) << data.errorCode;
    ASSERT_TRUE(WellFormed(data.response)) << data.response;
    const std::string keys = "//*[local-name()='CitizenPublicKey']";
    // A card without an ekey certificate gives one key, otherwise two.
    const int expectedKeys = *c.ekeyCert ? 2 : 1;
    EXPECT_EQ(Trim(XPath(data.response, "count(" + keys + ")")), std::to_string(expectedKeys));
    EXPECT_EQ(Trim(XPath(data.response, "string(//*[local-name()='IssuerTemplate'])")),
              "http://www.quillon.example/templates/identitylink/idl-test-1.xslt");
    EXPECT_EQ(Trim(XPath(data.response, "namespace-uri(//*[local-name()='CompressedIdentityLink'])")),
              ns::IDENTITY_LINK);
    EXPECT_EQ(Trim(XPath(data.response, "string(//*[local-name()='GivenName'])")), "J\xC3\xB6rg");
    // Certificates are listed in key order, signature first and then ekey.
    std::vector<std::string> certs = {c.sigCert};
    if (*c.ekeyCert)
        certs.push_back(c.ekeyCert);
    for (size_t i = 0; i < certs.size(); ++i) {
        // XPath indexes are 1-based.
        const std::string key = "(" + keys + ")[" + std::to_string(i + 1) + "]";
        const std::string pem = kData + "/certs/" + certs[i] + ".pem";
        if (!c.ec) {
            Base64 codec;
            // For RSA, the base64 modulus turned into upper-case hex must equal openssl's
            // "Modulus=" line, and the exponent must read AQAB.
            const auto modulus = codec.Decode(XPath(data.response, "string(" + key + "//*[local-name()='Modulus'])"));
            std::string hex;
            static const char digits[] = "0123456789ABCDEF";
            for (unsigned char b : modulus) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            EXPECT_EQ("Modulus=" + hex, Trim(Shell("openssl x509 -noout -modulus -in '" + pem + "'")));
            EXPECT_EQ(Trim(XPath(data.response, "string(" + key + "//*[local-name()='Exponent'])")), "AQAB");
        } else {
            // For EC, python prints the public point as two decimal numbers, so X and Y in the
            // link must be decimal as well.
            const std::string numbers = Trim(Shell(
                "python3 -c \"import sys; from cryptography import x509; "
                "n = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()).public_key().public_numbers(); "
                "print(n.x, n.y)\" '" + pem + "'"));
            const std::string x = Trim(XPath(data.response, "string(" + key + "//*[local-name()='X'])"));
            const std::string y = Trim(XPath(data.response, "string(" + key + "//*[local-name()='Y'])"));
            EXPECT_EQ(x + " " + y, numbers);
            EXPECT_EQ(Trim(XPath(data.response, "string(" + key + "//*[local-name()='NamedCurve'])")),
                      "urn:oid:1.2.840.10045.3.1.7");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, IdentityLinkKeys,
                         ::testing::Values(LinkCase{"starcos-3.4", "rsa2048-sig", "rsa2048-ekey", false},
                                           LinkCase{"acos-emv-a05", "p256-sig", "p256-ekey", true},
                                           LinkCase{"no-ekey-certificate", "rsa2048-sig", "", false}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             // gtest names allow only letters, digits and underscores, so
                             // "starcos-3.4" becomes "starcos_3_4".
                             std::string n = info.param.profile;
                             std::replace(n.begin(), n.end(), '-', '_');
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST_F(Infobox, DomainIdentifierGivesTheWbPk)
{
    RequestData data;
    // The domain is sent with spaces around it, and Type must show it trimmed.
    ASSERT_TRUE(ReadBox(Id("CompressedIdentityLink") + kBinary +
                            "<sl:BoxSpecificParameters><sl:IdentityLinkDomainIdentifier> urn:publicid:gv.at:wbpk+BF "
                            "</sl:IdentityLinkDomainIdentifier></sl:BoxSpecificParameters>",
                        data));
    // commandParameters[1] reads "derived" here; a plain read gives "base", as
    // InfoAndRefusalNotices shows.
    EXPECT_EQ(data.commandParameters[1], "derived");
    const std::string input = workDir + "/wbpk-input";
    // The oracle hashes the card's base identifier as stored in the virtual card data, then '+'
    // and the trimmed domain; Value must equal the base64 SHA-1 of that.
    cardtest::WriteFile(input, std::string("VGVzdFN0YW1temFobDAwMQ==+urn:publicid:gv.at:wbpk+BF"));
    EXPECT_EQ(Trim(XPath(data.response, "string(//*[local-name()='Identification']/*[local-name()='Value'])")),
              Trim(Shell("openssl dgst -sha1 -binary '" + input + "' | base64")));
    EXPECT_EQ(Trim(XPath(data.response, "string(//*[local-name()='Identification']/*[local-name()='Type'])")),
              "urn:publicid:gv.at:wbpk+BF");
}

TEST_F(Infobox, MalformedIdentityLinkFailsWithoutACode)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        // Only the PERSONENBINDUNG object's DER is replaced.
        for (auto& o : cardreq::Card(d)["objects"].GetArray())
            if (std::string(o["label"].GetString()) == "PERSONENBINDUNG")
                cardreq::SetString(d, o, "der", "MQMCAQE=");
    });
    RequestData data;
    EXPECT_FALSE(ReadBox(Id("IdentityLink") + kBinary, data));
    EXPECT_EQ(data.errorCode, 0);  // answered as 1000
    ExpectReleased();
}

// ---------------------------------------------------------------------------
// Consent

struct ConsentCase {
    const char* what;
    int accessClass;
    // remembered stores an answer before the run, and yes and ticked are the dialog's answer and
    // checkbox. allowed and storedAfter are the expected outcomes.
    bool remembered;
    bool yes;
    bool ticked;
    bool allowed;
    bool storedAfter;
};

void PrintTo(const ConsentCase& c, std::ostream* os) { *os << c.what; }

class InfoboxConsent : public Infobox, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(InfoboxConsent, QuestionCheckBoxAndRememberedAnswer)
{
    const ConsentCase& c = GetParam();
    const std::string url = "https://portal.example/app";
    // The entry is stored under the address without its query, while the request's address carries
    // one; Contains below also looks up the bare address.
    if (c.remembered)
        DontAskAgain::getHandle()->Add(url, ::InfoboxReadRequest, "IdentityLink", false);
    RequestData data;
    data.accessClass = c.accessClass;
    data.identificationUrl = url + "?session=1";
    bool ok = false;
    // Access classes at or above certified get the dialog with a checkbox; lower classes get a
    // plain question.
    const bool isCertified = c.accessClass >= certified;
    const std::string request = Read(Id("CompressedIdentityLink") + kBinary);
    // A remembered answer at certified level means no dialog at all.
    if (c.remembered && isCertified) {
        DRIVE_DIALOGS(ok = Run(::InfoboxReadRequest, request, data, INTERACTION_CONFIRM));
    } else if (isCertified) {
        DRIVE_DIALOGS(ok = Run(::InfoboxReadRequest, request, data, INTERACTION_CONFIRM),
                      Work<MessageDialogWithCheckbox>([&c](MessageDialogWithCheckbox* d) {
                          EXPECT_EQ(d->GetCaption(), "Auslesen der Personenbindung zulassen?");
                          EXPECT_EQ(d->check->GetLabel(), "Anfrage von dieser Seite immer akzeptieren?");
                          // The box is ticked or cleared as the row says before the dialog is
                          // answered.
                          d->check->SetValue(c.ticked);
                          return c.yes ? DIALOG_RESULT_YES : DIALOG_RESULT_NO;
                      }));
    } else {
        testsupport::DialogStep plain = Answer(c.yes ? "yes" : "no", "question without the box");
        // The title is a pattern, so the question mark is escaped.
        plain.title = "Auslesen der Personenbindung zulassen\\?";
        DRIVE_DIALOGS(ok = Run(::InfoboxReadRequest, request, data, INTERACTION_CONFIRM), plain);
    }
    EXPECT_EQ(ok, c.allowed);
    EXPECT_EQ(DontAskAgain::getHandle()->Contains(url, ::InfoboxReadRequest, "IdentityLink"), c.storedAfter);
    // Consent for IdentityLink never records one for Certificates.
    EXPECT_EQ(DontAskAgain::getHandle()->Contains(url, ::InfoboxReadRequest, "Certificates"), false);
}

// Yes with a tick stores the answer, while no with a tick stores nothing. The agency class counts
// as certified. Below certified the question is asked even when an answer is remembered, and the
// entry stored beforehand stays, hence storedAfter is true.
INSTANTIATE_TEST_SUITE_P(
    Table, InfoboxConsent,
    ::testing::Values(ConsentCase{"certified_yes_ticked_remembers", certified, false, true, true, true, true},
                      ConsentCase{"agency_yes_ticked_remembers", certifiedGovAgency, false, true, true, true, true},
                      ConsentCase{"certified_yes_unticked", certified, false, true, false, true, false},
                      ConsentCase{"certified_no_ticked_not_remembered", certified, false, false, true, false, false},
                      ConsentCase{"certified_no_unticked", certified, false, false, false, false, false},
                      ConsentCase{"certified_remembered_no_question", certified, true, true, false, true, true},
                      ConsentCase{"anonymous_yes_no_box", anonym, false, true, true, true, false},
                      ConsentCase{"pseudonymous_no", pseudoanonym, false, false, true, false, false},
                      ConsentCase{"anonymous_remembered_still_asked", anonym, true, false, false, false, true}),
    [](const ::testing::TestParamInfo<ConsentCase>& info) { return std::string(info.param.what); });

TEST_F(Infobox, InfoAndRefusalNotices)
{
    RequestData data;
    // The info interaction sends the first notice.
    EXPECT_TRUE(Run(::InfoboxReadRequest, Read(Id("Certificates") + Assoc("<sl:ReadKeys/>")), data, INTERACTION_INFO));
    auto command = std::unique_ptr<iSecurityLayerCommand>(CreateInfoboxCommand(::InfoboxReadRequest));
    RequestData other;
    other.xmlRequest = Read(Id("SV-Personendaten") + Assoc("<sl:ReadKeys/>"));
    // Only Init and Parse run, which is enough for NotifyDenied and commandParameters.
    ASSERT_TRUE(command->Init(0, &other) && command->Parse());
    command->NotifyDenied(INTERACTION_CONFIRM);
    command->NotifyDenied(INTERACTION_NONE);
    // A refusal after a confirmation sends a notice, while NotifyDenied with INTERACTION_NONE
    // sends none, so two in all.
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0], "Zertifikate werden ausgelesen");
    EXPECT_EQ(notifications[1], "Das Auslesen der SV-Personendaten wurde verhindert.\n(Grund: Zugriffsschutz)");
    EXPECT_EQ(other.commandParameters[0], "SV-Personendaten");
    // Parse records the box and "base" for a read without a domain.
    EXPECT_EQ(other.commandParameters[1], "base");
}

TEST_F(Infobox, ReadParseErrorShowsABoxAndGives4000)
{
    RequestData data;
    bool ok = true;
    // A truncated request brings an error box, then 4000 with the box's text as errorInfo.
    DRIVE_DIALOGS(ok = Run(::InfoboxReadRequest, "<sl:InfoboxReadRequest", data),
                  Answer("ok", "Fehler beim Parsen des Infobox-Requests."));
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.errorCode, 4000);
    EXPECT_EQ(data.errorInfo, "Fehler beim Parsen des Infobox-Requests.");
}

TEST_F(Infobox, CardChannelWithAnOldMiddlewareGives4011BeforeAnyQuestion)
{
    // With the flag cleared, both the CardChannel read and the update fail with 4011, and no
    // dialog step is supplied for either.
    SettingsStore::getHandle()->ClientAtLeast1254 = false;
    RequestData read;
    EXPECT_FALSE(Run(::InfoboxReadRequest, Read(Id("CardChannel") + kBinary), read, INTERACTION_CONFIRM));
    EXPECT_EQ(read.errorCode, 4011);
    RequestData update;
    EXPECT_FALSE(Run(::InfoboxUpdateRequest,
                     "<sl:InfoboxUpdateRequest xmlns:sl='" + kSl12 +
                         "'><sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier></sl:InfoboxUpdateRequest>",
                     update, INTERACTION_CONFIRM));
    EXPECT_EQ(update.errorCode, 4011);
}

// ---------------------------------------------------------------------------
// InfoboxUpdate, InfoboxCreate, InfoboxDelete

std::string UpdateRequest(const std::string& identifier, const std::string& script)
{
    // The script is inserted as given, so rows can put APDUs in any order, or none at all.
    return "<sl:InfoboxUpdateRequest xmlns:sl='" + kSl12 + "'>" + Id(identifier) +
           "<sl:BinaryFileParameters><sl:XMLContent><sl:Script>" + script +
           "</sl:Script></sl:XMLContent></sl:BinaryFileParameters></sl:InfoboxUpdateRequest>";
}

TEST_F(Infobox, UpdateRunsTheScriptInDocumentOrder)
{
    RequestData data;
    bool ok = false;
    DRIVE_DIALOGS(ok = Run(::InfoboxUpdateRequest,
                           UpdateRequest("CardChannel", "<sl:CommandAPDU sequence='2' of='2'>00B0000000</sl:CommandAPDU>"
                                                        "<sl:CommandAPDU sequence='1' of='2'>00A4000C023F00</sl:CommandAPDU>"),
                           data, INTERACTION_CONFIRM),
                  Answer("yes", "Zugriff auf den CardChannel zulassen?"));
    ASSERT_TRUE(ok) << data.errorCode;
    // Success is answered with an empty update response in the SL12 namespace.
    EXPECT_EQ(data.response, "<?xml version='1.0' encoding='UTF-8' ?><sl:InfoboxUpdateResponse xmlns:sl='" + kSl12 +
                                 "' />");
    const auto apdus = Trace("C_CardTransmit");
    // The APDUs go out in document order, so the element marked sequence 2 is sent first.
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].command, "00B0000000");
    EXPECT_EQ(apdus[1].command, "00A4000C023F00");
    ExpectReleased();
}

struct UpdateCase {
    const char* what;
    std::string request;
    int code;
    bool asked;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.what; }

class UpdateFailures : public Infobox, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateFailures, CodeAndWhetherTheUserWasAsked)
{
    const UpdateCase& c = GetParam();
    RequestData data;
    bool ok = true;
    // Rows marked asked answer yes to one question; the others supply no dialog step.
    if (c.asked) {
        DRIVE_DIALOGS(ok = Run(::InfoboxUpdateRequest, c.request, data, INTERACTION_CONFIRM), Answer("yes", c.what));
    } else {
        DRIVE_DIALOGS(ok = Run(::InfoboxUpdateRequest, c.request, data, INTERACTION_CONFIRM));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.errorCode, c.code);
    // No APDU reaches the card in any failing row.
    EXPECT_TRUE(Trace("C_CardTransmit").empty());
}

// Mandates and other boxes are refused after the question, with 4011 and 4002. A script missing
// sequence 2 of 3, and an unparsable request, fail with 4000 before any question.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailures,
    ::testing::Values(
        UpdateCase{"mandates_after_the_question", UpdateRequest("Mandates", ""), 4011, true},
        UpdateCase{"other_box_4002", UpdateRequest("IdentityLink", ""), 4002, true},
        UpdateCase{"bad_sequence_4000",
                   UpdateRequest("CardChannel", "<sl:CommandAPDU sequence='1' of='3'>0001</sl:CommandAPDU>"
                                                "<sl:CommandAPDU sequence='3' of='3'>0002</sl:CommandAPDU>"),
                   4000, false},
        UpdateCase{"unparsable_4000_without_a_box", "<sl:InfoboxUpdateRequest", 4000, false}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.what); });

TEST_F(Infobox, CreateAndDeleteAnswer4000AfterYes)
{
    const std::string create = "<sl:InfoboxCreateRequest xmlns:sl='" + kSl12 +
                               "'><sl:InfoboxIdentifier>Box</sl:InfoboxIdentifier></sl:InfoboxCreateRequest>";
    const std::string remove = "<sl:InfoboxDeleteRequest xmlns:sl='" + kSl12 +
                               "'><sl:InfoboxIdentifier>Box</sl:InfoboxIdentifier></sl:InfoboxDeleteRequest>";
    RequestData yes, no, gone, broken;
    bool ok = true;
    DRIVE_DIALOGS(ok = Run(::InfoboxCreateRequest, create, yes, INTERACTION_CONFIRM),
                  Answer("yes", "Infobox anlegen zulassen?"));
    // Yes to creation still fails with 4000 and its error text, while no gives code 0.
    EXPECT_FALSE(ok);
    EXPECT_EQ(yes.errorCode, 4000);
    EXPECT_EQ(yes.errorInfo, "Fehler beim Anlegen der Infobox.");
    DRIVE_DIALOGS(ok = Run(::InfoboxCreateRequest, create, no, INTERACTION_CONFIRM),
                  Answer("no", "Infobox anlegen zulassen?"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(no.errorCode, 0);
    DRIVE_DIALOGS(ok = Run(::InfoboxDeleteRequest, remove, gone, INTERACTION_CONFIRM),
                  Answer("yes", "Infobox löschen zulassen?"));
    // Yes to deletion likewise fails with 4000 and its own text.
    EXPECT_EQ(gone.errorCode, 4000);
    EXPECT_EQ(gone.errorInfo, "Fehler beim L\xC3\xB6schen der Infobox.");
    DRIVE_DIALOGS(ok = Run(::InfoboxDeleteRequest, "<x", broken, INTERACTION_CONFIRM),
                  Answer("ok", "parse error box"));
    // An unparsable delete request brings the error box and 4000.
    EXPECT_EQ(broken.errorCode, 4000);

    auto command = std::unique_ptr<iSecurityLayerCommand>(CreateInfoboxCommand(::InfoboxCreateRequest));
    // Create does not accept empty cards.
    EXPECT_FALSE(command->AllowEmptyCards());
    command->NotifyDenied(INTERACTION_INFO);
    // The earlier runs sent no notices, so the refusal notice is the only one.
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0], "Infobox anlegen wurd abgelehnt");
}

}  // namespace
