// The memory a part costs the secure viewer, on both sides of the view:
//
//  - in the program: the peak of the resident set while the viewer's store
//    takes a part in (the page shown in its place made, Base64 decoded),
//    beyond what the part's own bytes held before, per byte of the part;
//    measured by the kernel's high-water mark of the process and, side by
//    side, by GNU time around a run of the same part alone;
//  - in the view's web process (a fresh one for each page): its peak while
//    it loads the page the store serves, until the load has ended and the
//    first screen is drawn, and then once the whole page is laid out (the
//    engine's find in page, as when the user scrolls through to the end),
//    beside the same bytes served as they are by a plain CivetWeb handler
//    (what the engine itself costs for the text).
//
// The parts: 24 MB of "<br>" as HTML, a 3 MB text, and the largest text the
// request's size cap lets through (63 MB of 64 MB, the rest for the request
// around it). Goals: the program holds a part a few times at most; the web
// process stays within a few hundred MB for the largest part.
// Run on a display (xvfb-run). Usage: bench_viewermemory [part]
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/webview.h>

#include "bench/support.h"
#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"

namespace {

constexpr size_t MB = 1024 * 1024;

struct Part {
    const char* name;
    int contentType;
    std::string bytes;
};

std::string Breaks(size_t size)
{
    std::string html = "<p>Vertrag";
    html.reserve(size);
    while (html.size() + 4 <= size)
        html += "<br>";
    html.resize(size, ' ');
    return html;
}

constexpr size_t PARTS = 3;

Part MakePart(size_t index)
{
    switch (index) {
    case 0: return {"24 MB of <br> as HTML", CONTENT_TEXT_HTML, Breaks(24 * MB)};
    case 1: return {"3 MB text", CONTENT_TEXT_PLAIN, bench::PrintableLines(3 * MB)};
    default: return {"63 MB text", CONTENT_TEXT_PLAIN, bench::PrintableLines(63 * MB)};
    }
}

// A field of /proc/<pid>/status in kB; -1 when it cannot be read.
long StatusKb(const std::string& pid, const char* field)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

// Starts a new high-water mark of the process's resident set.
bool ResetPeak(const std::string& pid)
{
    std::ofstream out("/proc/" + pid + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The program's side: the peak while the store takes the part in, beyond the
// resident set before (which holds the part's bytes, as the viewer's variant
// does), in MB.
double StorePeak(const Part& part, bool store = true)
{
    SecureViewerDataStore* viewerStore = SecureViewerDataStore::getHandle();
    viewerStore->Clear();
    viewerStore->NewSessionToken();
    SecureViewerItem item;
    item.contentType = part.contentType;
    item.data.assign(part.bytes.begin(), part.bytes.end());
    const long before = StatusKb("self", "VmRSS");
    ResetPeak("self");
    if (store)
        viewerStore->AddItem(0, std::move(item));
    const long peak = StatusKb("self", "VmHWM");
    return static_cast<double>(peak - before) / 1024.0;
}

// GNU time's "maximum resident set size" of this program run for one part
// alone, beyond the same run that only makes the part, in MB.
double TimedPeak(const char* self, int index)
{
    const auto run = [self, index](bool store) {
        const std::string command = std::string("/usr/bin/time -f %M ") + self + " --alone " + std::to_string(index) +
                                    (store ? " store" : " bytes") + " 2>&1 >/dev/null | tail -1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return -1.0;
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        return read ? std::atof(line) / 1024.0 : -1.0;
    };
    return run(true) - run(false);
}

// The web process of this program (the engine's one child of that name).
std::string WebProcess()
{
    const std::string self = std::to_string(getpid());
    std::string found;
    DIR* proc = opendir("/proc");
    for (dirent* entry = proc ? readdir(proc) : nullptr; entry; entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self)
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

class PlainHandler : public CivetHandler {
public:
    explicit PlainHandler(const std::string& body) : body(body) {}
    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                  body.size());
        mg_write(conn, body.data(), body.size());
        return true;
    }

private:
    const std::string& body;
};

struct Peaks {
    double firstScreen = -1;
    double laidOut = -1;
};

// The web process's peak while view loads url, until the load has ended and
// a snapshot of the visible region has come (the first screen drawn), then
// once a search of the whole page has laid all of it out, in MB; -1 when
// the load did not end or the process went away.
Peaks ViewPeaks(wxWebView* view, const std::string& url)
{
    // Each load in a fresh process: the engine keeps what it once took.
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    const std::string old = WebProcess();
    webkit_web_view_terminate_web_process(native);
    bench::Pump([&old] { return old.empty() || WebProcess() != old; }, 20);
    view->LoadURL("about:blank");
    bench::Pump([view] { return !view->IsBusy() && !WebProcess().empty(); }, 20);
    const std::string pid = WebProcess();
    if (pid.empty() || !ResetPeak(pid))
        return {};
    bool ended = false, failed = false;
    const auto loaded = [&](wxWebViewEvent& e) {
        e.Skip();
        ended = ended || e.GetURL().utf8_string() == url;
    };
    const auto error = [&](wxWebViewEvent& e) {
        e.Skip();
        failed = true;
    };
    view->Bind(wxEVT_WEBVIEW_LOADED, loaded);
    view->Bind(wxEVT_WEBVIEW_ERROR, error);
    view->LoadURL(url);
    bench::Pump([&] { return ended || failed; }, 120);
    bool drawn = false;
    webkit_web_view_get_snapshot(
        native, WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                cairo_surface_destroy(surface);
            *static_cast<bool*>(data) = true;
        },
        &drawn);
    bench::Pump([&] { return drawn; }, 60);
    const long first = StatusKb(pid, "VmHWM");
    bool searched = false;
    WebKitFindController* finder = webkit_web_view_get_find_controller(native);
    const auto done = +[](WebKitFindController*, gpointer flag) { *static_cast<bool*>(flag) = true; };
    const auto counted = +[](WebKitFindController*, guint, gpointer flag) { *static_cast<bool*>(flag) = true; };
    const gulong found = g_signal_connect(finder, "counted-matches", G_CALLBACK(counted), &searched);
    const gulong missed = g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(done), &searched);
    webkit_find_controller_count_matches(finder, "no such text in the page", WEBKIT_FIND_OPTIONS_NONE, 1);
    bench::Pump([&] { return searched; }, 300);
    g_signal_handler_disconnect(finder, found);
    g_signal_handler_disconnect(finder, missed);
    view->Unbind(wxEVT_WEBVIEW_LOADED, loaded);
    view->Unbind(wxEVT_WEBVIEW_ERROR, error);
    const long all = StatusKb(pid, "VmHWM");
    if (!ended || failed || first < 0 || WebProcess() != pid)
        return {};
    return {static_cast<double>(first) / 1024.0, searched && all >= 0 ? static_cast<double>(all) / 1024.0 : -1};
}

}  // namespace

