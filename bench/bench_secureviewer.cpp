// A 10 MB Base64-flagged part of the secure viewer fetched from
// "/secureviewer/" (the local server decodes it on every request), side by
// side with a plain CivetWeb handler that answers the same decoded bytes, in
// one run over loopback. Prints the median and 90th percentile of both and
// their ratio. Goal: the viewer's answer within 1.5 times the plain one.
// Usage: bench_secureviewer [requests]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <CivetServer.h>

#include "bench/support.h"
#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"

namespace {

// Both the decoded bytes and the exact byte count Measure requires of every answer, so each server
// must send the decoded form and not the Base64 text stored in the viewer.
constexpr size_t PART_SIZE = 10 * 1024 * 1024;

// The baseline: it answers already-decoded bytes with no per-request work, against which the
// viewer's median is compared.
class PlainHandler : public CivetHandler {
public:
    explicit PlainHandler(const std::vector<unsigned char>& body) : body(body) {}
    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                  body.size());
        mg_write(conn, body.data(), body.size());
        return true;
    }

private:
    // A reference, not a copy: the vector given to the constructor must outlive this handler and
    // the server that calls it.
    const std::vector<unsigned char>& body;
};

// The curl write callback only adds up the bytes and discards them; returning the full size*count
// tells curl every byte was taken, so the transfer goes on.
size_t Count(char*, size_t size, size_t count, void* received)
{
    *static_cast<size_t*>(received) += size * count;
    return size * count;
}

// One easy handle is reused for every request, so curl can keep its loopback connection open
// between them.
std::vector<double> Measure(const std::string& url, int requests)
{
    CURL* curl = curl_easy_init();
    size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string keeps curl from using a proxy taken from the environment for this
    // loopback address.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    std::vector<double> millis;
    // Three extra transfers warm up and are dropped below: with 40 requests, 43 are fetched and 40
    // are timed.
    for (int i = 0; i < requests + 3; ++i) {
        received = 0;
        const auto start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Any transport error, any status other than 200 or any body that is not exactly PART_SIZE
        // ends the run, so no timing rests on a partial or wrong answer.
        if (rc != CURLE_OK || status != 200 || received != PART_SIZE) {
            std::fprintf(stderr, "%s: %s, status %ld, %zu bytes\n", url.c_str(), curl_easy_strerror(rc), status,
                         received);
            std::exit(1);
        }
        if (i >= 3)
            millis.push_back(took);  // the first ones warm up
    }
    curl_easy_cleanup(curl);
    // Returned in ascending order; main reads the median and the 90th percentile from it through
    // bench::At.
    std::sort(millis.begin(), millis.end());
    return millis;
}

}  // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 40;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::vector<unsigned char> decoded(PART_SIZE);
    // A fixed seed makes each run serve the same bytes; ' ' + random() % 94 keeps every byte
    // printable, from 32 to 125.
    std::mt19937 random(4711);
    for (auto& byte : decoded)
        byte = static_cast<unsigned char>(' ' + random() % 94);
    std::string base64;
    Base64Encode(decoded, base64);

    WebServer server(nullptr);
    if (!bench::StartViewerStore(server)) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    SecureViewerItem item;
    item.contentType = CONTENT_TEXT_PLAIN;
    item.data.assign(base64.begin(), base64.end());
    // The viewer holds the Base64 text and is told to decode it, so it does that work on each
    // request that is measured.
    item.isBase64 = true;
    store->AddItem(0, item);

    const int plainPort = WebServer::FindFreePort();
    CivetServer plain(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(plainPort),
                                               "enable_keep_alive", "yes"});
    PlainHandler plainHandler(decoded);
    plain.addHandler("/plain", plainHandler);

    const std::vector<double> direct = Measure("http://127.0.0.1:" + std::to_string(plainPort) + "/plain", requests);
    const std::vector<double> viewer = Measure(store->GetItemUrl(0), requests);

    std::printf("10 MB part, %d requests each\n", requests);
    std::printf("%-36s %10s %10s\n", "", "median", "p90");
    std::printf("%-36s %7.1f ms %7.1f ms\n", "plain CivetWeb handler (decoded)", bench::At(direct, 0.5),
                bench::At(direct, 0.9));
    std::printf("%-36s %7.1f ms %7.1f ms\n", "/secureviewer/ (Base64 decoded)", bench::At(viewer, 0.5),
                bench::At(viewer, 0.9));
    // A ratio of medians: a 30 ms viewer median against a 25 ms plain median gives 1.20, within
    // the goal.
    const double ratio = bench::At(viewer, 0.5) / bench::At(direct, 0.5);
    std::printf("ratio at the median: %.2f (goal: within 1.5) %s\n", ratio, ratio <= 1.5 ? "ok" : "MISSED");

    store->Clear();
    server.Stop();
    return 0;
}
