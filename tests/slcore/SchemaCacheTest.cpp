// Request validation against the shipped schemas, with xmllint on the same
// files as the oracle; the shut-in entity resolver; display documents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "libs/common/Constants.h"
#include "libs/common/XhtmlEntities.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace fs = std::filesystem;

namespace {

const std::string kSchemaDir = std::string(TESSERA_BUILD_DIR) + "/schema";

const char* const kSl12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";
const char* const kSl11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#";
const char* const kExt10 = "http://www.quillon.example/namespace/securitylayer/extension/1.0#";
const char* const kExt11 = "http://www.quillon.example/namespace/securitylayer/extension/1.1#";

// A socket listening on a free loopback port that never accepts, so that a
// fetch of a URL naming the port shows as a waiting connection; -1 when it
// could not be set up.
int ListenOnLoopback(int* port)
{
    // Every step below must succeed in order, because the port is read back only after the socket
    // is bound and listening; on any failure the socket is closed and -1 is returned.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so bind picks a free port on the loopback address; getsockname then
    // reads that port back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs len to start as the size of addr; it then holds the size actually written.
    socklen_t len = sizeof addr;
    // A client connect to a listening socket completes in its backlog of 4 without accept, so a
    // fetch shows up as a readable listening socket for poll.
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 4) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (sock >= 0)
            close(sock);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return sock;
}

// The schema file of each version, as the readers use them.
std::string SchemaOfVersion(int version)
{
    // The numbers are the version arguments given to CheckSecurityLayerVersion, so that xmllint
    // reads the same schema file as the reader of that version; any other number gives an empty
    // name.
    switch (version) {
    case 1: return "Core-1.0.3.xsd";
    case 2: return "Core.20020225.xsd";
    case 3: return "Core.20020831.xsd";
    case 4: return "Core-1.2.xsd";
    case 5: return "quillon-extension-1.0.xsd";
    case 6: return "quillon-extension-1.1.xsd";
    case 7: return "quillon-extension-1.2.xsd";
    default: return "";
    }
}

