// The document types an HTML or XHTML page may name: W3C's own, by their
// public and system identifiers. Naming one defines nothing (no internal
// subset is part of it) and loads nothing; the check of display documents
// and the viewer accept these and refuse every other.
#pragma once

#include <string>

// Whether id is one of the known public or system identifiers, or empty
// (a doctype may leave either out).
bool IsKnownDoctypeId(const std::string& id);

// Whether a doctype of the element name with these identifiers is a known
// one: "html" and known identifiers.
bool IsKnownDoctype(const std::string& name, const std::string& publicId, const std::string& systemId);

// The public identifier of the document type declaration of an XML text
// (before its root element); empty when it has none or names none. hasSubset
// (when given) tells whether the declaration holds an internal subset.
std::string XmlDoctypePublicId(const std::string& text, bool* hasSubset = nullptr);

// The text with each named reference of the XHTML entity sets
// (XhtmlEntities.h) beyond XML's own five written as the number of its
// character, when its document type is a known one with a public
// identifier (every such W3C type defines these sets) and has no internal
// subset; otherwise, and for every other name, the text as it is (a parser
// then refuses such a reference as before). Comments, CDATA sections,
// processing instructions and the document type declaration hold no
// reference. No definition of a document type is read.
std::string WithXhtmlEntitiesNumbered(const std::string& text);
