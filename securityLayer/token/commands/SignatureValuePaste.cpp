// The paste of the card's signature value into the library's response.
#include "securityLayer/token/commands/SignatureValuePaste.h"

#include <cctype>

#include "libs/logging/LibLogging.h"

namespace Quillon {

namespace {

// The end of the markup construct starting at position (a comment, CDATA
// section or processing instruction), or npos when it is none of them.
size_t SkipNonElement(const std::string& text, size_t position)
{
    auto skipTo = [&](const char* start, const char* end) -> size_t {
        if (text.compare(position, std::char_traits<char>::length(start), start) != 0)
            return std::string::npos;
        const size_t found = text.find(end, position + std::char_traits<char>::length(start));
        return found == std::string::npos ? text.size() : found + std::char_traits<char>::length(end);
    };
    size_t end = skipTo("<!--", "-->");
    if (end == std::string::npos)
        end = skipTo("<![CDATA[", "]]>");
    if (end == std::string::npos)
        end = skipTo("<?", "?>");
    if (end == std::string::npos)
        end = skipTo("<!", ">");
    return end;
}

// The value of attribute name in the start tag text, or false.
bool TagAttribute(const std::string& tag, const std::string& name, std::string& value)
{
    size_t position = 0;
    while ((position = tag.find(name, position)) != std::string::npos) {
        const bool boundary = position > 0 && std::isspace(static_cast<unsigned char>(tag[position - 1]));
        size_t i = position + name.size();
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i])))
            ++i;
        if (boundary && i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i])))
                ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                const size_t close = tag.find(tag[i], i + 1);
                if (close == std::string::npos)
                    return false;
                value = tag.substr(i + 1, close - i - 1);
                return true;
            }
        }
        position += name.size();
    }
    return false;
}

}  // namespace

bool PasteSignatureValue(std::string& response, const std::string& id, const std::string& valueBase64, bool keepId)
{
    static const std::string kOpen = "<dsig:SignatureValue";
    static const std::string kClose = "</dsig:SignatureValue>";
    Logger* log = Logger::getHandle();
    size_t position = 0;
    while ((position = response.find('<', position)) != std::string::npos) {
        const size_t skipped = SkipNonElement(response, position);
        if (skipped != std::string::npos) {
            position = skipped;
            continue;
        }
        const size_t after = position + kOpen.size();
        if (response.compare(position, kOpen.size(), kOpen) != 0 || after >= response.size() ||
            !(std::isspace(static_cast<unsigned char>(response[after])) || response[after] == '>' ||
              response[after] == '/')) {
            ++position;
            continue;
        }
        const size_t tagEnd = response.find('>', position);
        const bool empty = tagEnd != std::string::npos && response[tagEnd - 1] == '/';
        const size_t tagStop = tagEnd == std::string::npos ? response.size() : (empty ? tagEnd - 1 : tagEnd);
        std::string tag = response.substr(position, tagStop - position);
        std::string value;
        if (!TagAttribute(tag, "Id", value) || value != id) {
            if (tagEnd == std::string::npos)
                break;
            position = tagEnd + 1;
            continue;
        }
        // The element carrying the Id: markup must follow its start tag.
        if (tagEnd == std::string::npos || response.find('<', tagEnd + 1) == std::string::npos) {
            log->Error("AddSignature: SignatureValueId -> next element not found");
            return false;
        }
        size_t rest = tagEnd + 1;
        if (!empty) {
            // Only an empty element is filled: its end tag must follow directly.
            if (response.compare(rest, kClose.size(), kClose) != 0)
                break;
            rest += kClose.size();
        }
        while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back())))
            tag.pop_back();
        const std::string start = keepId ? tag : kOpen;
        // In place: the document around the value is not copied.
        response.replace(position, rest - position, start + ">" + valueBase64 + kClose);
        return true;
    }
    log->Error("error find signatureId");
    return false;
}

}  // namespace Quillon
