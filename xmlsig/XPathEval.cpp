#include "xmlsig/XPathEval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>

#include <xercesc/dom/impl/DOMAttrMapImpl.hpp>
#include <xercesc/dom/impl/DOMDocumentImpl.hpp>

#include <xalanc/PlatformSupport/PrefixResolver.hpp>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xalanc/XalanDOM/XalanNamedNodeMap.hpp>
#include <xalanc/XPath/Function.hpp>
#include <xalanc/XPath/MutableNodeRefList.hpp>
#include <xalanc/XPath/NodeRefListBase.hpp>
#include <xalanc/XPath/XObject.hpp>
#include <xalanc/XPath/XObjectFactory.hpp>
#include <xalanc/XPath/XPathEnvSupportDefault.hpp>
#include <xalanc/XPath/XObjectFactoryDefault.hpp>
#include <xalanc/XPath/XPath.hpp>
#include <xalanc/XPath/XPathConstructionContextDefault.hpp>
#include <xalanc/XPath/XPathExecutionContextDefault.hpp>
#include <xalanc/XPath/XPathFactoryDefault.hpp>
#include <xalanc/XPath/XPathProcessorImpl.hpp>
#include <xalanc/XercesParserLiaison/XercesAttrWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesCDATASectionWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesCommentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesDocumentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesElementWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xalanc/XercesParserLiaison/XercesProcessingInstructionWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesTextWrapper.hpp>

#include "libs/workbudget/WorkBudget.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;
namespace xa = xalanc;