// Holds one temporary folder per test object, named with the process id so that concurrent test
// processes do not share it; the constructor creates it and the destructor removes it with all its
// files.
class ScratchDir {
public:
    ScratchDir()
    {
        // Every fixture in one process gets the same path, which is safe in sequence only because
        // the previous object's destructor removed the folder first.
        path = fs::temp_directory_path() / ("schema-test-" + std::to_string(getpid()));
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    std::string Write(const std::string& name, const std::string& text) const
    {
        const fs::path file = path / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before xmllint reads it; a second Write of the same name overwrites it.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    fs::path path;
};

// xmllint's verdict: true when the document is valid against the schema file.
bool XmllintValid(const std::string& schemaFile, const std::string& documentFile, std::string* output = nullptr)
{
    // --noout keeps xmllint from echoing the document, --nonet keeps it from loading anything over
    // the network, and 2>&1 brings its messages into the pipe so that they reach output.
    const std::string command = "xmllint --noout --nonet --schema '" + schemaFile + "' '" + documentFile + "' 2>&1";
    std::string text;
    int status = -1;
    // When popen fails, status stays -1 and the verdict is false with empty text.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        // pclose returns the exit status of the shell, which is zero only when xmllint exited with
        // zero, its code for a valid document.
        status = pclose(pipe);
    }
    if (output)
        *output = text;
    return status == 0;
}

// Builds a one-line request whose root carries the prefix sl bound to ns; rootAttributes is pasted
// straight into the start tag and so must begin with a space, e.g. " Structure=\"detached\"".
std::string Request(const char* ns, const std::string& root, const std::string& content,
                    const std::string& rootAttributes = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sl:" + root + " xmlns:sl=\"" + ns + "\"" + rootAttributes +
           ">" + content + "</sl:" + root + ">";
}

// Valid CreateXMLSignatureRequest content: KeyboxIdentifier first, then an enveloping
// DataObjectInfo whose XMLContent mixes text with an unqualified element, then TransformsInfo with
// a MimeType.
const char* const kXmlSigOk =
    "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
    "<sl:DataObjectInfo Structure=\"enveloping\"><sl:DataObject><sl:XMLContent>Ich bin <b>ein</b> Text"
    "</sl:XMLContent></sl:DataObject><sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/plain"
    "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>";

// One row of the core table: a root element, its content and extra root attributes, with the
// verdict expected from both the cache and xmllint.
struct RequestCase {
    const char* name;
    int version;  // 4 and 3 rows run once per namespace (see below)
    std::string root;
    std::string content;
    std::string rootAttributes;
    // Expected in both namespaces at once, since the test loop runs each row under version 4 and
    // version 3.
    bool valid;
};

// Rows of the Security Layer namespaces; each runs in 1.2 (version 4) and 1.1
// (version 3).
std::vector<RequestCase> CoreRows()
{
    const std::string transforms =
        "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:FinalDataMetaInfo>"
        "</sl:TransformsInfo>";
    const std::string key = "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>";
    const std::string cmsObject =
        "<sl:DataObject><sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo>"
        "<sl:Content><sl:Base64Content>SGFsbG8=</sl:Base64Content></sl:Content></sl:DataObject>";
    // Row names begin with a number shared by the rows of one root element; the invalid rows
    // change one thing each: element order, a missing child or attribute, an unknown child, or an
    // attribute value outside its allowed set.
    std::vector<RequestCase> rows = {
        {"1 valid", 0, "CreateXMLSignatureRequest", kXmlSigOk, "", true},
        {"1 DataObjectInfo first", 0, "CreateXMLSignatureRequest",
         "<sl:DataObjectInfo Structure=\"enveloping\"><sl:DataObject/>" + transforms + "</sl:DataObjectInfo>" + key,
         "", false},
        {"1 no DataObject", 0, "CreateXMLSignatureRequest",
         key + "<sl:DataObjectInfo Structure=\"enveloping\">" + transforms + "</sl:DataObjectInfo>", "", false},
        {"1 Structure missing", 0, "CreateXMLSignatureRequest",
         key + "<sl:DataObjectInfo><sl:DataObject/>" + transforms + "</sl:DataObjectInfo>", "", false},
        {"1 Structure x", 0, "CreateXMLSignatureRequest",
         key + "<sl:DataObjectInfo Structure=\"x\"><sl:DataObject/>" + transforms + "</sl:DataObjectInfo>", "", false},
        {"1 bad Base64Content", 0, "CreateXMLSignatureRequest",
         key + "<sl:DataObjectInfo Structure=\"detached\"><sl:DataObject Reference=\"#a\"><sl:Base64Content>"
               "SGFsbG8</sl:Base64Content></sl:DataObject>" + transforms + "</sl:DataObjectInfo>",
         "", false},
        {"1 with signature info and supplement", 0, "CreateXMLSignatureRequest",
         key + "<sl:DataObjectInfo Structure=\"detached\"><sl:DataObject Reference=\"http://x.test/d\"/>" +
             "<sl:TransformsInfo><dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">"
             "<dsig:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></dsig:Transforms>"
             "<sl:FinalDataMetaInfo><sl:MimeType>text/xml</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo>"
             "<sl:Supplement><sl:Content Reference=\"http://x.test/s\"><sl:LocRefContent>http://x.test/s"
             "</sl:LocRefContent></sl:Content></sl:Supplement></sl:DataObjectInfo>"
             "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><doc/></sl:XMLContent>"
             "</sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">/doc</sl:SignatureLocation>"
             "</sl:SignatureInfo>",
         "", true},
        {"2 valid", 0, "CreateCMSSignatureRequest", key + cmsObject, " Structure=\"detached\"", true},
        {"2 no DataObject", 0, "CreateCMSSignatureRequest", key, " Structure=\"detached\"", false},
        {"2 unknown child", 0, "CreateCMSSignatureRequest", key + cmsObject + "<sl:Extra/>",
         " Structure=\"detached\"", false},
        {"11 empty", 0, "InfoboxAvailableRequest", "", "", true},
        {"11 with a child", 0, "InfoboxAvailableRequest", "<sl:InfoboxIdentifier>x</sl:InfoboxIdentifier>", "",
         false},
        {"12 valid", 0, "InfoboxCreateRequest",
         "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier><sl:InfoboxType>BinaryFile</sl:InfoboxType>"
         "<sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>",
         "", true},
        {"12 parameters first", 0, "InfoboxCreateRequest",
         "<sl:InfoboxType>BinaryFile</sl:InfoboxType><sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>"
         "<sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>",
         "", false},
        {"12 no InfoboxIdentifier", 0, "InfoboxCreateRequest",
         "<sl:InfoboxType>BinaryFile</sl:InfoboxType><sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>", "",
         false},
        {"13 valid", 0, "InfoboxDeleteRequest", "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", true},
        {"13 parameters first", 0, "InfoboxDeleteRequest",
         "<sl:BoxSpecificParameters/><sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", false},
        {"13 no InfoboxIdentifier", 0, "InfoboxDeleteRequest", "", "", false},
        {"14 valid", 0, "InfoboxReadRequest",
         "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier><sl:BinaryFileParameters ContentIsXMLEntity=\"TRUE\"/>",
         "", true},
        {"14 assoc", 0, "InfoboxReadRequest",
         "<sl:InfoboxIdentifier>Certificates</sl:InfoboxIdentifier><sl:AssocArrayParameters>"
         "<sl:ReadValue Key=\"SecureSignatureKeypair\"/></sl:AssocArrayParameters>",
         "", true},
        {"14 parameters first", 0, "InfoboxReadRequest",
         "<sl:BinaryFileParameters/><sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", false},
        {"14 no InfoboxIdentifier", 0, "InfoboxReadRequest", "<sl:BinaryFileParameters/>", "", false},
        {"15 card channel script", 0, "InfoboxUpdateRequest",
         "<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier><sl:BinaryFileParameters><sl:XMLContent>"
         "<Script xmlns=\"" + std::string(kExt10) + "\"><CommandAPDU sequence=\"1\" of=\"1\">00A4040000"
         "</CommandAPDU></Script></sl:XMLContent></sl:BinaryFileParameters>",
         "", true},
        {"15 parameters first", 0, "InfoboxUpdateRequest",
         "<sl:BinaryFileParameters><sl:Base64Content>AA==</sl:Base64Content></sl:BinaryFileParameters>"
         "<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier>",
         "", false},
        {"15 no InfoboxIdentifier", 0, "InfoboxUpdateRequest",
         "<sl:BinaryFileParameters><sl:Base64Content>AA==</sl:Base64Content></sl:BinaryFileParameters>", "", false},
        {"0 unknown root", 0, "FrobnicateRequest", "", "", false},
        {"duplicate attribute", 0, "CreateCMSSignatureRequest", key + cmsObject,
         " Structure=\"detached\" Structure=\"detached\"", false},
        {"xsi:schemaLocation ignored", 0, "InfoboxAvailableRequest", "", "", true},
    };
    // These eight roots are expected to take any child elements, text and root attributes in both
    // namespaces, so each gets one row with foreign content and an unknown attribute.
    for (const char* kind : {"VerifyXMLSignatureRequest", "VerifyCMSSignatureRequest", "EncryptXMLRequest",
                             "EncryptCMSRequest", "DecryptXMLRequest", "DecryptCMSRequest", "CreateHashRequest",
                             "VerifyHashRequest"})
        rows.push_back({"3-10 any content", 0, kind, "<anything><at all='1'/></anything>text", " foo=\"bar\"", true});
    return rows;
}

class SchemaCacheTest : public ::testing::Test {
protected:
    // One cache serves the whole suite, because Initialize loads every schema from the folder;
    // tests therefore share its readers and must leave them usable for the next validation.
    static void SetUpTestSuite()
    {
        cache = new SchemaCache();
        cache->Initialize(kSchemaDir);
    }
    static void TearDownTestSuite()
    {
        // Reset to null so that a later suite in the same process does not see a deleted cache.
        delete cache;
        cache = nullptr;
    }

