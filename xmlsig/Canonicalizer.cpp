// Canonical XML 1.0 and exclusive canonicalisation through the XML security
// library's canonicaliser (XSECC14n20010315), for a whole document, a subtree
// or an explicit node-set handed over as its XPath node list. Canonical XML
// 1.0 of a whole document or subtree is written by SubtreeWriter, one walk of
// the DOM with its own stack of bindings in scope.
//
// Node-sets handed to the canonicaliser follow one data model: an element in
// the node-set has all its namespace nodes in it. The canonicaliser
// represents a namespace node by the attribute that declares it, so every
// declaration attribute of the document goes into its node list; on elements
// outside the node-set they are never rendered, only consulted for what is in
// scope. Node-sets whose namespace nodes were chosen one by one (an XPath
// transform) are written by CanonicalizeNodeSet at the end of this file.
//
// Namespace declarations are corrected around the canonicaliser where it
// does not decide them from the nearest output ancestor as the
// recommendations ask:
// - the empty default declaration xmlns="" (all modes): it looks at the
//   nearest ancestor that declares a default namespace, so it repeats
//   xmlns="" below an element that already undeclared the default namespace
//   (exclusive mode) and leaves it out below an excluded element that
//   undeclared it (node-sets); after an element's own xmlns="" followed by
//   an attribute it writes the one it makes up as well;
// - prefix declarations in node-sets (Canonical XML 1.0): it looks at the
//   nearest output ancestor that declares the prefix itself, so across
//   excluded elements that rebind a prefix it repeats a declaration already
//   in force or leaves out a needed one.
// The wrapper decides these declarations from the DOM and the node-set, as
// each start tag is produced, and drops or adds exactly those tokens; the
// canonicaliser writes the rest of the tags. Exclusive canonical forms of
// node-sets with a PrefixList are written by the library's own writer: the
// canonicaliser declares a listed prefix again where an element redeclares
// it with the value its output ancestor rendered, once that ancestor's start
// tag held an attribute.
//
// Text, comments and processing instructions are written by the wrapper in
// one pass that looks at the work budget (AppendEscaped): the canonicaliser
// escapes a value in one piece, in time growing with the square of its
// length. For the same reason a document with an attribute value longer than
// a slice within reach is written by the library's own writer instead.
#include "xmlsig/Canonicalizer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECXPathNodeList.hpp>
#include <xercesc/util/XMLException.hpp>

#include "libs/workbudget/WorkBudget.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/CutText.h"
#include "xmlsig/PlainText.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

