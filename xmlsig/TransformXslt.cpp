/*
 * Applies an XSLT stylesheet taken from a dsig:Transform element to a transform's input octets,
 * and writes the result on as the next transform's input. Parse keeps only a standalone serialized
 * copy of the stylesheet in stylesheetText; Execute and AppendXml both rely on it being non-empty.
 * Execute reparses the input into a DOM, builds the Xalan objects of XsltEngine inside a
 * WorkBudget scope, compiles and runs the stylesheet, and passes the output to ExecuteNext. While
 * it runs, a shared resolver carries the XSLT mark.
 */
#include <sstream>

#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xalanc/XalanTransformer/XercesDOMWrapperParsedSource.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>

#include "libs/workbudget/WorkBudget.h"
#include "libs/common/XsltFunctions.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;
namespace xa = xalanc;

namespace Filigree {

// Fills stylesheetText from the first XSLT root found anywhere below the transform, and returns
// false when none is found, its attribute expressions nest too deeply, the copy throws, or the
// serialized copy is empty.
bool XmlDSigTransformXslt::Parse(const DOMElement* transform)
{
    LogDebug("XmlDSigTransformXslt::Parse");
    stylesheetText.clear();
    const std::u16string ns = ToUtf16(Uri::kXsltNs);
    const DOMElement* stylesheet = nullptr;
    // xsl:stylesheet is searched first, and xsl:transform only when no stylesheet element exists
    // anywhere under the transform.
    for (const char16_t* name : {u"stylesheet", u"transform"}) {
        DOMNodeList* list = transform ? transform->getElementsByTagNameNS(ns.c_str(), name) : nullptr;
        if (list && list->getLength()) {
            stylesheet = static_cast<const DOMElement*>(list->item(0));
            break;
        }
    }
    if (!stylesheet) {
        LogError("missing element StyleSheet");
        return false;
    }
    // The engine compiles the stylesheet's expressions by recursion as well.
    bool tooDeep = false;
    // Each attribute node the walk reaches is measured; once one exceeds kMaxXPathNesting, the
    // rest are skipped.
    ForEachInSubtree(stylesheet, [&tooDeep](const DOMNode* node) {
        if (node->getNodeType() == DOMNode::ATTRIBUTE_NODE && !tooDeep)
            tooDeep = XPathNestingDepth(ToUtf8(node->getNodeValue())) > kMaxXPathNesting;
    });
    if (tooDeep) {
        LogError("stylesheet expression nested too deeply");
        return false;
    }
    // A standalone copy that keeps every declaration in scope where it stands.
    try {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"Core");
        SharedDocument copy = ShareDocument(impl->createDocument());
        auto* root = static_cast<DOMElement*>(copy->importNode(stylesheet, true));
        copy->appendChild(root);
        const std::u16string xmlnsNs = ToUtf16(Uri::kXmlnsNs);
        // A prefix declared only on an ancestor, such as xsl declared on the enclosing
        // dsig:Signature, would be lost in the serialized copy, so it is added to the copied root
        // unless the root already declares it.
        for (const NamespacePair& pair : InScopeNamespaces(stylesheet)) {
            const std::u16string name = ToUtf16("xmlns:" + pair.first);
            if (!root->hasAttribute(name.c_str()))
                root->setAttributeNS(xmlnsNs.c_str(), name.c_str(), ToUtf16(pair.second).c_str());
        }
        // An empty default namespace adds nothing, because an undeclared default namespace already
        // means no namespace.
        const XMLCh* defaultNs = stylesheet->lookupNamespaceURI(nullptr);
        if (defaultNs && *defaultNs && !root->hasAttribute(u"xmlns"))
            root->setAttributeNS(xmlnsNs.c_str(), u"xmlns", defaultNs);
        stylesheetText = SerializeDomNode(root);
    } catch (...) {
        LogError("missing element StyleSheet");
        return false;
    }
    return !stylesheetText.empty();
}

namespace {

// The engine objects of one transform, made with its budget.
struct XsltEngine {
    XsltEngine(WorkBudget::Budget& budget, const DOMDocument* input, std::istream& stylesheet)
        : liaison(budget),
          domSupport(liaison),
          parsedInput(input, liaison, domSupport, xa::XalanDOMString(u"xml", budget), budget),
          transformer(budget),
          styleSource(stylesheet, budget)
    {
        styleSource.setSystemId(u"xslt");
    }
    // Members are built in declaration order, so liaison and domSupport exist before parsedInput
    // takes them; they are destroyed in reverse order, which keeps parsedInput from outliving
    // them.
    xa::XercesParserLiaison liaison;
    xa::XercesDOMSupport domSupport;
    xa::XercesDOMWrapperParsedSource parsedInput;
    xa::XalanTransformer transformer;
    xa::XSLTInputSource styleSource;
};

}  // namespace

