// The XML signature command run in-process against the virtual card, the
// secure viewer worked by the dialog driver: while the viewer is open every
// part it shows is fetched over loopback HTTP from the local server, and each
// must be the bytes that its reference digested (the SHA-256 digest written
// into the signature) and, where the test knows them, the expected bytes; a
// part the view cannot display is shown as a notice that names that digest.
// The viewer's store holds exactly the digested bytes of every part.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/SecureViewerXMLDSIG.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/CardReqSupport.h"
#include "tests/token/Documents.h"
#include "tests/token/SiteDocuments.h"
#include "tests/token/StyleSources.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/ViewerPageServer.h"
#include "xmlsig/filigree.h"

using namespace Quillon;
using testsupport::Click;
using testsupport::Work;

namespace {

const std::string kSl12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";

std::string B64(const std::string& bytes)
{
    std::string out;
    Base64Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()), out);
    return out;
}

using viewertest::Sha256Base64;

// Lower-case hexadecimal of the bytes that Base64 text stands for.
std::string Hex(const std::string& base64)
{
    std::vector<unsigned char> bytes;
    Base64Decode(base64, bytes);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string DataObjectInfo(const std::string& structure, const std::string& dataObject, const std::string& mime,
                           const std::string& transforms = "")
{
    return "<sl:DataObjectInfo Structure='" + structure + "'>" + dataObject + "<sl:TransformsInfo>" + transforms +
           "<sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:FinalDataMetaInfo>"
           "</sl:TransformsInfo></sl:DataObjectInfo>";
}

// The digest value of the dsig:Reference with the Id, "" when there is none.
std::string DigestOf(const std::string& response, const std::string& id)
{
    const size_t start = response.find("<dsig:Reference Id=\"" + id + "\"");
    if (start == std::string::npos)
        return std::string();
    const std::string open = "<dsig:DigestValue>";
    const size_t value = response.find(open, start);
    const size_t end = response.find("</dsig:DigestValue>", value);
    if (value == std::string::npos || end == std::string::npos)
        return std::string();
    return response.substr(value + open.size(), end - value - open.size());
}

// Lets the toolkit work until ready holds or the scaled deadline passed.
bool PumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return testsupport::WaitUntil(ready, limit, [] {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

// The replies to urls, fetched off the GUI thread while the toolkit keeps
// working; none when the fetches did not end in time.
std::vector<servertest::HttpReply> FetchWhilePumping(const std::vector<std::string>& urls)
{
    auto replies = std::async(std::launch::async, [urls] {
        std::vector<servertest::HttpReply> out;
        for (const std::string& url : urls)
            out.push_back(servertest::HttpRequest(url));
        return out;
    });
    if (!PumpUntil([&] { return replies.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        return {};
    return replies.get();
}

class XmlSignatureViewer : public cardreq::CardFixture {
protected:
    static void SetUpTestSuite()
    {
        // The signature library starts with the program; here with the suite.
        ASSERT_EQ(XMLDSIG2_Initialize(), 0);
        events = std::make_unique<servertest::EventRecorder>();
        server = viewertest::StartPageServer(events.get());
        ASSERT_TRUE(server);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        events.reset();
        XMLDSIG2_Deinitialize();
    }

    // The processing loop's order for an allowed request.
    bool Run(const std::string& xml, RequestData& data)
    {
        data.kind = CreateXMLSignatureRequest;
        data.version = SL_VERSION_12;
        data.xmlRequest = xml;
        data.dataUrl = "https://shop.example.org/signieren";
        std::unique_ptr<iSecurityLayerCommand> command(_CommandFactory(CreateXMLSignatureRequest));
        EXPECT_NE(command, nullptr);
        bool ok = command && LoadCardModuleForRequest();
        ok = ok && command->Init(0, &data) && command->Parse();
        if (ok)
            TryInitP11SelectSlotOpenSessionWithoutUserInteraction(command->AllowEmptyCards());
        ok = ok && command->Check() && command->Confirm(INTERACTION_NONE) && command->Work();
        if (command)
            command->Release();
        command.reset();
        ReleaseCardResources();
        return ok;
    }

    static std::unique_ptr<servertest::EventRecorder> events;
    static std::unique_ptr<WebServer> server;
};

std::unique_ptr<servertest::EventRecorder> XmlSignatureViewer::events;
std::unique_ptr<WebServer> XmlSignatureViewer::server;

TEST_F(XmlSignatureViewer, EveryPartIsTheBytesItsReferenceDigested)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const std::string xhtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head>"
                              "<body><p>Vertrag \xc3\xbc</p></body></html>";
    const std::string dsigTransforms = "<dsig:Transforms xmlns:dsig='" + kDsig + "'>";
    const std::string stylesheet =
        "<dsig:Transform Algorithm='http://www.w3.org/TR/1999/REC-xslt-19991116'><xsl:stylesheet version='1.0' "
        "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:output method='text'/><xsl:template match='/'>"
        "Betrag <xsl:value-of select='/antrag/betrag'/></xsl:template></xsl:stylesheet></dsig:Transform>";
    struct Part {
        const char* what;
        std::string dataObjectInfo;
        std::string expected;  // "" where only the digest tells
        bool notice = false;   // shown as the notice of a part the view cannot display
        std::string page{};    // what the page made of the part holds; "" when it is served as it is
    } parts[] = {
        {"enveloping Base64", DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + B64("Hallo Welt!\n") +
                                                               "</sl:Base64Content></sl:DataObject>", "text/plain"),
         "Hallo Welt!\n"},
        {"enveloping XML", DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent><doc xmlns='urn:t'>Gr\xc3\xbc"
                                                        "\xc3\x9f" "e</doc></sl:XMLContent></sl:DataObject>",
                                          "application/xml"),
         "", false, "Dieser Teil ist ein XML-Dokument und wird mit seinem ganzen Markup angezeigt"},
        {"detached form data", DataObjectInfo("detached", "<sl:DataObject Reference='formdata:feld'/>", "text/plain"),
         "Formulardaten \xc3\xa4"},
        {"form data through a stylesheet",
         DataObjectInfo("detached", "<sl:DataObject Reference='formdata:antrag'/>", "text/plain",
                        dsigTransforms + stylesheet + "</dsig:Transforms>"),
         "Betrag 42"},
        {"detached with its content",
         DataObjectInfo("detached", "<sl:DataObject Reference='http://nirgends.invalid/x'><sl:Base64Content>" +
                                        B64(std::string("mit\0Null", 8)) + "</sl:Base64Content></sl:DataObject>",
                        "application/octet-stream"),
         std::string("mit\0Null", 8), true},
        {"XHTML", DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + B64(xhtml) +
                                                   "</sl:Base64Content></sl:DataObject>", "application/xhtml+xml"),
         xhtml, false, "<head><title>t</title></head><body><p>Vertrag \xc3\xbc</p></body></html>"},
    };
    std::string body;
    for (const Part& p : parts)
        body += p.dataObjectInfo;
    const std::string xml = "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + kSl12 +
                            "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
                            "</sl:CreateXMLSignatureRequest>";

    RequestData data;
    const std::string feld = "Formulardaten \xc3\xa4";
    const std::string antrag = "<antrag><betrag>42</betrag></antrag>";
    data.formParameters["feld"].data.assign(feld.begin(), feld.end());
    data.formParameters["antrag"].data.assign(antrag.begin(), antrag.end());

    std::vector<std::string> urls;
    std::vector<servertest::HttpReply> fetched;
    std::vector<std::string> stored;
    testsupport::DialogStep step = Work<SecureViewerXMLDSIG>(
        [&](SecureViewerXMLDSIG* viewer) {
            urls = viewer->partUrls;
            auto* store = SecureViewerDataStore::getHandle();
            for (size_t i = 0; i < urls.size(); ++i) {
                const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), static_cast<int>(i));
                stored.push_back(answer.body ? std::string(answer.body->begin(), answer.body->end()) : "<none>");
            }
            fetched = FetchWhilePumping(urls);
            Click(viewer->signButton);
            return wxID_NONE;
        },
        "secure viewer");
    step.waitLoaded = SecureViewer::ID_WEBVIEW;
    bool ok = false;
    DRIVE_DIALOGS(ok = Run(xml, data), step);
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;

    const size_t count = sizeof(parts) / sizeof(parts[0]);
    ASSERT_EQ(urls.size(), count);
    ASSERT_EQ(fetched.size(), count);
    ASSERT_EQ(stored.size(), count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(parts[i].what);
        EXPECT_NE(urls[i].find("/secureviewer/"), std::string::npos) << urls[i];
        ASSERT_TRUE(fetched[i].ok);
        EXPECT_EQ(fetched[i].status, 200);
        const std::string digest = DigestOf(data.response, "reference-1-" + std::to_string(i + 1));
        ASSERT_FALSE(digest.empty()) << data.response;
        EXPECT_EQ(Sha256Base64(stored[i]), digest);
        if (!parts[i].expected.empty()) {
            EXPECT_EQ(stored[i], parts[i].expected);
        }
        if (parts[i].notice) {
            EXPECT_NE(fetched[i].body.find(Hex(digest)), std::string::npos) << fetched[i].body;
            EXPECT_NE(fetched[i].body.find(">application/octet-stream<"), std::string::npos) << fetched[i].body;
        } else if (!parts[i].page.empty()) {
            EXPECT_NE(fetched[i].body.find(parts[i].page), std::string::npos) << fetched[i].body;
        } else {
            // Plain text on a text page of the viewer's own.
            const secureviewer::ShownPage page =
                secureviewer::PlainTextPage(std::vector<unsigned char>(stored[i].begin(), stored[i].end()));
            EXPECT_EQ(fetched[i].body, std::string(page.body.begin(), page.body.end()));
        }
    }
    // The enveloped XML part is the element's content as the signature holds it.
    EXPECT_NE(fetched[1].body.find("urn:t"), std::string::npos) << fetched[1].body;
    EXPECT_NE(data.response.find("<dsig:SignatureValue Id=\"signaturevalue-1-1\">"), std::string::npos);
}

