// XsltTransform against xsltproc, its shut-in resolver against hostile
// stylesheets, and the engine's download seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/WorkBudgetScale.h"
#include "libs/common/WorkBudget.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/XsltTransform.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that can't be opened gives an empty string, which the
// hostname check below treats as "skip".
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes the text byte for byte and replaces any earlier file, so each call starts a fresh input
// for xsltproc, xmllint or the transform.
void WriteAll(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Output of a shell command (arguments are our own temp paths).
std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    // If popen fails, the output stays empty and status is left as the caller set it, so a missing
    // tool shows up as empty output.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // Reads in 4096-byte chunks until fread returns 0 at the end of the stream, so output of
        // any length is kept whole.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // pclose returns the command's wait status, not a plain exit code.
        const int rc = pclose(pipe);
        if (status)
            *status = rc;
    }
    return output;
}

// Gives each test a temporary folder whose xslt subfolder is the stylesheet folder the transform
// resolves includes from. XsltProc and Canonical write their inputs into the same folder, and
// TearDown clears the setting and deletes the folder.
class XsltTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test processes apart; tests in one process reuse the same
        // path, which TearDown empties after each of them.
        dir = fs::temp_directory_path() / ("xslt-test-" + std::to_string(getpid()));
        fs::create_directories(dir / "xslt");
        SetXsltDirectory((dir / "xslt").string());
        // Setting SCHEMA_TEST_LOG opens a log at that path with logging on at level 4, so a run
        // can be traced without changing the test.
        if (const char* log = getenv("SCHEMA_TEST_LOG")) {
            Logger::getHandle()->Open(log);
            Logger::getHandle()->enabled = true;
            Logger::getHandle()->level = 4;
        }
    }
    void TearDown() override
    {
        // Resets the folder setting to empty before the files are removed, so the setting never
        // names the deleted folder.
        SetXsltDirectory("");
        fs::remove_all(dir);
    }
    // Reference result: xsltproc with network access off, on the same input, with the stylesheet
    // placed in the xslt folder like ours so that relative includes resolve alike.
    std::string XsltProc(const std::string& xml, const std::string& xsl)
    {
        WriteAll(dir / "in.xml", xml);
        WriteAll(dir / "xslt" / "style.xsl", xsl);
        return RunCommand("xsltproc --nonet " + (dir / "xslt" / "style.xsl").string() + " " + (dir / "in.xml").string());
    }
    // Canonical XML from xmllint, so attribute order, empty-element form and the XML declaration
    // can't make equal trees compare unequal.
    std::string Canonical(const std::string& xml)
    {
        WriteAll(dir / "c14n.xml", xml);
        return RunCommand("xmllint --c14n " + (dir / "c14n.xml").string());
    }
    fs::path dir;
};

// The namespaced root, non-ASCII text, escaped ampersand and empty element check that encoding,
// escaping and namespaces come out as xsltproc makes them.
const char* const kResponse =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<sl:NullOperationResponse xmlns:sl=\"http://www.buergerkarte.at/namespaces/securitylayer/1.2#\">"
    "<sl:Item n=\"1\">Grüße &amp; mehr</sl:Item><sl:Item n=\"2\"/></sl:NullOperationResponse>";

// textOutput picks the comparison in MatchesXsltproc: byte for byte for text output, canonical XML
// otherwise.
struct TransformCase {
    const char* name;
    const char* xsl;
    bool textOutput;
};

