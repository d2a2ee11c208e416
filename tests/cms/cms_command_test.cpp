// The CreateCMSSignatureRequest command driven in-process through the
// command interface against the virtual card, with the secure viewer worked
// by the dialog driver: parse error, session failure, cancel, success, a
// failed Sign followed by a good one, the notifications per interaction, and
// an http reference fetched only for an allowed request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <wx/button.h>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/cms/CreateSignatureCMS.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/cms/SecureViewerCMS.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "tests/cms/CmsTestSupport.h"
#include "tests/support/CardReqSupport.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/Documents.h"
#include "tests/token/SiteDocuments.h"
#include "tests/token/ViewerPageServer.h"

using namespace Quillon;
using testsupport::Answer;
using testsupport::Click;
using testsupport::Optional;
using testsupport::Work;

namespace {

// The same CA the virtual card's certificates chain to; every OpensslVerify below trusts only this
// file.
const std::string kCa = std::string(TESSERA_BUILD_DIR) + "/data/virtualcard/certs/ca.pem";

std::string B64(const std::string& text)
{
    std::string out;
    Base64Encode(std::vector<unsigned char>(text.begin(), text.end()), out);
    return out;
}

// Always enveloping, so openssl can hand back the signed content. content and extra go as raw XML
// after sl:MetaInfo inside sl:DataObject.
std::string Request(const std::string& content, const std::string& keybox = "SecureSignatureKeypair",
                    const std::string& extra = "")
{
    return "<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest "
           "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' Structure='enveloping'>"
           "<sl:KeyboxIdentifier>" + keybox + "</sl:KeyboxIdentifier><sl:DataObject><sl:MetaInfo>"
           "<sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo>" + content + extra +
           "</sl:DataObject></sl:CreateCMSSignatureRequest>";
}

std::string Inline(const std::string& text)
{
    return "<sl:Content><sl:Base64Content>" + B64(text) + "</sl:Base64Content></sl:Content>";
}

std::string SignatureOf(const std::string& response)
{
    const size_t start = response.find("<sl:CMSSignature>");
    const size_t end = response.find("</sl:CMSSignature>");
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    std::string clean;
    const std::string text = response.substr(start + 17, end - start - 17);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, "&#xD;") == 0) {
            i += 4;
            continue;
        }
        if (text[i] != '\r' && text[i] != '\n')
            clean += text[i];
    }
    return clean;
}

// Presses Sign in the viewer, `times` times, after recording what it shows.
testsupport::DialogStep PressSign(int times, std::string* shown = nullptr)
{
    return Work<SecureViewerCMS>(
        [times, shown](SecureViewerCMS* viewer) {
            if (shown != nullptr) {
                SecureViewerItem item;
                auto* store = SecureViewerDataStore::getHandle();
                if (store->Find(store->GetSessionToken(), 0, item)) {
                    std::vector<unsigned char> bytes;
                    Base64Decode(std::string(item.data.begin(), item.data.end()), bytes);
                    shown->assign(bytes.begin(), bytes.end());
                }
            }
            for (int i = 0; i < times && viewer->IsModal(); ++i)
                Click(viewer->signButton);
            return wxID_NONE;
        },
        "secure viewer");
}

class CmsCommand : public cardreq::CardFixture {
protected:
    // The viewer's part is served by the local server, as in the program:
    // "Sign" waits until the view has drawn and checked it.
    static void SetUpTestSuite()
    {
        // One page server for the whole suite, held in the static member below and destroyed in
        // TearDownTestSuite.
        server = viewertest::StartPageServer(nullptr);
        ASSERT_TRUE(server);
    }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<WebServer> server;

