// Reading the form of a Security Layer request: urlencoded and multipart
// bodies, GET query strings, forwarded parameters and headers, PushInfobox,
// duplicates and the failures 2005.
#include <gtest/gtest.h>
#include <wx/string.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "tests/slcore/EngineTestEnv.h"

namespace {

using Fields = std::map<std::string, std::pair<std::string, std::string>>;  // name -> (data, content type)

// One row of the parameterised table: the raw head and body handed to RequestData, the expected
// result of ReadPostData and errorCode, and the parsed values to check. The parsed values are
// checked only when ok is true. fields maps each form parameter name to its decoded data and
// content type.
struct FormCase {
    const char* label;
    std::string head;
    std::string body;
    bool isPost;
    bool ok;
    int errorCode;
    std::string xmlRequest;
    std::string redirectUrl;
    std::string dataUrl;
    std::string stylesheetUrl;
    std::vector<std::string> pushInfobox;
    std::vector<std::string> parameters;
    std::vector<std::string> headers;
    Fields fields;
};

// Lets gtest print a case by its label alone, not by its raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.label; }

// Builds a POST head with the given Content-Type line between Host and Content-Length, with no
// trailing CRLF. The Content-Length of 10 is fixed whatever the body, because the body reaches
// ReadPostData through data.body.
std::string PostHead(const std::string& contentTypeLine)
{
    return "POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1:3495\r\n" + contentTypeLine +
           "\r\nContent-Length: 10";
}

const std::string kUrlEncoded = PostHead("Content-Type: application/x-www-form-urlencoded");
const std::string kBoundary = "----xyz42";

// Builds one multipart part: a boundary line, a Content-Disposition naming the field, an optional
// extra header line, a blank line, then the data and CRLF. For example, Part("a", "1") gives
// "------xyz42\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n".
std::string Part(const std::string& name, const std::string& data, const std::string& typeLine = "")
{
    std::string part = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n";
    if (!typeLine.empty())
        part += typeLine + "\r\n";
    return part + "\r\n" + data + "\r\n";
}

// Seven parts and a closing boundary. They cover a typed XML part, untyped parts (expected as
// application/octet-stream), data containing CRLF, and an empty part that the multipart case
// expects not to appear among the fields.
const std::string kMultipartBody =
    Part("XMLRequest", "<sl:NullOperationRequest xmlns:sl='x'/>", "Content-Type: text/xml; charset=UTF-8") +
    Part("RedirectUrl", "http://r.example/") + Part("PushInfobox", "IdentityLink,,Certificates") +
    Part("p_", "raw value") + Part("h__", "X-Token: abc") + Part("file", "bytes\r\nmore", "Content-Type: image/png") +
    Part("empty", "") + "--" + kBoundary + "--\r\n";

// Builds a POST case that must fail with errorCode. Its expectation fields stay empty because
// ReadsFields returns before comparing them.
FormCase Fails(const char* label, std::string head, std::string body, int errorCode)
{
    FormCase c{label, std::move(head), std::move(body), true, false, errorCode, "", "", "", "", {}, {}, {}, {}};
    return c;
}

class FormReader : public ::testing::TestWithParam<FormCase> {};

// Fills head, body bytes and isPost, runs ReadPostData, and compares the return value and
// errorCode.
TEST_P(FormReader, ReadsFields)
{
    const FormCase& c = GetParam();
    RequestData data;
    data.head = c.head;
    data.body = StringToBytes(c.body);
    data.isPost = c.isPost;
    EXPECT_EQ(data.ReadPostData(), c.ok);
    EXPECT_EQ(data.errorCode, c.errorCode);
    // After an expected failure the parsed fields are left unchecked.
    if (!c.ok)
        return;
    EXPECT_EQ(data.xmlRequest, c.xmlRequest);
    EXPECT_EQ(data.redirectUrl, c.redirectUrl);
    EXPECT_EQ(data.dataUrl, c.dataUrl);
    EXPECT_EQ(data.stylesheetUrl, c.stylesheetUrl);
    EXPECT_EQ(data.pushInfobox, c.pushInfobox);
    EXPECT_EQ(data.weitergabeParameter, c.parameters);
    EXPECT_EQ(data.weitergabeHeader, c.headers);
    // formParameters holds bytes. Converting them into the same map shape as the expectation lets
    // all fields be compared at once.
    Fields fields;
    for (const auto& [name, parameter] : data.formParameters)
        fields[name] = {BytesToString(parameter.data), parameter.contentType};
    EXPECT_EQ(fields, c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormReader,
    ::testing::Values(
        FormCase{"urlencodedMainFields", kUrlEncoded,
                 "XMLRequest=%3Csl%3AA+b%3D%221%22%2F%3E&RedirectURL=http%3A%2F%2Fr.example%2F%3Fa+b"
                 "&DataURL=http%3A%2F%2Fd.example%2F x&StylesheetURL=&XMLResponse=ignored",
                 true, true, 0, "<sl:A b=\"1\"/>", "http://r.example/?a b", "http://d.example/x", "", {}, {}, {}, {}},
        FormCase{"lowerCaseHeaderWithCharset",
                 PostHead("content-type: Application/X-WWW-Form-Urlencoded ; charset=UTF-8"),
                 "xmlrequest=%3Ca%2F%3E", true, true, 0, "<a/>", "", "", "", {}, {}, {}, {}},
        FormCase{"literalBlanksDropped", kUrlEncoded, "XMLRequest=%3Ca b+c%2F%3E", true, true, 0, "<ab c/>", "", "",
                 "", {}, {}, {}, {}},
        FormCase{"forwardedParametersAndHeaders", kUrlEncoded,
                 "x_=1&h__=X-Test%3A+v&e1__=X-Empty%3A++&e2__=%3Av&e3__=novalue"
                 "&s1__=Host%3A+evil.example&s2__=X-A%3A+b%0D%0AX-B%3A+c&s3__=CONTENT-LENGTH%3A+5"
                 "&s4__=Transfer-Encoding%3A+chunked&s5__=connection%3A+keep-alive&s6__=X-N%3A+a%00b",
                 true, true, 0, "", "", "", "", {}, {"x_=1"}, {"X-Test: v"}, {}},
        FormCase{"duplicatesAndOtherFields", kUrlEncoded,
                 "XMLRequest=first&other=a%20b%2Bc&XMLRequest=second&other=later&my%20name=v&my+name=w&&=&lonely",
                 true, true, 0, "second", "", "", "", {}, {}, {},
                 // Names are keys as the form wrote them: two spellings stay two fields.
                 {{"other", {"a b+c", "text/plain"}},
                  {"my%20name", {"v", "text/plain"}},
                  {"my+name", {"w", "text/plain"}},
                  {"", {"", "text/plain"}}}},
        FormCase{"pushInfoboxSkipsEmptyPieces", kUrlEncoded, "PushInfobox=IdentityLink%2C%2CCertificates%2C", true,
                 true, 0, "", "", "", "", {"IdentityLink", "Certificates"}, {}, {}, {}},
        FormCase{"getWithQuery", "GET /http-security-layer-request?XMLRequest=%3Ca%2F%3E&a_=1 HTTP/1.1\r\nHost: h",
                 "XMLRequest=%3Ca%2F%3E&a_=1", false, true, 0, "<a/>", "", "", "", {}, {"a_=1"}, {}, {}},
        FormCase{"getWithEmptyQuery", "GET /http-security-layer-request HTTP/1.1\r\nHost: h", "", false, true, 0, "",
                 "", "", "", {}, {}, {}, {}},
        FormCase{"multipart",
                 PostHead("Content-Type: multipart/form-data; boundary = " + kBoundary), kMultipartBody, true, true, 0,
                 "<sl:NullOperationRequest xmlns:sl='x'/>", "http://r.example/", "", "",
                 {"IdentityLink", "Certificates"}, {"p_=raw value"}, {"X-Token: abc"},
                 {{"XMLRequest", {"<sl:NullOperationRequest xmlns:sl='x'/>", "text/xml"}},
                  {"RedirectUrl", {"http://r.example/", "application/octet-stream"}},
                  {"PushInfobox", {"IdentityLink,,Certificates", "application/octet-stream"}},
                  {"p_", {"raw value", "application/octet-stream"}},
                  {"h__", {"X-Token: abc", "application/octet-stream"}},
                  {"file", {"bytes\r\nmore", "image/png"}}}},
        FormCase{"multipartQuotedBoundary",
                 PostHead("Content-Type: multipart/form-data; charset=utf-8; boundary=\"" + kBoundary + "\""),
                 Part("XMLRequest", "<x/>") + "--" + kBoundary + "--\r\n", true, true, 0, "<x/>", "", "", "", {}, {},
                 {}, {{"XMLRequest", {"<x/>", "application/octet-stream"}}}},
        FormCase{"multipartTruncated", PostHead("Content-Type: multipart/form-data; boundary=" + kBoundary),
                 Part("DataURL", "http://d.example/") + "--" + kBoundary + "\r\nContent-Disposition: form-da", true,
                 true, 0, "", "", "http://d.example/", "", {}, {}, {},
                 {{"DataURL", {"http://d.example/", "application/octet-stream"}}}},
        FormCase{"multipartWrongBoundary", PostHead("Content-Type: multipart/form-data; boundary=other"),
                 kMultipartBody, true, true, 0, "", "", "", "", {}, {}, {}, {}},
        // Decoding as UrlDecode does: "+" is a blank, a "%" without two hex
        // digits stays, a raw NUL byte ends the value, a decoded one does not.
        FormCase{"decodingEdges", kUrlEncoded,
                 std::string("XMLRequest=%3Cx+y%2F%3E%zz%4&other=a%00b&raw=c\0d", 48), true, true, 0,
                 "<x y/>%zz%4", "", "", "", {}, {}, {},
                 {{"other", {std::string("a\0b", 3), "text/plain"}}, {"raw", {"c", "text/plain"}}}},
        Fails("noBlankAfterColon", PostHead("Content-Type:application/x-www-form-urlencoded"), "XMLRequest=a",
              2005),
        Fails("noContentType", "POST /http-security-layer-request HTTP/1.1\r\nHost: h", "XMLRequest=a", 2005),
        Fails("unknownMediaType", PostHead("Content-Type: text/plain"), "XMLRequest=a", 2005),
        Fails("headNotUtf8", PostHead("Content-Type: application/x-www-form-urlencoded\r\nX-Name: \xFF\xFE"),
              "XMLRequest=a", 2005)),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.label); });

