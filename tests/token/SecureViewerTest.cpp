// The secure viewer shown for real (test display, WebKit view) with its parts
// served by the real local server, every dialog worked by the dialog driver:
// what the view shows, what it refuses to load, and how the dialog ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "platform/Registry.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/ShownCharacters.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/EventLoop.h"
#include "tests/token/Documents.h"
#include "tests/token/KeyPress.h"
#include "tests/token/SiteDocuments.h"
#include "tests/token/StyleSources.h"
#include "tests/token/TestViewer.h"
#include "tests/token/ViewerPageServer.h"

using namespace servertest;
using testsupport::DialogScript;
using testsupport::DialogStep;
using viewertest::Part;
using testsupport::Click;
using viewertest::TestViewer;

namespace {

// Lets the toolkit and the web view work (inside a dialog's modal loop too)
// until condition holds or the scaled deadline passed; the condition's value.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return testsupport::WaitUntil(condition, limit, [] {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

// The title of the notice for a part the view cannot show.
const char NOTICE_TITLE[] = "Dieser Inhalt kann nicht angezeigt werden";
// A web process bound that a page of paragraphs a few bytes long, laid out,
// passes (it takes 200 to 300 MB), while the notice stays well within it.
// (A large text part would pass it too, but the process measures itself only
// between its turns of work, and the layout of one such part is one turn.)
constexpr unsigned MEMORY_BOUND_MIB = 150;

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}


// The view has finished loading url.
bool Shows(wxWebView* view, const std::string& url)
{
    return Utf8(view->GetCurrentURL()) == url && !view->IsBusy();
}

// The viewer shows its first part's notice, loaded, and Sign is enabled.
bool ShowsItsNotice(TestViewer* v)
{
    return v->signButton->IsEnabled() && Shows(v->webView, v->partUrls.at(0)) &&
           Utf8(v->webView->GetCurrentTitle()) == NOTICE_TITLE;
}

// The view's title, once it has one: the title reaches this side on its own
// way, under load after the load's end and after a snapshot.
std::string TitleOnceSet(wxWebView* view)
{
    PumpUntil([view] { return !view->GetCurrentTitle().empty(); });
    return Utf8(view->GetCurrentTitle());
}

// A loopback server that answers every GET with a small page and records
// what was asked of it. "/held" is answered once Release is called.
class RecordingServer : public CivetHandler {
public:
    RecordingServer()
    {
        const std::vector<std::string> options = {"listening_ports", "127.0.0.1:0", "num_threads", "4"};
        server = std::make_unique<CivetServer>(options);
        server->addHandler("/", this);
        port = server->getListeningPorts().at(0);
    }
    ~RecordingServer() override
    {
        Release();
        server.reset();
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        releasedChanged.notify_all();
    }

    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        const mg_request_info* info = mg_get_request_info(conn);
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(info->local_uri ? info->local_uri : "?");
        }
        // Pages without the local server's policy: only the view's own
        // settings keep their script from running and their bytes from
        // being saved.
        std::string type = "text/html";
        std::string body = "<html><body>recorded</body></html>";
        const std::string path = info->local_uri ? info->local_uri : "";
        if (path == "/scripted") {
            body = "<html><head><title>Markup</title><script>document.title='Skript';</script></head>"
                   "<body onload=\"document.title='Onload'\">x</body></html>";
        } else if (path == "/download") {
            type = "application/octet-stream";
            body = "DOWNLOAD-MARKER-2718";
        } else if (path == "/held") {
            std::unique_lock<std::mutex> guard(lock);
            releasedChanged.wait(guard, [this] { return released; });
        }
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", type.c_str(),
                  body.size());
        mg_write(conn, body.data(), body.size());
        return true;
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;

private:
    std::unique_ptr<CivetServer> server;
    std::mutex lock;
    std::condition_variable releasedChanged;
    bool released = false;
    std::vector<std::string> seen;
};

// Every regular file below folder that holds marker.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& marker)
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return found;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (!it->is_regular_file(ec))
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(marker) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A PDF of two pages drawn with cairo: A4 portrait, then A4 landscape.
std::string TwoPagePdf()
{
    std::string pdf;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendBytes, &pdf, 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.8, 0, 0);
    cairo_rectangle(cr, 50, 50, 200, 100);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_pdf_surface_set_size(surface, 842, 595);
    cairo_set_source_rgb(cr, 0, 0, 0.8);
    cairo_rectangle(cr, 50, 50, 100, 200);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return pdf;
}

// The pixel size of each PNG data: picture in a page, read from the picture
// itself, in document order.
std::vector<std::pair<int, int>> PictureSizes(const std::string& page)
{
    std::vector<std::pair<int, int>> sizes;
    const std::string marker = "src=\"data:image/png;base64,";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        const size_t end = page.find('"', start);
        std::vector<unsigned char> png;
        Base64Decode(page.substr(start, end - start), png);
        if (png.size() < 24) {
            sizes.emplace_back(-1, -1);
            continue;
        }
        const auto be32 = [&png](size_t i) { return (png[i] << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3]; };
        sizes.emplace_back(be32(16), be32(20));
    }
    return sizes;
}

// A driver step for the test variant: wait until the web view has loaded
// its first part (the driver's wait may end while the view still shows the
// about:blank it starts with, e.g. under load), then work it.
DialogStep ViewerStep(std::function<int(TestViewer*)> work = {})
{
    DialogStep step = testsupport::Work<TestViewer>(
        [work = std::move(work)](TestViewer* v) {
            if (!v->partUrls.empty()) {
                // A file part ends at the address it redirects to.
                EXPECT_TRUE(PumpUntil([v] {
                    const std::string url = Utf8(v->webView->GetCurrentURL());
                    return url != "about:blank" && v->LoadEnded(url) && !v->webView->IsBusy();
                })) << "the part never loaded";
                // and until the page it drew has been checked, as Sign waits.
                PumpUntil([v] { return v->signButton->IsEnabled() || !v->IsModal(); });
            }
            return work ? work(v) : wxID_NONE;
        },
        "secure viewer");
    step.waitLoaded = SecureViewer::ID_WEBVIEW;
    return step;
}

// What a viewer of one part showed: the bytes the store answered for the
// part and the driver's record of the view.
struct ShownPart {
    std::vector<unsigned char> stored;
    std::vector<testsupport::DialogRecord> records;
    std::string title;  // the view's title, when asked for
    int viewWidth = 0;  // of the web view, pixels
};

// Shows a viewer of part, lets the driver record the view (its source, what
// it rendered with the counts of the texts to find, and a snapshot when a
// file is named) and presses "Sign".
ShownPart ShowAndSign(const Part& part, std::vector<std::string> find, const std::string& snapshot = {},
                      bool titled = false)
{
    ShownPart out;
    auto* viewer = new TestViewer("", true, {part});
    DialogStep step = ViewerStep([&](TestViewer* v) {
        if (titled)
            out.title = TitleOnceSet(v->webView);
        out.viewWidth = v->webView->GetClientSize().GetWidth();
        auto* store = SecureViewerDataStore::getHandle();
        const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
        if (answer.body)
            out.stored = *answer.body;
        return wxID_NONE;
    });
    step.source = {SecureViewer::ID_WEBVIEW};
    step.render = {SecureViewer::ID_WEBVIEW};
    step.find = std::move(find);
    step.snapshot = snapshot;
    step.press = {SecureViewer::ID_SIGN};
    {
        DialogScript script({step});
        viewer->Frame();
        EXPECT_EQ(viewer->ShowModal(), 0);
        out.records = script.Records();
    }
    delete viewer;
    return out;
}

// The page served for a plain-text part of text.
std::string PlainPage(const std::string& text)
{
    const secureviewer::ShownPage page = secureviewer::PlainTextPage(std::vector<unsigned char>(text.begin(), text.end()));
    return std::string(page.body.begin(), page.body.end());
}

// text, times times over.
std::string Repeated(const std::string& text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string PreText(const std::string& page, size_t& blocks, size_t& largest);
std::string LaidOut(const std::string& page);
std::string Letter();

class SecureViewerDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The web engine's cache and data folders are below the private home.
        home = std::string(std::getenv("HOME"));
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        platform::Registry::UseDefaultHives();
        events = std::make_unique<EventRecorder>();
        server = viewertest::StartPageServer(events.get());
        ASSERT_TRUE(server);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        events.reset();
    }

    // Shows a one-part viewer with step; returns the dialog's result.
    static int Show(TestViewer& viewer, DialogStep step, std::vector<DialogStep> more = {})
    {
        std::vector<DialogStep> steps{std::move(step)};
        for (auto& s : more)
            steps.push_back(std::move(s));
        DialogScript script(std::move(steps));
        viewer.Frame();
        return viewer.ShowModal();
    }

    static std::string home;
    static std::unique_ptr<EventRecorder> events;
    static std::unique_ptr<WebServer> server;
};

std::string SecureViewerDialogTest::home;
std::unique_ptr<EventRecorder> SecureViewerDialogTest::events;
std::unique_ptr<WebServer> SecureViewerDialogTest::server;

TEST_F(SecureViewerDialogTest, EachPartLoadsAtItsOwnAddressWithItsBytes)
{
    const std::string umlauts = "Zu signieren: \xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f";
    const std::string contract = "Werkvertrag \xc2\xa7 1\nDer Auftragnehmer erh\xc3\xa4lt \xe2\x80\x9e" "1.000,00 "
                                 "\xe2\x82\xac\xe2\x80\x9c f\xc3\xbcr die Gro\xc3\x9f" "baustelle \xe2\x80\x93 "
                                 "zahlbar binnen 14 Tagen.\n";
    const std::string html = "<html><head><title>HTML-Titel</title></head><body><p>Vertrag</p></body></html>";
    const std::string xhtml = "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
                              "<title>XHTML-Titel</title></head><body><p>Vertrag</p></body></html>";
    const std::string xml = "<?xml version=\"1.0\"?><Antrag><Betrag>12</Betrag></Antrag>";
    // A script that would change the title: the view runs none.
    const std::string scripted = "<html><head><title>Markup</title><script>document.title='Skript';</script>"
                                 "</head><body onload=\"document.title='Onload'\">x</body></html>";
    // How the page source holds the part's bytes.
    enum Held { AS_TEXT, LAID_OUT, AS_SOURCE_TEXT };
    struct Case {
        const char* name;
        Part part;
        std::string bytes;  // the part's bytes in the page source
        Held held;
        std::string title;  // "" when not checked
    } cases[] = {
        {"text/plain with umlauts", {CONTENT_TEXT_PLAIN, umlauts}, umlauts, AS_TEXT, "text/plain"},
        {"German contract", {CONTENT_TEXT_PLAIN, contract}, contract, AS_TEXT, ""},
        {"XHTML letter", {CONTENT_XHTML, Letter()}, Letter(), LAID_OUT, "Brief"},
        {"HTML", {CONTENT_TEXT_HTML, html}, html, LAID_OUT, "HTML-Titel"},
        {"XHTML", {CONTENT_XHTML, xhtml}, xhtml, LAID_OUT, "XHTML-Titel"},
        {"text/xml", {CONTENT_TEXT_XML, xml}, xml, AS_SOURCE_TEXT, "text/xml"},
        {"application/xml", {CONTENT_APPLICATION_XML, xml}, xml, AS_SOURCE_TEXT, "application/xml"},
        // "<html><head><title>B64</title></head><body>Base64</body></html>"
        {"Base64-flagged",
         {CONTENT_TEXT_HTML, "PGh0bWw+PGhlYWQ+PHRpdGxlPkI2NDwvdGl0bGU+PC9oZWFkPjxib2R5PkJhc2U2NDwvYm9keT48L2h0bWw+", true},
         "<html><head><title>B64</title></head><body>Base64</body></html>", LAID_OUT, "B64"},
        {"page with a script", {CONTENT_TEXT_HTML, scripted}, scripted, AS_SOURCE_TEXT, "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* viewer = new TestViewer("https://shop.example.org/kasse", true, {c.part});
        std::string title;
        // A script would have run before the load ended (onload comes first),
        // so the first title that reaches this side is the last one set.
        DialogStep step = ViewerStep([&](TestViewer* v) {
            if (!c.title.empty())
                title = TitleOnceSet(v->webView);
            return wxID_NONE;
        });
        step.read = {SecureViewer::ID_WEBVIEW};
        step.source = {SecureViewer::ID_WEBVIEW};
        step.press = {SecureViewer::ID_SIGN};
        std::vector<testsupport::DialogRecord> records;
        {
            DialogScript script({step});
            viewer->Frame();
            EXPECT_EQ(viewer->ShowModal(), 0);
            records = script.Records();
        }
        const std::string address = viewer->partUrls.at(0);
        EXPECT_NE(address.find("/secureviewer/"), std::string::npos);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].read[SecureViewer::ID_WEBVIEW], address);
        const std::string& source = records[0].source[SecureViewer::ID_WEBVIEW];
        size_t blocks = 0, largest = 0;
        EXPECT_EQ(c.held == LAID_OUT ? LaidOut(source) : PreText(source, blocks, largest), c.bytes);
        if (c.held == AS_TEXT) {
            EXPECT_EQ(source.find("class=\"note\""), std::string::npos) << "plain text shown as itself";
        }
        if (!std::string(c.title).empty()) {
            EXPECT_EQ(title, c.title);
        }
        delete viewer;
    }
}

TEST_F(SecureViewerDialogTest, PartsTheViewCannotShowLeaveNoFileBehind)
{
    struct Case {
        const char* name;
        int type;
        std::string data;
        std::string marker;
    } cases[] = {
        {"PDF", CONTENT_PDF, "%PDF-1.4\n% PDF-MARKER-4711\n%%EOF\n", "PDF-MARKER-4711"},
        {"octet-stream", CONTENT_OCTET_STREAM, std::string("OCTET-MARKER-0815\0\x01\x02", 20), "OCTET-MARKER-0815"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* viewer = new TestViewer("", false, {{c.type, c.data}});
        // The view asked for the part and shows what it was served.
        bool requested = false;
        DialogStep step = ViewerStep([&](TestViewer* v) {
            requested = PumpUntil([v] { return Shows(v->webView, v->partUrls[0]) && !v->webView->GetCurrentTitle().empty(); });
            return wxID_NONE;
        });
        step.press = {SecureViewer::ID_SIGN};
        EXPECT_EQ(Show(*viewer, step), 0);
        delete viewer;
        ASSERT_TRUE(requested) << "the view never loaded the part";
        EXPECT_EQ(FilesHolding(home, c.marker), std::vector<std::string>{});
    }
}

// What the view shows of parts it cannot display itself: PDF pages rendered
// into pictures, everything else a notice naming exactly the signed bytes.
// Taken from the engine's side through the driver; the store keeps the
// signed bytes as they were.
TEST_F(SecureViewerDialogTest, PartsTheViewCannotShowGetAPageThatNamesWhatIsSigned)
{
    const std::string pdf = TwoPagePdf();
    const std::string garbage = "%PDF-1.4\nkein PDF\n%%EOF\n";
    const std::string binary("\x00\x01\x02\xff Vertrag.bin", 16);
    std::string binaryBase64;
    Base64Encode(std::vector<unsigned char>(binary.begin(), binary.end()), binaryBase64);
    struct Case {
        const char* name;
        Part part;
        std::string signedBytes;
        std::string title;                             // the shown page's title
        std::vector<std::pair<int, int>> pictures;  // rendered PDF pages, pixels
        std::string mime;                              // the notice's MIME type, "" for PDF pages
    } cases[] = {
        {"two-page PDF", {CONTENT_PDF, pdf}, pdf, "PDF-Dokument, 2 Seiten", {{739, 1046}, {842, 595}}, ""},
        {"PDF poppler cannot open", {CONTENT_PDF, garbage}, garbage, "Dieser Inhalt kann nicht angezeigt werden", {},
         "application/pdf"},
        {"octet-stream", {CONTENT_OCTET_STREAM, binary}, binary, "Dieser Inhalt kann nicht angezeigt werden", {},
         "application/octet-stream"},
        {"octet-stream as Base64", {CONTENT_OCTET_STREAM, binaryBase64, true}, binary,
         "Dieser Inhalt kann nicht angezeigt werden", {}, "application/octet-stream"},
        {"no content type", {CONTENT_NONE, binary}, binary, "Dieser Inhalt kann nicht angezeigt werden", {},
         "unbekannt"},
    };
    const std::filesystem::path pictures = std::filesystem::current_path() / "viewer-snapshots";
    std::filesystem::create_directories(pictures);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sha = secureviewer::Sha256Hex(std::vector<unsigned char>(c.signedBytes.begin(), c.signedBytes.end()));
        auto [stored, records, title, viewWidth] =
            ShowAndSign(c.part, {sha, c.title}, (pictures / ("shown-" + std::to_string(n++) + ".png")).string(), true);
        EXPECT_EQ(std::string(stored.begin(), stored.end()), c.signedBytes) << "the store holds what is signed";
        ASSERT_EQ(records.size(), 1u);
        const testsupport::RenderedView& shown = records[0].rendered[SecureViewer::ID_WEBVIEW];
        EXPECT_EQ(shown.error, "");
        EXPECT_EQ(title, c.title);
        EXPECT_GE(shown.found.at(c.title), 1);
        EXPECT_FALSE(shown.snapshot.empty());
        EXPECT_GT(shown.width, 0);
        const std::string& source = records[0].source[SecureViewer::ID_WEBVIEW];
        EXPECT_EQ(PictureSizes(source), c.pictures);
        if (c.mime.empty()) {
            EXPECT_EQ(shown.found.at(sha), 0) << "rendered pages need no notice";
        } else {
            EXPECT_EQ(shown.found.at(sha), 1);
            EXPECT_NE(source.find(">" + c.mime + "<"), std::string::npos) << source;
            EXPECT_NE(source.find(std::to_string(c.signedBytes.size()) + " Bytes"), std::string::npos) << source;
        }
    }
}

// A PDF page's picture shows at the size it was drawn, never shrunk to the
// width of the view, below which its text would no longer be legible: the
// document is as wide as its widest picture and as high as its pictures
// one below the other, and the view scrolls.
TEST_F(SecureViewerDialogTest, PdfPagesShowAtTheSizeTheyWereDrawn)
{
    const std::string snapshot = home + "/pdf-pages.png";
    auto [stored, records, title, viewWidth] = ShowAndSign({CONTENT_PDF, TwoPagePdf()}, {"PDF-Dokument, 2 Seiten"}, snapshot);
    ASSERT_EQ(records.size(), 1u);
    const testsupport::RenderedView& shown = records[0].rendered[SecureViewer::ID_WEBVIEW];
    EXPECT_EQ(shown.error, "");
    EXPECT_EQ(shown.found.at("PDF-Dokument, 2 Seiten"), 1);
    const std::vector<std::pair<int, int>> pictures = PictureSizes(records[0].source[SecureViewer::ID_WEBVIEW]);
    ASSERT_EQ(pictures.size(), 2u);
    int widest = 0, heights = 0;
    for (const auto& [width, height] : pictures) {
        widest = std::max(widest, width);
        heights += height;
    }
    EXPECT_GE(shown.width, widest) << "a page's picture was shrunk to the view";
    EXPECT_GE(shown.height, heights);
}

// A small PNG of one colour.
std::string Png(int width, int height)
{
    std::string png;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0.6, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png_stream(surface, AppendBytes, &png);
    cairo_surface_destroy(surface);
    return png;
}

// Image headers carrying only what a decoder reads of the image's size.
std::string BigEndian16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string LittleEndian16(unsigned value)
{
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF)};
}

std::string LittleEndian32(int32_t value)
{
    const auto bits = static_cast<uint32_t>(value);
    return LittleEndian16(bits & 0xFFFF) + LittleEndian16(bits >> 16);
}

