// Text layer, log forwarders, context and the identifier and algorithm maps.
#include <gtest/gtest.h>

#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/FiligreeContext.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace Filigree;
using namespace FiligreeTest;

namespace {

// Utf8ToUtf16 with a null buffer returns the units needed, not counting the terminator, so the
// buffer gets one more; the second call must write exactly that many.
TEST(Text, Utf8AndUtf16RoundTrip)
{
    const std::string cases[] = {"Grüße €", "𝄞 surrogate pair", "", "plain ASCII"};
    for (const std::string& text : cases) {
        const std::size_t needed = Utf8ToUtf16(text, nullptr, 0);
        std::vector<char16_t> buffer(needed + 1);
        ASSERT_EQ(Utf8ToUtf16(text, buffer.data(), buffer.size()), needed) << text;
        EXPECT_EQ(Utf16ToUtf8(buffer.data()), text);
        XmlDSigString s(text);
        EXPECT_EQ(ToUtf8(s.ToXMLCh()), text);
    }
    // This character lies beyond the BMP and takes two UTF-16 units; Grüße € takes 7, one per
    // character.
    EXPECT_EQ(Utf8ToUtf16("𝄞", nullptr, 0), 2u);  // one surrogate pair
    EXPECT_EQ(ToUtf16("Grüße €").size(), 7u);
}

// The inputs are a cut lead byte, a 0xFF byte, an overlong encoding, an encoded surrogate and a
// code point past U+10FFFF.
TEST(Text, InvalidUtf8IsRefusedOrReplaced)
{
    const std::string invalid[] = {"\xC3", "a\xFF" "b", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (const std::string& text : invalid) {
        char16_t buffer[8];
        // Utf8ToUtf16 refuses these with 0 and leaves an empty string in the buffer, while ToUtf16
        // replaces the bad bytes with U+FFFD.
        EXPECT_EQ(Utf8ToUtf16(text, buffer, 8), 0u) << "accepted invalid UTF-8";
        EXPECT_EQ(buffer[0], u'\0');
        EXPECT_NE(ToUtf16(text).find(u'\uFFFD'), std::u16string::npos);
    }
    char16_t small[2];
    // Three units plus the terminator need 4, so a buffer of 2 is refused with 0.
    EXPECT_EQ(Utf8ToUtf16("abc", small, 2), 0u);  // too small a buffer
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // A lone high surrogate becomes U+FFFD, written EF BF BD in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b");
}

// Each ToXMLCh call returns a new copy owned by the string object, so both pointers stay readable
// while it lives.
TEST(Text, XmlDSigStringCopiesLiveWithTheObject)
{
    XmlDSigString s(std::string("abc"));
    const XMLCh* first = s.ToXMLCh();
    const XMLCh* second = s.ToXMLCh();
    EXPECT_NE(first, second);
    EXPECT_EQ(ToUtf8(first), "abc");
    EXPECT_EQ(ToUtf8(second), "abc");
    Log().Clear();
    // Setting a null pointer logs Pointer is null and keeps the previous text.
    s.Set(static_cast<const XMLCh*>(nullptr));
    EXPECT_EQ(s.Text(), "abc");
    EXPECT_TRUE(Log().HasError("Pointer is null"));
}

TEST(Text, ByteOrderMarks)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char* name;
    } cases[] = {
        {{0xEF, 0xBB, 0xBF, '<'}, "UTF-8"},  {{0xFE, 0xFF, 0, '<'}, "UTF-16BE"},
        {{0xFF, 0xFE, 0, 0}, "UTF-32LE"},    {{0xFF, 0xFE, 0x41, 0}, "UTF-16LE"},
        {{0, 0, 0xFE, 0xFF}, "UTF-32BE"},    {{'<', '?', 'x', 'm'}, ""},
        {{0xFF}, ""},
    };
    // FF FE 00 00 is read as UTF-32LE before UTF-16LE is considered; FF FE followed by other bytes
    // is UTF-16LE; no mark, or a single byte, gives an empty name. The wide form returns the same
    // name in UTF-16.
    for (const Case& c : cases) {
        EXPECT_EQ(DetectBomEncoding(c.bytes.data(), c.bytes.size()), c.name);
        const std::string name = c.name;
        EXPECT_EQ(DetectBomEncodingWide(c.bytes.data(), c.bytes.size()), std::u16string(name.begin(), name.end()));
    }
}

