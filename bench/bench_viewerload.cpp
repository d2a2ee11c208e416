// The secure viewer's web view loading a 10 MB part: a text, an XML and a
// Base64-flagged text part served by "/secureviewer/" of the real local
// server, side by side with the same bytes answered by a plain CivetWeb
// handler as they are (the peer: what the view does with the raw bytes). For
// each: the time from LoadURL to the load being committed, to the first
// picture of the visible region that is not blank (the first screen), and to
// the load's end. Goal: the first screen of the viewer's parts within 1 s.
// Run on a display (xvfb-run). Usage: bench_viewerload [runs]
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/webview.h>

#include "bench/support.h"
#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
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
    std::printf("10 MB part, median of %d loads each, from LoadURL\n", runs);
    std::printf("%-40s %12s %12s %12s\n", "", "committed", "first screen", "loaded");
    for (const auto& c : cases) {
        std::vector<Times> results;
        for (int i = 0; i < runs; ++i) {
            results.push_back(probe.Measure(c.url));
            std::fprintf(stderr, "%s: %.0f %.0f %.0f\n", c.name, results.back().committed, results.back().firstScreen,
                         results.back().loaded);
        }
        Print(c.name, results);
    }
    frame->Destroy();
    store->Clear();
    server.Stop();
    wxEntryCleanup();
    return 0;
}