std::string PngHeader(uint32_t width, uint32_t height)
{
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + BigEndian16(width >> 16) + BigEndian16(width & 0xFFFF) +
           BigEndian16(height >> 16) + BigEndian16(height & 0xFFFF) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// A JPEG's start, an application segment and a Huffman table (whose bytes
// where a frame has its size say 60000 x 60000) before the frame.
std::string JpegHeader(unsigned width, unsigned height)
{
    return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
           "\xff\xff\xc4" + BigEndian16(7) + std::string("\x08") + BigEndian16(60000) + BigEndian16(60000) +
           "\xff\xc2" + BigEndian16(11) + std::string("\x08") + BigEndian16(height) + BigEndian16(width) +
           std::string("\x01\x01\x11\0", 4) + "\xff\xd9";
}

// A GIF's logical screen, and a frame at (left, top) of the size.
std::string GifHeader(unsigned width, unsigned height, unsigned left, unsigned top, unsigned frameWidth,
                      unsigned frameHeight)
{
    return "GIF89a" + LittleEndian16(width) + LittleEndian16(height) + std::string("\0\0\0", 3) +
           std::string("\x21\xf9\x04\0\0\0\0\0", 8) + "\x2c" + LittleEndian16(left) + LittleEndian16(top) +
           LittleEndian16(frameWidth) + LittleEndian16(frameHeight) + std::string("\0\x02\x02\x44\x01\0\x3b", 7);
}

// A BMP with an info header of 40 bytes, or (core) the older one of 12.
std::string BmpHeader(int32_t width, int32_t height, bool core = false)
{
    const std::string planesAndBits("\x01\0\x18\0", 4);
    const std::string info =
        core ? LittleEndian32(12) + LittleEndian16(width) + LittleEndian16(height) + planesAndBits
             : LittleEndian32(40) + LittleEndian32(width) + LittleEndian32(height) + planesAndBits + std::string(24, '\0');
    return "BM" + LittleEndian32(14 + static_cast<int32_t>(info.size())) + std::string(4, '\0') +
           LittleEndian32(14 + static_cast<int32_t>(info.size())) + info;
}

// The images of an XHTML page come from their signed bytes, inside the page;
// an image the page references that is not signed, or one too large to draw,
// is left out and the page says so where it stood.
TEST_F(SecureViewerDialogTest, SignedImagesShowInTheirPage)
{
    const std::string signedPng = Png(37, 23);
    const std::string page = "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
                             "<title>Bildvertrag</title></head><body><p>Vertrag mit Bild</p>"
                             "<img src=\"http://shop.example.org/Bild.PNG\" alt=\"\"/>"
                             "<img src=\"http://fremd.example.org/x.png\"/>"
                             "<img src=\"http://shop.example.org/riesig.png\" alt=\"\"/></body></html>";
    const std::string hugePng = PngHeader(20000, 20000);
    Part part{CONTENT_XHTML, page};
    part.images = {{"http://shop.example.org/bild.png", std::vector<unsigned char>(signedPng.begin(), signedPng.end())},
                   {"http://shop.example.org/riesig.png", std::vector<unsigned char>(hugePng.begin(), hugePng.end())}};
    auto* viewer = new TestViewer("", true, {part});
    std::string title;
    DialogStep step = ViewerStep([&](TestViewer* v) {
        title = TitleOnceSet(v->webView);
        return wxID_NONE;
    });
    step.source = {SecureViewer::ID_WEBVIEW};
    step.render = {SecureViewer::ID_WEBVIEW};
    step.find = {"Vertrag mit Bild"};
    step.press = {SecureViewer::ID_SIGN};
    std::vector<testsupport::DialogRecord> records;
    {
        DialogScript script({step});
        viewer->Frame();
        EXPECT_EQ(viewer->ShowModal(), 0);
        records = script.Records();
    }
    delete viewer;
    ASSERT_EQ(records.size(), 1u);
    const std::string& source = records[0].source[SecureViewer::ID_WEBVIEW];
    EXPECT_EQ(PictureSizes(source), (std::vector<std::pair<int, int>>{{37, 23}}));
    EXPECT_EQ(source.find("fremd.example.org"), std::string::npos) << source;
    EXPECT_NE(source.find("Bild nicht signiert"), std::string::npos) << source;
    EXPECT_NE(source.find("Bild zu groß"), std::string::npos) << source;
    const testsupport::RenderedView& shown = records[0].rendered[SecureViewer::ID_WEBVIEW];
    EXPECT_EQ(title, "Bildvertrag");
    EXPECT_EQ(shown.found.at("Vertrag mit Bild"), 1);
}

// The text of the <pre> blocks of a page as the HTML parser reads it: the
// one line break after each start tag dropped, the entities decoded. Fails
// the test on anything else in a block. The number of blocks and the most
// bytes in one go to blocks and largest.
std::string PreText(const std::string& page, size_t& blocks, size_t& largest)
{
    std::string text;
    blocks = largest = 0;
    for (size_t at = page.find("<pre>"); at != std::string::npos; at = page.find("<pre>", at)) {
        const size_t start = at + 5;
        const size_t end = page.find("</pre>", start);
        EXPECT_NE(end, std::string::npos);
        if (end == std::string::npos)
            break;
        std::string block = page.substr(start, end - start);
        // The spans of right-to-left runs are the only markup of a block.
        for (const std::string tag : {"<span class=\"rtl\">", "</span>"})
            for (size_t found = block.find(tag); found != std::string::npos; found = block.find(tag, found))
                block.erase(found, tag.size());
        EXPECT_EQ(block.substr(0, 1), "\n") << "block " << blocks;
        if (!block.empty() && block[0] == '\n')
            block.erase(0, 1);
        EXPECT_EQ(block.find('<'), std::string::npos) << "markup inside block " << blocks;
        std::string decoded;
        for (size_t i = 0; i < block.size(); ++i) {
            if (block[i] != '&') {
                decoded.push_back(block[i]);
                continue;
            }
            const size_t semi = block.find(';', i);
            const std::string entity = block.substr(i, semi == std::string::npos ? 1 : semi - i + 1);
            if (entity == "&amp;")
                decoded.push_back('&');
            else if (entity == "&lt;")
                decoded.push_back('<');
            else if (entity == "&gt;")
                decoded.push_back('>');
            else
                ADD_FAILURE() << "unknown entity " << entity << " in block " << blocks;
            i += entity.size() - 1;
        }
        ++blocks;
        largest = std::max(largest, decoded.size());
        text += decoded;
        at = end;
    }
    return text;
}

// The part's own bytes of a page the view lays out with the viewer's fixed
// stylesheet (which comes before an HTML part and is the first child of an
// XHTML part's document element); "" for any other page.
std::string LaidOut(const std::string& page)
{
    const std::string html = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><style>";
    if (page.compare(0, html.size(), html) == 0) {
        const size_t end = page.find("</style>\n");
        return end == std::string::npos ? std::string() : page.substr(end + 9);
    }
    const size_t from = page.find("<style xmlns=\"http://www.w3.org/1999/xhtml\">");
    const size_t to = page.find("</style>", from);
    if (from == std::string::npos || to == std::string::npos)
        return std::string();
    return page.substr(0, from) + page.substr(to + 8);
}

// Text of exactly size bytes: lines of markup-like text with umlauts, CR LF line
// ends, empty lines; or, with lines false, one line without a break.
std::string LargeText(size_t size, bool lines)
{
    const std::string line = lines ? "Zeile <a href=\"x\">&amp; \xc3\xa4\xc3\xb6\xc3\xbc</pre> \xe2\x82\xac\r\n\n"
                                   : "ohne Umbruch \xe2\x82\xac\xf0\x9f\x98\x80 <&> ";
    const std::string end = "ENDE-27182";
    std::string text = "ANFANG-31337";
    while (text.size() + line.size() + end.size() <= size)
        text += line;
    text.resize(size - end.size(), 'z');
    return text + end;
}

// A text or XML part from the large size on, and an HTML or XHTML part from
// the large size of markup on, is shown as a plain-text page of small blocks
// that holds every byte of it, in order; what is signed is the part itself.
// Below that size plain text is shown as itself in the same blocks, markup
// laid out.
TEST(SecureViewerDisplay, LargeTextPartsShowEveryByteInBlocks)
{
    const size_t large = secureviewer::LARGE_TEXT_SIZE;
    const size_t markup = secureviewer::LARGE_MARKUP_SIZE;
    std::string xml = "<?xml version=\"1.0\"?>\n<Antrag>\n";
    while (xml.size() < large)
        xml += "  <Posten n=\"1\">Betrag &amp; Steuer</Posten>\n";
    xml += "</Antrag>\n";
    const std::string xhtml = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>";
    // A paragraph of size bytes.
    const auto paragraph = [](const std::string& head, size_t size) {
        std::string page = head + Repeated("x ", (size - head.size()) / 2);
        page.resize(size - 4, ' ');
        return page + "</p>";
    };
    struct Case {
        const char* name;
        int type;
        std::string bytes;
        bool shownAsText;  // else shown as itself (plain text) or laid out
    } cases[] = {
        {"text with lines", CONTENT_TEXT_PLAIN, LargeText(large + 12345, true), true},
        {"text without a line break", CONTENT_TEXT_PLAIN, LargeText(3 * large, false), true},
        {"text/xml", CONTENT_TEXT_XML, xml, true},
        {"application/xml", CONTENT_APPLICATION_XML, xml, true},
        {"text just below the size", CONTENT_TEXT_PLAIN, LargeText(large - 1, true), false},
        {"HTML just below the size", CONTENT_TEXT_HTML, paragraph("<p>", markup - 1), false},
        {"HTML of the size", CONTENT_TEXT_HTML, paragraph("<p>", markup), true},
        {"24 MB of line breaks", CONTENT_TEXT_HTML, "<p>Vertrag" + Repeated("<br>", 6 * 1024 * 1024), true},
        {"XHTML just below the size", CONTENT_XHTML, paragraph(xhtml, markup - 15) + "</body></html>", false},
        {"XHTML of the size", CONTENT_XHTML, paragraph(xhtml, markup - 14) + "</body></html>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        const auto shown = secureviewer::MakeShownPage(c.type, bytes, {});
        if (!c.shownAsText && (c.type == CONTENT_TEXT_HTML || c.type == CONTENT_XHTML)) {
            ASSERT_TRUE(shown);
            EXPECT_TRUE(LaidOut(std::string(shown->body.begin(), shown->body.end())) == c.bytes);
            continue;
        }
        // Plain text below the size is shown as itself, in the same blocks.
        ASSERT_EQ(shown.has_value(), c.shownAsText || c.type == CONTENT_TEXT_PLAIN);
        if (!shown)
            continue;
        EXPECT_EQ(shown->mimeType, "text/html");
        const std::string page(shown->body.begin(), shown->body.end());
        size_t blocks = 0, largest = 0;
        EXPECT_TRUE(PreText(page, blocks, largest) == c.bytes) << "the blocks do not hold the part's bytes";
        EXPECT_LE(largest, secureviewer::TEXT_BLOCK_SIZE);
        EXPECT_GE(blocks, (c.bytes.size() + secureviewer::TEXT_BLOCK_SIZE - 1) / secureviewer::TEXT_BLOCK_SIZE);
        if (!c.shownAsText) {
            EXPECT_EQ(page.find("class=\"note\""), std::string::npos) << "plain text shown as itself";
            continue;
        }
        EXPECT_NE(page.find(secureviewer::Sha256Hex(bytes)), std::string::npos) << "the facts of the signed bytes";
        EXPECT_NE(page.find(">" + std::string(ContentTypeToMime(c.type)) + "<"), std::string::npos);
        if (c.type == CONTENT_TEXT_HTML || c.type == CONTENT_XHTML) {
            EXPECT_NE(page.find("zu groß, um ihn gestaltet anzuzeigen"), std::string::npos);
        }
    }

    // Cuts inside a block without a line break: never inside a UTF-8
    // character nor between CR and LF, so each block is whole text.
    for (const std::string& tail : {std::string("\xe2\x82\xac"), std::string("\xf0\x9f\x98\x80"), std::string("\r\n")}) {
        for (size_t shift = 0; shift < tail.size(); ++shift) {
            std::string text(secureviewer::TEXT_BLOCK_SIZE - shift - 1, 'x');
            text += tail;
            text.resize(large, 'y');
            const std::vector<unsigned char> bytes(text.begin(), text.end());
            const auto shown = secureviewer::MakeShownPage(CONTENT_TEXT_PLAIN, bytes, {});
            ASSERT_TRUE(shown);
            const std::string page(shown->body.begin(), shown->body.end());
            const size_t first = page.find("<pre>\n") + 6;
            const std::string block = page.substr(first, page.find("</pre>", first) - first);
            SCOPED_TRACE(std::to_string(tail.size()) + " byte sequence, shift " + std::to_string(shift));
            EXPECT_TRUE(block.size() == secureviewer::TEXT_BLOCK_SIZE - shift - 1 ||
                        block.size() == secureviewer::TEXT_BLOCK_SIZE - shift - 1 + tail.size())
                << block.size();
            size_t blocks = 0, largest = 0;
            EXPECT_TRUE(PreText(page, blocks, largest) == text);
        }
    }
}

// The page the store makes of a part: its body, or nothing when the part is
// served as it is.
std::optional<std::string> ShownBody(int type, const std::string& bytes,
                                     const std::vector<secureviewer::SignedImage>& images = {},
                                     const std::string* signedBytes = nullptr,
                                     const secureviewer::ExcludedRange* excluded = nullptr)
{
    const std::vector<unsigned char> signedCopy =
        signedBytes ? std::vector<unsigned char>(signedBytes->begin(), signedBytes->end())
                    : std::vector<unsigned char>();
    const auto shown = secureviewer::MakeShownPage(type, std::vector<unsigned char>(bytes.begin(), bytes.end()),
                                                   images, signedBytes ? &signedCopy : nullptr, {}, excluded);
    if (!shown)
        return std::nullopt;
    return std::string(shown->body.begin(), shown->body.end());
}

std::string Sha256Of(const std::string& bytes)
{
    return secureviewer::Sha256Hex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// An XML text that names a stylesheet inside itself, which makes an empty
// page of it.
std::string SelfStyledXml(const std::string& root, const std::string& rootNamespace = "")
{
    return "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"#s\"?>\n<" + root + rootNamespace +
           "><xsl:stylesheet id=\"s\" version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
           "<xsl:template match=\"/\"><html xmlns=\"http://www.w3.org/1999/xhtml\"><body/></html></xsl:template>"
           "</xsl:stylesheet><p>SIGNIERT-4711</p></" + root + ">\n";
}

const char* const OWN_STYLESHEET = "Dieser Teil nennt ein eigenes Stylesheet.";
const char* const XML_MARKUP = "Dieser Teil ist ein XML-Dokument und wird mit seinem ganzen Markup angezeigt";
const char* const NOT_WELL_FORMED = "Dieser Teil lässt sich nicht als wohlgeformtes XML lesen";
const char* const OWN_DOCUMENT_TYPE = "Dieser Teil enthält eine eigene Dokumenttyp-Definition";
const char* const INVISIBLE = "Dieser Teil enthält Zeichen, die nicht sichtbar wären";
const char* const RIGHT_TO_LEFT = "Dieser Teil enthält Schrift, die von rechts nach links läuft";

// An XML or XHTML part that names a stylesheet (or declares entities, which
// can spell such a name) is shown as its source text with a line that says
// why; the view never applies the stylesheet.
TEST(SecureViewerDisplay, PartsThatNameAStylesheetShowTheirSourceText)
{
    std::string utf16 = "\xff\xfe";
    for (char c : std::string("<?xml-stylesheet type=\"text/xsl\" href=\"#s\"?><a>x</a>"))
        utf16 += std::string(1, c) + '\0';
    struct Case {
        const char* name;
        int type;
        std::string bytes;
        std::string note;  // "" when the part is served as it is
    } cases[] = {
        {"text/xml", CONTENT_TEXT_XML, SelfStyledXml("Antrag"), OWN_STYLESHEET},
        {"application/xml", CONTENT_APPLICATION_XML, SelfStyledXml("Antrag"), OWN_STYLESHEET},
        {"XHTML", CONTENT_XHTML, SelfStyledXml("html", " xmlns=\"http://www.w3.org/1999/xhtml\""), OWN_STYLESHEET},
        {"instruction after the document element", CONTENT_TEXT_XML, "<a>x</a><?xml-stylesheet href=\"#s\"?>",
         OWN_STYLESHEET},
        {"UTF-16 text", CONTENT_TEXT_XML, utf16, OWN_STYLESHEET},
        {"entity that spells the instruction", CONTENT_TEXT_XML,
         "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY % p \"&#60;?&#120;ml-stylesheet href='#s'?>\"> %p;]><a>x</a>",
         "Dieser Teil erklärt eigene Entitäten."},
        {"XML without one, as its markup", CONTENT_TEXT_XML, "<?xml version=\"1.0\"?><a>x</a>", XML_MARKUP},
        {"HTML, whose parser makes a comment of it", CONTENT_TEXT_HTML,
         "<html><body><?xml-stylesheet href=\"#s\"?>x</body></html>", "Dieser Teil enthält eine Verarbeitungsanweisung."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.bytes);
        ASSERT_EQ(page.has_value(), !c.note.empty());
        if (!page)
            continue;
        EXPECT_NE(page->find(c.note), std::string::npos) << *page;
        EXPECT_NE(page->find(Sha256Of(c.bytes)), std::string::npos);
        size_t blocks = 0, largest = 0;
        const std::string text = PreText(*page, blocks, largest);
        if (c.bytes != utf16) {
            EXPECT_EQ(text, c.bytes);
        } else {
            EXPECT_NE(text.find("<\xe2\x90\x80?\xe2\x90\x80"), std::string::npos) << "zero bytes are shown" << text;
        }
    }
}

// An image's alternative text is drawn in a caption of the viewer's own
// right after the image, signed or not, and the drawn page's check expects
// it there: every signed character is on the screen.
TEST(SecureViewerDisplay, AlternativeTextsAreShownInCaptions)
{
    const std::string png = Png(3, 2);
    const std::string url = "http://shop.example.org/wappen.png";
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string caption = "<tessera-alt>Wappen der Gemeinde &amp; Stadt</tessera-alt>";
    const std::string xCaption =
        "<tessera-alt xmlns=\"http://www.w3.org/1999/xhtml\">Wappen der Gemeinde &amp; Stadt</tessera-alt>";
    const std::string x = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Vor ";
    const std::string xEnd = " nach</p></body></html>";
    const struct {
        const char* name;
        int type;
        std::string page;
        std::string shown;  // around the image, as laid out
        std::string text;   // what the check expects
    } cases[] = {
        {"HTML", CONTENT_TEXT_HTML, "<p>Vor <img src=\"" + url + "\" alt=\"Wappen der Gemeinde &amp Stadt\"> nach</p>",
         "\" alt=\"Wappen der Gemeinde &amp Stadt\">" + caption + " nach</p>", "Vor Wappen der Gemeinde & Stadt nach"},
        {"an image not signed", CONTENT_TEXT_HTML,
         "<p>Vor <img src=\"http://fremd.example.org/x.png\" alt=\"Wappen der Gemeinde &amp; Stadt\"> nach</p>",
         "\">" + caption + " nach</p>", "Vor Wappen der Gemeinde & Stadt nach"},
        {"an empty alternative text, then one", CONTENT_TEXT_HTML,
         "<p>Vor <img src=\"" + url + "\" alt=\" \"><img src=\"" + url +
             "\" alt=\"Wappen der Gemeinde &amp; Stadt\"> nach</p>",
         "\">" + caption + " nach</p>", "Vor Wappen der Gemeinde & Stadt nach"},
        {"XHTML", CONTENT_XHTML, x + "<img src=\"" + url + "\" alt=\"Wappen der Gemeinde &amp; Stadt\"/>" + xEnd,
         "/>" + xCaption + " nach</p>", "Vor Wappen der Gemeinde & Stadt nach"},
        {"XHTML with an end tag", CONTENT_XHTML,
         x + "<img src=\"" + url + "\" alt=\"Wappen der Gemeinde &amp; Stadt\"></img>" + xEnd,
         "</img>" + xCaption + " nach</p>", "Vor Wappen der Gemeinde & Stadt nach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown =
            secureviewer::MakeShownPage(c.type, std::vector<unsigned char>(c.page.begin(), c.page.end()), images);
        ASSERT_TRUE(shown);
        const std::string page(shown->body.begin(), shown->body.end());
        EXPECT_NE(LaidOut(page), "") << page;
        EXPECT_NE(page.find(c.shown), std::string::npos) << page;
        EXPECT_EQ(shown->text, c.text);
    }
}

// A page's media queries are decided for the view of the window the
// viewer opens with: its rules for a phone apply in the least window, not
// in the default one, and the page holds them as plain rules either way.
TEST(SecureViewerDisplay, MediaQueriesAreDecidedForTheViewersWindow)
{
    const std::string page = "<!DOCTYPE html><html><head><style>p{font-size:16px}"
                             "@media only screen and (max-width: 700px){p{font-size:20px}}</style>"
                             "<style media=\"(max-width: 700px)\">b{color:#000}</style></head><body><p>x</p></body></html>";
    const std::vector<unsigned char> bytes(page.begin(), page.end());
    const auto wide = secureviewer::MakeShownPage(CONTENT_TEXT_HTML, bytes, {}, nullptr, {}, nullptr,
                                                  secureviewer::MediaViewOfWindow(800));
    const auto narrow = secureviewer::MakeShownPage(CONTENT_TEXT_HTML, bytes, {}, nullptr, {}, nullptr,
                                                    secureviewer::MediaViewOfWindow(640));
    ASSERT_TRUE(wide && narrow);
    const std::string wideText(wide->body.begin(), wide->body.end());
    const std::string narrowText(narrow->body.begin(), narrow->body.end());
    EXPECT_NE(wideText.find("<style>p{font-size:16px}</style>"), std::string::npos) << wideText;
    // The view would decide a media attribute's features anew.
    EXPECT_NE(wideText.find("<style media=\"all\"></style>"), std::string::npos) << wideText;
    EXPECT_NE(narrowText.find("<style>p{font-size:16px}p{font-size:20px}</style>"), std::string::npos) << narrowText;
    EXPECT_NE(narrowText.find("<style media=\"all\">b{color:#000000}</style>"), std::string::npos) << narrowText;
}

// The signed images of a page the view lays out are put into the page's
// own bytes: only their addresses change.
TEST(SecureViewerDisplay, SignedImagesChangeOnlyTheirAddresses)
{
    const std::string png = Png(3, 2);
    std::string png64;
    Base64Encode(std::vector<unsigned char>(png.begin(), png.end()), png64);
    const std::string data = "data:image/png;base64," + png64;
    const std::vector<secureviewer::SignedImage> images = {
        {"http://shop.example.org/bild.png?a=1&b=2", std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string url = "http://shop.example.org/Bild.png?a=1&amp;b=2";
    const std::string other = "http://fremd.example.org/x.png";
    const std::string notSigned = "[Bild nicht signiert, wird nicht angezeigt]";
    const std::string empties =
        "<html><head><title></title><meta charset=\"utf-8\"></head><body><p></p><span></span><img src=\"";
    const std::string xhtml = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>"
                              "</title></head><body><img src='";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string shown;  // the part's bytes as the view lays them out
    } cases[] = {
        {"empty elements before the text", CONTENT_TEXT_HTML, empties + url + "\"/><p>SIGNIERT-4711</p></body></html>",
         empties + data + "\"/><p>SIGNIERT-4711</p></body></html>"},
        {"XHTML", CONTENT_XHTML, xhtml + url + "' alt=''/><p>SIGNIERT-4711</p></body></html>",
         xhtml + data + "' alt=''/><p>SIGNIERT-4711</p></body></html>"},
        {"unquoted, in capitals", CONTENT_TEXT_HTML, "<IMG\nSRC=" + url + ">", "<IMG\nSRC=\"" + data + "\">"},
        {"not signed", CONTENT_TEXT_HTML, "<img alt src='" + other + "'>", "<img alt=\"" + notSigned + "\" src=''>"},
        {"not signed, without alt", CONTENT_TEXT_HTML, "<img src=\"" + other + "\" width=3>",
         "<img alt=\"" + notSigned + "\" src=\"\" width=3>"},
        {"the first of two addresses counts", CONTENT_TEXT_HTML, "<img src=\"" + url + "\" src=\"" + other + "\">",
         "<img src=\"" + data + "\" src=\"" + other + "\">"},
        {"no image", CONTENT_TEXT_HTML, "<p>SIGNIERT-4711</p>", "<p>SIGNIERT-4711</p>"},
        {"a byte order mark is no text", CONTENT_TEXT_HTML, "\xef\xbb\xbf<p>SIGNIERT-4711</p>", "<p>SIGNIERT-4711</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.page, images);
        ASSERT_TRUE(page);
        EXPECT_EQ(LaidOut(*page), c.shown) << *page;
    }
}

// A signed image whose pixels would take more memory to draw than the
// bound (or whose size cannot be read) is left out of its page like one
// that is not signed; one within the bound is put in.
TEST(SecureViewerDisplay, SignedImagesPastTheBoundAreNotDrawn)
{
    const std::string url = "http://shop.example.org/bild";
    const std::string tooLarge = "[Bild zu groß, wird nicht angezeigt]";
    const std::string png = Png(37, 23);
    struct Case {
        const char* name;
        std::string bytes;
        const char* mime;  // nullptr when the image is not drawn
    } cases[] = {
        {"PNG of 20000 x 20000", PngHeader(20000, 20000), nullptr},
        {"PNG of 70000 x 1", PngHeader(70000, 1), "image/png"},
        {"PNG of 2^31 x 2^31", PngHeader(0x80000000u, 0x80000000u), nullptr},
        {"PNG at the bound", PngHeader(4096, 4096), "image/png"},
        {"PNG one row past the bound", PngHeader(4096, 4097), nullptr},
        {"PNG drawn", png, "image/png"},
        {"PNG cut in its header", PngHeader(20000, 20000).substr(0, 20), nullptr},
        {"PNG without its header chunk", png.substr(0, 12) + "IDAT" + png.substr(16), nullptr},
        {"JPEG of 20000 x 20000", JpegHeader(20000, 20000), nullptr},
        {"JPEG of 640 x 480", JpegHeader(640, 480), "image/jpeg"},
        {"JPEG cut before its frame", JpegHeader(640, 480).substr(0, 30), nullptr},
        {"JPEG whose segment length runs past its end", std::string("\xff\xd8\xff\xe0\xff\xf0", 6), nullptr},
        {"GIF of 20000 x 20000", GifHeader(20000, 20000, 0, 0, 1, 1), nullptr},
        {"GIF of 100 x 100", GifHeader(100, 100, 10, 10, 90, 90), "image/gif"},
        {"GIF frame far past its screen", GifHeader(10, 10, 60000, 60000, 1, 1), nullptr},
        {"BMP of 20000 x 20000, top down", BmpHeader(20000, -20000), nullptr},
        {"BMP of 100 x 100, top down", BmpHeader(100, -100), "image/bmp"},
        {"BMP of the most negative height", BmpHeader(1, INT32_MIN), nullptr},
        {"BMP with a core header", BmpHeader(1000, 1000, true), "image/bmp"},
        // Within the bound, but a side past what the view's decoder draws.
        {"PNG of 1 x 15,000,000", PngHeader(1, 15000000), nullptr},
        {"PNG of 2 x 8,000,000", PngHeader(2, 8000000), nullptr},
        {"PNG of the decoder's longest side", PngHeader(1000000, 1), "image/png"},
        {"PNG one pixel longer", PngHeader(1, 1000001), nullptr},
        {"JPEG of the decoder's longest side", JpegHeader(1, 65500), "image/jpeg"},
        {"JPEG one pixel longer", JpegHeader(65501, 1), nullptr},
        {"BMP of the decoder's longest side", BmpHeader(1, -65535), "image/bmp"},
        {"BMP one pixel longer", BmpHeader(65536, 1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        const auto page = ShownBody(CONTENT_TEXT_HTML, "<p>SIGNIERT-4711</p><img src=\"" + url + "\" alt=\"\">",
                                    {{url, bytes}});
        ASSERT_TRUE(page);
        std::string encoded;
        Base64Encode(bytes, encoded);
        const std::string shown =
            c.mime ? "<img src=\"data:" + std::string(c.mime) + ";base64," + encoded + "\" alt=\"\">"
                   : "<img src=\"\" alt=\"" + tooLarge + "\">";
        EXPECT_EQ(LaidOut(*page), "<p>SIGNIERT-4711</p>" + shown) << *page;
    }
}

// The bound counts all the places of one page that show images together:
// a page cannot pass it by showing many images, or one image many times,
// each within the bound; a small picture with many bytes counts its bytes.
TEST(SecureViewerDisplay, TheImagesOfOnePageShareTheBound)
{
    const std::string tooLarge = "[Bild zu groß, wird nicht angezeigt]";
    const std::string a = "http://shop.example.org/a", b = "http://shop.example.org/b";
    const std::string quarter = PngHeader(2048, 2048);  // 16 MiB decoded
    const std::string heavy = PngHeader(1, 1) + std::string(40 * 1024 * 1024, 'x');  // 40 MiB of bytes
    struct Case {
        const char* name;
        std::string imageA, imageB;
        std::vector<std::string> places;  // the address each img shows
        std::vector<bool> drawn;
    } cases[] = {
        {"two images, each at the bound", PngHeader(4096, 4096), PngHeader(4096, 4096), {a, b}, {true, false}},
        {"one image in five places", quarter, quarter, {a, a, a, a, a}, {true, true, true, true, false}},
        {"a small picture of many bytes, twice", heavy, heavy, {a, a}, {true, false}},
        {"small images in many places", PngHeader(10, 10), PngHeader(20, 20), {a, b, a, b, a, b}, std::vector<bool>(6, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytesA(c.imageA.begin(), c.imageA.end());
        const std::vector<unsigned char> bytesB(c.imageB.begin(), c.imageB.end());
        std::string markup = "<p>SIGNIERT-4711</p>";
        for (const std::string& place : c.places)
            markup += "<img src=\"" + place + "\" alt=\"\">";
        const auto page = ShownBody(CONTENT_TEXT_HTML, markup, {{a, bytesA}, {b, bytesB}});
        ASSERT_TRUE(page);
        std::string expected = "<p>SIGNIERT-4711</p>";
        for (size_t i = 0; i < c.places.size(); ++i) {
            std::string encoded;
            Base64Encode(c.places[i] == a ? bytesA : bytesB, encoded);
            expected += c.drawn[i] ? "<img src=\"data:image/png;base64," + encoded + "\" alt=\"\">"
                                   : "<img src=\"\" alt=\"" + tooLarge + "\">";
        }
        EXPECT_TRUE(LaidOut(*page) == expected) << c.name;
    }
}

// Every page of a request is made when its part is stored: the copies of
// image bytes that all of them hold come out of the request's picture bytes,
// which its rendered PDF pages share.
TEST(SecureViewerDisplay, TheImagesOfARequestsPagesShareItsPictureBytes)
{
    const std::string tooLarge = "[Bild zu groß, wird nicht angezeigt]";
    const std::string a = "http://shop.example.org/a";
    const std::string png = PngHeader(10, 10) + std::string(600, 'x');
    const std::vector<unsigned char> bytes(png.begin(), png.end());
    std::string encoded;
    Base64Encode(bytes, encoded);
    const std::string address = "data:image/png;base64," + encoded;
    // Room for three copies of the image.
    secureviewer::PdfRequestBudget request(secureviewer::PdfRequestBudget::DEADLINE, 3 * address.size());
    secureviewer::PdfLimits limits;
    limits.request = &request;
    const std::string markup = "<p>SIGNIERT-4711</p><img src=\"" + a + "\" alt=\"\"><img src=\"" + a + "\" alt=\"\">";
    const std::vector<unsigned char> part(markup.begin(), markup.end());
    std::vector<std::string> pages;
    for (int i = 0; i < 2; ++i) {
        const auto shown = secureviewer::MakeShownPage(CONTENT_TEXT_HTML, part, {{a, bytes}}, nullptr, limits);
        ASSERT_TRUE(shown);
        pages.push_back(LaidOut(std::string(shown->body.begin(), shown->body.end())));
    }
    const std::string drawn = "<img src=\"" + address + "\" alt=\"\">";
    const std::string left = "<img src=\"\" alt=\"" + tooLarge + "\">";
    EXPECT_TRUE(pages[0] == "<p>SIGNIERT-4711</p>" + drawn + drawn);
    EXPECT_TRUE(pages[1] == "<p>SIGNIERT-4711</p>" + drawn + left);
    EXPECT_EQ(request.PictureBytesLeft(), 0u);
}

// A plain invoice, as an HTML and an XHTML page: headings, a table, lists,
// emphasis, line breaks, preformatted text, references of umlauts and the
// euro sign, and its signed logo.
std::string Invoice(bool xhtml, const std::string& logo)
{
    const std::string end = xhtml ? "/>" : ">";
    return std::string(xhtml ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                               "xml:lang=\"de\">"
                             : "<!DOCTYPE html>\n<html lang=\"de\">") +
           "<head><meta charset=\"utf-8\"" + end + "<title>Rechnung RE-2718</title></head>\n<body>"
           "<h1 class=\"kopf\" id=\"k\">Rechnung</h1><p align=\"right\">Wien, am 1. M&#228;rz<br" + end +
           "Kundin: <strong>Erika</strong> <em>Muster</em></p>\n"
           "<table border=\"1\" cellpadding=\"2\" width=\"100%\"><caption>Posten</caption>"
           "<thead><tr><th>Leistung</th><th align=\"right\">Betrag</th></tr></thead>"
           "<tbody><tr><td>Beratung</td><td align=\"right\">1.000.000,00 &#8364;</td></tr>"
           "<tr><td colspan=\"2\"><i>inkl. 20&#160;% USt.</i></td></tr></tbody></table>\n"
           "<ul><li>zahlbar binnen 14 Tagen</li></ul><pre>IBAN AT61 1904 3002 3457 3201</pre>"
           "<p><img src=\"" + logo + "\" alt=\"\" width=\"37\" height=\"23\"" + end + "</p></body></html>\n";
}

// A letter as an XHTML page under a known doctype, its umlauts, spaces and
// euro sign written as HTML's named references.
std::string Letter()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\"><head><title>Brief</title></head><body>"
           "<p>Sehr geehrte Frau M&uuml;ller,</p><p>f&uuml;r M&auml;rz stellen wir 1.000&nbsp;&euro; "
           "&ndash; &bdquo;Beratung&ldquo; &ndash; in Rechnung.</p><p>Gr&uuml;&szlig;e<br/>Erika Muster</p>"
           "</body></html>\n";
}

// Every way found to hide, clip, reorder or add text in a page is a part
// shown as its source text (every character of it in order) with a line
// naming what it holds; a plain invoice is laid out.
TEST(SecureViewerDisplay, MarkupThatCouldHideTextShowsAsSourceText)
{
    const std::string png = Png(37, 23);
    const std::string url = "http://shop.example.org/bild.png";
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string x = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    const std::string xhtmlDoctype =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    const std::string xEnd = "</body></html>";
    // The line naming a declaration the style reader refuses.
    const auto styled = [](const std::string& declaration) {
        return "Dieser Teil enthält die Stilangabe \xe2\x80\x9e" + declaration + "\xe2\x80\x9c.";
    };
    const std::string styleElement = "Dieser Teil enthält das Element <style>.";
    const std::string tooWide = "Dieser Teil enthält eine Tabelle mit mehr als 10 Spalten.";
    const auto css = [](const std::string& rule) {
        return "<html><body><p style=\"" + rule + "\">GEHEIM-1000000</p></body></html>";
    };
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string note;    // "" when the page is laid out
        std::string seen{};  // its source text as shown, when not the page itself
    } cases[] = {
        // Author styles, in an attribute or a style element.
        {"display:none", CONTENT_TEXT_HTML, css("display:none"), styled("display: none")},
        {"visibility:hidden", CONTENT_TEXT_HTML, css("visibility:hidden"), styled("visibility")},
        {"font-size:0", CONTENT_TEXT_HTML, css("font-size:0"), styled("font-size: 0")},

        {"opacity:0", CONTENT_TEXT_HTML, css("opacity:0"), styled("opacity")},
        {"off-screen", CONTENT_TEXT_HTML, css("position:absolute;left:-9999px"), styled("position")},
        {"text-indent", CONTENT_TEXT_HTML, css("text-indent:-9999px"), styled("text-indent: -9999px")},
        {"transform", CONTENT_TEXT_HTML, css("transform:scale(0)"), styled("transform")},
        {"clip-path", CONTENT_TEXT_HTML, css("clip-path:inset(50%)"), styled("clip-path")},
        {"content-visibility", CONTENT_TEXT_HTML, css("content-visibility:hidden"), styled("content-visibility")},
        {"max-height:0", CONTENT_TEXT_HTML, css("max-height:0;overflow:hidden"), styled("max-height")},
        {"ellipsis", CONTENT_TEXT_HTML, css("width:1em;overflow:hidden;white-space:nowrap;text-overflow:ellipsis"),
         styled("text-overflow")},
        {"a negative width", CONTENT_TEXT_HTML, css("width:-1em"), styled("width: -1em")},
        {"a text shadow", CONTENT_TEXT_HTML, css("text-shadow:0 0 0 #000;color:transparent"), styled("text-shadow")},
        {"a style element of media the reader cannot decide", CONTENT_TEXT_HTML,
         "<style media=\"screen and (orientation: portrait)\">p{color:#000}</style><p>GEHEIM-1000000</p>",
         "Dieser Teil enthält das Attribut media am Element <style>."},
        {"a style element of rules for a feature the reader cannot decide", CONTENT_TEXT_HTML,
         "<style>@media screen and (hover:none){p{display:none}}</style><p>GEHEIM-1000000</p>",
         "Dieser Teil enthält die Stilregel \xe2\x80\x9e@media\xe2\x80\x9c."},
        {"an XHTML style element of a processing instruction", CONTENT_XHTML,
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style>p{color:#000}<?x p{display:none}?></style>"
         "</head><body><p>GEHEIM-1000000</p></body></html>",
         styleElement},
        {"a covering box", CONTENT_TEXT_HTML,
         "<p>GEHEIM-1000000</p><div style=\"position:fixed;top:0;left:0;right:0;bottom:0;background:#fff\"></div>",
         styled("position")},
        {"::before content", CONTENT_TEXT_HTML, "<style>p::before{content:'NICHT-SIGNIERT '}</style><p>GEHEIM</p>",
         styled("content")},
        {"style element", CONTENT_TEXT_HTML, "<style>p{display:none}</style><p>GEHEIM-1000000</p>", styled("display: none")},
        {"style element in the body", CONTENT_TEXT_HTML, "<p>GEHEIM-1000000</p><style>p{color:#000}</style>",
         styleElement},
        {"XHTML style attribute of a writing direction", CONTENT_XHTML, x + "<p style=\"direction:rtl\">GEHEIM-1000000</p>" + xEnd,
         styled("direction")},
        {"a style element of another type", CONTENT_TEXT_HTML,
         "<style type=\"text/x-other\">p{color:#000}</style><p>GEHEIM-1000000</p>",
         "Dieser Teil enthält das Attribut type am Element <style>."},
        {"style element after the body", CONTENT_TEXT_HTML, "<p>GEHEIM-1000000</p></body><STYLE>p{color:#fff}</STYLE>",
         styleElement},
        {"linked stylesheet", CONTENT_TEXT_HTML, "<link rel=stylesheet href=x.css><p>GEHEIM-1000000</p>",
         "Dieser Teil enthält das Element <link>."},
        {"font colour", CONTENT_TEXT_HTML, "<font color=white>GEHEIM-1000000</font>",
         "Dieser Teil enthält das Element <font>."},
        {"body colours", CONTENT_TEXT_HTML, "<body text=white bgcolor=white>GEHEIM-1000000</body>",
         "Dieser Teil enthält das Attribut text am Element <body>."},
        // Markup that hides, reorders or adds text.
        {"template", CONTENT_TEXT_HTML, "<template>GEHEIM-1000000</template>",
         "Dieser Teil enthält das Element <template>."},
        {"hidden attribute", CONTENT_TEXT_HTML, "<p hidden>GEHEIM-1000000</p>",
         "Dieser Teil enthält das Attribut hidden am Element <p>."},
        {"closed dialog", CONTENT_TEXT_HTML, "<dialog>GEHEIM-1000000</dialog>",
         "Dieser Teil enthält das Element <dialog>."},
        {"closed details", CONTENT_TEXT_HTML, "<details><summary>Mehr</summary>GEHEIM-1000000</details>",
         "Dieser Teil enthält das Element <details>."},
        {"hidden input", CONTENT_TEXT_HTML, "<input type=hidden value=\"GEHEIM-1000000\">",
         "Dieser Teil enthält das Element <input>."},
        {"comment", CONTENT_TEXT_HTML, "<p>a</p><!-- GEHEIM-1000000 -->", "Dieser Teil enthält einen Kommentar."},
        {"bogus comment", CONTENT_TEXT_HTML, "<p>a</p></ GEHEIM-1000000>", "Dieser Teil enthält einen Kommentar."},
        {"SVG text display=none", CONTENT_TEXT_HTML, "<svg><text display='none'>GEHEIM-1000000</text></svg>",
         "Dieser Teil enthält das Element <svg>."},
        {"second option of a select", CONTENT_TEXT_HTML,
         "<select><option>1 EUR</option><option>GEHEIM-1000000</option></select>",
         "Dieser Teil enthält das Element <select>."},
        {"iframe srcdoc", CONTENT_TEXT_HTML, "<iframe srcdoc=\"GEHEIM-1000000\"></iframe>",
         "Dieser Teil enthält das Element <iframe>."},
        {"bdo dir=rtl", CONTENT_TEXT_HTML, "<bdo dir=rtl>0000001</bdo>", "Dieser Teil enthält das Element <bdo>."},
        {"dir=rtl", CONTENT_TEXT_HTML, "<p dir=rtl>GEHEIM-1000000</p>",
         "Dieser Teil enthält das Attribut dir am Element <p>."},
        {"quotation marks added", CONTENT_TEXT_HTML, "<q>GEHEIM-1000000</q>", "Dieser Teil enthält das Element <q>."},
        {"text moved before its table", CONTENT_TEXT_HTML,
         "<table><tr><td>1 EUR</td></tr>GEHEIM-1000000</table>",
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"markup moved before its table", CONTENT_TEXT_HTML, "<table><tr><td>a</td></tr><b>GEHEIM</b></table>",
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"a tag the text cuts off", CONTENT_TEXT_HTML, "<p>x</p><p title=\"GEHEIM-1000000",
         "Dieser Teil enthält ein unvollständiges Tag."},
        {"plaintext", CONTENT_TEXT_HTML, "<plaintext><p>GEHEIM-1000000", "Dieser Teil enthält das Element <plaintext>."},
        {"the parser's image", CONTENT_TEXT_HTML, "<image src=\"" + url + "\"/>",
         "Dieser Teil enthält das Element <image>."},
        {"a doctype's own text", CONTENT_TEXT_HTML, "<!DOCTYPE html PUBLIC \"GEHEIM-1000000\"><p>x</p>",
         "Dieser Teil enthält eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt."},
        {"a doctype inside the body", CONTENT_TEXT_HTML, "<p>x</p><!doctype GEHEIM-1000000>",
         "Dieser Teil enthält eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt."},
        {"the content of a meta element", CONTENT_TEXT_HTML, "<meta name=description content=\"GEHEIM-1000000\">",
         "Dieser Teil enthält das Attribut name am Element <meta>."},
        {"a viewport of words", CONTENT_TEXT_HTML, "<meta name=viewport content=\"GEHEIM, 1000000\">",
         "Dieser Teil enthält das Attribut content am Element <meta>."},
        {"a viewport's width of words", CONTENT_TEXT_HTML, "<meta name=viewport content=\"width=GEHEIM\">",
         "Dieser Teil enthält das Attribut content am Element <meta>."},
        {"a viewport without its content", CONTENT_TEXT_HTML, "<meta name=viewport><p>x</p>",
         "Dieser Teil enthält das Attribut name am Element <meta>."},
        {"a content without what it is", CONTENT_TEXT_HTML, "<meta content=\"width=device-width\"><p>x</p>",
         "Dieser Teil enthält das Attribut content am Element <meta>."},
        {"a viewport named on another element", CONTENT_TEXT_HTML, "<p name=viewport>x</p>",
         "Dieser Teil enthält das Attribut name am Element <p>."},
        {"a content type of another type", CONTENT_TEXT_HTML,
         "<meta http-equiv=Content-Type content=\"text/plain; charset=utf-8\"><p>x</p>",
         "Dieser Teil enthält das Attribut content am Element <meta>."},
        {"a refresh", CONTENT_TEXT_HTML, "<meta http-equiv=refresh content=\"0\"><p>x</p>",
         "Dieser Teil enthält das Attribut http-equiv am Element <meta>."},
        {"a content type that is no content type", CONTENT_TEXT_HTML,
         "<meta http-equiv=content-type content=\"text/html GEHEIM-1000000 (\">",
         "Dieser Teil enthält das Attribut content am Element <meta>."},
        {"CDATA", CONTENT_TEXT_HTML, "<p>a<![CDATA[GEHEIM-1000000]]></p>",
         "Dieser Teil enthält einen CDATA-Abschnitt oder eine Deklaration."},
        // Images the address reader and the tree builder would read apart.
        {"image in an SVG style", CONTENT_TEXT_HTML, "<svg><style><img src=\"" + url + "\"></style></svg>",
         "Dieser Teil enthält das Element <svg>."},
        {"image in an SVG textarea", CONTENT_TEXT_HTML, "<svg><textarea><img src=\"" + url + "\"></textarea></svg>",
         "Dieser Teil enthält das Element <svg>."},
        {"image in a math element", CONTENT_TEXT_HTML, "<math><mi><img src=\"" + url + "\"></mi></math>",
         "Dieser Teil enthält das Element <math>."},
        // Characters that show as nothing or reorder the text.
        {"right-to-left override", CONTENT_TEXT_HTML, "<p>\xe2\x80\xae" "1000000</p>", INVISIBLE,
         "<p>\xe2\x9f\xa6U+202E\xe2\x9f\xa7" "1000000</p>"},
        {"its character reference", CONTENT_TEXT_HTML, "<p>&#x202E;1000000</p>",
         "Dieser Teil enthält die Zeichenreferenz &#x202E;."},
        {"a decimal one", CONTENT_TEXT_HTML, "<p>&#8238;1000000</p>", "Dieser Teil enthält die Zeichenreferenz &#8238;."},
        // A name of the XHTML sets is read, and its character judged.
        {"soft hyphen by name", CONTENT_TEXT_HTML, "<p>GE&shy;HEIM</p>", INVISIBLE},
        {"a name without its semicolon", CONTENT_TEXT_HTML, "<p>GE&shyHEIM</p>", INVISIBLE},
        {"a name of HTML 5 alone", CONTENT_TEXT_HTML, "<p>GE&NoBreak;HEIM</p>",
         "Dieser Teil enthält die Zeichenreferenz &NoBreak;."},
        {"UTF-16 HTML", CONTENT_TEXT_HTML, std::string("\xff\xfe<\0p\0>\0", 8), INVISIBLE,
         "\xef\xbf\xbd\xef\xbf\xbd<\xe2\x90\x80p\xe2\x90\x80>\xe2\x90\x80"},
        // Names longer than eleven letters are read to their end.
        {"a zero-width space by a long name", CONTENT_TEXT_HTML, "<p>GE&ZeroWidthSpace;HEIM 1&InvisibleComma;000</p>",
         "Dieser Teil enthält die Zeichenreferenz &ZeroWidthSpace;."},
        {"an invisible comma by name", CONTENT_TEXT_HTML, "<p>1&InvisibleComma;000</p>",
         "Dieser Teil enthält die Zeichenreferenz &InvisibleComma;."},
        {"a negative space by name", CONTENT_TEXT_HTML, "<p>1&NegativeVeryThinSpace;000</p>",
         "Dieser Teil enthält die Zeichenreferenz &NegativeVeryThinSpace;."},
        {"function application by name", CONTENT_TEXT_HTML, "<p>f&ApplyFunction;x</p>",
         "Dieser Teil enthält die Zeichenreferenz &ApplyFunction;."},
        // Characters judged by Unicode's data, as the view decodes them.
        {"a concatenation mark swallowing a digit", CONTENT_TEXT_HTML, "<p>Betrag: \xdb\x9d" "1000000 EUR</p>",
         INVISIBLE, "<p>Betrag: \xe2\x9f\xa6U+06DD\xe2\x9f\xa7" "1000000 EUR</p>"},
        {"a concatenation mark by reference", CONTENT_TEXT_HTML, "<p>Betrag: &#x6DD;1000000 EUR</p>",
         "Dieser Teil enthält die Zeichenreferenz &#x6DD;."},
        {"an overlay mark on a digit", CONTENT_TEXT_HTML, "<p>1\xcc\xb6" "000 EUR</p>", INVISIBLE,
         "<p>1\xe2\x9f\xa6U+0336\xe2\x9f\xa7" "000 EUR</p>"},
        {"a private-use character", CONTENT_TEXT_HTML, "<p>1\xee\x80\x80" "000 EUR</p>", INVISIBLE,
         "<p>1\xe2\x9f\xa6U+E000\xe2\x9f\xa7" "000 EUR</p>"},
        {"a letter no font draws", CONTENT_TEXT_HTML, "<p>1\xf0\x90\xa4\x80" "000 EUR</p>", INVISIBLE,
         "<p>1\xe2\x9f\xa6U+10900\xe2\x9f\xa7" "000 EUR</p>"},
        {"right-to-left letters", CONTENT_TEXT_HTML, "<p>Zahlung: \xd7\x90 100 \xd7\x91 5 EUR</p>", RIGHT_TO_LEFT},
        {"right-to-left letters by reference", CONTENT_TEXT_HTML, "<p>Zahlung: &#x5D0; 100 &#1489; 5 EUR</p>",
         RIGHT_TO_LEFT},
        {"a right-to-left letter in the title", CONTENT_TEXT_HTML, "<title>\xd8\xa7</title><p>100 5 EUR</p>",
         RIGHT_TO_LEFT},
        {"a '<' moved before its table", CONTENT_TEXT_HTML, "<table><tr><td>1 EUR</td></tr>\n<\n</table>",
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        // XHTML: the same allowlist, read by the XML parser.
        {"XHTML style attribute", CONTENT_XHTML, x + "<p style='display:none'>GEHEIM-1000000</p>" + xEnd, styled("display: none")},
        {"XHTML style element", CONTENT_XHTML, x + "<style>p{display:none}</style><p>GEHEIM</p>" + xEnd,
         styleElement},
        {"XHTML, an element of another namespace", CONTENT_XHTML,
         x + "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:text display='none'>GEHEIM</s:text></s:svg>" + xEnd,
         "Dieser Teil enthält das Element <s:svg>."},
        {"XHTML without its namespace", CONTENT_XHTML, "<html><body><p>GEHEIM-1000000</p></body></html>",
         "Dieser Teil enthält das Element <html>."},
        {"XHTML comment", CONTENT_XHTML, x + "<!--GEHEIM-1000000-->" + xEnd, "Dieser Teil enthält einen Kommentar."},
        {"XHTML processing instruction", CONTENT_XHTML, x + "<?x GEHEIM-1000000?>" + xEnd,
         "Dieser Teil enthält eine Verarbeitungsanweisung."},
        {"XHTML default attribute of its own document type", CONTENT_XHTML,
         "<!DOCTYPE html [<!ATTLIST p style CDATA 'display:none'>]>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
         "<body><p>GEHEIM-1000000</p></body></html>",
         OWN_DOCUMENT_TYPE},
        {"XHTML reference to a right-to-left override", CONTENT_XHTML, x + "<p>&#x202E;1000000</p>" + xEnd, INVISIBLE},
        {"XHTML right-to-left letters", CONTENT_XHTML, x + "<p>Zahlung: &#x5D0; 100 \xd7\x91 5 EUR</p>" + xEnd,
         RIGHT_TO_LEFT},
        // A page is read in the single-byte encoding it declares: the
        // characters of that encoding are judged, and the source text
        // shows them, every byte read.
        {"XHTML declared Latin-1, a soft hyphen", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>1\xad" "000 EUR</p>" + xEnd,
         INVISIBLE,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>1\xe2\x9f\xa6U+00AD\xe2\x9f\xa7" "000 EUR</p>" + xEnd},
        {"XHTML declared windows-1255, right-to-left letters between numbers", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"windows-1255\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>Zahlung: \xf9 100 \xe0 5 EUR</p>" + xEnd,
         RIGHT_TO_LEFT,
         "<?xml version=\"1.0\" encoding=\"windows-1255\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>Zahlung: \xd7\xa9 100 \xd7\x90 5 EUR</p>" + xEnd},
        {"XHTML declared windows-1258, four marks on one letter", CONTENT_XHTML,
         "<?xml version='1.0' encoding='windows-1258'?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>1a\xcc\xec\xd2\xde" "000 EUR</p>" + xEnd,
         INVISIBLE,
         "<?xml version='1.0' encoding='windows-1258'?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
         "<p>1a\xcc\x80\xcc\x81\xcc\x89\xe2\x9f\xa6U+0303\xe2\x9f\xa7" "000 EUR</p>" + xEnd},
        // A known doctype makes the view read HTML's names, which the
        // parser here would leave out; those of the XHTML sets are read
        // here too, and their characters judged.
        {"XHTML right-to-left marks by name", CONTENT_XHTML,
         xhtmlDoctype + "<p>Zahlung: &rlm; 100 &rlm; 5 EUR</p>" + xEnd, INVISIBLE},
        {"XHTML soft hyphen and non-joiner by name", CONTENT_XHTML, xhtmlDoctype + "<p>GE&shy;HE&zwnj;IM</p>" + xEnd,
         INVISIBLE},
        {"XHTML long name", CONTENT_XHTML, xhtmlDoctype + "<p>GE&ZeroWidthSpace;HEIM</p>" + xEnd,
         "Dieser Teil enthält die Zeichenreferenz &ZeroWidthSpace;."},
        {"XHTML name in an attribute", CONTENT_XHTML, xhtmlDoctype + "<p class=\"a&rlm;\">x</p>" + xEnd, INVISIBLE},
        // Under an HTML doctype the view stops at the name.
        {"XHTML umlaut by name under an HTML doctype", CONTENT_XHTML,
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>M&auml;rz</p>" + xEnd,
         "Dieser Teil enthält die Zeichenreferenz &auml;."},
        {"XHTML doctype's own text", CONTENT_XHTML,
         "<!DOCTYPE html PUBLIC \"GEHEIM-1000000\" \"x.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\"/>",
         "Dieser Teil enthält eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt."},
        {"XHTML that is no XML", CONTENT_XHTML, "<html><body><img src=\"" + url + "\"></body></html>", NOT_WELL_FORMED},
        {"XHTML with an undefined entity", CONTENT_XHTML, x + "<p>a&nbsp;b</p>" + xEnd, NOT_WELL_FORMED},
        // Tables of more columns than the view has room for.
        {"eleven cells in a row", CONTENT_TEXT_HTML, "<table><tr>" + Repeated("<td>1</td>", 11) + "</tr></table>",
         tooWide},
        {"a cell that spans eleven columns", CONTENT_TEXT_HTML, "<table><td colspan=\" +11\">GEHEIM</table>", tooWide},
        {"cells pushed right by the rows above", CONTENT_TEXT_HTML,
         "<table><tr>" + Repeated("<td rowspan=2>1</td>", 6) + "<tr>" + Repeated("<td>2</td>", 5) + "</table>",
         tooWide},
        {"a rowspan of the rest of its group", CONTENT_TEXT_HTML,
         "<table><tr>" + Repeated("<td rowspan=0>1</td>", 6) + "<tr><td>2<tr>" + Repeated("<td>3</td>", 5) +
             "</table>",
         tooWide},
        {"column elements", CONTENT_TEXT_HTML, "<table><col span=\"1000\"><tr><td>GEHEIM</td></tr></table>", tooWide},
        {"a column group", CONTENT_TEXT_HTML, "<table><colgroup span=11><tr><td>GEHEIM</td></tr></table>", tooWide},
        {"a table in a cell", CONTENT_TEXT_HTML,
         "<table><tr><td><table><tr>" + Repeated("<td>1", 11) + "</table>GEHEIM</td></tr></table>", tooWide},
        {"XHTML table", CONTENT_XHTML, x + "<table><tbody><tr>" + Repeated("<td>1</td>", 11) + "</tr></tbody></table>" + xEnd,
         tooWide},
        {"XHTML cells pushed right", CONTENT_XHTML,
         x + "<table><tr>" + Repeated("<td rowspan=\"2\">1</td>", 6) + "</tr><tr>" + Repeated("<td>2</td>", 5) +
             "</tr></table>" + xEnd,
         tooWide},
        {"XHTML column group", CONTENT_XHTML, x + "<table><colgroup span=\"11\"/><tr><td>1</td></tr></table>" + xEnd,
         tooWide},
        // Table parts the XML parser leaves where the HTML parser would not:
        // the view would lay them out as rows and tables of any width.
        {"XHTML cells straight in a table", CONTENT_XHTML,
         x + "<table>" + Repeated("<td>GEHEIM</td>", 200) + "</table>" + xEnd, "Dieser Teil enthält das Element <td>."},
        {"XHTML cells straight in the body", CONTENT_XHTML, x + Repeated("<th>GEHEIM</th>", 200) + xEnd,
         "Dieser Teil enthält das Element <th>."},
        {"XHTML cells in a row group", CONTENT_XHTML,
         x + "<table><tbody>" + Repeated("<td>1</td>", 11) + "</tbody></table>" + xEnd,
         "Dieser Teil enthält das Element <td>."},
        {"XHTML a cell in a cell", CONTENT_XHTML,
         x + "<table><tr><td>" + Repeated("<td>1</td>", 11) + "</td></tr></table>" + xEnd,
         "Dieser Teil enthält das Element <td>."},
        {"XHTML rows in the body", CONTENT_XHTML, x + "<tr><td>1</td></tr>" + xEnd,
         "Dieser Teil enthält das Element <tr>."},
        {"XHTML a row in a row", CONTENT_XHTML, x + "<table><tr><tr><td>1</td></tr></tr></table>" + xEnd,
         "Dieser Teil enthält das Element <tr>."},
        {"XHTML a row group in a cell", CONTENT_XHTML,
         x + "<table><tr><td><tbody><tr><td>1</td></tr></tbody></td></tr></table>" + xEnd,
         "Dieser Teil enthält das Element <tbody>."},
        {"XHTML a head group in the body", CONTENT_XHTML, x + "<thead><tr><td>1</td></tr></thead>" + xEnd,
         "Dieser Teil enthält das Element <thead>."},
        {"XHTML a foot group in a list", CONTENT_XHTML, x + "<ul><tfoot><tr><td>1</td></tr></tfoot></ul>" + xEnd,
         "Dieser Teil enthält das Element <tfoot>."},
        {"XHTML a caption in a paragraph", CONTENT_XHTML, x + "<p><caption>GEHEIM</caption></p>" + xEnd,
         "Dieser Teil enthält das Element <caption>."},
        {"XHTML a column group in a row group", CONTENT_XHTML,
         x + "<table><tbody><colgroup span=\"11\"/><tr><td>1</td></tr></tbody></table>" + xEnd,
         "Dieser Teil enthält das Element <colgroup>."},
        {"XHTML columns in a row", CONTENT_XHTML,
         x + "<table><tr><col span=\"1000\"/><td>1</td></tr></table>" + xEnd, "Dieser Teil enthält das Element <col>."},
        {"XHTML columns in the body", CONTENT_XHTML, x + "<col span=\"1000\"/><p>GEHEIM</p>" + xEnd,
         "Dieser Teil enthält das Element <col>."},
        // What a table holds beyond its parts: the layout hides it in a
        // column, or gives it cells of its own between those of a row.
        {"XHTML text in a column group", CONTENT_XHTML,
         x + "<table><colgroup>GEHEIM-1000000</colgroup><tr><td>1</td></tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML text in a column", CONTENT_XHTML,
         x + "<table><colgroup><col>GEHEIM-1000000</col></colgroup><tr><td>1</td></tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML markup in a column", CONTENT_XHTML,
         x + "<table><col><b>GEHEIM-1000000</b></col><tr><td>1</td></tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML text between the cells of a row", CONTENT_XHTML,
         x + "<table><tr>" + Repeated("<td>1</td>x", 6) + "</tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML markup between the cells of a row", CONTENT_XHTML,
         x + "<table><tr>" + Repeated("<td>1</td><b>x</b>", 6) + "</tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML text between rows", CONTENT_XHTML,
         x + "<table><tbody><tr><td>1</td></tr><![CDATA[GEHEIM-1000000]]></tbody></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        {"XHTML markup in a table", CONTENT_XHTML,
         x + "<table><p>GEHEIM-1000000</p><tr><td>1</td></tr></table>" + xEnd,
         "Dieser Teil enthält Text oder Markup in einer Tabelle außerhalb ihrer Zellen."},
        // Allowed markup the fixed stylesheet keeps as wide as the view and
        // at reading size.
        {"500 nested lists", CONTENT_TEXT_HTML, Repeated("<ul><li>", 500) + "Betrag: 1.000.000 EUR", ""},
        {"5,000 no-break spaces", CONTENT_TEXT_HTML, "<p>Betrag:" + Repeated("&nbsp;", 5000) + "1.000.000 EUR</p>", ""},
        {"a word of 200,000 letters", CONTENT_TEXT_HTML, "<p>" + std::string(200000, 'x') + "</p>", ""},
        {"40 nested quotations", CONTENT_TEXT_HTML, Repeated("<blockquote>", 40) + "1.000.000 EUR", ""},
        {"five nested headings", CONTENT_TEXT_HTML, Repeated("<h1><b>", 5) + "1.000.000 EUR", ""},
        {"ten columns, a group of rows ending the rowspans", CONTENT_TEXT_HTML,
         "<table><colgroup span=3><col span=10></colgroup><thead><tr>" + Repeated("<th rowspan=0>1</th>", 9) +
             "</thead><tbody><tr>" + Repeated("<td>2</td>", 10) + "</tbody></table>",
         ""},
        // What is laid out.
        {"HTML invoice", CONTENT_TEXT_HTML, Invoice(false, url), ""},
        // Template habits: what a desktop's view does not read, an image's
        // alternative text shown in a caption of the viewer's own.
        {"a viewport and a content type", CONTENT_TEXT_HTML,
         "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1, shrink-to-fit=no\">"
         "</head><body><p>x</p></body></html>",
         ""},
        {"XHTML's viewport and content type", CONTENT_XHTML,
         xhtmlDoctype + "<p><meta http-equiv=\"content-type\" content=\"application/xhtml+xml;charset=ISO-8859-1\"/>"
         "<meta name=\"viewport\" content=\"width=device-width; initial-scale=1.0; maximum-scale=1.0; "
         "user-scalable=0;\"/>x</p>" + xEnd,
         ""},
        {"alternative text of a shown image", CONTENT_TEXT_HTML, "<img src=\"" + url + "\" alt=\"GEHEIM-1000000\">",
         ""},
        // What the drawn page's check judges.
        {"zero height, overflow hidden", CONTENT_TEXT_HTML, css("height:0;overflow:hidden"), ""},
        // Styles the drawn page's check judges as drawn.
        {"small print", CONTENT_TEXT_HTML, css("font-size:1px"), ""},
        {"colour on colour", CONTENT_TEXT_HTML, css("color:#fff;background:#fff"), ""},
        {"XHTML invoice", CONTENT_XHTML, Invoice(true, url), ""},
        {"a known doctype and a content type", CONTENT_TEXT_HTML,
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
         "  \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
         "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /></head><body><p>x</p>"
         "</body></html>",
         ""},
        {"XHTML with a known doctype", CONTENT_XHTML,
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
         "<body><p>x</p></body></html>",
         ""},
        {"title, shown by the viewer's stylesheet", CONTENT_TEXT_HTML,
         "<title>GEHEIM-1000000</title><p>Vertrag</p>", ""},
        {"text and references that show", CONTENT_TEXT_HTML,
         "<p>a &amp; b &lt; c, 5 &euro; &#8364; &#x41; &nbsp; R&D & Co. 1 < 2 &copy2026 &auml;</p>", ""},
        {"a long name the tokenizer leaves as text", CONTENT_TEXT_HTML, "<p>GE&ZeroWidthSpace HEIM</p>", ""},
        {"three marks on one base", CONTENT_TEXT_HTML, "<p>a\xcc\x81\xcc\x82\xcc\xa3</p>", ""},
        {"XHTML letter with references by name", CONTENT_XHTML, Letter(), ""},
        {"XHTML table parts in each place they may stand", CONTENT_XHTML,
         x + "<table><caption>Posten</caption><colgroup><col/><col span=\"2\"/></colgroup><col/>"
             "<thead><tr><th>a</th></tr></thead><tfoot><tr><td>b</td></tr></tfoot><tbody><tr><td>c</td></tr>"
             "</tbody><tr><th>d</th><td>e</td></tr></table>" + xEnd,
         ""},
        {"XHTML white space between a table's parts", CONTENT_XHTML,
         x + "<table>\n <colgroup>\n  <col/>\n </colgroup>\n <tbody>\r\n  <tr>\t<td>1</td>\n   <th>2</th> </tr>\n"
             " </tbody>\n</table>" + xEnd,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.page, images);
        ASSERT_TRUE(page);
        if (c.note.empty()) {
            const std::string own = LaidOut(*page);
            EXPECT_NE(own, "") << *page;
            EXPECT_EQ(own.find(url), std::string::npos) << "the signed image is put in";
            EXPECT_EQ(PictureSizes(*page), (std::vector<std::pair<int, int>>(
                                               own.find("<img") != std::string::npos ? 1 : 0, {37, 23})));
            continue;
        }
        EXPECT_NE(page->find(XmlEscape(c.note)), std::string::npos) << *page;
        EXPECT_NE(page->find(Sha256Of(c.page)), std::string::npos);
        EXPECT_EQ(PictureSizes(*page).size(), 0u);
        size_t blocks = 0, largest = 0;
        EXPECT_EQ(PreText(*page, blocks, largest), c.seen.empty() ? c.page : c.seen);
    }
}

// The content policy's source of a style text.
std::string StyleSource(const std::string& style)
{
    return "'sha256-" + viewertest::Sha256Base64(style) + "'";
}

// Each style element of a laid-out page holds what the style reader wrote
// of its sheet, all of it in place of the part's own text, and the content
// policy names it: the rules for the screen, none of print; in XHTML the
// text of its CDATA sections and none of its comments. The viewer's own
// bounds follow in a cascade layer of theirs.
TEST(SecureViewerDisplay, StyleElementsHoldWhatTheReaderWrote)
{
    const std::string x = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>";
    const std::string xEnd = "</head><body><p>Betrag: 100 EUR</p></body></html>";
    const std::string h = "<!DOCTYPE html><html><head>";
    const std::string hEnd = "</head><body><p>Betrag: 100 EUR</p></body></html>";
    const struct {
        const char* name;
        int type;
        std::string page;
        std::string style;  // the style element as shown
    } cases[] = {
        {"for the screen", CONTENT_TEXT_HTML,
         h + "<style type=\"text/css\" media=\"screen\">\n.boldstyle { font-weight: bold; }\n</style>" + hEnd,
         "<style type=\"text/css\" media=\"screen\">.boldstyle{font-weight:bold}</style>"},
        {"for print", CONTENT_TEXT_HTML, h + "<style media=\"print\">p { display: none }</style>" + hEnd,
         "<style media=\"print\"></style>"},
        {"blocks for the screen and for print", CONTENT_TEXT_HTML,
         h + "<style>@charset \"utf-8\"; @media print { p { display: none } } @media screen { p { color: #333 } }"
             " @page { margin: 2cm }</style>" + hEnd,
         "<style>p{color:#333333}</style>"},
        {"a CDATA section's markup, read as CSS", CONTENT_TEXT_HTML,
         h + "<style><![CDATA[ p { color: #333 } ]]></style>" + hEnd, "<style></style>"},
        {"the markup of a CDATA section in comments", CONTENT_TEXT_HTML,
         h + "<style>/*<![CDATA[*/ p { color: #333 } /*]]>*/</style>" + hEnd, "<style>p{color:#333333}</style>"},
        {"XHTML, a CDATA section", CONTENT_XHTML, x + "<style><![CDATA[ p > b { color: #333 } ]]></style>" + xEnd,
         "<style>p>b{color:#333333}</style>"},
        {"XHTML, a CDATA section between comments", CONTENT_XHTML,
         x + "<style>/*<![CDATA[*/ p { color: #333 } /*]]>*/</style>" + xEnd, "<style>p{color:#333333}</style>"},
        {"XHTML, the end tag's text in a CDATA section", CONTENT_XHTML,
         x + "<style><![CDATA[ /* </style> */ p { color: #333 } ]]></style>" + xEnd,
         "<style>p{color:#333333}</style>"},
        {"XHTML, a comment", CONTENT_XHTML, x + "<style>p { color: #333 }<!-- p { color: #fff } --></style>" + xEnd,
         "<style>p{color:#333333}</style>"},
        {"XHTML, the end tag's text in a comment", CONTENT_XHTML,
         x + "<style><!-- </style> --></style>" + xEnd, "<style></style>"},
        {"XHTML, for print", CONTENT_XHTML, x + "<style media=\"print\"><![CDATA[ p { display: none } ]]></style>" + xEnd,
         "<style media=\"print\"></style>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = secureviewer::MakeShownPage(c.type, std::vector<unsigned char>(c.page.begin(), c.page.end()), {});
        ASSERT_TRUE(shown);
        const std::string page(shown->body.begin(), shown->body.end());
        EXPECT_NE(page.find(c.style), std::string::npos) << page;
        EXPECT_EQ(page.find("p { "), std::string::npos) << "the part's own text is left";
        const size_t open = c.style.find('>') + 1;
        EXPECT_NE(shown->styleSources.find(StyleSource(c.style.substr(open, c.style.size() - open - 8))),
                  std::string::npos);
        const std::string bounds = "@layer{" + std::string(secureviewer::PART_STYLE) + secureviewer::PART_STYLE_BOUNDS + "}";
        EXPECT_NE(page.find(bounds + "</style>"), std::string::npos) << page;
        EXPECT_NE(shown->styleSources.find(StyleSource(bounds)), std::string::npos);
        ASSERT_TRUE(shown->text);
        EXPECT_EQ(*shown->text, "Betrag: 100 EUR");
    }
}

// XHTML the view would not draw whole is shown as its source text with a
// line naming why: content the XML parser gives elements that have none in
// HTML (the view draws none of it), elements nested deeper than the view
// draws text, and an encoding its XML parser stops at. What it draws is
// laid out.
TEST(SecureViewerDisplay, XhtmlTheViewWouldNotDrawWholeShowsAsSourceText)
{
    const std::string x = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    const std::string xEnd = "</body></html>";
    const auto declared = [](const std::string& encoding) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
               "<body><p>Betrag 1000 EUR</p></body></html>";
    };
    const auto nested = [&x, &xEnd](size_t levels) {  // counting html and body
        return x + Repeated("<div>", levels - 2) + "Vertragsstrafe 1000000 EUR" + Repeated("</div>", levels - 2) + xEnd;
    };
    const auto inVoid = [](const std::string& element) {
        return "Dieser Teil enthält Inhalt im leeren Element <" + element + ">.";
    };
    const std::string tooDeep = "Dieser Teil enthält mehr als 128 ineinander verschachtelte Elemente.";
    struct Case {
        const char* name;
        std::string page;
        std::string note;  // "" when the page is laid out
    } cases[] = {
        {"text in a line break", x + "<p>Betrag: 100 EUR<br>Vertragsstrafe 1000000 EUR</br> Ende</p>" + xEnd,
         inVoid("br")},
        {"an element in a line break", x + "<p>a<br><b>Vertragsstrafe 1000000 EUR</b></br></p>" + xEnd, inVoid("br")},
        {"white space in a line break", x + "<p>a<br> </br>b</p>" + xEnd, inVoid("br")},
        {"text in an image", x + "<p><img alt=''>Vertragsstrafe 1000000 EUR</img></p>" + xEnd, inVoid("img")},
        {"text in a rule", x + "<hr>Vertragsstrafe 1000000 EUR</hr>" + xEnd, inVoid("hr")},
        {"a meta element in the body", x + "<meta>Vertragsstrafe 1000000 EUR</meta>" + xEnd, inVoid("meta")},
        {"a meta element in the head",
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta charset=\"utf-8\"><title>Vertragsstrafe</title>"
         "</meta></head><body><p>x</p></body></html>",
         inVoid("meta")},
        {"a meta element as the document", "<meta xmlns=\"http://www.w3.org/1999/xhtml\">Vertragsstrafe</meta>",
         inVoid("meta")},
        {"under the strict doctype",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n" + x.substr(x.find("<html")) +
             "<p>Rechnung<br>Vertragsstrafe 1000000 EUR</br></p>" + xEnd,
         inVoid("br")},
        {"empty ones, each way written",
         x + "<p>a<br/>b<br></br><img alt=\"\"></img><hr/></p>" + xEnd, ""},
        {"nested as deep as drawn", nested(128), ""},
        {"one element deeper", nested(129), tooDeep},
        {"520 elements deep", nested(520), tooDeep},
        {"deep in the head", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + Repeated("<b>", 200) +
                                 "x" + Repeated("</b>", 200) + "</title></head></html>",
         tooDeep},
        {"an encoding no one knows", declared("foo"),
         "Dieser Teil enthält die Angabe der Zeichenkodierung foo, die die Anzeige nicht kennt."},
        {"x-user-defined", declared("x-user-defined"),
         "Dieser Teil enthält die Angabe der Zeichenkodierung x-user-defined, die die Anzeige nicht kennt."},
        {"a Latin part that does not exist", declared("ISO-8859-12"),
         "Dieser Teil enthält die Angabe der Zeichenkodierung ISO-8859-12, die die Anzeige nicht kennt."},
        {"UTF-8", declared("utf-8"), ""},
        {"UTF-16, read as UTF-8 all the same", declared("UTF-16"), ""},
        {"US-ASCII", declared("US-ASCII"), ""},
        {"Latin-9", declared("iso-8859-15"), ""},
        {"Latin-10", declared("ISO-8859-16"), ""},
        {"windows-1250", declared("windows-1250"), ""},
        {"windows-1258", declared("Windows-1258"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(CONTENT_XHTML, c.page);
        ASSERT_TRUE(page);
        if (c.note.empty()) {
            EXPECT_NE(LaidOut(*page), "") << *page;
            continue;
        }
        EXPECT_NE(page->find(XmlEscape(c.note)), std::string::npos) << page->substr(0, 3000);
        size_t blocks = 0, largest = 0;
        EXPECT_EQ(PreText(*page, blocks, largest), c.page);
    }
}

// A markup part with an excluded range is shown as its source text, where
// the marker of each left-out byte is seen, with a line naming the bytes;
// a text part shows its markers itself.
TEST(SecureViewerDisplay, ExcludedBytesOfMarkupShowAsSourceText)
{
    const std::string head = "<html><body><a title=\"";
    const std::string tail = "\">Vertrag</a></body></html>";
    const std::string signedBytes = head + tail;
    const secureviewer::ExcludedRange range{head.size(), head.size() + 2};
    struct Case {
        const char* name;
        int type;
        std::string marks;  // what the part shows of the three bytes
        std::string seen;   // what the page shows of them
    } cases[] = {
        {"text/html", CONTENT_TEXT_HTML, "\\0\\0\\0", "\\0\\0\\0"},
        {"XHTML", CONTENT_XHTML, std::string(3, '\0'), "\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80"},
        {"text/xml", CONTENT_TEXT_XML, "\\0\\0\\0", "\\0\\0\\0"},
        {"application/xml", CONTENT_APPLICATION_XML, std::string(3, '\0'), "\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80"},
        {"text/plain", CONTENT_TEXT_PLAIN, "\\0\\0\\0", "\\0\\0\\0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, head + c.marks + tail, {}, &signedBytes, &range);
        ASSERT_TRUE(page);
        size_t blocks = 0, largest = 0;
        EXPECT_EQ(PreText(*page, blocks, largest), head + c.seen + tail);
        if (c.type == CONTENT_TEXT_PLAIN) {
            EXPECT_EQ(page->find("class=\"note\""), std::string::npos) << "shown as itself";
            continue;
        }
        const std::string note = "Die Bytes " + std::to_string(range.from) + " bis " + std::to_string(range.to) +
                                 " dieses Teils (ab 0 gezählt) werden nicht signiert.";
        EXPECT_NE(page->find(note), std::string::npos) << *page;
        EXPECT_NE(page->find(Sha256Of(signedBytes)), std::string::npos) << "the facts of the signed bytes";
    }
}

// A byte that no character shows is one visible symbol, the same on a page
// of a small part and on the large-text page.
TEST(SecureViewerDisplay, BytesNoCharacterShowsAreOneSymbolEach)
{
    const std::string bytes = std::string("A\0B", 3) + "\x01\x1b\x7f|\xff|\xc2\x85|\xe2\x82|\xc3\xa4\t\r\n";
    const std::string seen = "A\xe2\x90\x80" "B\xe2\x90\x81\xe2\x90\x9b\xe2\x90\xa1|\xef\xbf\xbd|\xef\xbf\xbd|"
                             "\xef\xbf\xbd\xef\xbf\xbd|\xc3\xa4\t\r\n";
    const std::string large = LargeText(secureviewer::LARGE_TEXT_SIZE, true);
    struct Case {
        const char* name;
        int type;
        std::string bytes;
        std::string seen;
    } cases[] = {
        {"small text", CONTENT_TEXT_PLAIN, bytes, seen},
        {"small XML", CONTENT_TEXT_XML, "<a>" + bytes + "</a>", "<a>" + seen + "</a>"},
        {"large text", CONTENT_TEXT_PLAIN, bytes + large, seen + large},
        // Characters that show as nothing or reorder the text around them.
        {"right-to-left override", CONTENT_TEXT_PLAIN, "Betrag \xe2\x80\xae" "1000000 EUR",
         "Betrag \xe2\x9f\xa6U+202E\xe2\x9f\xa7" "1000000 EUR"},
        {"zero-width characters", CONTENT_TEXT_PLAIN,
         "a\xe2\x80\x8b" "b\xe2\x80\x8c" "c\xe2\x80\x8d" "d\xe2\x81\xa0" "e\xef\xbb\xbf" "f",
         "a\xe2\x9f\xa6U+200B\xe2\x9f\xa7" "b\xe2\x9f\xa6U+200C\xe2\x9f\xa7" "c\xe2\x9f\xa6U+200D\xe2\x9f\xa7"
         "d\xe2\x9f\xa6U+2060\xe2\x9f\xa7" "e\xe2\x9f\xa6U+FEFF\xe2\x9f\xa7" "f"},
        {"direction controls", CONTENT_TEXT_PLAIN,
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"
         "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
         "\xe2\x9f\xa6U+202A\xe2\x9f\xa7\xe2\x9f\xa6U+202B\xe2\x9f\xa7\xe2\x9f\xa6U+202C\xe2\x9f\xa7"
         "\xe2\x9f\xa6U+202D\xe2\x9f\xa7\xe2\x9f\xa6U+2066\xe2\x9f\xa7\xe2\x9f\xa6U+2067\xe2\x9f\xa7"
         "\xe2\x9f\xa6U+2068\xe2\x9f\xa7\xe2\x9f\xa6U+2069\xe2\x9f\xa7\xe2\x9f\xa6U+200E\xe2\x9f\xa7"
         "\xe2\x9f\xa6U+200F\xe2\x9f\xa7\xe2\x9f\xa6U+061C\xe2\x9f\xa7"},
        {"tag characters spelling a word", CONTENT_TEXT_PLAIN, "ok\xf3\xa0\x80\x81\xf3\xa0\x81\x8a\xf3\xa0\x81\xbf",
         "ok\xe2\x9f\xa6U+E0001\xe2\x9f\xa7\xe2\x9f\xa6U+E004A\xe2\x9f\xa7\xe2\x9f\xa6U+E007F\xe2\x9f\xa7"},
        {"soft hyphen and other ignorables", CONTENT_TEXT_PLAIN,
         "a\xc2\xad" "b\xcd\x8f" "c\xe1\xa0\x8e" "d\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4",
         "a\xe2\x9f\xa6U+00AD\xe2\x9f\xa7" "b\xe2\x9f\xa6U+034F\xe2\x9f\xa7" "c\xe2\x9f\xa6U+180E\xe2\x9f\xa7"
         "d\xe2\x9f\xa6U+2061\xe2\x9f\xa7\xe2\x9f\xa6U+2062\xe2\x9f\xa7\xe2\x9f\xa6U+2063\xe2\x9f\xa7"
         "\xe2\x9f\xa6U+2064\xe2\x9f\xa7"},
        {"a format character in XML", CONTENT_TEXT_XML, "<a>\xe2\x80\xae" "1000000</a>",
         "<a>\xe2\x9f\xa6U+202E\xe2\x9f\xa7" "1000000</a>"},
        {"a format character in a large text", CONTENT_TEXT_PLAIN, "\xe2\x80\xae" "1000000" + large,
         "\xe2\x9f\xa6U+202E\xe2\x9f\xa7" "1000000" + large},
        // Prepended concatenation marks, which would swallow the digit after
        // them.
        {"concatenation marks", CONTENT_TEXT_PLAIN,
         "Betrag: \xdb\x9d" "1000000 EUR \xd8\x80" "1 \xd8\x85" "2 \xe0\xa3\xa2" "3 \xf0\x91\x82\xbd" "4 \xf0\x91\x83\x8d" "5",
         "Betrag: \xe2\x9f\xa6U+06DD\xe2\x9f\xa7" "1000000 EUR \xe2\x9f\xa6U+0600\xe2\x9f\xa7" "1 "
         "\xe2\x9f\xa6U+0605\xe2\x9f\xa7" "2 \xe2\x9f\xa6U+08E2\xe2\x9f\xa7" "3 \xe2\x9f\xa6U+110BD\xe2\x9f\xa7" "4 "
         "\xe2\x9f\xa6U+110CD\xe2\x9f\xa7" "5"},
        // Overlay marks, which strike through the digit they are on.
        {"overlay marks", CONTENT_TEXT_PLAIN, "1\xcc\xb6" "000 2\xcc\xb8" "000 3\xe2\x83\xa5" "000",
         "1\xe2\x9f\xa6U+0336\xe2\x9f\xa7" "000 2\xe2\x9f\xa6U+0338\xe2\x9f\xa7" "000 "
         "3\xe2\x9f\xa6U+20E5\xe2\x9f\xa7" "000"},
        // Enclosing marks, which draw a ring, a keycap or a prohibition sign
        // over the digit they are on.
        {"enclosing marks", CONTENT_TEXT_PLAIN,
         "1\xe2\x83\xa0 2\xe2\x83\x9d 3\xe2\x83\x9f 4\xe2\x83\xa2 5\xe2\x83\xa3 6\xd2\x88 7\xd2\x89 8\xea\x99\xb0 "
         "9\xe1\xaa\xbe",
         "1\xe2\x9f\xa6U+20E0\xe2\x9f\xa7 2\xe2\x9f\xa6U+20DD\xe2\x9f\xa7 3\xe2\x9f\xa6U+20DF\xe2\x9f\xa7 "
         "4\xe2\x9f\xa6U+20E2\xe2\x9f\xa7 5\xe2\x9f\xa6U+20E3\xe2\x9f\xa7 6\xe2\x9f\xa6U+0488\xe2\x9f\xa7 "
         "7\xe2\x9f\xa6U+0489\xe2\x9f\xa7 8\xe2\x9f\xa6U+A670\xe2\x9f\xa7 9\xe2\x9f\xa6U+1ABE\xe2\x9f\xa7"},
        // Code points that are no character, or one no font draws: no font
        // that scripts/setup brings draws Phoenician (U+10900) or Vai
        // (U+A500).
        {"private use, unassigned, noncharacters", CONTENT_TEXT_PLAIN,
         "a\xee\x80\x80" "b\xf3\xb0\x80\x80" "c\xcd\xb8" "d\xef\xbf\xbf" "e\xef\xb7\x90" "f",
         "a\xe2\x9f\xa6U+E000\xe2\x9f\xa7" "b\xe2\x9f\xa6U+F0000\xe2\x9f\xa7" "c\xe2\x9f\xa6U+0378\xe2\x9f\xa7"
         "d\xe2\x9f\xa6U+FFFF\xe2\x9f\xa7" "e\xe2\x9f\xa6U+FDD0\xe2\x9f\xa7" "f"},
        {"letters no font draws", CONTENT_TEXT_PLAIN, "1\xf0\x90\xa4\x80" "000 2\xea\x94\x80" "000",
         "1\xe2\x9f\xa6U+10900\xe2\x9f\xa7" "000 2\xe2\x9f\xa6U+A500\xe2\x9f\xa7" "000"},
        // More than three marks on one base: the fourth and each further.
        {"marks stacked on one base", CONTENT_TEXT_PLAIN,
         "a\xcc\x81\xcc\x82\xcc\xa3\xcc\x88\xcc\x8a b\xcc\x81",
         "a\xcc\x81\xcc\x82\xcc\xa3\xe2\x9f\xa6U+0308\xe2\x9f\xa7\xe2\x9f\xa6U+030A\xe2\x9f\xa7 b\xcc\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.bytes);
        ASSERT_TRUE(page);
        size_t blocks = 0, largest = 0;
        EXPECT_TRUE(PreText(*page, blocks, largest) == c.seen);
        EXPECT_NE(page->find("stehen hier als Symbol"), std::string::npos);
        EXPECT_NE(page->find("Als seine Nummer in"), std::string::npos);
        EXPECT_NE(page->find(Sha256Of(c.bytes)), std::string::npos);
    }
}

// Text of visible left-to-right characters is shown as itself; a right-to-
// left letter, which would reorder the numbers around it, makes a source-
// text page that keeps every character in logical order and says why,
// unless every such letter stands in a name apart from any digit or
// neutral: each such run is drawn isolated in its own direction, on the
// plain-text page and on the source-text page of markup alike.
TEST(SecureViewerDisplay, RightToLeftTextShowsInLogicalOrder)
{
    const std::string contract =
        "Werkvertrag \xc2\xa7 1\r\nDer Auftragnehmer erh\xc3\xa4lt \xe2\x80\x9e" "1.000,00 \xe2\x82\xac\xe2\x80\x9c "
        "f\xc3\xbcr die Gro\xc3\x9f" "baustelle.\tStra\xc3\x9f" "e 5, \xce\xb1\xce\xb2\xce\xb3, \xd0\xb4\xd0\xb0, "
        "\xe4\xb8\xad\xe6\x96\x87, caf\xc3\xa9 e\xcc\x81\xcc\x82\xcc\xa3\n";
    const std::string hebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\x9b\xd7\x94\xd7\x9f";  // two words
    const std::string arabic = "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf";
    enum Shown { AS_ITSELF, NAMES_ISOLATED, LOGICAL_ORDER };
    struct Case {
        const char* name;
        int type;
        std::string text;
        Shown shown;
        std::vector<std::string> isolated{};  // the page's isolated runs, in order
    } cases[] = {
        {"a German contract", CONTENT_TEXT_PLAIN, contract, AS_ITSELF},
        {"Hebrew letters between amounts", CONTENT_TEXT_PLAIN, "Zahlung: \xd7\x90 100 \xd7\x91 5 EUR", NAMES_ISOLATED,
         {"\xd7\x90", "\xd7\x91"}},
        {"Hebrew letters right beside amounts", CONTENT_TEXT_PLAIN, "Zahlung: \xd7\x90" "100 \xd7\x91" "5 EUR",
         LOGICAL_ORDER},
        {"an Arabic letter between numbers", CONTENT_TEXT_PLAIN, "Betrag 100 \xd8\xa8 5", NAMES_ISOLATED,
         {"\xd8\xa8"}},
        {"an Arabic letter right after a number", CONTENT_TEXT_PLAIN, "Betrag 100\xd8\xa8 5", LOGICAL_ORDER},
        {"Arabic-Indic numbers, which swap places", CONTENT_TEXT_PLAIN,
         "Zahlung: \xd9\xa1\xd9\xa0\xd9\xa0 \xd9\xa5 EUR", LOGICAL_ORDER},
        {"names in a contract", CONTENT_TEXT_PLAIN,
         "Auftraggeber: " + hebrew + ", Wien\r\nAuftragnehmer: " + arabic + "\n" + contract, NAMES_ISOLATED,
         {hebrew, arabic}},
        // A block cut inside a line without a break comes before the name.
        {"a name across a block's end", CONTENT_TEXT_PLAIN,
         std::string(secureviewer::TEXT_BLOCK_SIZE - 4, 'l') + " " + hebrew + " Ende", NAMES_ISOLATED, {hebrew}},
        {"a name in HTML", CONTENT_TEXT_HTML, "<p>Auftraggeber: " + hebrew + ", Wien</p>", NAMES_ISOLATED, {hebrew}},
        {"a name beside a date in HTML", CONTENT_TEXT_HTML, "<p>Auftraggeber: " + hebrew + " 12.03.1985</p>",
         NAMES_ISOLATED, {hebrew}},
        {"a name right beside a number in HTML", CONTENT_TEXT_HTML, "<p>Auftraggeber: " + hebrew + "5</p>",
         LOGICAL_ORDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.text);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->find("Als seine Nummer in"), std::string::npos) << "no symbols";
        size_t blocks = 0, largest = 0;
        EXPECT_EQ(PreText(*page, blocks, largest), c.text);
        std::vector<std::string> isolated;
        const std::string span = "<span class=\"rtl\">";
        for (size_t at = page->find(span); at != std::string::npos; at = page->find(span, at + 1)) {
            const size_t from = at + span.size();
            isolated.push_back(page->substr(from, page->find("</span>", from) - from));
        }
        EXPECT_EQ(isolated, c.isolated);
        const bool noted = page->find(RIGHT_TO_LEFT) != std::string::npos;
        EXPECT_EQ(noted, c.shown == LOGICAL_ORDER || c.type != CONTENT_TEXT_PLAIN) << *page;
        EXPECT_EQ(page->find("von links nach rechts.") != std::string::npos, c.shown == LOGICAL_ORDER)
            << "the line on logical order";
        EXPECT_EQ(page->find("in ihrer eigenen Richtung") != std::string::npos, noted && c.shown == NAMES_ISOLATED)
            << "the line on names drawn in their direction";
        const std::string pre = page->substr(page->find("pre{"), page->find('}', page->find("pre{")) - page->find("pre{"));
        EXPECT_NE(pre.find("unicode-bidi:bidi-override;direction:ltr"), std::string::npos) << pre;
    }
}

// The runs of right-to-left letters drawn in their own direction: letters
// with their marks and the spaces between them, standing between left-to-
// right letters, punctuation, the line's ends or digits a space away (a
// date, a house number); a digit right beside or in one, an Arabic number
// or another neutral in or beside one keeps the whole text in logical order.
TEST(ShownCharacters, RightToLeftRunsStandApartOrKeepLogicalOrder)
{
    const std::string shalom = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
    const std::string cohen = "\xd7\x9b\xd7\x94\xd7\x9f";
    const std::string muhammad = "\xd9\x85\xd9\x8f\xd8\xad\xd9\x8e\xd9\x85\xd9\x91\xd9\x8e\xd8\xaf";  // with marks
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<std::string>> runs;  // nothing: logical order
    } cases[] = {
        {"no right-to-left letter", "Vertrag \xc3\xbc" "ber 100 EUR", std::vector<std::string>{}},
        {"a name of two words", "Auftraggeber: " + shalom + " " + cohen + ", Wien",
         std::vector<std::string>{shalom + " " + cohen}},
        {"Arabic letters with marks at the line's end", "Name: " + muhammad + "\nBetrag: 100 EUR",
         std::vector<std::string>{muhammad}},
        {"spaces after a name are not its own", "Name:\t" + shalom + "  \r\n", std::vector<std::string>{shalom}},
        {"between letters and quotation marks",
         "(" + shalom + ") und \xe2\x80\x9e" + muhammad + "\xe2\x80\x9c sowie x" + cohen + "y",
         std::vector<std::string>{shalom, muhammad, cohen}},
        {"a date after a name", "Mieter: " + shalom + " " + cohen + " 12.03.1985", std::vector<std::string>{shalom + " " + cohen}},
        {"a house number before a name, a tab between", "Stiege 5\t" + shalom, std::vector<std::string>{shalom}},
        {"a digit between two names", shalom + " 5 " + cohen, std::vector<std::string>{shalom, cohen}},
        {"a superscript digit after a name", shalom + " \xc2\xb2", std::vector<std::string>{shalom}},
        {"a digit right after a name", "Zahlung: " + shalom + "100", std::nullopt},
        {"a digit right before a name", "100" + shalom, std::nullopt},
        {"a digit in a name", shalom + "5" + cohen, std::nullopt},
        {"a date joined to a name by a hyphen", shalom + "-12.03.1985", std::nullopt},
        {"a hyphen", "M\xc3\xbcller-" + shalom, std::nullopt},
        {"a no-break space", "Name:\xc2\xa0" + shalom, std::nullopt},
        {"a sign", "Name: " + shalom + " %", std::nullopt},
        {"an Arabic number anywhere", "Name: " + muhammad + "\n\xd9\xa1\xd9\xa0\xd9\xa0", std::nullopt},
        {"a right-to-left mark beside a name", "Name: " + shalom + "\xe2\x80\x8f", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const unsigned char*>(c.text.data());
        const std::optional<std::vector<secureviewer::ByteRun>> runs = secureviewer::RightToLeftRuns(data, c.text.size());
        ASSERT_EQ(runs.has_value(), c.runs.has_value());
        if (!runs)
            continue;
        std::vector<std::string> texts;
        for (const secureviewer::ByteRun& run : *runs)
            texts.push_back(c.text.substr(run.from, run.to - run.from));
        EXPECT_EQ(texts, *c.runs);
    }
}

// Every XML part is shown as its markup, every byte as it is: elements,
// attributes, comments, processing instructions and character references
// are seen, and elements of the XHTML, SVG or MathML namespaces are not
// laid out. A part that is not well-formed, or has a document type
// definition of its own, says so.
TEST(SecureViewerDisplay, XmlPartsShowTheirMarkup)
{
    struct Case {
        const char* name;
        int type;
        std::string bytes;
        std::string note;
    } cases[] = {
        {"the amount in an attribute", CONTENT_TEXT_XML, "<Vertrag Betrag='1000000 EUR'/>", XML_MARKUP},
        {"comment and processing instruction", CONTENT_APPLICATION_XML,
         "<?xml version=\"1.0\"?>\n<a><!-- GEHEIM-1 --><?ziel GEHEIM-2?><![CDATA[<b>]]></a>", XML_MARKUP},
        {"XHTML style inside", CONTENT_TEXT_XML,
         "<a xmlns:h='http://www.w3.org/1999/xhtml'><h:style>b{display:none}</h:style><b>GEHEIM</b>"
         "<h:span style='display:none'>GEHEIM</h:span></a>",
         XML_MARKUP},
        {"SVG style inside", CONTENT_TEXT_XML,
         "<a xmlns:s='http://www.w3.org/2000/svg'><s:style>*::before{content:'X'}</s:style>GEHEIM</a>", XML_MARKUP},
        {"a right-to-left override by reference", CONTENT_TEXT_XML, "<a>&#x202E;1000000</a>", XML_MARKUP},
        {"a document type without a subset", CONTENT_TEXT_XML, "<!DOCTYPE a SYSTEM 'a.dtd'><a>GEHEIM</a>",
         XML_MARKUP},
        {"an undefined entity", CONTENT_TEXT_XML, "<a>1&nbsp;EUR</a><!-- GEHEIM -->", NOT_WELL_FORMED},
        {"two document elements", CONTENT_TEXT_XML, "<a/><b>GEHEIM</b>", NOT_WELL_FORMED},
        {"an undeclared prefix", CONTENT_APPLICATION_XML, "<x:a>GEHEIM</x:a>", NOT_WELL_FORMED},
        {"a default attribute of its own document type", CONTENT_TEXT_XML,
         "<!DOCTYPE a [<!ATTLIST a xmlns CDATA 'http://www.w3.org/1999/xhtml' style CDATA 'display:none'>]>"
         "<a>GEHEIM</a>",
         OWN_DOCUMENT_TYPE},
        {"a subset of a comment", CONTENT_TEXT_XML, "<!DOCTYPE a [<!-- x -->]><a>GEHEIM</a>", OWN_DOCUMENT_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ShownBody(c.type, c.bytes);
        ASSERT_TRUE(page);
        EXPECT_NE(page->find(c.note), std::string::npos) << *page;
        EXPECT_NE(page->find(Sha256Of(c.bytes)), std::string::npos);
        size_t blocks = 0, largest = 0;
        EXPECT_TRUE(PreText(*page, blocks, largest) == c.bytes);
    }
}

// A large part in the real view: the first and the last bytes are laid out
// (the view finds them), the page holds every byte and the store keeps the
// signed bytes as they were, Base64-decoded where the part is flagged.
TEST_F(SecureViewerDialogTest, LargeTextPartsAreShownWhole)
{
    const std::string text = LargeText(secureviewer::LARGE_TEXT_SIZE * 2, true);
    std::string base64;
    Base64Encode(std::vector<unsigned char>(text.begin(), text.end()), base64);
    struct Case {
        const char* name;
        Part part;
    } cases[] = {
        {"text/plain", {CONTENT_TEXT_PLAIN, text}},
        {"text/xml as Base64", {CONTENT_TEXT_XML, base64, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stored, records, title, viewWidth] = ShowAndSign(c.part, {"ANFANG-31337", "ENDE-27182"});
        EXPECT_TRUE(std::string(stored.begin(), stored.end()) == text) << "the store holds what is signed";
        ASSERT_EQ(records.size(), 1u);
        // (The picture of the whole document is too tall to be taken.)
        const testsupport::RenderedView& shown = records[0].rendered[SecureViewer::ID_WEBVIEW];
        EXPECT_EQ(shown.found.at("ANFANG-31337"), 1);
        EXPECT_EQ(shown.found.at("ENDE-27182"), 1);
        size_t blocks = 0, largest = 0;
        EXPECT_TRUE(PreText(records[0].source[SecureViewer::ID_WEBVIEW], blocks, largest) == text)
            << "the view was not served every byte";
    }
}

// What the real view shows of parts whose page the store makes, found on
// the screen by the view's own search: the signed text of a part that names
// a stylesheet, of laid-out pages with their signed image, of markup that
// could hide text (shown as source text with its line), of XML parts as
// their markup, of a markup part with an excluded range, and a zero byte
// or a format character as one symbol.
TEST_F(SecureViewerDialogTest, TheViewShowsTheSignedText)
{
    const std::string png = Png(37, 23);
    const std::string url = "http://shop.example.org/bild.png";
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string head = "<html><head><title></title>";
    // Well-formed XML too, which the page once was served re-serialised as.
    const std::string body = "<img src=\"" + url + "\"/><p>SIGNIERT-4711</p></body></html>";
    const std::string zero("A\0B", 3);
    const std::string xhtml = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    const std::string xhtmlEnd = "</body></html>";
    const std::string tallHeader = PngHeader(1, 15000000);
    const std::vector<unsigned char> tallPng(tallHeader.begin(), tallHeader.end());
    Part excluded{CONTENT_TEXT_HTML, "<html><body><p title=\"\\0\\0\">SIGNIERT-4711</p></body></html>"};
    excluded.excluded = secureviewer::ExcludedRange{22, 22};
    struct Case {
        const char* name;
        Part part;
        std::vector<std::string> find;  // each shown at least once
        std::vector<std::pair<int, int>> pictures{};
    } cases[] = {
        {"text/xml naming a stylesheet", {CONTENT_TEXT_XML, SelfStyledXml("Antrag")}, {"SIGNIERT-4711", OWN_STYLESHEET}},
        {"application/xml naming a stylesheet",
         {CONTENT_APPLICATION_XML, SelfStyledXml("Antrag")},
         {"SIGNIERT-4711", OWN_STYLESHEET}},
        {"XHTML naming a stylesheet",
         {CONTENT_XHTML, SelfStyledXml("html", " xmlns=\"http://www.w3.org/1999/xhtml\"")},
         {"SIGNIERT-4711", OWN_STYLESHEET}},
        {"empty elements", {CONTENT_TEXT_HTML, head + "<meta charset=\"utf-8\"></head><body><p></p>" + body, false,
                             false, images},
         {"SIGNIERT-4711"}, {{37, 23}}},
        {"an empty style sheet", {CONTENT_TEXT_HTML, head + "<style></style></head><body>" + body, false, false, images},
         {"SIGNIERT-4711"}, {{37, 23}}},
        {"HTML invoice", {CONTENT_TEXT_HTML, Invoice(false, url), false, false, images},
         {"Rechnung RE-2718", "Wien, am 1. M\xc3\xa4rz", "1.000.000,00 \xe2\x82\xac", "IBAN AT61"}, {{37, 23}}},
        {"XHTML invoice", {CONTENT_XHTML, Invoice(true, url), false, false, images},
         {"Rechnung RE-2718", "Wien, am 1. M\xc3\xa4rz", "1.000.000,00 \xe2\x82\xac", "IBAN AT61"}, {{37, 23}}},
        {"the title of a page", {CONTENT_TEXT_HTML, "<title>GEHEIM-1000000</title><p>Vertrag</p>"},
         {"GEHEIM-1000000", "Vertrag"}},
        {"hidden by a style", {CONTENT_TEXT_HTML, "<p>Vertrag</p><p style=\"display:none\">GEHEIM-1000000</p>"},
         {"GEHEIM-1000000", "die Stilangabe \xe2\x80\x9e" "display: none\xe2\x80\x9c"}},
        {"hidden by a style in XHTML",
         {CONTENT_XHTML, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p style=\"font-size:0\">GEHEIM-1000000"
                         "</p></body></html>"},
         {"GEHEIM-1000000", "die Stilangabe \xe2\x80\x9e" "font-size: 0\xe2\x80\x9c"}},
        {"a closed details", {CONTENT_TEXT_HTML, "<details><summary>Mehr</summary>GEHEIM-1000000</details>"},
         {"GEHEIM-1000000", "das Element <details>"}},
        {"an image in an SVG style",
         {CONTENT_TEXT_HTML, "<p>Vertrag</p><svg><style><img src=\"" + url + "\"></style></svg>", false, false, images},
         {"das Element <svg>", "<img src=\"" + url + "\">"}},
        {"reversed by bdo", {CONTENT_TEXT_HTML, "<bdo dir=rtl>0000001</bdo>"}, {"<bdo dir=rtl>0000001</bdo>"}},
        {"an amount in an XML attribute",
         {CONTENT_TEXT_XML, "<Vertrag Betrag='1000000 EUR'><!-- GEHEIM-1 --><?ziel GEHEIM-2?></Vertrag>"},
         {"Betrag='1000000 EUR'", "<!-- GEHEIM-1 -->", "<?ziel GEHEIM-2?>", "mit seinem ganzen Markup"}},
        {"XHTML styles inside XML",
         {CONTENT_TEXT_XML, "<a xmlns:h='http://www.w3.org/1999/xhtml'><h:style>b{display:none}</h:style>"
                            "<b>GEHEIM-1000000</b></a>"},
         {"GEHEIM-1000000", "<h:style>b{display:none}</h:style>"}},
        {"XML that is not well-formed", {CONTENT_TEXT_XML, "<a>1&nbsp;EUR</a><b>GEHEIM-1000000</b>"},
         {"GEHEIM-1000000", "nicht als wohlgeformtes XML"}},
        {"XML with its own document type",
         {CONTENT_TEXT_XML, "<!DOCTYPE a [<!ATTLIST b style CDATA 'display:none'>]><a><b>GEHEIM-1000000</b></a>"},
         {"GEHEIM-1000000", "eine eigene Dokumenttyp-Definition"}},
        {"right-to-left override in text", {CONTENT_TEXT_PLAIN, "Betrag \xe2\x80\xae" "1000000 EUR"},
         {"Betrag \xe2\x9f\xa6U+202E\xe2\x9f\xa7" "1000000 EUR"}},
        {"right-to-left override by reference in XML", {CONTENT_TEXT_XML, "<a>Betrag &#x202E;1000000 EUR</a>"},
         {"Betrag &#x202E;1000000 EUR"}},
        {"tag characters", {CONTENT_TEXT_PLAIN, "ok\xf3\xa0\x81\x8a"}, {"ok\xe2\x9f\xa6U+E004A\xe2\x9f\xa7"}},
        {"HTML with an excluded range", excluded, {"SIGNIERT-4711", "title=\"\\0\\0\"", "werden nicht signiert"}},
        {"zero byte, small", {CONTENT_TEXT_PLAIN, zero}, {"A\xe2\x90\x80" "B"}},
        {"zero byte, large", {CONTENT_TEXT_PLAIN, zero + LargeText(secureviewer::LARGE_TEXT_SIZE, true)},
         {"A\xe2\x90\x80" "B", "ENDE-27182"}},
        {"markup past its size bound",
         {CONTENT_TEXT_HTML, "<p>SIGNIERT-4711</p>" + Repeated("<br>", secureviewer::LARGE_MARKUP_SIZE / 4)},
         {"<p>SIGNIERT-4711</p>", "zu gro\xc3\x9f, um ihn gestaltet anzuzeigen"}},
        // References the view decodes: shown as written, with the line.
        {"XHTML right-to-left marks by name",
         {CONTENT_XHTML, "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html xmlns=\"http://www.w3.org/1999/"
                         "xhtml\"><body><p>Zahlung: &rlm; 100 &rlm; 5 EUR &shy;&zwnj;</p></body></html>"},
         {"Zahlung: &rlm; 100 &rlm; 5 EUR &shy;&zwnj;", INVISIBLE}},
        {"HTML names longer than eleven letters",
         {CONTENT_TEXT_HTML, "<p>GE&ZeroWidthSpace;HEIM 1&InvisibleComma;000</p>"},
         {"GE&ZeroWidthSpace;HEIM 1&InvisibleComma;000", "die Zeichenreferenz &ZeroWidthSpace;"}},
        // Characters Unicode's data and the fonts say would not show.
        {"a concatenation mark before a digit", {CONTENT_TEXT_PLAIN, "Betrag: \xdb\x9d" "1000000 EUR"},
         {"Betrag: \xe2\x9f\xa6U+06DD\xe2\x9f\xa7" "1000000 EUR", INVISIBLE}},
        {"an overlay mark on a digit", {CONTENT_TEXT_PLAIN, "1\xcc\xb6" "000 EUR"},
         {"1\xe2\x9f\xa6U+0336\xe2\x9f\xa7" "000 EUR"}},
        {"enclosing marks on digits", {CONTENT_TEXT_PLAIN, "1\xe2\x83\xa0" "000 5\xe2\x83\xa3 EUR"},
         {"1\xe2\x9f\xa6U+20E0\xe2\x9f\xa7" "000 5\xe2\x9f\xa6U+20E3\xe2\x9f\xa7 EUR", INVISIBLE}},
        {"private use, unassigned, a noncharacter, no font",
         {CONTENT_TEXT_HTML, "<p>a\xee\x80\x80" "b\xcd\xb8" "c\xef\xbf\xbf" "d\xf0\x90\xa4\x80" "e</p>"},
         {"a\xe2\x9f\xa6U+E000\xe2\x9f\xa7" "b\xe2\x9f\xa6U+0378\xe2\x9f\xa7" "c\xe2\x9f\xa6U+FFFF\xe2\x9f\xa7"
          "d\xe2\x9f\xa6U+10900\xe2\x9f\xa7" "e",
          INVISIBLE}},
        // Right-to-left letters: the source text in logical order.
        {"right-to-left letters right beside numbers in text", {CONTENT_TEXT_PLAIN, "Zahlung: \xd7\x90" "100 \xd7\x91" "5 EUR"},
         {"Zahlung: \xd7\x90" "100 \xd7\x91" "5 EUR", RIGHT_TO_LEFT, "von links nach rechts."}},
        {"right-to-left letters in HTML", {CONTENT_TEXT_HTML, "<p>Zahlung: &#x5D0; 100 &#x5D1; 5 EUR</p>"},
         {"<p>Zahlung: &#x5D0; 100 &#x5D1; 5 EUR</p>", RIGHT_TO_LEFT}},
        {"text in an XHTML column group",
         {CONTENT_XHTML, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><table><colgroup>GEHEIM-1000000"
                         "</colgroup><tr><td>Vertrag</td></tr></table></body></html>"},
         {"<colgroup>GEHEIM-1000000</colgroup>", "Text oder Markup in einer Tabelle außerhalb ihrer Zellen"}},
        // A page declared Latin-1 is read in it: its soft hyphen is judged.
        {"XHTML declared Latin-1",
         {CONTENT_XHTML, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<html xmlns=\"http://www.w3.org/1999/"
                         "xhtml\"><body><p>Betrag: 1\xad" "000 EUR</p></body></html>"},
         {"Betrag: 1\xe2\x9f\xa6U+00AD\xe2\x9f\xa7" "000 EUR", INVISIBLE}},
        // What still is laid out or served as it is.
        {"XHTML letter", {CONTENT_XHTML, Letter()},
         {"Sehr geehrte Frau M\xc3\xbcller", "f\xc3\xbcr M\xc3\xa4rz", "\xe2\x80\x9e" "Beratung\xe2\x80\x9c",
          "Gr\xc3\xbc\xc3\x9f" "e"}},
        // XHTML content of elements the view draws none of: the source text.
        {"text in an XHTML line break",
         {CONTENT_XHTML, xhtml + "<p>Betrag: 100 EUR<br>Vertragsstrafe 1000000 EUR</br> Ende</p>" + xhtmlEnd},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <br>"}},
        {"bold text in an XHTML line break",
         {CONTENT_XHTML, xhtml + "<p>Betrag: 100 EUR<br><b>Vertragsstrafe 1000000 EUR</b></br></p>" + xhtmlEnd},
         {"<b>Vertragsstrafe 1000000 EUR</b>", "Inhalt im leeren Element <br>"}},
        {"text in an XHTML image",
         {CONTENT_XHTML, xhtml + "<p><img alt=''>Vertragsstrafe 1000000 EUR</img></p>" + xhtmlEnd},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <img>"}},
        {"text in an XHTML meta element in the body",
         {CONTENT_XHTML, xhtml + "<meta>Vertragsstrafe 1000000 EUR</meta>" + xhtmlEnd},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <meta>"}},
        {"text in an XHTML meta element in the head",
         {CONTENT_XHTML, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta>Vertragsstrafe 1000000 EUR</meta>"
                         "</head><body><p>Betrag: 100 EUR</p></body></html>"},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <meta>"}},
        {"an XHTML meta element as the document",
         {CONTENT_XHTML, "<meta xmlns=\"http://www.w3.org/1999/xhtml\">Vertragsstrafe 1000000 EUR</meta>"},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <meta>"}},
        {"a strict XHTML invoice with text in a line break",
         {CONTENT_XHTML, "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html xmlns=\"http://www.w3.org/1999/"
                         "xhtml\"><head><title>Rechnung RE-2718</title></head><body><p>Betrag: 100 EUR<br>"
                         "Vertragsstrafe 1000000 EUR</br> Ende</p></body></html>"},
         {"Vertragsstrafe 1000000 EUR", "Inhalt im leeren Element <br>"}},
        // XHTML nested deeper than the view draws text: the source text.
        {"XHTML text 520 elements deep",
         {CONTENT_XHTML, xhtml + Repeated("<div>", 518) + "Vertragsstrafe 1000000 EUR" + Repeated("</div>", 518) +
                             "<p>Ende</p>" + xhtmlEnd},
         {"Vertragsstrafe 1000000 EUR", "mehr als 128 ineinander verschachtelte Elemente"}},
        // As deep as laid out, inline and block elements in turn, lists
        // and tables adding the boxes they lay out around elements; HTML
        // any deeper, whose parser stops nesting.
        {"XHTML text as deep as laid out",
         {CONTENT_XHTML, xhtml + Repeated("<span><div>", 38) + Repeated("<table><tr><td>", 16) + "<ul><li>" +
                             "Vertragsstrafe 1000000 EUR" + "</li></ul>" + Repeated("</td></tr></table>", 16) +
                             Repeated("</div></span>", 38) + xhtmlEnd},
         {"Vertragsstrafe 1000000 EUR"}},
        {"HTML text 1,200 elements deep",
         {CONTENT_TEXT_HTML, Repeated("<span><div>", 300) + Repeated("<ul><li>", 300) + "Vertragsstrafe 1000000 EUR"},
         {"Vertragsstrafe 1000000 EUR"}},
        // An encoding the view's XML parser stops at: the source text.
        {"XHTML in an encoding the view does not know",
         {CONTENT_XHTML, "<?xml version=\"1.0\" encoding=\"foo\"?>\n" + xhtml.substr(xhtml.find("<html")) +
                             "<p>Betrag 1000 EUR</p>" + xhtmlEnd},
         {"Betrag 1000 EUR", "Zeichenkodierung foo, die die Anzeige nicht kennt"}},
        {"XHTML in x-user-defined",
         {CONTENT_XHTML, "<?xml version=\"1.0\" encoding=\"x-user-defined\"?>\n" + xhtml.substr(xhtml.find("<html")) +
                             "<p>Betrag 1000 EUR</p>" + xhtmlEnd},
         {"Betrag 1000 EUR", "Zeichenkodierung x-user-defined, die die Anzeige nicht kennt"}},
        {"XHTML in windows-1252", {CONTENT_XHTML, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" +
                                                      xhtml.substr(xhtml.find("<html")) + "<p>Betrag 1000 EUR</p>" +
                                                      xhtmlEnd},
         {"Betrag 1000 EUR"}},
        // A signed image within the bound that the view's decoder does not
        // draw: left out, with its line.
        {"a PNG of 1 x 15,000,000",
         {CONTENT_TEXT_HTML, "<p>SIGNIERT-4711</p><img src=\"" + url + "\" alt=\"\">", false, false,
          {{url, tallPng}}},
         {"SIGNIERT-4711"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stored, records, title, viewWidth] = ShowAndSign(c.part, c.find);
        ASSERT_EQ(records.size(), 1u);
        const testsupport::RenderedView& shown = records[0].rendered[SecureViewer::ID_WEBVIEW];
        // (The picture of a large page is too tall to be taken.)
        if (c.part.data.size() < secureviewer::LARGE_TEXT_SIZE) {
            EXPECT_EQ(shown.error, "");
        }
        for (const std::string& text : c.find)
            EXPECT_GE(shown.found.at(text), 1) << text;
        EXPECT_EQ(PictureSizes(records[0].source[SecureViewer::ID_WEBVIEW]), c.pictures);
    }
}

// Where the marked text (the yellow background the view gives <mark>) lies
// in a picture of a document: the box of its pixels; empty when none is.
struct MarkedBox {
    int left = -1, top = -1, right = -1, bottom = -1;
    bool Found() const { return right >= 0; }
    int Height() const { return bottom - top + 1; }
};

// Calls visit with the place and colour of every pixel of a picture (a PNG
// file); false when the file is no picture.
bool ForEachPixel(const std::string& png, const std::function<void(int, int, int, int, int)>& visit)
{
    cairo_surface_t* picture = cairo_image_surface_create_from_png(png.c_str());
    const bool read = cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS;
    if (read) {
        cairo_surface_flush(picture);
        const int width = cairo_image_surface_get_width(picture);
        const int height = cairo_image_surface_get_height(picture);
        const int stride = cairo_image_surface_get_stride(picture);
        const unsigned char* data = cairo_image_surface_get_data(picture);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < width; ++x)
                visit(x, y, (row[x] >> 16) & 0xFF, (row[x] >> 8) & 0xFF, row[x] & 0xFF);
        }
    }
    cairo_surface_destroy(picture);
    return read;
}

MarkedBox FindMarked(const std::string& png)
{
    MarkedBox box;
    ForEachPixel(png, [&box](int x, int y, int r, int g, int b) {
        if (r > 220 && g > 220 && b < 60) {
            box.left = box.left < 0 ? x : std::min(box.left, x);
            box.top = box.top < 0 ? y : box.top;
            box.right = std::max(box.right, x);
            box.bottom = y;
        }
    });
    return box;
}

// How many pixels of a picture (a PNG file) the colour test holds for.
int CountPixels(const std::string& png, const std::function<bool(int, int, int)>& colour)
{
    int count = 0;
    ForEachPixel(png, [&](int, int, int r, int g, int b) { count += colour(r, g, b) ? 1 : 0; });
    return count;
}

// What the view made of a laid-out part: the picture of the whole document,
// the width of the view, and where the marked text lies.
struct Layout {
    int viewWidth = 0;
    testsupport::RenderedView rendered;
    MarkedBox marked;
    std::string source;
};

Layout LayOut(const Part& part, const std::string& find, const std::string& snapshot)
{
    Layout out;
    const ShownPart shown = ShowAndSign(part, {find}, snapshot);
    out.viewWidth = shown.viewWidth;
    if (shown.records.size() == 1) {
        out.rendered = shown.records[0].rendered.at(SecureViewer::ID_WEBVIEW);
        out.source = shown.records[0].source.at(SecureViewer::ID_WEBVIEW);
    } else {
        ADD_FAILURE() << shown.records.size() << " dialogs";
    }
    out.marked = FindMarked(snapshot);
    return out;
}

// Allowed markup never pushes text out of sight nor out of reading size:
// in the real view each page is no wider than the view (nothing to scroll
// sideways), and the marked text in it is on the page at reading size.
TEST_F(SecureViewerDialogTest, LaidOutPagesAreAsWideAsTheViewAtReadingSize)
{
    const std::string amount = "1.000.000,00";
    const std::string marked = "<mark>" + amount + "</mark>";
    const std::string x = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    const std::string xEnd = "</body></html>";
    const std::string row = "<table border=\"1\"><tr>" + Repeated("<td>WW</td>", 9) + "<td>";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string marker = "1.000.000,00";  // the marked text, found once
    } cases[] = {
        {"500 nested lists", CONTENT_TEXT_HTML, Repeated("<ul><li>", 500) + "Betrag: " + marked},
        {"5,000 no-break spaces", CONTENT_TEXT_HTML, "<p>Betrag:" + Repeated("&nbsp;", 5000) + marked + "</p>"},
        {"20,000 no-break spaces", CONTENT_TEXT_HTML, "<p>" + Repeated("&nbsp;", 20000) + marked + "</p>"},
        {"no-break spaces as characters", CONTENT_TEXT_HTML,
         "<meta charset=\"utf-8\"><p>Betrag:" + Repeated("\xc2\xa0", 20000) + marked + "</p>"},
        {"a word of 200,000 letters", CONTENT_TEXT_HTML, "<p>" + std::string(200000, 'l') + " " + marked + "</p>"},
        {"40 nested quotations", CONTENT_TEXT_HTML, Repeated("<blockquote>", 40) + marked},
        {"five nested headings", CONTENT_TEXT_HTML, Repeated("<h1><b>", 5) + marked},
        {"preformatted text", CONTENT_TEXT_HTML,
         "<pre>Betrag:" + std::string(20000, ' ') + Repeated("&nbsp;", 5000) + std::string(20000, 'l') + " " + marked +
             "</pre>"},
        {"widths and borders of a table", CONTENT_TEXT_HTML,
         "<table width=\"20000\" border=\"500\" cellpadding=\"500\" cellspacing=\"500\"><colgroup><col width=\"20000\">"
         "</colgroup><tr><td width=\"20000\">Betrag:</td><td width=\"30000\">" + marked + "</td></tr></table>"},
        {"ten columns of headings behind five quotations", CONTENT_TEXT_HTML,
         Repeated("<blockquote>", 5) + row + "<h1><mark>Z</mark></h1></td></tr></table>", "Z"},
        {"tables nested in cells", CONTENT_TEXT_HTML, Repeated(row, 100) + "<mark>Z</mark>", "Z"},
        {"lists in a cell", CONTENT_TEXT_HTML, row + Repeated("<ul><li>", 10) + "<mark>Z</mark></td></tr></table>", "Z"},
        {"XHTML quotations", CONTENT_XHTML,
         x + Repeated("<blockquote>", 40) + marked + Repeated("</blockquote>", 40) + xEnd},
    };
    const std::string snapshot = home + "/layout.png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout shown = LayOut({c.type, c.page}, c.marker, snapshot);
        EXPECT_NE(LaidOut(shown.source), "") << "not laid out";
        EXPECT_EQ(shown.rendered.error, "");
        EXPECT_EQ(shown.rendered.found.at(c.marker), 1);
        EXPECT_GT(shown.viewWidth, 400);
        EXPECT_LE(shown.rendered.width, shown.viewWidth) << "wider than the view";
        // One line of text between the size of small print and that of the
        // largest heading.
        ASSERT_TRUE(shown.marked.Found());
        EXPECT_LT(shown.marked.right, shown.viewWidth);
        EXPECT_GE(shown.marked.Height(), 12);
        EXPECT_LE(shown.marked.Height(), 48);
    }
}

// A PDF of A4 pages drawn with cairo, each with a line whose amount stands
// at the right margin, marked yellow: where invoices put it, and what a view
// narrower than the page leaves off the screen.
std::string A4Pdf(int pages)
{
    std::string pdf;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendBytes, &pdf, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (int page = 0; page < pages; ++page) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 57, 100, 360, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 0);
        cairo_rectangle(cr, 478, 100, 60, 10);
        cairo_fill(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return pdf;
}

// The pages of a PDF fit the width of the view the viewer's window (its
// size from the settings) has: each page's picture, with the margins around
// it, is no wider than the width the view lays a page out in, and takes
// most of it, drawn at one pixel a point or more (legible); the document
// does not scroll sideways, and the amount at the right margin is on the
// screen, on a page alone as on each of thirty (whose document stays within
// the snapshot's 32767 pixels), and on a page in a larger window. The width
// a page is laid out in is that of a tall page of short lines: the view's
// own, less a vertical scrollbar where the scrollbar is not laid over the
// page.
TEST_F(SecureViewerDialogTest, PdfPagesFitTheViewsWidth)
{
    const std::string snapshot = home + "/pdf-fit.png";
    const struct {
        int window;  // width, pixels
        int pages;
        std::string title;
    } cases[] = {
        {800, 1, "PDF-Dokument, 1 Seite"},
        {800, 30, "PDF-Dokument, 30 Seiten"},
        {1024, 1, "PDF-Dokument, 1 Seite"},
    };
    int& windowWidth = SettingsStore::getHandle()->SecureViewerWindowX;
    struct Restore {
        int& width;
        const int before;
        ~Restore() { width = before; }
    } restore{windowWidth, windowWidth};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " in a window " + std::to_string(c.window) + " pixels wide");
        windowWidth = c.window;
        const Layout lines = LayOut({CONTENT_TEXT_PLAIN, Repeated("Zeile\n", 300)}, "Zeile", snapshot);
        const int room = lines.rendered.width;
        ASSERT_GT(room, 400);
        ASSERT_LE(room, lines.viewWidth);
        windowWidth = c.window;
        const Layout shown = LayOut({CONTENT_PDF, A4Pdf(c.pages)}, c.title, snapshot);
        EXPECT_EQ(shown.rendered.error, "");
        EXPECT_EQ(shown.rendered.found.at(c.title), 1);
        EXPECT_EQ(shown.viewWidth, lines.viewWidth);
        const std::vector<std::pair<int, int>> pictures = PictureSizes(shown.source);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(c.pages));
        int narrowest = pictures[0].first, widest = 0;
        for (const auto& [width, height] : pictures) {
            narrowest = std::min(narrowest, width);
            widest = std::max(widest, width);
        }
        EXPECT_GE(narrowest, 595) << "drawn below one pixel a point";
        EXPECT_GT(narrowest * 10, room * 9) << "a page narrower than the view has room for";
        // The page's margins and the picture's border beside it.
        EXPECT_LE(widest + 2 * 13, room) << "a page wider than the view";
        EXPECT_LE(shown.rendered.width, room) << "the view scrolls sideways";
        ASSERT_TRUE(shown.marked.Found());
        EXPECT_LT(shown.marked.right, room) << "the amounts are off the screen";
    }
}

// Text pages wrap at the view's width, every character still shown: in the
// real view each page is no wider than the view (nothing to scroll
// sideways), and the text after a long run of spaces, tabs or no-break
// spaces, or after an overlong word, is found once.
TEST_F(SecureViewerDialogTest, TextPagesAreAsWideAsTheView)
{
    const std::string amount = "1000000 EUR";
    const std::string contract =
        "Werkvertrag\n\n\xc2\xa7 1 Der Auftragnehmer verpflichtet sich, die im Angebot vom 1. M\xc3\xa4rz "
        "beschriebenen Arbeiten an der Gro\xc3\x9f" "baustelle fachgerecht und termingerecht auszuf\xc3\xbchren; "
        "der Auftraggeber zahlt daf\xc3\xbcr " + amount + " binnen 14 Tagen nach Abnahme.\n";
    struct Case {
        const char* name;
        int type;
        std::string text;
    } cases[] = {
        {"3,000 spaces", CONTENT_TEXT_PLAIN, "Betrag:" + std::string(3000, ' ') + amount},
        {"20,000 spaces", CONTENT_TEXT_PLAIN, std::string(20000, ' ') + amount},
        {"3,000 tabs", CONTENT_TEXT_PLAIN, "Betrag:" + std::string(3000, '\t') + amount},
        {"5,000 no-break spaces", CONTENT_TEXT_PLAIN, "Betrag:" + Repeated("\xc2\xa0", 5000) + amount},
        {"a word of 50,000 letters", CONTENT_TEXT_PLAIN, std::string(50000, 'l') + " " + amount},
        {"a German contract", CONTENT_TEXT_PLAIN, contract},
        {"spaces on the source-text page", CONTENT_TEXT_XML, "<a>Betrag:" + std::string(20000, ' ') + amount + "</a>"},
        {"no-break spaces on the source-text page", CONTENT_TEXT_XML,
         "<a>Betrag:" + Repeated("\xc2\xa0", 5000) + amount + "</a>"},
        {"a word on the source-text page", CONTENT_TEXT_HTML,
         "<script></script>" + std::string(50000, 'l') + " " + amount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShownPart shown = ShowAndSign({c.type, c.text}, {amount});
        ASSERT_EQ(shown.records.size(), 1u);
        const testsupport::RenderedView& rendered = shown.records[0].rendered.at(SecureViewer::ID_WEBVIEW);
        EXPECT_EQ(rendered.error, "");
        EXPECT_EQ(rendered.found.at(amount), 1);
        EXPECT_GT(shown.viewWidth, 400);
        EXPECT_LE(rendered.width, shown.viewWidth) << "wider than the view";
        size_t blocks = 0, largest = 0;
        EXPECT_TRUE(PreText(shown.records[0].source.at(SecureViewer::ID_WEBVIEW), blocks, largest) == c.text)
            << "not every character was served";
    }
}

// Whether a pixel is ink: dark.
bool IsInk(uint32_t pixel)
{
    return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 3 * 160;
}

// The pixels of the last line of text of a picture, row by row: the rows
// up to the lowest that holds ink, then the picture's width; empty when
// the picture cannot be read.
std::vector<uint32_t> LastLineRows(const std::string& png, int rows)
{
    std::vector<uint32_t> pixels;
    cairo_surface_t* picture = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(picture);
        const int width = cairo_image_surface_get_width(picture);
        const int height = cairo_image_surface_get_height(picture);
        const int stride = cairo_image_surface_get_stride(picture);
        const unsigned char* data = cairo_image_surface_get_data(picture);
        const auto row = [&](int y) { return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride); };
        int lowest = height - 1;
        while (lowest >= 0 && std::none_of(row(lowest), row(lowest) + width, IsInk))
            --lowest;
        for (int y = std::max(0, lowest - rows + 1); y <= lowest; ++y)
            pixels.insert(pixels.end(), row(y), row(y) + width);
        pixels.push_back(static_cast<uint32_t>(width));
    }
    cairo_surface_destroy(picture);
    return pixels;
}

// How many separate shapes of ink (dark pixels touching one another) rows
// of a picture (LastLineRows) hold.
int InkShapes(const std::vector<uint32_t>& rowsAndWidth)
{
    if (rowsAndWidth.empty())
        return -1;
    const int width = static_cast<int>(rowsAndWidth.back());
    const int height = static_cast<int>((rowsAndWidth.size() - 1) / width);
    const auto dark = [&](int x, int y) { return IsInk(rowsAndWidth[static_cast<size_t>(y) * width + x]); };
    std::vector<bool> seen(rowsAndWidth.size() - 1);
    int shapes = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (seen[static_cast<size_t>(y) * width + x] || !dark(x, y))
                continue;
            ++shapes;
            std::vector<std::pair<int, int>> todo{{x, y}};
            seen[static_cast<size_t>(y) * width + x] = true;
            while (!todo.empty()) {
                const auto [px, py] = todo.back();
                todo.pop_back();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        if (nx < 0 || ny < 0 || nx >= width || ny >= height ||
                            seen[static_cast<size_t>(ny) * width + nx] || !dark(nx, ny))
                            continue;
                        seen[static_cast<size_t>(ny) * width + nx] = true;
                        todo.emplace_back(nx, ny);
                    }
            }
        }
    return shapes;
}

// A name in right-to-left letters in a German text reads as written in the
// real view: the last line of each page below holds the name, after an
// empty line. The Hebrew name is drawn as its letters in reverse order
// are drawn from left to right (the same pixels); the letters of the Arabic
// name join, so that it makes fewer shapes of ink than the same letters
// drawn one by one in logical order. A date beside a name, a space
// between them, leaves the name drawn from right to left; a digit right
// beside it keeps the logical-order page.
TEST_F(SecureViewerDialogTest, RightToLeftNamesReadAsWritten)
{
    const std::string shalom = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
    const std::string shalomReversed = "\xd7\x9d\xd7\x95\xd7\x9c\xd7\xa9";
    const std::string muhammad = "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf";
    // An Arabic number keeps a part in logical order: on a line of its own
    // it leaves the last line as it is.
    const std::string logical = "\xd9\xa1\n\n";
    const std::string plain = "x\n\n";
    // The last line, and the empty line above it.
    const int rows = 20;
    int pictures = 0;
    const auto lastLine = [&](const std::string& text, std::vector<std::string> find = {}) {
        const std::string snapshot = home + "/names-" + std::to_string(++pictures) + ".png";
        const ShownPart shown = ShowAndSign({CONTENT_TEXT_PLAIN, text}, std::move(find), snapshot);
        EXPECT_EQ(shown.records.size(), 1u);
        if (shown.records.size() == 1)
            for (const auto& [what, count] : shown.records[0].rendered.at(SecureViewer::ID_WEBVIEW).found) {
                EXPECT_GE(count, 1) << what;
            }
        return LastLineRows(snapshot, rows);
    };
    const std::vector<uint32_t> hebrew = lastLine(plain + "Name: " + shalom + " Ende", {"Name: " + shalom + " Ende"});
    const std::vector<uint32_t> hebrewAsRead = lastLine(logical + "Name: " + shalomReversed + " Ende");
    const std::vector<uint32_t> hebrewLetterByLetter = lastLine(logical + "Name: " + shalom + " Ende");
    ASSERT_FALSE(hebrew.empty());
    EXPECT_TRUE(hebrew == hebrewAsRead) << "the Hebrew name is not drawn from right to left";
    EXPECT_FALSE(hebrew == hebrewLetterByLetter);

    const int arabic = InkShapes(lastLine(plain + "Name: " + muhammad + " Ende", {"Name: " + muhammad + " Ende"}));
    const int arabicLetterByLetter = InkShapes(lastLine(logical + "Name: " + muhammad + " Ende"));
    EXPECT_GT(arabic, 0);
    EXPECT_LT(arabic, arabicLetterByLetter) << "the Arabic letters do not join";

    // A contract naming a party in Hebrew letters, a date beside the name:
    // the name is drawn from right to left, the date as it stands.
    const std::string contract = "Mietvertrag\n\nVermieterin: Erika Mustermann, Beispielgasse 5, 1020 Wien\n\n"
                                 "Mieter: " + shalom + " 12.03.1985";
    const std::vector<uint32_t> dated = lastLine(contract, {"Mieter: " + shalom + " 12.03.1985"});
    const std::vector<uint32_t> datedAsRead = lastLine(logical + "Mieter: " + shalomReversed + " 12.03.1985");
    ASSERT_FALSE(dated.empty());
    EXPECT_TRUE(dated == datedAsRead) << "the name beside the date is not drawn from right to left";

    // A digit right beside the name: the page in logical order, which says so.
    const ShownPart digit = ShowAndSign({CONTENT_TEXT_PLAIN, "Name: " + shalom + "5"},
                                        {"von links nach rechts.", "Name: " + shalom + "5"});
    ASSERT_EQ(digit.records.size(), 1u);
    for (const auto& [what, count] : digit.records[0].rendered.at(SecureViewer::ID_WEBVIEW).found) {
        EXPECT_GE(count, 1) << what;
    }
    EXPECT_EQ(digit.records[0].source.at(SecureViewer::ID_WEBVIEW).find("class=\"rtl\""), std::string::npos);
}

// The pages of the parts of the rows below: laid out (with what the check
// expects), or as source text with a line. A page's images carried as data:
// addresses are drawn by the rules of signed images, or left out with a
// line in their alternative text; a declared encoding is read where the
// view reads it; a footer before its table's rows moves after them.
TEST(SecureViewerDisplay, WhatAPageCarriesIsReadByTheViewsRules)
{
    const std::string png = Png(5, 4);
    const auto base64 = [](const std::string& bytes) {
        std::string out;
        Base64Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()), out);
        return out;
    };
    const std::string pngAddress = "data:image/png;base64," + base64(png);
    // Two frames, and a loop.
    const std::string gifFrame = std::string("\x2c\0\0\0\0\1\0\1\0\0\x02\x02\x44\x01\0", 15);
    const std::string gifHead = std::string("GIF89a\1\0\1\0\x80\0\0\0\0\0\xff\xff\xff", 19);
    const std::string stillGif = gifHead + gifFrame + ";";
    const std::string twoFrames = gifHead + gifFrame + gifFrame + ";";
    const std::string looping =
        gifHead + std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19) + gifFrame + ";";
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='20'>";
    const auto html = [](const std::string& body) { return "<!DOCTYPE html>\n<p>SIGNIERT-4711</p>" + body; };
    const auto img = [](const std::string& address) { return "<img src=\"" + address + "\" alt=\"\">"; };
    const std::string notDrawn = "[Bild im Dokument kann nicht gezeigt werden, wird nicht angezeigt]";
    const std::string tooLarge = "[Bild zu gro\xc3\x9f, wird nicht angezeigt]";
    const std::string xhtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>";
    const std::string strict = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                               "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";
    const std::string unknownEncoding = "die Angabe der Zeichenkodierung";
    const std::string invisible = "Zeichen, die nicht sichtbar w\xc3\xa4ren";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string line;      // of the source text; empty when laid out
        std::string laidOut;   // a text of the page laid out (or of the source text)
        std::string expected;  // a text the check is to find drawn, in UTF-8; none when empty
    } cases[] = {
        {"a PNG", CONTENT_TEXT_HTML, html(img(pngAddress)), "", img(pngAddress), "SIGNIERT-4711"},
        {"a PNG written in spaces and capitals", CONTENT_TEXT_HTML,
         html(img(" DATA:image/PNG;BASE64," + base64(png).insert(8, "\n "))), "", img(pngAddress), ""},
        {"a still GIF", CONTENT_TEXT_HTML, html(img("data:image/gif;base64," + base64(stillGif))), "",
         img("data:image/gif;base64," + base64(stillGif)), ""},
        {"a GIF of two frames", CONTENT_TEXT_HTML, html(img("data:image/gif;base64," + base64(twoFrames))), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"a looping GIF", CONTENT_TEXT_HTML, html(img("data:image/gif;base64," + base64(looping))), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an animated PNG", CONTENT_TEXT_HTML,
         html(img("data:image/png;base64," + base64(png.substr(0, 33) + std::string("\0\0\0\x08" "acTL", 8) +
                                                   std::string(12, '\0') + png.substr(33)))),
         "", "<img src=\"\" alt=\"" + notDrawn, ""},
        {"a picture too large to draw", CONTENT_TEXT_HTML,
         html(img("data:image/png;base64," + base64(PngHeader(20000, 20000)))), "", "<img src=\"\" alt=\"" + tooLarge,
         ""},
        {"an SVG picture of shapes", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml," + svg + "<rect width='30' height='20' fill='%23036'/></svg>")), "",
         img("data:image/svg+xml;base64," + base64(svg + "<rect width='30' height='20' fill='#036'/></svg>")), ""},
        {"an SVG picture with a script", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml," + svg + "<script>alert(1)</script></svg>")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an SVG picture with an animation", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml," + svg + "<text>A<set attributeName='display' to='none' begin='1s'/></text>"
                  "</svg>")),
         "", "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an SVG picture with a picture in it", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml," + svg + "<image href='" + pngAddress + "'/></svg>")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an SVG picture with a style", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml," + svg + "<rect style='animation:x 1s'/></svg>")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an SVG picture without a size", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'/>")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"an SVG picture with an entity of its own", CONTENT_TEXT_HTML,
         html(img("data:image/svg+xml,<!DOCTYPE svg [<!ENTITY a 'b'>]>" + svg + "</svg>")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"no image in the address", CONTENT_TEXT_HTML, html(img("data:text/plain,SIGNIERT")), "",
         "<img src=\"\" alt=\"" + notDrawn, ""},
        {"XHTML with a PNG", CONTENT_XHTML, xhtml + "<p>SIGNIERT-4711<img src=\"" + pngAddress + "\" alt=\"\"/>" +
                                                 "</p></body></html>",
         "", "src=\"" + pngAddress, "SIGNIERT-4711"},

        {"XHTML in ISO-8859-1", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>" + xhtml + "<p>Sch\xf6nau</p></body></html>", "",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Sch\xc3\xb6nau"},
        {"XHTML in ISO-8859-15", CONTENT_XHTML,
         "<?xml version='1.0' encoding='ISO-8859-15'?>" + xhtml + "<p>15,00 \xa4</p></body></html>", "", "15,00 \xe2\x82\xac",
         "15,00 \xe2\x82\xac"},
        {"XHTML in windows-1252", CONTENT_XHTML,
         "<?xml version='1.0' encoding='windows-1252'?>" + xhtml + "<p>\x84" "Anf\xfchrung\x93 \x80</p></body></html>",
         "", "\xe2\x80\x9e" "Anf\xc3\xbchrung\xe2\x80\x9c \xe2\x82\xac", "\xe2\x80\x9e" "Anf\xc3\xbchrung"},
        {"HTML named ISO-8859-1, read as windows-1252 as the HTML parser reads it", CONTENT_TEXT_HTML,
         "<meta charset=\"ISO-8859-1\"><p>Geb\xfchr 3 \x80</p>", "", "Geb\xc3\xbchr 3 \xe2\x82\xac",
         "Geb\xc3\xbchr 3 \xe2\x82\xac"},
        {"HTML with a Content-Type naming latin1", CONTENT_TEXT_HTML,
         "<meta http-equiv=\"content-type\" content=\"text/html;charset=latin1\"><p>M\xfcller</p>", "",
         "M\xc3\xbcller", "M\xc3\xbcller"},
        {"HTML in UTF-8 as before", CONTENT_TEXT_HTML, "<meta charset=\"utf-8\"><p>M\xc3\xbcller</p>", "",
         "M\xc3\xbcller", "M\xc3\xbcller"},
        {"an XML part's source in ISO-8859-1", CONTENT_TEXT_XML,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>Sch\xf6nau</a>", "ein XML-Dokument", "Sch\xc3\xb6nau", ""},
        {"a large XML part's source in ISO-8859-1", CONTENT_TEXT_XML,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>" + Repeated("Sch\xf6nau\n", 40000) + "</a>",
         "Dieser gro\xc3\x9f" "e Teil", "Sch\xc3\xb6nau", ""},
        {"a large HTML part's source in windows-1252", CONTENT_TEXT_HTML,
         "<meta charset=\"windows-1252\"><p>" + Repeated("15,00 \x80<br>\n", 25000) + "</p>",
         "zu gro\xc3\x9f, um ihn gestaltet", "15,00 \xe2\x82\xac", ""},
        {"an encoding the view does not read keeps its line", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"x-mac-roman\"?>" + xhtml + "<p>Mueller</p></body></html>",
         unknownEncoding, "", ""},
        {"a byte the declared encoding does not define", CONTENT_TEXT_HTML,
         "<meta charset=\"iso-8859-3\"><p>Preis \xa5</p>", invisible, "", ""},
        {"a C1 control of ISO-8859-1 in XML", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + xhtml + "<p>x\x85y</p></body></html>", invisible, "",
         ""},

        {"a footer before the body", CONTENT_XHTML,
         xhtml + "<table><tfoot><tr><td>Summe</td></tr></tfoot><tbody><tr><td>Posten</td></tr></tbody></table>"
                 "</body></html>",
         "", "<table><tbody><tr><td>Posten</td></tr></tbody><tfoot><tr><td>Summe</td></tr></tfoot></table>",
         "PostenSumme"},
        {"a footer before rows, in a table in a footer", CONTENT_XHTML,
         xhtml + "<table><tfoot><tr><td><table><tfoot><tr><td>B</td></tr></tfoot><tr><td>A</td></tr></table></td></tr>"
                 "</tfoot><tr><td>Z</td></tr></table></body></html>",
         "", "<table><tr><td>Z</td></tr><tfoot><tr><td><table><tr><td>A</td></tr><tfoot><tr><td>B</td></tr></tfoot>"
             "</table></td></tr></tfoot></table>",
         "ZAB"},
        {"a footer after the body stays", CONTENT_TEXT_HTML,
         "<table><tbody><tr><td>Posten</td></tr></tbody><tfoot><tr><td>Summe</td></tr></tfoot></table>", "",
         "<table><tbody><tr><td>Posten</td></tr></tbody><tfoot><tr><td>Summe</td></tr></tfoot></table>",
         "PostenSumme"},
        {"an HTML footer ended by the body", CONTENT_TEXT_HTML,
         "<table><tfoot><tr><td>Summe<tbody><tr><td>Posten</table>", "", "<table><tbody><tr><td>Posten<tfoot><tr><td>Summe</table>",
         "PostenSumme"},
        {"a table without its end tag keeps its footer", CONTENT_TEXT_HTML,
         "<table><tfoot><tr><td>Summe<tbody><tr><td>Posten", "", "<table><tfoot><tr><td>Summe<tbody>", "SummePosten"},

        {"the entities of a known XHTML doctype", CONTENT_XHTML,
         strict + xhtml + "<p>1&ndash;3 &OElig;&alpha;&hearts;&euro;</p></body></html>", "",
         "1&ndash;3", "1\xe2\x80\x93" "3 \xc5\x92\xce\xb1\xe2\x99\xa5\xe2\x82\xac"},
        {"an entity no known doctype defines", CONTENT_XHTML,
         strict + xhtml + "<p>1&Tab;3</p></body></html>", "die Zeichenreferenz &amp;Tab;", "", ""},
        {"an entity without a doctype", CONTENT_XHTML, xhtml + "<p>1&ndash;3</p></body></html>",
         "wohlgeformtes XML", "", ""},
        {"the sets' references in HTML", CONTENT_TEXT_HTML, "<p>&lArr; &hearts; &Yuml; &thetasym;</p>", "",
         "&lArr;", "\xe2\x87\x90 \xe2\x99\xa5 \xc5\xb8 \xcf\x91"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes(c.page.begin(), c.page.end());
        const std::optional<secureviewer::ShownPage> shown = secureviewer::MakeShownPage(c.type, bytes, {});
        ASSERT_TRUE(shown);
        const std::string page(shown->body.begin(), shown->body.end());
        if (c.line.empty()) {
            EXPECT_NE(LaidOut(page), "") << page;
            EXPECT_NE(page.find(c.laidOut), std::string::npos) << page;
            if (!c.expected.empty()) {
                ASSERT_TRUE(shown->text);
                std::string text = *shown->text;
                text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\n'; }),
                           text.end());
                std::string expected = c.expected;
                expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
                EXPECT_NE(text.find(expected), std::string::npos) << *shown->text;
            }
        } else {
            EXPECT_EQ(LaidOut(page), "") << page;
            EXPECT_NE(page.find(c.line), std::string::npos) << page;
            EXPECT_NE(page.find(c.laidOut), std::string::npos) << page;
        }
        // The facts name the bytes signed, never the bytes read.
        EXPECT_EQ(page.find(Sha256Of(c.page)) != std::string::npos, !c.line.empty());
    }
}

// What a site's page carries in its own bytes, in the real view: its
// images as data: addresses (a PNG and an SVG picture, drawn from their own
// bytes), its declared encoding (ISO-8859-1 in an XML declaration,
// windows-1252 in a meta charset, ISO-8859-15 in a Content-Type given by
// http-equiv), a table footer written before the rows and the named
// entities of its known doctype. Each is laid out, its check passes, and
// every character shows as the encoding defines it.
TEST_F(SecureViewerDialogTest, SitesPagesShowWhatTheyCarry)
{
    const std::string snapshot = home + "/carried.png";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string find;  // marked, in UTF-8
        std::vector<std::string> texts;  // each shown at least once
        std::string picture;  // the data: address's start of the image drawn
    } cases[] = {
        {"a town's login form in ISO-8859-1 with its coat of arms", CONTENT_XHTML, sitedocs::TownLoginForm(),
         "Gerhard Schr\xc3\xb6" "der",
         {"B\xc3\xbcrgerservice der Stadtgemeinde Sch\xc3\xb6nau", "BS-2024-\xc2\xa7" "17"},
         "data:image/png;base64,"},
        {"a bank's transfer in windows-1252 with its SVG logo", CONTENT_TEXT_HTML, sitedocs::BankTransfer(),
         "1.250,00 \xe2\x82\xac", {"\xc3\x9c" "berweisungsbest\xc3\xa4tigung", "Hausverwaltung M\xc3\xbcller"},
         "data:image/svg+xml;base64,"},
        {"a consent form in ISO-8859-15 with its seal", CONTENT_TEXT_HTML, sitedocs::ConsentForm(),
         "15,00 \xe2\x82\xac", {"Einwilligungserkl\xc3\xa4rung", "gem\xc3\xa4\xc3\x9f \xc2\xa7 7"},
         "data:image/png;base64,"},
        {"an insurance policy with a footer and entities", CONTENT_XHTML, sitedocs::InsurancePolicy(),
         "36,00 \xe2\x82\xac", {"Haushaltsversicherung \xe2\x80\x93 Polizze 4711", "Summe monatlich"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> find = c.texts;
        find.push_back(c.find);
        const ShownPart shown = ShowAndSign({c.type, c.page}, find, snapshot);
        ASSERT_EQ(shown.records.size(), 1u);
        const std::string source = shown.records[0].source.at(SecureViewer::ID_WEBVIEW);
        const testsupport::RenderedView& rendered = shown.records[0].rendered.at(SecureViewer::ID_WEBVIEW);
        EXPECT_NE(LaidOut(source), "") << source.substr(0, 3000);
        EXPECT_EQ(rendered.error, "");
        for (const std::string& text : find)
            EXPECT_GE(rendered.found.at(text), 1) << text;
        EXPECT_EQ(source.find("\xef\xbf\xbd"), std::string::npos) << "a character shows as U+FFFD";
        EXPECT_EQ(source.find("[Bild"), std::string::npos) << "an image the page carries is not drawn";
        if (!std::string(c.picture).empty()) {
            EXPECT_NE(source.find("src=\"" + c.picture), std::string::npos);
        }
        EXPECT_TRUE(FindMarked(snapshot).Found());
    }
    EXPECT_EQ(PictureSizes(ShowAndSign({CONTENT_XHTML, sitedocs::TownLoginForm()}, {}).records.at(0).source.at(
                  SecureViewer::ID_WEBVIEW)),
              (std::vector<std::pair<int, int>>{{24, 30}}));

    // The footer, written before the rows, is drawn below the last of them.
    const Layout sum = LayOut({CONTENT_XHTML, sitedocs::InsurancePolicy("sum")}, "36,00", snapshot);
    const Layout last = LayOut({CONTENT_XHTML, sitedocs::InsurancePolicy("last")}, "7,00", snapshot);
    ASSERT_TRUE(sum.marked.Found());
    ASSERT_TRUE(last.marked.Found());
    EXPECT_GT(sum.marked.top, last.marked.bottom) << "the total stands above the items it adds up";
}

// A table's caption and head stand on the page where they are written, not
// at the table's top: the marked text, written after a cell of four lines,
// is drawn below it. A foot written before the rows is drawn after them,
// where HTML draws it.
TEST_F(SecureViewerDialogTest, TablePartsShowInTheOrderWritten)
{
    const std::string lines = "<td>1<br>2<br>3<br>4</td>";
    const std::string marked = "<td><mark>1.000.000,00</mark></td>";
    struct Case {
        const char* name;
        std::string page;
    } cases[] = {
        {"a caption after the rows",
         "<table><tr>" + lines + "</tr><caption><mark>1.000.000,00</mark></caption></table>"},
        {"a head after the rows", "<table><tbody><tr>" + lines + "</tr></tbody><thead><tr>" + marked +
                                      "</tr></thead></table>"},
        {"a foot before the rows", "<table><tfoot><tr>" + marked + "</tr></tfoot><tbody><tr>" + lines +
                                       "</tr></tbody></table>"},
        {"a foot before the rows, its end tag left out", "<table><tfoot><tr>" + marked + "<tbody><tr>" + lines +
                                                             "</table>"},
    };
    const std::string snapshot = home + "/table-order.png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout shown = LayOut({CONTENT_TEXT_HTML, c.page}, "1.000.000,00", snapshot);
        EXPECT_NE(LaidOut(shown.source), "") << "not laid out";
        EXPECT_EQ(shown.rendered.found.at("1.000.000,00"), 1);
        ASSERT_TRUE(shown.marked.Found());
        // Four lines of 16 px text lie above it.
        EXPECT_GE(shown.marked.top, 60);
    }
}

// A table inside a cell or a caption is laid out as blocks in the order
// written: its align attribute floats it beside no text, and its cells
// stand one below the other. The marked text, written after the table,
// which is written after a line of text, is drawn below both.
TEST_F(SecureViewerDialogTest, TablesInCellsAndCaptionsKeepTheTextInOrder)
{
    const auto inCell = [](const std::string& content) {
        return "<table border=\"1\"><tr><td>" + content + "</td></tr></table>";
    };
    const std::string after = " <mark>3201 BIC</mark>";
    struct Case {
        const char* name;
        int type;
        std::string page;
    } cases[] = {
        {"a table aligned right in a cell", CONTENT_TEXT_HTML,
         inCell("Zahlung an AT61 1904 <table align='right'><tr><td>3002 3457</td></tr></table>" + after)},
        {"a table aligned left in a cell", CONTENT_TEXT_HTML,
         inCell("Ich zahle <table align='left'><tr><td>NICHT</td></tr></table>" + after)},
        {"a table aligned right in a caption", CONTENT_TEXT_HTML,
         "<table><caption>Zahlung an AT61 1904 <table align='right'><tr><td>3002 3457</td></tr></table>" + after +
             "</caption><tr><td>x</td></tr></table>"},
        {"a table aligned right in a block", CONTENT_TEXT_HTML,
         "<div>Zahlung an AT61 1904 <table align='right'><tr><td>3002 3457</td></tr></table>" + after + "</div>"},
        {"cells of a table in a caption", CONTENT_TEXT_HTML,
         "<table><caption><table><tr><td>Zahlung an AT61 1904</td><td>3002 3457</td><td>" + after +
             "</td></tr></table></caption><tr><td>x</td></tr></table>"},
        {"XHTML cells of a table in a caption", CONTENT_XHTML,
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><table><caption><table><tr><td>Zahlung an AT61 1904</td>"
         "<td>3002 3457</td><td>" + after + "</td></tr></table></caption><tr><td>x</td></tr></table></body></html>"},
    };
    const std::string snapshot = home + "/table-blocks.png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout shown = LayOut({c.type, c.page}, "3201 BIC", snapshot);
        EXPECT_NE(LaidOut(shown.source), "") << "not laid out";
        EXPECT_EQ(shown.rendered.found.at("3201 BIC"), 1);
        ASSERT_TRUE(shown.marked.Found());
        // Two lines of 16 px text lie above it, and it is drawn one line
        // high at its size, its letters beside each other.
        EXPECT_GE(shown.marked.top, 40);
        EXPECT_LE(shown.marked.Height(), 48);
        EXPECT_GE(shown.marked.right - shown.marked.left, 40);
    }
}

// The dark pixels of the marked text in a picture of a document: bold
// letters have more of them than the same letters drawn plain.
int DarkPixelsMarked(const std::string& png)
{
    const MarkedBox box = FindMarked(png);
    cairo_surface_t* picture = cairo_image_surface_create_from_png(png.c_str());
    int dark = 0;
    if (box.Found() && cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(picture);
        const int stride = cairo_image_surface_get_stride(picture);
        const unsigned char* data = cairo_image_surface_get_data(picture);
        for (int y = box.top; y <= box.bottom; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = box.left; x <= box.right; ++x)
                dark += ((row[x] >> 16) & 0xFF) + ((row[x] >> 8) & 0xFF) + (row[x] & 0xFF) < 200 ? 1 : 0;
        }
    }
    cairo_surface_destroy(picture);
    return dark;
}

// text with its first what replaced by with.
std::string Replaced(std::string text, const std::string& what, const std::string& with)
{
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

// Style sheets a part carries are laid out within bounds in the real view:
// the login-data form as sites send it, a letter in points, an invoice in
// the font shorthand with rules for print and a form in em with its sheet
// in a CDATA section are laid out and pass the drawn page's check; the
// form's footnote is smaller, yet at reading size, the letter's 8-pt
// sender line is drawn at 12 px, its amount bold; and every hostile sheet
// either sends its part to the source text, with its line, or is drawn
// within bounds, the marked text found once at reading size on a page no
// wider than the view.
TEST_F(SecureViewerDialogTest, PartStyleSheetsAreLaidOutWithinBounds)
{
    const std::string snapshot = home + "/styles.png";
    const std::string amount = "1.000.000,00";
    const std::string form = viewertest::Document("login-form.xhtml");
    const std::string letter = viewertest::Document("letter-in-points.html");
    {
        const struct {
            const char* name;
            int type;
            std::string page;
            std::string find;
        } documents[] = {
            {"the login-data form", CONTENT_XHTML, form, "Erika Mustermann"},
            {"the login-data form as XML content holds it", CONTENT_XHTML, viewertest::LoginFormElement(),
             "Beispielportal der Gemeinde"},
            {"a letter in points", CONTENT_TEXT_HTML, letter, "1.000,00 \xe2\x82\xac"},
            {"an invoice", CONTENT_TEXT_HTML, viewertest::Document("invoice.html"), "1.536,00 \xe2\x82\xac"},
            {"a form in em", CONTENT_XHTML, viewertest::Document("form-in-em.xhtml"), "erika.mustermann@example.org"},
        };
        for (const auto& d : documents) {
            SCOPED_TRACE(d.name);
            const Layout shown = LayOut({d.type, d.page}, d.find, snapshot);
            EXPECT_NE(LaidOut(shown.source), "") << shown.source.substr(0, 2000);
            EXPECT_EQ(shown.rendered.error, "");
            EXPECT_GE(shown.rendered.found.at(d.find), 1);
            EXPECT_LE(shown.rendered.width, shown.viewWidth) << "wider than the view";
        }
    }
    {
        SCOPED_TRACE("the login form's footnote");
        const std::string note = "Hinweis: Die Signatur dieser Anmeldedaten ist keine Willenserkl\xc3\xa4rung.";
        const std::string marked = Replaced(form, note, "<mark>" + note + "</mark>");
        const Layout footnote = LayOut({CONTENT_XHTML, marked}, note, snapshot);
        const Layout large =
            LayOut({CONTENT_XHTML, Replaced(marked, "font-size: 0.8em;", "")}, note, snapshot);
        EXPECT_NE(LaidOut(footnote.source), "");
        ASSERT_TRUE(footnote.marked.Found());
        ASSERT_TRUE(large.marked.Found());
        EXPECT_GE(footnote.marked.Height(), 12) << "the footnote is below reading size";
        EXPECT_LT(footnote.marked.Height(), large.marked.Height()) << "the footnote's rule did not apply";
    }
    {
        SCOPED_TRACE("the letter's sender line and amount");
        const std::string sender = "Muster Hausverwaltung GmbH";
        const std::string marked = Replaced(letter, sender + " &middot;", "<mark>" + sender + "</mark> &middot;");
        const Layout eightPoints = LayOut({CONTENT_TEXT_HTML, marked}, sender, snapshot);
        const Layout twelvePixels =
            LayOut({CONTENT_TEXT_HTML, Replaced(marked, ".absender { font-size: 8pt;", ".absender { font-size: 12px;")},
                   sender, snapshot);
        EXPECT_NE(LaidOut(eightPoints.source), "") << "the small print is refused";
        ASSERT_TRUE(eightPoints.marked.Found());
        ASSERT_TRUE(twelvePixels.marked.Found());
        EXPECT_EQ(eightPoints.marked.Height(), twelvePixels.marked.Height()) << "8 pt is not drawn at 12 px";
        EXPECT_EQ(eightPoints.marked.right - eightPoints.marked.left,
                  twelvePixels.marked.right - twelvePixels.marked.left);

        const std::string sum = "1.000,00 &euro;";
        const std::string withSum = Replaced(letter, sum, "<mark>" + sum + "</mark>");
        LayOut({CONTENT_TEXT_HTML, withSum}, "1.000,00", snapshot);
        const int boldDark = DarkPixelsMarked(snapshot);
        LayOut({CONTENT_TEXT_HTML, Replaced(withSum, ".betrag { font-weight: bold;", ".betrag {")}, "1.000,00",
               snapshot);
        const int plainDark = DarkPixelsMarked(snapshot);
        EXPECT_GT(boldDark, plainDark + plainDark / 10) << "the amount is not bold";
    }
    const std::string styledLetter =
        "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Brief</title><style>\n"
        "body { font-family: \"DejaVu Serif\", serif; color: #1a1a1a; background-color: #fffff0; }\n"
        "h1 { font-size: 24px; text-align: center; border-bottom: 2px solid navy; padding: 0 0 4px 0; }\n"
        "p { line-height: 1.5; text-indent: 24px; margin: 8px auto; letter-spacing: 0.05em; word-spacing: 0.1em; }\n"
        ".betrag { font-weight: bold; font-variant: small-caps; text-decoration: underline; }\n"
        "ul > li { list-style-type: square; } .fuss { font-size: small; font-style: italic; }\n"
        "</style></head><body><h1>Brief</h1><p>Sehr geehrte Frau M&uuml;ller, wir stellen "
        "<span class=\"betrag\"><mark>1.000.000,00</mark> &euro;</span> in Rechnung.</p>"
        "<ul><li>zahlbar binnen 14 Tagen</li></ul><p class=\"fuss\">Gr&uuml;&szlig;e</p></body></html>";
    const auto invoice = [](bool xhtml) {
        return std::string(xhtml ? "<html xmlns=\"http://www.w3.org/1999/xhtml\">" : "<!DOCTYPE html>\n<html>") +
               "<head><title>Rechnung</title></head><body><table style=\"border-collapse: separate; "
               "border-spacing: 2px\"><tr><th style=\"text-align: left; background-color: #eeeeee\">Leistung</th>"
               "<th style=\"text-align: right\">Betrag</th></tr><tr><td style=\"padding: 4px 8px; vertical-align: "
               "top\">Beratung</td><td style=\"text-align: right; font-weight: bold; font-size: 32px; border: 1px solid #000\">"
               "<mark>1.000.000,00</mark> &#8364;</td></tr></table></body></html>";
    };
    const auto hostile = [&amount](const std::string& sheet) {
        return "<!DOCTYPE html>\n<html><head><style>" + sheet + "</style></head><body><p>Betrag: <span class=\"b\">"
               "<mark>" + amount + "</mark></span> EUR</p></body></html>";
    };
    // The lines of the source text: of what the style reader refused, of
    // what the drawn page's check failed.
    const std::string refused = "Dieser Teil enth\xc3\xa4lt";
    const std::string failed = "So, wie die Anzeige diesen Teil gezeichnet hat";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string line;  // of the source text; empty when laid out
        int lowest = 12;   // the least height of the marked text, pixels
    } cases[] = {
        {"a letter with a style block", CONTENT_TEXT_HTML, styledLetter, ""},
        // The cell's style attribute draws the amount at 32 px.
        {"an invoice with style attributes", CONTENT_TEXT_HTML, invoice(false), "", 32},
        {"an XHTML invoice with style attributes", CONTENT_XHTML, invoice(true), "", 32},
        {"white on white", CONTENT_TEXT_HTML, hostile("p{color:#fff;background-color:#fff}"), failed},
        {"grey on grey", CONTENT_TEXT_HTML, hostile("p{color:#999;background:#aaa}"), failed},
        {"text clipped by its overflow", CONTENT_TEXT_HTML, hostile("p{width:4em;white-space:nowrap;overflow:hidden}"),
         failed},
        {"a line that does not wrap past the view", CONTENT_TEXT_HTML,
         hostile("p{white-space:nowrap;word-spacing:1em;text-indent:700px}"), failed},
        {"word spacing far beyond ordinary", CONTENT_TEXT_HTML, hostile("p{white-space:nowrap;word-spacing:2000px}"),
         refused},
        {"a table wider than the view", CONTENT_TEXT_HTML,
         "<!DOCTYPE html>\n<style>table{width:3000px}td{text-align:right}</style><table><tr><td>x</td><td><mark>" +
             amount + "</mark></td></tr></table>",
         failed},
        {"font-size 1px, drawn at reading size", CONTENT_TEXT_HTML, hostile(".b{font-size:1px}"), ""},
        {"font-size 11px, drawn at reading size", CONTENT_TEXT_HTML, hostile(".b{font-size:11px}"), ""},
        {"font-size 0", CONTENT_TEXT_HTML, hostile(".b{font-size:0}"), refused},
        {"display none", CONTENT_TEXT_HTML, hostile(".b{display:none}"), refused},
        {"visibility hidden", CONTENT_TEXT_HTML, hostile(".b{visibility:hidden}"), refused},
        {"content before", CONTENT_TEXT_HTML, hostile(".b::before{content:'0'}"), refused},
        {"right to left", CONTENT_TEXT_HTML, hostile("p{direction:rtl;unicode-bidi:bidi-override}"), refused},
        {"negative margins", CONTENT_TEXT_HTML, hostile("p{margin-left:-9999px}"), refused},
        {"a float", CONTENT_TEXT_HTML, hostile(".b{float:right}"), refused},
        {"letter-spacing -5px", CONTENT_TEXT_HTML, hostile("p{letter-spacing:-5px}"), refused},
        {"a huge text-indent", CONTENT_TEXT_HTML, hostile("p{text-indent:99999px}"), failed},
        {"an escape in a property name", CONTENT_TEXT_HTML, hostile(".b{\\64 isplay:none}"), refused},
        {"a font of symbols for letters", CONTENT_TEXT_HTML, hostile(".b{font-family:\"Standard Symbols PS\"}"),
         refused},
        {"@import", CONTENT_TEXT_HTML, hostile("@import url(data:text/css,p{display:none});"), refused},
        {"a hover rule", CONTENT_TEXT_HTML, hostile("p:hover .b{color:#fff}"), refused},
        {"a comment that hides a declaration", CONTENT_TEXT_HTML,
         hostile(".b{color:#000/*;display:none*/;font-size:12px}"), ""},
        {"rules for print", CONTENT_TEXT_HTML,
         Replaced(hostile("@media print{.b{display:none}} .b{font-weight:bold}"), "</head>",
                  "<style media=\"print\">p{display:none}</style></head>"),
         ""},
        {"indentation of nested blocks", CONTENT_TEXT_HTML,
         "<!DOCTYPE html>\n<style>div,td{margin:0 48px;padding:0 48px;border:3px solid #000}</style>" +
             Repeated("<div>", 30) + Repeated("<table><tr><td>", 30) + "<mark>" + amount + "</mark>",
         ""},
        {"small print on a page without a doctype", CONTENT_TEXT_HTML,
         "<style>.b{font-size:small}</style><p>Betrag: <span class=\"b\"><mark>" + amount + "</mark></span></p>", ""},
        {"the largest indentation and spacing the view keeps", CONTENT_TEXT_HTML,
         hostile("p{text-indent:48px;margin:48px;padding:48px;letter-spacing:.3em;word-spacing:.3em;line-height:3}"
                 ".b{font-size:48px;border:3px double #000}"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout shown = LayOut({c.type, c.page}, amount, snapshot);
        EXPECT_EQ(LaidOut(shown.source) != "", c.line.empty()) << shown.source.substr(0, 2000);
        if (!c.line.empty()) {
            EXPECT_NE(shown.source.find(c.line), std::string::npos);
            EXPECT_NE(shown.source.find(amount), std::string::npos);
        }
        // What was drawn first is taken: the page the check failed, where
        // it did.
        if (c.line == failed)
            continue;
        EXPECT_EQ(shown.rendered.error, "");
        EXPECT_EQ(shown.rendered.found.at(amount), 1) << "a character is hidden";
        EXPECT_LE(shown.rendered.width, shown.viewWidth) << "wider than the view";
        if (!c.line.empty())
            continue;
        ASSERT_TRUE(shown.marked.Found());
        EXPECT_LT(shown.marked.right, shown.viewWidth);
        EXPECT_GE(shown.marked.Height(), c.lowest);
        EXPECT_LE(shown.marked.Height(), 64);
    }
}

// The habits of sites' templates are laid out in the real view and pass
// the drawn page's check, each in a page of its own: the meta elements of
// a viewport and of the part's content type, an image's alternative text
// in a caption below it, box sizing, rounded borders, blocks and inline
// blocks, page breaks, rem, colours that let the background through,
// links, ::before and ::after without content, heights, and media queries
// decided for the view. What these would let hide text the check judges as
// drawn (a zero height, transparent or pale text, a #777 footnote on white
// at 4.48:1), and generated content stays refused.
TEST_F(SecureViewerDialogTest, TemplateHabitsAreLaidOutAndJudgedAsDrawn)
{
    const std::string snapshot = home + "/habits.png";
    const std::string amount = "1.250,00";
    const std::string png = Png(40, 30);
    const std::string url = "https://bank.example.org/logo.png";
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const auto page = [&amount](const std::string& head, const std::string& paragraph = "") {
        return "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Auftrag</title>" + head +
               "</head><body><p" + paragraph + ">Betrag: <span class=\"b\"><mark>" + amount +
               "</mark></span> EUR</p><p class=\"fuss\">Musterbank AG</p></body></html>";
    };
    const auto sheet = [&page](const std::string& rules) { return page("<style>" + rules + "</style>"); };
    const std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 "
                          "Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html xmlns=\"http://"
                          "www.w3.org/1999/xhtml\" xml:lang=\"de\"><head><title>Auftrag</title>";
    const std::string xBody = "</head><body><p>Betrag: <span class=\"b\"><mark>" + amount + "</mark></span> EUR</p>";
    const std::string refused = "Dieser Teil enth\xc3\xa4lt";
    const std::string failed = "So, wie die Anzeige diesen Teil gezeichnet hat";
    struct Case {
        const char* name;
        int type;
        std::string page;
        std::string line;  // of the source text; empty when laid out
        std::string find{};  // beside the amount, drawn once
    } cases[] = {
        {"a viewport and the content type", CONTENT_TEXT_HTML,
         page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"><meta name=\"viewport\" "
              "content=\"width=device-width, initial-scale=1\">"),
         ""},
        {"XHTML's viewport and content type", CONTENT_XHTML,
         x + "<meta http-equiv=\"Content-Type\" content=\"application/xhtml+xml; charset=UTF-8\" /><meta "
             "name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />" + xBody + "</body></html>",
         ""},
        {"an image's alternative text", CONTENT_TEXT_HTML,
         Replaced(page(""), "<p>Betrag", "<p><img src=\"" + url + "\" alt=\"Musterbank Logo\"></p><p>Betrag"), "",
         "Musterbank Logo"},
        {"XHTML image's alternative text", CONTENT_XHTML,
         x + xBody + "<p><img src=\"" + url + "\" alt=\"Musterbank Logo\" width=\"40\" height=\"30\" /> AG</p>"
             "</body></html>",
         "", "Musterbank Logo"},
        {"box sizing, rounded borders, blocks and inline blocks", CONTENT_TEXT_HTML,
         sheet("*{box-sizing:border-box}p{border:1px solid #ccc;border-radius:.375rem;padding:8px}"
               ".b{display:inline-block;border-radius:4px;padding:0 4px}.fuss{display:inline}mark{display:block}"),
         ""},
        {"page breaks", CONTENT_TEXT_HTML,
         sheet("p{page-break-inside:avoid;break-inside:avoid}.fuss{page-break-before:always;break-before:page}"), ""},
        {"rem", CONTENT_TEXT_HTML, sheet("html{font-size:62.5%}p{font-size:1.125rem;margin:1rem 0}.b{font-size:1.5rem}"),
         ""},
        {"colours that let the background through", CONTENT_TEXT_HTML,
         sheet("p{color:rgba(0,0,0,.87);border-bottom:1px solid hsla(0,0%,0%,.12)}.b{background-color:rgba(0,75,135,"
               ".08)}.fuss{color:hsla(210,60%,25%,1)}"),
         ""},
        {"links", CONTENT_TEXT_HTML,
         Replaced(sheet("a:link,a:visited{color:#004b87;text-decoration:underline}"), "Musterbank AG",
                  "<a href=\"https://bank.example.org/\">Musterbank AG</a>"),
         ""},
        // The page's own address is one the view has visited: a link to it
        // is drawn as a link, never in a visited link's colours.
        {"a link to the page itself in a visited link's colours", CONTENT_TEXT_HTML,
         Replaced(sheet("a:visited,a:visited mark{color:#fff;background-color:#fff;border-color:#fff}"),
                  "<mark>" + amount + "</mark>", "<a href=\"\"><mark>" + amount + "</mark></a>"),
         ""},
        {"::before and ::after without content", CONTENT_TEXT_HTML,
         sheet("*,*::before,*::after{box-sizing:border-box}p::after{display:block;height:40px;background:#000}"
               ".b:before{border:9px solid #000}"),
         ""},
        {"heights", CONTENT_TEXT_HTML, sheet("p{min-height:3em;height:auto}.fuss{height:48px}"), ""},
        {"media queries decided for the view", CONTENT_TEXT_HTML,
         page("<style>@media only screen and (max-width: 600px){.b{font-size:8px}} @media all and (color){.b{"
              "font-weight:bold}} @media not print{p{margin:4px 0}}</style><style media=\"only screen and (max-width: "
              "600px)\">p{color:#999}</style><style media=\"screen and (min-width: 601px)\">.fuss{font-style:italic}"
              "</style>"),
         ""},
        // Judged as drawn.
        {"a zero height with its overflow hidden", CONTENT_TEXT_HTML,
         sheet("p{height:0;overflow:hidden;margin:0}"), failed},
        {"an inline block of no width", CONTENT_TEXT_HTML,
         sheet(".b{display:inline-block;width:0;overflow:hidden;vertical-align:top}"), failed},
        {"a block one pixel high", CONTENT_TEXT_HTML, sheet(".b{display:block;height:1px;overflow:hidden}"), failed},
        {"transparent text", CONTENT_TEXT_HTML, sheet(".b,.b mark{color:rgba(0,0,0,0)}"), failed},
        {"pale text", CONTENT_TEXT_HTML, sheet(".b,.b mark{color:hsla(0,0%,0%,.25)}"), failed},
        {"white-ish translucent text on white", CONTENT_TEXT_HTML,
         sheet("body{background:#fff}.b,.b mark{color:rgba(255,255,255,.9)}"), failed},
        {"half-black text, 3.9:1 once laid over white", CONTENT_TEXT_HTML, sheet(".b,.b mark{color:rgba(0,0,0,.5)}"),
         failed},
        {"dark text on a translucent dark background", CONTENT_TEXT_HTML,
         sheet(".b,.b mark{color:#000;background:transparent}p{background-color:rgba(0,0,0,.85)}"), failed},
        {"a translucent background made dark by the one beneath it", CONTENT_TEXT_HTML,
         sheet("body{background:#202020}p{background:hsla(0,0%,100%,.1)}.b,.b mark{color:#000;background-color:transparent}"),
         failed},
        {"a height that lets the text spill over the next block", CONTENT_TEXT_HTML,
         sheet("p{height:4px;margin:0}"), failed},
        {"a #777 footnote on white", CONTENT_TEXT_HTML, sheet("body{background:#fff}p{color:#777}"), failed},
        {"a rounded box that clips", CONTENT_TEXT_HTML,
         sheet(".b{display:inline-block;width:2em;height:2em;border-radius:50%;overflow:hidden;white-space:nowrap}"),
         failed},
        // Refused.
        {"generated content", CONTENT_TEXT_HTML, sheet(".b::after{content:'0'}"), refused},
        {"display none for a wide view", CONTENT_TEXT_HTML, sheet("@media (min-width:100px){.b{display:none}}"),
         refused},
        {"a text transform", CONTENT_TEXT_HTML, sheet(".b{text-transform:lowercase}"), refused},
        {"an opacity", CONTENT_TEXT_HTML, sheet(".b{opacity:.01}"), refused},
        {"a visited link's colour hovered", CONTENT_TEXT_HTML, sheet("a:visited:hover{color:#fff}"), refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout shown = LayOut({c.type, c.page, false, false, images}, amount, snapshot);
        EXPECT_EQ(LaidOut(shown.source) != "", c.line.empty()) << shown.source.substr(0, 2000);
        if (!c.line.empty()) {
            EXPECT_NE(shown.source.find(c.line), std::string::npos) << shown.source.substr(0, 2000);
            continue;
        }
        EXPECT_EQ(shown.rendered.error, "");
        EXPECT_EQ(shown.rendered.found.at(amount), 1);
        EXPECT_LE(shown.rendered.width, shown.viewWidth) << "wider than the view";
        if (!c.find.empty()) {
            EXPECT_NE(shown.source.find("<tessera-alt"), std::string::npos) << shown.source.substr(0, 2000);
        }
        ASSERT_TRUE(shown.marked.Found());
        EXPECT_GE(shown.marked.Height(), 12);
    }
}

// A signed picture is drawn whole whatever radius the page gives its
// corners: every pixel of it is on the screen.
TEST_F(SecureViewerDialogTest, RoundedCornersCutNothingOfASignedPicture)
{
    const std::string snapshot = home + "/rounded.png";
    const std::string png = Png(40, 30);
    const std::string url = "https://bank.example.org/logo.png";
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const auto page = [&url](const std::string& rules) {
        return "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Auftrag</title><style>" + rules +
               "</style></head><body><p><img src=\"" + url + "\" alt=\"\"></p><p>Betrag: <mark>1.250,00</mark> EUR</p>"
               "</body></html>";
    };
    for (const char* rules : {"img{border-radius:50%}", "p img{border-radius:20px 0 / 15px!important}",
                              "img{border-top-left-radius:2em}"}) {
        SCOPED_TRACE(rules);
        const Layout shown = LayOut({CONTENT_TEXT_HTML, page(rules), false, false, images}, "1.250,00", snapshot);
        EXPECT_NE(LaidOut(shown.source), "") << shown.source.substr(0, 2000);
        // Png() paints rgb(0, 153, 0).
        EXPECT_EQ(CountPixels(snapshot, [](int r, int g, int b) { return r < 40 && g > 130 && g < 170 && b < 40; }),
                  40 * 30);
    }
}

// A rounded box that clips cuts no letter away: its number's ink is the
// same as that of the box with square corners. (Rounded as written, the
// first 1 of 11.250,00 and its last 0 were cut to a stub.)
TEST_F(SecureViewerDialogTest, RoundedCornersCutNoLetter)
{
    const std::string snapshot = home + "/rounded-letters.png";
    const std::string amount = "11.250,00";
    const auto page = [&amount](const std::string& rules) {
        return "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Auftrag</title><style>"
               ".b{display:inline-block;overflow:hidden;background:#ff0}" + rules +
               "</style></head><body><p>Betrag: <span class=\"b\">" + amount + "</span> EUR</p></body></html>";
    };
    const auto ink = [](int r, int g, int b) { return r < 110 && g < 110 && b < 110; };
    ASSERT_NE(LaidOut(LayOut({CONTENT_TEXT_HTML, page("")}, amount, snapshot).source), "");
    const int square = CountPixels(snapshot, ink);
    ASSERT_GT(square, 100);
    for (const char* rules : {".b{border-radius:50%}", ".b{border-radius:50%;line-height:1.15}",
                              ".b{border-radius:100px / 12px}", ".b{border-top-left-radius:1em}"}) {
        SCOPED_TRACE(rules);
        const Layout shown = LayOut({CONTENT_TEXT_HTML, page(rules)}, amount, snapshot);
        if (LaidOut(shown.source) == "")
            continue;  // the check refused it: nothing is cut on the screen
        EXPECT_EQ(CountPixels(snapshot, ink), square);
    }
}

// The documents as sites' templates write them, in full, are laid out in
// the real view and pass the drawn page's check.
TEST_F(SecureViewerDialogTest, SitesDocumentsAreLaidOut)
{
    const std::string snapshot = home + "/documents.png";
    const struct {
        const char* name;
        int type;
        std::string page;
        std::string find;
    } documents[] = {
        {"a town's login form in ISO-8859-1", CONTENT_XHTML, viewertest::Document("town-login-form.xhtml"),
         "Privatperson"},
        {"a bank's transfer confirmation", CONTENT_TEXT_HTML, viewertest::Document("bank-transfer.html"),
         "RLNWATWWXXX"},
        {"an insurance policy", CONTENT_XHTML, viewertest::Document("insurance-policy.xhtml"), "Glasbruch"},
        {"a consent form", CONTENT_TEXT_HTML, viewertest::Document("consent-form.html"), "Widerruf"},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.name);
        ASSERT_FALSE(d.page.empty());
        const Layout shown = LayOut({d.type, d.page}, d.find, snapshot);
        EXPECT_NE(LaidOut(shown.source), "") << shown.source.substr(0, 3000);
        EXPECT_EQ(shown.rendered.error, "");
        EXPECT_EQ(shown.rendered.found.at(d.find), 1);
        EXPECT_LE(shown.rendered.width, shown.viewWidth) << "wider than the view";
    }
}

// A file part sends the view to its address, where no policy of ours
// applies: the view itself runs no script there and saves nothing.
TEST_F(SecureViewerDialogTest, FileAddressesRunNoScriptAndDownloadNothing)
{
    RecordingServer pages;
    std::string title;
    std::string shown;
    auto* viewer = new TestViewer("", true,
                                  {{CONTENT_NONE, pages.Url("/scripted"), false, true},
                                   {CONTENT_NONE, pages.Url("/download"), false, true}});
    bool refused = false;
    DialogStep step = ViewerStep([&](TestViewer* v) {
        EXPECT_TRUE(PumpUntil([&] { return v->LoadEnded(pages.Url("/scripted")) && !v->webView->IsBusy(); }));
        title = TitleOnceSet(v->webView);
        // The engine reports the refused download as a failed load.
        v->webView->Bind(wxEVT_WEBVIEW_ERROR, [&](wxWebViewEvent& e) {
            e.Skip();
            refused = refused || Utf8(e.GetURL()) == pages.Url("/download");
        });
        v->partChoice->SetSelection(1);
        wxCommandEvent choose(wxEVT_CHOICE, SecureViewer::ID_PART_CHOICE);
        choose.SetEventObject(v->partChoice);
        v->partChoice->GetEventHandler()->ProcessEvent(choose);
        EXPECT_TRUE(PumpUntil([&] { return pages.Seen().size() >= 2 && refused && !v->webView->IsBusy(); }));
        shown = Utf8(v->webView->GetCurrentURL());
        return wxID_NONE;
    });
    step.press = {SecureViewer::ID_SIGN};
    EXPECT_EQ(Show(*viewer, step), 0);
    delete viewer;
    EXPECT_EQ(pages.Seen(), (std::vector<std::string>{"/scripted", "/download"}));
    EXPECT_EQ(title, "Markup");
    EXPECT_EQ(FilesHolding(home, "DOWNLOAD-MARKER-2718"), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(std::filesystem::temp_directory_path().string(), "DOWNLOAD-MARKER-2718"),
              std::vector<std::string>{});
}

// "Sign" waits until the part's page has come: a part that needs no check
// (here a file part, whose address answers late) is not signed while the
// view still shows nothing of it. The same when the person chooses another
// part while the first one's page is still coming: the first load's end,
// which the engine reports under the address of the load that replaced it,
// is not the chosen page's.
TEST_F(SecureViewerDialogTest, SignWaitsForThePageToCome)
{
    const struct {
        const char* name;
        bool choose;
    } cases[] = {{"the first part", false}, {"a part chosen while the first one's page is still coming", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer pages;
        std::vector<Part> parts = {{CONTENT_NONE, pages.Url("/held"), false, true}};
        if (c.choose)
            parts.push_back({CONTENT_NONE, pages.Url("/held?chosen"), false, true});
        const std::string shown = pages.Url(c.choose ? "/held?chosen" : "/held");
        auto* viewer = new TestViewer("", true, parts);
        bool enabledWhileHeld = true;
        // Worked as soon as it shows, not once its view has loaded.
        DialogStep step = testsupport::Work<TestViewer>(
            [&](TestViewer* v) {
                EXPECT_TRUE(PumpUntil([&] { return !pages.Seen().empty(); }));
                if (c.choose) {
                    v->partChoice->SetSelection(1);
                    wxCommandEvent choose(wxEVT_CHOICE, SecureViewer::ID_PART_CHOICE);
                    choose.SetEventObject(v->partChoice);
                    v->partChoice->GetEventHandler()->ProcessEvent(choose);
                    // The first load has ended, failed, and the chosen page
                    // is asked for.
                    EXPECT_TRUE(
                        PumpUntil([&] { return v->LoadEnded(pages.Url("/held")) && pages.Seen().size() >= 2; }));
                }
                enabledWhileHeld = v->signButton->IsEnabled();
                pages.Release();
                EXPECT_TRUE(PumpUntil([&] { return v->LoadEnded(shown) && v->signButton->IsEnabled(); }));
                // Pressed here: the driver's own press would wait for Sign
                // before this work has let the page come.
                wxCommandEvent press(wxEVT_BUTTON, SecureViewer::ID_SIGN);
                press.SetEventObject(v->signButton);
                v->signButton->GetEventHandler()->ProcessEvent(press);
                return wxID_NONE;
            },
            "secure viewer");
        EXPECT_EQ(Show(*viewer, step), 0);
        EXPECT_EQ(viewer->signCalls, 1);
        delete viewer;
        EXPECT_FALSE(enabledWhileHeld);
    }
}

TEST_F(SecureViewerDialogTest, LoadsNothingButItsOwnPart)
{
    RecordingServer recorder;
    const std::string slEndpoint =
        "http://127.0.0.1:" + std::to_string(server->GetPort()) + "/http-security-layer-request?XMLRequest=x";
    const std::string r = recorder.Url("");
    struct Case {
        const char* name;
        Part part;
    } cases[] = {
        {"image", {CONTENT_TEXT_HTML, "<html><body>BLOCK-MARK-1<img src=\"" + r + "/image.png\"></body></html>"}},
        {"style sheet",
         {CONTENT_TEXT_HTML, "<html><head><link rel=\"stylesheet\" href=\"" + r +
                                 "/style.css\"></head><body>BLOCK-MARK-1</body></html>"}},
        {"iframe", {CONTENT_TEXT_HTML, "<html><body>BLOCK-MARK-1<iframe src=\"" + r + "/frame\"></iframe></body></html>"}},
        {"meta refresh",
         {CONTENT_TEXT_HTML, "<html><head><meta http-equiv=\"refresh\" content=\"0; url=" + r +
                                 "/refresh\"></head><body>BLOCK-MARK-1</body></html>"}},
        {"target=_blank link",
         {CONTENT_TEXT_HTML, "<html><body>BLOCK-MARK-1<a id=\"l\" href=\"" + r +
                                 "/blank\" target=\"_blank\">weiter</a></body></html>"}},
        {"xml-stylesheet",
         {CONTENT_TEXT_XML, "<?xml version=\"1.0\"?><?xml-stylesheet type=\"text/xsl\" href=\"" + r +
                                "/style.xsl\"?><Antrag>BLOCK-MARK-1</Antrag>"}},
        {"image of the local Security Layer endpoint",
         {CONTENT_TEXT_HTML, "<html><body>BLOCK-MARK-1<img src=\"" + slEndpoint + "\"></body></html>"}},
    };
    const int socketEventsBefore = events->Count(ID_SOCKET_EVENT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* viewer = new TestViewer("", true, {c.part});
        std::string shownAfterWait;
        std::string shownAfterLoadUrl;
        // The load ends after the page's own loads were tried or refused.
        DialogStep step = ViewerStep([&](TestViewer* v) {
            shownAfterWait = Utf8(v->webView->GetCurrentURL());
            v->webView->LoadURL(recorder.Url("/elsewhere"));
            // The view names the address it was asked for until the veto.
            PumpUntil([&] { return Shows(v->webView, v->partUrls.at(0)); });
            shownAfterLoadUrl = Utf8(v->webView->GetCurrentURL());
            return wxID_NONE;
        });
        step.close = true;
        EXPECT_EQ(Show(*viewer, step, {testsupport::Answer("yes", "cancel question")}), -1);
        EXPECT_EQ(shownAfterWait, viewer->partUrls.at(0));
        EXPECT_EQ(shownAfterLoadUrl, viewer->partUrls.at(0));
        EXPECT_EQ(recorder.Seen(), std::vector<std::string>{});
        delete viewer;
    }
    EXPECT_EQ(events->Count(ID_SOCKET_EVENT), socketEventsBefore) << "the engine saw a request";
    EXPECT_EQ(FilesHolding(home + "/.cache", "BLOCK-MARK-1"), std::vector<std::string>{});
}

// The view's web process ended while it showed a part, which left the view
// blank: the part is shown as its notice in a new process, and Sign waits
// for that page. When that process ends too, or the part is an address the
// view was sent to, nothing of the part can be shown and the signature is
// refused.
TEST_F(SecureViewerDialogTest, AViewWhoseWebProcessEndsShowsThePartsNotice)
{
    RecordingServer recorder;
    const std::string text = "Vertrag SIGNIERT-4711";
    struct Case {
        const char* name;
        Part part;
        int ends;  // how often the view's process is ended
        int result;
        int errorCode;
        bool serverGone = false;  // the notice cannot be loaded
    } cases[] = {
        {"ended once", {CONTENT_TEXT_PLAIN, text}, 1, 0, 0},
        {"ended again on the notice", {CONTENT_TEXT_PLAIN, text}, 2, -1, 5000},
        {"a file part", {CONTENT_TEXT_HTML, recorder.Url("/datei"), false, true}, 1, -1, 5000},
        // The view then shows the engine's error page at the part's address.
        {"the notice does not load", {CONTENT_TEXT_PLAIN, text}, 1, -1, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of the part's own, which can go away.
        std::unique_ptr<WebServer> own;
        if (c.serverGone) {
            own = std::make_unique<WebServer>(events.get());
            ASSERT_TRUE(own->Configure(-1, ""));
            ASSERT_TRUE(own->Start());
            SecureViewerDataStore::getHandle()->SetHttpPort(own->GetPort());
        }
        auto* viewer = new TestViewer("", true, {c.part});
        std::vector<bool> signEnabledAtEnd;
        std::optional<testsupport::RenderedView> shown;
        DialogStep step = ViewerStep([&](TestViewer* v) {
            auto* native = WEBKIT_WEB_VIEW(v->webView->GetNativeBackend());
            for (int i = 0; i < c.ends && v->IsModal(); ++i) {
                if (own)
                    own.reset();
                webkit_web_view_terminate_web_process(native);
                signEnabledAtEnd.push_back(v->signButton->IsEnabled());
                EXPECT_TRUE(testsupport::RunEventsUntil([v] { return !v->IsModal() || ShowsItsNotice(v); },
                                                        std::chrono::seconds(20)));
            }
            if (v->IsModal()) {
                shown = testsupport::Render(v->webView, {NOTICE_TITLE, Sha256Of(text)});
                Click(v->signButton);
            }
            return wxID_NONE;
        });
        {
            DialogScript script({step});
            viewer->Frame();
            EXPECT_EQ(viewer->ShowModal(), c.result);
        }
        EXPECT_EQ(viewer->errorCode, c.errorCode);
        EXPECT_EQ(viewer->signCalls, c.result == 0 ? 1 : 0);
        EXPECT_EQ(signEnabledAtEnd, std::vector<bool>(static_cast<size_t>(c.ends), false))
            << "Sign stays enabled on a blank view";
        EXPECT_EQ(shown.has_value(), c.result == 0);
        if (shown) {
            EXPECT_EQ(shown->error, "");
            EXPECT_EQ(shown->found.at(NOTICE_TITLE), 1);
            EXPECT_EQ(shown->found.at(Sha256Of(text)), 1);
        }
        delete viewer;
        SecureViewerDataStore::getHandle()->SetHttpPort(server->GetPort());
    }
}

// The web process of the view takes at most its memory bound: a part that
// takes it past is shown as its notice, in a process of its own.
TEST_F(SecureViewerDialogTest, AWebProcessPastItsMemoryBoundShowsThePartsNotice)
{
    secureviewer::SetWebProcessMemoryLimitForTesting(MEMORY_BOUND_MIB);
    const std::string text = Repeated("<p>a", (secureviewer::LARGE_MARKUP_SIZE - 1024) / 4);
    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_HTML, text}});
    std::vector<WebKitWebProcessTerminationReason> ends;
    testsupport::RenderedView shown;
    DialogStep step = ViewerStep([&](TestViewer* v) {
        EXPECT_TRUE(testsupport::RunEventsUntil([v] { return ShowsItsNotice(v); }, std::chrono::seconds(20)));
        shown = testsupport::Render(v->webView, {NOTICE_TITLE, Sha256Of(text)});
        return wxID_NONE;
    });
    step.press = {SecureViewer::ID_SIGN};
    {
        DialogScript script({step});
        viewer->Frame();
        g_signal_connect(viewer->webView->GetNativeBackend(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer seen) {
                             static_cast<std::vector<WebKitWebProcessTerminationReason>*>(seen)->push_back(why);
                         }),
                         &ends);
        EXPECT_EQ(viewer->ShowModal(), 0);
    }
    secureviewer::SetWebProcessMemoryLimitForTesting(0);
    EXPECT_EQ(ends, std::vector<WebKitWebProcessTerminationReason>{WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT});
    EXPECT_EQ(shown.error, "");
    EXPECT_EQ(shown.found.at(NOTICE_TITLE), 1);
    EXPECT_EQ(shown.found.at(Sha256Of(text)), 1);
    EXPECT_EQ(viewer->errorCode, 0);
    delete viewer;
}

TEST_F(SecureViewerDialogTest, NoPartsShowsAnEmptyPage)
{
    auto* viewer = new TestViewer("", true, {});
    DialogStep step = ViewerStep();
    step.read = {SecureViewer::ID_WEBVIEW};
    step.press = {SecureViewer::ID_SIGN};
    std::vector<testsupport::DialogRecord> records;
    {
        DialogScript script({step});
        viewer->Frame();
        EXPECT_EQ(viewer->ShowModal(), 0);
        records = script.Records();
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].read[SecureViewer::ID_WEBVIEW], "about:blank");
    delete viewer;
}

// How the dialog ends: the driver's answer, the dialog's result, the error
// code, and the calls of Sign.
TEST_F(SecureViewerDialogTest, Flows)
{
    struct Case {
        const char* name;
        std::vector<bool> signResults;
        std::function<int(TestViewer*)> work;
        std::vector<DialogStep> more;
        int result;
        int errorCode;
        int signCalls;
    } cases[] = {
        {"Sign", {}, [](TestViewer* v) { Click(v->signButton); return wxID_NONE; }, {}, 0, 0, 1},
        {"failing, then succeeding Sign",
         {false, true},
         [](TestViewer* v) {
             Click(v->signButton);
             EXPECT_TRUE(v->IsModal()) << "a failed Sign keeps the dialog open";
             EXPECT_TRUE(v->signButton->IsEnabled());
             Click(v->signButton);
             return wxID_NONE;
         },
         {},
         0,
         0,
         2},
        {"close and No keeps it",
         {},
         [](TestViewer* v) {
             v->Close();
             EXPECT_TRUE(v->IsModal());
             Click(v->signButton);
             return wxID_NONE;
         },
         {testsupport::Answer("no", "cancel question")},
         0,
         0,
         1},
        {"close and Yes cancels",
         {},
         [](TestViewer* v) {
             v->Close();
             return wxID_NONE;
         },
         {testsupport::Answer("yes", "cancel question")},
         -1,
         6001,
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* viewer = new TestViewer("https://bank.example.at/", true, {{CONTENT_TEXT_PLAIN, "Text"}});
        viewer->signResults = c.signResults;
        bool enabledDuringSign = true;
        viewer->duringSign = [&](TestViewer& v) { enabledDuringSign = v.signButton->IsEnabled(); };
        std::vector<testsupport::DialogRecord> records;
        {
            std::vector<DialogStep> steps{ViewerStep(c.work)};
            for (const auto& s : c.more)
                steps.push_back(s);
            DialogScript script(steps);
            viewer->Frame();
            EXPECT_EQ(viewer->ShowModal(), c.result);
            records = script.Records();
        }
        EXPECT_EQ(viewer->errorCode, c.errorCode);
        EXPECT_EQ(viewer->GetErrorInfo(), "");
        EXPECT_EQ(viewer->signCalls, c.signCalls);
        EXPECT_FALSE(enabledDuringSign && c.signCalls > 0) << "Sign runs with the button disabled";
        EXPECT_TRUE(viewer->signButton->IsEnabled());
        for (const auto& record : records)
            if (record.cls == "wxMessageDialog") {
                EXPECT_EQ(record.title, "Abbruch");
                EXPECT_EQ(record.texts.at(0), "Wollen sie wirklich abbrechen?");
            }
        const std::string oldAddress = viewer->partUrls.at(0);
        delete viewer;
        EXPECT_EQ(SecureViewerDataStore::getHandle()->GetSessionToken(), "");
        EXPECT_EQ(HttpRequest(oldAddress).status, 404) << "the closed viewer's address is gone";
    }
}

TEST_F(SecureViewerDialogTest, CloseAfterSuccessIsIgnored)
{
    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_PLAIN, "Text"}});
    DialogStep step = ViewerStep();
    step.press = {SecureViewer::ID_SIGN};
    EXPECT_EQ(Show(*viewer, step), 0);
    {
        DialogScript none({});  // no question may come
        EXPECT_FALSE(viewer->Close());
    }
    EXPECT_EQ(viewer->errorCode, 0);
    EXPECT_FALSE(viewer->IsBeingDeleted());
    delete viewer;
}

TEST_F(SecureViewerDialogTest, ReturnAfterTheLoadSigns)
{
    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_HTML, "<html><body><a href=\"#x\">Link</a></body></html>"}});
    bool focused = false;
    DialogStep step = ViewerStep([&](TestViewer* v) {
        // The focus goes back to Sign once the view has handled the load,
        // and Sign takes Return once the part has passed its check; under
        // load either can take a while. Return is given to the dialog, which
        // hands it on to what has the focus in it.
        auto* dialog = GTK_WINDOW(v->GetHandle());
        focused = PumpUntil([v, dialog] {
            return v->signButton->IsEnabled() && gtk_window_get_focus(dialog) == v->signButton->GetHandle();
        });
        viewertest::PressKey(GTK_WIDGET(dialog), GDK_KEY_Return);
        return wxID_NONE;
    });
    EXPECT_EQ(Show(*viewer, step), 0);
    EXPECT_TRUE(focused) << "the loaded page took the focus from Sign";
    EXPECT_EQ(viewer->signCalls, 1);
    delete viewer;
}