// The login-data form a citizen signs at every login, as sites send it
// (XHTML with a style element for the screen), is laid out whether it comes
// as XML content (its element) or as Base64 content (with its doctype): the
// page served holds the rules as the style reader wrote them, and the
// page's content policy names their hash.
TEST_F(XmlSignatureViewer, TheLoginFormIsLaidOutWithItsStyles)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const std::string form = viewertest::LoginFormElement();
    const std::string sent = viewertest::Document("login-form.xhtml");
    ASSERT_NE(form.find("media=\"screen\""), std::string::npos);
    const std::string canonical =
        ".boldstyle{font-weight:bold}.italicstyle{font-style:italic}.annotationstyle{font-size:0.8em}";
    const std::string mime = "application/xhtml+xml";
    const std::string body =
        DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent>" + form + "</sl:XMLContent></sl:DataObject>",
                       mime) +
        DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + B64(sent) +
                                         "</sl:Base64Content></sl:DataObject>", mime);
    const std::string xml = "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + kSl12 +
                            "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
                            "</sl:CreateXMLSignatureRequest>";
    RequestData data;
    std::vector<servertest::HttpReply> fetched;
    testsupport::DialogStep step = Work<SecureViewerXMLDSIG>(
        [&](SecureViewerXMLDSIG* viewer) {
            // Sign once it is enabled, then the pages served: the one shown
            // is the one the drawn page's check passed.
            Click(viewer->signButton);
            fetched = FetchWhilePumping(viewer->partUrls);
            return wxID_NONE;
        },
        "secure viewer");
    step.waitLoaded = SecureViewer::ID_WEBVIEW;
    bool ok = false;
    DRIVE_DIALOGS(ok = Run(xml, data), step);
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
    ASSERT_EQ(fetched.size(), 2u);
    for (size_t i = 0; i < fetched.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "XML content" : "Base64 content");
        ASSERT_TRUE(fetched[i].ok);
        EXPECT_EQ(fetched[i].body.find("Dieser Teil enth"), std::string::npos) << fetched[i].body;
        EXPECT_EQ(fetched[i].body.find("So, wie die Anzeige"), std::string::npos) << fetched[i].body;
        // (The element as the signature holds it has its attributes in
        // canonical order.)
        EXPECT_NE(fetched[i].body.find("screen\"" + std::string(i == 0 ? " type=\"text/css\"" : "") + ">" +
                                       canonical + "</style>"),
                  std::string::npos)
            << fetched[i].body;
        EXPECT_NE(fetched[i].body.find("Erika Mustermann"), std::string::npos);
        EXPECT_NE(fetched[i].Header("Content-Security-Policy").find("'sha256-" + Sha256Base64(canonical) + "'"),
                  std::string::npos)
            << fetched[i].Header("Content-Security-Policy");
    }
}