// Later tests reuse entry 0 (identity) as a valid stylesheet and entry 2 (text output) as a
// transform whose output starts with "Answer: NullOperationResponse".
const TransformCase kTransformCases[] = {
    {"identity",
     "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
     "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/></xsl:copy>"
     "</xsl:template></xsl:stylesheet>",
     false},
    {"html page",
     "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
     "xmlns:sl=\"http://www.buergerkarte.at/namespaces/securitylayer/1.2#\">"
     "<xsl:output method=\"xml\" encoding=\"UTF-8\"/>"
     "<xsl:template match=\"/\"><html><body><ul><xsl:for-each select=\"//sl:Item\">"
     "<li class=\"i{@n}\"><xsl:value-of select=\"concat(local-name(), ':', .)\"/></li>"
     "</xsl:for-each></ul></body></html></xsl:template></xsl:stylesheet>",
     false},
    {"text output",
     "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
     "<xsl:output method=\"text\" encoding=\"UTF-8\"/>"
     "<xsl:template match=\"/\">Answer: <xsl:value-of select=\"local-name(*)\"/> "
     "<xsl:value-of select=\"count(//*)\"/> <xsl:value-of select=\"normalize-space(/*)\"/></xsl:template>"
     "</xsl:stylesheet>",
     true},
    // The engine's extension functions are there while a stylesheet runs.
    {"exsl node-set",
     "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
     "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">"
     "<xsl:output method=\"text\" encoding=\"UTF-8\"/><xsl:template match=\"/\">"
     "<xsl:variable name=\"v\"><x>b</x><x>a</x></xsl:variable><xsl:for-each select=\"exsl:node-set($v)/x\">"
     "<xsl:sort select=\".\"/><xsl:value-of select=\".\"/>;</xsl:for-each></xsl:template></xsl:stylesheet>",
     true},
};

TEST_F(XsltTest, MatchesXsltproc)
{
    for (const TransformCase& c : kTransformCases) {
        SCOPED_TRACE(c.name);
        std::string ours;
        ASSERT_TRUE(XsltTransform(ours, kResponse, c.xsl));
        const std::string theirs = XsltProc(kResponse, c.xsl);
        // An empty reference would make the comparison meaningless, for example when xsltproc is
        // missing, so it fails the case instead.
        ASSERT_FALSE(theirs.empty());
        if (c.textOutput)
            EXPECT_EQ(ours, theirs);
        else
            EXPECT_EQ(Canonical(ours), Canonical(theirs));
    }
}

// A failed transform must leave result as it was; an empty document and an empty stylesheet both
// count as failure.
TEST_F(XsltTest, EmptyInputLeavesResultUnchanged)
{
    std::string result = "unchanged";
    EXPECT_FALSE(XsltTransform(result, "", kTransformCases[0].xsl));
    EXPECT_FALSE(XsltTransform(result, kResponse, ""));
    EXPECT_EQ(result, "unchanged");
}

// part.xsl sits in the stylesheet folder, so the relative include must resolve there; the text
// output "hello" shows the included template ran.
TEST_F(XsltTest, IncludeFromTheStylesheetFolderWorks)
{
    WriteAll(dir / "xslt" / "part.xsl",
             "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
             "<xsl:template name=\"greet\">hello</xsl:template></xsl:stylesheet>");
    const std::string xsl =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:include href=\"part.xsl\"/><xsl:output method=\"text\"/>"
        "<xsl:template match=\"/\"><xsl:call-template name=\"greet\"/></xsl:template></xsl:stylesheet>";
    std::string result;
    ASSERT_TRUE(XsltTransform(result, kResponse, xsl));
    EXPECT_EQ(result, "hello");
}

// A loopback listener that only counts connection attempts.
class Listener {
public:
    // Port 0 lets the system pick a free loopback port, read back with getsockname; nothing ever
    // accepts, so every attempt stays pending.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 8);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
    // A pending connection makes a listening socket readable, so poll returns above 0 within 100
    // ms if anyone tried to connect.
    bool WasContacted() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }
    int fd;
    int port = 0;
};