TEST(Text, PathHelpers)
{
    // CombinePath puts exactly one slash between the parts and returns the other part when one is
    // empty.
    EXPECT_EQ(CombinePath("/var/log", "XmlDSigLog_tid#a.log"), "/var/log/XmlDSigLog_tid#a.log");
    EXPECT_EQ(CombinePath("/var/log/", "/x.log"), "/var/log/x.log");
    EXPECT_EQ(CombinePath("", "x.log"), "x.log");
    EXPECT_EQ(CombinePath("/dir", ""), "/dir");
    // FileNameOfPath cuts at the last backslash when there is one, so a/b\c/d.xsd keeps c/d.xsd,
    // and at the last slash otherwise; a trailing separator yields empty.
    EXPECT_EQ(FileNameOfPath("a/b\\c/d.xsd"), "c/d.xsd");
    EXPECT_EQ(FileNameOfPath("a\\b\\"), "");
    EXPECT_EQ(FileNameOfPath("http://host/schemas/x.xsd"), "x.xsd");
    EXPECT_EQ(FileNameOfPath("bare.xsd"), "bare.xsd");
}

TEST(Text, ComparisonsAndDecoding)
{
    // CompareIgnoreCase returns -1, 0 or 1; LessIgnoreCase ranks a prefix first and treats strings
    // that differ only in case as not less.
    EXPECT_EQ(CompareIgnoreCase("Reference-1-1", "reference-1-1"), 0);
    EXPECT_EQ(CompareIgnoreCase("a", "B"), -1);
    EXPECT_EQ(CompareIgnoreCase("b", "A"), 1);
    EXPECT_TRUE(LessIgnoreCase("abc", "ABD"));
    EXPECT_FALSE(LessIgnoreCase("ABC", "abc"));
    EXPECT_TRUE(LessIgnoreCase("ab", "abc"));
    // PercentDecode decodes %27 and leaves + and a % without two hex digits as they are.
    EXPECT_EQ(PercentDecode("id(%27a%27)+x%2"), "id('a')+x%2");
    // IsNcName rejects an apostrophe, a leading digit, a colon and the empty string.
    EXPECT_TRUE(IsNcName("reference-1-1"));
    EXPECT_FALSE(IsNcName("a'b"));
    EXPECT_FALSE(IsNcName("1abc"));
    EXPECT_FALSE(IsNcName("a:b"));
    EXPECT_FALSE(IsNcName(""));
}

TEST(LogHooks, ForwardersHexDumpAndTimer)
{
    Log().Clear();
    // LogError joins context and text with a space; HexDump writes lowercase two-digit bytes
    // separated by spaces.
    LogError("ctx", "text");
    EXPECT_EQ(Log().errors.back(), "ctx text");
    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(HexDump(bytes, 2), "0a ff");
    const unsigned char zero[] = {0x00};
    EXPECT_EQ(HexDump(zero, 1), "00");
    // Each hash goes on its own line, numbered from 1.
    LogDebugHashes("digest mismatch", {1, 2}, {3});
    EXPECT_EQ(Log().debug.back(), "digest mismatch\nHash 1: 01 02\nHash 2: 03");
    {
        // The counter logs its time when it leaves scope, as a message starting [PerfCounter]
        // verify: and holding msec.
        PerfCounter counter("verify", true);
    }
    EXPECT_EQ(Log().messages.back().rfind("[PerfCounter] verify: ", 0), 0u);
    EXPECT_NE(Log().messages.back().find(" msec"), std::string::npos);

    // With the hooks emptied LogError does nothing, and once they are restored the log shows the
    // dropped error never reached it.
    const LogHooks saved = Hooks();
    Hooks() = LogHooks{};
    LogError("dropped");  // no hook: nothing happens
    Hooks() = saved;
    EXPECT_FALSE(Log().HasError("dropped"));
}

