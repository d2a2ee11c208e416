/*
 * Runs each HTTPS connection's TLS handshake and reads its request head in non-blocking steps,
 * then parks the finished TLS object, with every byte read so far, in a process-wide table keyed
 * by descriptor. The TLS shim takes it from there when the web server library sets up TLS on that
 * socket. TlsHeadGate owns the SSL_CTX, and Streams gives the gate a factory that makes one
 * TlsHead per accepted descriptor. Advance is called until it reports the head complete or a
 * failure, HandOver moves the SSL object into the table, and Claim takes it out. Ownership of each
 * SSL object thus passes from TlsHead to a Handed entry to Claim's caller, and a gate's destructor
 * frees the entries it still holds.
 */
#include "securityLayer/app/TlsHeadGate.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/OwnSockets.h"
#include "tools/sslshim/sslshim.h"

namespace {

// A connection handed over to the library, until the library ties its own
// TLS object to the socket (or the server stops).
struct Handed : tessera_tls_handover {
    // Owns the bytes that read_ahead points into, so this string must not change once HandOver has
    // set that pointer.
    std::string readAhead;
    // The socket's identity at hand-over; Claim compares it to tell a reused descriptor number
    // from the same socket.
    std::uint64_t socket = 0;
    // Lets a gate's destructor free only its own entries from the shared table.
    const TlsHeadGate* owner = nullptr;
};

// Frees the SSL object together with its entry; HandOver installs it as the release hook, so the
// shim frees an entry the same way.
void Release(tessera_tls_handover* handover)
{
    auto* handed = static_cast<Handed*>(handover);
    SSL_free(handed->ssl);
    delete handed;
}

// The connections handed over and not yet taken, by descriptor.
struct HandedOver {
    std::mutex lock;
    std::unordered_map<int, Handed*> byDescriptor;
};

HandedOver& TheHandedOver()
{
    // Never destroyed: the library's threads may ask while the process ends.
    static HandedOver* const handedOver = new HandedOver;
    return *handedOver;
}

// One connection: its handshake, then its request head.
class TlsHead final : public platform::HeadGate::Stream {
public:
    TlsHead(SSL* ssl_, std::size_t maxHead_, const TlsHeadGate* owner_) : ssl(ssl_), maxHead(maxHead_), owner(owner_)
    {
    }
    ~TlsHead() override
    {
        if (ssl != nullptr)
            SSL_free(ssl);
    }
    TlsHead(const TlsHead&) = delete;
    TlsHead& operator=(const TlsHead&) = delete;

    Progress Advance(int) override
    {
        // Empties this thread's OpenSSL error queue, so SSL_get_error judges only the calls made
        // below.
        ERR_clear_error();
        if (!secured) {
            // Runs until it returns 1; a Waiting result from an unfinished handshake lets the next
            // Advance resume it.
            const int result = SSL_do_handshake(ssl);
            if (result != 1)
                return AfterFailedCall(result);
            secured = true;
        }
        char chunk[4096];
        while (head.size() < maxHead) {
            // Each read asks only for the room left: with maxHead 16384 and 16000 bytes held, at
            // most 384 bytes, so head never grows past maxHead.
            const int n = SSL_read(ssl, chunk, static_cast<int>(std::min(sizeof chunk, maxHead - head.size())));
            if (n <= 0)
                return AfterFailedCall(n);
            const std::size_t seen = head.size();
            head.append(chunk, static_cast<std::size_t>(n));
            // Bytes read past the head's end stay in head and are handed on with it.
            if (platform::HeadGate::HeadEnd(head.data(), head.size(), seen) != 0)
                return Progress::HeadComplete;
        }
        return Progress::HeadComplete;  // too long: the library refuses it
    }

    std::uint64_t Arrived() const override
    {
        // Counts raw bytes from the socket, handshake included, so it can grow before any head
        // byte is decrypted.
        BIO* socket = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
        return socket != nullptr ? BIO_number_read(socket) : 0;
    }

