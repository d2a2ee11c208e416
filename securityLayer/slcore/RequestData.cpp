/*
 * Reads the body of an HTTP binding request into RequestData. ReadPostData takes the media type
 * from the Content-Type header, where a request that is not a POST always counts as URL-encoded,
 * and hands on to the URL-encoded or the multipart tokenizer. Each tokenizer sorts named fields
 * into the XML request, RedirectURL, DataURL, StylesheetURL and push infoboxes. Names ending in
 * "__" become forwarded headers, names ending in "_" forwarded parameters, and other data is kept
 * as form parameters. Failures set errorCode 2005 for the Content-Type or 2006 for a decoding
 * exception and return false.
 */
#include "securityLayer/slcore/RequestData.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include <wx/string.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/RegexCache.h"
#include "libs/common/StringHelpers.h"

namespace {

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
void LogError(const std::string& text) { Logger::getHandle()->Error(text); }

// Whole texts equal ignoring the case of ASCII letters (embedded NUL bytes count).
bool EqualsNoCase(const std::string& a, const char* b)
{
    // The length check and the NUL test mean a text with an embedded NUL never equals, because the
    // C-string side cannot hold one. For example, "DataURL" equals "dataurl".
    const std::string other(b);
    return a.size() == other.size() && StrCompareNoCase(a, other, static_cast<int>(a.size()) + 1) == 0 &&
           a.find('\0') == std::string::npos;
}

std::string RemoveBlanks(std::string text)
{
    // Only the space character is removed; tabs stay.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ')
            out += c;
    }
    return out;
}

void RemoveBlanksInPlace(std::string& text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL-decodes text where it lies, as UrlDecode does: the text ends at its
// first NUL byte, "%" and two hex digits give that byte, "+" a blank, and
// anything else stays. The result is never longer than the text.
void DecodeInPlace(std::string& text)
{
    // Everything from the first NUL on is dropped before decoding.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    size_t out = 0;
    // The write position never passes the read position, so the text can be overwritten as it is
    // read. Example: "a%41+b%4G" becomes "aA b%4G".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            text[out++] = static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            text[out++] = c == '+' ? ' ' : c;
        }
    }
    text.resize(out);
}

// Trims blanks and tabs at both ends.
std::string TrimWhite(const std::string& text)
{
    // A text made only of blanks and tabs gives an empty text.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void AppendPushInfoboxes(RequestData& data, const std::string& list, bool logPieces)
{
    for (const std::string& piece : StrSplit(list, ",", true)) {
        if (logPieces)
            LogMessage(piece);
        data.pushInfobox.push_back(piece);
    }
}

// Framing and hop-by-hop headers that a forwarded header must not set.
bool IsReservedHeader(const std::string& name)
{
    static const char* const reserved[] = {"host", "content-length", "transfer-encoding", "connection"};
    for (const char* r : reserved) {
        // The whole name is compared ignoring case, so "Content-Length" is refused but
        // "X-Content-Length" is not.
        if (EqualsNoCase(name, r))
            return true;
    }
    return false;
}

void AddFormParameter(RequestData& data, const std::string& name, std::vector<char> value,
                      const std::string& contentType)
{
    // The first value under a name is kept; later values with the same name are dropped.
    if (data.formParameters.count(name))
        return;
    FormParameter parameter;
    parameter.data = std::move(value);
    parameter.contentType = contentType;
    data.formParameters.emplace(name, std::move(parameter));
}

}  // namespace

RequestData::RequestData() { Reset(); }

RequestData::~RequestData() = default;

void RequestData::Reset()
{
    // Every field gets its start value here, and the constructor relies on this.
    state = statNone;
    id = -1;
    isPost = false;
    redirectSent = false;
    isSsl = false;
    head.clear();
    body.clear();
    kind = 0;
    version = 4;
    errorCode = 0;
    errorInfo.clear();
    redirectUrl.clear();
    dataUrl.clear();
    stylesheetUrl.clear();
    xmlRequest.clear();
    response.clear();
    pushInfobox.clear();
    weitergabeHeader.clear();
    weitergabeParameter.clear();
    formParameters.clear();
    fromDataUrl = false;
    accessClass = 0;
    step = 0;
    identificationUrl.clear();
    ownUrl.clear();
    commandParameters.clear();
}

