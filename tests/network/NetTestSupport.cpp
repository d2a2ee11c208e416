/*
 * Test doubles for the HTTP client: a CivetWeb server and a raw recording proxy, plus file and
 * shell helpers that share one temp folder per process. WebServer sends every path to one handler.
 * The handler reads the full request, stores it as the last one seen under the mutex and counts
 * it. It then writes either the response registered with Serve or ServeRaw for that path or a
 * built-in one from Respond. RecordingProxy accepts loopback connections on its own thread, stores
 * each request head and answers 407 until a head carries Proxy-Authorization, then 200 with
 * Connection: close.
 */
#include "tests/network/NetTestSupport.h"
#include "tests/support/FixedPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <civetweb.h>

#include "securityLayer/app/CivetTls.h"

namespace nettest {

namespace {

// Lowers through unsigned char, since std::tolower on a negative char value is undefined; used for
// case-insensitive header name comparisons.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool WriteAll(mg_connection* connection, const std::string& text)
{
    return mg_write(connection, text.data(), text.size()) == static_cast<int>(text.size());
}

long QueryNumber(const std::string& query, const char* name)
{
    char value[64] = {0};
    // A result of zero or below from mg_get_var (variable absent, empty, or too long for the
    // 64-byte buffer) gives -1; the query "n=100000" gives 100000.
    if (mg_get_var(query.c_str(), query.size(), name, value, sizeof value) <= 0)
        return -1;
    return std::atol(value);
}

// The responses by path; every one closes the connection.
void Respond(mg_connection* c, const Seen& seen)
{
    const std::string& p = seen.uri;
    if (p == "/404") {
        WriteAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing");
    } else if (p == "/302") {
        WriteAll(c, "HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    } else if (p == "/continue") {
        WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (p == "/trailer") {
        // a chunked answer that ends with trailer lines
        WriteAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Digest\r\nConnection: close\r\n\r\n"
                    "2\r\nok\r\n0\r\nX-Digest: 4711\r\nX-More: 1\r\n\r\n");
    } else if (p == "/len") {
        // n announced; send at most n bytes (all of them unless 'short' given)
        const long n = QueryNumber(seen.query, "n");
        if (!WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n"))
            return;
        const std::string block(65536, 'x');
        // Sends the announced length in blocks of at most 64 KiB, e.g. n=100000 goes out as 65536
        // then 34464 bytes, and stops at the first short write.
        for (long sent = 0; sent < n;) {
            const long part = std::min<long>(n - sent, static_cast<long>(block.size()));
            if (mg_write(c, block.data(), static_cast<size_t>(part)) != part)
                return;
            sent += part;
        }
    } else if (p == "/chunked") {
        const long n = QueryNumber(seen.query, "n");
        if (!WriteAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
            return;
        const std::string block(65536, 'y');
        char size[32];
        for (long sent = 0; sent < n;) {
            const long part = std::min<long>(n - sent, static_cast<long>(block.size()));
            // Each chunk's size line is hex, so a full block is announced as "10000"; the
            // zero-size chunk after the loop ends the body.
            std::snprintf(size, sizeof size, "%lx\r\n", part);
            if (!WriteAll(c, size) || mg_write(c, block.data(), static_cast<size_t>(part)) != part ||
                !WriteAll(c, "\r\n"))
                return;
            sent += part;
        }
        WriteAll(c, "0\r\n\r\n");
    } else {
        // /echo: what arrived, one item a line
        std::string text = seen.method + " " + seen.version + "\n";
        for (const auto& h : seen.headers)
            text += h.first + ": " + h.second + "\n";
        text += "\n" + seen.body;
        WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\nConnection: close\r\n\r\n" + text);
    }
}

}  // namespace

std::string Seen::Header(const std::string& name) const
{
    // Linear, case-insensitive search where the first match wins; an empty value and an absent
    // header both give "", which Has tells apart.
    for (const auto& h : headers)
        if (Lower(h.first) == Lower(name))
            return h.second;
    return std::string();
}

bool Seen::Has(const std::string& name) const
{
    for (const auto& h : headers)
        if (Lower(h.first) == Lower(name))
            return true;
    return false;
}

int FreePort()
{
    return testsupport::FreeLoopbackPort();
}

std::string TempDir()
{
    // Initialised once per process; mkdtemp fills in the X's and creates the folder, and if it
    // fails every helper uses /tmp itself.
    static std::string dir = [] {
        char pattern[] = "/tmp/tessera-nettest-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::string WriteTemp(const std::string& name, const std::string& text)
{
    const std::string path = TempDir() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned; write errors are not reported.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The subshell lets the command be an && chain whose output is discarded as a whole; std::system's
// raw status is compared with 0, so only exit status 0 counts.
bool Shell(const std::string& command) { return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0; }

WebServer::WebServer(const std::string& certificatePem) : m_https(!certificatePem.empty())
{
    // CivetWeb's TLS needs the shim library of the build tree.
    static const bool tls = InitCivetTls(TESSERA_BUILD_DIR);
    if (m_https && !tls)
        return;
    // Up to five tries, since the port from FreePort can be taken by another process before
    // mg_start binds it; a trailing "s" makes CivetWeb serve TLS on that port.
    for (int attempt = 0; attempt < 5 && m_context == nullptr; ++attempt) {
        m_port = FreePort();
        const std::string ports = "127.0.0.1:" + std::to_string(m_port) + (m_https ? "s" : "");
        std::vector<const char*> options = {"listening_ports", ports.c_str(), "num_threads", "4",
                                            "request_timeout_ms", "10000"};
        if (m_https) {
            options.push_back("ssl_certificate");
            options.push_back(certificatePem.c_str());
        }
        // CivetWeb reads options as name/value pairs up to a null entry; the strings pointed to
        // live through the mg_start call.
        options.push_back(nullptr);
        mg_callbacks callbacks{};
        m_context = mg_start(&callbacks, this, options.data());
    }
    if (m_context != nullptr)
        mg_set_request_handler(m_context, "/", &WebServer::Handle, this);
}

WebServer::~WebServer()
{
    if (m_context != nullptr)
        mg_stop(m_context);
}

std::string WebServer::Url(const std::string& path, const std::string& host) const
{
    return std::string(m_https ? "https://" : "http://") + host + ":" + std::to_string(m_port) + path;
}

Seen WebServer::Last() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last;
}

void WebServer::Serve(const std::string& path, const std::string& body, const std::string& headerLines)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_files.emplace_back(path, "HTTP/1.1 200 OK\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body);
}

void WebServer::ServeRaw(const std::string& path, const std::string& response)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_files.emplace_back(path, response);
}

int WebServer::Handle(mg_connection* connection, void* data)
{
    WebServer* self = static_cast<WebServer*>(data);
    const mg_request_info* info = mg_get_request_info(connection);
    Seen seen;
    seen.method = info->request_method ? info->request_method : "";
    seen.version = info->http_version ? info->http_version : "";
    seen.uri = info->local_uri ? info->local_uri : "";
    seen.query = info->query_string ? info->query_string : "";
    for (int i = 0; i < info->num_headers; ++i)
        seen.headers.emplace_back(info->http_headers[i].name, info->http_headers[i].value);
    char buffer[65536];
    for (int n; (n = mg_read(connection, buffer, sizeof buffer)) > 0;)
        seen.body.append(buffer, static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_last = seen;
    }
    // Counted as an atomic before the response is written, so Requests() needs no lock.
    self->m_requests++;
    std::string fixed;
    {
        std::lock_guard<std::mutex> guard(self->m_lock);
        // No break: when a path was registered more than once the last entry wins, and an empty
        // registered response falls through to Respond.
        for (const auto& f : self->m_files)
            if (f.first == seen.uri)
                fixed = f.second;
    }
    if (!fixed.empty())
        WriteAll(connection, fixed);
    else
        Respond(connection, seen);
    // A non-zero return tells CivetWeb the request was handled.
    return 200;
}

RecordingProxy::RecordingProxy()
{
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Binding with the value-initialised sin_port of 0 lets the kernel choose the port;
    // getsockname reads the chosen one back into a.
    bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listener, 8);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
}

RecordingProxy::~RecordingProxy()
{
    // Run sees the flag after each 100 ms poll, or between requests on an open connection whose
    // wait can last up to 5 s; only then does join return.
    m_stop = true;
    m_thread.join();
    close(m_listener);
}

std::vector<std::string> RecordingProxy::Heads() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heads;
}

void RecordingProxy::Run()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int c = accept(m_listener, nullptr, nullptr);
        if (c < 0)
            continue;
        // Requests on this connection until it closes (each wait 5 s at most).
        std::string buffer;
        for (bool open = true; open && !m_stop;) {
            size_t end;
            // Reads until a head ends in a blank line; bytes after it stay in buffer as the start
            // of the next request, and request bodies are not read separately.
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                char chunk[4096];
                ssize_t n = 0;
                if (poll(&q, 1, 5000) <= 0 || (n = read(c, chunk, sizeof chunk)) <= 0) {
                    open = false;
                    break;
                }
                buffer.append(chunk, static_cast<size_t>(n));
            }
            if (!open)
                break;
            const std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_heads.push_back(head);
            }
            // The lowered head is searched for the header after a line break, so any
            // capitalisation of Proxy-Authorization counts; the 407 keeps the connection open for
            // the retry with credentials.
            const std::string reply =
                Lower(head).find("\r\nproxy-authorization:") == std::string::npos
                    ? "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                      "Content-Length: 0\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
            // The 200 reply carries Connection: close, so finding "close" ends the connection
            // after it; a failed write ends it too.
            if (write(c, reply.data(), reply.size()) < 0 || reply.find("close") != std::string::npos)
                open = false;
        }
        close(c);
    }
}

}  // namespace nettest