    // Our verdict and xmllint's on the same text and schema file.
    void ExpectVerdict(const std::string& name, int version, const std::string& xml, bool valid, bool oracle = true)
    {
        // Tags every failure in this call with the row name and the version, since one row runs
        // under several versions.
        SCOPED_TRACE(name + " (version " + std::to_string(version) + ")");
        EXPECT_EQ(cache->CheckSecurityLayerVersion(version, xml), valid) << xml;
        // With oracle false only the cache's verdict is checked, and no file is written.
        if (!oracle)
            return;
        // Each call writes the same file name, so xmllint always reads the document of this call.
        const std::string file = scratch.Write("request.xml", xml);
        std::string lint;
        // xmllint validates against the file SchemaOfVersion names for the same version, and its
        // messages are attached to a failure.
        EXPECT_EQ(XmllintValid(kSchemaDir + "/" + SchemaOfVersion(version), file, &lint), valid) << lint;
    }

    // Shared by all tests of the suite; scratch, in contrast, is new in each test object.
    static SchemaCache* cache;
    ScratchDir scratch;
};

SchemaCache* SchemaCacheTest::cache = nullptr;

TEST_F(SchemaCacheTest, RequestTableAgreesWithXmllint)
{
    for (const RequestCase& row : CoreRows()) {
        // Each row runs twice with the same expected verdict: version 4 with the 1.2 namespace and
        // version 3 with the 1.1 namespace.
        for (const auto& [version, ns] : {std::pair<int, const char*>{4, kSl12}, {3, kSl11}}) {
            std::string attributes = row.rootAttributes;
            // Only this row gets a schemaLocation hint naming a loopback URL; it stays valid
            // because the schema in use comes from the folder, not from the hint.
            if (std::string(row.name) == "xsi:schemaLocation ignored")
                attributes += " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
                              std::string(ns) + " http://127.0.0.1:9/evil.xsd\"";
            ExpectVerdict(row.name, version, Request(ns, row.root, row.content, attributes), row.valid);
        }
    }
}

TEST_F(SchemaCacheTest, ExtensionRequestsAgreeWithXmllint)
{
    // Sequence numbers run 1 then 3 while of says 2, and the row still expects valid, so neither
    // schema relates sequence to of.
    const std::string script =
        "<slext:Script><slext:Reset cold=\"TRUE\"/><slext:CommandAPDU sequence=\"1\" of=\"2\" expectedSW=\"9000\">"
        "00A4040000</slext:CommandAPDU><slext:CommandAPDU sequence=\"3\" of=\"2\">00B0000000</slext:CommandAPDU>"
        "</slext:Script>";
    struct Row {
        const char* name;
        std::string root;
        std::string content;
        bool valid;
    } rows[] = {
        {"20 actions", "CardManagementRequest",
         "<slext:CardAction Action=\"RenamePIN\" ApplicationIdentifier=\"SecureSignatureApplication\"/>"
         "<slext:CardAction Action=\"ActivatePIN\">Hinweis</slext:CardAction><slext:ReadAllPINs/>",
         true},
        {"20 CardAction without Action", "CardManagementRequest", "<slext:CardAction Name=\"x\"/>", false},
        {"21 script with a gap", "CardChannelRequest", script, true},
        {"21 sequence 0", "CardChannelRequest",
         "<slext:Script><slext:CommandAPDU sequence=\"0\" of=\"1\">00</slext:CommandAPDU></slext:Script>", true},
        {"21 no Script", "CardChannelRequest", "", false},
        {"21 CommandAPDU without sequence", "CardChannelRequest",
         "<slext:Script><slext:CommandAPDU of=\"1\">00</slext:CommandAPDU></slext:Script>", false},
        {"21 unknown element in Script", "CardChannelRequest",
         "<slext:Script><slext:Foo/><slext:CommandAPDU sequence=\"1\" of=\"1\">00</slext:CommandAPDU></slext:Script>",
         false},
        {"3 in an extension namespace", "VerifyXMLSignatureRequest", "", false},
    };
    for (const Row& row : rows) {
        // Every row runs in both extension namespaces, version 5 with extension 1.0 and version 6
        // with extension 1.1, under the prefix slext.
        for (const auto& [version, ns] : {std::pair<int, const char*>{5, kExt10}, {6, kExt11}}) {
            const std::string xml = "<slext:" + row.root + " xmlns:slext=\"" + ns + "\">" + row.content + "</slext:" +
                                    row.root + ">";
            ExpectVerdict(row.name, version, xml, row.valid);
        }
    }
    // The extension requests do not exist in the 1.2 namespace.
    ExpectVerdict("20 in the 1.2 namespace", 4,
                  Request(kSl12, "CardManagementRequest", "<sl:CardAction Action=\"ChangePIN\"/>"), false);
}

// Long Base64 content is validated by its length modulo four and its last
// group (ShortenBase64Content): every verdict stays the one of the whole text,
// xmllint's on the whole request. Rows of valid and invalid ends, white space,
// other characters, a text that only looks like the content, the element in
// another place of the request.
TEST_F(SchemaCacheTest, LongBase64ContentKeepsItsVerdict)
{
    // Longer than kShortenedBase64From by 5 characters; together with the ends below, a row's text
    // is whole groups of four or not by the number of characters it adds.
    const std::string body(kShortenedBase64From + 5, 'Q');
    // Wraps text in an enveloping DataObject inside an element name with optional attributes, so
    // that a test can move the long text to another element.
    auto content = [&](const std::string& text, const std::string& name = "sl:Base64Content",
                       const std::string& attributes = "") {
        return "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
               "<sl:DataObjectInfo Structure=\"enveloping\"><sl:DataObject><" + name + attributes + ">" + text +
               "</" + name + "></sl:DataObject><sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/plain"
               "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>";
    };
    // body has 5 characters past a multiple of four: each end makes it a
    // whole number of groups or not.
    struct Row {
        const char* name;
        std::string text;
        bool valid;
        bool shortened;
    } rows[] = {
        {"groups of four", body + "AAA", true, true},
        {"one '=' after a valid third", body + "AE=", true, true},
        {"two '=' after a valid second", body.substr(1) + "AA==", true, true},
        {"'=' after a character with bits left", body + "AB=", false, true},
        {"'==' after a character with bits left", body.substr(1) + "AB==", false, true},
        {"a character short", body + "AA", false, true},
        {"a character over", body + "AAAA", false, true},
        {"three '='", body.substr(1) + "A===", false, false},
        {"'=' inside", "AB=C" + body + "AAA", false, false},
        {"a line break inside", body.substr(0, 1000) + "\n" + body.substr(1000) + "AAA", true, false},
        {"a character not of Base64", body + "AA*", false, false},
        {"a short text", "QUFB", true, false},
    };
    for (const Row& row : rows) {
        const std::string xml = Request(kSl12, "CreateXMLSignatureRequest", content(row.text));
        std::string shortened;
        // Whether the request was shortened at all, as each row expects.
        EXPECT_EQ(ShortenBase64Content(xml, shortened), row.shortened) << row.name;
        if (row.shortened) {
            // A shortened request must have lost the long body, leaving well under 1000 bytes.
            EXPECT_LT(shortened.size(), 1000u) << row.name;
        }
        // The cache sees the whole request, and its verdict must match xmllint's on the same whole
        // file.
        ExpectVerdict(row.name, 4, xml, row.valid);
    }
    // The same long text where it is no Base64 content: a string of another
    // element, inside a comment, with an attribute value that holds '>', an
    // end tag of another name, an empty element before it.
    const std::string odd = body + "AB=";
    struct Other {
        const char* name;
        std::string xml;
        bool valid;
    } others[] = {
        {"a MimeType", Request(kSl12, "CreateXMLSignatureRequest",
                               content("QUFB").replace(content("QUFB").find("text/plain"), 10, odd)),
         true},
        {"a comment", Request(kSl12, "CreateXMLSignatureRequest",
                              content("QUFB<!--<sl:Base64Content>" + odd + "</sl:Base64Content>-->")),
         true},
        {"'>' in an attribute", Request(kSl12, "CreateXMLSignatureRequest",
                                        content(odd, "sl:Base64Content", " a=\"x>\"")),
         false},
        {"another end tag", Request(kSl12, "CreateXMLSignatureRequest",
                                    content(odd + "</sl:Base64Contents><sl:Base64Content>QUFB")),
         false},
        {"an empty element before", Request(kSl12, "CreateXMLSignatureRequest",
                                            content("<sl:Base64Content/>" + body + "AAA", "sl:XMLContent")),
         true},
    };
    for (const Other& row : others)
        ExpectVerdict(row.name, 4, row.xml, row.valid);
}

TEST_F(SchemaCacheTest, DoctypeIsRefusedAndNothingExpands)
{
    // Each entity repeats the one before ten times, so &c; would expand to 10 × 10 × 10 = 1000
    // characters; the doctype alone is enough to refuse the request.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE sl:InfoboxAvailableRequest [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<sl:InfoboxAvailableRequest xmlns:sl=\"" + std::string(kSl12) + "\">&c;</sl:InfoboxAvailableRequest>";
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, bomb));
    // A doctype naming an external DTD on a loopback URL is refused as well.
    const std::string external =
        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><sl:InfoboxAvailableRequest xmlns:sl=\"" +
        std::string(kSl12) + "\"/>";
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, external));
    // The reader is usable after a refused document.
    EXPECT_TRUE(cache->CheckSecurityLayerVersion(4, Request(kSl12, "InfoboxAvailableRequest", "")));
}

