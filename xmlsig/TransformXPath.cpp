#include "libs/common/WorkBudget.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

// Writes the pairs as namespace declarations on element (those not declared yet).
void DeclareNamespaces(DOMElement* element, const NamespacePairs& pairs, const std::string& skipUri = {})
{
    const std::u16string xmlnsNs = ToUtf16(Uri::kXmlnsNs);
    for (const NamespacePair& pair : pairs) {
        if (!skipUri.empty() && pair.second == skipUri)
            continue;
        const std::u16string name = ToUtf16("xmlns:" + pair.first);
        if (element->hasAttribute(name.c_str()))
            continue;
        element->setAttributeNS(xmlnsNs.c_str(), name.c_str(), ToUtf16(pair.second).c_str());
    }
}

}  // namespace

bool XmlDSigTransformXPath::Parse(const DOMElement* transform)
{
    LogDebug("XmlDSigTransformXPath::Parse");
    if (!transform || !transform->hasChildNodes()) {
        LogError("missing element XPath, no childs");
        return false;
    }
    for (DOMElement* child = FirstChildElement(transform); child; child = NextSiblingElement(child)) {
        if (LocalName(child) != "XPath")
            continue;
        expression = ElementText(child);
        namespaces = InScopeNamespaces(child);
        xpathElement = child;
        if (expression.find_first_not_of(" \t\r\n") == std::string::npos) {
            LogError("missing XPath expression");
            return false;
        }
        return true;
    }
    LogError("missing element XPath");
    return false;
}

bool XmlDSigTransformXPath::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformXPath");
    if (!data.ToXml()) {
        LogError("error parsing parent to xml doc");
        return false;
    }
    if (EvaluateXPathTransform(xpathElement, data, expression, namespaces) != kXPathOk) {
        LogError("error in xpath transform");
        return false;
    }
    return ExecuteNext(data);
}

bool XmlDSigTransformXPath::AppendXml(DOMElement* transform)
{
    if (!transform)
        return false;
    DOMDocument* doc = transform->getOwnerDocument();
    DOMElement* element = doc->createElementNS(ToUtf16(Uri::kDsigNs).c_str(), u"dsig:XPath");
    transform->appendChild(element);
    element->appendChild(doc->createTextNode(ToUtf16(expression).c_str()));
    DeclareNamespaces(element, namespaces);
    xpathElement = element;
    return true;
}

