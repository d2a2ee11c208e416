/*
 * Test support for the server tests: a global test environment, file and process helpers, a
 * self-signed certificate, and servers started on free ports. It also provides several loopback
 * clients (libcurl requests, raw and TLS one-shot exchanges, a persistent Client), an event
 * counter, a fake queue worker and a log reader. The environment is registered at
 * static-initialization time, so SIGPIPE is ignored and libcurl is initialized before any test
 * runs. ServerSuite ties the pieces together: it opens the log, creates an EventRecorder and
 * starts one HTTP and one HTTPS server that share it as owner. It tears them down in the reverse
 * order.
 */
#include "tests/app/server/ServerTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/logging/LibLogging.h"
#include "tests/support/Deadline.h"

namespace servertest {

namespace {

// The private environment, and what every server test program needs once:
// no SIGPIPE from a peer that went away, and libcurl set up.
class ServerEnvironment : public testsupport::PrivateEnvironment {
public:
    ServerEnvironment() : testsupport::PrivateEnvironment("tessera-server") {}
    void SetUp() override
    {
        testsupport::PrivateEnvironment::SetUp();
        std::filesystem::create_directories(Root() + "/etc");
        ::signal(SIGPIPE, SIG_IGN);
        // curl_global_init is done once here, before any test thread calls HttpRequest.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
};

// Google Test takes ownership of the environment and runs its SetUp before the first test; the
// pointer is kept only so that the call runs during static initialization.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// libcurl header and body callback: it appends the bytes to the std::string given as target and
// reports all of them as taken, e.g. size 1 and count 512 returns 512; returning less would make
// libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// ASCII-only lowercasing, used to compare header names without regard to case; other bytes are
// left as they are.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Empty until OpenTestLog runs, and used as its "already opened" flag.
std::string logFile;
// Byte offset in logFile from which LogSinceMark reads.
std::streamoff logMark = 0;

}  // namespace

// Creates any missing parent folders and replaces the file's content; write failures are not
// reported.
void WriteFile(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A file that cannot be opened yields an empty string, which the certificate check relies on.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs argv[0] from PATH with stdin from /dev/null and stdout and stderr merged into one pipe. It
// returns the exit code, 127 when exec fails, and -1 when pipe or fork fails or the child was
// killed by a signal.
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        // The child does not read, so it drops the read end.
        close(pipeFds[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit avoids running the parent's copied exit handlers
        // and flushing its buffers.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end-of-file after the child
    // exits.
    close(pipeFds[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::ScaledSeconds(timeoutSeconds));
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        // At the scaled deadline the child is killed; waitpid below then reaps it and the result
        // becomes -1.
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A poll timeout or interruption just loops back to check the deadline again.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        // 0 means every writer closed the pipe, usually because the child exited.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const TestCertificate& Certificate()
{
    static TestCertificate made = [] {
        TestCertificate c;
        std::string dir = MakeFolder("tls");
        c.key = dir + "/key.pem";
        c.cert = dir + "/cert.pem";
        c.keyAndCert = dir + "/keyandcert.pem";
        std::string out;
        int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key,
                             "-out", c.cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
                            &out);
        // EXPECT rather than ASSERT, because the lambda must return a value; a failure is recorded
        // and the paths are still returned.
        EXPECT_EQ(rc, 0) << out;
        EXPECT_FALSE(ReadFile(c.key).empty() || ReadFile(c.cert).empty()) << "no test certificate: " << out;
        WriteFile(c.keyAndCert, ReadFile(c.key) + ReadFile(c.cert));
        return c;
    }();
    return made;
}

std::unique_ptr<WebServer> StartServer(const std::string& certificate, wxEvtHandler* owner, std::size_t workers,
                                       HeadLimits heads)
{
    auto server = std::make_unique<WebServer>(owner);
    // Scaled limits stretch the server's head timeouts by the same factor as the other test
    // timeouts.
    if (heads == HeadLimits::Scaled)
        server->SetHeadLimits(testsupport::Scaled(WebServer::HEAD_TIMEOUT), testsupport::Scaled(WebServer::HEAD_TOTAL));
    // The free port a server is given can be taken by another program before
    // the server binds it (tests run in parallel): it then tries another one.
    const bool started = testsupport::WaitUntil(
        [&] { return server->Configure(-1, certificate, workers) && server->Start(); }, std::chrono::seconds(30));
    // nullptr when no Configure and Start succeeded within 30 seconds.
    return started ? std::move(server) : nullptr;
}

void StartServers(std::unique_ptr<WebServer>& http, std::unique_ptr<WebServer>& https, wxEvtHandler* owner,
                  HeadLimits heads)
{
    // ASSERT_TRUE returns from this function, so an HTTP failure leaves https untouched.
    http = StartServer("", owner, WebServer::WORKER_THREADS, heads);
    ASSERT_TRUE(http) << "cannot start the HTTP test server";
    https = StartServer(Certificate().keyAndCert, owner, WebServer::WORKER_THREADS, heads);
    ASSERT_TRUE(https) << "cannot start the HTTPS test server";
}

// Returns the value of the first header line whose name matches without regard to case, with the
// trailing CR and leading spaces removed. For example "Content-Type:  text/html\r" with name
// "content-type" gives "text/html". A missing header and an empty value both give "", which
// HasHeader tells apart.
std::string HttpReply::Header(const std::string& name) const
{
    std::istringstream lines(headers);
    std::string line;
    std::string wanted = Lower(name) + ":";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            return value;
        }
    }
    return "";
}

bool HttpReply::HasHeader(const std::string& name) const
{
    // The match needs a preceding newline, so only lines after the first are found; the first line
    // libcurl hands over is the status line.
    return Lower(headers).find("\n" + Lower(name) + ":") != std::string::npos;
}

HttpReply HttpRequest(const std::string& url, const HttpOptions& options)
{
    HttpReply reply;
    CURL* curl = curl_easy_init();
    // Without a handle, ok stays false and no request is made.
    if (!curl) return reply;
    curl_slist* list = nullptr;
    for (const std::string& h : options.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy environment variables, so requests go
    // straight to 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Timeouts must not use signals, because tests make requests from several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Keeps sequences such as "/../" in the path as written, so tests can send them to the server.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    // Verification is off because the test certificate is self-signed.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (options.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS; options.body outlives curl_easy_perform here.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    } else if (options.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET") {
        // Any other verb, e.g. PUT or DELETE, is sent as written.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    // ok reflects only the transfer; an HTTP 404 still counts as ok, with status set to 404.
    reply.ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // curl_slist_free_all accepts the null list left when no headers were given.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// fd is -1 when the socket or connect fails, and Send then does nothing.
RawConnection::RawConnection(int port)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd >= 0) close(fd);
}

void RawConnection::Send(const std::string& data)
{
    // Partial sends are not retried, and errors are ignored.
    if (fd >= 0) (void)send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

namespace {

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port, int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before connecting: the window the client offers is made for it.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Receives with receive(buffer, size) (> 0: bytes, otherwise the end) while
// the socket has data within the time limit.
template <typename Receive>
std::string ReceiveUntil(int fd, int timeoutMs, bool untilHeadEnd, Receive receive, bool (*pending)(void*),
                         void* source)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[8192];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // TLS may already hold decrypted bytes that the socket no longer shows as readable, so
        // poll is skipped while pending() reports data.
        if (!(pending && pending(source)) && poll(&p, 1, left) <= 0) break;
        const int n = receive(buf, static_cast<int>(sizeof buf));
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
        // Stops at the blank line that ends an HTTP head; body bytes from the same read stay in
        // the result.
        if (untilHeadEnd && received.find("\r\n\r\n") != std::string::npos) break;
    }
    return received;
}

}  // namespace

// Sends the whole request (stopping early if a send fails), then collects the reply until the
// timeout, the peer's close, or the head end when untilHeadEnd is set. It returns "" when the
// connection fails.
std::string RawExchange(int port, const std::string& request, int timeoutMs, bool untilHeadEnd)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "";
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string received = ReceiveUntil(
        fd, timeoutMs, untilHeadEnd,
        [fd](char* buf, int size) { return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0)); },
        nullptr, nullptr);
    close(fd);
    return received;
}

