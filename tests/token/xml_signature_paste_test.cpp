// The host's paste of the card's signature value into filigree's response:
// only into the empty dsig:SignatureValue element whose start tag carries the
// Id, never into a comment, CDATA section, processing instruction or text
// that holds the same characters.
#include <gtest/gtest.h>

#include <string>

#include "securityLayer/token/commands/CreateSignatureXMLDSIG.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateEnvironment.h"

namespace {

const auto* const privateFolder = testsupport::RegisterPrivateEnvironment("tessera-paste");

const std::string kElement = "<dsig:SignatureValue Id=\"signaturevalue-1-1\"></dsig:SignatureValue>";

TEST(XmlSignaturePaste, FillsOnlyTheElementThatCarriesTheId)
{
    struct Case {
        const char* name;
        std::string before;  // what precedes the element in the response
        bool keepId;
        std::string expected;  // the element after the paste
    } cases[] = {
        {"plain, XAdES 1.3.2 keeps the Id", "<r>", true,
         "<dsig:SignatureValue Id=\"signaturevalue-1-1\">QUJD</dsig:SignatureValue>"},
        {"XAdES 1.1.1 drops the Id", "<r>", false, "<dsig:SignatureValue>QUJD</dsig:SignatureValue>"},
        {"Id in a comment first", "<r><!-- <dsig:SignatureValue Id=\"signaturevalue-1-1\"></dsig:SignatureValue> -->",
         true, "<dsig:SignatureValue Id=\"signaturevalue-1-1\">QUJD</dsig:SignatureValue>"},
        {"Id in CDATA and text first",
         "<r><![CDATA[<dsig:SignatureValue Id=\"signaturevalue-1-1\">]]>Id=\"signaturevalue-1-1\" "
         "&lt;dsig:SignatureValue Id=\"signaturevalue-1-1\"&gt;<?pi <dsig:SignatureValue Id=\"signaturevalue-1-1\"?>",
         true, "<dsig:SignatureValue Id=\"signaturevalue-1-1\">QUJD</dsig:SignatureValue>"},
        {"another signature's value first", "<r><dsig:SignatureValue Id=\"signaturevalue-1-2\"></dsig:SignatureValue>",
         true, "<dsig:SignatureValue Id=\"signaturevalue-1-1\">QUJD</dsig:SignatureValue>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string response = c.before + kElement + "<dsig:KeyInfo/></r>";
        ASSERT_TRUE(Quillon::PasteSignatureValue(response, "signaturevalue-1-1", "QUJD", c.keepId));
        EXPECT_EQ(response, c.before + c.expected + "<dsig:KeyInfo/></r>");
    }
    // The serialiser's empty-element form is filled as well.
    std::string empty = "<r><dsig:SignatureValue Id=\"signaturevalue-1-1\"/></r>";
    ASSERT_TRUE(Quillon::PasteSignatureValue(empty, "signaturevalue-1-1", "QUJD", true));
    EXPECT_EQ(empty, "<r><dsig:SignatureValue Id=\"signaturevalue-1-1\">QUJD</dsig:SignatureValue></r>");
}

TEST(XmlSignaturePaste, RefusesWhenNoElementCarriesTheId)
{
    // Each refusal is one ERROR line: no element carries the Id, or the
    // response ends inside or right after the element's start tag.
    const std::string notFound = "error find signatureId";
    const std::string noNext = "AddSignature: SignatureValueId -> next element not found";
    const struct {
        std::string response;
        std::string error;
    } cases[] = {
        {"<r><!-- Id=\"signaturevalue-1-1\" --></r>", notFound},
        {"<r><dsig:SignatureValueX Id=\"signaturevalue-1-1\"/></r>", notFound},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-2\"></dsig:SignatureValue></r>", notFound},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-1\">x</dsig:SignatureValue>", notFound},
        {"", notFound},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-1\"", noNext},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-1\">", noNext},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-1\">text only", noNext},
        {"<r><dsig:SignatureValue Id=\"signaturevalue-1-1\"/>", noNext},
    };
    testsupport::LogCapture log(testsupport::MakeFolder("logs"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        log.Mark();
        std::string response = c.response;
        EXPECT_FALSE(Quillon::PasteSignatureValue(response, "signaturevalue-1-1", "QUJD", true));
        EXPECT_EQ(response, c.response);
        EXPECT_EQ(log.Texts("ERROR"), std::vector<std::string>{c.error});
    }
}

}  // namespace
