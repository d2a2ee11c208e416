// Canonical XML 1.0 and exclusive canonicalisation through the XML security
// library's canonicaliser (XSECC14n20010315), for a whole document, a subtree
// or an explicit node-set handed over as its XPath node list.
//
// Node-sets follow one data model: an element in the node-set has all its
// namespace nodes in it. The canonicaliser represents a namespace node by the
// attribute that declares it, so every declaration attribute of the document
// goes into its node list; on elements outside the node-set they are never
// rendered, only consulted for what is in scope.
//
// One correction is made around the canonicaliser: it decides the empty
// default declaration xmlns="" from the nearest ancestor that declares a
// default namespace, where the recommendations ask for the nearest output
// ancestor (in exclusive mode, the nearest output ancestor that visibly uses
// the default namespace). It then repeats xmlns="" below an element that
// already undeclared the default namespace (exclusive mode), and leaves it
// out below an excluded element that undeclared it (node-sets). The wrapper
// below decides xmlns="" from the DOM and the node-set and drops or adds
// exactly that one token of the element's start tag as it is produced; the
// canonicaliser writes everything else.
#include "xmlsig/Canonicalizer.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECXPathNodeList.hpp>
#include <xercesc/util/XMLException.hpp>

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

constexpr std::string_view kEmptyDefault = " xmlns=\"\"";

bool IsElement(const DOMNode* node) { return node && node->getNodeType() == DOMNode::ELEMENT_NODE; }

bool IsNamespaceDeclaration(const DOMNode* attribute)
{
    const XMLCh* name = attribute->getNodeName();
    static const XMLCh xmlns[] = u"xmlns";
    return name && XMLString::startsWith(name, xmlns) && (name[5] == 0 || name[5] == u':');
}

// The default namespace in scope at element (empty: none), from the DOM.
bool HasDefaultNamespace(const DOMNode* element)
{
    for (const DOMNode* e = element; IsElement(e); e = e->getParentNode()) {
        DOMNamedNodeMap* attributes = e->getAttributes();
        const DOMNode* declaration = attributes ? attributes->getNamedItem(u"xmlns") : nullptr;
        if (declaration) {
            const XMLCh* value = declaration->getNodeValue();
            return value && *value;
        }
    }
    return false;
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
    Canonicaliser(DOMDocument* document, DOMNode* start, const NodeSelection* selection, bool exclusiveDefault)
        : XSECC14n20010315(document, start ? start : document),
          selection_(selection),
          apexParent_(start ? start->getParentNode() : nullptr),
          exclusiveDefault_(exclusiveDefault)
    {
    }

protected:
    XMLSize_t processNextNode() override
    {
        DOMNode* node = mp_nextNode;
        if (m_allNodesDone)
            return XSECC14n20010315::processNextNode();

        if (dropEmptyDefault_ && node == emptyDefault_) {
            // The xmlns="" of the element just opened.
            dropEmptyDefault_ = false;
            XSECC14n20010315::processNextNode();
            std::string_view text(m_buffer.rawCharBuffer(), m_bufferLength);
            if (text.substr(0, kEmptyDefault.size()) == kEmptyDefault)
                Replace(std::string(text.substr(kEmptyDefault.size())));
            return m_bufferLength;
        }
        if (!IsElement(node))
            return XSECC14n20010315::processNextNode();
        if (!open_.empty() && open_.back() == node) {
            open_.pop_back();  // the end tag
            return XSECC14n20010315::processNextNode();
        }

        open_.push_back(node);
        XSECC14n20010315::processNextNode();
        if (!InNodeSet(node))
            return m_bufferLength;
        // xmlns="" sorts first: when the canonicaliser renders one, it is the
        // next thing it writes, either the element's own declaration or one
        // it makes up (a null node).
        const bool emitted = mp_nextNode != node && IsEmptyDefault(mp_nextNode);
        const bool wanted = WantsEmptyDefault(node);
        if (emitted && !wanted) {
            dropEmptyDefault_ = true;
            emptyDefault_ = mp_nextNode;
        } else if (wanted && !emitted) {
            // Right after the element name: xmlns="" sorts before every other
            // declaration and attribute.
            std::string text(m_buffer.rawCharBuffer(), m_bufferLength);
            const std::size_t at = !text.empty() && text.back() == '>' ? text.size() - 1 : text.size();
            text.insert(at, kEmptyDefault);
            Replace(text);
        }
        return m_bufferLength;
    }

private:
    bool InNodeSet(const DOMNode* node) const { return !selection_ || selection_->count(node) != 0; }

    // xmlns="" belongs on element when no default namespace is in scope there
    // and the nearest output ancestor (in exclusive mode: that visibly uses
    // the default namespace, i.e. has no prefix) has one.
    bool WantsEmptyDefault(const DOMNode* element) const
    {
        if (exclusiveDefault_ && HasPrefix(element))
            return false;
        if (HasDefaultNamespace(element))
            return false;
        for (const DOMNode* a = element->getParentNode(); IsElement(a) && a != apexParent_; a = a->getParentNode()) {
            if (!InNodeSet(a) || (exclusiveDefault_ && HasPrefix(a)))
                continue;
            return HasDefaultNamespace(a);
        }
        return false;
    }

    void Replace(const std::string& text)
    {
        m_buffer.sbStrcpyIn(text.c_str());
        m_bufferLength = text.size();
        m_bufferPoint = 0;
    }

    const NodeSelection* selection_;
    const DOMNode* apexParent_;
    bool exclusiveDefault_;
    bool dropEmptyDefault_ = false;
    const DOMNode* emptyDefault_ = nullptr;
    std::vector<const DOMNode*> open_;  // elements whose start tag was produced
};

// The canonicaliser's node list: the node-set and every namespace
// declaration attribute of the document.
void FillNodeList(XSECXPathNodeList& list, const NodeSelection& selection, const DOMDocument* document)
{
    for (const DOMNode* node : selection)
        list.addNode(node);
    ForEachInSubtree(document, [&](const DOMNode* node) {
        if (node->getNodeType() == DOMNode::ATTRIBUTE_NODE && IsNamespaceDeclaration(node))
            list.addNode(node);
    });
}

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
    try {
        if (selection || start == document)
            start = nullptr;
        Canonicaliser c14n(document, start, selection, exclusive && !ListsDefault(prefixList));
        c14n.setUseNamespaceStack(true);
        c14n.setCommentsProcessing(comments);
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
        unsigned char buffer[5012];
        for (;;) {
            std::memset(buffer, 0, sizeof buffer);
            const XMLSize_t n = c14n.outputBuffer(buffer, 5011);
            if (n == 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        if (DebugEnabled()) {
            LogDebug("after C14N");
            LogDebug(std::string(out.begin() + static_cast<std::ptrdiff_t>(before), out.end()));
        }
        return true;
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

}  // namespace Filigree
