#include "xmlsig/ContentCut.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <xercesc/dom/DOMMemoryManager.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "xmlsig/DomUtils.h"
#include "xmlsig/TransformData.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

constexpr char kPlaceholder = '*';
// The placeholder of a text of XML content: a character the scan finds
// nowhere else in the request's bytes.
constexpr char kTextPlaceholder = '\x7f';

bool BeginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The bytes a cut run may hold: the Base64 alphabet, '=', blank, tab and line feed.
struct RunBytes {
    bool allowed[256] = {};
    RunBytes()
    {
        for (const unsigned char c : std::string_view(
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\n"))
            allowed[c] = true;
    }
};

bool PlainRun(std::string_view run)
{
    static const RunBytes bytes;
    // Eight bytes at a time: a byte is out as soon as any is.
    const auto* p = reinterpret_cast<const unsigned char*>(run.data());
    const std::size_t n = run.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const bool ok = bytes.allowed[p[i]] & bytes.allowed[p[i + 1]] & bytes.allowed[p[i + 2]] &
                        bytes.allowed[p[i + 3]] & bytes.allowed[p[i + 4]] & bytes.allowed[p[i + 5]] &
                        bytes.allowed[p[i + 6]] & bytes.allowed[p[i + 7]];
        if (!ok)
            return false;
    }
    for (; i < n; ++i)
        if (!bytes.allowed[p[i]])
            return false;
    return true;
}

// Text of XML content that every writer writes as it stands: printable
// ASCII, tab and line feed, with '&' only as the start of "&amp;", "&lt;" or
// "&gt;", and no '<' or '>' (the run ends before any '<').
bool PlainEscapedRun(std::string_view run)
{
    const auto* p = reinterpret_cast<const unsigned char*>(run.data());
    const std::size_t n = run.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f && c != '&' && c != '>')
            continue;
        if (c == '\t' || c == '\n')
            continue;
        if (c != '&')
            return false;
        const std::string_view rest = run.substr(i);
        if (rest.substr(0, 5) == "&amp;")
            i += 4;
        else if (rest.substr(0, 4) == "&lt;" || rest.substr(0, 4) == "&gt;")
            i += 3;
        else
            return false;
    }
    return true;
}

// The local part of a qualified name.
std::string_view LocalPart(std::string_view name)
{
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether an element at depth (the document element 1) with this local name
// continues the path document element / DataObjectInfo / DataObject /
// Base64Content, read as the request's parser reads the names (by their start).
bool OnPath(std::size_t depth, std::string_view local)
{
    switch (depth) {
    case 1:
        return true;
    case 2:
        return BeginsWith(local, "DataObjectInfo");
    case 3:
        return BeginsWith(local, "DataObject");
    case 4:
        return BeginsWith(local, "Base64Content");
    default:
        return false;
    }
}

bool IsNameEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>'; }

}  // namespace