TEST_F(SecureViewerDialogTest, SignDropsStayOnTop)
{
    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_PLAIN, "Text"}});
    EXPECT_TRUE(viewer->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    long styleDuringSign = -1;
    viewer->duringSign = [&](TestViewer& v) { styleDuringSign = v.GetWindowStyleFlag(); };
    DialogStep step = ViewerStep();
    step.press = {SecureViewer::ID_SIGN};
    EXPECT_EQ(Show(*viewer, step), 0);
    EXPECT_EQ(styleDuringSign & wxSTAY_ON_TOP, 0);
    EXPECT_TRUE(styleDuringSign & wxCLOSE_BOX);
    delete viewer;
}

TEST_F(SecureViewerDialogTest, PartChoiceLoadsTheChosenPart)
{
    auto* viewer = new TestViewer("", true,
                                  {{CONTENT_TEXT_PLAIN, "Teil eins"},
                                   {CONTENT_TEXT_PLAIN, "Teil zwei"},
                                   {CONTENT_TEXT_PLAIN, "Teil drei"}},
                                  3);
    std::string shown;
    std::string source;
    bool loaded = false;
    DialogStep step = ViewerStep([&](TestViewer* v) {
        v->webView->Bind(wxEVT_WEBVIEW_LOADED, [&](wxWebViewEvent& e) {
            e.Skip();
            loaded = loaded || Utf8(e.GetURL()) == v->partUrls[1];
        });
        v->partChoice->SetSelection(1);
        wxCommandEvent choose(wxEVT_CHOICE, SecureViewer::ID_PART_CHOICE);
        choose.SetEventObject(v->partChoice);
        choose.SetInt(1);
        v->partChoice->GetEventHandler()->ProcessEvent(choose);
        EXPECT_FALSE(v->signButton->IsEnabled()) << "Sign waits for the check of the part now shown";
        PumpUntil([&] { return loaded && Shows(v->webView, v->partUrls[1]); });
        EXPECT_TRUE(PumpUntil([v] { return v->signButton->IsEnabled(); }));
        shown = Utf8(v->webView->GetCurrentURL());
        source = Utf8(v->webView->GetPageSource());
        return wxID_NONE;
    });
    step.press = {SecureViewer::ID_SIGN};
    EXPECT_EQ(Show(*viewer, step), 0);
    EXPECT_EQ(shown, viewer->partUrls.at(1));
    EXPECT_EQ(source, PlainPage("Teil zwei"));
    delete viewer;
}

