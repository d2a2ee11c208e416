// The CreateCMSSignatureRequest parser (structure, PAdES, references, the
// excluded byte range) and the response in every protocol version, read back
// by xmllint.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <xercesc/util/PlatformUtils.hpp>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "tests/support/CardTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace Quillon;

namespace {

// While not 0, allocations of exactly this many bytes fail as they do when
// memory runs out, once g_passingAllocations of them have been served.
std::atomic<std::size_t> g_failingAllocation{0};
// How many allocations of the failing size are still served. Each such request decrements it, and
// the request that finds it at 0 or below fails.
std::atomic<int> g_passingAllocations{0};

}  // namespace

// Replaces global new for the whole test binary. fetch_sub returns the previous count, so with 1
// the first matching request passes (it sees 1) and every later one throws bad_alloc. A size of 0
// is raised to 1 because malloc(0) may return null, while new must return a distinct block.
void* operator new(std::size_t size)
{
    const std::size_t failing = g_failingAllocation.load(std::memory_order_relaxed);
    if (failing != 0 && size == failing && g_passingAllocations.fetch_sub(1) <= 0)
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    // A real shortage of memory also ends in bad_alloc, as operator new requires.
    throw std::bad_alloc();
}

// The compiler takes the pair above for a mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    // Blocks come from malloc in the replacement new above, so both delete forms must release them
    // with free.
    std::free(block);
}

// The sized form ignores the size and frees like the unsized one.
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

// Base64 of the raw bytes of text, used to build Base64Content elements.
std::string B64(const std::string& text)
{
    std::string out;
    Base64Encode(std::vector<unsigned char>(text.begin(), text.end()), out);
    return out;
}

