/*
 * Holds a process-wide list of URL patterns, read from an XML text by LoadText and checked by
 * IsAllowed. getHandle creates the single instance on first use, and Destroy deletes it so that
 * the next getHandle starts with an empty list. Each load appends to the patterns already held.
 */
#include "securityLayer/slcore/StylesheetWhitelist.h"

#include <cctype>

#include <rapidxml.hpp>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace {

// The pointer is returned by reference, so getHandle and Destroy share and reset the same static.
StylesheetWhitelist*& Instance()
{
    static StylesheetWhitelist* instance = nullptr;
    return instance;
}

// The first n bytes of a and b are equal, ignoring ASCII case.
bool PrefixEqualsNoCase(const std::string& a, const std::string& b, size_t n)
{
    // A string shorter than n can never match, which also keeps the loop inside both strings.
    if (a.size() < n || b.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

constexpr const char* kParseError = "Fehler beim parsen der Firewall Rule (ReadIdentificationChainFromMem)";

}  // namespace

StylesheetWhitelist* StylesheetWhitelist::getHandle()
{
    if (!Instance())
        Instance() = new StylesheetWhitelist();
    return Instance();
}

void StylesheetWhitelist::Destroy()
{
    delete Instance();
    Instance() = nullptr;
}

bool StylesheetWhitelist::Load(const std::string& filePath)
{
    // The path is stored before reading, so Path() names the file even when loading fails.
    path = filePath;
    return LoadText(ReadFileToString(filePath));
}

bool StylesheetWhitelist::LoadText(const std::string& text)
{
    // Skips a UTF-8 byte order mark. A text shorter than three bytes simply compares unequal.
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<char> buffer(text.begin() + static_cast<std::ptrdiff_t>(start), text.end());
    // rapidxml parses in place and needs a writable, zero-terminated buffer.
    buffer.push_back('\0');
    const std::string body(buffer.data(), buffer.size() - 1);
    // The parser recurses per level: a text nested deeper than a request may
    // be is refused before it is parsed.
    if (XmlNestingDepth(body, MAX_REQUEST_NESTING_DEPTH) > MAX_REQUEST_NESTING_DEPTH) {
        Logger::getHandle()->Error(kParseError);
        return false;
    }
    rapidxml::xml_document<char> doc;
    try {
        // A malformed text throws before any pattern is added by this call.
        doc.parse<rapidxml::parse_default>(buffer.data());
    } catch (const std::exception&) {
        Logger::getHandle()->Error(kParseError);
        return false;
    }
    rapidxml::xml_node<char>* root = nullptr;
    // Skips the declaration and comments, and takes the first element named exactly "stylesheet"
    // (case matters here).
    for (auto* node = doc.first_node(); node; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element &&
            std::string(node->name(), node->name_size()) == "stylesheet") {
            root = node;
            break;
        }
    }
    if (!root)
        return false;
    for (auto* entry = root->first_node(); entry; entry = entry->next_sibling()) {
        if (entry->type() != rapidxml::node_element || std::string(entry->name(), entry->name_size()) != "entry")
            continue;
        // Copies the value, because the node points into buffer, which is freed on return.
        if (rapidxml::xml_node<char>* first = entry->first_node())
            patterns.emplace_back(first->value(), first->value_size());
    }
    return true;
}

bool StylesheetWhitelist::IsAllowed(const std::string& url) const
{
    for (const std::string& pattern : patterns) {
        if (pattern.empty())
            continue;
        // A lone "*" compares in full (a prefix of nothing would allow all).
        if (pattern.back() == '*' && pattern.size() > 1) {
            if (PrefixEqualsNoCase(url, pattern, pattern.size() - 1))
                return true;
        } else if (url.size() == pattern.size() && PrefixEqualsNoCase(url, pattern, pattern.size())) {
            return true;
        }
    }
    return false;
}