bool XmlDSigTransformXPath2::Parse(const DOMElement* transform)
{
    LogDebug("XmlDSigTransformXPath2::Parse");
    steps.clear();
    if (!transform)
        return false;
    const std::u16string ns = ToUtf16(Uri::kXPathFilter2Ns);
    DOMNodeList* list = transform->getElementsByTagNameNS(ns.c_str(), u"XPath");
    if (!list || list->getLength() == 0) {
        LogError("missing element XPath");
        return false;
    }
    for (XMLSize_t i = 0; i < list->getLength(); ++i) {
        auto* element = static_cast<const DOMElement*>(list->item(i));
        FilterStep step;
        step.prefix = ToUtf8(element->getPrefix());
        step.expression = ElementText(element);
        step.namespaces = InScopeNamespaces(element);
        step.xpathElement = element;
        const std::string filter = Attribute(element, "Filter");
        if (filter == "subtract" || filter == "Subtract") {
            step.filter = kFilterSubtract;
        } else if (filter == "intersect" || filter == "Intersect") {
            step.filter = kFilterIntersect;
        } else if (filter == "union" || filter == "Union") {
            step.filter = kFilterUnion;
        } else {
            LogError("unknown fiter function for xpath2");
            return false;
        }
        if (step.expression.find_first_not_of(" \t\r\n") == std::string::npos) {
            LogError("missing XPath expression");
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

bool XmlDSigTransformXPath2::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformXPath2");
    if (!data.ToXml()) {
        LogError("error parsing parent to xml doc");
        return false;
    }
    if (!XPathFilterTransform(steps, data)) {
        LogError("error in xpath filter transform");
        return false;
    }
    return ExecuteNext(data);
}

bool XmlDSigTransformXPath2::AppendXml(DOMElement* transform)
{
    if (!transform)
        return false;
    DOMDocument* doc = transform->getOwnerDocument();
    const std::u16string ns = ToUtf16(Uri::kXPathFilter2Ns);
    for (FilterStep& step : steps) {
        const std::string prefix = step.prefix.empty() ? "xpf" : step.prefix;
        DOMElement* element = doc->createElementNS(ns.c_str(), ToUtf16(prefix + ":XPath").c_str());
        element->setAttributeNS(ToUtf16(Uri::kXmlnsNs).c_str(), ToUtf16("xmlns:" + prefix).c_str(), ns.c_str());
        transform->appendChild(element);
        element->appendChild(doc->createTextNode(ToUtf16(step.expression).c_str()));
        const char* filter = step.filter == kFilterUnion       ? "union"
                             : step.filter == kFilterIntersect ? "intersect"
                             : step.filter == kFilterSubtract  ? "subtract"
                                                               : nullptr;
        if (!filter) {
            LogError("invalid Filter Type");
            return false;
        }
        element->setAttribute(u"Filter", ToUtf16(filter).c_str());
        DeclareNamespaces(element, step.namespaces, Uri::kXPathFilter2Ns);
        step.xpathElement = element;
    }
    return true;
}

namespace {

bool FilterSteps(const std::vector<FilterStep>& steps, TransformData& data, WorkBudget::Budget& budget)
{
    if (!data.ToXml()) {
        LogError("XPathFilterTransform, input document no xml");
        return false;
    }
    if (!data.document) {
        LogError("XPathFilterTransform - doc is null");
        return false;
    }
    // result: the filter's set; null while it is still every node of the document.
    std::shared_ptr<NodeSelection> result;
    // Every node of result lies in the input node-set, comments aside: known
    // when the nodes a step found (whose subtrees it takes) lie in it.
    bool resultInside = false;
    auto foundInside = [&](const std::vector<const DOMNode*>& found) {
        if (data.selection)
            return false;
        for (const DOMNode* node : found)
            if (node->getNodeType() == DOMNode::COMMENT_NODE || !data.Contains(node))
                return false;
        return true;
    };
    // The subtrees of found lie in the input node-set, whose comments are
    // in it or not as a whole: a comment by its place, the rest themselves.
    auto subtreesInside = [&](const std::vector<const DOMNode*>& found) {
        if (data.selection)
            return false;
        for (const DOMNode* node : found) {
            const DOMNode* probe = node->getNodeType() == DOMNode::COMMENT_NODE ? node->getParentNode() : node;
            if (!data.Contains(probe))
                return false;
        }
        return true;
    };
    auto everything = [&] {
        auto all = std::make_shared<NodeSelection>();
        ForEachInSubtree(data.document.get(), [&](const DOMNode* n) {
            budget.Tick();
            all->insert(n);
        });
        return all;
    };
    for (const FilterStep& step : steps) {
        budget.Check();
        XPathResult found;
        const int status =
            EvaluateXPathRaw(data.document.get(), step.expression, step.namespaces, step.xpathElement, found);
        if (status == kXPathError)
            return false;
        if (status == kXPathOk && found.type != 5) {
            LogError("XPath filter expression gives no node-set");
            return false;
        }
        if (steps.size() == 1 && step.filter == kFilterIntersect && status == kXPathOk &&
            AreOrderedSiblings(found.nodes) && subtreesInside(found.nodes)) {
            // One intersection with sibling subtrees that lie in the input
            // node-set (the enveloping form id('...')/node()): the result is
            // those subtrees, comments as the input has them, kept as apexes
            // instead of a list of every node.
            std::vector<DOMNode*> apexes;
            apexes.reserve(found.nodes.size());
            for (const DOMNode* node : found.nodes)
                apexes.push_back(const_cast<DOMNode*>(node));
            const bool comments = data.commentsSelected;
            SharedDocument document = data.document;
            data.SetNodes(std::move(apexes), document);
            data.commentsSelected = comments;
            return true;
        }
        // The step's set: the subtrees of the nodes found. A node already in
        // it lies in the subtree of a node met before, whose subtree is in
        // already with its own: every node is walked once, however deeply
        // the nodes found nest (//* or //node()).
        NodeSelection stepSet;
        for (const DOMNode* node : found.nodes) {
            if (node->getNodeType() == DOMNode::ATTRIBUTE_NODE) {
                stepSet.insert(node);
            } else if (stepSet.count(node) == 0) {
                ForEachInSubtree(node, [&](const DOMNode* n) {
                    budget.Tick();
                    stepSet.insert(n);
                });
            }
        }
        const bool stepInside = foundInside(found.nodes);
        switch (step.filter) {
        case kFilterIntersect:
            if (!result) {
                result = std::make_shared<NodeSelection>(std::move(stepSet));
                resultInside = stepInside;
            } else {
                std::erase_if(*result, [&](const DOMNode* n) { return stepSet.count(n) == 0; });
                resultInside = resultInside || stepInside;
            }
            break;
        case kFilterSubtract:
            if (!result)
                result = everything();
            for (const DOMNode* n : stepSet)
                result->erase(n);
            break;
        case kFilterUnion:
            if (result) {
                result->insert(stepSet.begin(), stepSet.end());
                resultInside = resultInside && stepInside;
            }
            break;
        default:
            LogError("unknown xpath filter type");
            return false;
        }
    }
    if (!result)
        return true;  // the filter kept every node: the input node-set stays
    // The namespace nodes the input chose one by one (after an XPath
    // transform): a namespace node is in a step's set with its element, so
    // of the input's it keeps those whose element the filter kept.
    std::shared_ptr<NamespaceSelection> namespaces;
    if (data.namespaceNodes) {
        namespaces = std::make_shared<NamespaceSelection>();
        for (const auto& [element, prefixes] : *data.namespaceNodes) {
            budget.Tick();
            if (result->count(element))
                namespaces->emplace(element, prefixes);
        }
    }
    // result is the filter's own set: narrowed in place to the input node-set.
    if (!resultInside)
        std::erase_if(*result, [&](const DOMNode* n) { return !data.Contains(n); });
    else if (!data.commentsSelected)
        std::erase_if(*result, [](const DOMNode* n) { return n->getNodeType() == DOMNode::COMMENT_NODE; });
    const bool comments = data.commentsSelected;
    SharedDocument document = data.document;
    data.SetSelection(std::move(result), document);
    data.namespaceNodes = std::move(namespaces);
    data.commentsSelected = comments;
    return true;
}

}  // namespace

bool XPathFilterTransform(const std::vector<FilterStep>& steps, TransformData& data)
{
    // One budget for all steps together: each step walks the whole document.
    WorkBudget::Scope scope;
    try {
        return FilterSteps(steps, data, scope.Get());
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("xpath filter stopped: work budget exceeded (") + scope.Get().Reason() + ")");
        return false;
    }
}

}  // namespace Filigree
