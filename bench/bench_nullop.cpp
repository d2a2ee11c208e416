// NullOperationRequest round trip over loopback HTTP: the request posted to
// the local server's Security Layer handler and answered by the processing
// loop (form reading, sniffing, classification, the built-in access rules,
// command, browser answer) on a worker thread
// that plays the GUI thread, side by side with a plain CivetWeb handler that
// answers the same bytes. Then 20 concurrent clients against both, counting
// errors. The engine's server runs with the given number of worker threads
// (default: the program's); the resident memory its start adds is printed.
// Usage: bench_nullop [requests] [requestsPerClient] [workers]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>

#include "bench/support.h"
#include "securityLayer/base/EventQueue.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/app/WebServer.h"
#include "libs/common/Constants.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"

namespace {

const std::string REQUEST =
    "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
    "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>";
const std::string RESPONSE =
    "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationResponse "
    "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' />";
const std::string FORM = "XMLRequest=" + UrlEncode(REQUEST);
const std::string PATH = "/http-security-layer-request";

// The process's resident memory.
double ResidentMiB()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atof(line + 6);
    }
    std::fclose(status);
    return kib / 1024;
}

// Answers every post with the bytes the engine answers a NullOperationRequest with.
class PlainHandler : public CivetHandler {
public:
    bool handlePost(CivetServer*, mg_connection* conn) override
    {
        char buffer[1024];
        while (mg_read(conn, buffer, sizeof buffer) > 0) {
        }
        const std::string message = BuildBrowserResponseHead(RESPONSE.size()) + RESPONSE;
        mg_write(conn, message.data(), message.size());
        return true;
    }
};

size_t Collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct Client {
    CURL* curl;
    std::string body;
    curl_slist* headers = nullptr;

    // origin: the page the client posts for (an Origin header), if any.
    explicit Client(const std::string& url, const std::string& origin = "") : curl(curl_easy_init())
    {
        if (!origin.empty()) {
            headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, FORM.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(FORM.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    }
    ~Client()
    {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }

    // One round trip; true when the answer is the NullOperationResponse.
    bool Post()
    {
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK)
            return false;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status == 200 && body == RESPONSE;
    }
};

// Round trips alternating between the two servers, so both see the same machine load.
void SideBySide(const std::string& engineUrl, const std::string& plainUrl, int requests)
{
    Client engine(engineUrl);
    Client plain(plainUrl);
    std::vector<double> engineMicros, plainMicros;
    int errors = 0;
    for (int i = 0; i < requests + 50; ++i) {
        for (int which = 0; which < 2; ++which) {
            Client& client = which == 0 ? engine : plain;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = client.Post();
            const double took =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (!ok)
                ++errors;
            if (i >= 50)  // the first ones warm up
                (which == 0 ? engineMicros : plainMicros).push_back(took);
        }
    }
    std::sort(engineMicros.begin(), engineMicros.end());
    std::sort(plainMicros.begin(), plainMicros.end());
    std::printf("%-34s %10s %10s\n", "round trip, one client", "median", "p90");
    std::printf("%-34s %8.1f us %8.1f us\n", "plain CivetWeb handler", bench::At(plainMicros, 0.5), bench::At(plainMicros, 0.9));
    std::printf("%-34s %8.1f us %8.1f us\n", "Security Layer engine", bench::At(engineMicros, 0.5), bench::At(engineMicros, 0.9));
    const double ratio = bench::At(engineMicros, 0.5) / bench::At(plainMicros, 0.5);
    std::printf("engine / plain at the median: %.2fx (goal: within 2x) %s; errors: %d\n", ratio,
                ratio <= 2.0 ? "ok" : "MISSED", errors);
}

void Concurrent(const char* label, const std::string& url, int clients, int perClient)
{
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        // Each client a page of its own: the engine's server lets one page
        // have only a few requests waiting.
        threads.emplace_back([&, c] {
            Client client(url, "https://page-" + std::to_string(c) + ".example");
            for (int i = 0; i < perClient; ++i) {
                if (!client.Post())
                    ++errors;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int total = clients * perClient;
    std::printf("%-34s %8.0f requests/s, %d of %d failed %s\n", label, total / seconds, errors.load(), total,
                errors == 0 ? "ok" : "ERRORS");
}

// The share of the round trip that classification and the access decision
// take: both steps alone, in process, for the same request.
void ClassifyAndDecide(int requests)
{
    class Allowing : public RecordCommand {
    public:
        bool Work() override { return true; }
        bool Confirm(int) override { return true; }
        int NotifyDenied(int) override { return 0; }
    } command;
    RequestData data;
    data.step = 1;
    data.kind = NullOperationRequest;
    data.ownUrl = OWN_URL_HTTP;
    data.head = "POST " + PATH + " HTTP/1.1\r\nHost: 127.0.0.1:3495\r\nReferer: http://elsewhere.example/page\r\n";
    std::vector<double> micros;
    int refused = 0;
    for (int i = 0; i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = _BefehlsEinstufung(data, data.accessClass, data.identificationUrl, NoServerCertificate) &&
                        Zugriffsschutz(data, command);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok)
            ++refused;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-34s %8.1f us %8.1f us (refused: %d)\n", "classification + access rules", bench::At(micros, 0.5),
                bench::At(micros, 0.9), refused);
}

}  // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int perClient = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::size_t workers = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : WebServer::WORKER_THREADS;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The rules a fresh installation decides by.
    if (!FirewallRules::getHandle()->ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN) ||
        !FirewallRules::getHandle()->ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN)) {
        std::fprintf(stderr, "the built-in access rules do not load\n");
        return 1;
    }

    bench::QueueWorker worker([](EventQueueRequest& request) {
        SecurityLayerProcessor processor(nullptr);
        std::vector<char> body(request.body.begin(), request.body.end());
        processor.doit(request.id, request.head, body, request.isPost, request.isSsl);
        processor._finish();
    });

    WebServer server(worker.Handler());
    const double before = ResidentMiB();
    if (!server.Configure(-1, "", workers) || !server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    // The workers start and settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%zu workers: the server's start adds %.1f MiB resident at rest\n", workers, ResidentMiB() - before);
    const int plainPort = WebServer::FindFreePort();
    CivetServer plain(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(plainPort)});
    PlainHandler plainHandler;
    plain.addHandler(PATH, plainHandler);

    const std::string engineUrl = "http://127.0.0.1:" + std::to_string(server.port) + PATH;
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort) + PATH;
    SideBySide(engineUrl, plainUrl, requests);
    ClassifyAndDecide(requests);
    Concurrent("plain CivetWeb, 20 clients", plainUrl, 20, perClient);
    Concurrent("Security Layer engine, 20 clients", engineUrl, 20, perClient);

    server.Stop();
    worker.Stop();
    return 0;
}
