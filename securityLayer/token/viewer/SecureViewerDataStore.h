// The process-wide store of the content the open secure viewer shows. The
// viewer fills and clears it on the GUI thread; the local web server's
// "/secureviewer/" handler reads it on its worker threads. Every read and
// change happens under the store's lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/SecureViewerDisplay.h"

struct SecureViewerItem {
    int contentType = 0;              // ContentType code
    std::vector<unsigned char> data;  // content, Base64 text of it, or an address
    bool isBase64 = false;            // data is Base64 text, decoded before serving
    bool isRedirect = false;          // data is an address the view is sent to
    std::vector<secureviewer::SignedImage> images{};  // signed images the content shows
    // The signed bytes where they differ from the content shown (an
    // excluded byte range): the facts a notice gives are theirs.
    std::optional<std::vector<unsigned char>> signedBytes{};
    // The bytes left out of the signature, which the content shown marks.
    std::optional<secureviewer::ExcludedRange> excluded{};
};

// What the server answers for an item: the item, the bytes that are signed
// (the data, Base64-decoded when the item says so) and, for content the view
// cannot show as it is, the page shown in its place (see
// SecureViewerDisplay.h). Made once, when the item is stored, and shared
// with every request that reads it.
struct SecureViewerAnswer {
    std::shared_ptr<const SecureViewerItem> item;
    std::shared_ptr<const std::vector<unsigned char>> body;
    std::shared_ptr<const secureviewer::ShownPage> shown;  // null: body is served
    bool notice = false;  // shown is the notice given by ShowNotice
    bool fallback = false;  // shown was given by ShowSourceText
};

// What the check of the page the view drew (DrawnPageCheck.h) expects of an
// item's page: whether the page is checked, and the text it must show (none:
// the page's own text, for a page of the viewer's own).
struct DrawnPageExpectation {
    bool checked = false;
    std::optional<std::string> text;
};

class SecureViewerDataStore {
public:
    static constexpr size_t TOKEN_LENGTH = 32;

    // The store; created empty (no token, no items, port 0) on first use.
    static SecureViewerDataStore* getHandle();

    // Empties the session token, removes every item and renews the budget
    // of PDF renderings.
    void Clear();

    // Sets a new session token of 32 characters drawn from a cryptographic
    // random source and returns it.
    std::string NewSessionToken();
    void SetSessionToken(const std::string& token);
    std::string GetSessionToken();

    // Stores an item under index; false when one is stored there already.
    // The PDF parts of the items stored since Clear share one budget of
    // renderings (PdfRequestBudget).
    bool AddItem(int index, SecureViewerItem item);

    // Copies the item under index into item when token equals the current,
    // non-empty session token (same length and bytes) and the item exists.
    bool Find(const std::string& token, int index, SecureViewerItem& item);
    // The same test; the answer shares the stored bytes (no copy). Empty
    // pointers when the token or the item does not match.
    SecureViewerAnswer FindAnswer(const std::string& token, int index);

    // From now on serves the notice (NoticePage) for the item under index,
    // which the view failed to show. False when there is no such item, it
    // is an address the view is sent to, or it shows that notice already.
    bool ShowNotice(int index);

    // From now on serves the item under index, whose drawn page failed its
    // check, as its source text (SourceTextPage) with a line naming what
    // failed, why; a part that is no text or markup as its notice. False when
    // there is no such item, it is an address the view is sent to, or it
    // shows such a page or its notice already: a part falls back once.
    bool ShowSourceText(int index, const std::string& why);

    // What the drawn-page check expects of the page served now for the item
    // under index. Not checked: an address the view is sent to, and a text
    // or markup part of LARGE_TEXT_SIZE or more shown as text, whose check
    // would cost about as much as its layout.
    DrawnPageExpectation DrawnPageOf(int index);

    // The width in pixels of the widest viewer window the screen holds: a PDF
    // page stored from now on whose picture the view of such a window has
    // no room for says so above it (PdfPage). 0 (the default): not known.
    // Kept by Clear.
    void SetWidestWindow(int width);
    // The width in pixels of the widest picture of the PDF pages the store
    // serves; 0 when it serves none.
    int WidestPicture();

    void SetHttpPort(int port);
    int GetHttpPort();

    // "http://127.0.0.1:" + port + "/secureviewer/" + token + "/" + index.
    std::string GetItemUrl(int index);

private:
    SecureViewerDataStore() = default;
    SecureViewerDataStore(const SecureViewerDataStore&) = delete;
    SecureViewerDataStore& operator=(const SecureViewerDataStore&) = delete;

    std::mutex lock;
    std::string sessionToken;
    bool TokenMatches(const std::string& token) const;  // under the lock
    std::map<int, SecureViewerAnswer> items;
    secureviewer::PdfRequestBudget pdfBudget;
    int httpPort = 0;
    std::atomic<int> widestWindow{0};
};