// Needs Parse to have filled stylesheetText first. Returns false on empty input, parse failure,
// compile or run errors, or a spent budget; otherwise it hands the output to the next transform.
bool XmlDSigTransformXslt::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformXslt");
    if (!data.ToBytes()) {
        LogError("error parsing input to xml doc");
        return false;
    }
    if (stylesheetText.empty()) {
        LogError("no xslt input");
        return false;
    }
    if (data.bytes.empty()) {
        LogError("no xml input");
        return false;
    }
    // The engine gets the input as a document the hardened parser made,
    // never as text its own parser would read.
    std::string parseError;
    SharedDocument input = ParseDocument(data.GetBytesAsText(), parseError);
    if (!input) {
        LogError("error parsing input to xml doc: " + parseError);
        return false;
    }
    // Without a shared resolver, outside entities are refused; with one, it is marked for the XSLT
    // run and unmarked again at the end.
    RefusingEntityResolver refusing;
    xercesc::EntityResolver* entityResolver = &refusing;
    if (resolver) {
        resolver->SetXsltMark(true);
        entityResolver = resolver.get();
    }
    std::string output;
    bool ok = false;
    {
        // Every engine object takes the budget as its memory manager and is
        // destroyed before the scope ends; the cap ends with it, before the
        // next transform runs.
        WorkBudget::Scope scope;
        WorkBudget::Budget& budget = scope.Get();
        WorkBudget::XsltCap xsltCap(budget);
        try {
            XsltFunctions::WhileRunning functions;
            std::istringstream xsl(stylesheetText);
            std::ostringstream result;
            std::ostringstream diagnostics;
            WorkBudget::EngineObjects<XsltEngine> engine(budget, input.get(), xsl);
            xa::XalanTransformer& transformer = engine->transformer;
            transformer.setErrorStream(&diagnostics);
            transformer.setWarningStream(&diagnostics);
            transformer.setEntityResolver(entityResolver);
            xa::XSLTResultTarget target(result);
            const xa::XalanCompiledStylesheet* compiled = nullptr;
            // The transform runs only after a successful compile with a non-null stylesheet; each
            // failure logs the engine's last error and leaves ok false.
            if (transformer.compileStylesheet(engine->styleSource, compiled) != 0 || !compiled) {
                LogError("error compile stylesheet " + std::string(transformer.getLastError()));
            } else if (transformer.transform(engine->parsedInput, compiled, target) != 0) {
                LogError("error proccess XSLT " + std::string(transformer.getLastError()));
            } else {
                output = result.str();
                ok = true;
            }
            // The compiled stylesheet is released whether or not the transform succeeded, while
            // the engine objects and the budget still exist.
            if (compiled) {
                WorkBudget::Budget::Quiet quiet(budget);
                transformer.destroyStylesheet(compiled);
            }
            if (!diagnostics.str().empty())
                LogDebug(diagnostics.str());
        } catch (const WorkBudget::Exceeded&) {
            ok = false;
        } catch (...) {
            LogError("error proccess XSLT");
            ok = false;
        }
        // Checked after the try block as well, so an overrun the engine survived without throwing
        // still fails the transform.
        if (budget.IsExceeded()) {
            LogError(std::string("XSLT transform stopped: work budget exceeded (") + budget.Reason() + ")");
            ok = false;
        }
    }
    // Cleared on every path past the mark, before the failure return, so a failed run does not
    // leave the resolver marked.
    if (resolver)
        resolver->SetXsltMark(false);
    if (!ok)
        return false;
    // The output text becomes the new octet input; the chain's result is whatever the next
    // transform returns.
    data.SetBytesFromText(output);
    return ExecuteNext(data);
}

// Puts the kept stylesheet back under a transform element by importing its text into that
// element's document; fails on a null element or text that does not import.
bool XmlDSigTransformXslt::AppendXml(DOMElement* transform)
{
    if (!transform)
        return false;
    DOMElement* imported = ImportXmlToActualDocument(transform->getOwnerDocument(), stylesheetText);
    if (!imported)
        return false;
    transform->appendChild(imported);
    return true;
}

}  // namespace Filigree