void RequestData::Release()
{
    // Only the state and the command parameters are cleared; head, body and every parsed field
    // stay.
    state = statNone;
    commandParameters.clear();
}

bool AddForwardedHeader(RequestData& data, const std::string& decodedValue)
{
    const std::string& v = decodedValue;
    const size_t colon = v.find(':');
    std::string name;
    std::string value;
    // A colon at the start or the end leaves name and value empty, and so does a value that is
    // blank after trimming; both are refused. Example: "X-Token: abc" gives name "X-Token" and
    // value "abc".
    if (colon != std::string::npos && colon != 0 && colon != v.size() - 1) {
        name = v.substr(0, colon);
        value = v.substr(colon + 1);
        StrTrim(value);
    }
    if (name.empty() || value.empty()) {
        LogMessage("Empty weitergabeHeader found (ignoring): " + name);
        return false;
    }
    // A CR, LF or NUL anywhere in the decoded text is refused, so one forwarded value cannot add
    // further header lines.
    if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        LogError("WeitergabeHeader with control characters refused");
        return false;
    }
    std::string bareName = name;
    // The name is trimmed before the check, so " Host" is refused just like "Host".
    StrTrim(bareName);
    if (IsReservedHeader(bareName)) {
        LogError("WeitergabeHeader refused: " + bareName);
        return false;
    }
    // The whole decoded text is stored as it came, not the trimmed name and value.
    data.weitergabeHeader.push_back(v);
    // The value may be a cookie or a credential: only the name is logged.
    LogMessage("WeitergabeHeader found: " + name);
    return true;
}

bool TokenizeUrlEncoded(RequestData& data, std::string_view text, std::string& xmlRequest,
                        std::string& redirectUrl, std::string& dataUrl, std::string& stylesheetUrl)
{
    LogMessage("Tokenizer Weitergabe Parameter und Header");
    // The pieces are views into the text: a form may be tens of megabytes,
    // and only the values kept are copied, once each.
    std::string_view pushInfobox;
    bool havePushInfobox = false;
    size_t start = 0;
    // Using "<=" lets the piece after a final "&" be read. Empty pieces are skipped, and after the
    // last piece start moves past the end.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        // Blanks around a piece do not count.
        const size_t first = piece.find_first_not_of(' ');
        // An all-blank piece becomes empty. On an empty view find_last_not_of gives npos, and npos
        // + 1 wraps to 0.
        piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
        piece = piece.substr(0, piece.find_last_not_of(' ') + 1);
        std::string name;
        std::string_view value;
        // Names are compared as written, without URL-decoding. A piece without "=" keeps an empty
        // name and an empty value.
        const size_t equals = piece.find('=');
        if (equals != std::string_view::npos) {
            name.assign(piece.substr(0, equals));
            value = piece.substr(equals + 1);
        }

        // For these four fields the last piece with the name wins. Its value is kept encoded here
        // and decoded by ReadUrlEncodedParameters.
        if (EqualsNoCase(name, "dataurl")) {
            dataUrl.assign(value);
        } else if (EqualsNoCase(name, "xmlrequest")) {
            xmlRequest.assign(value);
        } else if (EqualsNoCase(name, "redirecturl")) {
            redirectUrl.assign(value);
        } else if (EqualsNoCase(name, "stylesheeturl")) {
            stylesheetUrl.assign(value);
        } else if (EqualsNoCase(name, "xmlresponse")) {
            // ignored
        } else if (EqualsNoCase(name, "pushinfobox")) {
            // Only the last PushInfobox piece counts; it is decoded and split after the loop.
            pushInfobox = value;
            havePushInfobox = true;
        } else if (StrEndsWithNoCase(name, "__")) {
            AddForwardedHeader(data, UrlDecode(std::string(value)));
        } else if (StrEndsWithNoCase(name, "_")) {
            // The forwarded parameter is the whole trimmed piece, "name_=value", left encoded.
            data.weitergabeParameter.emplace_back(piece);
            LogMessage("WeitergabeParameter found: " + std::string(piece));
        } else {
            // Kept as form data that signature requests can reference: the
            // value the form carried, decoded, under the name as the form
            // wrote it.
            std::string decoded(value);
            DecodeInPlace(decoded);
            AddFormParameter(data, name, std::vector<char>(decoded.begin(), decoded.end()), "text/plain");
        }
    }
    if (havePushInfobox)
        AppendPushInfoboxes(data, UrlDecode(std::string(pushInfobox)), false);
    return true;
}