// The element of an XHTML document, as XML content of a request holds it:
// without the XML declaration and the doctype before it, in UTF-8 (latin1:
// the document's bytes are ISO-8859-1).
std::string ElementOf(const std::string& document, bool latin1)
{
    const size_t html = document.find("<html");
    std::string element = html == std::string::npos ? std::string() : document.substr(html);
    if (!latin1)
        return element;
    std::string utf8;
    for (const char c : element) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return utf8;
}

// The documents as sites' templates write them are laid out and pass the
// drawn page's check by every request form their type allows: XML content
// (an XHTML document whose references XML reads alone) and Base64 content.
TEST_F(XmlSignatureViewer, SitesDocumentsAreLaidOutByEveryContentForm)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const struct {
        const char* file;
        const char* mime;
        bool xmlContent;  // as XML content too
        bool latin1;
        std::string find;
    } documents[] = {
        {"town-login-form.xhtml", "application/xhtml+xml", true, true, "Privatperson"},
        {"bank-transfer.html", "text/html", false, false, "RLNWATWWXXX"},
        {"insurance-policy.xhtml", "application/xhtml+xml", false, false, "Glasbruch"},
        {"consent-form.html", "text/html", false, false, "Widerruf"},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.file);
        const std::string sent = viewertest::Document(d.file);
        ASSERT_FALSE(sent.empty());
        std::string body;
        if (d.xmlContent)
            body += DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent>" + ElementOf(sent, d.latin1) +
                                                     "</sl:XMLContent></sl:DataObject>",
                                   d.mime);
        body += DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + B64(sent) +
                                                 "</sl:Base64Content></sl:DataObject>",
                               d.mime);
        const std::string xml = "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" +
                                kSl12 + "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
                                "</sl:CreateXMLSignatureRequest>";
        RequestData data;
        std::vector<servertest::HttpReply> fetched;
        testsupport::DialogStep step = Work<SecureViewerXMLDSIG>(
            [&](SecureViewerXMLDSIG* viewer) {
                // Sign once it is enabled: every part has passed its check.
                Click(viewer->signButton);
                fetched = FetchWhilePumping(viewer->partUrls);
                return wxID_NONE;
            },
            "secure viewer");
        step.waitLoaded = SecureViewer::ID_WEBVIEW;
        bool ok = false;
        DRIVE_DIALOGS(ok = Run(xml, data), step);
        EXPECT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
        if (!ok)
            continue;
        ASSERT_EQ(fetched.size(), d.xmlContent ? 2u : 1u);
        for (size_t i = 0; i < fetched.size(); ++i) {
            SCOPED_TRACE(d.xmlContent && i == 0 ? "XML content" : "Base64 content");
            ASSERT_TRUE(fetched[i].ok);
            EXPECT_EQ(fetched[i].body.find("Dieser Teil"), std::string::npos) << fetched[i].body;
            EXPECT_EQ(fetched[i].body.find("So, wie die Anzeige"), std::string::npos) << fetched[i].body;
            EXPECT_NE(fetched[i].body.find(d.find), std::string::npos);
        }
    }
}