TEST_F(SchemaCacheTest, SchemaLocationHintIsNeverFetched)
{
    int port = 0;
    const int sock = ListenOnLoopback(&port);
    ASSERT_GE(sock, 0);
    // The hint names a schema file at a listening loopback port that never accepts, so any fetch
    // of it would leave a connection waiting there.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Core-1.2.xsd";
    const std::string hint = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
                             std::string(kSl12) + " " + url + "\"";
    // The hint does not stop a valid request from passing.
    EXPECT_TRUE(cache->CheckSecurityLayerVersion(4, Request(kSl12, "InfoboxAvailableRequest", "", hint)));
    // An unknown child still fails, so the schema in force is the one from the folder, not one
    // fetched from the hint.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, Request(kSl12, "InfoboxAvailableRequest", "<sl:x/>", hint)));
    pollfd p{sock, POLLIN, 0};
    // A listening socket turns readable when a connection waits in its backlog, so zero ready
    // descriptors after 200 ms means nothing connected.
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the schema hint was fetched";
    close(sock);
}

// Everything the default logger wrote into the files of folder.
std::string LoggedText(const fs::path& folder)
{
    // Files are joined in directory order, which is unspecified, so callers only search the text.
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

TEST_F(SchemaCacheTest, VersionsAndCountsBehave)
{
    const fs::path logs = scratch.path / "logs";
    fs::create_directories(logs);
    // All logging of this test goes into one file in a fresh folder, so the texts searched below
    // come from this test alone.
    Logger::getHandle()->Open((logs / "schema.log").string());
    Logger::getHandle()->enabled = true;
    Logger::getHandle()->level = 4;
    const std::string valid12 = Request(kSl12, "InfoboxAvailableRequest", "");
    // A 1.2 request against the 2002-08-31 reader is invalid.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(3, valid12));
    // Versions outside 1 to 7 have no reader; the log line checked below records the unknown
    // version.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(0, valid12));
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(8, valid12));
    // Not well formed: a fatal error.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, "<sl:InfoboxAvailableRequest xmlns:sl=\"x\">"));
    // An unclosed root element is not well formed, which the error handler counts as a fatal
    // error.
    EXPECT_GT(cache->ErrorHandler()->fatalErrorCount, 0);
    // The counts of one validation do not leak into the next.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, Request(kSl12, "InfoboxAvailableRequest", "<sl:a/><sl:b/>")));
    EXPECT_GT(cache->ErrorHandler()->errorCount, 0);
    EXPECT_TRUE(cache->CheckSecurityLayerVersion(4, valid12));
    // The valid check that follows must reset both counts to zero, or a single earlier failure
    // would still show here.
    EXPECT_EQ(cache->ErrorHandler()->errorCount, 0);
    EXPECT_EQ(cache->ErrorHandler()->fatalErrorCount, 0);
    // The logger is destroyed before its files are read, so the searches below see what it wrote.
    Logger::getHandle()->Destroy();

    const std::string logged = LoggedText(logs);
    EXPECT_NE(logged.find("Unknown SecurityLayerVersion return false"), std::string::npos);
    EXPECT_NE(logged.find("SAX-FATAL-Error: "), std::string::npos);
    const size_t saxError = logged.find("SAX-Error: ");
    ASSERT_NE(saxError, std::string::npos) << logged;
    const std::string line = logged.substr(saxError, logged.find('\n', saxError) - saxError);
    EXPECT_NE(line.find("; Line: 1; Column Number: "), std::string::npos) << line;
    EXPECT_NE(logged.find("SchemaCache::checkWithParser error occured, returns false"), std::string::npos);
    EXPECT_NE(logged.find("SchemaCache::checkWithParser returns true"), std::string::npos);
}