bool ReadUrlEncodedParameters(RequestData& data)
{
    try {
        // Cleared first, so a repeated read does not add to earlier infoboxes.
        data.pushInfobox.clear();
        // Read where it lies, without a copy of the whole body.
        const std::string_view text(data.body.data(), data.body.size());
        std::string xml, redirect, dataUrl, stylesheet;
        if (!TokenizeUrlEncoded(data, text, xml, redirect, dataUrl, stylesheet))
            return false;
        // Blanks are removed before decoding, so only encoded blanks survive: "a b+c" becomes "ab
        // c".
        RemoveBlanksInPlace(xml);
        DecodeInPlace(xml);
        // DataURL and StylesheetURL lose their literal blanks the same way; the RedirectURL is
        // only decoded.
        dataUrl = UrlDecode(RemoveBlanks(dataUrl));
        stylesheet = UrlDecode(RemoveBlanks(stylesheet));
        redirect = UrlDecode(redirect);
        LogMessage("RedirectUrl:" + redirect);
        LogMessage("DataUrl:" + dataUrl);
        LogMessage("StylesheetURL:" + stylesheet);
        // The four fields are set only after all decoding has succeeded. An exception leaves them
        // as before, though forwarded headers, parameters and form parameters may already have
        // been added.
        data.xmlRequest = std::move(xml);
        data.redirectUrl = std::move(redirect);
        data.dataUrl = std::move(dataUrl);
        data.stylesheetUrl = std::move(stylesheet);
        return true;
    } catch (const std::exception&) {
        LogError("Fehler beim urlDecode oder UTF8 Konvertieren der Form-Parameter");
        data.errorCode = 2006;
        return false;
    }
}

bool TokenizeMultipart(RequestData& data, const std::string& boundaryToken)
{
    LogMessage("Tokenizer Weitergabe Parameter und Header (multipart)");
    data.pushInfobox.clear();

    const size_t equals = boundaryToken.find('=');
    // "boundary=abc" gives "abc"; a token without "=" is taken whole.
    std::string boundary = equals == std::string::npos ? boundaryToken : boundaryToken.substr(equals + 1);
    // A quoted boundary (boundary="...") means the text between the quotes.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    const std::string body = BytesToString(data.body);

    std::vector<size_t> positions;
    size_t searchFrom = 0;
    // Each position lies just behind a delimiter. The search stops at the closing delimiter that
    // is followed by "--", and the body's end closes the last stretch.
    while (true) {
        const size_t found = body.find(delimiter, searchFrom);
        if (found == std::string::npos)
            break;
        const size_t behind = found + delimiter.size();
        positions.push_back(behind);
        searchFrom = behind;
        if (body.compare(behind, 2, "--") == 0)
            break;
    }
    positions.push_back(body.size());

    for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const long long p = static_cast<long long>(positions[i]);
        const long long q = static_cast<long long>(positions[i + 1]);
        // The 2 is the CRLF before the next delimiter. Signed arithmetic makes short stretches
        // negative so they are skipped. Example with delimiter "--b" and body "--b\r\nX\r\n--b--":
        // the positions are 3, 11 and 13. The first part is 11-3-3-2 = 3 bytes, "\r\nX", and the
        // second stretch gives -3.
        const long long length = q - p - static_cast<long long>(delimiter.size()) - 2;
        if (length <= 0)
            continue;
        const std::string part = body.substr(static_cast<size_t>(p), static_cast<size_t>(length));

        std::string headerBlock;
        std::string partData;
        const size_t headerEnd = part.find("\r\n\r\n");
        // A part begins with the CRLF after its delimiter, so a header block found after offset 0
        // keeps that CRLF. A part without a blank line has no headers.
        if (headerEnd != std::string::npos && headerEnd > 0) {
            headerBlock = part.substr(0, headerEnd + 4);
            partData = part.substr(headerEnd + 4);
        } else {
            partData = part;
        }

        const size_t nameAt = headerBlock.find("name=\"");
        // A part without a name="..." header is dropped entirely, even as a form parameter.
        if (nameAt == std::string::npos)
            continue;
        const size_t nameStart = nameAt + 6;
        const size_t nameEnd = headerBlock.find('"', nameStart);
        const std::string name = headerBlock.substr(
            nameStart, nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart);

        std::string contentType = "application/octet-stream";
        // The header is searched case-sensitively with exactly one space, and the type ends at
        // ";", CR or LF.
        const size_t typeAt = headerBlock.find("Content-Type: ");
        if (typeAt != std::string::npos) {
            const size_t typeStart = typeAt + 14;
            const size_t typeEnd = headerBlock.find_first_of(";\r\n", typeStart);
            contentType = headerBlock.substr(
                typeStart, typeEnd == std::string::npos ? std::string::npos : typeEnd - typeStart);
            StrTrim(contentType);
        }

        // Multipart values are used as sent, and only forwarded headers are URL-decoded. For these
        // fields the last part wins.
        if (EqualsNoCase(name, "XMLRequest")) {
            data.xmlRequest = partData;
        } else if (EqualsNoCase(name, "RedirectUrl")) {
            data.redirectUrl = partData;
        } else if (EqualsNoCase(name, "StylesheetURL")) {
            data.stylesheetUrl = partData;
        } else if (EqualsNoCase(name, "DataURL")) {
            data.dataUrl = partData;
        } else if (EqualsNoCase(name, "PushInfobox")) {
            LogMessage("Tokenizer PushInfobox:");
            // Unlike the URL-encoded form, every PushInfobox part adds its pieces, and each piece
            // is logged.
            AppendPushInfoboxes(data, partData, true);
        } else if (StrEndsWithNoCase(name, "__")) {
            AddForwardedHeader(data, UrlDecode(partData));
        } else if (StrEndsWithNoCase(name, "_")) {
            const std::string parameter = name + "=" + partData;
            data.weitergabeParameter.push_back(parameter);
            LogMessage("WeitergabeParameter found: " + parameter);
        }

        // Every named part with data, including the fields above, is also kept as a form parameter
        // with its own content type. The first one under a name wins.
        if (!partData.empty())
            AddFormParameter(data, name, StringToBytes(partData), contentType);
    }
    return true;
}