// The quick answer for ASCII heads against the toolkit's strict decoder.
TEST(FormReader, HeadIsUtf8AsTheDecoderSays)
{
    // Covers empty, plain ASCII, embedded NUL, valid multi-byte, malformed and truncated
    // sequences.
    const std::vector<std::string> heads = {
        "", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n", std::string("a\0b", 3), std::string(1, '\0'),
        "\x7f", "Referer: http://h\xc3\xa4user/", "\xe4", "\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\xf0\x9f\x98\x80", "\xc3", "ok\xc3", "\x80", std::string("\xc3\xa4\0", 3)};
    for (const std::string& head : heads) {
        // The reference answer: wxString::FromUTF8 yields an empty string for invalid input. Since
        // empty input also decodes to empty, an empty head is counted as valid separately.
        const bool decoded = head.empty() || !wxString::FromUTF8(head.data(), head.size()).empty();
        EXPECT_EQ(RequestData::HeadIsUtf8(head), decoded) << testing::PrintToString(head);
    }
}

// A preset dataUrl survives because the multipart body has no DataURL part. Reading overwrites
// only the fields the form actually carries.
TEST(FormReader, MultipartKeepsFieldsItDoesNotCarry)
{
    RequestData data;
    data.head = PostHead("Content-Type: multipart/form-data; boundary=" + kBoundary);
    data.isPost = true;
    data.dataUrl = "http://kept.example/";
    data.body = StringToBytes(Part("XMLRequest", "<x/>") + "--" + kBoundary + "--\r\n");
    ASSERT_TRUE(data.ReadPostData());
    EXPECT_EQ(data.dataUrl, "http://kept.example/");
    EXPECT_EQ(data.xmlRequest, "<x/>");
}

