/*
 * Builds the parts of the viewer's own pages: "%s" substitution in translated texts, data:
 * addresses of base64 bytes, a fixed HTML frame with inline style, and a facts table of MIME type,
 * size and SHA-256. HtmlPage and FactsTable escape the texts they are given with XmlEscape, and
 * FactsTable takes its labels from TranslateText, so a translation without "%s" shows no size.
 * FactsTable calls Sha256Hex, so its hash cell is empty when the digest fails.
 */
#include "securityLayer/token/viewer/ViewerPages.h"

#include <openssl/evp.h>

#include <cstdio>

#include "libs/base64/Base64.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"

namespace secureviewer {

std::string Format(const std::string& format, const std::string& value)
{
    // Only the first "%s" counts: Format("%s of %s", "3") gives "3 of %s". A format without "%s"
    // comes back unchanged, and the value is dropped.
    const size_t at = format.find("%s");
    if (at == std::string::npos)
        return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

std::string FormatEach(const std::string& format, const std::vector<std::string>& values)
{
    std::string out;
    size_t from = 0;
    for (const std::string& value : values) {
        // The search resumes past the last replacement, so a value that itself holds "%s" is never
        // filled in. Values beyond the placeholders are dropped, and placeholders beyond the
        // values stay: FormatEach("%s/%s", {"1"}) gives "1/%s".
        const size_t at = format.find("%s", from);
        if (at == std::string::npos)
            break;
        out += format.substr(from, at - from) + value;
        from = at + 2;
    }
    return out + format.substr(from);
}

std::string DataUrl(const std::string& mimeType, const std::vector<unsigned char>& bytes)
{
    std::string base64;
    // Base64Encode writes its result into base64; the bytes may be empty, which gives
    // "data:type;base64,".
    Base64Encode(bytes, base64);
    return "data:" + mimeType + ";base64," + base64;
}

ShownPage HtmlPage(const std::string& title, const std::string& body)
{
    // The title is escaped for both the title element and the heading; body goes in as it is, so
    // it must already be markup.
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + XmlEscape(title) +
        "</title><style>"
        "body{font-family:sans-serif;margin:12px;background:#e8e8e8;color:#000}"
        "h1{font-size:1.2em}"
        ".page{margin:0 0 12px 0}"
        // A page's picture at the size it was drawn (its width and height
        // attributes), never shrunk below it: the view scrolls sideways.
        ".page img{display:block;background:#fff;border:1px solid #888}"
        ".facts{background:#fff;border:1px solid #888;padding:8px 12px}"
        ".facts td{padding:2px 12px 2px 0;vertical-align:top}"
        ".hash{font-family:monospace;word-break:break-all}"
        "</style></head><body><h1>" +
        XmlEscape(title) + "</h1>\n" + body + "</body></html>\n";
    return ShownPage{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
}

std::string FactsTable(const std::string& mimeType, const std::vector<unsigned char>& signedBytes)
{
    // An empty MIME type shows the translated text for an unknown type in its place.
    const std::string type = mimeType.empty() ? TranslateText("unbekannt") : mimeType;
    return "<table class=\"facts\">"
           "<tr><td>" + XmlEscape(TranslateText("MIME-Typ:")) + "</td><td>" + XmlEscape(type) + "</td></tr>"
           "<tr><td>" + XmlEscape(TranslateText("Größe:")) + "</td><td>" +
           XmlEscape(Format(TranslateText("%s Bytes"), std::to_string(signedBytes.size()))) + "</td></tr>"
           "<tr><td>SHA-256:</td><td class=\"hash\">" + Sha256Hex(signedBytes) + "</td></tr></table>\n";
}

std::string Sha256Hex(const std::vector<unsigned char>& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string rather than a partial one.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    std::string hex;
    char pair[3];
    // Each digest byte becomes two lower-case hex digits; pair holds two digits and the
    // terminator, and SHA-256's 32 bytes give 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace secureviewer