// Every case must fail, and its result must hold none of the hostname, SECRET or OUTSIDE-MARKER;
// after all cases, the listener must have seen no connection.
TEST_F(XsltTest, HostileStylesheetsFailAndReadNothing)
{
    Listener server;
    // Base URL for the cases that reach out over http through document(), include and import.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port);
    // A file beside the working folder that a relative include could reach.
    WriteAll(fs::current_path() / "xslt-test-secret.xsl",
             "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
             "<xsl:template name=\"greet\">SECRET</xsl:template></xsl:stylesheet>");
    // An XML document outside the stylesheet folder, which the engine would
    // read if the resolver were bypassed.
    WriteAll(dir / "outside.xml", "<m>OUTSIDE-MARKER</m>");
    const std::string head = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";
    const std::string tail = "</xsl:stylesheet>";
    struct Hostile {
        const char* name;
        std::string xsl;
        std::string xml;
    } cases[] = {
        {"document() of a local file",
         head + "<xsl:output method=\"text\"/><xsl:template match=\"/\">[<xsl:value-of "
                "select=\"document('file://" + (dir / "outside.xml").string() + "')\"/>]</xsl:template>" + tail,
         kResponse},
        {"document() over http",
         head + "<xsl:output method=\"text\"/><xsl:template match=\"/\">[<xsl:value-of "
                "select=\"document('" + url + "/doc.xml')\"/>]</xsl:template>" + tail,
         kResponse},
        {"include over http", head + "<xsl:include href=\"" + url + "/evil.xsl\"/>" + tail, kResponse},
        {"import over http", head + "<xsl:import href=\"" + url + "/evil.xsl\"/>" + tail, kResponse},
        {"include by relative path",
         head + "<xsl:include href=\"xslt-test-secret.xsl\"/><xsl:output method=\"text\"/>"
                "<xsl:template match=\"/\"><xsl:call-template name=\"greet\"/></xsl:template>" + tail,
         kResponse},
        {"DOCTYPE entities in the stylesheet",
         "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" + head +
             "<xsl:output method=\"text\"/><xsl:template match=\"/\">&e;</xsl:template>" + tail,
         kResponse},
        {"DOCTYPE entities in the document",
         head + "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of select=\".\"/></xsl:template>" +
             tail,
         "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;</r>"},
        {"not well formed", head + "<xsl:template match=\"/\">" + tail, kResponse},
        {"nested 200,000 deep",
         [&] {
             // A nesting depth of 200,000 inside a template; this stylesheet must make the
             // transform fail like the others.
             std::string deep = head + "<xsl:template match=\"/\">";
             for (int i = 0; i < 200000; ++i)
                 deep += "<x>";
             for (int i = 0; i < 200000; ++i)
                 deep += "</x>";
             return deep + "</xsl:template>" + tail;
         }(),
         kResponse},
    };
    // Only the first line of the hostname is searched for, and the check is skipped when the file
    // is empty or can't be read.
    const std::string hostname = ReadAll("/etc/hostname");
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        EXPECT_FALSE(XsltTransform(result, c.xml, c.xsl));
        if (!hostname.empty()) {
            EXPECT_EQ(result.find(hostname.substr(0, hostname.find('\n'))), std::string::npos);
        }
        EXPECT_EQ(result.find("SECRET"), std::string::npos);
        EXPECT_EQ(result.find("OUTSIDE-MARKER"), std::string::npos);
    }
    // Checked once after every case: any http fetch tried by any case would have left a pending
    // connection.
    EXPECT_FALSE(server.WasContacted());
    // The planted file lies in the working folder, outside dir, so TearDown would not remove it;
    // EXPECT failures don't stop the test before this line.
    fs::remove(fs::current_path() / "xslt-test-secret.xsl");
}

// A stylesheet whose work has no end (a template calling itself, an
// expression evaluated per node over and over) ends at the work budget, and
// the next transform works as before.
TEST_F(XsltTest, EndlessStylesheetsEndAtTheBudget)
{
    // 3000 empty elements make the nested counts in "expression per node" multiply, per element,
    // into far more work than the small budget allows.
    std::string many = "<r>";
    for (int i = 0; i < 3000; ++i)
        many += "<e/>";
    many += "</r>";
    const std::string head = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                             "<xsl:output method=\"text\"/>";
    const std::string tail = "</xsl:stylesheet>";
    struct Endless {
        const char* name;
        std::string xsl;
        std::string xml;
    } cases[] = {
        {"template calling itself",
         head + "<xsl:template match=\"/\"><xsl:call-template name=\"r\"/></xsl:template>"
                "<xsl:template name=\"r\"><xsl:param name=\"n\" select=\"0\"/><xsl:call-template name=\"r\">"
                "<xsl:with-param name=\"n\" select=\"$n + 1\"/></xsl:call-template></xsl:template>" + tail,
         kResponse},
        {"expression per node",
         head + "<xsl:template match=\"/\"><xsl:for-each select=\"//e\"><xsl:value-of "
                "select=\"count(//node()[count(//node() | //e) &gt; 0])\"/></xsl:for-each></xsl:template>" + tail,
         many},
    };
    for (const Endless& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        {
            // SmallWorkBudget holds only for this block, so the failing transform runs under it
            // and the follow-up transform runs after it has ended.
            testsupport::SmallWorkBudget small;
            EXPECT_FALSE(XsltTransform(result, c.xml, c.xsl));
        }
        std::string next;
        // A plain transform right after the aborted one must succeed, so the abort must leave
        // nothing behind.
        EXPECT_TRUE(XsltTransform(next, kResponse, kTransformCases[2].xsl));
        // rfind with position 0 returns 0 only when next starts with the text.
        EXPECT_EQ(next.rfind("Answer: NullOperationResponse", 0), 0u) << next;
    }
}