    void SetUp() override
    {
        cardreq::CardFixture::SetUp();
        // Every notification's UTF-8 message is collected. The Confirm test clears the list before
        // each call, so it sees only that call's notes.
        SetNotificationSink([this](const NotificationData& n) { notifications.push_back(n.message.utf8_string()); });
        // Replaces network fetches: each URL is recorded and answered with a fixed body. The fetch
        // fails only when the URL contains "unreachable", which drives the 4000 case below.
        SetCmsReferenceGetFunction([this](const std::string& url, std::vector<unsigned char>& body) {
            fetched.push_back(url);
            const std::string text = "referenced content";
            body.assign(text.begin(), text.end());
            return url.find("unreachable") == std::string::npos;
        });
    }
    void TearDown() override
    {
        // Both hooks capture this, so they are cleared before the fixture goes away and later
        // suites do not call into a destroyed object.
        SetNotificationSink({});
        SetCmsReferenceGetFunction(nullptr);
        cardreq::CardFixture::TearDown();
    }

    // The processing loop's order for an allowed request.
    bool Run(const std::string& xml, RequestData& data, int interaction = INTERACTION_NONE)
    {
        // dataUrl is an https origin; the other fields are what the command reads from
        // RequestData.
        data.kind = CreateCMSSignatureRequest;
        data.version = SL_VERSION_12;
        data.xmlRequest = xml;
        data.dataUrl = "https://shop.example.org/cms";
        std::unique_ptr<iSecurityLayerCommand> command(_CommandFactory(CreateCMSSignatureRequest));
        EXPECT_NE(command, nullptr);
        // The steps short-circuit: Init, Parse, Check, Confirm and Work each run only while
        // everything before them succeeded. The module is loaded before Init, and the session is
        // opened between Parse and Check with the command's own AllowEmptyCards() answer.
        bool ok = command && LoadCardModuleForRequest();
        ok = ok && command->Init(0, &data) && command->Parse();
        if (ok)
            TryInitP11SelectSlotOpenSessionWithoutUserInteraction(command->AllowEmptyCards());
        ok = ok && command->Check() && command->Confirm(interaction) && command->Work();
        // Release runs even after a failed step. The card resources are then freed, so each Run
        // starts from an unloaded module.
        if (command)
            command->Release();
        command.reset();
        ReleaseCardResources();
        return ok;
    }

    std::vector<std::string> notifications;
    std::vector<std::string> fetched;
};

std::unique_ptr<WebServer> CmsCommand::server;

TEST_F(CmsCommand, RegisteredForKindTwo)
{
    // Registration must come first; without it the factory has no command for this kind.
    RegisterCardSubsystem();
    std::unique_ptr<iSecurityLayerCommand> command(_CommandFactory(CreateCMSSignatureRequest));
    EXPECT_NE(dynamic_cast<CreateSignatureCMS*>(command.get()), nullptr);
}

TEST_F(CmsCommand, SignSucceedsAndTheResponseVerifies)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    RequestData data;
    bool ok = false;
    std::string shown;
    // DRIVE_DIALOGS runs the expression while the steps answer the dialogs it opens. The keybox is
    // given in lower case and still resolves.
    DRIVE_DIALOGS(ok = Run(Request(Inline("Hallo Welt"), "securesignaturekeypair"), data), PressSign(1, &shown));
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
    EXPECT_EQ(shown, "Hallo Welt");
    std::vector<unsigned char> out;
    std::string log;
    EXPECT_TRUE(cmstest::OpensslVerify(SignatureOf(data.response), kCa, nullptr, &out, &log)) << log;
    EXPECT_EQ(std::string(out.begin(), out.end()), "Hallo Welt");
}