TEST_F(SchemaCacheTest, ErrorDocumentsOfEveryVersionValidate)
{
    // Each version from 0 to 7 gets an error response whose message holds '<', '&' and '>', which
    // DoErrorResponse must escape for the document to be well formed.
    for (int version = 0; version <= 7; ++version) {
        SCOPED_TRACE(version);
        const std::string doc = DoErrorResponse(version, 3002, "Fehler <&> beim Validieren");
        const std::string ns = GetSecurityLayerNamespace(version, ErrorResponseType);
        // The reader is chosen by the namespace of the response: 20020225 gives version 2,
        // extension 1.0 version 5, extension 1.1 version 6, and any other namespace version 4.
        int readerVersion = 4;
        if (ns == "http://www.buergerkarte.at/namespaces/securitylayer/20020225#")
            readerVersion = 2;
        else if (ns == kExt10)
            readerVersion = 5;
        else if (ns == kExt11)
            readerVersion = 6;
        ExpectVerdict("error document", readerVersion, doc, true);
    }
}

TEST_F(SchemaCacheTest, EverySchemaCompilesUnderXmllint)
{
    // The empty document matches no root of any schema, so every schema is expected to reject it.
    const std::string empty = scratch.Write("empty.xml", "<nothing/>");
    for (const char* file : SchemaCache::kSchemaFiles) {
        SCOPED_TRACE(file);
        std::string output;
        // The verdict is discarded; only xmllint's messages tell whether the schema compiled.
        XmllintValid(kSchemaDir + "/" + file, empty, &output);
        // The document is invalid; the schema itself must have compiled.
        EXPECT_NE(output.find("fails to validate"), std::string::npos) << output;
        EXPECT_EQ(output.find("failed to compile"), std::string::npos) << output;
    }
}