namespace Filigree {

namespace {

const char* kHerePrefix = "heredsig";

xa::XalanDOMString Xs(const std::string& text)
{
    const std::u16string wide = ToUtf16(text);
    return xa::XalanDOMString(wide.c_str(), xa::XalanMemMgrs::getDefaultXercesMemMgr(),
                              static_cast<xa::XalanDOMString::size_type>(wide.size()));
}

std::string FromXs(const xa::XalanDOMString& text) { return ToUtf8(text.c_str(), text.length()); }

const char* const kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

class XmlDSigPrefixResolver : public xa::PrefixResolver {
public:
    // The prefix xml is bound by definition, in every expression.
    XmlDSigPrefixResolver() { map_.emplace("xml", Xs(kXmlNamespace)); }
    void AddNamespace(std::string prefix, std::string uri)
    {
        auto trim = [](std::string& s) {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
                s.pop_back();
        };
        trim(prefix);
        trim(uri);
        map_.emplace(prefix, Xs(uri));  // the first binding wins
    }
    // The prefix declarations (not the default namespace) of node and of
    // every element below it, in document order.
    void AddNamespacesFromElement(const DOMNode* node, WorkBudget::Budget& budget)
    {
        if (!node)
            return;
        ForEachInSubtree(node, [&](const DOMNode* n) {
            budget.Tick();
            if (n->getNodeType() != DOMNode::ATTRIBUTE_NODE)
                return;
            const XMLCh* name = n->getNodeName();
            if (!name || !XMLString::startsWith(name, u"xmlns:"))
                return;
            const XMLCh* value = n->getNodeValue();
            AddNamespace(ToUtf8(name + 6), ToUtf8(value ? value : u""));
        });
    }
    const xa::XalanDOMString* getNamespaceForPrefix(const xa::XalanDOMString& prefix) const override
    {
        auto it = map_.find(FromXs(prefix));
        if (it != map_.end())
            return &it->second;
        LogError("Cannot resolve Namespace prefix:  " + FromXs(prefix));
        return nullptr;
    }
    const xa::XalanDOMString& getURI() const override { return base_; }

private:
    std::map<std::string, xa::XalanDOMString> map_;
    xa::XalanDOMString base_;
};

// The node here() returns during the current evaluation on this thread.
thread_local xa::XalanNode* t_hereNode = nullptr;

class XPathHere : public xa::Function {
public:
    using xa::Function::execute;
    xa::XObjectPtr execute(xa::XPathExecutionContext& context, xa::XalanNode*, const xa::Locator*) const override
    {
        xa::XPathExecutionContext::BorrowReturnMutableNodeRefList nodes(context);
        if (t_hereNode)
            nodes->addNode(t_hereNode);
        return context.getXObjectFactory().createNodeSet(nodes);
    }
    XPathHere* clone(xa::MemoryManager& manager) const override
    {
        return xa::XalanCopyConstruct(manager, *this);
    }

protected:
    const xa::XalanDOMString& getError(xa::XalanDOMString& buffer) const override
    {
        buffer = Xs("The here() function takes no arguments!");
        return buffer;
    }
};

std::string FormatNumber(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

// The engine's diagnostics go to the debug log, never to the process's streams;
// an error still ends the evaluation.
void Report(xa::ProblemListenerBase::eClassification classification, const xa::XalanDOMString& msg)
{
    LogDebug("XPath engine: " + FromXs(msg));
    if (classification == xa::ProblemListenerBase::eError)
        throw std::runtime_error(FromXs(msg));
}

class QuietConstructionContext : public xa::XPathConstructionContextDefault {
public:
    using xa::XPathConstructionContextDefault::XPathConstructionContextDefault;
    void problem(eSource, eClassification classification, const xa::XalanDOMString& msg, const xa::Locator*,
                 const xa::XalanNode*) override
    {
        Report(classification, msg);
    }
    void problem(eSource, eClassification classification, const xa::XalanDOMString& msg,
                 const xa::XalanNode*) override
    {
        Report(classification, msg);
    }
};

class QuietEnvSupport : public xa::XPathEnvSupportDefault {
public:
    using xa::XPathEnvSupportDefault::XPathEnvSupportDefault;
    void problem(eSource, eClassification classification, const xa::XalanDOMString& msg, const xa::Locator*,
                 const xa::XalanNode*) override
    {
        Report(classification, msg);
    }
    void problem(eSource, eClassification classification, const xa::XalanDOMString& msg,
                 const xa::XalanNode*) override
    {
        Report(classification, msg);
    }
};

// The engine steps through node-sets (document order, context nodes) without
// allocating for long stretches: those steps count against the budget too.
class BudgetedExecutionContext : public xa::XPathExecutionContextDefault {
public:
    BudgetedExecutionContext(WorkBudget::Budget& budget, xa::XPathEnvSupport& envSupport,
                             xa::DOMSupport& domSupport, xa::XObjectFactory& objectFactory,
                             xa::XalanNode* currentNode, const xa::PrefixResolver* resolver)
        : xa::XPathExecutionContextDefault(envSupport, domSupport, objectFactory, currentNode, nullptr, resolver),
          budget_(budget)
    {
    }
    bool isNodeAfter(const xa::XalanNode& node1, const xa::XalanNode& node2) const override
    {
        budget_.Tick();
        return xa::XPathExecutionContextDefault::isNodeAfter(node1, node2);
    }
    void pushCurrentNode(xa::XalanNode* node) override
    {
        budget_.Tick();
        xa::XPathExecutionContextDefault::pushCurrentNode(node);
    }
    xa::MutableNodeRefList* borrowMutableNodeRefList() override
    {
        budget_.Tick();
        return xa::XPathExecutionContextDefault::borrowMutableNodeRefList();
    }

private:
    WorkBudget::Budget& budget_;
};

struct HereGuard {
    explicit HereGuard(xa::XalanNode* node) { t_hereNode = node; }
    ~HereGuard() { t_hereNode = nullptr; }
};

// Runs expression (already rewritten) with the root as context; collects the
// result into out. Returns the status.
const XMLCh* const kCopyOfKey = u"filigree-copy-of";

// here() names a node of the signature's document. When document is a copy of
// that document (a same-document reference digests a copy), the node at the
// same place in the copy stands for it; null where there is none.
const DOMNode* HereInCopy(const DOMDocument* document, const DOMNode* here)
{
    const DOMDocument* hereDoc = here->getOwnerDocument();
    if (!hereDoc || document->getUserData(kCopyOfKey) != static_cast<const void*>(hereDoc))
        return nullptr;
    std::vector<std::size_t> path;
    for (const DOMNode* node = here; node != hereDoc; node = node->getParentNode()) {
        if (!node || node->getNodeType() == DOMNode::ATTRIBUTE_NODE)
            return nullptr;
        std::size_t index = 0;
        for (const DOMNode* before = node->getPreviousSibling(); before; before = before->getPreviousSibling())
            ++index;
        path.push_back(index);
    }
    const DOMNode* mapped = document;
    for (auto step = path.rbegin(); step != path.rend() && mapped; ++step) {
        mapped = mapped->getFirstChild();
        for (std::size_t i = 0; i < *step && mapped; ++i)
            mapped = mapped->getNextSibling();
    }
    if (!mapped || mapped->getNodeType() != here->getNodeType() ||
        !XMLString::equals(mapped->getNodeName(), here->getNodeName()))
        return nullptr;
    return mapped;
}

// Memory charged to a budget ahead of its use, a block at a time: taken piece
// by piece, it looks at the budget's clock once a block, not once a piece.
class Prepaid {
public:
    explicit Prepaid(WorkBudget::Budget& budget) : budget_(budget) {}
    // Counts bytes about to be taken; throws WorkBudget::Exceeded like
    // Budget::Charge when the block they need is past the budget.
    void Take(std::size_t bytes)
    {
        if (bytes > left_) {
            const std::size_t block = std::max(bytes, kBlock);
            budget_.Charge(block);
            charged_ += block;
            left_ += block;
        }
        left_ -= bytes;
    }
    // Gives back everything charged.
    void Release()
    {
        budget_.Release(charged_);
        charged_ = left_ = 0;
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    WorkBudget::Budget& budget_;
    std::size_t charged_ = 0;
    std::size_t left_ = 0;
};

// Whether what is made in document counts against the budget by itself: a
// document of the budgeted parser (or a copy of one) allocates through
// ParserMemory, which charges every block it takes, after the parse too.
// Only nodes made in other documents are charged by an estimate of their own.
bool ChargedByItsOwnMemory(const DOMDocument* document)
{
    return static_cast<const DOMDocumentImpl*>(document)->getMemoryManager() == &WorkBudget::ParserMemory();
}

// In the XPath data model a CDATA section is text, but the engine's text()
// test knows text nodes only. For an evaluation each CDATA section of the
// document stands in the tree as a text node with the same data; Original
// gives the section back for its stand-in, and the sections take their places
// again when this goes. A section the document does not let go of (inside an
// entity reference) stays as it is. Time and memory count against budget.
class CdataAsText {
public:
    CdataAsText(DOMDocument* document, WorkBudget::Budget& budget)
        : memory_(budget), charged_(!ChargedByItsOwnMemory(document))
    {
        std::vector<DOMNode*> sections;
        ForEachInSubtree(document, [&](const DOMNode* node) {
            budget.Tick();
            ++nodes_;
            if (node->getNodeType() == DOMNode::CDATA_SECTION_NODE)
                sections.push_back(const_cast<DOMNode*>(node));
        });
        try {
            for (DOMNode* section : sections) {
                const XMLCh* data = section->getNodeValue();
                memory_.Take(charged_ ? kStandInCost + 2 * XMLString::stringLen(data) : kRecordCost);
                DOMNode* standIn = document->createTextNode(data ? data : u"");
                try {
                    section->getParentNode()->replaceChild(standIn, section);
                } catch (const DOMException&) {
                    standIn->release();
                    continue;
                }
                swapped_.emplace_back(standIn, section);
                sections_.emplace(standIn, section);
            }
        } catch (...) {
            Undo();
            throw;
        }
    }
    ~CdataAsText() { Undo(); }
    CdataAsText(const CdataAsText&) = delete;
    CdataAsText& operator=(const CdataAsText&) = delete;

    // How many nodes the document has, attributes included.
    std::size_t Nodes() const { return nodes_; }

    // The node of the document that node stands for.
    const DOMNode* Original(const DOMNode* node) const
    {
        if (sections_.empty() || !node || node->getNodeType() != DOMNode::TEXT_NODE)
            return node;
        auto it = sections_.find(node);
        return it == sections_.end() ? node : it->second;
    }

private:
    // A text node and its share of the tree, besides its data; the records
    // of a stand-in (its pair and its entry in the map), which is all that
    // is charged here in a document that charges its own allocations.
    static constexpr std::size_t kStandInCost = 128;
    static constexpr std::size_t kRecordCost = 96;

    void Undo()
    {
        for (auto it = swapped_.rbegin(); it != swapped_.rend(); ++it) {
            auto [standIn, section] = *it;
            try {
                if (DOMNode* parent = standIn->getParentNode())
                    parent->replaceChild(section, standIn);
                standIn->release();
            } catch (const DOMException&) {
            }
        }
        swapped_.clear();
        sections_.clear();
        memory_.Release();
    }

    Prepaid memory_;
    bool charged_;  // the stand-ins are charged by estimate
    std::size_t nodes_ = 0;
    std::vector<std::pair<DOMNode*, DOMNode*>> swapped_;  // stand-in, section
    std::unordered_map<const DOMNode*, const DOMNode*> sections_;
};

// The engine's view of a document. The engine orders a node of a document
// before or after another by their owner documents first, and the root node,
// which has none, would always come last: a union holding the root node and
// other nodes (/ | //e, . | //.) would be out of document order and hold a
// node twice. The root node counts as its own document here, as the engine's
// node lists already take it, so that it is ordered by its place, the first.
class DocumentView : public xa::XercesDocumentWrapper {
public:
    using xa::XercesDocumentWrapper::XercesDocumentWrapper;
    xa::XalanDocument* getOwnerDocument() const override { return const_cast<DocumentView*>(this); }
};

// The engine objects of one evaluation, made with its budget; the result is
// given back before the factory that made it.
struct XPathEngine {
    explicit XPathEngine(WorkBudget::Budget& budget)
        : liaison(budget),
          domSupport(liaison),
          envSupport(budget),
          objectFactory(budget),
          factory(budget),
          construction(budget),
          processor(budget)
    {
    }
    xa::XercesParserLiaison liaison;
    xa::XercesDOMSupport domSupport;
    std::optional<DocumentView> view;
    XmlDSigPrefixResolver resolver;
    QuietEnvSupport envSupport;
    xa::XObjectFactoryDefault objectFactory;
    std::optional<BudgetedExecutionContext> execution;
    xa::XPathFactoryDefault factory;
    QuietConstructionContext construction;
    xa::XPathProcessorImpl processor;
    xa::XObjectPtr result;
};

// Whether expression calls the function name, prefixed or not (outside its
// string literals).
bool Calls(const std::string& expression, const std::string& name)
{
    char quote = 0;
    auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (expression.compare(i, name.size(), name) != 0 || (i > 0 && nameChar(expression[i - 1])))
            continue;
        std::size_t j = i + name.size();
        while (j < expression.size() && std::isspace(static_cast<unsigned char>(expression[j])))
            ++j;
        if (j < expression.size() && expression[j] == '(')
            return true;
    }
    return false;
}

// Whether expression walks the namespace axis (outside its string literals).
bool WalksNamespaceAxis(const std::string& expression)
{
    const std::string axis = "namespace";
    char quote = 0;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (expression.compare(i, axis.size(), axis) != 0 ||
            (i > 0 && (std::isalnum(static_cast<unsigned char>(expression[i - 1])) || expression[i - 1] == '-' ||
                       expression[i - 1] == '_' || expression[i - 1] == '.')))
            continue;
        std::size_t j = i + axis.size();
        while (j < expression.size() && std::isspace(static_cast<unsigned char>(expression[j])))
            ++j;
        if (expression.compare(j, 2, "::") == 0)
            return true;
    }
    return false;
}

// The document's node for a node met walking the engine's view: the view's
// nodes hold it (the view's own lookup asks each node for its document
// first). Nodes an expression returns may belong to another document (here())
// and go through that lookup, which refuses them.
const DOMNode* DomNodeOf(const xa::XercesDocumentWrapper& wrapper, xa::XalanNode* node)
{
    switch (node->getNodeType()) {
    case xa::XalanNode::ELEMENT_NODE:
        return static_cast<const xa::XercesElementWrapper*>(node)->getXercesNode();
    case xa::XalanNode::ATTRIBUTE_NODE:
        return static_cast<const xa::XercesAttrWrapper*>(node)->getXercesNode();
    case xa::XalanNode::TEXT_NODE:
        return static_cast<const xa::XercesTextWrapper*>(node)->getXercesNode();
    case xa::XalanNode::CDATA_SECTION_NODE:
        return static_cast<const xa::XercesCDATASectionWrapper*>(node)->getXercesNode();
    case xa::XalanNode::COMMENT_NODE:
        return static_cast<const xa::XercesCommentWrapper*>(node)->getXercesNode();
    case xa::XalanNode::PROCESSING_INSTRUCTION_NODE:
        return static_cast<const xa::XercesProcessingInstructionWrapper*>(node)->getXercesNode();
    default:
        return wrapper.mapNode(node);
    }
}

// Calls visit(engine node, document node, depth) for every node of the
// engine's view of a document, in document order (an element, then its
// attributes, then its children), until visit returns false. The root has
// depth 0, a node one more than its parent; an attribute the depth of a child
// of its element.
template <typename Visit>
void ForEachInView(const xa::XercesDocumentWrapper& wrapper, xa::XalanNode* root, Visit&& visit)
{
    WalkTree(root, [&](xa::XalanNode* node, std::size_t depth) {
        return visit(node, DomNodeOf(wrapper, node), depth);
    });
}

// The engine's node for a node of the document (null for none), by a walk of
// the view, which has no map from the document's nodes.
xa::XalanNode* FindInView(const xa::XercesDocumentWrapper& wrapper, xa::XalanDocument* root, const DOMNode* wanted,
                          WorkBudget::Budget& budget)
{
    xa::XalanNode* found = nullptr;
    ForEachInView(wrapper, root, [&](xa::XalanNode* node, const DOMNode* dom, std::size_t) {
        budget.Tick();
        if (dom == wanted)
            found = node;
        return !found;
    });
    return found;
}

// What an evaluation does with the compiled expression, its context node
// (the root node or the document element, by frame) and the engine's view of
// the document. Returns the status.
using EngineRun = std::function<int(XPathEngine& engine, xa::XPath& xpath, xa::XalanNode* contextNode,
                                    xa::XercesDocumentWrapper& wrapper, xa::XalanDocument* xdoc)>;

// Sets the engine up for expression on document in frame, compiles the
// expression once and hands it to run; every failure is logged and gives
// kXPathError, the budget's stop too. onDemand: the engine's view makes its
// nodes as the evaluation reaches them, each found through a map from the
// document's nodes, instead of all of them at once, so that an evaluation
// that meets a part of a large document costs that part (node order is then
// found through the tree instead of by numbers).
int RunEngine(DOMDocument* document, const std::string& expression, const NamespacePairs& pairs,
              const DOMNode* here, XPathFrame frame, const EngineRun& run, bool onDemand = false)
{
    if (XPathNestingDepth(expression) > kMaxXPathNesting) {
        LogError("xpath expression nested too deeply");
        return kXPathError;
    }
    if (frame != XPathFrame::kTransform)
        here = nullptr;
    if (here && here->getNodeType() != DOMNode::DOCUMENT_NODE && here->getOwnerDocument() != document) {
        if (const DOMNode* mapped = HereInCopy(document, here))
            here = mapped;
    }
    // Every engine object takes the budget as its memory manager and is
    // destroyed before the scope ends.
    WorkBudget::Scope scope;
    WorkBudget::Budget& budget = scope.Get();
    try {
        WorkBudget::EngineObjects<XPathEngine> engine(budget);
        // The engine's view of the document maps the document's nodes to its
        // own only for id(), which finds elements through the document; a
        // map of every node costs more than the rest of the view.
        engine->view.emplace(budget, document, false, !onDemand, Calls(expression, "id"));
        xa::XercesDocumentWrapper* wrapper = &*engine->view;
        xa::XalanDocument* xdoc = wrapper;
        if (!xdoc) {
            LogError("no matches - context node");
            return kXPathError;
        }
        xa::XalanNode* hereNode = nullptr;
        if (here && Calls(expression, "here")) {
            const DOMDocument* hereDoc = here->getNodeType() == DOMNode::DOCUMENT_NODE
                                             ? static_cast<const DOMDocument*>(here)
                                             : here->getOwnerDocument();
            if (hereDoc != document) {
                xa::XalanDocument* other = engine->liaison.createDocument(hereDoc, false, true, true);
                if (xa::XercesDocumentWrapper* hereWrapper = engine->liaison.mapDocumentToWrapper(other))
                    hereNode = hereWrapper->mapNode(here);
            } else if (onDemand) {
                hereNode = wrapper->mapNode(here);
            } else {
                hereNode = FindInView(*wrapper, xdoc, here, budget);
            }
        }
        HereGuard guard(hereNode);
        XmlDSigPrefixResolver& resolver = engine->resolver;
        if (frame == XPathFrame::kTransform)
            resolver.AddNamespace(kHerePrefix, Uri::kDsigNs);
        xa::XalanNode* contextNode = xdoc;
        if (frame == XPathFrame::kDocument) {
            resolver.AddNamespacesFromElement(document->getDocumentElement(), budget);
            contextNode = xdoc->getDocumentElement();
            if (!contextNode) {
                LogError("no matches - context node");
                return kXPathError;
            }
        }
        for (const NamespacePair& pair : pairs)
            resolver.AddNamespace(pair.first, pair.second);
        if (frame == XPathFrame::kTransform)
            engine->envSupport.installExternalFunctionLocal(Xs(Uri::kDsigNs), Xs("here"), XPathHere());
        engine->execution.emplace(budget, engine->envSupport, engine->domSupport, engine->objectFactory, contextNode,
                                  &resolver);
        xa::XPath* xpath = engine->factory.create();
        engine->processor.initXPath(*xpath, engine->construction, Xs(expression), resolver);
        return run(*engine, *xpath, contextNode, *wrapper, xdoc);
    } catch (const WorkBudget::Exceeded&) {
    } catch (const xa::XSLException& e) {
        LogError("exception in selectSingleNode - context node " + FromXs(e.getMessage()));
    } catch (const std::exception& e) {
        LogError(std::string("exception in selectSingleNode - context node ") + e.what());
    } catch (...) {
        LogError("exception in selectSingleNode - context node");
    }
    if (budget.IsExceeded())
        LogError(std::string("xpath evaluation stopped: work budget exceeded (") + budget.Reason() + ")");
    return kXPathError;
}

// One evaluation of expression with the frame's context node; its result into out.
int Evaluate(DOMDocument* document, const std::string& expression, const NamespacePairs& pairs,
             const DOMNode* here, XPathResult& out, XPathFrame frame)
{
    return RunEngine(document, expression, pairs, here, frame,
                     [&](XPathEngine& engine, xa::XPath& xpath, xa::XalanNode* contextNode,
                         xa::XercesDocumentWrapper& wrapper, xa::XalanDocument* xdoc) {
                         BudgetedExecutionContext& execution = *engine.execution;
                         xa::XObjectPtr& result = engine.result;
                         result = xpath.execute(contextNode, engine.resolver, execution);
                         if (result.null()) {
                             LogError("no matches - result node");
                             return int(kXPathError);
                         }
                         out.type = result->getType();
                         LogMessage("xpath return type= " + std::string(XPathResultTypeName(out.type)));
                         switch (out.type) {
                         case xa::XObject::eTypeBoolean:
                             out.text = result->boolean(execution) ? "true" : "false";
                             return int(kXPathOk);
                         case xa::XObject::eTypeNumber:
                             out.text = FormatNumber(result->num(execution));
                             return int(kXPathOk);
                         case xa::XObject::eTypeString:
                             out.text = FromXs(result->str(execution));
                             return int(kXPathOk);
                         case xa::XObject::eTypeNodeSet: {
                             const xa::NodeRefListBase& list = result->nodeset();
                             for (xa::NodeRefListBase::size_type i = 0; i < list.getLength(); ++i) {
                                 xa::XalanNode* node = list.item(i);
                                 if (!node)
                                     continue;
                                 const DOMNode* dom = wrapper.mapNode(node);
                                 if (dom)
                                     out.nodes.push_back(dom);
                                 else if (node == xdoc)
                                     out.nodes.push_back(document);
                             }
                             if (list.getLength() == 0) {
                                 LogError("no node in nodeset");
                                 return int(kXPathEmpty);
                             }
                             return int(kXPathOk);
                         }
                         default:
                             LogError("resulttype not yet implemented");
                             return int(kXPathError);
                         }
                     });
}

// The same-document forms the library writes itself (Id references and the
// enveloping filter), answered straight from the DOM with exactly the
// engine's result, so that a large document is never wrapped for the engine
// just to find one element:
//   id('T') and id('T')/node()  T one token (no white space): the element
//                               with that ID, or its children;
//   //*[@Id='T']                every element with an Id attribute (no
//                               namespace) of value T, in document order.
// Either quote. Returns false where the form does not apply, or the document
// holds something whose engine view is not plain (an attribute named without
// namespace awareness but with a colon, an entity reference among the
// children, an element outside the tree); the engine answers then.
bool EvaluateLibraryForm(DOMDocument* document, const std::string& expression, XPathResult& out, int& status)
{
    auto literal = [&](std::size_t at, std::string& value) -> std::size_t {
        if (at >= expression.size() || (expression[at] != '\'' && expression[at] != '"'))
            return std::string::npos;
        const std::size_t close = expression.find(expression[at], at + 1);
        if (close == std::string::npos)
            return std::string::npos;
        value = expression.substr(at + 1, close - at - 1);
        return close + 1;
    };
    std::string value;
    std::vector<const DOMNode*> nodes;
    if (expression.compare(0, 3, "id(") == 0) {
        std::size_t end = literal(3, value);
        if (end == std::string::npos || value.empty() || value.find_first_of(" \t\r\n") != std::string::npos ||
            expression.compare(end, 1, ")") != 0)
            return false;
        ++end;
        bool children = false;
        if (end != expression.size()) {
            if (expression.compare(end, std::string::npos, "/node()") != 0)
                return false;
            children = true;
        }
        const std::u16string id = ToUtf16(value);
        const DOMElement* element = document->getElementById(id.c_str());
        if (element) {
            const DOMNode* top = element;
            while (top->getParentNode())
                top = top->getParentNode();
            if (top != document)
                return false;
            if (!children) {
                nodes.push_back(element);
            } else {
                for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling()) {
                    if (child->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE)
                        return false;
                    nodes.push_back(child);
                }
            }
        }
    } else if (expression.compare(0, 8, "//*[@Id=") == 0) {
        const std::size_t end = literal(8, value);
        if (end == std::string::npos || expression.compare(end, std::string::npos, "]") != 0)
            return false;
        const std::u16string wanted = ToUtf16(value);
        bool plain = true;
        ForEachInSubtree(document->getDocumentElement(), [&](const DOMNode* node) {
            if (node->getNodeType() != DOMNode::ATTRIBUTE_NODE)
                return;
            const XMLCh* local = node->getLocalName();
            const XMLCh* name = node->getNodeName();
            if (!local && XMLString::indexOf(name, u':') >= 0)
                plain = false;
            const XMLCh* ns = node->getNamespaceURI();
            if ((ns && *ns) || !XMLString::equals(local ? local : name, u"Id"))
                return;
            const XMLCh* text = node->getNodeValue();
            if (XMLString::equals(text ? text : u"", wanted.c_str()))
                nodes.push_back(static_cast<const DOMAttr*>(node)->getOwnerElement());
        });
        if (!plain)
            return false;
    } else {
        return false;
    }
    out.type = xa::XObject::eTypeNodeSet;
    LogMessage("xpath return type= " + std::string(XPathResultTypeName(out.type)));
    out.nodes = std::move(nodes);
    if (out.nodes.empty()) {
        LogError("no node in nodeset");
        status = kXPathEmpty;
    } else {
        status = kXPathOk;
    }
    return true;
}

}  // namespace