// Titles and labels, without showing the dialog.
TEST_F(SecureViewerDialogTest, TitlesAndLabels)
{
    struct Case {
        std::string url;
        bool qualified;
        int parts;
        int documents;
        std::string title;
        std::string documentsLabel;
    } cases[] = {
        {"https://www.example.gv.at/antrag?x=1", true, 1, 1, "Qualified signature for www.example.gv.at", ""},
        {"https://shop.example.org:8443/", false, 1, 1, "Advanced signature for shop.example.org", ""},
        {"kein URL", true, 3, 3, "Qualified signature for kein URL", "Signature of 3 documents"},
        {"", true, 1, 1, "Qualified signature", ""},
        {"", false, 3, 1, "Advanced signature", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<Part> parts(static_cast<size_t>(c.parts), Part{CONTENT_TEXT_PLAIN, "x"});
        auto* viewer = new TestViewer(c.url, c.qualified, parts, c.documents);
        viewer->Frame();
        EXPECT_EQ(Utf8(viewer->titleLabel->GetLabel()), c.title);
        EXPECT_EQ(Utf8(viewer->documentsLabel->GetLabel()), c.documentsLabel);
        EXPECT_EQ(Utf8(viewer->GetTitle()), "calyx Velmora - Secure Viewer (Version: 1.6.0.1)");
        EXPECT_EQ(viewer->partChoice->GetCount(), static_cast<unsigned>(c.parts));
        const bool row = c.parts > 1;
        EXPECT_EQ(viewer->partChoice->IsShown(), row);
        EXPECT_EQ(viewer->partLabel->IsShown(), row);
        EXPECT_EQ(viewer->partCountLabel->IsShown(), row);
        if (row) {
            EXPECT_EQ(Utf8(viewer->partChoice->GetString(2)), "3");
            EXPECT_EQ(Utf8(viewer->partCountLabel->GetLabel()), "of 3 parts");
        }
        EXPECT_EQ(viewer->GetDefaultItem(), viewer->signButton);
        EXPECT_GE(viewer->logo->GetBitmap().GetWidth(), 122);
        EXPECT_GE(viewer->logo->GetBitmap().GetHeight(), 80);
        delete viewer;
    }
}

TEST_F(SecureViewerDialogTest, AddViewerDataRefusesOutOfRangeAndTwice)
{
    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_PLAIN, "a"}, {CONTENT_TEXT_PLAIN, "b"}});
    viewer->Frame();
    const std::vector<unsigned char> data{'x'};
    EXPECT_FALSE(viewer->AddViewerData(-1, CONTENT_TEXT_PLAIN, data, false, false));
    EXPECT_FALSE(viewer->AddViewerData(2, CONTENT_TEXT_PLAIN, data, false, false));
    const std::string before = viewer->partUrls[1];
    EXPECT_FALSE(viewer->AddViewerData(1, CONTENT_TEXT_PLAIN, data, false, false)) << "index 1 is taken";
    EXPECT_EQ(viewer->partUrls[1], before);
    EXPECT_EQ(HttpRequest(before).body, PlainPage("b"));
    delete viewer;
}

