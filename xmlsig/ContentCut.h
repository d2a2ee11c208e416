// Large Base64 content of a request kept out of the parser's UTF-16 tree.
//
// A request's Base64 content of many megabytes would be read into the
// parser's UTF-16 text (twice its size) and copied into a text node, only to
// be decoded and written out again. Where the content is certain to read as
// one text node of plain Base64 characters, its run of text is taken out of
// the request before the parse: the parse sees a placeholder character, and
// the run's UTF-8 bytes are kept in the document's own memory (counted
// against the work budget as the document is), named by the placeholder's
// text node. Readers that know it (the Base64 transform, the serialiser, the
// text of an element) read the bytes; everywhere else the node gets its full
// text back (MaterializeCut) before anyone reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "xmlsig/CutText.h"

namespace Filigree {

// Runs shorter than this are parsed as ever.
constexpr std::size_t kMinCutSize = 64 * 1024;

struct ContentCuts {
    // The request with every cut run replaced by the placeholder.
    std::string shortened;
    // Per Base64Content element of a DataObject (below DataObjectInfo, below
    // the document element), in document order: its run in the request, or
    // an empty run when it was not cut.
    struct Run {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::vector<Run> runs;
    // Long runs of plain text below an element of an XMLContent (below a
    // DataObject), in document order; replaced by the text placeholder.
    std::vector<Run> texts;
};

// Finds the runs to cut in a request's UTF-8 text. False (nothing cut) when
// there is none, or when the text holds anything the scan does not read as
// the parser would (a document type declaration, an unterminated construct).
bool FindLargeContent(std::string_view request, ContentCuts& cuts);

// After the parse of cuts.shortened: copies each run of request into the
// document's memory and marks its placeholder node. False when the tree does
// not hold the placeholders where the scan left them; the caller parses the
// whole request then.
bool AttachCuts(xercesc::DOMDocument* document, std::string_view request, const ContentCuts& cuts,
                std::vector<xercesc::DOMNode*>& marked);


// Gives a marked text node its full text (as the parse of the whole request
// would have) and removes the mark.
void MaterializeCut(xercesc::DOMNode* node);

}  // namespace Filigree
