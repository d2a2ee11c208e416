// The Security Layer vocabulary: the root-element sniffer, request kinds,
// versions, namespaces, prefixes, MIME types and the DOM serialiser.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "tests/slcore/EngineTestEnv.h"

namespace {

// A std::string copy lets the cases below join the namespace with literals using '+'.
const std::string SL12 = ns::SL12;

// Name and namespaceUri are checked only when found is true. The label is the test's printed and
// generated name.
struct SniffCase {
    const char* label;
    std::string xml;
    bool found;
    std::string name;
    std::string namespaceUri;
};

// Makes gtest print the label instead of the struct's raw bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.label; }

class SnifferTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SnifferTest, FindsRootNameAndNamespace)
{
    const SniffCase& c = GetParam();
    // Both outputs start as "stale", and the test reads them only on success. What the sniffer
    // leaves in them on failure is not checked.
    std::string name = "stale";
    std::string uri = "stale";
    EXPECT_EQ(ReadSecurityLayerXml(c.xml, name, uri), c.found);
    if (c.found) {
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(uri, c.namespaceUri);
    }
}

// The result has depth+1 element levels counting the root. Nested(MAX_REQUEST_NESTING_DEPTH - 1)
// therefore reaches exactly MAX_REQUEST_NESTING_DEPTH levels, while Nested(200000) goes far past
// it.
std::string Nested(int depth)
{
    std::string xml = "<sl:NullOperationRequest xmlns:sl='" + SL12 + "'>";
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return xml + "</sl:NullOperationRequest>";
}

// The root counts only when its prefix, or the default namespace, is declared on the root itself,
// with exact case. A declaration on a child does not count. Prolog items before the root are
// skipped. Entity declarations do not stop the sniff, and the test expects the root to be found
// without expanding them. Depth is limited even after other declarations or stray quotes. The
// final lambda names each generated test after its label.
INSTANTIATE_TEST_SUITE_P(
    Documents, SnifferTest,
    ::testing::Values(
        SniffCase{"prefixed", "<sl:NullOperationRequest xmlns:sl=\"" + SL12 + "\"/>", true, "NullOperationRequest", SL12},
        SniffCase{"defaultNamespace", "<NullOperationRequest xmlns='" + SL12 + "'></NullOperationRequest>", true,
                  "NullOperationRequest", SL12},
        SniffCase{"otherPrefixBothDeclared",
                  "<x:InfoboxReadRequest xmlns='urn:other' xmlns:x='" + std::string(ns::SL11) + "'/>", true,
                  "InfoboxReadRequest", ns::SL11},
        SniffCase{"prolog", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><!-- c --><!DOCTYPE x>"
                            "<?pi data?><sl:GetStatusRequest xmlns:sl='" + SL12 + "'/>",
                  true, "GetStatusRequest", SL12},
        SniffCase{"prefixCaseDiffers", "<sl:NullOperationRequest xmlns:SL='" + SL12 + "'/>", false, "", ""},
        SniffCase{"noXmlns", "<NullOperationRequest/>", false, "", ""},
        SniffCase{"namespaceOnChildOnly",
                  "<NullOperationRequest><a xmlns='" + SL12 + "'/></NullOperationRequest>", false, "", ""},
        SniffCase{"notWellFormed", "<sl:NullOperationRequest xmlns:sl='" + SL12 + "'>", false, "", ""},
        SniffCase{"empty", "", false, "", ""},
        SniffCase{"commentOnly", "<!-- nothing -->", false, "", ""},
        SniffCase{"plainText", "XMLRequest", false, "", ""},
        SniffCase{"entityDeclarationsAreNotExpanded",
                  "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
                  "<!ENTITY ext SYSTEM 'file:///etc/passwd'>]><sl:NullOperationRequest xmlns:sl='" + SL12 +
                      "'>&b;&ext;</sl:NullOperationRequest>",
                  true, "NullOperationRequest", SL12},
        SniffCase{"deepButAllowed", Nested(MAX_REQUEST_NESTING_DEPTH - 1), true, "NullOperationRequest", SL12},
        SniffCase{"tooDeep", Nested(200000), false, "", ""},
        // Only a document type declaration holds a bracketed subset; any
        // other declaration ends at its first '>', so the elements after it count.
        SniffCase{"tooDeepAfterOtherDeclaration", "<!X [>" + Nested(200000), false, "", ""},
        SniffCase{"tooDeepAfterLowerCaseDoctype", "<!doctype x [>" + Nested(200000), false, "", ""},
        // A quote opens an attribute value only after '='; in a name it is a
        // plain character and hides nothing that follows.
        SniffCase{"tooDeepBehindQuoteInName", "<x'>" + Nested(200000), false, "", ""},
        SniffCase{"tooDeepBehindQuoteInAttributeName", "<x a'b='1'>" + Nested(200000), false, "", ""},
        SniffCase{"quotedValuesHoldTagCharacters",
                  "<sl:NullOperationRequest xmlns:sl = \"" + SL12 + "\" a='>' b=\"</x></x>\"/>", true,
                  "NullOperationRequest", SL12}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.label); });

