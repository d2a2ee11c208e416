// A text node whose text was kept out of the parsed tree (see ContentCut.h):
// what the readers that know it need, without the cut itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <xercesc/dom/DOMNode.hpp>

namespace Filigree {

// The text a placeholder node stands for, as it stood in the request. Base64
// content: Base64 characters, blanks, tabs and line feeds only. Text of XML
// content (escaped): printable ASCII, tabs and line feeds, with "&amp;",
// "&lt;" and "&gt;" as its only references and no other '&', '<' or '>'.
// Either way the bytes are what the serialiser and the canonical form write
// for the node (no carriage return the parser would normalise).
struct CutText {
    const char* data;
    std::size_t size;
    bool escaped;  // holds references: its value is the text with them read
};

// The key of a cut text in its node's user data.
inline constexpr const XMLCh* kCutKey = u"filigree-cut";

// The text node's cut text, or null for any other node.
inline const CutText* CutTextOf(const xercesc::DOMNode* node)
{
    if (!node || node->getNodeType() != xercesc::DOMNode::TEXT_NODE)
        return nullptr;
    return static_cast<const CutText*>(node->getUserData(kCutKey));
}

// The value of a cut text: its bytes with the references read.
inline std::string CutValue(const CutText& cut)
{
    if (!cut.escaped)
        return std::string(cut.data, cut.size);
    std::string value;
    value.reserve(cut.size);
    const std::string_view bytes(cut.data, cut.size);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '&') {
            value += bytes[i];
        } else if (bytes.substr(i, 5) == "&amp;") {
            value += '&';
            i += 4;
        } else {
            value += bytes[i + 1] == 'l' ? '<' : '>';
            i += 3;
        }
    }
    return value;
}

}  // namespace Filigree