// Reverses B64; the content getters return Base64, so the tests decode before comparing text.
std::string Decode(const std::string& b64)
{
    std::vector<unsigned char> bytes;
    Base64Decode(b64, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The bytes the signer takes, as text.
std::string SignBytes(const CreateCmsSignatureRequest& r)
{
    const std::vector<unsigned char> bytes = r.GetToSignBytes();
    return std::string(bytes.begin(), bytes.end());
}

// Splices rootAttributes into the start tag, then the keybox element (a default one unless given),
// then dataObject as the inner XML of DataObject.
std::string Request(const std::string& rootAttributes, const std::string& dataObject,
                    const std::string& keybox = "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>")
{
    return "<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest "
           "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' " +
           rootAttributes + ">" + keybox + "<sl:DataObject>" + dataObject +
           "</sl:DataObject></sl:CreateCMSSignatureRequest>";
}

// Inline data object of MIME type text/plain with the text as Base64Content.
std::string Content(const std::string& text)
{
    return "<sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo><sl:Content><sl:Base64Content>" +
           B64(text) + "</sl:Base64Content></sl:Content>";
}

// From and To are inserted as given, so the tests can pass text that is not a number.
std::string Range(const std::string& from, const std::string& to)
{
    return "<sl:ExcludedByteRange><sl:From>" + from + "</sl:From><sl:To>" + to + "</sl:To></sl:ExcludedByteRange>";
}

class CmsRequestTest : public ::testing::Test {
protected:
    // Clears the reference fetcher after each test, so a lambda that captured a test's locals, as
    // References does with fetched, is never called afterwards.
    void TearDown() override { SetCmsReferenceGetFunction(nullptr); }
};

TEST_F(CmsRequestTest, RootAttributes)
{
    // Structure matches without regard to case: "Detached" and "detached" give 1, "ENVELOPING"
    // gives 2, anything else or nothing gives 0. PAdESCompatibility is true for "TRUE", "true" and
    // "1" but not "yes". None of these values sets the error flag.
    const struct {
        const char* attributes;
        int structure;
        bool pades;
    } cases[] = {
        {"Structure='Detached'", 1, false},
        {"Structure='ENVELOPING'", 2, false},
        {"Structure='other'", 0, false},
        {"", 0, false},
        {"PAdESCompatibility='TRUE'", 0, true},
        {"PAdESCompatibility='1'", 0, true},
        {"PAdESCompatibility='yes'", 0, false},
        {"Structure='detached' PAdESCompatibility='true'", 1, true},
    };
    for (const auto& c : cases) {
        CreateCmsSignatureRequest r;
        r.parse(Request(c.attributes, Content("abc")));
        EXPECT_FALSE(r.errorFlag) << c.attributes;
        EXPECT_EQ(r.structure, c.structure) << c.attributes;
        EXPECT_EQ(r.padesCompatibility, c.pades) << c.attributes;
        EXPECT_EQ(r.keyboxIdentifier, "SecureSignatureKeypair");
        EXPECT_EQ(r.contentType, CONTENT_TEXT_PLAIN);
        EXPECT_EQ(r.contentKind, 1);
        EXPECT_EQ(Decode(r.GetToSignContent()), "abc");
    }
}

TEST_F(CmsRequestTest, BadDocumentsSetTheErrorFlag)
{
    // Malformed text and a range number that is none are neither XML nor DOM
    // exceptions: both are logged with the plain parse error line.
    const std::string parseError =
        "Fehler beim Parsen des XML Dokuments (CreateCmsSignatureRequest::parse(std::string input))";
    // Empty text, a document whose nested entities expand to 400,000 characters (four times 10^5),
    // an empty keybox or one holding only a comment, bad range numbers, bad Base64 and mismatched
    // tags must all set the error flag.
    const struct {
        std::string text;
        std::string error;  // the one ERROR line expected; empty: not checked
    } cases[] = {
        {"<not xml", parseError},
        {"", ""},
        {"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
         "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>]><r><KeyboxIdentifier>&e;&e;&e;&e;</KeyboxIdentifier></r>",
         ""},
        {Request("", Content("abc"), "<sl:KeyboxIdentifier/>"), ""},
        {Request("", Content("abc"), "<sl:KeyboxIdentifier><!--SecureSignatureKeypair--></sl:KeyboxIdentifier>"), ""},
        {Request("", Content("abc") + Range("x", "3")), parseError},
        {Request("", Content("abc") + Range("99999999999", "3")), parseError},
        {Request("", "<sl:Content><sl:Base64Content>%%%not base64%%%</sl:Base64Content></sl:Content>"), ""},
        {"<a><b></a>", parseError},
    };
    testsupport::LogCapture log(cardtest::PrivateRoot(), "cms-request.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log.Mark();
        CreateCmsSignatureRequest r;
        r.parse(c.text);
        EXPECT_TRUE(r.errorFlag);
        if (!c.error.empty()) {
            EXPECT_EQ(log.Texts("ERROR"), std::vector<std::string>{c.error});
        }
    }
}

// Content that cannot be decoded for the excluded byte range (memory runs
// out) ends the parse with the decoder's own error line, not the general one.
TEST_F(CmsRequestTest, ContentThatCannotBeDecodedForTheRange)
{
    // 400,000 Base64 characters: the decoder asks for 300,003 bytes at once,
    // a size nothing else of the parse asks for. The first decoding, the
    // check that the content is Base64 at all, gets them.
    const std::string text(300000, 'a');
    // The range follows the content, so applying it needs the decoded content; that second
    // decoding hits the failing size.
    const std::string request = Request("", Content(text) + Range("0", "3"));
    testsupport::LogCapture log(cardtest::PrivateRoot(), "cms-request.log");
    CreateCmsSignatureRequest r;
    // Set to 1, the first 300,003-byte request (the Base64 check) is served and the next one (the
    // decoding for the range) fails.
    g_passingAllocations = 1;
    g_failingAllocation = 300003;
    r.parse(request);
    // Failures are switched off right after the parse, so later allocations of that size,
    // including the parse of whole below, succeed.
    g_failingAllocation = 0;
    EXPECT_TRUE(r.errorFlag);
    EXPECT_TRUE(r.rawContent.empty());
    EXPECT_EQ(log.Texts("ERROR"),
              std::vector<std::string>{"Fehler beim Parsen des XML Dokuments (CreateCmsSignatureRequest::GetRawContent()"});
    // Decoding started and never reached its end line, so the failure came from inside the decode.
    EXPECT_TRUE(log.Has("DEBUG", "CreateCmsSignatureRequest::extractRawContent() - start b64Decode"));
    EXPECT_FALSE(log.Has("DEBUG", "CreateCmsSignatureRequest::extractRawContent() - end b64Decode"));

    // The same request decodes when memory is there.
    CreateCmsSignatureRequest whole;
    whole.parse(request);
    EXPECT_FALSE(whole.errorFlag);
    // Range 0 to 3 drops the first four decoded bytes, so the signed bytes are the text from index
    // 4 on.
    EXPECT_EQ(SignBytes(whole), text.substr(4));
}

TEST_F(CmsRequestTest, RangeNumbers)
{
    // "00" gives -1, which reads as no range later. Leading spaces and trailing non-digits are
    // accepted (" 12abc" gives 12), negatives parse, and the int maximum passes. One above it,
    // more digits, empty text or a non-digit throw RangeNumberError.
    EXPECT_EQ(ParseRangeNumber("0"), 0);
    EXPECT_EQ(ParseRangeNumber("00"), -1);
    EXPECT_EQ(ParseRangeNumber(" 12abc"), 12);
    EXPECT_EQ(ParseRangeNumber("-5"), -5);
    EXPECT_EQ(ParseRangeNumber("2147483647"), 2147483647);
    EXPECT_THROW(ParseRangeNumber("x"), RangeNumberError);
    EXPECT_THROW(ParseRangeNumber(""), RangeNumberError);
    EXPECT_THROW(ParseRangeNumber("2147483648"), RangeNumberError);
    EXPECT_THROW(ParseRangeNumber("99999999999"), RangeNumberError);
}

TEST_F(CmsRequestTest, ExcludedByteRangeShowAndSign)
{
    // From and To are inclusive byte indices: 0 to 3 drops "abcd" and signs "efgh". The three text
    // types show each dropped byte as the two characters backslash and zero, while application/pdf
    // shows real zero bytes. A range is refused when To passes index 7, From is negative or past
    // the end, To precedes From, or the range comes before the content.
    const struct {
        const char* mime;
        const char* from;
        const char* to;
        bool before;  // the range precedes the content
        bool refused;  // a bad request: never signed around
        std::string shown;
        std::string signedText;
    } cases[] = {
        {"text/plain", "0", "3", false, false, "\\0\\0\\0\\0efgh", "efgh"},
        {"text/xml", "2", "3", false, false, "ab\\0\\0efgh", "abefgh"},
        {"text/html", "7", "7", false, false, "abcdefg\\0", "abcdefg"},
        {"application/pdf", "0", "3", false, false, std::string(4, '\0') + "efgh", "efgh"},
        {"text/plain", "00", "3", false, false, "abcdefgh", "abcdefgh"},  // "00" reads as no range
        {"text/plain", "2", "9", false, true, "", ""},      // reaches past the end
        {"text/plain", "5", "1000", false, true, "", ""},   // far past the end
        {"text/plain", "8", "8", false, true, "", ""},      // just after the last byte
        {"text/plain", "7", "0", false, true, "", ""},      // To before From
        {"text/plain", "4", "3", false, true, "", ""},
        {"text/plain", "-5", "3", false, true, "", ""},     // before the first byte
        {"text/plain", "0", "3", true, true, "", ""},       // before the content: nothing decoded yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mime) + " " + c.from + "-" + c.to);
        const std::string content = "<sl:MetaInfo><sl:MimeType>" + std::string(c.mime) +
                                    "</sl:MimeType></sl:MetaInfo><sl:Content><sl:Base64Content>" + B64("abcdefgh") +
                                    "</sl:Base64Content></sl:Content>";
        CreateCmsSignatureRequest r;
        r.parse(Request("", c.before ? Range(c.from, c.to) + content : content + Range(c.from, c.to)));
        // ASSERT stops a case whose refusal differs from the table before the content getters run
        // on it.
        ASSERT_EQ(r.errorFlag, c.refused);
        if (c.refused)
            continue;
        EXPECT_EQ(Decode(r.GetToShowContent()), c.shown);
        EXPECT_EQ(Decode(r.GetToSignContent()), c.signedText);
        EXPECT_EQ(SignBytes(r), c.signedText);
    }
}

TEST_F(CmsRequestTest, References)
{
    std::vector<std::string> fetched;
    // Records every URL asked for and fails for any URL containing "fail"; otherwise the body is
    // "downloaded".
    SetCmsReferenceGetFunction([&](const std::string& url, std::vector<unsigned char>& body) {
        fetched.push_back(url);
        if (url.find("fail") != std::string::npos)
            return false;
        const std::string text = "downloaded";
        body.assign(text.begin(), text.end());
        return true;
    });
    const struct {
        const char* reference;
        int contentKind;   // after parse (and LoadReference)
        const char* content;
        bool error;
        bool downloads;
    } cases[] = {
        {"formdata:Text", 1, "form value", false, false},
        {"FORMDATA:text", 1, "form value", false, false},
        {"formdata:missing", 0, "", false, false},
        {"formdata:", 0, "", false, false},
        {"#id", 0, "", false, false},
        {"ftp://example.invalid/a", 0, "", false, false},
        {"file:///etc/passwd", 0, "", false, false},
        {"http://127.0.0.1:1/a", 1, "downloaded", false, true},
        {"HTTPS://example.invalid/a", 1, "downloaded", false, true},
        {"http://127.0.0.1:1/fail", 1, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        fetched.clear();
        CreateCmsSignatureRequest r;
        FormParameter p;
        const std::string value = "form value";
        p.data.assign(value.begin(), value.end());
        // The form value must exist before parse, because formdata references are read during
        // parsing.
        r.formParameters["Text"] = p;
        r.parse(Request("", "<sl:Content Reference='" + std::string(c.reference) + "'/>"));
        EXPECT_FALSE(r.errorFlag);
        EXPECT_TRUE(fetched.empty()) << "parse must not download";
        EXPECT_EQ(r.HasPendingReference(), c.downloads);
        EXPECT_EQ(r.LoadReference(), !c.error);
        EXPECT_EQ(r.errorFlag, c.error);
        EXPECT_EQ(fetched.size(), c.downloads ? 1u : 0u);
        EXPECT_EQ(r.contentKind, c.contentKind);
        EXPECT_EQ(Decode(r.GetToSignContent()), c.content);
        EXPECT_EQ(SignBytes(r), c.content);
    }
}

TEST_F(CmsRequestTest, RangeAfterAReferenceAppliesToTheDownload)
{
    // Whatever the URL, every fetch returns the ten bytes "0123456789".
    SetCmsReferenceGetFunction([](const std::string&, std::vector<unsigned char>& body) {
        const std::string text = "0123456789";
        body.assign(text.begin(), text.end());
        return true;
    });
    CreateCmsSignatureRequest r;
    r.parse(Request("", "<sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo>"
                        "<sl:Content Reference='http://127.0.0.1:1/x'/>" + Range("2", "5")));
    ASSERT_TRUE(r.LoadReference());
    // Range 2 to 5 is applied to the downloaded bytes: "01" + "6789" is signed, and the view shows
    // four escaped zeros in place of 2345.
    EXPECT_EQ(Decode(r.GetToSignContent()), "016789");
    EXPECT_EQ(SignBytes(r), "016789");
    EXPECT_EQ(Decode(r.GetToShowContent()), "01\\0\\0\\0\\06789");

    // A range outside the downloaded ten bytes is refused once they are known.
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"2", "10"}, {"9", "2"}, {"-3", "4"}}) {
        SCOPED_TRACE(std::string(from) + "-" + to);
        CreateCmsSignatureRequest bad;
        bad.parse(Request("", "<sl:Content Reference='http://127.0.0.1:1/x'/>" + Range(from, to)));
        ASSERT_FALSE(bad.errorFlag);
        EXPECT_FALSE(bad.LoadReference());
        EXPECT_TRUE(bad.errorFlag);
    }
}