// Runs the TLS handshake without verifying the certificate and writes the request in one
// SSL_write. It returns "" if the connection, handshake or write fails, and otherwise whatever
// arrives before the timeout or close.
std::string TlsExchange(int port, const std::string& request, int timeoutMs)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "";
    std::string received;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size()))
        received = ReceiveUntil(
            fd, timeoutMs, false, [ssl](char* buf, int size) { return SSL_read(ssl, buf, size); },
            [](void* source) { return SSL_pending(static_cast<SSL*>(source)) > 0; }, ssl);
    // SSL_free and SSL_CTX_free accept null, so a failed setup needs no separate path.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return received;
}

// connected stays false when connect or the TLS handshake fails; ssl and context are stored either
// way so that the destructor frees them.
Client::Client(int port, bool tls, int receiveBuffer)
{
    fd = ConnectLoopback(port, receiveBuffer);
    if (fd < 0)
        return;
    if (!tls) {
        connected = true;
        return;
    }
    SSL_CTX* tlsContext = SSL_CTX_new(TLS_client_method());
    context = tlsContext;
    SSL* connection = tlsContext ? SSL_new(tlsContext) : nullptr;
    ssl = connection;
    connected = connection && SSL_set_fd(connection, fd) == 1 && SSL_connect(connection) == 1;
}

Client::~Client()
{
    SSL_free(static_cast<SSL*>(ssl));
    SSL_CTX_free(static_cast<SSL_CTX*>(context));
    if (fd >= 0)
        close(fd);
}

