// The secure viewer's web view loading a 10 MB part: a text, an XML and a
// Base64-flagged text part served by "/secureviewer/" of the real local
// server, side by side with the same bytes answered by a plain CivetWeb
// handler as they are (the peer: what the view does with the raw bytes). For
// each: the time from LoadURL to the load being committed, to the first
// picture of the visible region that is not blank (the first screen), and to
// the load's end. Goal: the first screen of the viewer's parts within 1 s.
//
// Then the cost of the check of the drawn page, by which "Sign" waits: for
// ordinary documents (an HTML invoice, an XHTML letter, a text contract, a
// PDF of ten pages) and the largest markup parts the viewer lays out (just
// under LARGE_MARKUP_SIZE: long paragraphs, and the densest allowed markup,
// a list item every few bytes), the time from LoadURL to the load's end
// (when "Sign" would be enabled without the check) and to the check's
// verdict (when it is enabled with it).
// Then requests of many small parts (2, 30 and 300: text, HTML, XHTML and
// XML in turn) in the secure viewer itself, shown as a window: the time from
// Frame, which stores the parts and makes their pages, to "Sign" enabled.
// Run on a display (xvfb-run). Usage: bench_viewerload [runs] [check|parts|dense];
// with "check" only the second part runs, with "parts" only the third.
// "dense" runs the second part on the densest list alone, at a quarter, a
// half and the whole of the largest size, and whole with its items drawn as
// plain blocks: how its time grows with the items, and how much of it the
// engine's list items take.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>
#include <cairo-pdf.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/webview.h>

#include "bench/support.h"
#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t PART_SIZE = 10 * 1024 * 1024;

std::string XmlPart()
{
    std::mt19937 random(815);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>\n";
    for (int n = 0; xml.size() < PART_SIZE - 100; ++n) {
        xml += "  <line n=\"" + std::to_string(n) + "\">";
        for (int i = 0; i < 60; ++i)
            xml.push_back(static_cast<char>('a' + random() % 26));
        xml += "</line>\n";
    }
    return xml + "</doc>\n";
}

class PlainHandler : public CivetHandler {
public:
    PlainHandler(std::string mime, const std::string& body) : mime(std::move(mime)), body(body) {}
    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %s; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                  mime.c_str(), body.size());
        mg_write(conn, body.data(), body.size());
        return true;
    }

private:
    std::string mime;
    const std::string& body;
};

struct Times {
    double committed = -1, firstScreen = -1, loaded = -1;
};

// Loads url into view and measures; the snapshot is asked for again and
// again until one shows more than a blank page.
class Probe {
public:
    explicit Probe(wxWebView* view) : view(view)
    {
        native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        view->Bind(wxEVT_WEBVIEW_NAVIGATED, [this](wxWebViewEvent& e) {
            e.Skip();
            if (times.committed < 0)
                times.committed = Since();
        });
        view->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& e) {
            e.Skip();
            if (e.GetURL() == url && times.loaded < 0)
                times.loaded = Since();
        });
        view->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& e) {
            e.Skip();
            std::fprintf(stderr, "load error: %s\n", static_cast<const char*>(e.GetString().utf8_str()));
            failed = true;
        });
    }

    Times Measure(const std::string& address)
    {
        view->LoadURL("about:blank");
        bench::Pump([this] { return !view->IsBusy(); }, 20);
        url = address;
        times = Times();
        failed = false;
        start = Clock::now();
        view->LoadURL(address);
        AskSnapshot();
        bench::Pump([this] { return failed || (times.loaded >= 0 && times.firstScreen >= 0); }, 60);
        if (times.loaded < 0)
            view->Stop();  // a load that did not end in a minute (-1) holds up no other
        return times;
    }