// The expected codes run from 1 to 21 and skip 19, the code behind "ErrorResponse". Lookup ignores
// case but must cover the whole name, so "NullOperation" and "NullOperationRequestX" both give 0.
TEST(RequestKind, ElementNamesIgnoreCaseAndMustMatchWhole)
{
    const struct {
        const char* name;
        int kind;
    } cases[] = {
        {"CreateXMLSignatureRequest", 1}, {"CreateCMSSignatureRequest", 2}, {"VerifyXMLSignatureRequest", 3},
        {"VerifyCMSSignatureRequest", 4}, {"EncryptXMLRequest", 5},          {"EncryptCMSRequest", 6},
        {"DecryptXMLRequest", 7},         {"DecryptCMSRequest", 8},          {"CreateHashRequest", 9},
        {"VerifyHashRequest", 10},        {"InfoboxAvailableRequest", 11},   {"InfoboxCreateRequest", 12},
        {"InfoboxDeleteRequest", 13},     {"InfoboxReadRequest", 14},        {"InfoboxUpdateRequest", 15},
        {"NullOperationRequest", 16},     {"GetPropertiesRequest", 17},      {"GetStatusRequest", 18},
        {"CardManagementRequest", 20},    {"CardChannelRequest", 21},        {"nulloperationREQUEST", 16},
        {"NullOperationRequestX", 0},     {"NullOperation", 0},              {"ErrorResponse", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSecurityLayerRequestType(c.name), c.kind) << c.name;
        // Only names in their stored spelling can round-trip, so the mixed-case row, recognised by
        // "REQUEST", and unknown names are left out.
        if (c.kind != 0 && std::string(c.name).find("REQUEST") == std::string::npos) {
            EXPECT_EQ(GetSecurityLayerRequestName(c.kind), c.name);
        }
    }
    // Every known name in upper and lower case; a byte more, a byte less, a
    // NUL inside or a non-ASCII byte in place of a letter names nothing.
    for (int kind = 1; kind <= 21; ++kind) {
        // Code 19 names "ErrorResponse", which GetSecurityLayerRequestType maps to 0, as the table
        // above shows.
        if (kind == 19)
            continue;
        const std::string name = GetSecurityLayerRequestName(kind);
        std::string upper = name;
        std::string lower = name;
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(GetSecurityLayerRequestType(upper), kind) << upper;
        EXPECT_EQ(GetSecurityLayerRequestType(lower), kind) << lower;
        // The NUL is part of the std::string's length, so a match must compare the full length and
        // not stop at the NUL.
        EXPECT_EQ(GetSecurityLayerRequestType(name + std::string(1, '\0')), 0) << name;
        // The length stays the same, but the last letter becomes a NUL.
        EXPECT_EQ(GetSecurityLayerRequestType(name.substr(0, name.size() - 1) + std::string(1, '\0')), 0) << name;
        EXPECT_EQ(GetSecurityLayerRequestType(name.substr(1)), 0) << name;
        // A non-ASCII byte in place of the first letter must not fold to any letter.
        EXPECT_EQ(GetSecurityLayerRequestType("\xc3" + name.substr(1)), 0) << name;
    }
    // Code 19 has a name even though it is no request; 0 and 22 fall outside the table.
    EXPECT_EQ(GetSecurityLayerRequestName(19), "ErrorResponse");
    EXPECT_EQ(GetSecurityLayerRequestName(0), "Unknown");
    EXPECT_EQ(GetSecurityLayerRequestName(22), "Unknown");
}

// Only four namespaces map to versions 3 to 6, and matching ignores case. SL10, EXT12 and any
// extra suffix give 0.
TEST(Version, OnlyTheFourRequestNamespacesAreKnown)
{
    EXPECT_EQ(GetSecurityLayerVersion(ns::SL12), 4);
    EXPECT_EQ(GetSecurityLayerVersion(ns::SL11), 3);
    EXPECT_EQ(GetSecurityLayerVersion(ns::EXT10), 5);
    EXPECT_EQ(GetSecurityLayerVersion(ns::EXT11), 6);
    std::string upper = ns::SL12;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(GetSecurityLayerVersion(upper), 4);
    EXPECT_EQ(GetSecurityLayerVersion(ns::SL10), 0);
    EXPECT_EQ(GetSecurityLayerVersion(ns::EXT12), 0);
    EXPECT_EQ(GetSecurityLayerVersion(std::string(ns::SL12) + "x"), 0);
    EXPECT_EQ(GetSecurityLayerVersion(""), 0);
}

