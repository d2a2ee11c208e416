// Error documents: every standard code with its text, in every protocol
// version, and the replacement rules for low codes and short Info texts.
#include <gtest/gtest.h>

#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "tests/slcore/EngineTestEnv.h"

namespace {

// The standard texts as the protocol defines them.
const struct {
    // The code passed to DoErrorResponse and expected back unchanged in sl:ErrorCode.
    int code;
    // The exact sl:Info text expected when the caller passes an empty info.
    const char* text;
} kStandard[] = {
    {1000, "Unclassified error."},
    {2000, "Unclassified error in the transport binding."},
    {2001, "HTTP/HTTPS binding: DataURL cannot be resolved."},
    {2002, "HTTP/HTTPS binding: StylesheetURL cannot be resolved."},
    {2003, "HTTP/HTTPS binding: RedirectURL cannot be resolved."},
    {2004, "HTTP/HTTPS binding: XMLRequest parameter missing."},
    {2005, "HTTP/HTTPS binding: Unknown parameter encoding."},
    {2006, "HTTP/HTTPS binding: Incorrect parameter encoding."},
    {2007, "HTTP/HTTPS binding: DataURL server transmits error or unexpected response."},
    {2008, "HTTP/HTTPS binding: Error in stylesheet obtained from the StylesheetURL."},
    {2009, "HTTP/HTTPS binding: HTTP request to local CCE directed to unauthorised URL."},
    {2010, "HTTPS binding: Error while establishing the TLS connection."},
    {3000, "Unclassified error in the XML structure of the command request."},
    {3001, "XML structure of the command request is not well formed."},
    {3002, "XML structure of the command request does not comply with the Security Layer schema."},
    {3003, "XML structure of the command request contains an invalid combination of optional elements or attributes."},
    {3004, "XML structure contains an element or attribute whose syntax does not match the Security Layer specification."},
    {3005, "Protocol version of Security Layer not supported."},
    {4000, "Unclassified error while processing command."},
    {4001, "Unknown key box identifier."},
    {4002, "Unknown info box identifier."},
    {4003, "Data to be signed cannot be resolved."},
    {4004, "Supplementary object cannot be resolved."},
    {4005, "Data to be encrypted cannot be resolved."},
    {4006, "Algorithm (signature, encryption, digest, canonicalisation, transformation) not supported."},
    {4007, "Error while executing algorithm (signature, encryption, digest, canonicalisation, transformation)."},
    {4008, "Error while parsing CMS message"},
    {4009, "No matching decryption key."},
    {4010, "Info box command parameters do not match info box type."},
    {4011, "Command not implemented."},
    {4100, "XML document in which the signature is to be integrated cannot be resolved."},
    {4101, "XML document in which the signature is to be integrated cannot be parsed."},
    {4102, "Signature cannot be integrated in the existing XML document at the specified location."},
    {4103, "Signature certificate not contained in the CMS signature."},
    {4104, "Signed data not contained in the CMS signature or XML request."},
    {4105, "XML document containing the signature to be verified cannot be resolved."},
    {4106, "XML document containing the signature to be verified cannot be parsed."},
    {4107, "There is no XML signature at the specified location within the XML document."},
    {4108, "Encrypted data cannot be inserted in the existing XML document at the specified location."},
    {4109, "Existing XML document is required but missing."},
    {4110, "Existing XML document cannot be resolved."},
    {4111, "Existing XML document cannot be parsed."},
    {4112, "Encrypted data encryption keys cannot be inserted in the existing XML document at the specified location."},
    {4113, "Data to be decrypted not contained in either the CMS message or XML request."},
    {4114, "XML document to be decrypted cannot be resolved."},
    {4115, "XML document to be decrypted cannot be parsed."},
    {4116, "At least one specified encryption element cannot be found in the XML document to be decrypted."},
    {4117, "No encryption element for binary response."},
    {4118, "Date to be hashed cannot be resolved."},
    {4119, "Data for which the hash value is to be verified cannot be resolved."},
    {4120, "Selected info box identifier already allocated."},
    {4121, "Info box with specified identifier does not exist."},
    {4122, "Contents of the selected info box cannot be displayed as XML."},
    {4123, "Associative array: No entry for the specified key."},
    {5000, "Unclassified error in the viewer component."},
    {5001, "Display of data of the mime type specified in the command request not supported."},
    {5002, "Character encoding of the data to be displayed is invalid or not supported."},
    {5003, "Data to be displayed contains unsupported characters."},
    {5004, "Standard display format: HTML does not conform to specification."},
    {5005, "Standard display format: CSS does not conform to specification."},
    {5006, "Standard display format: Format of an embedded image does not conform to specification."},
    {5007, "Standard display format: Signature for embedded images missing or does not conform to specification."},
    {6000, "Unclassified cancelling by the citizen."},
    {6001, "Cancelled by the citizen via the user interface."},
    {6002, "Cancelled because of insufficient rights to execute command."},
};

// What a parsed error document says.
struct ParsedError {
    // Stays false when parsing fails, and every other field is then empty, so tests check this
    // first.
    bool wellFormed = false;
    // The qualified name with its prefix, such as sl:ErrorResponse.
    std::string rootName;
    std::string namespaceUri;
    std::string code;
    // Empty when the document has no sl:Info child.
    std::string info;
};

// Converts a Xerces UTF-16 string to a std::string through XMLChToString.
std::string Text(const XMLCh* text) { return XMLChToString(text); }

// Parses with namespaces on, without loading an external DTD, and with entity references not kept
// as nodes. Any parse error or a missing root returns a result whose wellFormed is false.
ParsedError Parse(const std::string& document)
{
    ParsedError result;
    xercesc::XercesDOMParser parser;
    parser.setDoNamespaces(true);
    parser.setLoadExternalDTD(false);
    parser.setCreateEntityReferenceNodes(false);
    // The buffer points into document, which lives until this function returns. "error" only names
    // the source in parser messages.
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(), "error");
    parser.parse(source);
    if (parser.getErrorCount() != 0 || !parser.getDocument() || !parser.getDocument()->getDocumentElement())
        return result;
    result.wellFormed = true;
    const xercesc::DOMElement* root = parser.getDocument()->getDocumentElement();
    result.rootName = Text(root->getTagName());
    result.namespaceUri = Text(root->getNamespaceURI());
    // Only direct children of the root are scanned. Names are compared with their sl: prefix, so
    // whitespace nodes and elements with another prefix are skipped.
    for (const xercesc::DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        const std::string name = Text(child->getNodeName());
        if (name == "sl:ErrorCode")
            result.code = Text(child->getTextContent());
        else if (name == "sl:Info")
            result.info = Text(child->getTextContent());
    }
    return result;
}