NamespacePairs InScopeNamespaces(const DOMElement* element)
{
    NamespacePairs pairs;
    for (const DOMNode* node = element; node && node->getNodeType() == DOMNode::ELEMENT_NODE;
         node = node->getParentNode()) {
        DOMNamedNodeMap* attributes = node->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const std::string name = ToUtf8(attributes->item(i)->getNodeName());
            if (name.rfind("xmlns:", 0) != 0)
                continue;
            std::string prefix = name.substr(6);
            bool known = false;
            for (const NamespacePair& p : pairs)
                known = known || p.first == prefix;
            if (!known)
                pairs.emplace_back(prefix, ToUtf8(attributes->item(i)->getNodeValue()));
        }
    }
    return pairs;
}

const char* XPathResultTypeName(int type)
{
    static const char* names[] = {"eTypeUnknown",        "eTypeBoolean",          "eTypeNumber",
                                  "eTypeString",         "eTypeNodeSet",          "eTypeResultTreeFrag",
                                  "eTypeUserDefined",    "eTypeStringReference",  "eTypeStringAdapter",
                                  "eTypeStringCached",   "eTypeXTokenNumberAdapter", "eTypeXTokenStringAdapter",
                                  "eTypeNodeSetNodeProxy"};
    if (type >= 1 && type <= 13)
        return names[type - 1];
    return "Unknown Type";
}