TEST_F(CmsCommand, RefusedPinShowsTheErrorAndASecondSignSucceeds)
{
    RegisterCardSubsystem();
    // The first PIN prompt is cancelled and the second accepted. The first Sign therefore fails,
    // its error box is answered "ok", and the second click signs. Run succeeds and the response
    // holds a signature.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) { cardreq::SetAnswers(d, {"cancel", "ok"}); });
    RequestData data;
    bool ok = false;
    testsupport::DialogScript script({PressSign(2), Answer("ok", "sign error box")});
    ok = Run(Request(Inline("abc")), data);
    ASSERT_TRUE(ok) << data.errorInfo;
    const auto records = script.Records();
    bool sawError = false;
    // Both the general failure sentence and CmsSigner's errorText must appear in one text of one
    // recorded dialog.
    for (const auto& r : records)
        for (const auto& t : r.texts)
            if (t.find("Bei der Signatur ist ein Fehler aufgetreten") != std::string::npos &&
                t.find("Fehler beim Signieren!") != std::string::npos)
                sawError = true;
    EXPECT_TRUE(sawError);
    EXPECT_FALSE(SignatureOf(data.response).empty());
}

TEST_F(CmsCommand, CancelAnswers6001)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    RequestData data;
    bool ok = true;
    DRIVE_DIALOGS(ok = Run(Request(Inline("abc")), data),
                  Work<SecureViewerCMS>([](SecureViewerCMS* v) {
                      // Closing the viewer asks for confirmation; answering "yes" ends the request
                      // with 6001 and an empty response.
                      v->Close();
                      return wxID_NONE;
                  }),
                  Answer("yes", "really cancel"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.errorCode, 6001);
    EXPECT_TRUE(data.response.empty());
}

TEST_F(CmsCommand, ParseErrorAnswers4000WithTheBox)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    // Three inputs that must each fail in Parse with the same 4000 text and error box: unbalanced
    // XML, an excluded range whose From is huge and past To, and Base64 content made of invalid
    // characters.
    for (const std::string& xml : {std::string("<broken"),
                                   Request(Inline("abc"), "SecureSignatureKeypair",
                                           "<sl:ExcludedByteRange><sl:From>99999999999</sl:From><sl:To>1</sl:To>"
                                           "</sl:ExcludedByteRange>"),
                                   Request("<sl:Content><sl:Base64Content>!!</sl:Base64Content></sl:Content>")}) {
        RequestData data;
        bool ok = true;
        DRIVE_DIALOGS(ok = Run(xml, data), Answer("ok", "parse error box"));
        EXPECT_FALSE(ok);
        EXPECT_EQ(data.errorCode, 4000);
        EXPECT_EQ(data.errorInfo, "Fehler beim Parsen des CMS-CreateSignature-Requests.");
    }
}

TEST_F(CmsCommand, NoCardAnswersTheSessionError)
{
    RegisterCardSubsystem();
    UseProfile("no-card");
    RequestData data;
    bool ok = true;
    // A repeating step that answers "cancel" to every dialog, whatever the no-card profile opens.
    testsupport::DialogStep any;
    any.repeat = true;
    any.answer = "cancel";
    DRIVE_DIALOGS(ok = Run(Request(Inline("abc")), data), any);
    EXPECT_FALSE(ok);
    EXPECT_EQ(data.errorCode, 4000);
    EXPECT_TRUE(data.response.empty());
}