bool FindLargeContent(std::string_view request, ContentCuts& cuts)
{
    cuts.shortened.clear();
    cuts.runs.clear();
    const std::size_t n = request.size();
    if (n < kMinCutSize)
        return false;
    // Per open element: off the path, on it, an XMLContent on it, or an
    // element below such an XMLContent.
    enum State : unsigned char { kOff, kOn, kXmlHolder, kXmlInside };
    std::vector<State> open;
    // Text placeholders only where the request holds no byte like them.
    const bool textCuts = !std::memchr(request.data(), kTextPlaceholder, n);
    // Where the text of the last Base64Content start tag on the path begins.
    std::size_t contentStart = std::string_view::npos;
    bool any = false;
    std::size_t pos = 0;
    while (pos < n) {
        if (request[pos] != '<') {
            const void* lt = std::memchr(request.data() + pos, '<', n - pos);
            const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - request.data()) : n;
            if (pos == contentStart && end - pos >= kMinCutSize && end + 1 < n && request[end + 1] == '/' &&
                PlainRun(request.substr(pos, end - pos))) {
                cuts.runs.back() = {pos, end - pos};
                any = true;
            } else if (textCuts && !open.empty() && open.back() == kXmlInside && end - pos >= kMinCutSize &&
                       end < n && PlainEscapedRun(request.substr(pos, end - pos))) {
                cuts.texts.push_back({pos, end - pos});
                any = true;
            }
            pos = end;
            continue;
        }
        contentStart = std::string_view::npos;
        const std::string_view rest = request.substr(pos);
        std::size_t close;
        if (BeginsWith(rest, "<!--")) {
            close = rest.find("-->", 4);
            if (close == std::string_view::npos)
                return false;
            pos += close + 3;
        } else if (BeginsWith(rest, "<![CDATA[")) {
            close = rest.find("]]>", 9);
            if (close == std::string_view::npos)
                return false;
            pos += close + 3;
        } else if (BeginsWith(rest, "<?")) {
            close = rest.find("?>", 2);
            if (close == std::string_view::npos)
                return false;
            pos += close + 2;
        } else if (BeginsWith(rest, "<!")) {
            return false;  // a document type declaration: its entities and defaults are the parser's
        } else if (BeginsWith(rest, "</")) {
            close = rest.find('>', 2);
            if (close == std::string_view::npos || open.empty())
                return false;
            open.pop_back();
            pos += close + 1;
        } else {
            std::size_t i = 1;
            while (i < rest.size() && !IsNameEnd(rest[i]))
                ++i;
            const std::string_view name = rest.substr(1, i - 1);
            char quote = 0;
            for (; i < rest.size(); ++i) {
                const char c = rest[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (i >= rest.size())
                return false;
            const bool empty = rest[i - 1] == '/';
            const std::size_t depth = open.size() + 1;
            const State parent = open.empty() ? kOn : open.back();
            const bool onPath = parent == kOn && OnPath(depth, LocalPart(name));
            State state = onPath ? kOn : kOff;
            if (parent == kXmlHolder || parent == kXmlInside)
                state = kXmlInside;
            if (onPath && depth == 4) {
                cuts.runs.push_back({});
                if (!empty)
                    contentStart = pos + i + 1;
            } else if (parent == kOn && depth == 4 && BeginsWith(LocalPart(name), "XMLContent")) {
                state = kXmlHolder;
            }
            if (!empty)
                open.push_back(state);
            pos += i + 1;
        }
    }
    if (!any)
        return false;
    // Both kinds in the order of the text.
    std::vector<std::pair<ContentCuts::Run, char>> all;
    std::size_t cutBytes = 0;
    for (const auto& run : cuts.runs)
        if (run.size)
            all.emplace_back(run, kPlaceholder), cutBytes += run.size;
    for (const auto& run : cuts.texts)
        all.emplace_back(run, kTextPlaceholder), cutBytes += run.size;
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
    cuts.shortened.reserve(n - cutBytes + all.size());
    std::size_t from = 0;
    for (const auto& [run, placeholder] : all) {
        cuts.shortened.append(request.data() + from, run.offset - from);
        cuts.shortened += placeholder;
        from = run.offset + run.size;
    }
    cuts.shortened.append(request.data() + from, n - from);
    return true;
}

bool AttachCuts(DOMDocument* document, std::string_view request, const ContentCuts& cuts,
                std::vector<DOMNode*>& marked)
{
    marked.clear();
    DOMElement* root = document ? document->getDocumentElement() : nullptr;
    if (!root)
        return false;
    auto* memory = static_cast<DOMMemoryManager*>(document->getFeature(XMLUni::fgXercescInterfaceDOMMemoryManager, 0));
    if (!memory)
        return false;
    // The same elements the scan counted, in the same order.
    std::vector<DOMElement*> contents;
    std::vector<DOMElement*> holders;
    for (DOMElement* info = FirstChildElement(root); info; info = NextSiblingElement(info)) {
        if (!OnPath(2, LocalName(info)))
            continue;
        for (DOMElement* object = FirstChildElement(info); object; object = NextSiblingElement(object)) {
            if (!OnPath(3, LocalName(object)))
                continue;
            for (DOMElement* content = FirstChildElement(object); content; content = NextSiblingElement(content)) {
                const std::string local = LocalName(content);
                if (OnPath(4, local))
                    contents.push_back(content);
                else if (BeginsWith(local, "XMLContent"))
                    holders.push_back(content);
            }
        }
    }
    if (contents.size() != cuts.runs.size())
        return false;
    std::vector<DOMNode*> texts;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (!cuts.runs[i].size)
            continue;
        DOMNode* text = contents[i]->getFirstChild();
        if (!text || text->getNextSibling() || text->getNodeType() != DOMNode::TEXT_NODE)
            return false;
        const auto* data = static_cast<DOMText*>(text);
        if (data->getLength() != 1 || data->getData()[0] != kPlaceholder)
            return false;
        texts.push_back(text);
    }
    // The text placeholders, in document order: a text that holds the
    // placeholder's character and is not exactly it (or one too many) means
    // the tree is not what the scan saw.
    std::vector<DOMNode*> placeholders;
    bool odd = false;
    if (!cuts.texts.empty()) {
        for (DOMElement* holder : holders)
            WalkTree(static_cast<DOMNode*>(holder), [&](DOMNode* node, std::size_t) {
                if (node->getNodeType() != DOMNode::TEXT_NODE)
                    return true;
                const auto* text = static_cast<DOMText*>(node);
                const XMLCh* data = text->getData();
                const XMLSize_t length = text->getLength();
                if (length == 1 && data[0] == static_cast<XMLCh>(kTextPlaceholder)) {
                    placeholders.push_back(node);
                    return true;
                }
                for (XMLSize_t i = 0; i < length; ++i)
                    if (data[i] == static_cast<XMLCh>(kTextPlaceholder)) {
                        odd = true;
                        return false;
                    }
                return true;
            });
        if (odd || placeholders.size() != cuts.texts.size())
            return false;
    }
    // The bytes live in the document's memory: the parse's memory manager
    // counts them, and they go with the document.
    const auto keep = [&](DOMNode* node, const ContentCuts::Run& run, bool escaped) {
        auto* cut = static_cast<CutText*>(memory->allocate(sizeof(CutText) + run.size));
        char* bytes = reinterpret_cast<char*>(cut + 1);
        std::memcpy(bytes, request.data() + run.offset, run.size);
        cut->data = bytes;
        cut->size = run.size;
        cut->escaped = escaped;
        node->setUserData(kCutKey, cut, nullptr);
        marked.push_back(node);
    };
    std::size_t k = 0;
    for (const auto& run : cuts.runs)
        if (run.size)
            keep(texts[k++], run, false);
    for (std::size_t i = 0; i < cuts.texts.size(); ++i)
        keep(placeholders[i], cuts.texts[i], true);
    return true;
}

void MaterializeCut(DOMNode* node)
{
    const CutText* cut = CutTextOf(node);
    if (!cut)
        return;
    const std::u16string text = ToUtf16(CutValue(*cut));
    node->setUserData(kCutKey, nullptr, nullptr);
    static_cast<DOMText*>(node)->setData(text.c_str());
}

}  // namespace Filigree