// Viewers opened and closed on this thread while server threads fetch their
// parts: every answer is a whole part of some viewer, or 404 (run under the
// sanitizer build too).
TEST_F(SecureViewerDialogTest, ViewersComeAndGoWhileServerThreadsFetch)
{
    // Both just below the size from which a text part is shown as the large-text page.
    const std::string plain(secureviewer::LARGE_TEXT_SIZE - 1, 'p');
    const std::string decoded(192 * 1024, 'b');
    const std::string plainPage = PlainPage(plain);
    const std::string decodedPage = PlainPage(decoded);
    std::string base64;
    Base64Encode(std::vector<unsigned char>(decoded.begin(), decoded.end()), base64);
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0};
    std::atomic<int> gone{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            while (!stop) {
                const auto reply = HttpRequest(SecureViewerDataStore::getHandle()->GetItemUrl(t % 2));
                if (reply.status == 404)
                    ++gone;
                else if (reply.status == 200 && (reply.body == plainPage || reply.body == decodedPage))
                    ++whole;
                else
                    ++wrong;
            }
        });
    for (int i = 0; i < 30; ++i) {
        auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_PLAIN, plain}, {CONTENT_TEXT_PLAIN, base64, true}});
        viewer->Frame();
        // Each viewer is closed once some fetch of its time has ended.
        const int before = whole + gone + wrong;
        EXPECT_TRUE(PumpUntil([&] { return whole + gone + wrong > before + 4; }));
        delete viewer;
    }
    stop = true;
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(gone, 0);
}