TEST_F(CmsCommand, ReferencesAreFetchedOnlyForAllowedRequests)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    // Port 9 on the loopback address is never contacted; the reference getter installed in SetUp
    // answers instead.
    const std::string xml = Request("<sl:Content Reference='http://127.0.0.1:9/doc'/>");

    // Refused: parse, then the refusal; the address is never fetched.
    {
        RequestData data;
        data.xmlRequest = xml;
        data.version = SL_VERSION_12;
        CreateSignatureCMS command;
        // Init and Parse run, but Work never does. An empty fetched list therefore shows that
        // Parse does not download the reference.
        ASSERT_TRUE(command.Init(0, &data) && command.Parse());
        command.NotifyDenied(INTERACTION_NONE);
        command.Release();
        EXPECT_TRUE(fetched.empty());
    }
    // Allowed: fetched once in Work, and the download is what is signed.
    RequestData data;
    bool ok = false;
    std::string shown;
    DRIVE_DIALOGS(ok = Run(xml, data), PressSign(1, &shown));
    ASSERT_TRUE(ok) << data.errorInfo;
    // Exactly one fetch. Parse, Check and Confirm did not fetch again, and the body returned by
    // the stub is what the viewer showed.
    EXPECT_EQ(fetched, std::vector<std::string>{"http://127.0.0.1:9/doc"});
    EXPECT_EQ(shown, "referenced content");

    // An unreachable address answers 4000.
    RequestData failed;
    DRIVE_DIALOGS(ok = Run(Request("<sl:Content Reference='http://unreachable.invalid/'/>"), failed),
                  Answer("ok", "parse error box"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(failed.errorCode, 4000);
}

TEST_F(CmsCommand, FormDataAndExcludedRangeAreShownAndSigned)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    RequestData data;
    FormParameter p;
    const std::string value = "0123456789";
    p.data.assign(value.begin(), value.end());
    // The key is "Doc" while the reference says "formdata:doc". The request still succeeds, so the
    // lookup here does not depend on case.
    data.formParameters["Doc"] = p;
    bool ok = false;
    std::string shown;
    DRIVE_DIALOGS(ok = Run(Request("<sl:Content Reference='formdata:doc'/>", "SecureSignatureKeypair",
                                   "<sl:ExcludedByteRange><sl:From>0</sl:From><sl:To>3</sl:To>"
                                   "</sl:ExcludedByteRange>"),
                           data),
                  PressSign(1, &shown));
    ASSERT_TRUE(ok) << data.errorInfo;
    // "\\0" is a backslash followed by zero in the shown text. The four excluded bytes 0..3 are
    // shown that way, and the rest is shown unchanged.
    EXPECT_EQ(shown, "\\0\\0\\0\\0456789");
    std::vector<unsigned char> out;
    EXPECT_TRUE(cmstest::OpensslVerify(SignatureOf(data.response), kCa, nullptr, &out));
    // Ten bytes minus the four excluded ones leave "456789", and that is what was signed.
    EXPECT_EQ(std::string(out.begin(), out.end()), "456789");
}

// The login-data form a citizen signs at every login, as sites send it
// (XHTML with its doctype and a style element for the screen), is laid out
// with its rules as the style reader wrote them, which the page's content
// policy names; what is signed is the form's own bytes.
TEST_F(CmsCommand, TheLoginFormIsLaidOutWithItsStyles)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const std::string form = viewertest::Document("login-form.xhtml");
    // Guards the input: the test needs a style element with media="screen" to have something to
    // check.
    ASSERT_NE(form.find("media=\"screen\""), std::string::npos);
    const std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest "
        "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' Structure='enveloping'>"
        "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObject><sl:MetaInfo>"
        "<sl:MimeType>application/xhtml+xml</sl:MimeType></sl:MetaInfo>" + Inline(form) +
        "</sl:DataObject></sl:CreateCMSSignatureRequest>";
    std::string page, sources;
    const auto look = Work<SecureViewerCMS>(
        [&](SecureViewerCMS* viewer) {
            // Sign once it is enabled, then the page shown: the one the
            // drawn page's check passed.
            Click(viewer->signButton);
            auto* store = SecureViewerDataStore::getHandle();
            // Read after the click, so the answer is the page the viewer checked when Sign was
            // enabled; shown stays empty when there is none.
            const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
            if (answer.shown) {
                page.assign(answer.shown->body.begin(), answer.shown->body.end());
                sources = answer.shown->styleSources;
            }
            return wxID_NONE;
        },
        "secure viewer");
    RequestData data;
    bool ok = false;
    DRIVE_DIALOGS(ok = Run(xml, data), look);
    ASSERT_TRUE(ok) << data.errorInfo;
    // Neither text may appear on the drawn page.
    EXPECT_EQ(page.find("Dieser Teil"), std::string::npos) << page;
    EXPECT_EQ(page.find("So, wie die Anzeige"), std::string::npos) << page;
    // The style element must be kept with its rules in exactly this compact form, and the style
    // sources must name a sha256 hash.
    EXPECT_NE(page.find("<style type=\"text/css\" media=\"screen\">.boldstyle{font-weight:bold}"
                        ".italicstyle{font-style:italic}.annotationstyle{font-size:0.8em}</style>"),
              std::string::npos)
        << page;
    EXPECT_NE(sources.find("'sha256-"), std::string::npos);
    std::vector<unsigned char> out;
    EXPECT_TRUE(cmstest::OpensslVerify(SignatureOf(data.response), kCa, nullptr, &out));
    // Layout changes only what is shown; the signed bytes are the form as sent.
    EXPECT_EQ(std::string(out.begin(), out.end()), form);
}