TEST_F(CmsRequestTest, EmptyReferenceMeansTheInlineContent)
{
    int fetched = 0;
    // This fetcher counts calls and fails, so any fetch would show in fetched and in the result.
    SetCmsReferenceGetFunction([&](const std::string&, std::vector<unsigned char>&) { return ++fetched, false; });
    CreateCmsSignatureRequest r;
    r.parse(Request("", "<sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo><sl:Content Reference=''>"
                        "<sl:Base64Content>" + B64("inline text") + "</sl:Base64Content></sl:Content>"));
    ASSERT_FALSE(r.errorFlag);
    EXPECT_FALSE(r.HasPendingReference());
    EXPECT_TRUE(r.LoadReference());
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(r.contentKind, 1);
    EXPECT_EQ(SignBytes(r), "inline text");
}

TEST_F(CmsRequestTest, KeyboxIdentifierIsTheElementText)
{
    const struct {
        const char* element;
        const char* keybox;
    } cases[] = {
        {"<sl:KeyboxIdentifier><!-- key -->CertifiedKeypair</sl:KeyboxIdentifier>", "CertifiedKeypair"},
        {"<sl:KeyboxIdentifier><?pi x?>Secure<!--c-->SignatureKeypair</sl:KeyboxIdentifier>", "SecureSignatureKeypair"},
        {"<sl:KeyboxIdentifier><![CDATA[CertifiedKeypair]]></sl:KeyboxIdentifier>", "CertifiedKeypair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        CreateCmsSignatureRequest r;
        r.parse(Request("", Content("abc"), c.element));
        ASSERT_FALSE(r.errorFlag);
        EXPECT_EQ(r.keyboxIdentifier, c.keybox);
    }
}

TEST_F(CmsRequestTest, ResponsesOfEveryVersionAreWellFormed)
{
    const std::string dir = cardtest::PrivateRoot() + "/cms-response";
    // mkdir -p does not fail when the directory is left from an earlier run.
    cardtest::RunCommand({"mkdir", "-p", dir});
    for (int version : {SL_VERSION_CORE_103, SL_VERSION_CORE_20020225, SL_VERSION_11, SL_VERSION_12,
                        SL_VERSION_EXT_10, SL_VERSION_EXT_11, SL_VERSION_EXT_12}) {
        SCOPED_TRACE(version);
        CreateCmsSignatureResponse empty(version);
        // A response without a signature is empty.
        EXPECT_EQ(empty.getResponse(), "");

        CreateCmsSignatureResponse response(version);
        ASSERT_TRUE(response.SetCmsSignature("QUJD\r\nREVG"));
        const std::string xml = response.getResponse();
        const std::string prefix = GetSecurityLayerPrefix(version);
        EXPECT_NE(xml.find("<" + prefix + ":CreateCMSSignatureResponse"), std::string::npos) << xml;
        const std::string path = dir + "/v" + std::to_string(version) + ".xml";
        cardtest::WriteFile(path, xml);
        std::string out;
        // Namespace-well-formed, and the signature element is in the response namespace.
        const std::string ns = GetSecurityLayerNamespace(version, 0);
        ASSERT_EQ(cardtest::RunCommand({"xmllint", "--xpath",
                                        "string(/*[local-name()='CreateCMSSignatureResponse']/*[local-name()="
                                        "'CMSSignature' and namespace-uri()='" + ns + "'])",
                                        path},
                                       &out),
                  0)
            << xml;
        // The signature is written with CR as &#xD;, so reading it back yields CR LF intact; a
        // literal CR would be turned into LF by XML line-end handling.
        EXPECT_EQ(out, "QUJD\r\nREVG\n");  // xmllint ends its output with a line break
    }
}

TEST_F(CmsRequestTest, ResponseTextIsExactInEveryVersionAndAnsweredOnce)
{
    // The response written for a signature: Base64 text with its CRLF line
    // breaks, and other texts (escaped markup, non-ASCII, nothing at all).
    const struct {
        const char* signature;
        const char* written;
    } texts[] = {
        {"QUJD\r\nREVG", "QUJD&#xD;\nREVG"},
        {"QQ==\r\n", "QQ==&#xD;\n"},
        {"", ""},
        {"a&b<c>d\"e'f]]>g\th\xc3\xa4 +/=", "a&amp;b&lt;c&gt;d\"e'f]]&gt;g\th\xc3\xa4 +/="},
    };
    for (int version : {SL_VERSION_CORE_103, SL_VERSION_11, SL_VERSION_12, SL_VERSION_EXT_10, SL_VERSION_EXT_11}) {
        const std::string prefix = GetSecurityLayerPrefix(version);
        const std::string ns = GetSecurityLayerNamespace(version, 0);
        // CMSSignature always uses the sl prefix, so sl is declared in every version; when the
        // root prefix differs, it is declared as well, bound to the same namespace.
        const std::string declarations =
            " xmlns:sl=\"" + ns + "\"" + (prefix == "sl" ? "" : " xmlns:" + prefix + "=\"" + ns + "\"");
        for (const auto& text : texts) {
            SCOPED_TRACE(std::to_string(version) + " " + text.signature);
            CreateCmsSignatureResponse response(version);
            ASSERT_TRUE(response.SetCmsSignature(text.signature));
            EXPECT_EQ(response.getResponse(),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><" + prefix +
                          ":CreateCMSSignatureResponse" + declarations + "><sl:CMSSignature>" + text.written +
                          "</sl:CMSSignature></" + prefix + ":CreateCMSSignatureResponse>");
            // The signature is handed out once; a new one can be set afterwards.
            EXPECT_EQ(response.getResponse(), "");
            ASSERT_TRUE(response.SetCmsSignature(text.signature));
            EXPECT_NE(response.getResponse(), "");
        }
    }
}

}  // namespace
