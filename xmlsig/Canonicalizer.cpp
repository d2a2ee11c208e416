// Canonical XML 1.0 and Exclusive XML Canonicalization 1.0 over a DOM
// document, for a whole document, a subtree or an explicit node-set. The
// namespace nodes of an element follow the element: an element in the
// node-set has all its namespace nodes in it.
#include "xmlsig/Canonicalizer.h"

#include <algorithm>
#include <map>
#include <set>

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

using NsMap = std::map<std::u16string, std::u16string>;  // prefix ("" default) -> URI
using NsMapPtr = std::shared_ptr<const NsMap>;

const std::u16string kXmlnsUri = u"http://www.w3.org/2000/xmlns/";
const std::u16string kXmlUri = u"http://www.w3.org/XML/1998/namespace";

std::u16string Str(const XMLCh* s) { return s ? std::u16string(s) : std::u16string(); }

bool IsNamespaceDecl(const DOMNode* attribute)
{
    const XMLCh* ns = attribute->getNamespaceURI();
    if (ns && kXmlnsUri == ns)
        return true;
    const std::u16string name = Str(attribute->getNodeName());
    return name == u"xmlns" || name.rfind(u"xmlns:", 0) == 0;
}

std::u16string DeclaredPrefix(const DOMNode* attribute)
{
    const std::u16string name = Str(attribute->getNodeName());
    return name.size() > 6 ? name.substr(6) : std::u16string();
}

class Writer {
public:
    Writer(bool exclusive, bool comments, const NodeSelection* selection, const std::string& prefixList)
        : exclusive_(exclusive), comments_(comments), selection_(selection)
    {
        std::string item;
        for (std::size_t i = 0; i <= prefixList.size(); ++i) {
            if (i == prefixList.size() || prefixList[i] == ' ' || prefixList[i] == '\t' || prefixList[i] == '\n' ||
                prefixList[i] == '\r') {
                if (!item.empty())
                    inclusive_.insert(item == "#default" ? std::u16string() : ToUtf16(item));
                item.clear();
            } else {
                item += prefixList[i];
            }
        }
    }

    void Document(const DOMDocument* document)
    {
        const DOMElement* root = document->getDocumentElement();
        bool afterRoot = false;
        auto empty = std::make_shared<const NsMap>();
        for (const DOMNode* child = document->getFirstChild(); child; child = child->getNextSibling()) {
            if (child == root) {
                Node(child, empty, empty, {}, true);
                afterRoot = true;
                continue;
            }
            const auto type = child->getNodeType();
            if ((type == DOMNode::COMMENT_NODE || type == DOMNode::PROCESSING_INSTRUCTION_NODE) && In(child)) {
                if (afterRoot)
                    out_ += '\n';
                Leaf(child);
                if (!afterRoot)
                    out_ += '\n';
            }
        }
    }

    // The subtree at apex; ancestors contribute in-scope namespaces and (for
    // Canonical XML 1.0) xml:* attributes, but are not output.
    void Subtree(const DOMNode* apex)
    {
        std::vector<const DOMNode*> ancestors;
        for (const DOMNode* a = apex->getParentNode(); a && a->getNodeType() == DOMNode::ELEMENT_NODE;
             a = a->getParentNode())
            ancestors.push_back(a);
        NsMap scope;
        std::map<std::u16string, std::u16string> xmlAttrs;
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
            Collect(*it, scope, xmlAttrs);
        Node(apex, std::make_shared<const NsMap>(std::move(scope)), std::make_shared<const NsMap>(), xmlAttrs, false);
    }

    std::string& Output() { return out_; }

private:
    bool In(const DOMNode* node) const
    {
        if (node->getNodeType() == DOMNode::COMMENT_NODE && !comments_)
            return false;
        return !selection_ || selection_->count(node) != 0;
    }