// The documents as sites' templates write them (a town's login form in
// ISO-8859-1 with its coat of arms, a bank's HTML5 transfer confirmation,
// an XHTML 1.0 insurance policy with a table footer and named references,
// a consent form) are laid out and pass the drawn page's check; what is
// signed is each document's own bytes.
TEST_F(CmsCommand, SitesDocumentsAreLaidOut)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const struct {
        const char* file;
        const char* mime;
        std::string find;
    } documents[] = {
        {"town-login-form.xhtml", "application/xhtml+xml", "Privatperson"},
        {"bank-transfer.html", "text/html", "RLNWATWWXXX"},
        {"insurance-policy.xhtml", "application/xhtml+xml", "Glasbruch"},
        {"consent-form.html", "text/html", "Widerruf"},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.file);
        const std::string sent = viewertest::Document(d.file);
        ASSERT_FALSE(sent.empty());
        const std::string xml =
            "<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest "
            "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' Structure='enveloping'>"
            "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObject><sl:MetaInfo>"
            "<sl:MimeType>" + std::string(d.mime) + "</sl:MimeType></sl:MetaInfo>" + Inline(sent) +
            "</sl:DataObject></sl:CreateCMSSignatureRequest>";
        std::string page;
        const auto look = Work<SecureViewerCMS>(
            [&](SecureViewerCMS* viewer) {
                // Sign once it is enabled: the page has passed its check.
                Click(viewer->signButton);
                auto* store = SecureViewerDataStore::getHandle();
                const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
                if (answer.shown)
                    page.assign(answer.shown->body.begin(), answer.shown->body.end());
                return wxID_NONE;
            },
            "secure viewer");
        RequestData data;
        bool ok = false;
        DRIVE_DIALOGS(ok = Run(xml, data), look);
        // EXPECT and continue rather than ASSERT, so one document failing does not hide the
        // results of the others.
        EXPECT_TRUE(ok) << data.errorInfo;
        if (!ok)
            continue;
        // The page is cut to its first 3000 characters so a failure message stays readable.
        EXPECT_EQ(page.find("Dieser Teil"), std::string::npos) << page.substr(0, 3000);
        EXPECT_EQ(page.find("So, wie die Anzeige"), std::string::npos) << page.substr(0, 3000);
        EXPECT_NE(page.find(d.find), std::string::npos);
        std::vector<unsigned char> out;
        EXPECT_TRUE(cmstest::OpensslVerify(SignatureOf(data.response), kCa, nullptr, &out));
        EXPECT_EQ(std::string(out.begin(), out.end()), sent);
    }
}