TEST_F(SchemaCacheTest, DisplayDocumentsAgreeWithXmllint)
{
    // The head and body wrap every row, so each row differs only in the body's content.
    const std::string head = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body>";
    const std::string tail = "</body></html>";
    struct Row {
        const char* name;
        std::string body;
        bool valid;
    } rows[] = {
        {"text", "<h1>Vertrag</h1><p class=\"x\" style=\"color:red\">Ich <b>stimme</b> zu.<br/></p>", true},
        {"table", "<table border=\"1\"><tr><th>a</th><td colspan=\"2\">b</td></tr></table>", true},
        {"list", "<ul><li>eins</li><li>zwei</li></ul>", true},
        {"image", "<p><img src=\"bild.png\" alt=\"Bild\" width=\"10\"/></p>", true},
        {"script", "<script>alert(1)</script>", false},
        {"onclick", "<p onclick=\"alert(1)\">x</p>", false},
        {"iframe", "<iframe src=\"http://x.test/\"></iframe>", false},
        {"form", "<form action=\"http://x.test/\"><input name=\"a\"/></form>", false},
        {"object", "<object data=\"x\"/>", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string doc = head + row.body + tail;
        // CheckXHtml and xmllint against slxhtml.xsd must both give the row's verdict.
        EXPECT_EQ(cache->CheckXHtml(doc), row.valid);
        EXPECT_EQ(XmllintValid(kSchemaDir + "/slxhtml.xsd", scratch.Write("display.xml", doc)), row.valid);
    }
}

// A display document may name a known W3C doctype, as the viewer shows it;
// one that declares anything of its own or names another document type is
// refused, and nothing either names is fetched: the loopback server named by
// the identifiers is never connected to. A request names no doctype at all.
TEST_F(SchemaCacheTest, DisplayDocumentsMayNameOnlyAKnownDoctype)
{
    int port = 0;
    const int sock = ListenOnLoopback(&port);
    ASSERT_GE(sock, 0);
    // Any fetch of this URL would leave a connection at the listening socket.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/eigen.dtd";
    // A real DTD file, so a fetch through a file URL would find something to read.
    const std::string file = scratch.Write("eigen.dtd", "<!ENTITY name 'Fremd'>");

    // strict lacks its closing '>', so rows either close it or add an internal subset before "]>".
    const std::string strict =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"";
    const std::string letter =
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Brief</title></head><body><p>Sehr geehrte "
        "Frau M\xc3\xbcller,</p></body></html>";
    struct Row {
        const char* name;
        std::string doctype;
        bool valid;
    } rows[] = {
        {"XHTML 1.0 Strict", strict + ">\n", true},
        {"XHTML 1.0 Transitional",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
         true},
        {"XHTML 1.1", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">", true},
        {"HTML 4.01 system identifier only", "<!DOCTYPE html SYSTEM \"http://www.w3.org/TR/html4/strict.dtd\">",
         true},
        {"no identifiers", "<!DOCTYPE html>", true},
        {"an entity of its own", strict + " [<!ENTITY name \"Fremd\">]>", false},
        {"a default attribute", strict + " [<!ATTLIST p class CDATA \"klein\">]>", false},
        {"a comment in its subset", strict + " [<!-- x -->]>", false},
        {"a notation", strict + " [<!NOTATION n SYSTEM \"n\">]>", false},
        {"a parameter entity at the server", strict + " [<!ENTITY % e SYSTEM \"" + url + "\"> %e;]>", false},
        {"an external entity in a file", strict + " [<!ENTITY e SYSTEM \"file://" + file + "\">]>", false},
        {"a system identifier at the server", "<!DOCTYPE html SYSTEM \"" + url + "\">", false},
        {"a system identifier of a file", "<!DOCTYPE html SYSTEM \"file://" + file + "\">", false},
        {"an unknown public identifier",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML Basic 1.1//EN\" "
         "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">",
         false},
        {"a known public identifier, an unknown system identifier",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"" + url + "\">", false},
        {"another element", "<!DOCTYPE body PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row puts its doctype between the XML declaration and the same letter.
        const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + row.doctype + letter;
        EXPECT_EQ(cache->CheckXHtml(doc), row.valid);
        // What passes is valid for xmllint too (which reads no DTD either).
        if (row.valid) {
            EXPECT_TRUE(XmllintValid(kSchemaDir + "/slxhtml.xsd", scratch.Write("display.xml", doc)));
        }
        // The reader validates on after a refused document.
        EXPECT_TRUE(cache->CheckXHtml(letter));
    }
    // A known doctype makes an invalid display document no more valid.
    EXPECT_FALSE(cache->CheckXHtml(strict + ">" + "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                                                  "<script>alert(1)</script></body></html>"));
    // Requests name no doctype, not even a known one.
    EXPECT_FALSE(cache->CheckSecurityLayerVersion(4, strict + ">" + Request(kSl12, "InfoboxAvailableRequest", "")));
    // Nothing connected: a fetch would have been made during the checks.
    pollfd p{sock, POLLIN, 0};
    // A connect to the loopback socket finishes before the check that made it returns, so a
    // timeout of zero is enough here.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an identifier was fetched";
    close(sock);
}

// The named entities of the known W3C doctypes (the XHTML sets: lat1,
// special, symbol) are read from the program's own table; a name they do
// not define, or one without such a doctype, is refused as before. Nothing
// is fetched.
TEST_F(SchemaCacheTest, DisplayDocumentsReadTheEntitiesOfAKnownDoctype)
{
    const std::string strict = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                               "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";
    const std::string transitional = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                                     "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
    // Wraps text in a minimal valid document, so a row's verdict depends only on its doctype and
    // the entities in text.
    const auto policy = [](const std::string& text) {
        return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Polizze</title></head><body><p>" + text +
               "</p></body></html>";
    };
    struct Row {
        const char* name;
        std::string doc;
        bool valid;
    } rows[] = {
        {"a dash, Strict", strict + policy("1&ndash;3"), true},
        {"lat1, special and symbol, Transitional", transitional + policy("&nbsp;&auml;&euro;&OElig;&alpha;&hearts;&rArr;"),
         true},
        {"in an attribute", strict + policy("<span title=\"&sect; 3\">&sect; 3</span>"), true},
        {"XML's own", strict + policy("&amp;&lt;&gt;&quot;&apos;"), true},
        {"a name no set defines", strict + policy("&ndashx;"), false},
        {"a name of HTML 5 alone", strict + policy("&Tab;"), false},
        {"names are compared with case", strict + policy("&NDASH;"), false},
        {"no doctype", policy("1&ndash;3"), false},
        {"a doctype without a public identifier", "<!DOCTYPE html>\n" + policy("1&ndash;3"), false},
        {"in a comment the text stays a comment", strict + policy("<!-- &bogus; -->x"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cache->CheckXHtml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + row.doc), row.valid);
    }
    // The table holds the 253 names of the three sets, with the characters
    // the view's parser reads them as.
    EXPECT_EQ(XhtmlEntityCount(), 253u);
    // Each known name maps to its code point; HTML 5 only names and names no set defines give 0.
    for (const auto& [name, codePoint] : std::vector<std::pair<std::string, unsigned>>{
             {"nbsp", 0xA0}, {"yuml", 0xFF}, {"ndash", 0x2013}, {"euro", 0x20AC}, {"apos", 0x27}, {"diams", 0x2666},
             {"thetasym", 0x3D1}, {"rang", 0x27E9}, {"Tab", 0}, {"", 0}, {"zzzz", 0}})
        EXPECT_EQ(XhtmlEntityCodePoint(name), codePoint) << name;
}

TEST(SchemaResolverTest, ResolvesOnlyFilesOfTheFolder)
{
    int downloads = 0;
    // The stub counts each download and would return a document, so a count above zero at the end
    // means the resolver fetched something.
    SetDownloadFunction([&](const std::string&, std::string& body) {
        ++downloads;
        body = "<x/>";
        return true;
    });
    // Xerces must be initialized before the resolver creates input sources and terminated only
    // after they are deleted.
    xercesc::XMLPlatformUtils::Initialize();
    MyEntityResolver resolver(kSchemaDir);
    resolver.logging = false;
    // A URL whose last component names a file of the folder maps to that file in kSchemaDir.
    EXPECT_EQ(resolver.LocalPathFor("http://www.buergerkarte.at/namespaces/Core-1.2.xsd"),
              kSchemaDir + "/Core-1.2.xsd");
    struct Row {
        const char* id;
        bool local;
    } rows[] = {
        {"http://www.buergerkarte.at/namespaces/Core-1.2.xsd", true},
        {"xmldsig-core-schema.xsd", true},
        {"http://example.test/unknown.xsd", false},
        {"file:///etc/passwd", false},
        {"../x", false},
        {"http://example.test/dir/", false},
        {"..", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const std::string ascii = row.id;
        // Widening one char to one char16_t is correct only for ASCII, which every identifier here
        // is.
        const std::u16string id(ascii.begin(), ascii.end());
        const int refusedBefore = resolver.refusedCount;
        // Even a refused identifier yields a non-null source, which this test owns and deletes.
        xercesc::InputSource* source = resolver.resolveEntity(nullptr, id.c_str());
        ASSERT_NE(source, nullptr);  // never handed back to the parser
        // A refusal raises refusedCount by one, so the count is unchanged exactly for the local
        // rows.
        EXPECT_EQ(resolver.refusedCount == refusedBefore, row.local);
        delete source;
    }
    EXPECT_EQ(downloads, 0);
    // Removes the stub so that later tests do not run with it.
    SetDownloadFunction(nullptr);
    xercesc::XMLPlatformUtils::Terminate();
}

}  // namespace