TEST(Context, FirstErrorWins)
{
    FiligreeContext context;
    // Only the first SetError is kept; the expected 4007 is the code set first, not
    // kErrorSignatureCreation.
    context.SetError(kErrorTransform);
    context.SetError(kErrorSignatureCreation);
    EXPECT_EQ(context.errorCode, 4007);
}

TEST(Identifiers, UniqueIdsSkipUsedOnesIgnoringCase)
{
    // Reference-1-1 is taken ignoring case, so CreateUniqueId, starting at counter 1, skips to
    // reference-1-2, leaves the counter at 2 and adds the Id to used, which makes the next call
    // yield reference-1-3.
    std::vector<std::string> used{"Reference-1-1", "signaturevalue-1-1"};
    int counter = 1;
    std::string id;
    ASSERT_TRUE(CreateUniqueId(used, 1, counter, "reference-%d-%d", id));
    EXPECT_EQ(id, "reference-1-2");
    EXPECT_EQ(counter, 2);
    ASSERT_TRUE(CreateUniqueId(used, 1, counter, "reference-%d-%d", id));
    EXPECT_EQ(id, "reference-1-3") << "an Id handed out is used from then on";
    EXPECT_TRUE(IsIdUsed(used, "REFERENCE-1-2"));
    // The signature pair: the number rises while either Id is used.
    int number = 1;
    std::string sig, value;
    // Number 1 fails because signaturevalue-1-1 is taken ignoring case, even though signature-1-1
    // is free, so the pair settles on 2.
    for (;; ++number) {
        char a[64], b[64];
        snprintf(a, sizeof a, "signature-%d-%d", 1, number);
        snprintf(b, sizeof b, "signaturevalue-%d-%d", 1, number);
        if (!IsIdUsed(used, a) && !IsIdUsed(used, b))
            break;
    }
    EXPECT_EQ(number, 2);
}

TEST(Identifiers, SetElementIdKeepsAnExistingName)
{
    SharedDocument doc = Parse("<r><a ID='old'/><b/></r>");
    auto* a = static_cast<xercesc::DOMElement*>(doc->getDocumentElement()->getFirstChild());
    auto* b = static_cast<xercesc::DOMElement*>(a->getNextSibling());
    // a already has an ID attribute, so its value is replaced under that name and no Id is added;
    // b gets Id; both are registered as Id attributes, as getElementById shows.
    SetElementIdFromString("new", a);
    SetElementIdFromString("other", b);
    EXPECT_EQ(Attribute(a, "ID"), "new");
    EXPECT_FALSE(a->hasAttribute(u"Id"));
    EXPECT_EQ(Attribute(b, "Id"), "other");
    EXPECT_EQ(doc->getElementById(u"new"), a);
    EXPECT_EQ(doc->getElementById(u"other"), b);
}