std::size_t XPathNestingDepth(const std::string& expression)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    char quote = 0;
    for (const char c : expression) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void MarkDocumentCopy(DOMDocument* copy, const DOMDocument* original)
{
    if (copy)
        copy->setUserData(kCopyOfKey, const_cast<DOMDocument*>(original), nullptr);
}

std::string RewriteHere(const std::string& expression)
{
    std::string out = expression;
    const std::string prefix = std::string(kHerePrefix) + ":";
    // Whether out[scanned] lies inside a string literal: the state is carried
    // forward as the search moves right (an insertion outside a literal
    // leaves it unchanged).
    std::size_t scanned = 0;
    char quote = 0;
    auto inLiteral = [&](std::size_t position) {
        for (; scanned < position; ++scanned) {
            const char c = out[scanned];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            }
        }
        return quote != 0;
    };
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t at = out.find("here()"); at != std::string::npos; at = out.find("here()", at)) {
        const bool insert = at <= 1 || (!isLetter(out[at - 1]) && out[at - 1] != ':') ||
                            out.compare(at - 2, 2, "::") == 0;
        if (insert && !inLiteral(at))
            out.insert(at, prefix);
        at += prefix.size();
    }
    return out;
}

std::string DescendantSteps(const std::string& expression)
{
    auto nameStart = [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    };
    auto nameChar = [&](char c) {
        return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    auto skipSpace = [&](std::size_t at) {
        while (at < expression.size() && std::isspace(static_cast<unsigned char>(expression[at])))
            ++at;
        return at;
    };
    auto name = [&](std::size_t at) {  // end of an NCName at at, or at
        if (at < expression.size() && nameStart(expression[at]))
            while (++at < expression.size() && nameChar(expression[at])) {
            }
        return at;
    };
    // The end of a child step without predicates at at (after "//" and
    // white space), or npos; test: where its node test begins (after child::).
    auto childStep = [&](std::size_t at, std::size_t& test) -> std::size_t {
        test = at;
        std::size_t end = name(at);
        if (end > at && expression.compare(skipSpace(end), 2, "::") == 0) {
            if (expression.compare(at, end - at, "child") != 0)
                return std::string::npos;
            at = test = skipSpace(skipSpace(end) + 2);
            end = name(at);
        }
        if (end == at) {
            if (at >= expression.size() || expression[at] != '*')
                return std::string::npos;
            end = at + 1;
        } else if (end < expression.size() && expression[end] == ':' && end + 1 < expression.size()) {
            if (expression[end + 1] == '*')
                end += 2;
            else if (name(end + 1) > end + 1)
                end = name(end + 1);
        }
        std::size_t after = skipSpace(end);
        if (after < expression.size() && expression[after] == '(') {
            const std::string type = expression.substr(at, end - at);
            if (type != "node" && type != "text" && type != "comment" && type != "processing-instruction")
                return std::string::npos;
            // No argument, or processing-instruction's literal (no parenthesis in it).
            const std::size_t close = expression.find(')', after);
            if (close == std::string::npos ||
                (type != "processing-instruction" && skipSpace(after + 1) != close) ||
                std::count(expression.begin() + after, expression.begin() + close, '\'') % 2 != 0 ||
                std::count(expression.begin() + after, expression.begin() + close, '"') % 2 != 0)
                return std::string::npos;
            end = close + 1;
            after = skipSpace(end);
        }
        if (after < expression.size() && expression[after] == '[')
            return std::string::npos;
        return end;
    };
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            out += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            out += c;
            continue;
        }
        std::size_t test = 0;
        if (c == '/' && i + 1 < expression.size() && expression[i + 1] == '/') {
            const std::size_t end = childStep(skipSpace(i + 2), test);
            if (end != std::string::npos) {
                out += "/descendant::";
                out.append(expression, test, end - test);
                i = end - 1;
                continue;
            }
        }
        out += c;
    }
    return out;
}