// Checks versions 0 to 7 against every standard code. The root is always sl:ErrorResponse, but its
// namespace depends on the version.
TEST(ErrorDocument, EveryStandardCodeInEveryVersion)
{
    // Indexed by version, with eight entries for versions 0 to 7. For example, version 3 expects
    // SL10, 5 expects EXT10, 6 expects EXT11, and the rest expect SL12.
    const char* namespaces[] = {ns::SL12, ns::SL12, ns::SL12, ns::SL10, ns::SL12, ns::EXT10, ns::EXT11, ns::SL12};
    for (int version = 0; version <= 7; ++version) {
        for (const auto& entry : kStandard) {
            // An empty info, so the standard text for the code is expected.
            const ParsedError parsed = Parse(DoErrorResponse(version, entry.code, ""));
            ASSERT_TRUE(parsed.wellFormed) << entry.code;
            EXPECT_EQ(parsed.rootName, "sl:ErrorResponse");
            EXPECT_EQ(parsed.namespaceUri, namespaces[version]) << "version " << version;
            EXPECT_EQ(parsed.code, std::to_string(entry.code));
            EXPECT_EQ(parsed.info, entry.text) << entry.code;
        }
    }
}

// Compares the full text: a single-quoted declaration, version 4 in the SL12 namespace, and no
// whitespace between elements.
TEST(ErrorDocument, ExactLayout)
{
    EXPECT_EQ(DoErrorResponse(4, 4011, "Not here at all."),
              std::string("<?xml version='1.0' encoding='UTF-8'?><sl:ErrorResponse xmlns:sl='") + ns::SL12 +
                  "'><sl:ErrorCode>4011</sl:ErrorCode><sl:Info>Not here at all.</sl:Info></sl:ErrorResponse>");
}

// Traced from the rows: codes 0, -5 and 999 become 1000, but 999 keeps its own info. Code 7000 is
// kept with the unclassified text. For 4011, "abcd" (four characters) is replaced by the standard
// text while "abcde" (five) is kept. 4501, which is not in kStandard, gets "Unclassified error."
// when its info is empty.
TEST(ErrorDocument, CodeAndInfoReplacementRules)
{
    // The code and info passed in.
    const struct {
        int code;
        std::string info;
        // The ErrorCode and Info text expected after parsing the document back.
        std::string expectedCode;
        std::string expectedInfo;
    } cases[] = {
        {0, "", "1000", "Unclassified error."},
        {-5, "", "1000", "Unclassified error."},
        {999, "Something went wrong", "1000", "Something went wrong"},
        {7000, "", "7000", "Unclassified error."},
        {4011, "abcd", "4011", "Command not implemented."},
        {4011, "abcde", "4011", "abcde"},
        {4502, "Es gibt keine passende Regel die auf diese Art der Anfrage zutrifft.", "4502",
         "Es gibt keine passende Regel die auf diese Art der Anfrage zutrifft."},
        {4501, "", "4501", "Unclassified error."},
        {4000, "a <b> & 'c' \"d\" ]]>", "4000", "a <b> & 'c' \"d\" ]]>"},
        {4000, "Zugriffsschutz verhindert die Ausf\xC3\xBChrung", "4000", "Zugriffsschutz verhindert die Ausf\xC3\xBChrung"},
    };
    // The row with <, &, quotes and ]]> only comes back intact if the document escapes them. The
    // already valid UTF-8 row shows that such text is not converted a second time.
    for (const auto& c : cases) {
        // Every row uses version 4, so only the replacement rules vary.
        const ParsedError parsed = Parse(DoErrorResponse(4, c.code, c.info));
        ASSERT_TRUE(parsed.wellFormed) << c.code << " " << c.info;
        EXPECT_EQ(parsed.code, c.expectedCode);
        EXPECT_EQ(parsed.info, c.expectedInfo);
    }
}

TEST(ErrorDocument, NonUtf8InfoBecomesUtf8)
{
    // Latin-1 text from an older component: converted, never left as invalid UTF-8.
    const std::string latin1 = "Die Ausf\xFChrung der Anfrage wurde durch den B\xFCrger abgebrochen.";
    const ParsedError parsed = Parse(DoErrorResponse(4, 6001, latin1));
    ASSERT_TRUE(parsed.wellFormed);
    // Each Latin-1 byte 0xFC must arrive as the two UTF-8 bytes C3 BC, and the ASCII text around
    // it must stay unchanged.
    EXPECT_EQ(parsed.info, "Die Ausf\xC3\xBChrung der Anfrage wurde durch den B\xC3\xBCrger abgebrochen.");
}

}  // namespace
