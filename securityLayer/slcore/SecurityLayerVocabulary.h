// The words of the Security Layer protocol that every stage of the engine
// shares: request kinds and their element names, protocol versions with their
// namespaces and prefixes, MIME types, and three XML helpers (the root-element
// sniffer, the DOM serialiser and the prefix stripper). Free functions without
// state. The enumerations themselves live in libs/common/Constants.h.
#pragma once

#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMNode;
XERCES_CPP_NAMESPACE_END

// The request kind of a root element's local name (ignoring case, whole
// names); 0 for a name that is no request.
int GetSecurityLayerRequestType(const std::string& elementName);

// The element name of a kind (1 to 21, 19 giving "ErrorResponse"); "Unknown"
// for any other value.
std::string GetSecurityLayerRequestName(int kind);

// The protocol version of a request namespace (ignoring case, whole text); 0
// for a namespace that no request may use.
int GetSecurityLayerVersion(const std::string& namespaceUri);

// The namespace in which a response to a request of this version and kind is
// written.
std::string GetSecurityLayerNamespace(int version, int kind);

// The element prefix that response writers declare for that namespace.
std::string GetSecurityLayerPrefix(int version);

// The content type code of a MIME text (its beginning is compared, so
// parameters after the media type do not matter); 0 when unknown.
int MimeToContentType(const std::string& mime);


// Serialises a DOM node into out (a text or CDATA node gives its bare value).
// False for a null node or when serialisation fails.
bool WriteDOMNodeToString(const XERCES_CPP_NAMESPACE::DOMNode* node, std::string& out);

// Finds the local name of the root element of a request document and the
// namespace its prefix (or the default namespace) is bound to on that element.
// False when the text is no well-formed document, has no root element or the
// root element declares no namespace for its prefix.
bool ReadSecurityLayerXml(const std::string& requestText, std::string& name, std::string& namespaceUri);


// The deepest element nesting of an XML text, counted over its tags without
// parsing it (the sniffer's guard); stops counting once limit is passed.
int XmlNestingDepth(const std::string& text, int limit);