TEST(Identifiers, ContentElements)
{
    // ParseSlContent looks past comments and text to the content element; a name that merely
    // begins with XMLContent counts as XMLContent, xml:space preserve selects the preserve kind,
    // and with required set LocRefContent fails unless the parent has a Reference attribute.
    struct Case {
        const char* xml;
        bool required;
        bool ok;
        int kind;
        const char* content;
    } cases[] = {
        {"<p Reference='r'><!-- c -->text<Base64Content>QUJD</Base64Content></p>", false, true, kBase64Content, "QUJD"},
        {"<p><XMLContent xml:space='preserve'><a>x</a></XMLContent></p>", false, true, kXmlContentPreserve, "<a>x</a>"},
        {"<p><XMLContentFoo>t</XMLContentFoo></p>", false, true, kXmlContent, "t"},
        {"<p><LocRefContent>http://x/y</LocRefContent></p>", true, false, kNoContent, ""},
        {"<p Reference='r'><LocRefContent>http://x/y</LocRefContent></p>", true, true, kLocRefContent, "http://x/y"},
        {"<p><Other/></p>", false, true, kNoContent, ""},
    };
    for (const Case& c : cases) {
        SharedDocument doc = Parse(c.xml);
        std::string content, reference;
        int kind = kNoContent;
        EXPECT_EQ(ParseSlContent(c.required, doc->getDocumentElement(), content, reference, kind), c.ok) << c.xml;
        EXPECT_EQ(kind, c.kind) << c.xml;
        EXPECT_EQ(content, c.content) << c.xml;
    }
}

TEST(Identifiers, AlgorithmMaps)
{
    // Both SHA-224 URIs read as 2, and an unknown URI or a fragment in the wrong case gives 9.
    const std::string w3 = "http://www.w3.org";
    struct Digest {
        std::string uri;
        int number;
    } digests[] = {
        {w3 + "/2000/09/xmldsig#sha1", 0},          {w3 + "/2001/04/xmlenc#ripemd160", 1},
        {w3 + "/2001/04/xmldsig-more#sha224", 2},   {w3 + "/2001/04/xmlenc#sha224", 2},
        {w3 + "/2001/04/xmlenc#sha256", 3},         {w3 + "/2001/04/xmlenc#sha512", 4},
        {w3 + "/2001/04/xmldsig-more#sha384", 8},   {w3 + "/2001/04/xmlenc#SHA256", 9},
        {"urn:unknown", 9},
    };
    for (const Digest& d : digests)
        EXPECT_EQ(GetHashAlgorithm(d.uri), d.number) << d.uri;
    // The forms written: SHA-224 in the XML Encryption namespace, although
    // its xmldsig-more form is read as well.
    const std::pair<int, std::string> written[] = {
        {0, w3 + "/2000/09/xmldsig#sha1"},   {1, w3 + "/2001/04/xmlenc#ripemd160"},
        {2, w3 + "/2001/04/xmlenc#sha224"},  {3, w3 + "/2001/04/xmlenc#sha256"},
        {4, w3 + "/2001/04/xmlenc#sha512"},  {8, w3 + "/2001/04/xmldsig-more#sha384"},
    };
    for (const auto& [number, uri] : written)
        EXPECT_EQ(GetHashAlgorithmUri(number), uri) << number;
    // Hash number 5 has no URI and yields empty.
    EXPECT_EQ(GetHashAlgorithmUri(5), "");
    // GetSigAlgorithm joins key type and hash number; RSA with hash 2 and the unknown key type 7
    // both give empty.
    EXPECT_EQ(GetSigAlgorithm(kKeyRsa, 3), w3 + "/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_EQ(GetSigAlgorithm(kKeyEc, 1), w3 + "/2007/05/xmldsig-more#ecdsa-ripemd160");
    EXPECT_EQ(GetSigAlgorithm(kKeyRsa, 2), "");
    EXPECT_EQ(GetSigAlgorithm(7, 3), "");
    // The hash is read back from a signature URI, with Uri::kSlEcdsa mapping to 0 and a URI in the
    // wrong case to 9.
    EXPECT_EQ(GetHashFromSigAlgorithm(w3 + "/2001/04/xmldsig-more#ecdsa-sha384"), 8);
    EXPECT_EQ(GetHashFromSigAlgorithm(Uri::kSlEcdsa), 0);
    EXPECT_EQ(GetHashFromSigAlgorithm(w3 + "/2001/04/xmldsig-more#RSA-sha256"), 9);
}

}  // namespace
