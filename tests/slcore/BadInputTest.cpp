// Malformed forms and requests: each is answered with an error document and
// never crashes the loop or hangs it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "tests/slcore/EngineLoopSupport.h"
#include "tests/slcore/EngineTestEnv.h"

namespace engine_test {
namespace {

// One row of the parameter table. `label` names the generated test, `head` and `body` are sent as
// the raw request, and `expectedCode` is the number the answer must carry in sl:ErrorCode.
struct BadCase {
    const char* label;
    std::string head;
    std::string body;
    int expectedCode;
};

// GoogleTest picks up this overload to print a parameter, so failure messages show only the label
// and not bodies that can run to megabytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

const std::string kSl12 = ns::SL12;
// This is the opening tag of a NullOperationRequest in the 1.2 namespace, left unclosed so cases
// can append their own content after it.
const std::string kOpen = "<sl:NullOperationRequest xmlns:sl='" + kSl12 + "'>";

// Produces the same pseudo-random bytes on every run from a linear congruential generator seeded
// with 12345, so a failure can be reproduced. The bytes can include NUL and sequences that are not
// valid UTF-8.
std::string Garbage(size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& c : bytes) {
        // The unsigned multiply and add wrap modulo 2^32, which is defined behaviour.
        state = state * 1103515245u + 12345u;
        // The cast keeps the low 8 bits of the shifted state, that is, bits 16 to 23.
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Builds a well-formed document nested 100000 `<a>` elements deep inside the request root. The
// case expects this depth to be answered with an error instead of crashing the loop.
std::string TooDeep()
{
    std::string xml = kOpen;
    for (int i = 0; i < 100000; ++i)
        xml += "<a>";
    for (int i = 0; i < 100000; ++i)
        xml += "</a>";
    return xml + "</sl:NullOperationRequest>";
}

// Parts in cases that use this head are framed by lines starting with --b0undary.
const std::string kMultipart = "multipart/form-data; boundary=b0undary";

class BadInput : public LoopTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, AnsweredWithErrorDocument)
{
    const BadCase& c = GetParam();
    // Runs the request as a POST through the default stages and returns the answer that the loop
    // queued for it.
    const EventQueueResponse answer = Run(c.head, c.body, true, DefaultSecurityLayerStages());
    // The answer must be raw content. ASSERT stops the test here, so content is never read from an
    // answer of another kind.
    ASSERT_EQ(answer.status, EventQueueResponse::Raw);
    // ErrorCodeOf gives -1 for anything that is not an error document, so a successful answer also
    // fails this check.
    EXPECT_EQ(ErrorCodeOf(ContentOf(answer)), c.expectedCode);
}

// Each label becomes the test name, so labels must be unique. The body of nulBytes is built with
// an explicit length so its NUL bytes are kept, where the C-string constructor would stop at the
// first one.
INSTANTIATE_TEST_SUITE_P(
    Loop, BadInput,
    ::testing::Values(
        BadCase{"emptyBody", FormHead(), "", 3000},
        BadCase{"binaryBody", FormHead(), Garbage(64 * 1024), 3000},
        BadCase{"binaryXmlRequest", FormHead(), "XMLRequest=" + Garbage(4096), 3000},
        BadCase{"brokenEscapes", FormHead(), "XMLRequest=%3Csl%3ANull%zz%4&%&=%", 3000},
        BadCase{"hugeXmlRequest", FormHead(), "XMLRequest=" + UrlEncode(kOpen) + std::string(30 * 1024 * 1024, 'a'),
                3000},
        BadCase{"tooDeep", FormHead(), Form(TooDeep()), 3000},
        BadCase{"entitiesAreNotExpanded", FormHead(),
                Form("<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                     "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY ns '" + kSl12 +
                     "'><!ENTITY ext SYSTEM 'file:///etc/passwd'>]>"
                     "<sl:NullOperationRequest xmlns:sl='&ns;'>&c;&ext;</sl:NullOperationRequest>"),
                3002},
        BadCase{"invalidUtf8InElementName", FormHead(),
                Form("<sl:Null\xFF\xFEOperationRequest xmlns:sl='" + kSl12 + "'/>"), 3002},
        BadCase{"invalidUtf8InHead", FormHead() + "\r\nX-Name: \xC3\x28", Form(Request("NullOperationRequest")), 2005},
        BadCase{"unknownEncoding", FormHead("application/json"), "{\"XMLRequest\": 1}", 2005},
        BadCase{"multipartWithoutBoundary", FormHead("multipart/form-data"),
                "--x\r\nContent-Disposition: form-data; name=\"XMLRequest\"\r\n\r\n<a/>\r\n--x--", 3000},
        BadCase{"multipartTruncatedInRequest", FormHead(kMultipart),
                "--b0undary\r\nContent-Disposition: form-data; name=\"XMLRequest\"\r\n\r\n" + kOpen +
                    "<more>and more",
                3000},
        BadCase{"multipartHeaderOnly", FormHead(kMultipart), "--b0undary\r\nContent-Disposition: form-data; na", 3000},
        BadCase{"multipartGarbage", FormHead(kMultipart), "--b0undary" + Garbage(8192) + "--b0undary--", 3000},
        BadCase{"nulBytes", FormHead(), std::string("XMLRequest=%3Ca\0b%2F%3E\0\0", 26), 3000}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace engine_test
