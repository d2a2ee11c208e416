// The DOM parsing of the card requests (card management, card channel) and
// small Xerces helpers they share.
#pragma once

#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace Quillon {

// Parses a request text from memory: no validation, namespaces on, no schema
// processing, no DTD loading and no external entities, under the work budget
// in force (the request's, or one of its own) and the request nesting cap,
// both looked at as the parser reads. The document lives as long as the
// object, and counts on the budget's memory while it lives.
class CardRequestDocument {
public:
    CardRequestDocument();
    ~CardRequestDocument();
    CardRequestDocument(const CardRequestDocument&) = delete;
    CardRequestDocument& operator=(const CardRequestDocument&) = delete;

    // The parsed document; null after a parse that reported errors, reached
    // the nesting cap or ran out of the work budget (both logged). Other
    // parser failures arrive as the exceptions the kind of failure gives:
    // XMLException, DOMException, SAXParseException (malformed text).
    // With an encoding (such as "UTF-8") the text is read in that encoding
    // whatever its XML declaration names; without one, as it declares.
    const XERCES_CPP_NAMESPACE::DOMDocument* Parse(const std::string& input, const std::string& encoding = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The parser of a card request document (card management, card channel):
// parses the text with CardRequestDocument and hands the document element to
// the request's _parseRoot. A text that cannot be parsed, or has no document
// element, is logged under the request's name and sets error.
class CardRequestParser {
public:
    virtual ~CardRequestParser() = default;

    void parse(const std::string& input);

    bool error = false;

protected:
    explicit CardRequestParser(std::string requestName) : requestName(std::move(requestName)) {}
    // Reads the children of the document element.
    virtual void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) = 0;

private:
    std::string requestName;
};

// The local name of an element or attribute (the part after the prefix).
std::string LocalNameOf(const XERCES_CPP_NAMESPACE::DOMNode* node);

}  // namespace Quillon
