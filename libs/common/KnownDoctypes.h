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
