/*
 * Holds the content the open secure viewer shows, one answer per part index, behind one mutex
 * shared by the GUI thread and the server threads. AddItem builds each answer once: it decodes
 * Base64, has the shown page made outside the lock, then inserts it. FindAnswer hands out shared
 * pointers to it, but only after the session token matches. ShowNotice and ShowSourceText later
 * swap the shown page of a part that failed, and they drop the swap if Clear or a refill replaced
 * the item meanwhile. DrawnPageOf turns the current answer into what the drawn-page check expects.
 */
#include "securityLayer/token/viewer/SecureViewerDataStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/EngineText.h"

namespace {

// The token alphabet: letters and the digits 1 to 9 (61 characters).
const char TOKEN_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789";
constexpr unsigned ALPHABET_SIZE = sizeof TOKEN_ALPHABET - 1;

std::string MakeToken(size_t length)
{
    // Rejection sampling keeps every character equally likely.
    constexpr unsigned limit = 256 - 256 % ALPHABET_SIZE;
    std::string token;
    token.reserve(length);
    unsigned char buf[64];
    while (token.size() < length) {
        // NewSessionToken calls this before it takes the lock, so on this throw the old token
        // stays in place.
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes for the session token");
        for (unsigned char b : buf) {
            // 256 % 61 is 12, so the limit is 244 (4 × 61). Bytes 244 to 255 are dropped, and each
            // of the 61 characters comes from exactly four byte values.
            if (b >= limit) continue;
            token.push_back(TOKEN_ALPHABET[b % ALPHABET_SIZE]);
            // Any random bytes left in the buffer are discarded once the token is full.
            if (token.size() == length) break;
        }
    }
    return token;
}

}  // namespace

SecureViewerDataStore* SecureViewerDataStore::getHandle()
{
    // C++ runs this initialisation once, even when several threads make the first call at the same
    // time.
    static SecureViewerDataStore* store = new SecureViewerDataStore();
    return store;
}

void SecureViewerDataStore::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    sessionToken.clear();
    items.clear();
    // widestWindow is left as it is, so the width of the widest window carries over to the next
    // session.
    pdfBudget.Reset();
}

std::string SecureViewerDataStore::NewSessionToken()
{
    // Drawn outside the lock, so readers are not held up while random bytes are fetched.
    std::string token = MakeToken(TOKEN_LENGTH);
    std::lock_guard<std::mutex> guard(lock);
    sessionToken = token;
    return token;
}

void SecureViewerDataStore::SetSessionToken(const std::string& token)
{
    std::lock_guard<std::mutex> guard(lock);
    sessionToken = token;
}

std::string SecureViewerDataStore::GetSessionToken()
{
    std::lock_guard<std::mutex> guard(lock);
    return sessionToken;
}

bool SecureViewerDataStore::AddItem(int index, SecureViewerItem item)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // This test and the insert below are two separate locked steps. Two calls for one index
        // may both render, and only the first emplace wins.
        if (items.count(index) != 0) return false;
    }
    // Decoded and rendered outside the lock: the server threads go on
    // reading meanwhile.
    // The item is kept as given, not copied: a part may be tens of MB.
    SecureViewerAnswer answer;
    auto stored = std::make_shared<const SecureViewerItem>(std::move(item));
    // An address is served as given and never decoded.
    if (stored->isBase64 && !stored->isRedirect) {
        answer.body =
            std::make_shared<std::vector<unsigned char>>(Base64().Decode(stored->data.data(), stored->data.size()));
    } else {
        // Aliasing constructor: body shares ownership of the stored item and points at its data,
        // so no copy of the bytes is made.
        answer.body = std::shared_ptr<const std::vector<unsigned char>>(stored, &stored->data);
    }
    if (!stored->isRedirect) {
        secureviewer::PdfLimits limits;
        limits.request = &pdfBudget;
        // PDF pages fit the width of the window the viewer will open with.
        limits.fitWidth = secureviewer::PdfPictureWidth(SettingsStore::getHandle()->SecureViewerWindowX);
        // Read without the lock, as widestWindow is atomic; 0 passes on as 0, meaning no width is
        // known.
        const int widest = widestWindow.load();
        limits.widestView = widest > 0 ? secureviewer::PdfPictureWidth(widest) : 0;
        // A page's media queries are decided for the view of that window.
        const secureviewer::MediaView view =
            secureviewer::MediaViewOfWindow(SettingsStore::getHandle()->SecureViewerWindowX);
        // When no page comes back, shown stays null and the body is served as it is.
        if (auto page = secureviewer::MakeShownPage(stored->contentType, *answer.body, stored->images,
                                                     stored->signedBytes ? &*stored->signedBytes : nullptr, limits,
                                                     stored->excluded ? &*stored->excluded : nullptr, view))
            answer.shown = std::make_shared<const secureviewer::ShownPage>(std::move(*page));
    }
    answer.item = std::move(stored);
    std::lock_guard<std::mutex> guard(lock);
    return items.emplace(index, std::move(answer)).second;
}

bool SecureViewerDataStore::TokenMatches(const std::string& token) const
{
    // Callers hold the lock. With an empty session token nothing matches, so every lookup fails
    // before a token is set and after Clear.
    if (sessionToken.empty() || token.size() != sessionToken.size()) return false;
    unsigned char diff = 0;  // compare every byte, whatever the first mismatch
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(token[i] ^ sessionToken[i]);
    return diff == 0;
}

bool SecureViewerDataStore::Find(const std::string& token, int index, SecureViewerItem& item)
{
    const SecureViewerAnswer answer = FindAnswer(token, index);
    if (!answer.item) return false;
    // Unlike FindAnswer, this copies the whole item, data and images included.
    item = *answer.item;
    return true;
}

