// The smallest CivetWeb program that does what tessera's servers do on the
// outside: listen on an HTTP and (given a certificate) an HTTPS port of
// 127.0.0.1 and answer a post to the Security Layer path with the bytes of a
// NullOperationResponse, "Connection: close" like tessera. It runs until
// SIGTERM or SIGINT. The start-up and load benchmarks run it beside the real
// program as the bare handler.
// Usage: bench_minimal_civetweb <httpPort> [<httpsPort> <certificate.pem>]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <civetweb.h>

namespace {

const std::string RESPONSE =
    "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationResponse "
    "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' />";

int Answer(mg_connection* conn, void*)
{
    char buffer[16384];
    while (mg_read(conn, buffer, sizeof buffer) > 0) {
    }
    const std::string message = "HTTP/1.1 200 OK\r\n"
                                "Server: minimal\r\n"
                                "Content-Length: " + std::to_string(RESPONSE.size()) + "\r\n"
                                "Content-Type: text/xml;charset=utf-8\r\n"
                                "Connection: close\r\n"
                                "Cache-Control: no-cache\r\n\r\n" + RESPONSE;
    mg_write(conn, message.data(), message.size());
    return 200;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <httpPort> [<httpsPort> <certificate.pem>]\n", argv[0]);
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string ports = std::string("127.0.0.1:") + argv[1];
    if (argc == 4)
        ports += std::string(",127.0.0.1:") + argv[2] + "s";
    mg_init_library(argc == 4 ? 2 : 0);
    std::vector<const char*> options = {"listening_ports", ports.c_str(), "decode_url", "no"};
    if (argc == 4) {
        options.push_back("ssl_certificate");
        options.push_back(argv[3]);
    }
    options.push_back(nullptr);
    mg_callbacks callbacks {};
    mg_context* context = mg_start(&callbacks, nullptr, options.data());
    if (!context) {
        std::fprintf(stderr, "cannot listen on %s\n", ports.c_str());
        return 1;
    }
    mg_set_request_handler(context, "/http-security-layer-request", Answer, nullptr);
    mg_set_request_handler(context, "/https-security-layer-request", Answer, nullptr);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    mg_stop(context);
    mg_exit_library();
    return 0;
}
