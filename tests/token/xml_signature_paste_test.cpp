// The host's paste of the card's signature value into filigree's response:
// only into the empty dsig:SignatureValue element whose start tag carries the
// Id, never into a comment, CDATA section, processing instruction or text
// that holds the same characters.
#include <gtest/gtest.h>

#include <string>

#include "securityLayer/token/commands/CreateSignatureXMLDSIG.h"

namespace {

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
    for (std::string response : {std::string("<r><!-- Id=\"signaturevalue-1-1\" --></r>"),
                                 std::string("<r><dsig:SignatureValueX Id=\"signaturevalue-1-1\"/></r>"),
                                 std::string("<r><dsig:SignatureValue Id=\"signaturevalue-1-1\">x</dsig:SignatureValue>"),
                                 std::string("<r><dsig:SignatureValue Id=\"signaturevalue-1-1\""), std::string()}) {
        const std::string before = response;
        EXPECT_FALSE(Quillon::PasteSignatureValue(response, "signaturevalue-1-1", "QUJD", true)) << before;
        EXPECT_EQ(response, before);
    }
}

}  // namespace
