// URI resolution order, the host's download callbacks and filigree's own
// download against a loopback server.
#include <gtest/gtest.h>

#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/NetCallbacks.h"
#include "xmlsig/XmlDSigString.h"

#include <xercesc/util/BinInputStream.hpp>

using namespace Filigree;
using namespace FiligreeTest;

namespace {

// Fake host callbacks recording their calls; fail at a chosen step.
struct FakeNet {
    // Each fake callback appends its name here; the list is static, so Install and each case clear
    // it before the calls are compared.
    static inline std::vector<std::string> calls;
    // Name of the callback that returns false; empty lets every step succeed.
    static inline std::string failAt;
    // Its address is the opaque handle Init hands back, unless nullHandle asks for null.
    static inline int handle = 1;
    static inline bool nullHandle = false;
    static void* Init()
    {
        calls.push_back("Init");
        return nullHandle ? nullptr : &handle;
    }
    static void Free(void*) { calls.push_back("Free"); }
    static bool WebCall(void*, const char* url)
    {
        calls.push_back(std::string("WebCall ") + url);
        return failAt != "WebCall";
    }
    // Fills data and length even when it then reports failure; the length drops the string's
    // terminator, so 14 bytes less one gives 13.
    static bool GetBuffer(void*, const unsigned char** data, uint32_t* length)
    {
        calls.push_back("GetBuffer");
        static const unsigned char body[] = "<downloaded/>";
        *data = body;
        *length = sizeof body - 1;
        return failAt != "GetBuffer";
    }
    // The length 8 is that of text/xml, which the resolver later reports as the content type.
    static bool GetContentType(void*, const char** data, uint32_t* length)
    {
        calls.push_back("GetContentType");
        *data = "text/xml";
        *length = 8;
        return failAt != "GetContentType";
    }
    // Resets the recorded state and installs all five fakes into the global HostNetCallbacks,
    // which every resolver reads.
    static void Install()
    {
        calls.clear();
        failAt.clear();
        nullHandle = false;
        HostNetCallbacks() = NetCallbacks{Init, Free, WebCall, GetBuffer, GetContentType};
    }
};

class Resolver : public ::testing::Test {
protected:
    // Empties the global callbacks so the fakes do not reach later tests.
    void TearDown() override { HostNetCallbacks() = NetCallbacks{}; }
};

TEST_F(Resolver, ResolutionOrder)
{
    FakeNet::Install();
    auto context = std::make_shared<FiligreeContext>();
    context->document = Parse("<r><e Id='x'>element</e></r>");
    XmlDSigEntityResolver resolver(context);
    // The sources are set up in the order the cases probe them: supplement, form data, URL cache,
    // schema folder; the supplement's content comes back decoded as supplement.
    resolver.SetSupplements({SupplementEntry{"http://sup/a", "c3VwcGxlbWVudA==", "text/plain", 0}});
    resolver.AddFormData({'f', 'o', 'r', 'm'}, "name");
    resolver.AddUrlData({'c', 'a', 'c', 'h', 'e'}, "http://cached/x.xml");
    const std::string dir = TempDir();
    WriteFile(dir + "/schema.xsd", "<local/>");
    resolver.SetSchemaDirectory(dir);

    // downloads is true when any fake callback ran, which only the uncached http address causes.
    struct Case {
        std::string uri;
        bool ok;
        std::string bytes;
        bool downloads;
    } cases[] = {
        {"http://sup/a", true, "supplement", false},
        {"FORMDATA:name", true, "form", false},
        {"formdata:NAME", false, "", false},
        {"#x", true, "<e Id=\"x\">element</e>", false},
        {"#xpointer(id('x'))", true, "<e Id=\"x\">element</e>", false},
        {"http://www.w3.org/2001/XMLSchema.dtd", true, "", false},
        {"http://cached/x.xml", true, "cache", false},
        {"http://host/dir/schema.xsd", true, "<local/>", false},
        {"http://host/other.xml", true, "<downloaded/>", true},
        {"file:///etc/hostname", false, "", false},
        {"#a'b", false, "", false},
        {"#missing", false, "", false},
    };
    for (const Case& c : cases) {
        FakeNet::calls.clear();
        Log().Clear();
        EXPECT_EQ(resolver.ResolveUri(c.uri), c.ok) << c.uri;
        if (c.ok) {
            TransformData data = resolver.GetResolvedData();
            // A result with neither bytes nor a document is allowed only where the expected text
            // is empty (the XMLSchema.dtd case); otherwise ToBytes must succeed, as it must for
            // the #x element.
            ASSERT_TRUE(data.bytes.empty() && !data.document ? c.bytes.empty() : data.ToBytes()) << c.uri;
            EXPECT_EQ(data.GetBytesAsText(), c.bytes) << c.uri;
        } else {
            // A refused address (formdata:NAME, a file: address, a fragment that is not an NCName,
            // or one naming no element) logs cannot resolve uri.
            EXPECT_TRUE(Log().HasError("cannot resolve uri")) << c.uri;
        }
        EXPECT_EQ(!FakeNet::calls.empty(), c.downloads) << c.uri;
    }
    // After a download the resolver keeps the content type GetContentType reported.
    EXPECT_TRUE(resolver.ResolveUri("http://host/other.xml"));
    EXPECT_EQ(resolver.GetContentType(), "text/xml");
}

// Calls run Init, WebCall, GetBuffer, GetContentType, Free; a failing WebCall or GetBuffer skips
// the rest but still calls Free, a failing GetContentType fails the download after all five, and a
// null handle from Init stops before any other call, Free included.
TEST_F(Resolver, HostCallbacksInOrderAndFreedAfterEveryFailure)
{
    const std::vector<std::string> full{"Init", "WebCall http://h/x", "GetBuffer", "GetContentType", "Free"};
    struct Case {
        std::string failAt;
        bool ok;
        std::vector<std::string> calls;
    } cases[] = {
        {"", true, full},
        {"WebCall", false, {"Init", "WebCall http://h/x", "Free"}},
        {"GetBuffer", false, {"Init", "WebCall http://h/x", "GetBuffer", "Free"}},
        {"GetContentType", false, full},
    };
    for (const Case& c : cases) {
        FakeNet::Install();
        FakeNet::failAt = c.failAt;
        std::vector<unsigned char> bytes;
        std::string type;
        EXPECT_EQ(XmlDSigEntityResolver::ExternalDownloadFromUrl("http://h/x", bytes, type), c.ok) << c.failAt;
        EXPECT_EQ(FakeNet::calls, c.calls) << c.failAt;
    }
    FakeNet::Install();
    FakeNet::nullHandle = true;
    std::vector<unsigned char> bytes;
    std::string type;
    EXPECT_FALSE(XmlDSigEntityResolver::ExternalDownloadFromUrl("http://h/x", bytes, type));
    EXPECT_EQ(FakeNet::calls, std::vector<std::string>{"Init"});
}

TEST_F(Resolver, ParsersNeverFetchWhatTheResolverRefuses)
{
    XmlDSigEntityResolver resolver;
    // Even a refused file: address gives a non-null source whose stream yields 0 bytes, so Xerces
    // gets empty input instead of fetching the file itself; the public id passed is null.
    std::unique_ptr<xercesc::InputSource> source(resolver.resolveEntity(nullptr, u"file:///etc/passwd"));
    ASSERT_NE(source, nullptr) << "an empty input, never a fall-back to the parser's own fetching";
    std::unique_ptr<xercesc::BinInputStream> stream(source->makeStream());
    ASSERT_NE(stream, nullptr);
    XMLByte buffer[16];
    EXPECT_EQ(stream->readBytes(buffer, sizeof buffer), 0u);
}

// TestServer listens on loopback; a port of 0 or less means it did not start.
TEST(Download, LoopbackServer)
{
    TestServer server;
    ASSERT_GT(server.port(), 0) << "test server did not start";
    struct Case {
        std::string path;
        bool ok;
        std::size_t size;
        std::string error;
    } cases[] = {
        {"/ok?x=1&y=%20", true, 13, ""},
        {"/missing", false, 0, "HTTP Status code 404"},
        {"/exact", true, kMaxDownloadBytes, ""},
        {"/over", false, 0, "Content-Size größer als 20MB. Abbruch!"},
        {"/chunked", false, 0, "Content-Size größer als 20MB. Abbruch!"},
    };
    // The /ok path echoes its path and query, 13 bytes; /exact sends exactly kMaxDownloadBytes and
    // is accepted, while /over and /chunked fail with the same size message and leave the body
    // empty.
    for (const Case& c : cases) {
        std::vector<unsigned char> body;
        std::string type, error;
        EXPECT_EQ(HttpGet(server.Url(c.path), body, type, error), c.ok) << c.path << ": " << error;
        EXPECT_EQ(body.size(), c.size) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    std::vector<unsigned char> body;
    std::string type, error;
    ASSERT_TRUE(HttpGet(server.Url("/ok?x=1&y=%20"), body, type, error));
    // The query, its percent escape included, reaches the server unchanged.
    EXPECT_EQ(std::string(body.begin(), body.end()), "/ok?x=1&y=%20") << "the query arrives";
    EXPECT_EQ(type, "text/plain");
    // HttpGet refuses file: and ftp: addresses.
    EXPECT_FALSE(HttpGet("file:///etc/hostname", body, type, error));
    EXPECT_FALSE(HttpGet("ftp://127.0.0.1/x", body, type, error));
}

TEST(Download, FourCallbacksFallBackToTheOwnDownload)
{
    TestServer server;
    ASSERT_GT(server.port(), 0);
    FakeNet::Install();
    // With getContentType null, ResolveUri falls back to HttpGet and none of the four remaining
    // fakes runs.
    HostNetCallbacks().getContentType = nullptr;
    XmlDSigEntityResolver resolver;
    EXPECT_TRUE(resolver.ResolveUri(server.Url("/ok?via=own")));
    EXPECT_TRUE(FakeNet::calls.empty());
    EXPECT_EQ(resolver.GetResolvedData().GetBytesAsText(), "/ok?via=own");
    // Reset by hand: this plain TEST has no fixture TearDown.
    HostNetCallbacks() = NetCallbacks{};
}

}  // namespace
