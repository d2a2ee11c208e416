/*
 * Decides whether a doctype names one of a fixed list of W3C identifiers, and rewrites an XHTML
 * text's named character references as numbered ones when its doctype allows it.
 * XmlDoctypePublicId finds the declaration before the root element, stepping over whatever
 * htmltags::PastTaglessMarkup passes, and reports an internal subset through
 * htmltags::SkipDoctypeDeclaration. WithXhtmlEntitiesNumbered calls it first and changes nothing
 * unless the public identifier is non-empty, listed and without a subset; only then are names
 * looked up with XhtmlEntityCodePoint.
 */
#include "libs/common/KnownDoctypes.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "libs/common/HtmlTags.h"
#include "libs/common/XhtmlEntities.h"

namespace {

// Compared byte for byte, case kept; public and system identifiers share one list, so either kind
// is accepted in either slot.
const char* const KNOWN_DOCTYPE_IDS[] = {
    "-//W3C//DTD HTML 4.01//EN",
    "-//W3C//DTD HTML 4.01 Transitional//EN",
    "-//W3C//DTD HTML 4.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.0 Strict//EN",
    "-//W3C//DTD XHTML 1.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.1//EN",
    "http://www.w3.org/TR/html4/strict.dtd",
    "http://www.w3.org/TR/html4/loose.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd",
    "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd",
};

}  // namespace

bool IsKnownDoctypeId(const std::string& id)
{
    // An empty id counts as known, so a doctype without a system identifier, or with neither,
    // passes this check.
    return id.empty() || std::find(std::begin(KNOWN_DOCTYPE_IDS), std::end(KNOWN_DOCTYPE_IDS), id) !=
                             std::end(KNOWN_DOCTYPE_IDS);
}

bool IsKnownDoctype(const std::string& name, const std::string& publicId, const std::string& systemId)
{
    // The element name is compared with case: "HTML" is refused.
    return name == "html" && IsKnownDoctypeId(publicId) && IsKnownDoctypeId(systemId);
}

namespace {
bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string XmlDoctypePublicId(const std::string& text, bool* hasSubset)
{
    if (hasSubset != nullptr)
        *hasSubset = false;
    // Only the first '<' that PastTaglessMarkup does not step over decides; when that helper
    // returns a position past i, the search resumes there.
    for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i)) {
        if (const size_t past = htmltags::PastTaglessMarkup(text, i); past != i) {
            i = past;
            continue;
        }
        if (text.compare(i, 9, "<!DOCTYPE") != 0)
            return std::string();  // the root element, or no doctype
        // Called for its report through hasSubset only; its returned position is not used, since
        // the identifier is read below from i + 9.
        htmltags::SkipDoctypeDeclaration(text, i + 2, hasSubset);
        // <!DOCTYPE name PUBLIC "id" ...
        size_t k = i + 9;
        while (k < text.size() && IsXmlSpace(text[k]))
            ++k;
        // Skips the root element name, stopping early at '>' or '[' for a declaration that names
        // no identifier.
        while (k < text.size() && !IsXmlSpace(text[k]) && text[k] != '>' && text[k] != '[')
            ++k;
        while (k < text.size() && IsXmlSpace(text[k]))
            ++k;
        // "PUBLIC" is matched with case; a declaration with SYSTEM only yields "".
        if (text.compare(k, 6, "PUBLIC") != 0)
            return std::string();
        k += 6;
        while (k < text.size() && IsXmlSpace(text[k]))
            ++k;
        if (k >= text.size() || (text[k] != '"' && text[k] != '\''))
            return std::string();
        // The closing quote must be the same character as the opening one, so a single-quoted
        // identifier may hold double quotes; without a closing quote "" is returned.
        const size_t end = text.find(text[k], k + 1);
        return end == std::string::npos ? std::string() : text.substr(k + 1, end - k - 1);
    }
    return std::string();
}

std::string WithXhtmlEntitiesNumbered(const std::string& text)
{
    bool subset = false;
    const std::string publicId = XmlDoctypePublicId(text, &subset);
    if (publicId.empty() || subset || !IsKnownDoctypeId(publicId))
        return text;
    std::string out;
    size_t copied = 0;
    // copied marks the first byte of text not yet moved to out; each replacement first appends the
    // stretch before its '&'.
    for (size_t i = 0; i < text.size();) {
        if (const size_t past = htmltags::PastTaglessMarkup(text, i); past != i) {
            i = std::min(past, text.size());
        } else if (text.compare(i, 2, "<!") == 0) {
            // A declaration, the doctype included, is skipped whole and clamped to the text end,
            // so references inside it stay as written.
            i = std::min(htmltags::SkipDoctypeDeclaration(text, i + 2), text.size());
        } else if (text[i] == '&') {
            size_t k = i + 1;
            while (k < text.size() && std::isalnum(static_cast<unsigned char>(text[k])))
                ++k;
            const std::string name = text.substr(i + 1, k - i - 1);
            // A name is looked up only when ';' directly follows its letters and digits; "&copy"
            // without ';' stays as it is.
            const unsigned codePoint = k < text.size() && text[k] == ';' ? XhtmlEntityCodePoint(name) : 0;
            // XML's own five are read by every parser.
            if (codePoint != 0 && name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos") {
                out.append(text, copied, i - copied);
                // The code point is written in decimal: a name whose code point is 233 becomes
                // "&#233;".
                out += "&#" + std::to_string(codePoint) + ";";
                copied = k + 1;
            }
            // Scanning resumes at the byte after the name, so a kept reference's ';' is passed as
            // an ordinary byte.
            i = k;
        } else {
            ++i;
        }
    }
    // No reference was rewritten, so the input is returned unchanged.
    if (copied == 0)
        return text;
    out.append(text, copied, std::string::npos);
    return out;
}