bool RequestData::HeadIsUtf8(const std::string& text)
{
    // Plain ASCII (NUL included) always converts; only other bytes need the
    // full decoder.
    bool ascii = true;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // wxString::FromUTF8 gives an empty string for invalid UTF-8, so non-ASCII text passes only
    // when it decodes. An empty text counts as ASCII.
    return ascii || !wxString::FromUTF8(text.data(), text.size()).empty();
}

bool RequestData::ReadPostData()
{
    // The head is read as UTF-8 text; a head that is not valid UTF-8 reads as empty.
    std::string headText = head;
    // A head that is not valid UTF-8 is scanned as an empty text.
    if (!HeadIsUtf8(headText))
        headText.clear();

    std::string mediaType;
    std::string boundaryToken;
    if (isPost) {
        std::string headerValue;
        if (!ScanContentTypeHeader(headText, headerValue)) {
            errorCode = 2005;
            return false;
        }
        size_t start = 0;
        bool first = true;
        // The value is split at ";". The first piece is the media type, and a piece starting with
        // "boundary" (ignoring case) becomes the token, the last such piece winning. Example:
        // "multipart/form-data; boundary=xyz" gives "multipart/form-data" and "boundary=xyz".
        while (start <= headerValue.size()) {
            size_t end = headerValue.find(';', start);
            if (end == std::string::npos)
                end = headerValue.size();
            const std::string piece = TrimWhite(headerValue.substr(start, end - start));
            start = end + 1;
            if (first)
                mediaType = piece;
            first = false;
            if (StrStartsWithNoCase(piece, "boundary"))
                boundaryToken = piece;
        }
        mediaType = RemoveBlanks(mediaType);
        boundaryToken = RemoveBlanks(boundaryToken);
    } else {
        mediaType = "application/x-www-form-urlencoded";
    }

    // The whole media type must match, ignoring case; anything else ends with 2005.
    if (EqualsNoCase(mediaType, "application/x-www-form-urlencoded"))
        return ReadUrlEncodedParameters(*this);
    if (EqualsNoCase(mediaType, "multipart/form-data"))
        return TokenizeMultipart(*this, boundaryToken);
    LogError("Unbekannter Content Type");
    errorCode = 2005;
    return false;
}