// Appends to out, the growth of its storage charged to budget before it is
// taken.
void AppendCharged(std::vector<unsigned char>& out, const void* data, std::size_t length, WorkBudget::Budget& budget)
{
    const std::size_t needed = out.size() + length;
    if (needed > out.capacity()) {
        const std::size_t grown = std::max(needed, out.capacity() * 2);
        budget.Charge(grown - out.capacity());
        out.reserve(grown);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

// What a text, attribute value or comment turns into in canonical form.
enum class Escape { kNone, kText, kAttribute };

// UTF-16 units escaped between two looks at the budget.
constexpr std::size_t kSlice = 64 * 1024;

// Appends text as UTF-8, escaped for its place in canonical form, in one pass:
// written through a small buffer into out (whose growth is charged), the
// value counted as a step of the budget and the budget looked at every slice
// past the first, so a value of any size costs time in proportion to its
// length and stops with a spent budget. An unpaired surrogate becomes U+FFFD.
void AppendEscaped(std::vector<unsigned char>& out, const XMLCh* text, std::size_t length, Escape escape,
                   WorkBudget::Budget& budget)
{
    unsigned char chunk[16 * 1024];
    std::size_t fill = 0;
    auto put = [&](std::string_view s) {
        std::memcpy(chunk + fill, s.data(), s.size());
        fill += s.size();
    };
    // A short value costs a step: the clocks are looked at now and then
    // (a look is a system call); a long one looks at them every slice.
    budget.Tick();
    std::size_t sliceEnd = kSlice;
    for (std::size_t i = 0; i < length; ++i) {
        if (i >= sliceEnd) {
            budget.Check();
            sliceEnd = i + kSlice;
        }
        if (fill + 16 > sizeof chunk) {
            AppendCharged(out, chunk, fill, budget);
            fill = 0;
        }
        if (i + kTextGroup <= length) {
            NarrowUnits narrow;
            const unsigned plain = PlainPrefix(text + i, narrow);
            std::memcpy(chunk + fill, &narrow, sizeof narrow);
            fill += plain;
            i += plain;
            if (plain == kTextGroup) {
                --i;  // the loop steps past the group
                continue;
            }
        }
        char32_t c = text[i];
        if (c < 0x80) {
            std::string_view entity;
            if (escape != Escape::kNone) {
                const bool attribute = escape == Escape::kAttribute;
                switch (c) {
                case '&': entity = "&amp;"; break;
                case '<': entity = "&lt;"; break;
                case '\r': entity = "&#xD;"; break;
                case '>': entity = attribute ? "" : "&gt;"; break;
                case '"': entity = attribute ? "&quot;" : ""; break;
                case '\t': entity = attribute ? "&#x9;" : ""; break;
                case '\n': entity = attribute ? "&#xA;" : ""; break;
                default: break;
                }
            }
            if (entity.empty())
                chunk[fill++] = static_cast<unsigned char>(c);
            else
                put(entity);
        } else if (c < 0x800) {
            chunk[fill++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            chunk[fill++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
                chunk[fill++] = static_cast<unsigned char>(0xF0 | (c >> 18));
                chunk[fill++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
                chunk[fill++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                chunk[fill++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                continue;
            }
            if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            chunk[fill++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            chunk[fill++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            chunk[fill++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    AppendCharged(out, chunk, fill, budget);
}

void AppendEscaped(std::vector<unsigned char>& out, const XMLCh* text, Escape escape, WorkBudget::Budget& budget)
{
    if (text)
        AppendEscaped(out, text, std::char_traits<char16_t>::length(text), escape, budget);
}

void AppendText(std::vector<unsigned char>& out, std::string_view text, WorkBudget::Budget& budget)
{
    AppendCharged(out, text.data(), text.size(), budget);
}

// Appends the canonical form of a text, CDATA, comment or processing
// instruction node; newlineBefore/After: the line break that separates a
// comment or processing instruction at the top of the document from the
// document element.
void AppendLeaf(const DOMNode* node, std::vector<unsigned char>& out, WorkBudget::Budget& budget,
                bool newlineBefore = false, bool newlineAfter = false)
{
    const XMLCh* value = node->getNodeValue();
    switch (node->getNodeType()) {
    case DOMNode::TEXT_NODE:
    case DOMNode::CDATA_SECTION_NODE:
        // A cut text's bytes are its canonical form: nothing in them is
        // escaped otherwise.
        if (const CutText* cut = CutTextOf(node)) {
            AppendText(out, std::string_view(cut->data, cut->size), budget);
            return;
        }
        if (value)
            AppendEscaped(out, value, static_cast<const DOMCharacterData*>(node)->getLength(), Escape::kText, budget);
        return;
    case DOMNode::COMMENT_NODE:
        AppendText(out, newlineBefore ? "\n<!--" : "<!--", budget);
        AppendEscaped(out, value, Escape::kNone, budget);
        AppendText(out, newlineAfter ? "-->\n" : "-->", budget);
        return;
    case DOMNode::PROCESSING_INSTRUCTION_NODE:
        AppendText(out, newlineBefore ? "\n<?" : "<?", budget);
        AppendEscaped(out, node->getNodeName(), Escape::kNone, budget);
        if (value && *value) {
            AppendText(out, " ", budget);
            AppendEscaped(out, value, Escape::kNone, budget);
        }
        AppendText(out, newlineAfter ? "?>\n" : "?>", budget);
        return;
    default:
        return;
    }
}

bool IsLeaf(const DOMNode* node)
{
    const auto type = node->getNodeType();
    return type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE || type == DOMNode::COMMENT_NODE ||
           type == DOMNode::PROCESSING_INSTRUCTION_NODE;
}

constexpr std::string_view kEmptyDefault = " xmlns=\"\"";

bool IsElement(const DOMNode* node) { return node && node->getNodeType() == DOMNode::ELEMENT_NODE; }

bool IsNamespaceDeclaration(const DOMNode* attribute)
{
    const XMLCh* name = attribute->getNodeName();
    static const XMLCh xmlns[] = u"xmlns";
    return name && XMLString::startsWith(name, xmlns) && (name[5] == 0 || name[5] == u':');
}

// Adds to attributes the xml: attributes of ancestor and the elements above
// it, the nearest of each name, where attributes hold none of that name: an
// element whose parent is not output carries them as its own.
void JoinInheritedXmlAttributes(const DOMNode* ancestor, std::vector<const DOMNode*>& attributes)
{
    static const XMLCh xmlNs[] = u"http://www.w3.org/XML/1998/namespace";
    for (const DOMNode* e = ancestor; IsElement(e); e = e->getParentNode()) {
        DOMNamedNodeMap* map = e->getAttributes();
        for (XMLSize_t i = 0; map && i < map->getLength(); ++i) {
            const DOMNode* a = map->item(i);
            if (!XMLString::equals(a->getNamespaceURI(), xmlNs))
                continue;
            bool known = false;
            for (const DOMNode* b : attributes)
                known = known || (XMLString::equals(b->getNamespaceURI(), xmlNs) &&
                                  XMLString::equals(b->getLocalName(), a->getLocalName()));
            if (!known)
                attributes.push_back(a);
        }
    }
}

// A null node stands for the declaration the canonicaliser makes up itself.
bool IsEmptyDefault(const DOMNode* node)
{
    if (!node)
        return true;
    if (node->getNodeType() != DOMNode::ATTRIBUTE_NODE || !XMLString::equals(node->getNodeName(), u"xmlns"))
        return false;
    const XMLCh* value = node->getNodeValue();
    return !value || !*value;
}

std::u16string DeclaredPrefix(const DOMNode* declaration)
{
    const XMLCh* name = declaration->getNodeName();
    return name[5] == u':' ? std::u16string(name + 6) : std::u16string();
}

// A namespace URI as an attribute value in canonical form.
std::string EscapeAttribute(const std::u16string& value)
{
    std::string out;
    for (char c : ToUtf8(value.c_str())) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

bool HasPrefix(const DOMNode* element)
{
    const XMLCh* prefix = element->getPrefix();
    return prefix && *prefix;
}

bool ListsDefault(const std::string& prefixList)
{
    std::size_t i = 0;
    while (i < prefixList.size()) {
        while (i < prefixList.size() && std::strchr(" \t\r\n", prefixList[i]))
            ++i;
        std::size_t j = i;
        while (j < prefixList.size() && !std::strchr(" \t\r\n", prefixList[j]))
            ++j;
        if (prefixList.compare(i, j - i, "#default") == 0 && j > i)
            return true;
        i = j;
    }
    return false;
}

class Canonicaliser : public XSECC14n20010315 {
public:
    // start: the subtree apex, or null for the whole document or a node-set.
    Canonicaliser(DOMDocument* document, DOMNode* start, const NodeSelection* selection, bool exclusive,
                  bool exclusiveDefault, bool comments, WorkBudget::Budget& budget)
        : XSECC14n20010315(document, start ? start : document),
          budget_(budget),
          selection_(selection),
          apexParent_(start ? start->getParentNode() : nullptr),
          exclusiveDefault_(exclusiveDefault),
          checkPrefixes_(selection && !exclusive),
          comments_(comments)
    {
        setCommentsProcessing(comments);
    }

    // Appends the whole canonical form to out.
    void Write(std::vector<unsigned char>& out)
    {
        out_ = &out;
        while (!m_allNodesDone) {
            processNextNode();
            if (m_bufferLength > m_bufferPoint)
                AppendCharged(out, m_buffer.rawBuffer() + m_bufferPoint, m_bufferLength - m_bufferPoint, budget_);
            m_bufferPoint = m_bufferLength;
        }
        out_ = nullptr;
    }

protected:
    XMLSize_t processNextNode() override
    {
        budget_.Tick();
        if (!m_allNodesDone && mp_nextNode && IsLeaf(mp_nextNode)) {
            WriteLeaf();
            return m_bufferLength;
        }
        const DOMNode* node = mp_nextNode;
        const bool element = IsElement(node) && (open_.empty() || open_.back() != node);
        Step();
        if (checkPrefixes_ && !m_allNodesDone)
            CollectStartTag(node, element);
        return m_bufferLength;
    }

private:
    // Text, comments and processing instructions are written here, in one
    // pass that looks at the budget (the canonicaliser would escape a text
    // in one piece, in time growing with the square of its length). The
    // canonicaliser then steps over a stand-in that it writes nothing for (a
    // document type node), which leaves its walk where the node itself would
    // have: at the node's next sibling or, for the last child, back at its
    // parent.
    void WriteLeaf()
    {
        DOMNode* leaf = mp_nextNode;
        if (InNodeSet(leaf) && (leaf->getNodeType() != DOMNode::COMMENT_NODE || comments_)) {
            const bool top = leaf->getParentNode() == mp_doc;
            AppendLeaf(leaf, *out_, budget_, top && rootDone_, top && !rootDone_);
        }
        if (!standIns_)
            standIns_ = std::make_unique<StandIns>();
        DOMNode* sibling = leaf->getNextSibling();
        mp_nextNode = sibling ? standIns_->withSibling : standIns_->last;
        XSECC14n20010315::processNextNode();
        mp_nextNode = sibling ? sibling : leaf->getParentNode();
        m_bufferLength = m_bufferPoint = 0;
    }

    // Two document type nodes in a document of their own: the first with a
    // next sibling, the second without.
    struct StandIns {
        StandIns()
        {
            static const XMLCh core[] = u"Core";
            DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(core);
            DOMDocumentType* type = implementation->createDocumentType(u"s", nullptr, nullptr);
            document = implementation->createDocument(nullptr, u"s", type);
            withSibling = document->getDoctype();
            last = document->createDocumentType(u"t");
        }
        ~StandIns() { document->release(); }
        StandIns(const StandIns&) = delete;
        StandIns& operator=(const StandIns&) = delete;

        DOMDocument* document;
        DOMNode* withSibling;
        DOMNode* last;
    };

    void Step()
    {
        DOMNode* node = mp_nextNode;
        if (m_allNodesDone) {
            XSECC14n20010315::processNextNode();
            return;
        }

        if (!IsElement(node)) {
            XSECC14n20010315::processNextNode();
            if (emptyDefaultsKept_ >= 0 && IsEmptyDefault(node)) {
                // An xmlns="" of the element just opened: the canonicaliser
                // may write one the element does not want, and after the
                // element's own undeclaration it may write the one it makes
                // up as well.
                if (emptyDefaultsKept_ > 0) {
                    --emptyDefaultsKept_;
                } else {
                    std::string_view text(m_buffer.rawCharBuffer(), m_bufferLength);
                    if (text.substr(0, kEmptyDefault.size()) == kEmptyDefault)
                        Replace(std::string(text.substr(kEmptyDefault.size())));
                }
            }
            return;
        }
        if (!open_.empty() && open_.back() == node) {
            open_.pop_back();  // the end tag
            rootDone_ = rootDone_ || node->getParentNode() == mp_doc;
            XSECC14n20010315::processNextNode();
            return;
        }

        open_.push_back(node);
        XSECC14n20010315::processNextNode();
        emptyDefaultsKept_ = -1;
        if (!InNodeSet(node))
            return;
        // xmlns="" sorts first: when the canonicaliser renders one, it is the
        // next thing it writes, either the element's own declaration or one
        // it makes up (a null node).
        const bool emitted = mp_nextNode != node && IsEmptyDefault(mp_nextNode);
        const bool wanted = WantsEmptyDefault(node);
        emptyDefaultsKept_ = emitted && wanted ? 1 : 0;
        if (wanted && !emitted) {
            // Right after the element name: xmlns="" sorts before every other
            // declaration and attribute.
            std::string text(m_buffer.rawCharBuffer(), m_bufferLength);
            const std::size_t at = !text.empty() && text.back() == '>' ? text.size() - 1 : text.size();
            text.insert(at, kEmptyDefault);
            Replace(text);
        }
    }

    // Node-sets, Canonical XML 1.0: the canonicaliser decides a prefix's
    // declaration from the nearest output ancestor that declares that prefix
    // itself, not from the namespaces in scope at the nearest output
    // ancestor. Across excluded elements that rebind a prefix it then
    // repeats a declaration already in force or leaves out one that is
    // needed. The start tag of each output element is held back until it is
    // complete; redundant prefix declarations are left out and missing ones
    // added in their sorted place.
    void CollectStartTag(const DOMNode* node, bool elementStart)
    {
        if (elementStart) {
            if (!InNodeSet(node))
                return;
            const bool complete = !AttributeComes();
            tag_ = node;
            head_.assign(m_buffer.rawCharBuffer(), m_bufferLength);
            declarations_.clear();
            attributes_.clear();
            if (complete) {
                if (!head_.empty() && head_.back() == '>')
                    head_.pop_back();
                FinishStartTag();
            } else {
                Replace({});
            }
            return;
        }
        if (!tag_ || (node && node->getNodeType() != DOMNode::ATTRIBUTE_NODE))
            return;
        std::string piece(m_buffer.rawCharBuffer(), m_bufferLength);
        const bool last = !AttributeComes();
        if (last && !piece.empty() && piece.back() == '>')
            piece.pop_back();
        if (!node) {
            if (!piece.empty())
                declarations_.emplace_back(std::u16string(), piece);
        } else if (IsNamespaceDeclaration(node)) {
            const std::u16string prefix = DeclaredPrefix(node);
            if (prefix.empty() || !Redundant(prefix, node->getNodeValue()))
                declarations_.emplace_back(prefix, piece);
        } else {
            attributes_ += piece;
        }
        if (last)
            FinishStartTag();
        else
            Replace({});
    }

    // The canonicaliser writes an attribute next (a null node is the xmlns=""
    // it makes up, which only ever comes first).
    bool AttributeComes() const { return !mp_nextNode || mp_nextNode->getNodeType() == DOMNode::ATTRIBUTE_NODE; }

    void FinishStartTag()
    {
        // Prefixes bound at the element whose declaration is needed. When the
        // parent is written too, every binding the element inherits is in
        // force there already: only its own declarations can be needed.
        const DOMNode* parent = tag_->getParentNode();
        const bool parentWritten = IsElement(parent) && parent != apexParent_ && InNodeSet(parent);
        std::map<std::u16string, std::u16string> scope;
        for (const DOMNode* e = tag_; IsElement(e) && (e == tag_ || !parentWritten); e = e->getParentNode()) {
            DOMNamedNodeMap* attributes = e->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                const DOMNode* a = attributes->item(i);
                if (IsNamespaceDeclaration(a) && !DeclaredPrefix(a).empty())
                    scope.emplace(DeclaredPrefix(a), a->getNodeValue() ? a->getNodeValue() : u"");
            }
        }
        for (const auto& [prefix, uri] : scope) {
            if (uri.empty() || prefix == u"xml" || Redundant(prefix, uri.c_str()))
                continue;
            bool present = false;
            for (const auto& d : declarations_)
                present = present || d.first == prefix;
            if (!present)
                declarations_.emplace_back(prefix, " xmlns:" + ToUtf8(prefix.c_str()) + "=\"" + EscapeAttribute(uri) + "\"");
        }
        std::stable_sort(declarations_.begin(), declarations_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text = head_;
        for (const auto& d : declarations_)
            text += d.second;
        text += attributes_;
        text += '>';
        Replace(text);
        tag_ = nullptr;
    }

    // The nearest output ancestor of the element being written has prefix
    // bound to uri already.
    bool Redundant(const std::u16string& prefix, const XMLCh* uri) const
    {
        for (const DOMNode* a = tag_->getParentNode(); IsElement(a) && a != apexParent_; a = a->getParentNode()) {
            if (!InNodeSet(a))
                continue;
            const std::u16string name = u"xmlns:" + prefix;
            for (const DOMNode* e = a; IsElement(e); e = e->getParentNode()) {
                DOMNamedNodeMap* attributes = e->getAttributes();
                const DOMNode* d = attributes ? attributes->getNamedItem(name.c_str()) : nullptr;
                if (d)
                    return XMLString::equals(d->getNodeValue(), uri);
            }
            return false;
        }
        return false;
    }

    bool InNodeSet(const DOMNode* node) const { return !selection_ || selection_->count(node) != 0; }

    // xmlns="" belongs on element when no default namespace is in scope there
    // and the nearest output ancestor (in exclusive mode: that visibly uses
    // the default namespace, i.e. has no prefix) has one.
    bool WantsEmptyDefault(const DOMNode* element)
    {
        if (exclusiveDefault_ && HasPrefix(element))
            return false;
        if (DefaultInScope(element))
            return false;
        for (const DOMNode* a = element->getParentNode(); IsElement(a) && a != apexParent_; a = a->getParentNode()) {
            if (!InNodeSet(a) || (exclusiveDefault_ && HasPrefix(a)))
                continue;
            return DefaultInScope(a);
        }
        return false;
    }

    // Whether a default namespace is in scope at element (from the DOM),
    // remembered per element: elements come in document order, so the
    // answer for an element without a declaration of its own is its
    // parent's, known already.
    bool DefaultInScope(const DOMNode* element)
    {
        std::vector<const DOMNode*> chain;
        bool inScope = false;
        for (const DOMNode* e = element; IsElement(e); e = e->getParentNode()) {
            auto known = defaultInScope_.find(e);
            if (known != defaultInScope_.end()) {
                inScope = known->second;
                break;
            }
            chain.push_back(e);
            DOMNamedNodeMap* attributes = e->getAttributes();
            const DOMNode* declaration = attributes ? attributes->getNamedItem(u"xmlns") : nullptr;
            if (declaration) {
                const XMLCh* value = declaration->getNodeValue();
                inScope = value && *value;
                break;
            }
        }
        for (const DOMNode* e : chain)
            defaultInScope_.emplace(e, inScope);
        return inScope;
    }

    void Replace(const std::string& text)
    {
        m_buffer.sbStrcpyIn(text.c_str());
        m_bufferLength = text.size();
        m_bufferPoint = 0;
    }

    WorkBudget::Budget& budget_;
    std::vector<unsigned char>* out_ = nullptr;
    std::unique_ptr<StandIns> standIns_;
    const NodeSelection* selection_;
    const DOMNode* apexParent_;
    bool exclusiveDefault_;
    bool checkPrefixes_;
    bool comments_;
    bool rootDone_ = false;  // the document element has ended
    int emptyDefaultsKept_ = -1;  // of the start tag being written; -1: not an output element
    const DOMNode* tag_ = nullptr;  // output element whose start tag is being held back
    std::string head_, attributes_;
    std::vector<std::pair<std::u16string, std::string>> declarations_;  // prefix, text
    std::vector<const DOMNode*> open_;  // elements whose start tag was produced
    std::unordered_map<const DOMNode*, bool> defaultInScope_;
};

// The canonicaliser's node list: the node-set and every namespace
// declaration attribute of the document. The list is a search tree keyed by
// the node's address: added in that order, neighbouring additions share
// their paths through it.
void FillNodeList(XSECXPathNodeList& list, const NodeSelection& selection, const DOMDocument* document)
{
    std::vector<const DOMNode*> nodes(selection.begin(), selection.end());
    ForEachInSubtree(document, [&](const DOMNode* node) {
        if (node->getNodeType() == DOMNode::ATTRIBUTE_NODE && IsNamespaceDeclaration(node))
            nodes.push_back(node);
    });
    std::sort(nodes.begin(), nodes.end(), std::less<const DOMNode*>());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (const DOMNode* node : nodes)
        list.addNode(node);
}

}  // namespace

namespace {

// The canonicaliser escapes an attribute value in one piece, in time growing
// with the square of its length, and looks at the values of every ancestor of
// each element it writes. Where a value longer than a slice is in reach (on
// the elements written or their ancestors), the library's own writer makes
// the canonical form instead, from the same node-set.
bool HasLargeAttribute(const DOMNode* root, WorkBudget::Budget& budget)
{
    bool large = false;
    auto look = [&](const DOMNode* node) {
        budget.Tick();
        if (large || node->getNodeType() != DOMNode::ATTRIBUTE_NODE)
            return;
        const XMLCh* value = node->getNodeValue();
        std::size_t n = 0;
        while (value && n <= kSlice && value[n])
            ++n;
        large = n > kSlice;
    };
    ForEachInSubtree(root, look);
    for (const DOMNode* e = root->getParentNode(); IsElement(e) && !large; e = e->getParentNode()) {
        DOMNamedNodeMap* attributes = e->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i)
            look(attributes->item(i));
    }
    return large;
}

void WriteWithOwnWriter(DOMDocument* document, DOMNode* start, const NodeSelection* selection, bool exclusive,
                        bool comments, const std::string& prefixList, std::vector<unsigned char>& out,
                        WorkBudget::Budget& budget);

// Canonical XML 1.0 of a whole subtree or document, written straight from the
// DOM in one walk. Every node below the apex is output, so a namespace
// declaration is written where it changes the binding the parent has (at the
// apex: every binding in scope), and xmlns="" where an element undeclares a
// default namespace its parent has. The walk keeps its own stack of open
// elements and of bindings in scope: asking the DOM for a node's parent or an
// attribute's value costs a run-time type check each, more than the rest of
// the node's output.
class SubtreeWriter {
public:
    SubtreeWriter(bool comments, std::vector<unsigned char>& out, WorkBudget::Budget& budget)
        : comments_(comments), out_(out), budget_(budget)
    {
    }

    void WriteDocument(const DOMDocument& document)
    {
        bool afterRoot = false;
        for (const DOMNode* child = document.getFirstChild(); child; child = child->getNextSibling()) {
            const auto type = child->getNodeType();
            if (type == DOMNode::ELEMENT_NODE) {
                WriteSubtree(child);
                afterRoot = true;
            } else if (type == DOMNode::PROCESSING_INSTRUCTION_NODE ||
                       (type == DOMNode::COMMENT_NODE && comments_)) {
                budget_.Tick();
                AppendLeaf(child, out_, budget_, afterRoot, !afterRoot);
            }
        }
    }

    // The apex's output takes the bindings in scope at it and the xml:
    // attributes its ancestors carry, as the recommendation asks for an
    // element whose parent is not output.
    void WriteApex(const DOMNode* apex)
    {
        for (const DOMNode* e = apex->getParentNode(); IsElement(e); e = e->getParentNode())
            inherited_.push_back(e);
        WriteSubtree(apex);
    }

private:
    struct Binding {
        const XMLCh* prefix;  // "" for the default namespace
        const XMLCh* uri;     // "" where the default namespace is undeclared
    };

    // The value of an attribute: its one text child where it has one.
    static const XMLCh* AttributeValue(const DOMNode* attribute)
    {
        const DOMNode* child = attribute->getFirstChild();
        if (!child)
            return u"";
        if (!child->getNextSibling() && child->getNodeType() == DOMNode::TEXT_NODE) {
            const XMLCh* value = child->getNodeValue();
            return value ? value : u"";
        }
        const XMLCh* value = attribute->getNodeValue();
        return value ? value : u"";
    }

    static const XMLCh* Text(const XMLCh* s) { return s ? s : u""; }

    // The binding of prefix in scope, "" for none.
    const XMLCh* InScope(const XMLCh* prefix) const
    {
        for (std::size_t i = bindings_.size(); i-- > 0;)
            if (XMLString::equals(bindings_[i].prefix, prefix))
                return bindings_[i].uri;
        return u"";
    }

    void Put(std::string_view text) { AppendCharged(out_, text.data(), text.size(), budget_); }
    void PutName(const XMLCh* name) { AppendEscaped(out_, name, Escape::kNone, budget_); }

    void WriteSubtree(const DOMNode* root)
    {
        const DOMNode* node = root;
        while (node) {
            budget_.Tick();
            const auto type = node->getNodeType();
            const DOMNode* child = nullptr;
            if (type == DOMNode::ELEMENT_NODE) {
                StartTag(node, node == root);
                child = node->getFirstChild();
                if (!child)
                    EndTag(node);
            } else if (type == DOMNode::ENTITY_REFERENCE_NODE) {
                child = node->getFirstChild();
            } else if (type != DOMNode::COMMENT_NODE || comments_) {
                AppendLeaf(node, out_, budget_);
            }
            if (child) {
                open_.push_back(node);
                node = child;
                continue;
            }
            // Up to the next sibling, closing the elements left on the way.
            while (node != root && !node->getNextSibling()) {
                node = open_.back();
                open_.pop_back();
                if (node->getNodeType() == DOMNode::ELEMENT_NODE)
                    EndTag(node);
            }
            if (node == root)
                return;
            node = node->getNextSibling();
        }
    }

    void StartTag(const DOMNode* element, bool apex)
    {
        marks_.push_back(bindings_.size());
        Put("<");
        PutName(element->getNodeName());
        rendered_.clear();
        attributes_.clear();
        DOMNamedNodeMap* map = element->getAttributes();
        const XMLSize_t count = map ? map->getLength() : 0;
        for (XMLSize_t i = 0; i < count; ++i) {
            const DOMNode* a = map->item(i);
            if (!IsNamespaceDeclaration(a)) {
                attributes_.push_back(a);
                continue;
            }
            const XMLCh* name = a->getNodeName();
            const XMLCh* prefix = name[5] == u':' ? name + 6 : u"";
            const XMLCh* uri = AttributeValue(a);
            if (*prefix && !*uri)
                continue;  // no binding
            if (!apex && !XMLString::equals(InScope(prefix), uri) && !XMLString::equals(prefix, u"xml"))
                rendered_.push_back({prefix, uri});
            bindings_.push_back({prefix, uri});
        }
        if (apex)
            ApexScope();
        if (rendered_.size() > 1)
            std::sort(rendered_.begin(), rendered_.end(), [](const Binding& a, const Binding& b) {
                return XMLString::compareString(a.prefix, b.prefix) < 0;
            });
        for (const Binding& b : rendered_) {
            Put(*b.prefix ? " xmlns:" : " xmlns");
            if (*b.prefix)
                PutName(b.prefix);
            Put("=\"");
            AppendEscaped(out_, b.uri, Escape::kAttribute, budget_);
            Put("\"");
        }
        if (apex)
            JoinInheritedXmlAttributes(element->getParentNode(), attributes_);
        if (attributes_.size() > 1)
            std::sort(attributes_.begin(), attributes_.end(), [](const DOMNode* a, const DOMNode* b) {
                const int ns = XMLString::compareString(Text(a->getNamespaceURI()), Text(b->getNamespaceURI()));
                if (ns != 0)
                    return ns < 0;
                const XMLCh* la = a->getLocalName() ? a->getLocalName() : a->getNodeName();
                const XMLCh* lb = b->getLocalName() ? b->getLocalName() : b->getNodeName();
                return XMLString::compareString(Text(la), Text(lb)) < 0;
            });
        for (const DOMNode* a : attributes_) {
            Put(" ");
            PutName(a->getNodeName());
            Put("=\"");
            AppendEscaped(out_, AttributeValue(a), Escape::kAttribute, budget_);
            Put("\"");
        }
        Put(">");
    }

    // The apex writes every binding in scope at it (its own declarations
    // first, then the nearest of its ancestors'), none that is empty; the
    // ancestors' bindings join the scope of its descendants.
    void ApexScope()
    {
        rendered_.clear();
        std::vector<Binding> own(bindings_.begin() + static_cast<std::ptrdiff_t>(marks_.back()), bindings_.end());
        bindings_.resize(marks_.back());
        std::vector<Binding> scope = own;
        for (const DOMNode* e : inherited_) {
            DOMNamedNodeMap* map = e->getAttributes();
            for (XMLSize_t i = 0; map && i < map->getLength(); ++i) {
                const DOMNode* a = map->item(i);
                if (!IsNamespaceDeclaration(a))
                    continue;
                const XMLCh* name = a->getNodeName();
                const XMLCh* prefix = name[5] == u':' ? name + 6 : u"";
                const XMLCh* uri = AttributeValue(a);
                if (*prefix && !*uri)
                    continue;
                bool known = false;
                for (const Binding& b : scope)
                    known = known || XMLString::equals(b.prefix, prefix);
                if (!known)
                    scope.push_back({prefix, uri});
            }
        }
        for (const Binding& b : scope) {
            bindings_.push_back(b);
            if (*b.uri && !XMLString::equals(b.prefix, u"xml"))
                rendered_.push_back(b);
        }
    }

    void EndTag(const DOMNode* element)
    {
        Put("</");
        PutName(element->getNodeName());
        Put(">");
        bindings_.resize(marks_.back());
        marks_.pop_back();
    }

    bool comments_;
    std::vector<unsigned char>& out_;
    WorkBudget::Budget& budget_;
    std::vector<const DOMNode*> inherited_;  // the apex's ancestors, nearest first
    std::vector<const DOMNode*> open_;       // the way back up from the node being written
    std::vector<Binding> bindings_;          // in scope, innermost last
    std::vector<std::size_t> marks_;         // per open element: where its bindings start
    std::vector<Binding> rendered_;          // of the start tag being written
    std::vector<const DOMNode*> attributes_; // of the start tag being written
};

}  // namespace

bool CanonicalizeNode(DOMNode* start, bool exclusive, bool comments, std::vector<unsigned char>& out,
                      DOMDocument* document, const NodeSelection* selection, const std::string& prefixList)
{
    LogDebug(std::string("C14N exclusive=") + (exclusive ? "true" : "false") +
             "; with comments=" + (comments ? "true" : "false"));
    if (!document) {
        LogError("c14n, doc pointer is NULL");
        return false;
    }
    const std::size_t before = out.size();
    WorkBudget::Scope scope;
    WorkBudget::Budget& budget = scope.Get();
    try {
        budget.Check();
        if (selection || start == document)
            start = nullptr;
        // A whole subtree or document in Canonical XML 1.0: written in one walk.
        if (!selection && !exclusive && (!start || start->getNodeType() == DOMNode::ELEMENT_NODE)) {
            SubtreeWriter writer(comments, out, budget);
            if (start)
                writer.WriteApex(start);
            else
                writer.WriteDocument(*document);
            if (DebugEnabled())
                LogDebug("after C14N: " + DescribeBytes(out.data() + before, out.size() - before));
            return true;
        }
        // With a PrefixList, the canonicaliser writes a listed prefix of a
        // node-set again where an element redeclares it with the value its
        // output ancestor has rendered already, once that ancestor's start
        // tag held an attribute: node-sets with a PrefixList are written by
        // the library's own writer.
        const bool listedInNodeSet = selection && exclusive && !prefixList.empty();
        if (listedInNodeSet || HasLargeAttribute(start ? static_cast<const DOMNode*>(start) : document, budget)) {
            WriteWithOwnWriter(document, start, selection, exclusive, comments, prefixList, out, budget);
            if (DebugEnabled())
                LogDebug("after C14N: " + DescribeBytes(out.data() + before, out.size() - before));
            return true;
        }
        Canonicaliser c14n(document, start, selection, exclusive, exclusive && !ListsDefault(prefixList), comments,
                           budget);
        c14n.setUseNamespaceStack(true);
        if (exclusive) {
            if (prefixList.empty()) {
                c14n.setExclusive();
            } else {
                std::vector<char> list(prefixList.begin(), prefixList.end());
                list.push_back('\0');
                c14n.setExclusive(list.data());
            }
        }
        if (selection) {
            XSECXPathNodeList list(static_cast<unsigned int>(selection->size() + 16));
            FillNodeList(list, *selection, document);
            c14n.setXPathMap(list);
        }
        c14n.Write(out);
        if (DebugEnabled())
            LogDebug("after C14N: " + DescribeBytes(out.data() + before, out.size() - before));
        return true;
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("c14n stopped: work budget exceeded (") + budget.Reason() + ")");
    } catch (const XSECException& e) {
        LogError("error in c14n " + ToUtf8(e.getMsg()));
    } catch (const XMLException& e) {
        LogError("error in c14n " + ToUtf8(e.getMessage()));
    } catch (const std::exception& e) {
        LogError(std::string("error in c14n ") + e.what());
    } catch (...) {
        LogError("error in c14n");
    }
    return false;
}

namespace {

// Canonical XML 1.0 of a node-set with namespace nodes of its own, written
// from the DOM.
class NodeSetWriter {
public:
    // namespaces null: every element of the node-set has all its namespace
    // nodes in it, as in a node-set the canonicaliser takes.
    NodeSetWriter(const NodeSelection& selection, const NamespaceSelection* namespaces, bool comments,
                  std::vector<unsigned char>& out, bool exclusive, const std::string& prefixList,
                  WorkBudget::Budget& budget)
        : selection_(selection), namespaces_(namespaces), comments_(comments), out_(out), exclusive_(exclusive),
          budget_(budget)
    {
        std::size_t i = 0;
        while (exclusive && i < prefixList.size()) {
            while (i < prefixList.size() && std::strchr(" \t\r\n", prefixList[i]))
                ++i;
            std::size_t j = i;
            while (j < prefixList.size() && !std::strchr(" \t\r\n", prefixList[j]))
                ++j;
            if (j > i) {
                const std::string prefix = prefixList.substr(i, j - i);
                inclusive_.push_back(prefix == "#default" ? std::u16string() : ToUtf16(prefix));
            }
            i = j;
        }
    }

    // The canonical form of the subtree at apex alone.
    void WriteApex(const DOMNode* apex) { WriteSubtree(apex); }

    void Write(const DOMDocument& document)
    {
        bool afterRoot = false;
        for (const DOMNode* child = document.getFirstChild(); child; child = child->getNextSibling()) {
            const auto type = child->getNodeType();
            if (type == DOMNode::ELEMENT_NODE) {
                WriteSubtree(child);
                afterRoot = true;
            } else if ((type == DOMNode::COMMENT_NODE || type == DOMNode::PROCESSING_INSTRUCTION_NODE) &&
                       Rendered(child)) {
                if (afterRoot)
                    Put("\n");
                WriteLeaf(child);
                if (!afterRoot)
                    Put("\n");
            }
        }
    }

private:
    bool In(const DOMNode* node) const { return selection_.count(node) != 0; }

    bool Rendered(const DOMNode* node) const
    {
        return In(node) && (node->getNodeType() != DOMNode::COMMENT_NODE || comments_);
    }

    const std::vector<std::u16string>* PrefixesOf(const DOMNode* element) const
    {
        if (namespaces_) {
            auto it = namespaces_->find(element);
            return it == namespaces_->end() ? nullptr : &it->second;
        }
        return In(element) ? &InScope(element) : nullptr;
    }

    // The prefixes declared on element or its ancestors, remembered per
    // element: the answer for an element is its parent's and its own
    // declarations.
    const std::vector<std::u16string>& InScope(const DOMNode* element) const
    {
        std::vector<const DOMNode*> chain;
        const std::vector<std::u16string>* known = nullptr;
        for (const DOMNode* e = element; IsElement(e); e = e->getParentNode()) {
            auto it = inScope_.find(e);
            if (it != inScope_.end()) {
                known = &it->second;
                break;
            }
            chain.push_back(e);
        }
        static const std::vector<std::u16string> none;
        for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
            std::vector<std::u16string> prefixes = known ? *known : none;
            DOMNamedNodeMap* attributes = (*e)->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                const DOMNode* a = attributes->item(i);
                if (!IsNamespaceDeclaration(a))
                    continue;
                const std::u16string prefix = DeclaredPrefix(a);
                if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end())
                    prefixes.push_back(prefix);
            }
            budget_.Charge(sizeof(std::u16string) * prefixes.size() + 64);
            known = &inScope_.emplace(*e, std::move(prefixes)).first->second;
        }
        return *known;
    }

    bool HasNamespaceNode(const DOMNode* element, const std::u16string& prefix) const
    {
        const auto* prefixes = PrefixesOf(element);
        return prefixes && std::find(prefixes->begin(), prefixes->end(), prefix) != prefixes->end();
    }

    // The namespace URI bound to prefix at element (null: none).
    static const XMLCh* Binding(const DOMNode* element, const std::u16string& prefix)
    {
        const std::u16string name = prefix.empty() ? std::u16string(u"xmlns") : u"xmlns:" + prefix;
        for (const DOMNode* e = element; IsElement(e); e = e->getParentNode()) {
            DOMNamedNodeMap* attributes = e->getAttributes();
            const DOMNode* declaration = attributes ? attributes->getNamedItem(name.c_str()) : nullptr;
            if (declaration) {
                const XMLCh* value = declaration->getNodeValue();
                return value && *value ? value : nullptr;
            }
        }
        return nullptr;
    }

    const DOMNode* NearestAncestorInSet(const DOMNode* element) const
    {
        for (const DOMNode* a = element->getParentNode(); IsElement(a); a = a->getParentNode())
            if (In(a))
                return a;
        return nullptr;
    }

    // A default namespace is in force for the output of element: the nearest
    // ancestor in the node-set that has a default namespace node in it has one
    // with a value (then element, having none, writes xmlns=""). An ancestor
    // in the node-set under an undeclaration (xmlns="") ends the search: the
    // undeclaration stands for its empty default namespace node, and no
    // default namespace is in force below it.
    bool DefaultInForce(const DOMNode* element) const
    {
        for (const DOMNode* a = element->getParentNode(); IsElement(a); a = a->getParentNode()) {
            if (!In(a))
                continue;
            if (HasNamespaceNode(a, u""))
                return Binding(a, u"") != nullptr;
            if (Undeclared(a))
                return false;
        }
        return false;
    }

    // The nearest default namespace declaration in scope at element is the
    // undeclaration xmlns="".
    static bool Undeclared(const DOMNode* element)
    {
        for (const DOMNode* e = element; IsElement(e); e = e->getParentNode()) {
            DOMNamedNodeMap* attributes = e->getAttributes();
            const DOMNode* declaration = attributes ? attributes->getNamedItem(u"xmlns") : nullptr;
            if (declaration) {
                const XMLCh* value = declaration->getNodeValue();
                return !value || !*value;
            }
        }
        return false;
    }

    // The namespace nodes of element to write, sorted by prefix: those in the
    // node-set that the nearest ancestor in the node-set does not already
    // have with the same value; xmlns="" where the default namespace ends.
    std::vector<std::pair<std::u16string, std::u16string>> NamespaceAxis(const DOMNode* element) const
    {
        std::vector<std::pair<std::u16string, std::u16string>> axis;
        const DOMNode* ancestor = NearestAncestorInSet(element);
        bool defaultNode = false;
        if (const auto* prefixes = PrefixesOf(element)) {
            for (const std::u16string& prefix : *prefixes) {
                if (prefix == u"xml")
                    continue;
                const XMLCh* uri = Binding(element, prefix);
                if (!uri)
                    continue;
                if (prefix.empty())
                    defaultNode = true;
                if (ancestor && HasNamespaceNode(ancestor, prefix)) {
                    const XMLCh* there = Binding(ancestor, prefix);
                    if (there && XMLString::equals(there, uri))
                        continue;
                }
                axis.emplace_back(prefix, uri);
            }
        }
        if (!defaultNode && In(element) && DefaultInForce(element))
            axis.emplace_back(u"", u"");
        std::sort(axis.begin(), axis.end());
        return axis;
    }

    // The attributes of element in the node-set, sorted by namespace URI and
    // local name; for an element whose parent is not written, the nearest
    // occurrence of each xml: attribute on its ancestors as well, whether
    // those ancestors are written or not.
    std::vector<const DOMNode*> AttributeAxis(const DOMNode* element) const
    {
        std::vector<const DOMNode*> axis;
        DOMNamedNodeMap* attributes = element->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const DOMNode* a = attributes->item(i);
            if (!IsNamespaceDeclaration(a) && In(a))
                axis.push_back(a);
        }
        if (!exclusive_ && In(element) && !In(element->getParentNode()))
            JoinInheritedXmlAttributes(element->getParentNode(), axis);
        auto text = [](const XMLCh* s) { return std::u16string(s ? s : u""); };
        std::sort(axis.begin(), axis.end(), [&](const DOMNode* a, const DOMNode* b) {
            const std::u16string na = text(a->getNamespaceURI()), nb = text(b->getNamespaceURI());
            if (na != nb)
                return na < nb;
            return text(a->getLocalName() ? a->getLocalName() : a->getNodeName()) <
                   text(b->getLocalName() ? b->getLocalName() : b->getNodeName());
        });
        return axis;
    }

    void WriteSubtree(const DOMNode* root)
    {
        // Iterative walk: depth is no concern.
        const DOMNode* node = root;
        while (node) {
            const bool element = node->getNodeType() == DOMNode::ELEMENT_NODE;
            if (element)
                StartTag(node);
            else
                WriteLeaf(node);
            const DOMNode* child = element || node->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE
                                       ? node->getFirstChild()
                                       : nullptr;
            if (child) {
                node = child;
                continue;
            }
            for (;;) {
                if (node->getNodeType() == DOMNode::ELEMENT_NODE)
                    EndTag(node);
                if (node == root)
                    return;
                if (node->getNextSibling()) {
                    node = node->getNextSibling();
                    break;
                }
                node = node->getParentNode();
            }
        }
    }

    // Exclusive canonicalisation: the namespaces rendered on an output
    // element are those it visibly utilises (its own prefix, the prefixes of
    // its attributes in the node-set) and those of the PrefixList, taken
    // from namespace nodes in the node-set, unless the nearest output
    // ancestor that utilises the prefix renders the same binding already.
    // A stack of the bindings utilised so far (per element, restored at its
    // end) answers that without walking the ancestors.
    struct Utilised {
        std::u16string prefix, uri;
        const DOMNode* element;
    };
    struct StackState {
        std::size_t end, previousStart, previousEnd;
    };

    void Utilise(const std::u16string& prefix, const std::u16string& uri, const DOMNode* element)
    {
        utilised_.push_back({prefix, uri, element});
        stack_.end = utilised_.size();
    }

    // PrefixList prefixes, as Canonical XML decides them: the binding is
    // rendered already when the output ancestor has it. For the empty
    // default (xmlns="") there is nothing to undo when the nearest
    // utilisation's default namespace node is not in the node-set: its
    // default namespace was never rendered.
    bool RenderedInclusive(const std::u16string& prefix, const std::u16string& uri) const
    {
        const bool emptyDefault = prefix.empty() && uri.empty();
        const std::size_t start = emptyDefault ? 0 : stack_.previousStart;
        for (std::size_t i = stack_.end; i-- > start;) {
            const Utilised& u = utilised_[i];
            if (u.prefix != prefix)
                continue;
            if (emptyDefault && !u.uri.empty() && !HasNamespaceNode(u.element, prefix))
                return true;
            return u.uri == uri;
        }
        return emptyDefault;
    }

    // Other prefixes: the nearest utilisation of the prefix has the same
    // binding from a namespace node in the node-set. For the empty default
    // (xmlns="") there is nothing to undo either when the nearest
    // utilisation's default namespace node is not in the node-set: its
    // default namespace was never rendered.
    bool RenderedExclusive(const std::u16string& prefix, const std::u16string& uri) const
    {
        for (std::size_t i = stack_.end; i-- > 0;) {
            const Utilised& u = utilised_[i];
            if (u.prefix != prefix)
                continue;
            if (u.uri != uri)
                return uri.empty() && prefix.empty() && !HasNamespaceNode(u.element, prefix);
            return u.uri.empty() || HasNamespaceNode(u.element, prefix);
        }
        return prefix.empty() && uri.empty();
    }

    std::vector<std::pair<std::u16string, std::u16string>> ExclusiveNamespaceAxis(const DOMNode* element)
    {
        std::vector<std::pair<std::u16string, std::u16string>> axis;
        const bool visible = In(element);
        bool emptyInList = false, defaultUtilised = false, defaultRendered = false;
        for (const std::u16string& prefix : inclusive_) {
            if (prefix.empty())
                emptyInList = true;
            const XMLCh* uri = Binding(element, prefix);
            if (!uri || prefix == u"xml" || !HasNamespaceNode(element, prefix))
                continue;
            const bool rendered = RenderedInclusive(prefix, uri);
            if (visible)
                Utilise(prefix, uri, element);
            if (!rendered)
                axis.emplace_back(prefix, uri);
            if (prefix.empty())
                defaultRendered = true;
        }
        const XMLCh* ownPrefix = element->getPrefix();
        const std::u16string prefix = ownPrefix ? ownPrefix : u"";
        const XMLCh* uri = Binding(element, prefix);
        if (prefix.empty() && !uri) {
            defaultUtilised = true;  // utilised below, once xmlns="" is decided
        } else if (uri && prefix != u"xml") {
            if (visible && HasNamespaceNode(element, prefix) && !RenderedExclusive(prefix, uri))
                axis.emplace_back(prefix, uri);
            if (visible)
                Utilise(prefix, uri, element);
            if (prefix.empty())
                defaultRendered = true;
        }
        static const XMLCh xmlNs[] = u"http://www.w3.org/XML/1998/namespace";
        DOMNamedNodeMap* attributes = element->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const DOMNode* a = attributes->item(i);
            const XMLCh* attributePrefix = a->getPrefix();
            const XMLCh* ns = a->getNamespaceURI();
            if (IsNamespaceDeclaration(a) || !attributePrefix || !*attributePrefix || !ns || !*ns ||
                XMLString::equals(ns, xmlNs) || !In(a))
                continue;
            const bool rendered = RenderedExclusive(attributePrefix, ns);
            Utilise(attributePrefix, ns, element);
            if (!rendered && visible)
                axis.emplace_back(attributePrefix, ns);
        }
        if (visible && defaultUtilised && !defaultRendered && !emptyInList) {
            if (!RenderedExclusive(u"", u""))
                axis.emplace_back(u"", u"");
        } else if (visible && !defaultRendered && emptyInList) {
            if (!RenderedInclusive(u"", u""))
                axis.emplace_back(u"", u"");
            // With "#default" listed every output element decides the
            // default namespace for its descendants, prefixed or not: none
            // is in force below one without a default namespace node.
            Utilise(u"", u"", element);
        }
        if (visible && defaultUtilised)
            Utilise(u"", u"", element);
        std::sort(axis.begin(), axis.end());
        axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
        return axis;
    }

    void StartTag(const DOMNode* element)
    {
        budget_.Tick();
        const bool in = In(element);
        if (in)
            Put("<" + ToUtf8(element->getNodeName()));
        std::vector<std::pair<std::u16string, std::u16string>> namespaces;
        if (exclusive_) {
            saved_.push_back(stack_);
            namespaces = ExclusiveNamespaceAxis(element);
            if (in) {
                stack_.previousStart = stack_.previousEnd;
                stack_.previousEnd = stack_.end;
            }
        } else {
            namespaces = NamespaceAxis(element);
        }
        for (const auto& [prefix, uri] : namespaces)
            Put((prefix.empty() ? std::string(" xmlns") : " xmlns:" + ToUtf8(prefix.c_str())) + "=\"" +
                EscapeAttribute(uri) + "\"");
        for (const DOMNode* a : AttributeAxis(element)) {
            const XMLCh* value = a->getNodeValue();
            Put(" " + ToUtf8(a->getNodeName()) + "=\"");
            AppendEscaped(out_, value, Escape::kAttribute, budget_);
            Put("\"");
        }
        if (in)
            Put(">");
    }

    void EndTag(const DOMNode* element)
    {
        if (In(element))
            Put("</" + ToUtf8(element->getNodeName()) + ">");
        if (exclusive_ && !saved_.empty()) {
            stack_ = saved_.back();
            saved_.pop_back();
            utilised_.resize(stack_.end);
        }
    }

    void WriteLeaf(const DOMNode* node)
    {
        if (Rendered(node))
            AppendLeaf(node, out_, budget_);
    }

    void Put(const std::string& text) { AppendCharged(out_, text.data(), text.size(), budget_); }

    const NodeSelection& selection_;
    const NamespaceSelection* namespaces_;
    mutable std::unordered_map<const DOMNode*, std::vector<std::u16string>> inScope_;
    bool comments_;
    std::vector<unsigned char>& out_;
    bool exclusive_;
    WorkBudget::Budget& budget_;
    std::vector<std::u16string> inclusive_;  // the PrefixList, "" for #default
    std::vector<Utilised> utilised_;
    StackState stack_{0, 0, 0};
    std::vector<StackState> saved_;
};

}  // namespace

void AppendCanonicalLeaf(const DOMNode* node, std::vector<unsigned char>& out)
{
    WorkBudget::Scope scope;
    AppendLeaf(node, out, scope.Get());
}

namespace {

void WriteWithOwnWriter(DOMDocument* document, DOMNode* start, const NodeSelection* selection, bool exclusive,
                        bool comments, const std::string& prefixList, std::vector<unsigned char>& out,
                        WorkBudget::Budget& budget)
{
    if (selection) {
        NodeSetWriter(*selection, nullptr, comments, out, exclusive, prefixList, budget).Write(*document);
        return;
    }
    NodeSelection all;
    const DOMNode* root = start ? static_cast<const DOMNode*>(start) : document;
    ForEachInSubtree(root, [&](const DOMNode* node) {
        budget.Tick();
        all.insert(node);
    });
    budget.Charge(all.size() * 4 * sizeof(void*));
    NodeSetWriter writer(all, nullptr, comments, out, exclusive, prefixList, budget);
    if (start)
        writer.WriteApex(start);
    else
        writer.Write(*document);
}

}  // namespace

bool CanonicalizeNodeSet(const DOMDocument& document, const NodeSelection& selection,
                         const NamespaceSelection& namespaces, bool comments, std::vector<unsigned char>& out,
                         bool exclusive, const std::string& prefixList)
{
    LogDebug(std::string("C14N of a node-set with its namespace nodes; exclusive=") + (exclusive ? "true" : "false") +
             "; with comments=" + (comments ? "true" : "false"));
    WorkBudget::Scope scope;
    try {
        NodeSetWriter(selection, &namespaces, comments, out, exclusive, prefixList, scope.Get()).Write(document);
        return true;
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("c14n stopped: work budget exceeded (") + scope.Get().Reason() + ")");
    } catch (const std::exception& e) {
        LogError(std::string("error in c14n ") + e.what());
    }
    return false;
}

}  // namespace Filigree