private:
    static void SnapshotDone(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<Probe*>(data);
        self->pending = false;
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error)
            g_error_free(error);
        bool drawn = false;
        if (surface) {
            cairo_surface_flush(surface);
            const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            const unsigned char* pixels = cairo_image_surface_get_data(surface);
            for (int y = 0; pixels && y < h && !drawn; ++y) {
                const auto* row = reinterpret_cast<const uint32_t*>(pixels + y * stride);
                for (int x = 0; x < w; ++x)
                    if ((row[x] & 0xFFFFFF) != 0xFFFFFF) {
                        drawn = true;
                        break;
                    }
            }
            cairo_surface_destroy(surface);
        }
        if (drawn && self->times.committed >= 0 && self->times.firstScreen < 0)
            self->times.firstScreen = self->Since();
        else if (self->times.firstScreen < 0)
            self->AskSnapshot();
    }

    void AskSnapshot()
    {
        if (pending)
            return;
        pending = true;
        webkit_web_view_get_snapshot(native, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     &Probe::SnapshotDone, this);
    }

    double Since() const { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

    wxWebView* view;
    WebKitWebView* native = nullptr;
    std::string url;
    Times times;
    Clock::time_point start;
    bool pending = false;
    bool failed = false;
};

std::string Repeat(const std::string& text, size_t size)
{
    std::string out;
    while (out.size() + text.size() < size)
        out += text;
    return out;
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string A4Pdf(int pages)
{
    std::string pdf;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendBytes, &pdf, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (int i = 0; i < pages; ++i) {
        cairo_move_to(cr, 72, 72);
        cairo_show_text(cr, ("Seite " + std::to_string(i + 1)).c_str());
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return pdf;
}

struct Document {
    const char* name;
    int contentType;
    std::string data;
};

std::vector<Document> CheckedDocuments()
{
    const std::string paragraph =
        "<p>Der Auftragnehmer erh&auml;lt f&uuml;r die Leistung 1.000,00 &euro;, zahlbar binnen 14 Tagen nach "
        "Rechnungslegung; <b>Gerichtsstand</b> ist Wien.</p>\n";
    std::string contract;
    for (int i = 1; i <= 60; ++i)
        contract += "\xc2\xa7 " + std::to_string(i) + " Der Auftragnehmer erh\xc3\xa4lt f\xc3\xbcr die Leistung "
                    "1.000,00 EUR,\nzahlbar binnen 14 Tagen nach Rechnungslegung.\n";
    const size_t largest = secureviewer::LARGE_MARKUP_SIZE - 1024;
    return {
        {"HTML invoice", CONTENT_TEXT_HTML,
         "<!DOCTYPE html>\n<html lang=\"de\"><head><title>Rechnung</title></head><body><h1>Rechnung</h1>"
         "<table border=\"1\"><tr><th>Leistung</th><th>Betrag</th></tr><tr><td>Beratung</td>"
         "<td align=\"right\">1.000,00 &#8364;</td></tr></table><ul><li>zahlbar binnen 14 Tagen</li></ul>"
         "<pre>IBAN AT61 1904 3002 3457 3201</pre></body></html>"},
        {"XHTML letter", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>"
         "Brief</title></head><body><p>Sehr geehrte Frau M&#252;ller,</p><p>f&#252;r M&#228;rz stellen wir "
         "1.000&#160;&#8364; in Rechnung.</p><p>Gr&#252;&#223;e<br/>Erika Muster</p></body></html>"},
        {"text contract", CONTENT_TEXT_PLAIN, contract},
        {"PDF of 10 pages", CONTENT_PDF, A4Pdf(10)},
        {"HTML paragraphs, 255 KiB", CONTENT_TEXT_HTML, "<!DOCTYPE html>\n" + Repeat(paragraph, largest)},
        {"HTML list items, 255 KiB", CONTENT_TEXT_HTML, "<!DOCTYPE html>\n<ul>" + Repeat("<li>a 1", largest)},
        {"XHTML paragraphs, 255 KiB", CONTENT_XHTML,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" +
             Repeat("<p>Der Auftragnehmer erh&#228;lt 1.000,00 &#8364;, <b>Gerichtsstand</b> ist Wien.</p>\n",
                    largest) +
             "</body></html>"},
    };
}

// The densest allowed markup, one list of a short item every few bytes, in
// about fraction of the largest laid-out size; with head before the list.
std::string DenseList(double fraction, const std::string& head = "")
{
    const auto size = static_cast<size_t>(static_cast<double>(secureviewer::LARGE_MARKUP_SIZE - 1024) * fraction);
    return "<!DOCTYPE html>\n" + head + "<ul>" + Repeat("<li>a 1", size - head.size());
}

std::vector<Document> DenseDocuments()
{
    return {
        {"list items, 1/4 of 255 KiB", CONTENT_TEXT_HTML, DenseList(0.25)},
        {"list items, 1/2 of 255 KiB", CONTENT_TEXT_HTML, DenseList(0.5)},
        {"list items, 255 KiB", CONTENT_TEXT_HTML, DenseList(1)},
        {"the same items as blocks, 255 KiB", CONTENT_TEXT_HTML, DenseList(1, "<style>li{display:block}</style>")},
    };
}

// Loads a stored part and checks its drawn page: the times from LoadURL to
// the load's end and to the verdict.
struct CheckTimes {
    double loaded = -1, checked = -1;
    bool passed = false;
    unsigned texts = 0, boxes = 0;
};

CheckTimes MeasureCheck(secureviewer::WebView* web, const std::string& url,
                        const std::optional<std::string>& expected)
{
    wxWebView* view = web->View();
    view->LoadURL("about:blank");
    bench::Pump([view] { return !view->IsBusy(); }, 20);
    CheckTimes times;
    bool loaded = false, done = false;
    const Clock::time_point start = Clock::now();
    const auto since = [start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    const auto onLoaded = [&](wxWebViewEvent& e) {
        e.Skip();
        if (loaded || e.GetURL() != url)
            return;
        loaded = true;
        times.loaded = since();
        web->CheckDrawnPage(url, expected, [&](const secureviewer::DrawnPageVerdict& verdict) {
            times.checked = since();
            times.passed = verdict.passed;
            times.texts = verdict.texts;
            times.boxes = verdict.boxes;
            if (!verdict.passed)
                std::fprintf(stderr, "%s: %s \"%s\"\n", url.c_str(), verdict.rule.c_str(), verdict.text.c_str());
            done = true;
        });
    };
    view->Bind(wxEVT_WEBVIEW_LOADED, onLoaded);
    view->LoadURL(url);
    bench::Pump([&done] { return done; }, 120);
    view->Unbind(wxEVT_WEBVIEW_LOADED, onLoaded);
    return times;
}

// A viewer of small parts whose Sign does nothing.
class PartsViewer : public SecureViewer {
public:
    explicit PartsViewer(std::vector<Document> parts)
        : SecureViewer("https://bench.example/", true), parts(std::move(parts))
    {
    }
    bool Sign() override { return true; }
    int GetPartCount() override { return static_cast<int>(parts.size()); }
    int GetDocumentCount() override { return 1; }
    bool PreparePart(int index) override
    {
        const Document& part = parts.at(static_cast<size_t>(index));
        return AddViewerData(index, part.contentType,
                             std::vector<unsigned char>(part.data.begin(), part.data.end()), false, false);
    }

private:
    std::vector<Document> parts;
};

// count small parts: a text, an HTML paragraph, an XHTML letter and an XML
// record in turn, each naming its number.
std::vector<Document> SmallParts(int count)
{
    std::vector<Document> parts;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 1:
            parts.push_back({"text", CONTENT_TEXT_PLAIN, "Teil " + n + ": Der Auftragnehmer erh\xc3\xa4lt 1.000,00 EUR.\n"});
            break;
        case 2:
            parts.push_back({"HTML", CONTENT_TEXT_HTML,
                             "<!DOCTYPE html>\n<p>Teil " + n + ": Der Auftragnehmer erh&auml;lt <b>1.000,00 &euro;</b>.</p>"});
            break;
        case 3:
            parts.push_back({"XHTML", CONTENT_XHTML,
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                             "<head><title>Teil " + n + "</title></head><body><p>Teil " + n +
                                 ": Gr&#252;&#223;e</p></body></html>"});
            break;
        default:
            parts.push_back({"XML", CONTENT_TEXT_XML, "<?xml version=\"1.0\"?><Posten n=\"" + n + "\"><Betrag>12</Betrag></Posten>"});
            break;
        }
    }
    return parts;
}

// Shows a viewer of count small parts as a window: the times from Frame to
// its end and to "Sign" enabled (-1: not within ten minutes).
std::pair<double, double> MeasureParts(int count)
{
    const Clock::time_point start = Clock::now();
    const auto since = [start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    auto* viewer = new PartsViewer(SmallParts(count));
    viewer->Frame();
    const double framed = since();
    viewer->Show();
    bench::Pump([viewer] { return viewer->signButton->IsEnabled() || viewer->finished; }, 600);
    const double enabled = viewer->signButton->IsEnabled() ? since() : -1;
    if (viewer->finished)
        std::fprintf(stderr, "%d parts: the viewer ended with %d\n", count, viewer->errorCode);
    // Every part passes as it is: none is shown as its source text.
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    for (int i = 0; i < count; ++i)
        if (store->FindAnswer(store->GetSessionToken(), i).fallback)
            std::fprintf(stderr, "%d parts: part %d failed its check\n", count, i + 1);
    viewer->Destroy();
    bench::Pump([] { return false; }, 0);
    return {framed, enabled};
}

void Print(const char* name, std::vector<Times> runs)
{
    auto median = [&runs](double Times::*field) {
        std::vector<double> values;
        for (const Times& t : runs)
            values.push_back(t.*field);
        std::sort(values.begin(), values.end());
        return bench::At(values, 0.5);
    };
    std::printf("%-40s %9.0f ms %9.0f ms %9.0f ms\n", name, median(&Times::committed), median(&Times::firstScreen),
                median(&Times::loaded));
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool checkOnly = argc > 2 && std::string(argv[2]) == "check";
    const bool partsOnly = argc > 2 && std::string(argv[2]) == "parts";
    const bool denseOnly = argc > 2 && std::string(argv[2]) == "dense";
    // Each line as it is measured: a run may be cut short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;  // the toolkit reads no arguments of ours
    if (!wxEntryStart(wxArgc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const std::string text = bench::PrintableLines(PART_SIZE);
    const std::string xml = XmlPart();
    std::string base64;
    Base64Encode(std::vector<unsigned char>(text.begin(), text.end()), base64);

    WebServer server(nullptr);
    if (!bench::StartViewerStore(server)) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    const struct {
        int contentType;
        const std::string* data;
        bool base64;
    } parts[] = {{CONTENT_TEXT_PLAIN, &text, false}, {CONTENT_TEXT_XML, &xml, false}, {CONTENT_TEXT_PLAIN, &base64, true}};
    for (int i = 0; i < 3; ++i) {
        SecureViewerItem item;
        item.contentType = parts[i].contentType;
        item.data.assign(parts[i].data->begin(), parts[i].data->end());
        item.isBase64 = parts[i].base64;
        store->AddItem(i, item);
    }

    const int plainPort = WebServer::FindFreePort();
    CivetServer plain(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(plainPort)});
    PlainHandler plainText("text/plain", text), plainXml("text/xml", xml);
    plain.addHandler("/text", plainText);
    plain.addHandler("/xml", plainXml);
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort);

    auto* frame = new wxFrame(nullptr, wxID_ANY, "viewer load", wxDefaultPosition, wxSize(800, 600));
    secureviewer::WebView* web = bench::ModuleWebView(frame);
    if (!web)
        return 1;
    wxWebView* view = web->View();
    frame->Show();
    Probe probe(view);

    const struct {
        const char* name;
        std::string url;
    } cases[] = {{"plain handler, text/plain as is", plainUrl + "/text"},
                 {"/secureviewer/ text/plain", store->GetItemUrl(0)},
                 {"plain handler, text/xml as is", plainUrl + "/xml"},
                 {"/secureviewer/ text/xml", store->GetItemUrl(1)},
                 {"/secureviewer/ Base64 text/plain", store->GetItemUrl(2)}};
    if (!checkOnly && !partsOnly && !denseOnly) {
        std::printf("10 MB part, median of %d loads each, from LoadURL\n", runs);
        std::printf("%-40s %12s %12s %12s\n", "", "committed", "first screen", "loaded");
    }
    for (const auto& c : cases) {
        if (checkOnly || partsOnly || denseOnly)
            break;
        std::vector<Times> results;
        for (int i = 0; i < runs; ++i) {
            results.push_back(probe.Measure(c.url));
            std::fprintf(stderr, "%s: %.0f %.0f %.0f\n", c.name, results.back().committed, results.back().firstScreen,
                         results.back().loaded);
        }
        Print(c.name, results);
    }

    // The check of the drawn page.
    store->Clear();
    store->NewSessionToken();
    const std::vector<Document> documents =
        partsOnly ? std::vector<Document>() : denseOnly ? DenseDocuments() : CheckedDocuments();
    for (size_t i = 0; i < documents.size(); ++i) {
        SecureViewerItem item;
        item.contentType = documents[i].contentType;
        item.data.assign(documents[i].data.begin(), documents[i].data.end());
        store->AddItem(static_cast<int>(i), item);
    }
    if (!documents.empty()) {
        std::printf("\nLoad to Sign enabled, median of %d loads each, from LoadURL\n", runs);
        std::printf("%-40s %9s %12s %12s %12s %9s %9s\n", "", "bytes", "no check", "with check", "check least",
                    "texts", "boxes");
    }
    for (size_t i = 0; i < documents.size(); ++i) {
        const int index = static_cast<int>(i);
        const DrawnPageExpectation expectation = store->DrawnPageOf(index);
        // The check alone, from the load's end to its verdict: the least of
        // the runs is the one other work on the machine took least from.
        std::vector<double> loaded, checked, check;
        CheckTimes last;
        for (int r = 0; r < runs; ++r) {
            last = MeasureCheck(web, store->GetItemUrl(index), expectation.text);
            loaded.push_back(last.loaded);
            checked.push_back(last.checked);
            check.push_back(last.checked - last.loaded);
        }
        std::sort(loaded.begin(), loaded.end());
        std::sort(checked.begin(), checked.end());
        std::sort(check.begin(), check.end());
        std::printf("%-40s %9zu %9.0f ms %9.0f ms %9.0f ms %9u %9u%s\n", documents[i].name, documents[i].data.size(),
                    bench::At(loaded, 0.5), bench::At(checked, 0.5), check.front(), last.texts, last.boxes,
                    last.passed ? "" : "  (failed its check)");
    }

    // Many small parts in the viewer itself.
    if (!checkOnly && !denseOnly) {
        std::printf("\nRequests of small parts in the viewer, median of %d each, from Frame\n", runs);
        std::printf("%-40s %12s %12s\n", "", "framed", "Sign enabled");
        for (int count : {2, 30, 300}) {
            std::vector<double> framed, enabled;
            for (int r = 0; r < runs; ++r) {
                const auto [f, e] = MeasureParts(count);
                std::fprintf(stderr, "%d parts: %.0f %.0f\n", count, f, e);
                framed.push_back(f);
                enabled.push_back(e);
            }
            std::sort(framed.begin(), framed.end());
            std::sort(enabled.begin(), enabled.end());
            const std::string name = std::to_string(count) + " parts";
            std::printf("%-40s %9.0f ms %9.0f ms\n", name.c_str(), bench::At(framed, 0.5), bench::At(enabled, 0.5));
        }
    }

    frame->Destroy();
    store->Clear();
    server.Stop();
    wxEntryCleanup();
    return 0;
}
