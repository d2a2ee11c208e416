// The parsers of the program under the work budget: they take ParserMemory()
// as their memory manager, which stops them past the budget's cap and clocks
// as they allocate, give the clocks a look at every element and stop at
// their nesting cap as they reach it, before the scanner's element
// stack (whose prefix look-up walks it at each element) and the tree grow
// with the nesting. Nesting hidden in an entity's replacement text is met
// the same way, as the parser expands it.
#pragma once

#include <exception>
#include <optional>

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "libs/workbudget/WorkBudget.h"

namespace WorkBudget {

// Thrown by a parse that reaches its nesting cap.
struct NestingTooDeep : std::exception {
    const char* what() const noexcept override { return "document nesting too deep"; }
};

// Follows the nesting of the elements a parser reads: Enter at each start
// tag throws NestingTooDeep one level past the cap and gives the budget in
// force a Tick.
class NestingWatch {
public:
    explicit NestingWatch(int cap) : cap_(cap) {}
    void Enter()
    {
        if (++depth_ > cap_)
            throw NestingTooDeep();
        if (Budget* budget = Current())
            budget->Tick();
    }
    void Leave()
    {
        if (depth_ > 0)
            --depth_;
    }
    void Reset() { depth_ = 0; }

private:
    int cap_;
    int depth_ = 0;
};

// A DOM parser whose parse runs under the budget (a scope on the request's
// budget, or one of its own) and under its nesting cap. The caller chooses
// the parser's other features (the hardened set-ups: no DTD loading, no
// external entities). A document it made lives on the budget's account for
// as long as it lives. What a parse stopped by the budget lost is freed when
// the parser goes (its blocks' list is a base made before the parser's own
// and destroyed after it), and the budget's account is back where it was.
class DomParser : private ParseBlocks, public xercesc::XercesDOMParser {
public:
    explicit DomParser(int nestingCap) : xercesc::XercesDOMParser(nullptr, &ParserMemory()), watch_(nestingCap) {}

    // Stops with Exceeded past the budget and with NestingTooDeep at the
    // cap; the parser's own failures arrive as they always do.
    void parse(const xercesc::InputSource& source)
    {
        Scope scope;
        Parsing parsing;
        Recording recording(*this);
        watch_.Reset();
        // The parser opens the source's stream, made with the source's own
        // memory manager, and hands it to the reader it then builds; a throw
        // while that reader is built loses the stream (and its copy of the
        // text). Until the document starts (a few fixed buffers) the budget
        // counts without throwing.
        opening_.emplace(scope.Get());
        struct Opened {
            std::optional<Budget::Quiet>& opening;
            ~Opened() { opening.reset(); }
        } opened{opening_};
        try {
            xercesc::XercesDOMParser::parse(source);
        } catch (const Exceeded&) {
            recording.Stopped();
            throw;
        }
    }

    void startDocument() override
    {
        opening_.reset();
        xercesc::XercesDOMParser::startDocument();
    }

    // The document of the last parse, for the caller to keep; none when
    // that parse was stopped by the budget (its blocks go with the parser).
    xercesc::DOMDocument* adoptDocument()
    {
        return LastStopped() ? nullptr : xercesc::XercesDOMParser::adoptDocument();
    }

    void startElement(const xercesc::XMLElementDecl& decl, const unsigned int urlId, const XMLCh* const prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attributes, const XMLSize_t count,
                      const bool isEmpty, const bool isRoot) override
    {
        // An element reported as empty is ended by the base class's own
        // call of endElement, which leaves the level again.
        watch_.Enter();
        xercesc::XercesDOMParser::startElement(decl, urlId, prefix, attributes, count, isEmpty, isRoot);
    }
    void endElement(const xercesc::XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const prefix) override
    {
        watch_.Leave();
        xercesc::XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
    }

private:
    NestingWatch watch_;
    std::optional<Budget::Quiet> opening_;
};

// The content handler of a SAX parse (a schema validation) that keeps it
// under its nesting cap and on the budget's clocks; the parse itself runs
// inside the caller's Scope and Parsing.
class NestingHandler : public xercesc::DefaultHandler {
public:
    explicit NestingHandler(int nestingCap) : watch_(nestingCap) {}
    void startDocument() override { watch_.Reset(); }
    void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                      const xercesc::Attributes&) override
    {
        watch_.Enter();
    }
    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { watch_.Leave(); }

private:
    NestingWatch watch_;
};

}  // namespace WorkBudget