bool IsNodeKindExpression(const std::string& expression)
{
    static const char* const tokens[] = {"self::node()", "self::text()", "self::comment()",
                                         "self::processing-instruction()", "true()", "false()", "not",
                                         "(", ")", "and", "or"};
    auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
    };
    bool any = false;
    std::size_t i = 0;
    while (i < expression.size()) {
        const char c = expression[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        bool matched = false;
        for (const char* token : tokens) {
            const std::size_t length = std::strlen(token);
            if (expression.compare(i, length, token) != 0)
                continue;
            // An operator name is a token of its own only where no name goes on.
            if (nameChar(token[length - 1]) && i + length < expression.size() && nameChar(expression[i + length]))
                continue;
            i += length;
            matched = true;
            any = any || std::strchr(token, ':') || token[0] == 't' || token[0] == 'f';
            break;
        }
        if (!matched)
            return false;
    }
    return any;
}

bool IsConstantExpression(const std::string& expression)
{
    static const char* const functions[] = {"true", "false", "not", "boolean", "number", "string", "concat",
                                            "contains", "starts-with", "substring", "substring-before",
                                            "substring-after", "translate", "string-length", "normalize-space",
                                            "floor", "ceiling", "round"};
    auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto nameChar = [&](char c) {
        return letter(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    std::size_t i = 0;
    const std::size_t n = expression.size();
    auto skipSpace = [&](std::size_t at) {
        while (at < n && std::isspace(static_cast<unsigned char>(expression[at])))
            ++at;
        return at;
    };
    while (i < n) {
        const char c = expression[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = expression.find(c, i + 1);
            if (close == std::string::npos)
                return false;
            i = close + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(expression[i + 1])))) {
            while (i < n && (std::isdigit(static_cast<unsigned char>(expression[i])) || expression[i] == '.'))
                ++i;
        } else if (letter(c)) {
            std::size_t end = i;
            while (end < n && nameChar(expression[end]))
                ++end;
            const std::string name = expression.substr(i, end - i);
            const std::size_t after = skipSpace(end);
            if (name == "and" || name == "or" || name == "div" || name == "mod") {
                i = end;
                continue;
            }
            if (after >= n || expression[after] != '(' ||
                std::find(std::begin(functions), std::end(functions), name) == std::end(functions))
                return false;
            // Without arguments, only true() and false() leave the context alone.
            if (skipSpace(after + 1) < n && expression[skipSpace(after + 1)] == ')' && name != "true" &&
                name != "false")
                return false;
            i = after + 1;
        } else if (std::isspace(static_cast<unsigned char>(c)) || std::strchr("(),=!<>+-", c)) {
            ++i;
        } else {
            return false;
        }
    }
    return skipSpace(0) < n;
}

std::string RootSteps(const std::string& expression)
{
    auto stepStart = [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '*' || c == '@' || c == '.' ||
               c == '/' || static_cast<unsigned char>(c) >= 0x80;
    };
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        out += c;
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c != '/' || (i > 0 && expression[i - 1] == '/'))
            continue;
        std::size_t next = i + 1;
        while (next < expression.size() && std::isspace(static_cast<unsigned char>(expression[next])))
            ++next;
        if (next == expression.size() || !stepStart(expression[next]))
            out += "self::node()";
    }
    return out;
}

int EvaluateXPathRaw(DOMDocument* document, const std::string& expression, const NamespacePairs& pairs,
                     const DOMNode* here, XPathResult& result, XPathFrame frame)
{
    LogDebug("xpath " + expression);
    if (!document || !document->getDocumentElement()) {
        LogError("no matches - context node");
        return kXPathError;
    }
    DeclareIdAttributes(document);
    int status = kXPathError;
    if (EvaluateLibraryForm(document, expression, result, status))
        return status;
    WorkBudget::Scope scope;
    try {
        const CdataAsText cdata(document, scope.Get());
        const std::string written = DescendantSteps(RootSteps(expression));
        status = Evaluate(document, frame == XPathFrame::kTransform ? RewriteHere(written) : written, pairs, here,
                          result, frame);
        for (const DOMNode*& node : result.nodes)
            node = cdata.Original(node);
        return status;
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("xpath evaluation stopped: work budget exceeded (") + scope.Get().Reason() + ")");
    } catch (const DOMException& e) {
        LogError("xpath evaluation failed: " + ToUtf8(e.getMessage()));
    }
    return kXPathError;
}

int EvaluateXPath(TransformData& out, const NamespacePairs& pairs, SharedDocument document,
                  const std::string& expression, XPathFrame frame)
{
    XPathResult result;
    const int status = EvaluateXPathRaw(document.get(), expression, pairs, nullptr, result, frame);
    if (status != kXPathOk)
        return status;
    if (result.type == xa::XObject::eTypeNodeSet) {
        std::vector<DOMNode*> nodes;
        for (const DOMNode* node : result.nodes)
            nodes.push_back(const_cast<DOMNode*>(node));
        if (nodes.empty()) {
            LogError("no node in nodeset");
            return kXPathEmpty;
        }
        out.SetNodes(std::move(nodes), document);
    } else {
        out.SetBytesFromText(result.text);
    }
    return kXPathOk;
}

int SelectByXPath(TransformData& out, SharedDocument document, const std::string& expression)
{
    return EvaluateXPath(out, {}, std::move(document), expression);
}

const DOMNode* SelectionKeeps(const std::vector<const DOMNode*>& nodes)
{
    if (nodes.empty())
        return nullptr;
    // The walk's node visitor never meets an attribute.
    auto last = std::find_if(nodes.rbegin(), nodes.rend(),
                             [](const DOMNode* node) { return node->getNodeType() != DOMNode::ATTRIBUTE_NODE; });
    if (last == nodes.rend())
        return nullptr;
    const std::unordered_set<const DOMNode*> members(nodes.begin(), nodes.end());
    const DOMNode* kept = *last;
    for (const DOMNode* node = kept; node; node = node->getParentNode())
        if (members.count(node))
            kept = node;
    return kept;
}

namespace {

bool IsNamespaceAttribute(const DOMNode* node, std::u16string& prefix)
{
    if (node->getNodeType() != DOMNode::ATTRIBUTE_NODE)
        return false;
    const XMLCh* name = node->getNodeName();
    if (!name || !XMLString::startsWith(name, u"xmlns") || (name[5] != 0 && name[5] != u':'))
        return false;
    prefix = name[5] ? std::u16string(name + 6) : std::u16string();
    return true;
}

// The engine's namespace axis holds only the declarations written on an
// element. For the evaluation every element gets a declaration of each
// namespace it inherits as well, so that it has one namespace node per
// namespace in scope; the declarations are taken away again afterwards.
// The namespaces in scope are kept once for the walk down the tree (a
// binding per prefix, undone when the walk leaves the declaring element);
// only the declarations the engine must see are made per element. Their
// time and memory count against budget.
class InheritedNamespaces {
public:
    // What one added declaration holds in the document (the attribute, the
    // text node and buffer of its value, its place in the element's
    // attribute map) and in our record of it, counted against the budget.
    // Measured with Xerces-C 3.2: about 400 bytes; the document keeps them
    // until it goes, taken away or not. A document that charges its own
    // allocations counts the declaration itself: then only the record is
    // charged here (its entry, with the room the record grows into).
    static constexpr std::size_t kDeclarationCost = 512;
    static constexpr std::size_t kRecordCost = 2 * sizeof(std::pair<DOMElement*, DOMAttr*>);

