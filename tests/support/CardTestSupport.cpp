/*
 * Gives the card tests a process-wide private folder, collectors for log lines, a runner for
 * external commands that captures their standard output, and a small OpenSSL certificate factory.
 * MakeRsaKey or MakeEcKey makes a key. MakeCert builds and signs a version 3 certificate for that
 * key from a CertSpec, and CertDer turns the certificate into DER bytes. CaptureError and
 * CaptureMessage append to g_errors and g_messages, which Logged searches by substring.
 */
#include "tests/support/CardTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "tests/support/PrivateEnvironment.h"

namespace cardtest {

const std::string& PrivateRoot()
{
    // The lambda runs only on the first successful call, so the environment is entered once per
    // process and each later call returns the same folder. An empty folder name throws, and
    // because the static then stays uninitialised, the next call tries again.
    static const std::string root = [] {
        const std::string dir = testsupport::EnterPrivateEnvironment("tessera-card");
        if (dir.empty())
            throw std::runtime_error("mkdtemp failed");
        return dir;
    }();
    return root;
}

std::vector<std::string> g_errors;
std::vector<std::string> g_messages;

void CaptureError(const char* text)
{
    // Each line is appended with no lock and no limit; nothing here ever clears either vector.
    g_errors.emplace_back(text);
}

void CaptureMessage(const char* text)
{
    g_messages.emplace_back(text);
}

bool Logged(const std::vector<std::string>& lines, const std::string& text)
{
    // This is a substring match: it is true if any line contains text anywhere. An empty list
    // gives false, and an empty text gives true as soon as the list holds one line.
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

namespace {

// In the sanitizer build pkcs11-tool, which is not instrumented, loads the
// instrumented virtual card module and needs the sanitizer runtimes
// preloaded. Empty in a normal build.
#ifdef TESSERA_SANITIZER_PRELOAD
const char* const kSanitizerPreload = TESSERA_SANITIZER_PRELOAD;
#else
const char* const kSanitizerPreload = "";
#endif

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* out)
{
    const std::string preload = kSanitizerPreload;
    int pipefd[2];
    // The child's standard output goes into the write end of this pipe, and the parent reads the
    // other end until end of file.
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    // In the child, stdout is redirected to the pipe and both original descriptors are closed, so
    // the parent sees end of file once every holder of the write end has exited.
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        // Only pkcs11-tool gets the sanitizer runtimes preloaded and leak detection turned off;
        // every other command inherits the environment unchanged.
        if (!preload.empty() && argv[0] == "pkcs11-tool") {
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // If exec fails, the child exits with 127, the shell's code for a command not found. _exit
        // skips the atexit handlers and stream flushes the child inherited from the parent.
        _exit(127);
    }
    // The parent must close its copy of the write end, otherwise read would never return end of
    // file.
    close(pipefd[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    // A child killed by a signal gives -1, the same value as a pipe or fork failure; a failed exec
    // gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

KeyPtr MakeRsaKey(int bits)
{
    // EVP_PKEY_Q_keygen returns null on failure, so the returned KeyPtr may be empty.
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

KeyPtr MakeEcKey(const char* curve)
{
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

CertPtr MakeCert(EVP_PKEY* key, const CertSpec& certSpec, EVP_PKEY* issuerKey)
{
    CertPtr cert(X509_new());
    // The value 2 means X.509 version 3, which is required for the extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), certSpec.serial);
    // The certificate is valid from now for 365 days (3600 × 24 × 365 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(certSpec.subjectCN.c_str()), -1, -1, 0);
    for (const auto& [name, text] : certSpec.extraSubject)
        X509_NAME_add_entry_by_txt(subject, name.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    // An empty issuerCN makes the issuer CN equal to the subject CN. The issuer name also starts
    // with O=Test, Org, which the subject lacks, so the two names differ even then.
    const std::string issuerCN = certSpec.issuerCN.empty() ? certSpec.subjectCN : certSpec.issuerCN;
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test, Org"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerCN.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer);
    X509_NAME_free(issuer);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // This certificate stands as both issuer and subject in the extension context, so extensions
    // that refer to the issuer resolve against this certificate itself, even when issuerKey signs
    // it.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [name, value] : certSpec.extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str());
        // An unknown extension name or malformed value text throws, and the message names the
        // extension.
        if (ext == nullptr)
            throw std::runtime_error("bad extension " + name);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The certificate is signed with issuerKey when one is given and is otherwise self-signed with
    // key, using SHA-256 in both cases.
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

std::vector<unsigned char> CertDer(X509* cert)
{
    std::vector<unsigned char> out;
    // The first call, with null, only measures the length. The second call writes the bytes and
    // advances p, which is why a copy of out.data() is passed. A failure gives an empty vector.
    int n = i2d_X509(cert, nullptr);
    if (n <= 0)
        return out;
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

}  // namespace cardtest