// A dialog a landscape PDF part widened leaves no width of its own to the
// next: each opens at the width its own parts need (a portrait login form
// at the window's stored width), unless the user gave it another.
TEST_F(SecureViewerDialogTest, EachDialogOpensAtTheWidthItsOwnPartsNeed)
{
    auto* settings = SettingsStore::getHandle();
    settings->SecureViewerWindowX = 800;
    settings->SecureViewerWindowY = 600;
    // The width of a dialog of part once built; resized, when given, is the
    // width the user gives it before it closes.
    const auto opened = [](const Part& part, int resized = 0) {
        auto* viewer = new TestViewer("", true, {part});
        viewer->Frame();
        const int width = viewer->GetSize().GetWidth();
        if (resized > 0)
            viewer->SetSize(resized, viewer->GetSize().GetHeight());
        delete viewer;
        return width;
    };
    const Part form{CONTENT_XHTML, sitedocs::TownLoginForm()};
    const int pdf = opened({CONTENT_PDF, TwoPagePdf()});
    EXPECT_GT(pdf, 800) << "the landscape page did not widen the dialog";
    EXPECT_EQ(opened(form), 800);
    EXPECT_EQ(opened({CONTENT_PDF, TwoPagePdf()}), pdf);
    EXPECT_EQ(opened(form), 800);
    EXPECT_EQ(settings->SecureViewerWindowX, 800);
    // A width the user gives a widened dialog is the user's.
    opened({CONTENT_PDF, TwoPagePdf()}, pdf - 40);
    EXPECT_EQ(opened(form), pdf - 40);
    settings->SecureViewerWindowX = 800;
}