SecureViewerAnswer SecureViewerDataStore::FindAnswer(const std::string& token, int index)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!TokenMatches(token)) return {};
    auto it = items.find(index);
    if (it == items.end()) return {};
    return it->second;
}

bool SecureViewerDataStore::ShowNotice(int index)
{
    SecureViewerAnswer answer;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = items.find(index);
        // fallback is not tested here, so a part already shown as source text can still become a
        // notice when the view fails to show it.
        if (it == items.end() || it->second.item->isRedirect || it->second.notice) return false;
        answer = it->second;
    }
    // The digest of a large part is taken outside the lock.
    const SecureViewerItem& item = *answer.item;
    auto notice = std::make_shared<const secureviewer::ShownPage>(secureviewer::NoticePage(
        ContentTypeToMime(item.contentType), item.signedBytes ? *item.signedBytes : *answer.body));
    std::lock_guard<std::mutex> guard(lock);
    auto it = items.find(index);
    // Cleared or refilled meanwhile: that item is not the one that failed.
    if (it == items.end() || it->second.item != answer.item) return false;
    it->second.shown = std::move(notice);
    // fallback keeps its value. DrawnPageOf tests notice first, so the notice is checked against
    // its own text.
    it->second.notice = true;
    return true;
}

namespace {

bool IsTextOrMarkup(int contentType)
{
    return contentType == CONTENT_TEXT_PLAIN || contentType == CONTENT_TEXT_XML ||
           contentType == CONTENT_APPLICATION_XML || contentType == CONTENT_TEXT_HTML || contentType == CONTENT_XHTML;
}

}  // namespace

bool SecureViewerDataStore::ShowSourceText(int index, const std::string& why)
{
    SecureViewerAnswer answer;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = items.find(index);
        // A part falls back only once: a text part sets fallback, any other part sets notice, and
        // either flag blocks a second call.
        if (it == items.end() || it->second.item->isRedirect || it->second.notice || it->second.fallback)
            return false;
        answer = it->second;
    }
    // Built outside the lock, as the notice is.
    const SecureViewerItem& item = *answer.item;
    const std::string mimeType = ContentTypeToMime(item.contentType);
    const std::vector<unsigned char>& facts = item.signedBytes ? *item.signedBytes : *answer.body;
    const bool text = IsTextOrMarkup(item.contentType);
    auto page = std::make_shared<const secureviewer::ShownPage>(
        text ? secureviewer::SourceTextPage(
                   mimeType, *answer.body, facts,
                   secureviewer::Format(TranslateText("So, wie die Anzeige diesen Teil gezeichnet hat, enthält er "
                                                      "%s. Er wird deshalb als Quelltext angezeigt. Signiert werden "
                                                      "genau die Daten mit diesen Merkmalen."),
                                        why))
             : secureviewer::NoticePage(mimeType, facts));
    std::lock_guard<std::mutex> guard(lock);
    auto it = items.find(index);
    if (it == items.end() || it->second.item != answer.item) return false;
    it->second.shown = std::move(page);
    // A text or markup part becomes source text; any other part, e.g. a PDF whose page failed its
    // check, becomes its notice.
    it->second.fallback = text;
    it->second.notice = !text;
    return true;
}

DrawnPageExpectation SecureViewerDataStore::DrawnPageOf(int index)
{
    SecureViewerAnswer answer;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = items.find(index);
        // An expectation with checked false means the page is not checked.
        if (it == items.end()) return {};
        answer = it->second;
    }
    const SecureViewerItem& item = *answer.item;
    if (item.isRedirect) return {};
    DrawnPageExpectation expectation;
    expectation.checked = true;
    // Without a shown page the view draws the bytes themselves, so they are the expected text,
    // unless the body is LARGE_TEXT_SIZE or more.
    if (!answer.shown) {
        // The view shows the text as it is.
        if (answer.body->size() >= secureviewer::LARGE_TEXT_SIZE) return {};
        expectation.text.emplace(answer.body->begin(), answer.body->end());
        return expectation;
    }
    // Notice pages are checked against their own text; no expected text is given.
    if (answer.notice) return expectation;
    if (IsTextOrMarkup(item.contentType) && answer.body->size() >= secureviewer::LARGE_TEXT_SIZE) return {};
    // A source-text fallback is likewise checked against the page's own text, not the text of the
    // original reading.
    if (answer.shown->text && !answer.fallback) expectation.text = answer.shown->text;
    return expectation;
}

void SecureViewerDataStore::SetWidestWindow(int width)
{
    widestWindow = width;
}

int SecureViewerDataStore::WidestPicture()
{
    std::lock_guard<std::mutex> guard(lock);
    int widest = 0;
    // Notices and source-text pages carry no PDF picture of the part, so only pages still shown as
    // rendered count.
    for (const auto& [index, answer] : items)
        if (answer.shown && !answer.notice && !answer.fallback)
            widest = std::max(widest, answer.shown->widestPicture);
    return widest;
}

void SecureViewerDataStore::SetHttpPort(int port)
{
    std::lock_guard<std::mutex> guard(lock);
    httpPort = port;
}

int SecureViewerDataStore::GetHttpPort()
{
    std::lock_guard<std::mutex> guard(lock);
    return httpPort;
}

std::string SecureViewerDataStore::GetItemUrl(int index)
{
    std::lock_guard<std::mutex> guard(lock);
    // Built under the lock, so the port and the token come from the same moment.
    return "http://127.0.0.1:" + std::to_string(httpPort) + "/secureviewer/" + sessionToken + "/" +
           std::to_string(index);
}