// The query is the text after "?" in the request line, up to the next blank or the line's end. For
// example, "?q=1" without a version still gives "q=1", and a bare "?" gives "". A "?" in a later
// header line, such as the Referer one, is never taken.
TEST(GetQuery, TakenFromTheRequestLineOnly)
{
    const struct {
        std::string head;
        std::string query;
    } cases[] = {
        {"GET /http-security-layer-request?a=1&b=2 HTTP/1.1\r\nHost: h", "a=1&b=2"},
        {"GET /https-security-layer-request?a=1 HTTP/1.1\r\nUser-Agent: x HTTP y\r\nX: z", "a=1"},
        {"GET /http-security-layer-request HTTP/1.1\r\nReferer: http://h/-security-layer-request?evil=1 HTTP", ""},
        {"GET /http-security-layer-request? HTTP/1.1", ""},
        {"GET /http-security-layer-request?q=1", "q=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtractGetQuery(c.head), c.query) << c.head;
}

// Accepted only with an http or https scheme in any letter case, written absolute with "//", and
// free of control characters. A literal space, as in "a=b c", still passes.
TEST(RedirectUrl, OnlyAbsoluteHttpUrlsWithoutControlCharacters)
{
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"http://example.org/done", true},   {"HTTPS://example.org/?a=b c", true},
        {"javascript:alert(1)", false},       {"file:///etc/passwd", false},
        {"//example.org/", false},            {"/relative", false},
        {"http://a/\r\nSet-Cookie: x=1", false}, {"http://a/\tb", false},
        {"http://a/\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAcceptableRedirectUrl(c.url), c.accepted) << c.url;
    EXPECT_FALSE(IsAcceptableRedirectUrl(std::string("http://a/\0b", 11)));
}

}  // namespace