// Version 3 answers in SL10 for kinds 18, 11, 14 and 19, and in SL11 for 17 and 16. Versions 4, 5
// and 6 use SL12, EXT10 and EXT11. Versions 0, 1, 2 and 7 fall back to SL12. The prefix depends on
// the version alone: "sl11" for 3, "slext" for 5 and 6, "sl" otherwise.
TEST(Version, ResponseNamespaceAndPrefix)
{
    const struct {
        int version;
        int kind;
        const char* uri;
        const char* prefix;
    } cases[] = {
        {3, 18, ns::SL10, "sl11"}, {3, 11, ns::SL10, "sl11"}, {3, 14, ns::SL10, "sl11"}, {3, 19, ns::SL10, "sl11"},
        {3, 17, ns::SL11, "sl11"}, {3, 16, ns::SL11, "sl11"}, {4, 18, ns::SL12, "sl"},   {5, 20, ns::EXT10, "slext"},
        {6, 21, ns::EXT11, "slext"}, {7, 21, ns::SL12, "sl"},  {0, 16, ns::SL12, "sl"},   {1, 16, ns::SL12, "sl"},
        {2, 11, ns::SL12, "sl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSecurityLayerNamespace(c.version, c.kind), c.uri) << c.version << "/" << c.kind;
        EXPECT_EQ(GetSecurityLayerPrefix(c.version), c.prefix) << c.version;
    }
}

// Matching ignores case and any parameters after ';', so "TEXT/HTML; charset=UTF-8" gives 5.
// Unknown and empty types give 0.
TEST(ContentTypes, MimeTextsMapToCodes)
{
    const struct {
        const char* mime;
        int type;
    } cases[] = {
        {"text/plain", 1}, {"TEXT/HTML; charset=UTF-8", 5}, {"text/xml", 4}, {"application/xhtml+xml", 2},
        {"application/xml", 6}, {"application/pdf", 3}, {"application/octet-stream", 7}, {"image/png", 0}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MimeToContentType(c.mime), c.type) << c.mime;
    // Every code from 1 to 7 survives a trip through its MIME text and back.
    for (int type = 1; type <= 7; ++type)
        EXPECT_EQ(MimeToContentType(ContentTypeToMime(type)), type);
}

TEST(Names, StripNamespacePrefix)
{
    // Only the part up to the first colon is removed, and a name without a colon is returned as it
    // is.
    EXPECT_EQ(StripNamespacePrefix("sl:InfoboxIdentifier"), "InfoboxIdentifier");
    EXPECT_EQ(StripNamespacePrefix("a:b:c"), "b:c");
    EXPECT_EQ(StripNamespacePrefix("plain"), "plain");
}

TEST(DomSerialiser, WritesNodesAndBareText)
{
    const std::string xml = "<r xmlns='urn:x'><a k='v'>t&amp;x</a><![CDATA[c<d]]></r>";
    xercesc::XercesDOMParser parser;
    // The parser's defaults are used apart from this, so the text and CDATA nodes below stay
    // separate.
    parser.setLoadExternalDTD(false);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "doc");
    parser.parse(source);
    xercesc::DOMDocument* doc = parser.getDocument();
    ASSERT_NE(doc, nullptr);
    xercesc::DOMElement* root = doc->getDocumentElement();
    // With no whitespace in the source, the root's first child is the element <a>.
    xercesc::DOMNode* a = root->getFirstChild();

    std::string out;
    // A text node is written as its unescaped value, turning "t&amp;x" into "t&x". A CDATA node is
    // written as its raw content.
    EXPECT_TRUE(WriteDOMNodeToString(a->getFirstChild(), out));
    EXPECT_EQ(out, "t&x");
    EXPECT_TRUE(WriteDOMNodeToString(a->getNextSibling(), out));
    EXPECT_EQ(out, "c<d");
    // Elements and whole documents are written as markup, with '&' escaped again and attributes
    // double-quoted.
    EXPECT_TRUE(WriteDOMNodeToString(a, out));
    EXPECT_NE(out.find("<a"), std::string::npos);
    EXPECT_NE(out.find("k=\"v\""), std::string::npos);
    EXPECT_NE(out.find("t&amp;x</a>"), std::string::npos);
    EXPECT_TRUE(WriteDOMNodeToString(doc, out));
    EXPECT_NE(out.find("<r xmlns=\"urn:x\">"), std::string::npos);
    // The "stale" value shows that a null node returns false and also clears the output.
    out = "stale";
    EXPECT_FALSE(WriteDOMNodeToString(nullptr, out));
    EXPECT_EQ(out, "");
}

}  // namespace