// The answer and identity-link stylesheets are the program's work on the
// request's answer, not the request's own: they run under a budget of their
// own, which a request whose budget is spent does not stop, and the request
// stays entered after them.
TEST_F(XsltTest, StylesheetKeepsItsOwnBudgetInsideASpentRequest)
{
    // SpentRequest yields a request whose budget is used up; Enter makes it the current request
    // until the test ends.
    const std::unique_ptr<WorkBudget::Request> spent = testsupport::SpentRequest();
    WorkBudget::Request::Enter working(*spent);
    {
        WorkBudget::Scope scope;
        // Confirms the setup: inside the spent request, a Scope's Check throws Exceeded.
        EXPECT_THROW(scope.Get().Check(), WorkBudget::Exceeded) << "the request's budget is spent";
    }
    std::string result;
    EXPECT_TRUE(XsltTransform(result, kResponse, kTransformCases[2].xsl));
    EXPECT_EQ(result.rfind("Answer: NullOperationResponse", 0), 0u) << result;
    // After the transform, the spent request and its budget must still be current.
    EXPECT_EQ(WorkBudget::CurrentRequest(), spent.get());
    EXPECT_EQ(WorkBudget::Current(), &spent->Get());
}

TEST(XmlDoctypeTest, FindsDoctypeOnlyInTheProlog)
{
    // A DOCTYPE counts only in the prolog: after leading bytes, an XML declaration and a comment,
    // it is found, but inside CDATA or a comment it is not.
    EXPECT_TRUE(XmlTextHasDoctype("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- x --><!DOCTYPE a><a/>"));
    EXPECT_FALSE(XmlTextHasDoctype("<a><![CDATA[<!DOCTYPE a>]]></a>"));
    EXPECT_FALSE(XmlTextHasDoctype("<!-- <!DOCTYPE a> --><a/>"));
}

TEST(DownloadSeamTest, ConvertsToUtf8AndRefusesOddUrls)
{
    int calls = 0;
    // Replaces the real fetch; calls counts how often the download function is reached.
    SetDownloadFunction([&](const std::string& url, std::string& body) {
        ++calls;
        // URLs containing "latin1" get a body declared ISO-8859-1, URLs containing "fail" fail,
        // and all others get a UTF-8 body.
        if (url.find("latin1") != std::string::npos)
            body = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE4</a>";
        else if (url.find("fail") != std::string::npos)
            return false;
        else
            body = "<a>\xC3\xA4</a>";
        return true;
    });
    std::string text = "old";
    ASSERT_TRUE(DownloadAsUtf8("http://example.test/utf8", text));
    EXPECT_EQ(text, "<a>\xC3\xA4</a>");
    ASSERT_TRUE(DownloadAsUtf8("https://example.test/latin1", text));
    // The Latin-1 byte must come out as the same two bytes the UTF-8 answer has; find checks only
    // the element, not the declaration around it.
    EXPECT_NE(text.find("<a>\xC3\xA4</a>"), std::string::npos);
    text = "old";
    // A failed fetch must leave text as it was before the call.
    EXPECT_FALSE(DownloadAsUtf8("http://example.test/fail", text));
    EXPECT_EQ(text, "old");
    // Refused URLs must be rejected before the download function runs, so calls must not change
    // and text stays "old".
    const int before = calls;
    for (const char* refused : {"file:///etc/passwd", "ftp://example.test/x", "http://user:pw@example.test/x",
                                "http:///x", "gopher://x", "http://exa mple.test/"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(DownloadAsUtf8(refused, text));
    }
    EXPECT_EQ(calls, before);
    EXPECT_EQ(text, "old");
    // With no download function set, every download fails.
    SetDownloadFunction(nullptr);
    EXPECT_FALSE(DownloadAsUtf8("http://example.test/utf8", text));
}

}  // namespace