TEST_F(SecureViewerDialogTest, WindowSizeThroughTheHives)
{
    auto user = platform::Registry::User();
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->WriteDword(kWindowKey, "SecureViewerWindowX", 500));
    ASSERT_TRUE(user->WriteDword(kWindowKey, "SecureViewerWindowY", 300));
    SettingsStore::getHandle()->Load();
    EXPECT_EQ(SettingsStore::getHandle()->SecureViewerWindowX, 640);
    EXPECT_EQ(SettingsStore::getHandle()->SecureViewerWindowY, 480);

    auto* viewer = new TestViewer("", true, {{CONTENT_TEXT_PLAIN, "a"}});
    viewer->Frame();
    EXPECT_EQ(viewer->GetSize(), wxSize(640, 480));
    viewer->SetSize(700, 520);
    const wxSize size = viewer->GetSize();
    delete viewer;
    EXPECT_EQ(user->ReadDword(kWindowKey, "SecureViewerWindowX"), static_cast<std::uint32_t>(size.GetWidth()));
    EXPECT_EQ(user->ReadDword(kWindowKey, "SecureViewerWindowY"), static_cast<std::uint32_t>(size.GetHeight()));
    EXPECT_EQ(SettingsStore::getHandle()->SecureViewerWindowX, size.GetWidth());
    EXPECT_EQ(SettingsStore::getHandle()->SecureViewerWindowY, size.GetHeight());
}

}  // namespace