    void HandOver(int fd) override
    {
        auto* handed = new Handed;
        handed->ssl = ssl;
        // The Handed entry now owns the SSL object; clearing the pointer keeps the destructor from
        // freeing it.
        ssl = nullptr;
        handed->readAhead = std::move(head);
        handed->read_ahead = reinterpret_cast<const unsigned char*>(handed->readAhead.data());
        handed->read_ahead_length = handed->readAhead.size();
        handed->read_ahead_taken = 0;
        handed->release = &Release;
        handed->socket = platform::SocketIdentity(fd);
        handed->owner = owner;
        Handed* stale = nullptr;
        {
            HandedOver& handedOver = TheHandedOver();
            const std::lock_guard<std::mutex> lock(handedOver.lock);
            // operator[] inserts a null slot for a new descriptor; an entry left on the same
            // number by an earlier connection is replaced here and freed after the lock is
            // released.
            Handed*& entry = handedOver.byDescriptor[fd];
            stale = entry;
            entry = handed;
        }
        if (stale != nullptr)
            Release(stale);
    }

private:
    Progress AfterFailedCall(int result)
    {
        // Must run before ERR_clear_error, since it reads the error queue; only WANT_READ and
        // WANT_WRITE mean Waiting, and every other error, a closed connection included, is Failed.
        const int error = SSL_get_error(ssl, result);
        ERR_clear_error();
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Progress::Waiting : Progress::Failed;
    }

    SSL* ssl;
    const std::size_t maxHead;
    const TlsHeadGate* const owner;
    bool secured = false;
    std::string head;
};

}  // namespace

TlsHeadGate::TlsHeadGate(ssl_ctx_st* context_) : context(context_) {}

std::unique_ptr<TlsHeadGate> TlsHeadGate::Create(const std::string& certificateFile, std::string& error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        error = "no TLS context";
        return nullptr;
    }
    // TLS_server_method would accept any version; this sets the floor at TLS 1.2.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A client that ends its side without a closing alert, or whose
    // reading side the body watch shuts, still gets its answer; request
    // bodies have their own length.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers only while bytes are on their way: thousands of connections
    // may wait in their handshake at once.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The chain and the key come from the same PEM file, and the last check confirms that they
    // belong together.
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        char text[256] = "";
        // Only the oldest queued error goes into the message; the rest of the queue is then
        // cleared.
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        error = "cannot use " + certificateFile + ": " + text;
        SSL_CTX_free(context);
        return nullptr;
    }
    // Built with new because the constructor is private, which make_unique cannot reach.
    return std::unique_ptr<TlsHeadGate>(new TlsHeadGate(context));
}

TlsHeadGate::~TlsHeadGate()
{
    std::vector<Handed*> left;
    {
        HandedOver& handedOver = TheHandedOver();
        const std::lock_guard<std::mutex> lock(handedOver.lock);
        // Entries are collected under the lock and released after it, so no SSL_free runs while
        // the mutex is held.
        for (auto entry = handedOver.byDescriptor.begin(); entry != handedOver.byDescriptor.end();) {
            if (entry->second->owner == this) {
                left.push_back(entry->second);
                entry = handedOver.byDescriptor.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (Handed* handed : left)
        Release(handed);
    // Freed last, after the SSL objects that were made from it.
    SSL_CTX_free(context);
}

platform::HeadGate::StreamFactory TlsHeadGate::Streams(std::size_t maxHead)
{
    // The factory and its streams keep this pointer, so the gate must outlive both.
    return [this, maxHead](int fd) -> std::unique_ptr<platform::HeadGate::Stream> {
        SSL* ssl = SSL_new(context);
        if (ssl == nullptr)
            return nullptr;
        // On failure the new object is freed and the gate gets null for that descriptor.
        if (SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        // Makes SSL_do_handshake act as the server side.
        SSL_set_accept_state(ssl);
        return std::make_unique<TlsHead>(ssl, maxHead, this);
    };
}

tessera_tls_handover* TlsHeadGate::Claim(int fd)
{
    Handed* handed = nullptr;
    {
        HandedOver& handedOver = TheHandedOver();
        const std::lock_guard<std::mutex> lock(handedOver.lock);
        const auto found = handedOver.byDescriptor.find(fd);
        if (found == handedOver.byDescriptor.end())
            return nullptr;
        handed = found->second;
        // Erased under the lock, so each entry can be claimed once.
        handedOver.byDescriptor.erase(found);
    }
    // A connection the library closed without taking, whose descriptor
    // number a later socket got, is not that socket's.
    if (handed->socket != platform::SocketIdentity(fd)) {
        Release(handed);
        return nullptr;
    }
    // The caller now owns the entry and frees it through its release hook.
    return handed;
}