// Pages as sites send them, with what they carry in their own bytes, in
// every request form that can hold them: an XHTML page as XML content (its
// element, its logo a data: image) and as Base64 content (in ISO-8859-1, or
// with a footer before its rows and the entities of its doctype), and HTML
// pages that are no XML (an unclosed meta, an SVG logo inside the page, an
// encoding of their own) as Base64 content. The signature is made (no
// reference is made of an image the page carries, and an HTML page is
// never read as XML), and every part is laid out with what it carries.
TEST_F(XmlSignatureViewer, PagesAreSignedAndLaidOutWithWhatTheyCarry)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const std::string element = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Wappen</title></head>"
                                "<body><p><img src=\"data:image/png;base64," + sitedocs::COAT_OF_ARMS_PNG64 +
                                "\" alt=\"\"/></p><p>Gerhard Schr\xc3\xb6" "der</p></body></html>";
    const struct {
        const char* name;
        std::string dataObject;
        const char* mime;
        std::string text;  // shown, in UTF-8
        const char* image;  // the start of the address of an image drawn; empty when none
    } parts[] = {
        {"an XHTML page as XML content", "<sl:XMLContent>" + element + "</sl:XMLContent>", "application/xhtml+xml",
         "Gerhard Schr\xc3\xb6" "der", "data:image/png;base64,"},
        {"a town's login form in ISO-8859-1", "<sl:Base64Content>" + B64(sitedocs::TownLoginForm()) +
                                                  "</sl:Base64Content>",
         "application/xhtml+xml", "B\xc3\xbcrgerservice", "data:image/png;base64,"},
        {"an insurance policy", "<sl:Base64Content>" + B64(sitedocs::InsurancePolicy()) + "</sl:Base64Content>",
         "application/xhtml+xml", "Haushaltsversicherung \xe2\x80\x93 Polizze", ""},
        {"a bank's transfer", "<sl:Base64Content>" + B64(sitedocs::BankTransfer()) + "</sl:Base64Content>",
         "text/html", "1.250,00 \xe2\x82\xac", "data:image/svg+xml;base64,"},
        {"a consent form", "<sl:Base64Content>" + B64(sitedocs::ConsentForm()) + "</sl:Base64Content>", "text/html",
         "15,00 \xe2\x82\xac", "data:image/png;base64,"},
    };
    std::string body;
    for (const auto& part : parts)
        body += DataObjectInfo("enveloping", "<sl:DataObject>" + part.dataObject + "</sl:DataObject>", part.mime);
    const std::string xml = "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + kSl12 +
                            "'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
                            "</sl:CreateXMLSignatureRequest>";
    RequestData data;
    std::vector<std::optional<std::string>> texts;
    std::vector<servertest::HttpReply> fetched;
    testsupport::DialogStep step = Work<SecureViewerXMLDSIG>(
        [&](SecureViewerXMLDSIG* viewer) {
            // Sign once it is enabled: every part passed its check.
            Click(viewer->signButton);
            auto* store = SecureViewerDataStore::getHandle();
            for (size_t i = 0; i < viewer->partUrls.size(); ++i) {
                const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), static_cast<int>(i));
                texts.push_back(answer.shown ? answer.shown->text : std::nullopt);
            }
            fetched = FetchWhilePumping(viewer->partUrls);
            return wxID_NONE;
        },
        "secure viewer");
    step.waitLoaded = SecureViewer::ID_WEBVIEW;
    bool ok = false;
    DRIVE_DIALOGS(ok = Run(xml, data), step);
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
    EXPECT_EQ(data.response.find("URI=\"data:"), std::string::npos) << "a reference of an image the page carries";
    ASSERT_EQ(fetched.size(), std::size(parts));
    ASSERT_EQ(texts.size(), std::size(parts));
    for (size_t i = 0; i < fetched.size(); ++i) {
        SCOPED_TRACE(parts[i].name);
        ASSERT_TRUE(fetched[i].ok);
        EXPECT_EQ(fetched[i].body.find("Dieser Teil"), std::string::npos) << fetched[i].body.substr(0, 2000);
        EXPECT_EQ(fetched[i].body.find("So, wie die Anzeige"), std::string::npos) << fetched[i].body.substr(0, 2000);
        EXPECT_EQ(fetched[i].body.find("[Bild"), std::string::npos) << "an image the page carries is not drawn";
        if (*parts[i].image != 0) {
            EXPECT_NE(fetched[i].body.find(std::string("src=\"") + parts[i].image), std::string::npos);
        }
        ASSERT_TRUE(texts[i]);
        EXPECT_NE(texts[i]->find(parts[i].text), std::string::npos) << *texts[i];
    }
}

}  // namespace
