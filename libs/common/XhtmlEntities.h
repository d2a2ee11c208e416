// The named character references of the XHTML 1.0 entity sets (lat1,
// special and symbol: those of HTML 4.01, and apos), with the characters the
// web view's parser reads them as. A table of the program's own
// (scripts/generate-xhtml-entities writes XhtmlEntities.cpp): no document
// type definition is ever loaded for them.
#pragma once

#include <cstddef>
#include <string>

// The code point of the named reference &name; of the sets; 0 when the
// sets define no such name (names are compared with case).
unsigned XhtmlEntityCodePoint(const std::string& name);

// How many names the sets define.
size_t XhtmlEntityCount();