    // withXml: every element gets a namespace node for xml as well, which
    // XPath gives each element (only an expression that walks the namespace
    // axis can tell). subtrees: when not null, only the elements in the
    // subtrees of these nodes get declarations (those an expression that
    // never walks the namespace axis meets as members of the input), with
    // the bindings their ancestors make; null: every element of the document.
    InheritedNamespaces(DOMDocument* document, bool withXml, const std::vector<DOMNode*>* subtrees,
                        WorkBudget::Budget& budget)
        : budget_(budget), memory_(budget), charged_(!ChargedByItsOwnMemory(document))
    {
        try {
            if (!subtrees) {
                Declare(document, document->getDocumentElement(), withXml, {});
            } else {
                for (DOMNode* apex : *subtrees) {
                    if (apex->getNodeType() != DOMNode::ELEMENT_NODE)
                        continue;
                    std::vector<const DOMElement*> ancestors;
                    for (DOMNode* up = apex->getParentNode(); up && up->getNodeType() == DOMNode::ELEMENT_NODE;
                         up = up->getParentNode()) {
                        budget_.Tick();
                        ancestors.push_back(static_cast<const DOMElement*>(up));
                    }
                    std::reverse(ancestors.begin(), ancestors.end());
                    Declare(document, static_cast<DOMElement*>(apex), withXml, ancestors);
                }
            }
        } catch (...) {
            Undo();
            throw;
        }
    }
    ~InheritedNamespaces() { Undo(); }
    InheritedNamespaces(const InheritedNamespaces&) = delete;
    InheritedNamespaces& operator=(const InheritedNamespaces&) = delete;

private:
    // Declares on root and every element below it the namespaces each
    // inherits, ancestors (outermost first) being those of root.
    void Declare(DOMDocument* document, DOMElement* root, bool withXml,
                 const std::vector<const DOMElement*>& ancestors)
    {
        const std::u16string xmlnsNs = ToUtf16(Uri::kXmlnsNs);
        // Per prefix its bindings, innermost last; prefixes in the order first met.
        std::unordered_map<std::u16string, std::vector<const XMLCh*>> scope;
        std::vector<std::u16string> prefixes;
        static const XMLCh xmlUri[] = u"http://www.w3.org/XML/1998/namespace";
        if (withXml) {
            scope[u"xml"].push_back(xmlUri);
            prefixes.push_back(u"xml");
        }
        // Binds the namespaces element declares, noting their prefixes in
        // declared where given. A prefix is listed once, when first met: its
        // bindings may all be undone and the prefix declared again further on.
        const auto bind = [&scope, &prefixes](const DOMElement* element, std::vector<std::u16string>* declared) {
            DOMNamedNodeMap* attributes = element->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                std::u16string prefix;
                if (!IsNamespaceAttribute(attributes->item(i), prefix))
                    continue;
                const XMLCh* value = attributes->item(i)->getNodeValue();
                auto [binding, fresh] = scope.try_emplace(prefix);
                if (fresh)
                    prefixes.push_back(prefix);
                binding->second.push_back(value ? value : u"");
                if (declared)
                    declared->push_back(prefix);
            }
        };
        for (const DOMElement* ancestor : ancestors)
            bind(ancestor, nullptr);
        struct Frame {
            DOMElement* element;
            std::vector<std::u16string> declared;
        };
        std::vector<Frame> stack;
        std::vector<std::u16string> own;
        for (DOMElement* e = root; e;) {
            budget_.Tick();
            Frame frame{e, {}};
            bind(e, &frame.declared);
            for (const std::u16string& prefix : prefixes) {
                const auto& bindings = scope[prefix];
                if (bindings.empty() || !*bindings.back() ||
                    std::find(frame.declared.begin(), frame.declared.end(), prefix) != frame.declared.end())
                    continue;
                memory_.Take(charged_ ? kDeclarationCost : kRecordCost);
                const std::u16string name = prefix.empty() ? std::u16string(u"xmlns") : u"xmlns:" + prefix;
                DOMAttr* declaration = document->createAttributeNS(xmlnsNs.c_str(), name.c_str());
                declaration->setValue(bindings.back());
                // Room to record it first: once on the element, it is undone.
                if (added_.size() == added_.capacity())
                    added_.reserve(2 * added_.size() + 64);
                e->setAttributeNodeNS(declaration);
                added_.push_back({e, declaration});
            }
            stack.push_back(std::move(frame));
            // Next element in document order; the bindings of the elements
            // left are undone.
            DOMElement* next = e->getFirstElementChild();
            while (!next && !stack.empty()) {
                next = stack.back().element == root ? nullptr : stack.back().element->getNextElementSibling();
                for (const std::u16string& prefix : stack.back().declared)
                    scope[prefix].pop_back();
                stack.pop_back();
            }
            e = next;
        }
    }
    void Undo()
    {
        // An element keeps its attributes ordered by name: each added
        // declaration is found by a binary search, not by a walk along them.
        // One that has left its element since belongs to whoever took it.
        for (const auto& [element, attribute] : added_) {
            if (attribute->getOwnerElement() != element)
                continue;
            auto* attributes = static_cast<DOMAttrMapImpl*>(element->getAttributes());
            const int at = attributes->findNamePoint(attribute->getNodeName());
            if (at >= 0 && attributes->item(static_cast<XMLSize_t>(at)) == attribute)
                attributes->removeNamedItemAt(static_cast<XMLSize_t>(at));
            else
                element->removeAttributeNode(attribute);
            attribute->release();
        }
        added_.clear();
        memory_.Release();
    }

    WorkBudget::Budget& budget_;
    // Each declaration made, with the element it was made on.
    std::vector<std::pair<DOMElement*, DOMAttr*>> added_;
    Prepaid memory_;
    bool charged_;  // the declarations are charged by estimate
};

// What one node of an XPath transform's result holds in memory: its entry
// in the selection's hash set (the entry, its share of the bucket array, the
// allocator's overhead).
constexpr std::size_t kSelectedNodeCost = 64;

// The context of one node alone: position 1, size 1.
class OneNodeList : public xa::NodeRefListBase {
public:
    xa::XalanNode* node = nullptr;
    xa::XalanNode* item(size_type index) const override { return index == 0 ? node : nullptr; }
    size_type getLength() const override { return 1; }
    size_type indexOf(const xa::XalanNode* candidate) const override { return candidate == node ? 0 : npos; }
};

// Walks the engine's view of data's document in document order:
// visitNode(node, engineNode, member) for every node but the attributes,
// visitAttribute(attribute, engineNode, member, elementMember) for those,
// until a visit returns false; node is the document's node (the CDATA section
// for its stand-in, cdata) and member says whether it belongs to data's
// node-set. Subtree apexes are decided on the way down, so the walk costs the
// same at any depth. With apexesAlone (see ApexesAlone) only the apexes'
// subtrees are walked, one after the other.
template <typename VisitNode, typename VisitAttribute>
void WalkNodeSet(const TransformData& data, const CdataAsText& cdata, const xa::XercesDocumentWrapper& wrapper,
                 xa::XalanDocument* root, bool apexesAlone, VisitNode&& visitNode, VisitAttribute&& visitAttribute)
{
    if (apexesAlone) {
        bool elementMember = false;
        for (const DOMNode* apex : data.nodes) {
            bool more = true;
            ForEachInView(wrapper, wrapper.mapNode(apex), [&](xa::XalanNode* engineNode, const DOMNode* dom, std::size_t) {
                if (!dom)
                    return true;
                if (dom->getNodeType() == DOMNode::ATTRIBUTE_NODE)
                    return more = visitAttribute(dom, engineNode, true, elementMember);
                const DOMNode* node = cdata.Original(dom);
                const bool member = node->getNodeType() != DOMNode::COMMENT_NODE || data.commentsSelected;
                elementMember = member;
                return more = visitNode(node, engineNode, member);
            });
            if (!more)
                return;
        }
        return;
    }
    const bool byApex = !data.selection && !data.nodes.empty();
    std::unordered_set<const DOMNode*> apexes;
    if (byApex)
        apexes.insert(data.nodes.begin(), data.nodes.end());
    constexpr std::size_t kOutside = std::size_t(-1);
    std::size_t apexDepth = kOutside;  // of the apex whose subtree the walk is in
    bool elementMember = false;
    ForEachInView(wrapper, root, [&](xa::XalanNode* engineNode, const DOMNode* dom, std::size_t depth) {
        if (!dom)
            return true;
        if (dom->getNodeType() == DOMNode::ATTRIBUTE_NODE) {
            // An attribute may be an apex itself (a reference that selects
            // an attribute): then it is a member without its element.
            const bool inside = !byApex || apexDepth != kOutside || apexes.count(dom) != 0;
            return visitAttribute(dom, engineNode, data.selection ? data.selection->count(dom) != 0 : inside,
                                  elementMember);
        }
        if (apexDepth != kOutside && depth <= apexDepth)
            apexDepth = kOutside;
        const DOMNode* node = cdata.Original(dom);
        if (byApex && apexDepth == kOutside && apexes.count(node))
            apexDepth = depth;
        bool member = !byApex || apexDepth != kOutside;
        if (node->getNodeType() == DOMNode::COMMENT_NODE && !data.commentsSelected)
            member = false;
        else if (data.selection)
            member = data.selection->count(node) != 0;
        elementMember = member;
        return visitNode(node, engineNode, member);
    });
}