// Repeats writes until every byte is out; returns false when a write fails, and returns connected
// as is for empty data.
bool Client::Send(const std::string& data)
{
    size_t sent = 0;
    while (connected && sent < data.size()) {
        const int n = ssl ? SSL_write(static_cast<SSL*>(ssl), data.data() + sent, static_cast<int>(data.size() - sent))
                          : static_cast<int>(send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return connected;
}

// Returns the byte count when data arrives, -1 when nothing came within timeoutMs, and 0 at the
// end of the stream or on an error. The end is sticky through ended.
int Client::ReadSome(char* buffer, int size, int timeoutMs)
{
    if (!connected || ended)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!(ssl && SSL_pending(static_cast<SSL*>(ssl)) > 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // A deadline already passed is clamped to 0, so poll only checks; ClosedByPeer relies
            // on this with timeoutMs 0.
            if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0)
                return -1;
        }
        const int n = ssl ? SSL_read(static_cast<SSL*>(ssl), buffer, size)
                          : static_cast<int>(recv(fd, buffer, static_cast<size_t>(size), 0));
        if (n > 0)
            return n;
        // Over TLS, a record that is not complete yet, or a session ticket.
        if (!(ssl && SSL_get_error(static_cast<SSL*>(ssl), n) == SSL_ERROR_WANT_READ)) {
            // From here on every ReadSome returns 0 at once.
            ended = true;
            return 0;
        }
    }
}

// Stops at size bytes, at the end, or when one read times out; the timeout applies to each read,
// so the whole call can take longer than timeoutMs.
std::string Client::Receive(std::size_t size, int timeoutMs)
{
    std::string received;
    char buffer[65536];
    while (received.size() < size) {
        const int n = ReadSome(buffer, static_cast<int>(std::min(sizeof buffer, size - received.size())), timeoutMs);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

std::string Client::ReceiveAll(int timeoutMs)
{
    // npos means no size limit: reads until a read times out or the stream ends.
    return Receive(std::string::npos, timeoutMs);
}

// Drains whatever is readable without waiting; true only if the end of the stream was reached, and
// false while the connection is open but idle.
bool Client::ClosedByPeer()
{
    char buffer[65536];
    while (ReadSome(buffer, static_cast<int>(sizeof buffer), 0) > 0) {
    }
    return ended;
}

// Takes ownership of the event: counts it by id, then deletes it. The mutex guards counts against
// concurrent callers.
void EventRecorder::QueueEvent(wxEvent* event)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        ++counts[event->GetId()];
    }
    delete event;
}

int EventRecorder::Count(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    // An id never seen is inserted with count 0, so Count returns 0 for it.
    return counts[id];
}

EventRecorder* ServerSuite::recorder = nullptr;
std::unique_ptr<WebServer> ServerSuite::http;
std::unique_ptr<WebServer> ServerSuite::https;

// The log is opened first so that server start-up is written to it; the recorder must exist before
// the servers are given it as owner.
void ServerSuite::SetUpTestSuite()
{
    OpenTestLog();
    recorder = new EventRecorder;
    StartServers(http, https, recorder);
}

void ServerSuite::TearDownTestSuite()
{
    // Servers are released before the recorder they were given as owner is deleted.
    http.reset();
    https.reset();
    delete recorder;
    recorder = nullptr;
}

std::string ServerSuite::Url(const WebServer& server, const std::string& path)
{
    return std::string(server.IsSsl() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port) + path;
}

FakeWorker::FakeWorker(Answer answer_) : answer(std::move(answer_))
{
    // Waits for a request at most 1 second at a time so that stop is noticed, records each request
    // under the lock, then answers it outside the lock.
    thread = std::thread([this] {
        while (!stop) {
            EventQueueRequest request;
            bool taken = false;
            testsupport::WaitUntil(
                [&] { return stop || (taken = EventQueue::getHandle()->TakeRequest(request)); },
                std::chrono::seconds(1));
            if (!taken)
                continue;
            {
                std::lock_guard<std::mutex> guard(lock);
                seen.push_back(request);
            }
            answer(request);
        }
    });
}

FakeWorker::~FakeWorker()
{
    stop = true;
    // join can wait up to about one second, until the current wait sees stop.
    thread.join();
}

std::vector<EventQueueRequest> FakeWorker::Seen()
{
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so callers can read it while the worker keeps adding.
    return seen;
}

void OpenTestLog()
{
    // Opens the log only once per program; later calls leave the mark where it is.
    if (!logFile.empty()) return;
    std::string dir = MakeFolder("logs");
    logFile = dir + "/server.log";
    Logger* log = Logger::getHandle();
    log->Open(logFile);
    log->enabled = true;
    log->debugOutput = false;
    // Rotation is off, so the byte offsets kept by LogMark stay valid.
    log->lineRotation = false;
    log->level = 5;
    // The mark starts at the current end, so earlier runs' text is excluded.
    LogMark();
}

void LogMark()
{
    std::error_code ec;
    auto size = std::filesystem::file_size(logFile, ec);
    // A missing or unreadable log gives mark 0.
    logMark = ec ? 0 : static_cast<std::streamoff>(size);
}

std::string LogSinceMark()
{
    std::string all = ReadFile(logFile);
    // If the log is now shorter than the mark, the whole file is returned.
    return static_cast<size_t>(logMark) <= all.size() ? all.substr(static_cast<size_t>(logMark)) : all;
}

}  // namespace servertest
