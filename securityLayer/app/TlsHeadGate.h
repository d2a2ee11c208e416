// The HTTPS server's part of the head gate (platform/HeadGate.h): a
// connection's TLS handshake runs in the gate, without blocking, with the
// server's certificate and protocol floor, and its request head is read
// there too. Only then does the connection go on to the web server library,
// whose own TLS object for the socket the TLS shim serves through the gate's
// (tools/sslshim/sslshim.h): the head the gate read comes first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/HeadGate.h"

struct ssl_ctx_st;
struct tessera_tls_handover;

class TlsHeadGate {
public:
    // The handshake settings for the server whose key and certificate are in
    // the PEM file: TLS 1.2 and newer. Null (and error says why) when the
    // file cannot be used.
    static std::unique_ptr<TlsHeadGate> Create(const std::string& certificateFile, std::string& error);
    // Frees the connections handed over that the library never took (after
    // its server has stopped).
    ~TlsHeadGate();
    TlsHeadGate(const TlsHeadGate&) = delete;
    TlsHeadGate& operator=(const TlsHeadGate&) = delete;

    // The streams of the server's gate; heads up to maxHead bytes are read.
    platform::HeadGate::StreamFactory Streams(std::size_t maxHead);

    // What the shim calls when the library ties a TLS object to the socket
    // fd: the connection handed over on it, or null.
    static tessera_tls_handover* Claim(int fd);

private:
    explicit TlsHeadGate(ssl_ctx_st* context);
    ssl_ctx_st* const context;
};