    static void Collect(const DOMNode* element, NsMap& scope, std::map<std::u16string, std::u16string>& xmlAttrs)
    {
        DOMNamedNodeMap* attributes = element->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const DOMNode* a = attributes->item(i);
            if (IsNamespaceDecl(a)) {
                scope[DeclaredPrefix(a)] = Str(a->getNodeValue());
            } else if (const XMLCh* ns = a->getNamespaceURI(); ns && kXmlUri == ns) {
                xmlAttrs[Str(a->getNodeName())] = Str(a->getNodeValue());
            }
        }
    }

    void Text(const XMLCh* data, bool attribute)
    {
        for (const XMLCh* p = data; p && *p; ++p) {
            const char16_t c = *p;
            switch (c) {
            case u'&': out_ += "&amp;"; continue;
            case u'<': out_ += "&lt;"; continue;
            case u'>': out_ += attribute ? ">" : "&gt;"; continue;
            case u'"': out_ += attribute ? "&quot;" : "\""; continue;
            case u'\t': out_ += attribute ? "&#x9;" : "\t"; continue;
            case u'\n': out_ += attribute ? "&#xA;" : "\n"; continue;
            case u'\r': out_ += "&#xD;"; continue;
            default: break;
            }
            if (c < 0x80) {
                out_ += static_cast<char>(c);
                continue;
            }
            // A run of non-ASCII characters (surrogate pairs kept together).
            const XMLCh* end = p;
            while (*end && *end >= 0x80)
                ++end;
            out_ += ToUtf8(p, static_cast<std::size_t>(end - p));
            p = end - 1;
        }
    }

    void Leaf(const DOMNode* node)
    {
        if (node->getNodeType() == DOMNode::COMMENT_NODE) {
            out_ += "<!--";
            out_ += ToUtf8(node->getNodeValue());
            out_ += "-->";
        } else {
            out_ += "<?";
            out_ += ToUtf8(node->getNodeName());
            const std::string data = ToUtf8(node->getNodeValue());
            if (!data.empty()) {
                out_ += ' ';
                out_ += data;
            }
            out_ += "?>";
        }
    }

    // scope: namespaces in scope at the parent; rendered: what the nearest
    // output ancestor has in force; inherited: xml:* attributes of ancestors.
    void Node(const DOMNode* node, NsMapPtr scope, NsMapPtr rendered,
              const std::map<std::u16string, std::u16string>& inheritedIn, bool parentOutput)
    {
        const auto type = node->getNodeType();
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
            if (In(node))
                Text(node->getNodeValue(), false);
            return;
        }
        if (type == DOMNode::COMMENT_NODE || type == DOMNode::PROCESSING_INSTRUCTION_NODE) {
            if (In(node))
                Leaf(node);
            return;
        }
        if (type != DOMNode::ELEMENT_NODE)
            return;

        // The element's own declarations and xml:* attributes.
        DOMNamedNodeMap* attributes = node->getAttributes();
        const XMLSize_t count = attributes ? attributes->getLength() : 0;
        bool declares = false;
        std::map<std::u16string, std::u16string> ownXml;
        for (XMLSize_t i = 0; i < count; ++i) {
            const DOMNode* a = attributes->item(i);
            if (IsNamespaceDecl(a))
                declares = true;
            else if (const XMLCh* ns = a->getNamespaceURI(); ns && kXmlUri == ns)
                ownXml[Str(a->getNodeName())] = Str(a->getNodeValue());
        }
        if (declares) {
            auto next = std::make_shared<NsMap>(*scope);
            for (XMLSize_t i = 0; i < count; ++i)
                if (IsNamespaceDecl(attributes->item(i)))
                    (*next)[DeclaredPrefix(attributes->item(i))] = Str(attributes->item(i)->getNodeValue());
            scope = next;
        }

        const bool output = In(node);
        std::u16string qname = Str(node->getNodeName());
        if (output) {
            out_ += '<';
            out_ += ToUtf8(qname.data(), qname.size());
            const NsMap* nextRendered = rendered.get();
            std::vector<std::pair<std::u16string, std::u16string>> decls;
            auto consider = [&](const std::u16string& prefix) {
                auto it = scope->find(prefix);
                const std::u16string uri = it == scope->end() ? std::u16string() : it->second;
                auto r = nextRendered->find(prefix);
                const std::u16string had = r == nextRendered->end() ? std::u16string() : r->second;
                if (prefix == u"xml")
                    return;
                if (uri.empty() && prefix.empty()) {
                    if (!had.empty())
                        decls.emplace_back(prefix, uri);
                    return;
                }
                if (uri.empty())
                    return;  // an undeclared prefix has no namespace node
                if (r == nextRendered->end() || had != uri)
                    decls.emplace_back(prefix, uri);
            };
            if (!exclusive_) {
                for (const auto& entry : *scope)
                    consider(entry.first);
                if (!scope->count(u""))
                    consider(u"");
            } else {
                std::set<std::u16string> used;
                const XMLCh* prefix = node->getPrefix();
                used.insert(Str(prefix));
                for (XMLSize_t i = 0; i < count; ++i) {
                    const DOMNode* a = attributes->item(i);
                    if (!IsNamespaceDecl(a) && a->getPrefix() && In(a))
                        used.insert(Str(a->getPrefix()));
                }
                for (const auto& p : inclusive_)
                    if (scope->count(p) || p.empty())
                        used.insert(p);
                for (const auto& p : used)
                    consider(p);
            }
            std::sort(decls.begin(), decls.end());
            for (const auto& [prefix, uri] : decls) {
                out_ += prefix.empty() ? " xmlns=\"" : " xmlns:" + ToUtf8(prefix.data(), prefix.size()) + "=\"";
                Text(uri.c_str(), true);
                out_ += '"';
            }
            if (!decls.empty()) {
                auto next = std::make_shared<NsMap>(*rendered);
                for (const auto& [prefix, uri] : decls)
                    (*next)[prefix] = uri;
                rendered = next;
            }

            // Attributes, sorted by namespace URI then local name.
            struct Attr {
                std::u16string ns, local, name, value;
            };
            std::vector<Attr> list;
            for (XMLSize_t i = 0; i < count; ++i) {
                const DOMNode* a = attributes->item(i);
                if (IsNamespaceDecl(a) || !In(a))
                    continue;
                const XMLCh* local = a->getLocalName();
                list.push_back({Str(a->getNamespaceURI()), Str(local ? local : a->getNodeName()),
                                Str(a->getNodeName()), Str(a->getNodeValue())});
            }
            if (!exclusive_ && !parentOutput) {
                for (const auto& [name, value] : inheritedIn)
                    if (!ownXml.count(name))
                        list.push_back({kXmlUri, name.substr(4), name, value});
            }
            std::sort(list.begin(), list.end(), [](const Attr& a, const Attr& b) {
                return a.ns != b.ns ? a.ns < b.ns : a.local < b.local;
            });
            for (const Attr& a : list) {
                out_ += ' ';
                out_ += ToUtf8(a.name.data(), a.name.size());
                out_ += "=\"";
                Text(a.value.c_str(), true);
                out_ += '"';
            }
            out_ += '>';
        }
        const std::map<std::u16string, std::u16string>* inherited = &inheritedIn;
        std::map<std::u16string, std::u16string> merged;
        if (!ownXml.empty() && !exclusive_) {
            merged = inheritedIn;
            for (const auto& [name, value] : ownXml)
                merged[name] = value;
            inherited = &merged;
        }
        for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling())
            Node(child, scope, rendered, *inherited, output);
        if (output) {
            out_ += "</";
            out_ += ToUtf8(qname.data(), qname.size());
            out_ += '>';
        }
    }

    bool exclusive_;
    bool comments_;
    const NodeSelection* selection_;
    std::set<std::u16string> inclusive_;
    std::string out_;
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
    try {
        Writer writer(exclusive, comments, selection, prefixList);
        if (selection || !start || start == document)
            writer.Document(document);
        else
            writer.Subtree(start);
        const std::string& text = writer.Output();
        out.insert(out.end(), text.begin(), text.end());
        if (DebugEnabled()) {
            LogDebug("after C14N");
            LogDebug(text);
        }
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("error in c14n ") + e.what());
    } catch (...) {
        LogError("error in c14n");
    }
    return false;
}

}  // namespace Filigree
