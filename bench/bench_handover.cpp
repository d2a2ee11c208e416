// Hand-over cost of a Security Layer request: the same request answered
// (a) by the Security Layer handler, through the event queue and a worker
// thread that plays the GUI thread, and (b) by a plain CivetWeb handler that
// writes the same bytes itself. One keep-alive client, requests one after
// the other; prints the median and 90th percentile of both and the median
// difference. Usage: bench_handover [requests]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CivetServer.h>

#include "bench/support.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/app/WebServer.h"

namespace {

const std::string BODY =
    "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationResponse "
    "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>";
const std::string HEAD = "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Length: " + std::to_string(BODY.size()) +
                         "\r\nContent-Type: text/xml;charset=utf-8\r\n\r\n";

class PlainHandler : public CivetHandler {
public:
    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        std::string message = HEAD + BODY;
        mg_write(conn, message.data(), message.size());
        return true;
    }
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

std::vector<double> Measure(const std::string& url, int requests)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    std::vector<double> micros;
    for (int i = 0; i < requests + 50; ++i) {
        auto start = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(curl);
        auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "request failed: %s\n", curl_easy_strerror(rc));
            std::exit(1);
        }
        if (i >= 50) micros.push_back(took);  // the first ones warm up
    }
    curl_easy_cleanup(curl);
    std::sort(micros.begin(), micros.end());
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    int requests = argc > 1 ? std::atoi(argv[1]) : 3000;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    bench::QueueWorker worker(
        [](EventQueueRequest& request) { EventQueue::getHandle()->SetResponse(request.id, HEAD, BODY); });

    WebServer server(worker.Handler());
    if (!server.Configure(-1, "") || !server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    int plainPort = WebServer::FindFreePort();
    CivetServer plain(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(plainPort),
                                               "enable_keep_alive", "yes"});
    PlainHandler plainHandler;
    plain.addHandler("/http-security-layer-request", plainHandler);

    const std::string path = "/http-security-layer-request?XMLRequest=%3CNullOperationRequest%2F%3E";
    std::vector<double> direct = Measure("http://127.0.0.1:" + std::to_string(plainPort) + path, requests);
    std::vector<double> handed = Measure("http://127.0.0.1:" + std::to_string(server.port) + path, requests);

    std::printf("%-28s %10s %10s\n", "", "median", "p90");
    std::printf("%-28s %8.1f us %8.1f us\n", "plain CivetWeb handler", bench::At(direct, 0.5), bench::At(direct, 0.9));
    std::printf("%-28s %8.1f us %8.1f us\n", "queue + worker hand-over", bench::At(handed, 0.5), bench::At(handed, 0.9));
    double added = bench::At(handed, 0.5) - bench::At(direct, 0.5);
    std::printf("added at the median: %.1f us (goal: under 1000 us) %s\n", added, added < 1000 ? "ok" : "MISSED");

    server.Stop();
    worker.Stop();
    return 0;
}