// Whether data's node-set is the subtrees of its apexes, which follow each
// other in document order without nesting (one apex, or siblings in order),
// none of them an attribute, a CDATA section (which stands in the tree as a
// text node during an evaluation), the root node or a document type.
bool ApexesAlone(const TransformData& data)
{
    if (data.selection || data.nodes.empty())
        return false;
    for (const DOMNode* node : data.nodes) {
        switch (node->getNodeType()) {
        case DOMNode::ATTRIBUTE_NODE:
        case DOMNode::CDATA_SECTION_NODE:
        case DOMNode::DOCUMENT_NODE:
        case DOMNode::DOCUMENT_TYPE_NODE:
        case DOMNode::DOCUMENT_FRAGMENT_NODE:
        case DOMNode::ENTITY_NODE:
        case DOMNode::NOTATION_NODE:
            return false;
        default:
            break;
        }
    }
    return data.nodes.size() == 1 || AreOrderedSiblings(data.nodes);
}

// What the XPath transform keeps of its input, node by node in document
// order. As long as it has kept every node it judged, it lists none: a
// transform that keeps its whole input (true(), or an expression that only
// drops what is not there) leaves the input as it is, without a node-set of
// every node. At the first node it drops, the nodes kept before it are
// listed, and from there on every node kept.
class KeptNodes {
public:
    // relist(stopAt) calls Keep and KeepNamespace for every member of the
    // input before stopAt (an engine node), in document order.
    KeptNodes(WorkBudget::Budget& budget, std::function<void(xa::XalanNode* stopAt)> relist)
        : memory_(budget), relist_(std::move(relist))
    {
    }
    bool Listing() const { return listing_; }
    void Keep(const DOMNode* node)
    {
        if (!listing_)
            return;
        memory_.Take(kSelectedNodeCost);
        selection_->insert(node);
    }
    void KeepNamespace(const DOMNode* element, const std::u16string& prefix)
    {
        if (!listing_)
            return;
        memory_.Take(kSelectedNodeCost);
        (*namespaces_)[element].push_back(prefix);
    }
    // The input's member at engineNode is dropped.
    void Drop(xa::XalanNode* engineNode)
    {
        if (listing_)
            return;
        listing_ = true;
        selection_ = std::make_shared<NodeSelection>();
        namespaces_ = std::make_shared<NamespaceSelection>();
        relist_(engineNode);
    }
    std::shared_ptr<NodeSelection> selection_;
    std::shared_ptr<NamespaceSelection> namespaces_;

private:
    bool listing_ = false;
    Prepaid memory_;  // handed on with the selection
    std::function<void(xa::XalanNode*)> relist_;
};

}  // namespace

namespace {

// For an expression whose value depends on the kind of its context node
// alone: whether it holds for every kind a member of the input can be (the
// root node, an element, an attribute, a namespace node, a text node, a
// processing instruction, and a comment where comments are members),
// evaluated once per kind on a small document that has one node of each.
// False where the engine fails: the transform then judges node by node.
bool HoldsForEveryKind(const std::string& expression, const NamespacePairs& pairs, bool comments)
{
    std::string error;
    SharedDocument kinds = ParseDocument("<r xmlns:n=\"urn:n\" a=\"1\">t<!--c--><?p d?></r>", error);
    if (!kinds)
        return false;
    bool all = true;
    const int status = RunEngine(
        kinds.get(), expression, pairs, nullptr, XPathFrame::kTransform,
        [&](XPathEngine& engine, xa::XPath& xpath, xa::XalanNode*, xa::XercesDocumentWrapper&,
            xa::XalanDocument* xdoc) {
            BudgetedExecutionContext& execution = *engine.execution;
            OneNodeList context;
            const xa::XPathExecutionContext::ContextNodeListPushAndPop single(execution, context);
            auto holds = [&](xa::XalanNode* node) {
                context.node = node;
                bool result = false;
                xpath.execute(node, engine.resolver, execution, result);
                all = all && result;
            };
            holds(xdoc);
            xa::XalanNode* element = xdoc->getDocumentElement();
            if (!element)
                return int(kXPathError);
            holds(element);
            if (const xa::XalanNamedNodeMap* attributes = element->getAttributes())
                for (xa::XalanSize_t i = 0; i < attributes->getLength(); ++i)
                    holds(attributes->item(i));
            for (xa::XalanNode* child = element->getFirstChild(); child; child = child->getNextSibling())
                if (child->getNodeType() != xa::XalanNode::COMMENT_NODE || comments)
                    holds(child);
            return int(kXPathOk);
        });
    return status == kXPathOk && all;
}

}  // namespace