// Pages as sites send them, with what they carry in their own bytes (a
// logo as a data: image, an encoding of their own, a table footer before
// its rows, the entities of their doctype), are laid out and checked; what
// is signed is each page's own bytes.
TEST_F(CmsCommand, PagesAreLaidOutWithWhatTheyCarry)
{
    RegisterCardSubsystem();
    UseProfile("starcos-3.4");
    const struct {
        const char* name;
        const char* mime;
        std::string page;
        // Compared as UTF-8 whatever encoding the page itself declares.
        std::string text;  // shown, in UTF-8
        const char* image;
    } cases[] = {
        {"a town's login form", "application/xhtml+xml", sitedocs::TownLoginForm(), "Gerhard Schr\xc3\xb6" "der",
         "data:image/png;base64,"},
        {"a bank's transfer", "text/html", sitedocs::BankTransfer(), "1.250,00 \xe2\x82\xac",
         "data:image/svg+xml;base64,"},
        {"an insurance policy", "application/xhtml+xml", sitedocs::InsurancePolicy(), "Summe monatlich", ""},
        {"a consent form", "text/html", sitedocs::ConsentForm(), "15,00 \xe2\x82\xac", "data:image/png;base64,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml =
            "<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest "
            "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' Structure='enveloping'>"
            "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObject><sl:MetaInfo>"
            "<sl:MimeType>" + std::string(c.mime) + "</sl:MimeType></sl:MetaInfo>" + Inline(c.page) +
            "</sl:DataObject></sl:CreateCMSSignatureRequest>";
        std::string page;
        // Filled only when the store has a shown page; the ASSERT below fails when it stays empty.
        std::optional<std::string> text;
        const auto look = Work<SecureViewerCMS>(
            [&](SecureViewerCMS* viewer) {
                Click(viewer->signButton);
                auto* store = SecureViewerDataStore::getHandle();
                const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
                if (answer.shown) {
                    page.assign(answer.shown->body.begin(), answer.shown->body.end());
                    text = answer.shown->text;
                }
                return wxID_NONE;
            },
            "secure viewer");
        RequestData data;
        bool ok = false;
        DRIVE_DIALOGS(ok = Run(xml, data), look);
        ASSERT_TRUE(ok) << data.errorInfo;
        EXPECT_EQ(page.find("Dieser Teil"), std::string::npos) << page.substr(0, 2000);
        EXPECT_EQ(page.find("So, wie die Anzeige"), std::string::npos) << page.substr(0, 2000);
        // A drawn "[Bild" text means an image the page carries was not drawn.
        EXPECT_EQ(page.find("[Bild"), std::string::npos) << "an image the page carries is not drawn";
        // The insurance row gives no image prefix, so it skips the src check.
        if (*c.image != 0) {
            EXPECT_NE(page.find(std::string("src=\"") + c.image), std::string::npos);
        }
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(c.text), std::string::npos) << *text;
        std::vector<unsigned char> out;
        EXPECT_TRUE(cmstest::OpensslVerify(SignatureOf(data.response), kCa, nullptr, &out));
        // Compared with == inside EXPECT_TRUE, so a failure prints only the given message instead
        // of both whole pages.
        EXPECT_TRUE(std::string(out.begin(), out.end()) == c.page) << "the page's own bytes are not what is signed";
    }
}

TEST_F(CmsCommand, ConfirmAndNotifyDeniedPerInteraction)
{
    // The two notification texts each row expects from Confirm and NotifyDenied.
    const std::string info = "Es wird eine CMS-Signatur durchgeführt";
    const std::string denied = "Die Durchfuehrung einer XML Signatur wurde verhindert. (Grund: Zugriffsschutz)";
    const struct {
        int interaction;
        const char* confirmNote;
        const char* deniedNote;
    } rows[] = {
        {INTERACTION_NONE, nullptr, nullptr},
        {INTERACTION_INFO, "info", "denied"},
        {INTERACTION_CONFIRM, nullptr, "denied"},
        {INTERACTION_CONFIRM_WITH_SECRET, nullptr, "denied"},
        {7, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.interaction);
        // Constructed without Init: Confirm and NotifyDenied need no parsed request.
        CreateSignatureCMS command;
        notifications.clear();
        EXPECT_TRUE(command.Confirm(row.interaction));
        EXPECT_EQ(notifications, row.confirmNote ? std::vector<std::string>{info} : std::vector<std::string>{});
        notifications.clear();
        command.NotifyDenied(row.interaction);
        EXPECT_EQ(notifications, row.deniedNote ? std::vector<std::string>{denied} : std::vector<std::string>{});
    }
}

}  // namespace
