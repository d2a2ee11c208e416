/*
 * Test helpers that run shell commands through popen and collect their output, read and write
 * whole files, report permission bits, build a CA-signed certificate set with the openssl command
 * line, supply a fast EC key maker for the local CA, and start a child program and wait until it
 * listens on a loopback port. MakeCertificateSet builds its script with Quote and runs it with
 * Shell. ChildProcess::Start probes the port with Accepts and reaps a child that exits early,
 * clearing pid so the destructor signals only a child it still owns.
 */
#include "tests/localca/LocalCaSupport.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <chrono>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "securityLayer/certnet/LocalCa.h"
#include "tests/support/Deadline.h"
#include "tests/support/FixedPorts.h"

namespace localca {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so a'b turns into 'a'\''b'.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard input comes from /dev/null, so a command that prompts reads end of file instead of
// blocking; standard error is merged into the pipe or discarded. The pipe is drained fully before
// pclose, and a child ended by a signal yields -1, like a failed popen.
int Shell(const std::string& command, std::string* output, bool withErrors)
{
    const std::string line = command + (withErrors ? " 2>&1" : " 2>/dev/null") + " </dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output != nullptr)
            output->append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Any existing file is truncated; failures to open or write are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned FileMode(const std::string& path)
{
    struct stat info {};
    // The 07777 mask keeps the permission bits, including setuid, setgid and sticky, and drops the
    // file type, so a private file reads 0600; a failed stat returns 0.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool MakeCertificateSet(const std::string& folder, const SetOptions& options)
{
    const std::string d = Quote(folder);
    // The extension file is written before the script runs, because the signing step reads it; the
    // script deletes it together with the request.
    WriteFile(folder + "/server.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // umask 077 makes every file the script creates owner-only, and set -e stops at the first
    // failing openssl call so the exit code reports it. The CA uses fixed settings, while the
    // server certificate takes its unit, digest and validity from options and always gets serial
    // 7.
    const std::string script =
        "set -e; cd " + d + "; umask 077;"
        " openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7320 -keyout ca.key -out cacert.pem"
        "  -subj '/C=AT/CN=Quillon BKU (sha256)/serialNumber=fixture'"
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        " openssl req -new -newkey rsa:2048 -nodes -keyout private.pem -out server.csr"
        "  -subj " + Quote("/C=AT/CN=127.0.0.1/OU=" + options.unit) + ";"
        " openssl x509 -req -in server.csr -CA cacert.pem -CAkey ca.key -" + options.digest +
        "  -days " + std::to_string(options.days) + " -set_serial 7 -extfile server.ext -out public.pem;"
        " openssl x509 -in cacert.pem -outform DER -out cacert.crt;"
        " openssl x509 -in public.pem -outform DER -out public.crt;"
        " cat public.pem private.pem > keyandcert.pem; rm -f server.csr server.ext";
    return Shell(script) == 0;
}

EVP_PKEY* QuickKey()
{
    // Each EVP step must return 1 or ok stays false. The context is freed on every path, and a
    // partly made key is freed before null is returned, so the caller owns only a complete key.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, NID_X9_62_prime256v1) == 1 &&
                    EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// QuickKey is the local CA's key maker for the object's lifetime; passing null in the destructor
// gives the program's own maker back.
QuickKeys::QuickKeys() { SetLocalCaKeyMaker(QuickKey); }
QuickKeys::~QuickKeys() { SetLocalCaKeyMaker(nullptr); }

namespace {

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int FreeLoopbackPort()
{
    return testsupport::FreeLoopbackPort();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int port, int timeoutMs)
{
    // execvp needs a null-terminated array of char*; the pointers borrow argv's strings, which
    // stay alive until the exec in the child.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // In the child only exec or _exit(127) runs, so a program that cannot be started ends the
    // child at once instead of running the rest of the test.
    pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) {
        pid = 0;
        return false;
    }
    bool exited = false;
    // Polls until the port accepts or waitpid reports that the child has exited; exited records
    // which of the two ended the wait.
    const bool accepts = testsupport::WaitUntil(
        [&] {
            if (Accepts(port))
                return true;
            int status = 0;
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        },
        std::chrono::milliseconds(timeoutMs));
    // The exited child was already reaped by waitpid, so pid is cleared and the destructor does
    // not signal an id that may be reused.
    if (exited) {
        pid = 0;
        return false;
    }
    // On a timeout the child is still running and pid is kept, so the destructor kills and reaps
    // it.
    return accepts;
}

ChildProcess::~ChildProcess()
{
    // SIGKILL cannot be caught, and the blocking waitpid reaps the child so no zombie remains.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace localca
