// The handler of "/quillonbku" on both local servers: the browser's entry into
// a remote card session. A command server's page asks who answers here, has
// the browser redirected, or starts a session for its HTTPS command URL; a
// start is queued for the GUI thread's remote session worker (kind 1), and the
// handler answers the browser with the redirect the worker stores.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <CivetServer.h>

class wxEvtHandler;

class QuillonBkuRequestHandler : public CivetHandler {
public:
    static constexpr std::chrono::seconds DEFAULT_WAIT{300};

    QuillonBkuRequestHandler(wxEvtHandler* owner, std::string pathWord = "quillonbku");
    ~QuillonBkuRequestHandler() override = default;

    bool handleGet(CivetServer* server, mg_connection* conn) override;

    // How long a start call waits for the worker's answer (300 s; tests shorten it).
    void SetWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout = timeout; }

    // The query string's name/value pairs: pieces split at "&", each cut at
    // its first "="; a later piece with the same name wins; values not decoded.
    static std::map<std::string, std::string> ParseQueryString(const std::string& query);
    // The full response: status line, the extra header lines, the fixed header
    // block and the body.
    static std::string BuildQbifResponse(const std::string& status, const std::string& extraHeaders,
                                         const std::string& body);
    // Whether url may be sent as the browser's redirect target: an HTTP or
    // HTTPS address without control characters, whatever else a URL may
    // spell (an IPv6 literal host, parentheses, blanks). (The "redirect" call
    // itself takes HTTPS only, without the characters it refuses.)
    static bool IsAcceptableQbifRedirect(const std::string& url);
    // url as it goes into the Location header: blanks and bytes beyond
    // ASCII percent-encoded, everything else as it is.
    static std::string LocationValue(const std::string& url);
    // url for a log line: control characters percent-encoded.
    static std::string LoggableAddress(const std::string& url);

private:
    void WriteQbifResponse(mg_connection* conn, const std::string& status, const std::string& extraHeaders,
                           const std::string& body);
    void WriteQbifRedirect(mg_connection* conn, const std::string& url);
    void WaitForQbifResponse(int id, mg_connection* conn);

    wxEvtHandler* owner;
    std::string pathWord;
    std::atomic<std::chrono::milliseconds> waitTimeout{DEFAULT_WAIT};
};