int EvaluateXPathTransform(const DOMNode* here, TransformData& data, const std::string& expression,
                           const NamespacePairs& pairs)
{
    if (!data.document)
        return kXPathError;
    DOMDocument* document = data.document.get();
    LogDebug("xpath " + expression);
    std::shared_ptr<NodeSelection> selection;
    std::shared_ptr<NamespaceSelection> namespaces;
    bool whole = false;  // every node of the input kept
    // One budget for the declarations made for the engine and the evaluation.
    WorkBudget::Scope scope;
    WorkBudget::Budget& budget = scope.Get();
    if (IsConstantExpression(expression)) {
        // One value for every node (true() keeps the input whole): evaluated
        // once, over an empty document, so that the engine builds no view of
        // the input for it.
        bool value = false;
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(u"Core");
        SharedDocument empty = ShareDocument(implementation->createDocument());
        const int status = RunEngine(empty.get(), expression, pairs, nullptr, XPathFrame::kTransform,
                                     [&](XPathEngine& engine, xa::XPath& xpath, xa::XalanNode* contextNode,
                                         xa::XercesDocumentWrapper&, xa::XalanDocument*) {
                                         xpath.execute(contextNode, engine.resolver, *engine.execution, value);
                                         return int(kXPathOk);
                                     });
        if (status != kXPathOk) {
            LogError("xpath transform failed");
            return kXPathError;
        }
        if (!value) {
            const bool comments = data.commentsSelected;
            data.SetSelection(std::make_shared<NodeSelection>(), data.document);
            data.namespaceNodes = std::make_shared<NamespaceSelection>();
            data.commentsSelected = comments;
        }
        return kXPathOk;
    }
    if (IsNodeKindExpression(expression) && HoldsForEveryKind(expression, pairs, data.commentsSelected))
        return kXPathOk;  // every member kept (not(self::comment()) without comments): the input stays
    try {
        // An input of disjoint subtrees in document order is walked subtree
        // by subtree, and the engine's view makes only the nodes an
        // evaluation reaches: a reference's transform costs its own nodes,
        // not the whole document's.
        const bool subtrees = ApexesAlone(data);
        const bool namespaceAxis = WalksNamespaceAxis(expression);
        InheritedNamespaces inherited(document, namespaceAxis, subtrees && !namespaceAxis ? &data.nodes : nullptr,
                                      budget);
        const CdataAsText cdata(document, budget);
        DeclareIdAttributes(document);
        // A view made on demand holds a map entry for each node it makes:
        // for subtrees that are most of the document the view made at once,
        // walked whole, holds less.
        bool apexesAlone = false;
        if (subtrees) {
            std::size_t own = 0;
            for (const DOMNode* apex : data.nodes)
                ForEachInSubtree(apex, [&](const DOMNode*) {
                    budget.Tick();
                    ++own;
                });
            apexesAlone = 2 * own < cdata.Nodes();
        }
        // The expression, compiled once, is evaluated with each node of the
        // input as its context node, in document order: no node-set of the
        // whole document is built for it.
        const int status = RunEngine(
            document, RewriteHere(DescendantSteps(RootSteps(expression))), pairs, here, XPathFrame::kTransform,
            [&](XPathEngine& engine, xa::XPath& xpath, xa::XalanNode*, xa::XercesDocumentWrapper& wrapper,
                xa::XalanDocument* xdoc) {
                BudgetedExecutionContext& execution = *engine.execution;
                OneNodeList context;
                const xa::XPathExecutionContext::ContextNodeListPushAndPop single(execution, context);
                auto holds = [&](xa::XalanNode* node) {
                    budget.Tick();
                    context.node = node;
                    bool result = false;
                    xpath.execute(node, engine.resolver, execution, result);
                    return result;
                };
                // The members of the input: nodes, attributes, and namespace
                // nodes by element and prefix (an empty default declaration
                // is none, and xml is never written).
                auto candidate = [](const DOMNode* node) {
                    return node->getNodeType() != DOMNode::DOCUMENT_TYPE_NODE;
                };
                auto namespaceNode = [&](const DOMNode* attribute, bool elementMember, std::u16string& prefix) {
                    const XMLCh* value = attribute->getNodeValue();
                    if (!value || !*value || prefix == u"xml")
                        return false;
                    const DOMNode* element = static_cast<const DOMAttr*>(attribute)->getOwnerElement();
                    return data.selection && data.namespaceNodes ? data.ContainsNamespace(element, prefix)
                                                                 : elementMember;
                };
                auto ownerOf = [](const DOMNode* attribute) {
                    return static_cast<const DOMNode*>(static_cast<const DOMAttr*>(attribute)->getOwnerElement());
                };
                std::unique_ptr<KeptNodes> kept;
                kept = std::make_unique<KeptNodes>(budget, [&](xa::XalanNode* stopAt) {
                    WalkNodeSet(
                        data, cdata, wrapper, xdoc, apexesAlone,
                        [&](const DOMNode* node, xa::XalanNode* engineNode, bool member) {
                            budget.Tick();
                            if (engineNode == stopAt)
                                return false;
                            if (member && candidate(node))
                                kept->Keep(node);
                            return true;
                        },
                        [&](const DOMNode* attribute, xa::XalanNode* engineAttribute, bool member,
                            bool elementMember) {
                            budget.Tick();
                            if (engineAttribute == stopAt)
                                return false;
                            std::u16string prefix;
                            if (!IsNamespaceAttribute(attribute, prefix)) {
                                if (member)
                                    kept->Keep(attribute);
                            } else if (namespaceNode(attribute, elementMember, prefix)) {
                                kept->KeepNamespace(ownerOf(attribute), prefix);
                            }
                            return true;
                        });
                });
                WalkNodeSet(
                    data, cdata, wrapper, xdoc, apexesAlone,
                    [&](const DOMNode* node, xa::XalanNode* engineNode, bool member) {
                        if (!member || !candidate(node))
                            return true;
                        if (holds(engineNode))
                            kept->Keep(node);
                        else
                            kept->Drop(engineNode);
                        return true;
                    },
                    [&](const DOMNode* attribute, xa::XalanNode* engineAttribute, bool member,
                        bool elementMember) {
                        std::u16string prefix;
                        if (!IsNamespaceAttribute(attribute, prefix)) {
                            if (!member)
                                return true;
                            if (holds(engineAttribute))
                                kept->Keep(attribute);
                            else
                                kept->Drop(engineAttribute);
                            return true;
                        }
                        if (!namespaceNode(attribute, elementMember, prefix))
                            return true;
                        if (holds(engineAttribute))
                            kept->KeepNamespace(ownerOf(attribute), prefix);
                        else
                            kept->Drop(engineAttribute);
                        return true;
                    });
                whole = !kept->Listing();
                selection = kept->selection_;
                namespaces = kept->namespaces_;
                return int(kXPathOk);
            },
            apexesAlone);
        if (status != kXPathOk) {
            LogError("xpath transform failed");
            return kXPathError;
        }
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("xpath transform stopped: work budget exceeded (") + budget.Reason() + ")");
        return kXPathError;
    } catch (const DOMException& e) {
        LogError("xpath transform failed: " + ToUtf8(e.getMessage()));
        return kXPathError;
    } catch (const std::exception& e) {
        LogError(std::string("xpath transform failed: ") + e.what());
        return kXPathError;
    } catch (...) {
        LogError("xpath transform failed");
        return kXPathError;
    }
    if (whole)
        return kXPathOk;
    const bool comments = data.commentsSelected;
    data.SetSelection(selection, data.document);
    data.namespaceNodes = std::move(namespaces);
    data.commentsSelected = comments;
    return kXPathOk;
}

bool NextXPointerPart(const std::string& text, std::size_t& position, XPointerPart& part)
{
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
        ++position;
    const std::size_t open = text.find('(', position);
    if (open == std::string::npos)
        return false;
    part.scheme = text.substr(position, open - position);
    part.data.clear();
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0')
            return false;
        if (c == '^') {
            if (i + 1 >= text.size())
                return false;
            const char escaped = text[i + 1];
            if (escaped != '(' && escaped != ')' && escaped != '^')
                return false;
            part.data += escaped;
            ++i;
            continue;
        }
        if (c == '(') {
            if (depth++ > 0)
                part.data += c;
            continue;
        }
        if (c == ')') {
            if (--depth == 0) {
                part.kind = part.scheme == "xmlns" ? 1 : part.scheme == "xpointer" ? 2 : part.scheme == "element" ? 3 : 0;
                position = i + 1;
                return true;
            }
            part.data += c;
            continue;
        }
        part.data += c;
    }
    return false;
}

bool ParseXmlnsPart(const std::string& data, NamespacePair& pair)
{
    const std::size_t eq = data.find('=');
    if (eq == std::string::npos)
        return false;
    pair = {data.substr(0, eq), data.substr(eq + 1)};
    return true;
}

std::string ElementSchemeToXPath(const std::string& data)
{
    std::string out;
    std::size_t start = 0;
    while (start <= data.size()) {
        std::size_t slash = data.find('/', start);
        if (slash == std::string::npos)
            slash = data.size();
        const std::string piece = data.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty())
            continue;
        const int number = std::atoi(piece.c_str());
        if (number >= 1 && std::isdigit(static_cast<unsigned char>(piece[0])))
            out += "/*[" + std::to_string(number) + "]";
        else
            out += "id(\"" + piece + "\")";
    }
    return out;
}

bool ResolveXPointer(SharedDocument document, const std::string& text, TransformData& out)
{
    return XPointerFunction(std::move(document), text, out, {});
}

bool XPointerFunction(SharedDocument document, const std::string& text, TransformData& out, NamespacePairs pairs)
{
    LogMessage("XPointerFunction");
    std::string pointer = text;
    if (!pointer.empty() && pointer[0] == '#')
        pointer.erase(0, 1);
    pointer = PercentDecode(pointer);
    std::vector<XPointerPart> parts;
    std::size_t position = 0;
    XPointerPart part;
    while (NextXPointerPart(pointer, position, part))
        parts.push_back(part);
    for (const XPointerPart& p : parts) {
        switch (p.kind) {
        case 1: {
            LogDebug("xpointer part:  namespace: " + p.data);
            LogDebug("xpointer namespace");
            NamespacePair pair;
            if (ParseXmlnsPart(p.data, pair))
                pairs.push_back(pair);
            else
                LogError("error adding xpointer namespace part to namespaces");
            break;
        }
        case 2:
        case 3: {
            const std::string expression = p.kind == 2 ? p.data : ElementSchemeToXPath(p.data);
            LogDebug(std::string("xpointer part:  ") + (p.kind == 2 ? "xpointer: " : "element: ") + p.data);
            LogDebug(p.kind == 2 ? "xpointer -> xpath part" : "element -> xpath part");
            // The XPointer framework: the xmlns() parts' bindings, the root
            // node as context.
            TransformData result;
            if (EvaluateXPath(result, pairs, document, expression, XPathFrame::kPointer) == kXPathOk &&
                result.bytes.empty()) {
                out = result;
                out.commentsSelected = true;
                return true;
            }
            break;
        }
        default:
            LogDebug("xpointer part:  unknown xpath expression: " + p.scheme);
            LogError("unknown xpointer part");
        }
    }
    return false;
}

}  // namespace Filigree
