/*
 * Configures, runs and writes the canonicalisation transform: Parse reads the exclusive prefix
 * list from a Transform element, Execute canonicalises the data and passes it to the next
 * transform, and AppendXml writes the list back out.
 */
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

bool XmlDSigTransformC14N::Parse(const DOMElement* transform)
{
    // Cleared first so a second Parse never keeps an earlier list; inclusive forms always leave it
    // empty.
    prefixList.clear();
    if (!exclusive || !transform)
        return true;
    for (DOMElement* child = FirstChildElement(transform); child; child = NextSiblingElement(child)) {
        if (LocalName(child) == "InclusiveNamespaces" && NamespaceUri(child) == Uri::kExcC14nNs) {
            prefixList = Attribute(child, "PrefixList");
            break;
        }
    }
    return true;
}

bool XmlDSigTransformC14N::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformC14N");
    // Canonicalisation works on a node-set, so octets left by an earlier transform are parsed back
    // into XML first.
    if (!data.ToXml()) {
        LogError("error parsing input to xml doc");
        return false;
    }
    std::vector<unsigned char> out;
    if (!CanonicalizeData(data, exclusive, withComments, out, prefixList)) {
        LogError("error in c14n");
        return false;
    }
    data.SetBytes(std::move(out));
    return ExecuteNext(data);
}

bool XmlDSigTransformC14N::AppendXml(DOMElement* transform)
{
    if (!exclusive || prefixList.empty())
        return true;
    if (!transform)
        return false;
    DOMDocument* doc = transform->getOwnerDocument();
    const std::u16string ns = ToUtf16(Uri::kExcC14nNs);
    DOMElement* element = doc->createElementNS(ns.c_str(), u"ec:InclusiveNamespaces");
    // Declares the ec prefix on the element itself so the written markup binds it.
    element->setAttributeNS(ToUtf16(Uri::kXmlnsNs).c_str(), u"xmlns:ec", ns.c_str());
    element->setAttribute(u"PrefixList", ToUtf16(prefixList).c_str());
    transform->appendChild(element);
    return true;
}

}  // namespace Filigree