int main(int argc, char** argv)
{
    // One part alone, for GNU time: its bytes only, or its bytes taken in.
    if (argc == 4 && std::string(argv[1]) == "--alone") {
        StorePeak(MakePart(static_cast<size_t>(std::atoi(argv[2]))), std::string(argv[3]) == "store");
        return 0;
    }
    std::vector<Part> parts;
    for (size_t i = 0; i < PARTS; ++i)
        parts.push_back(MakePart(i));
    std::printf("The program: the store taking a part in, beyond the part's own bytes\n");
    std::printf("%-24s %10s %14s %14s\n", "", "part", "peak (kernel)", "peak (time)");
    for (size_t i = 0; i < parts.size(); ++i) {
        const double size = static_cast<double>(parts[i].bytes.size()) / MB;
        const double peak = StorePeak(parts[i]);
        const double timed = TimedPeak(argv[0], static_cast<int>(i));
        std::printf("%-24s %7.0f MB %7.0f MB %4.1fx %7.0f MB %4.1fx\n", parts[i].name, size, peak, peak / size, timed,
                    timed / size);
    }
    SecureViewerDataStore::getHandle()->Clear();

    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;  // the toolkit reads no arguments of ours
    if (!wxEntryStart(wxArgc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    WebServer server(nullptr);
    if (!bench::StartViewerStore(server)) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    for (size_t i = 0; i < parts.size(); ++i) {
        SecureViewerItem item;
        item.contentType = parts[i].contentType;
        item.data.assign(parts[i].bytes.begin(), parts[i].bytes.end());
        store->AddItem(static_cast<int>(i), std::move(item));
    }
    const int plainPort = WebServer::FindFreePort();
    CivetServer plain(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(plainPort)});
    std::vector<std::unique_ptr<PlainHandler>> handlers;
    for (size_t i = 0; i < parts.size(); ++i) {
        handlers.push_back(std::make_unique<PlainHandler>(parts[i].bytes));
        plain.addHandler("/" + std::to_string(i), *handlers.back());
    }

    auto* frame = new wxFrame(nullptr, wxID_ANY, "viewer memory", wxDefaultPosition, wxSize(800, 600));
    secureviewer::WebView* web = bench::ModuleWebView(frame);
    if (!web)
        return 1;
    frame->Show();
    std::printf("\nThe web process: its peak once the first screen is drawn / once all is laid out (-1: not loaded)\n");
    std::printf("%-24s %20s %24s\n", "", "/secureviewer/", "plain text/plain peer");
    for (size_t i = 0; i < parts.size(); ++i) {
        const Peaks viewer = ViewPeaks(web->View(), store->GetItemUrl(static_cast<int>(i)));
        const Peaks peer =
            ViewPeaks(web->View(), "http://127.0.0.1:" + std::to_string(plainPort) + "/" + std::to_string(i));
        std::printf("%-24s %6.0f MB / %6.0f MB %9.0f MB / %6.0f MB\n", parts[i].name, viewer.firstScreen,
                    viewer.laidOut, peer.firstScreen, peer.laidOut);
        std::fflush(stdout);
    }
    frame->Destroy();
    store->Clear();
    server.Stop();
    wxEntryCleanup();
    return 0;
}
