#include "xmlsig/DomUtils.h"

#include "xmlsig/CutText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/mman.h>  // platform-wall: allow (a long text grows in mapped pages the kernel moves, never copied)

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLBuffer.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/PlainText.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

// One expansion limit shared by all parsers (the object is only read).
SecurityManager& SharedSecurityManager()
{
    static SecurityManager* manager = [] {
        auto* m = new SecurityManager();
        m->setEntityExpansionLimit(kEntityExpansionLimit);
        return m;
    }();
    return *manager;
}

// Room for a text that arrives in pieces, grown without a copy: mapped
// pages that the kernel moves as they grow, so that a text of many
// megabytes never holds its room twice. What the text fills is charged to the
// budget in force as it grows (which throws past the budget, as the parser's
// own memory does) and released to it when the room goes.
class GatheredText {
public:
    GatheredText() = default;
    GatheredText(const GatheredText&) = delete;
    GatheredText& operator=(const GatheredText&) = delete;
    ~GatheredText() { Free(); }

    void Append(const XMLCh* chars, XMLSize_t length)
    {
        const std::size_t bytes = (size_ + length) * sizeof(XMLCh);
        if (bytes > charged_)
            ChargeUpTo(bytes);
        if (size_ + length > capacity_)
            Grow(size_ + length);
        std::memcpy(data_ + size_, chars, length * sizeof(XMLCh));
        size_ += length;
    }
    const XMLCh* Data() const { return data_; }
    XMLSize_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Empties the text; the room of a large one goes back at once.
    void Reset()
    {
        size_ = 0;
        if (capacity_ * sizeof(XMLCh) > kStep)
            Free();
    }
    void Free()
    {
        if (data_)
            munmap(data_, capacity_ * sizeof(XMLCh));
        // A budget that ended meanwhile took its account with it.
        if (charged_ && WorkBudget::Current() == chargedTo_)
            chargedTo_->Release(charged_);
        data_ = nullptr;
        size_ = capacity_ = 0;
        charged_ = 0;
        chargedTo_ = nullptr;
    }

private:
    static constexpr std::size_t kStep = 1 << 20;

    void ChargeUpTo(std::size_t bytes)
    {
        WorkBudget::Budget* budget = WorkBudget::Current();
        if (charged_ && budget != chargedTo_) {
            Free();  // only between texts: a text is gathered within one parse
            return ChargeUpTo(bytes);
        }
        const std::size_t target = (bytes + kStep - 1) / kStep * kStep;
        if (budget) {
            chargedTo_ = budget;
            const std::size_t more = target - charged_;
            charged_ = target;
            budget->Charge(more);  // may throw; the charge goes back with the room
        } else {
            charged_ = target;
        }
    }
    // The room is mapped pages of its own, which the kernel moves as they
    // grow: a long text is never copied while it grows, and its room is never
    // held twice. It grows in whole steps, so it stays close to the text,
    // which the tree copies while the room is still held.
    void Grow(XMLSize_t needed)
    {
        std::size_t bytes = std::max<std::size_t>(needed * sizeof(XMLCh), capacity_ * sizeof(XMLCh) / 8 * 9);
        bytes = (bytes + kStep - 1) / kStep * kStep;
        void* room = data_ ? mremap(data_, capacity_ * sizeof(XMLCh), bytes, MREMAP_MAYMOVE)
                           : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<XMLCh*>(room);
        capacity_ = bytes / sizeof(XMLCh);
    }

    XMLCh* data_ = nullptr;
    XMLSize_t size_ = 0;
    XMLSize_t capacity_ = 0;
    std::size_t charged_ = 0;
    WorkBudget::Budget* chargedTo_ = nullptr;
};

// A parser in the library's safe form (under the work budget, stopping at
// its nesting cap) that gathers character data coming in pieces (at every
// reference, every megabyte) and hands it to the tree as one piece: the
// tree's own text buffer grows by a quarter and copies the text at every
// step, which for a text of many megabytes costs several copies of it. The
// gathered text's room grows without a copy and counts against the budget.
class TextGatheringParser : public WorkBudget::DomParser {
public:
    explicit TextGatheringParser(int nestingCap) : WorkBudget::DomParser(nestingCap) {}

    void startElement(const XMLElementDecl& decl, const unsigned int urlId, const XMLCh* const prefix,
                      const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count, const bool isEmpty,
                      const bool isRoot) override
    {
        HandOverText();
        WorkBudget::DomParser::startElement(decl, urlId, prefix, attributes, count, isEmpty, isRoot);
    }
    void endElement(const XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const prefix) override
    {
        HandOverText();
        WorkBudget::DomParser::endElement(decl, urlId, isRoot, prefix);
    }
    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override
    {
        if (cdataSection) {
            HandOverText();
            WorkBudget::DomParser::docCharacters(chars, length, cdataSection);
            return;
        }
        text_.Append(chars, length);
    }
    void docComment(const XMLCh* const comment) override
    {
        HandOverText();
        WorkBudget::DomParser::docComment(comment);
    }
    void docPI(const XMLCh* const target, const XMLCh* const data) override
    {
        HandOverText();
        WorkBudget::DomParser::docPI(target, data);
    }
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override
    {
        HandOverText();
        WorkBudget::DomParser::ignorableWhitespace(chars, length, cdataSection);
    }
    void startEntityReference(const XMLEntityDecl& entity) override
    {
        HandOverText();
        WorkBudget::DomParser::startEntityReference(entity);
    }
    void endEntityReference(const XMLEntityDecl& entity) override
    {
        HandOverText();
        WorkBudget::DomParser::endEntityReference(entity);
    }
    void endDocument() override
    {
        HandOverText();
        text_.Free();
        WorkBudget::DomParser::endDocument();
    }

private:
    void HandOverText()
    {
        if (text_.Empty())
            return;
        WorkBudget::DomParser::docCharacters(text_.Data(), text_.Size(), false);
        text_.Reset();  // the room of a large text goes back at once
    }

    GatheredText text_;
};

}  // namespace

std::unique_ptr<WorkBudget::DomParser> CreateDomParser(ErrorHandler* handler)
{
    std::unique_ptr<WorkBudget::DomParser> parser = std::make_unique<TextGatheringParser>(kMaxNestingDepth);
    parser->setValidationScheme(XercesDOMParser::Val_Never);
    parser->setDoNamespaces(true);
    parser->setDoSchema(false);
    parser->setLoadExternalDTD(false);
    parser->setLoadSchema(false);
    parser->setDisableDefaultEntityResolution(true);
    parser->setCreateEntityReferenceNodes(false);
    parser->setSecurityManager(&SharedSecurityManager());
    if (handler)
        parser->setErrorHandler(handler);
    return parser;
}

SharedDocument ShareDocument(DOMDocument* document)
{
    if (!document)
        return {};
    return SharedDocument(document, [](DOMDocument* d) { d->release(); });
}

SharedDocument ParseDocument(const std::string& bytes, std::string& error, const char16_t* encoding)
{
    XmlDSigErrorHandler handler;
    try {
        auto parser = CreateDomParser(&handler);
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), u"");
        source.setCopyBufToStream(false);  // the bytes outlive the parse
        if (encoding)
            source.setEncoding(encoding);
        parser->parse(source);
        SharedDocument document = ShareDocument(parser->adoptDocument());
        if (!document) {
            error = "parsed xml document contains no data";
            return {};
        }
        if (!document->getDocumentElement()) {
            error = "parsed document has no root node";
            return {};
        }
        if (handler.errorCount) {
            error = "parsed document has errors";
            return {};
        }
        if (handler.fatalErrorCount) {
            error = "parsed document has Fatalas";
            return {};
        }
        return document;
    } catch (const WorkBudget::NestingTooDeep&) {
        error = "document nesting too deep";
    } catch (const WorkBudget::Exceeded&) {
        error = "work budget exceeded while parsing";
    } catch (const XMLException& e) {
        error = "xml error parsing xml document " + ToUtf8(e.getMessage());
    } catch (const DOMException& e) {
        error = "dom error parsing xml document " + ToUtf8(e.getMessage());
    } catch (...) {
        error = "unknown exception parsing xml document.";
    }
    return {};
}

namespace {

// The serialiser's bytes go straight into the text that is returned.
class StringFormatTarget : public XMLFormatTarget {
public:
    explicit StringFormatTarget(std::string& out) : out_(out) {}
    void writeChars(const XMLByte* const bytes, const XMLSize_t count, XMLFormatter* const) override
    {
        out_.append(reinterpret_cast<const char*>(bytes), count);
    }

private:
    std::string& out_;
};

// The bytes each ASCII character of a text node takes as the serialiser
// writes it; 0 for one it passes on.
constexpr std::array<unsigned char, 128> kAsciiBytes = [] {
    std::array<unsigned char, 128> bytes{};
    for (int c = 0x20; c < 0x80; ++c)
        bytes[c] = 1;
    bytes['\t'] = bytes['\n'] = 1;
    bytes['&'] = bytes['\r'] = 5;
    bytes['<'] = bytes['>'] = 4;
    return bytes;
}();

// The bytes of a text node's data as the serialiser writes it (see below);
// false for data it writes otherwise or refuses.
bool TextSizeAsWritten(const XMLCh* data, XMLSize_t length, std::size_t& size)
{
    size = 0;
    XMLSize_t i = 0;
    while (i < length) {
        if (i + kTextGroup <= length) {
            NarrowUnits narrow;
            const unsigned plain = PlainPrefix(data + i, narrow);
            size += plain;
            i += plain;
            if (plain == kTextGroup)
                continue;
        }
        const char32_t c = data[i];
        if (c < 0x80) {
            if (!kAsciiBytes[c])
                return false;
            size += kAsciiBytes[c];
        } else if (c < 0x800)
            size += 2;
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF)
            size += 4, ++i;
        else if (c >= 0x800 && !(c >= 0xD800 && c <= 0xDFFF) && c < 0xFFFE)
            size += 3;
        else
            return false;
        ++i;
    }
    return true;
}

// Room for the serialiser's text of node: its text as written (a text it
// passes on counted as three bytes a character), and a little for the rest.
std::size_t SerializedSizeGuess(const DOMNode* node)
{
    std::size_t size = 4096;
    std::vector<const DOMNode*> pending{node};
    while (!pending.empty()) {
        const DOMNode* n = pending.back();
        pending.pop_back();
        const auto type = n->getNodeType();
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
            if (const CutText* cut = CutTextOf(n)) {
                size += cut->size;
                continue;
            }
            const auto* text = static_cast<const DOMCharacterData*>(n);
            std::size_t written = 0;
            size += TextSizeAsWritten(text->getData(), text->getLength(), written) ? written : text->getLength() * 3;
            continue;
        }
        size += 64;
        for (const DOMNode* child = n->getFirstChild(); child; child = child->getNextSibling())
            pending.push_back(child);
    }
    return size;
}

// Appends the serialiser's form of a text node's data to out: UTF-8 with "&",
// "<", ">" and CR written as references, every other character as it is.
// False (out as it was) for data holding a character it writes otherwise or
// refuses (other control characters, unpaired surrogates, U+FFFE and U+FFFF).
// One pass: the bytes go through a small buffer into out, and a character
// the serialiser writes otherwise takes back what was appended.
bool AppendTextAsWritten(const XMLCh* data, XMLSize_t length, std::string& out)
{
    const std::size_t start = out.size();
    char buffer[8192];
    char* o = buffer;
    auto put = [&o](const char* text, std::size_t n) {
        std::memcpy(o, text, n);
        o += n;
    };
    XMLSize_t i = 0;
    while (i < length) {
        if (o > buffer + sizeof buffer - 16) {  // one step writes at most 8 bytes
            out.append(buffer, static_cast<std::size_t>(o - buffer));
            o = buffer;
        }
        if (i + kTextGroup <= length) {
            NarrowUnits narrow;
            const unsigned plain = PlainPrefix(data + i, narrow);
            std::memcpy(o, &narrow, sizeof narrow);
            o += plain;
            i += plain;
            if (plain == kTextGroup)
                continue;
        }
        const char32_t c = data[i];
        if (c < 0x80) {
            switch (kAsciiBytes[c]) {
            case 0:
                out.resize(start);
                return false;
            case 1:
                *o++ = static_cast<char>(c);
                break;
            default:
                if (c == '&')
                    put("&amp;", 5);
                else if (c == '<')
                    put("&lt;", 4);
                else if (c == '>')
                    put("&gt;", 4);
                else
                    put("&#xD;", 5);
                break;
            }
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF) {
            const char32_t code = 0x10000 + ((c - 0xD800) << 10) + (data[++i] - 0xDC00);
            *o++ = static_cast<char>(0xF0 | (code >> 18));
            *o++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (!(c >= 0xD800 && c <= 0xDFFF) && c < 0xFFFE) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out.resize(start);
            return false;
        }
        ++i;
    }
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    return true;
}

// Writes the text nodes itself, at the point where the serialiser would,
// and passes every other node (and text it would write otherwise) on to it:
// the bytes are the serialiser's, without its per-character formatter.
class TextWriter : public DOMLSSerializerFilter {
public:
    TextWriter(std::string& out, std::vector<std::pair<const DOMNode*, std::size_t>>* cutPlaces)
        : out_(out), cutPlaces_(cutPlaces)
    {
    }
    FilterAction acceptNode(const DOMNode* node) const override
    {
        // A cut text is written as it came: it holds nothing the
        // serialiser writes otherwise.
        if (const CutText* cut = CutTextOf(node)) {
            if (cutPlaces_)
                cutPlaces_->emplace_back(node, out_.size());
            out_.append(cut->data, cut->size);
            return FILTER_REJECT;
        }
        const auto* text = static_cast<const DOMCharacterData*>(node);
        const XMLCh* data = text->getData();
        if (!data)
            return FILTER_ACCEPT;
        return AppendTextAsWritten(data, text->getLength(), out_) ? FILTER_REJECT : FILTER_ACCEPT;
    }
    ShowType getWhatToShow() const override { return DOMNodeFilter::SHOW_TEXT; }

private:
    std::string& out_;
    std::vector<std::pair<const DOMNode*, std::size_t>>* cutPlaces_;
};

std::string Serialize(const DOMNode* node, std::vector<std::pair<const DOMNode*, std::size_t>>* cutPlaces)
{
    if (!node)
        return {};
    const auto type = node->getNodeType();
    if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
        if (const CutText* cut = CutTextOf(node))
            return CutValue(*cut);
        return ToUtf8(node->getNodeValue());
    }
    try {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
        if (!impl)
            return {};
        std::string text;
        // Room made once: a text of many megabytes grown by doubling would
        // hold its old and new room at once.
        text.reserve(SerializedSizeGuess(node));
        StringFormatTarget target(text);
        DOMLSSerializer* serializer = impl->createLSSerializer();
        TextWriter textWriter(text, cutPlaces);
        serializer->setFilter(&textWriter);
        DOMLSOutput* output = impl->createLSOutput();
        output->setEncoding(u"UTF-8");
        output->setByteStream(&target);
        bool ok = false;
        try {
            ok = serializer->write(node, output);
        } catch (...) {
            output->release();
            serializer->release();
            throw;
        }
        output->release();
        serializer->release();
        if (!ok)
            return {};
        return text;
    } catch (const XMLException& e) {
        LogError("XML-Error while serializing DOM Document: " + ToUtf8(e.getMessage()));
    } catch (const DOMException& e) {
        LogError("DOM-Error while serializing DOM Document: " + ToUtf8(e.getMessage()));
    } catch (...) {
        LogError("Error while serializing DOM Document");
    }
    return {};
}

}  // namespace

std::string SerializeDomNode(const DOMNode* node) { return Serialize(node, nullptr); }

std::string SerializeDomNode(const DOMNode* node, std::vector<std::pair<const DOMNode*, std::size_t>>& cutPlaces)
{
    cutPlaces.clear();
    std::string text = Serialize(node, &cutPlaces);
    if (text.empty())
        cutPlaces.clear();
    return text;
}

std::string SerializeChildNodes(const DOMNode* node)
{
    std::string out;
    if (!node)
        return out;
    for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling())
        out += SerializeDomNode(child);
    return out;
}

std::string SerializeChildNodesAsMarkup(const DOMNode* node)
{
    std::string out;
    for (const DOMNode* child = node ? node->getFirstChild() : nullptr; child; child = child->getNextSibling()) {
        if (const CutText* cut = CutTextOf(child)) {
            out.append(cut->data, cut->size);  // written as it came
        } else if (child->getNodeType() == DOMNode::TEXT_NODE) {
            for (const char c : ToUtf8(child->getNodeValue())) {
                switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '\r': out += "&#xD;"; break;
                default: out += c;
                }
            }
        } else if (child->getNodeType() == DOMNode::CDATA_SECTION_NODE) {
            out += "<![CDATA[" + ToUtf8(child->getNodeValue()) + "]]>";
        } else {
            out += SerializeDomNode(child);
        }
    }
    return out;
}

namespace {

constexpr const XMLCh* kXmlnsUri = u"http://www.w3.org/2000/xmlns/";
constexpr const XMLCh* kXmlUri = u"http://www.w3.org/XML/1998/namespace";

bool HasChar(const XMLCh* text, const char16_t* chars)
{
    for (const XMLCh* c = text; c && *c; ++c)
        for (const char16_t* k = chars; *k; ++k)
            if (*c == *k)
                return true;
    return false;
}

// Whether the subtree reads back unchanged from the serialiser's text apart
// from namespace declarations.
bool SurvivesRoundTrip(const DOMNode* node)
{
    for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        switch (child->getNodeType()) {
        case DOMNode::ELEMENT_NODE: {
            if (HasChar(child->getNamespaceURI(), u"\t\n\r"))
                return false;
            const DOMNamedNodeMap* attributes = child->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                const auto* attribute = static_cast<const DOMAttr*>(attributes->item(i));
                if (!attribute->getSpecified() || HasChar(attribute->getValue(), u"\t\n\r") ||
                    HasChar(attribute->getNamespaceURI(), u"\t\n\r"))
                    return false;
                for (const DOMNode* part = attribute->getFirstChild(); part; part = part->getNextSibling())
                    if (part->getNodeType() != DOMNode::TEXT_NODE)
                        return false;
            }
            if (!SurvivesRoundTrip(child))
                return false;
            break;
        }
        case DOMNode::TEXT_NODE:
        case DOMNode::CDATA_SECTION_NODE:
        case DOMNode::COMMENT_NODE: {
            const auto* text = static_cast<const DOMCharacterData*>(child);
            const XMLCh* data = text->getData();
            if (data && std::find(data, data + text->getLength(), u'\r') != data + text->getLength())
                return false;
            break;
        }
        case DOMNode::PROCESSING_INSTRUCTION_NODE:
            if (HasChar(child->getNodeValue(), u"\r"))
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

// The serialiser's namespace scope while it writes one node: one level per
// element that declared something. A binding stored without a URI stops the
// duplicate check of its level but is passed over by look-ups, as there.
class WrittenNamespaces {
public:
    bool Element(DOMElement* element)
    {
        bool pushed = false;
        auto scope = [&]() -> Level& {
            if (!pushed) {
                levels_.emplace_back();
                pushed = true;
            }
            return levels_.back();
        };
        struct Written {
            DOMAttr* existing;  // null for a declaration the serialiser adds
            std::u16string name;
            std::u16string value;
        };
        std::vector<Written> written;
        const XMLCh* prefix = element->getPrefix();
        const XMLCh* uri = element->getNamespaceURI();
        const bool noPrefix = !prefix || !*prefix;
        if ((uri && *uri) || (noPrefix && DefaultDeclared())) {
            const std::u16string p = noPrefix ? u"" : prefix;
            if (!Active(p, uri)) {
                scope().Put(p, uri);
                written.push_back({nullptr, p.empty() ? u"xmlns" : u"xmlns:" + p, uri ? uri : u""});
            }
        }
        DOMNamedNodeMap* attributes = element->getAttributes();
        const XMLSize_t count = attributes ? attributes->getLength() : 0;
        for (XMLSize_t i = 0; i < count; ++i) {
            auto* attribute = static_cast<DOMAttr*>(attributes->item(i));
            const XMLCh* ns = attribute->getNamespaceURI();
            if (ns && XMLString::equals(ns, kXmlnsUri)) {
                Level& level = scope();
                const XMLCh* local = attribute->getLocalName() ? attribute->getLocalName() : u"";
                const std::u16string declared = XMLString::equals(attribute->getNodeName(), u"xmlns") ? u"" : local;
                if (level.Find(declared))
                    continue;
                level.Put(local, attribute->getNodeValue());
            } else if (ns && !XMLString::equals(ns, kXmlUri)) {
                const XMLCh* attributePrefix = attribute->getPrefix();
                if (attributePrefix && *attributePrefix && !Active(attributePrefix, ns)) {
                    scope().Put(attributePrefix, ns);
                    written.push_back({nullptr, u"xmlns:" + std::u16string(attributePrefix), ns});
                }
            }
            written.push_back({attribute, {}, {}});
        }
        bool same = written.size() == count;
        for (std::size_t i = 0; same && i < count; ++i)
            same = written[i].existing == attributes->item(i);
        if (!same) {
            std::vector<DOMAttr*> current;
            for (XMLSize_t i = 0; i < count; ++i)
                current.push_back(static_cast<DOMAttr*>(attributes->item(i)));
            for (DOMAttr* attribute : current)
                element->removeAttributeNode(attribute);
            for (const Written& w : written) {
                if (w.existing)
                    element->setAttributeNodeNS(w.existing);
                else
                    element->setAttributeNS(kXmlnsUri, w.name.c_str(), w.value.c_str());
            }
            // The parser keeps an element's attributes sorted by name, and
            // so does the element here: the same names give the same order.
            std::vector<const XMLCh*> names;
            for (const Written& w : written)
                names.push_back(w.existing ? w.existing->getNodeName() : w.name.c_str());
            std::sort(names.begin(), names.end(),
                      [](const XMLCh* a, const XMLCh* b) { return XMLString::compareString(a, b) < 0; });
            attributes = element->getAttributes();
            if (!attributes || attributes->getLength() != names.size())
                return false;
            for (std::size_t i = 0; i < names.size(); ++i)
                if (!XMLString::equals(attributes->item(i)->getNodeName(), names[i]))
                    return false;
        }
        for (DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling())
            if (child->getNodeType() == DOMNode::ELEMENT_NODE && !Element(static_cast<DOMElement*>(child)))
                return false;
        if (pushed)
            levels_.pop_back();
        return true;
    }

private:
    struct Binding {
        std::u16string prefix;
        std::u16string uri;
        bool hasUri;
    };
    struct Level {
        std::vector<Binding> bindings;
        Binding* Find(const std::u16string& prefix)
        {
            for (Binding& b : bindings)
                if (b.prefix == prefix)
                    return &b;
            return nullptr;
        }
        void Put(const std::u16string& prefix, const XMLCh* uri)
        {
            Binding* b = Find(prefix);
            if (!b) {
                bindings.push_back({prefix, {}, false});
                b = &bindings.back();
            }
            b->hasUri = uri != nullptr;
            b->uri = uri ? uri : u"";
        }
    };

    const Binding* Lookup(const std::u16string& prefix)
    {
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
            if (const Binding* b = level->Find(prefix); b && b->hasUri)
                return b;
        return nullptr;
    }
    bool DefaultDeclared() { return Lookup(u"") != nullptr; }
    bool Active(const std::u16string& prefix, const XMLCh* uri)
    {
        const Binding* b = Lookup(prefix);
        return b && XMLString::equals(b->uri.c_str(), uri);
    }

    std::vector<Level> levels_;
};

}  // namespace

bool DeclareNamespacesAsWritten(DOMElement* holder)
{
    if (!holder || !SurvivesRoundTrip(holder))
        return false;
    try {
        for (DOMNode* child = holder->getFirstChild(); child; child = child->getNextSibling()) {
            // Top-level text with markup characters and CDATA take the
            // parse of the written text.
            if (child->getNodeType() == DOMNode::CDATA_SECTION_NODE)
                return false;
            if (child->getNodeType() == DOMNode::TEXT_NODE &&
                (HasChar(child->getNodeValue(), u"&<") || XMLString::patternMatch(child->getNodeValue(), u"]]>") >= 0))
                return false;
            if (child->getNodeType() != DOMNode::ELEMENT_NODE)
                continue;
            WrittenNamespaces scope;  // each child is written on its own
            if (!scope.Element(static_cast<DOMElement*>(child)))
                return false;
        }
    } catch (const DOMException& e) {
        LogError("DOM-Error while declaring namespaces: " + ToUtf8(e.getMessage()));
        return false;
    }
    return true;
}

SharedDocument ImportXmlToActualDocument(const std::string& text)
{
    std::string error;
    SharedDocument document = ParseDocument(text, error);
    if (!document)
        LogMessage("Fehler in ImportXmlToActualDocument, document is NULL " + error);
    return document;
}

DOMElement* ImportXmlToActualDocument(DOMDocument* target, const std::string& text)
{
    if (!target)
        return nullptr;
    std::string error;
    SharedDocument document = ParseDocument(text, error, u"UTF-8");
    if (!document) {
        LogError("Fehler in ImportXmlToActualDocument, root element is NULL " + error);
        return nullptr;
    }
    try {
        return static_cast<DOMElement*>(target->importNode(document->getDocumentElement(), true));
    } catch (const DOMException& e) {
        LogError("DOMException beim Parsen des XML Dokuments (ImportXmlToActualDocument)" + ToUtf8(e.getMessage()));
    } catch (...) {
        LogError("Fehler in ImportXmlToActualDocument()");
    }
    return nullptr;
}

void VisitAttributes(DOMNode* node, void* user, bool after, AttributeCallback attributeCallback)
{
    if (!attributeCallback || !node || node->getNodeType() != DOMNode::ELEMENT_NODE)
        return;
    DOMNamedNodeMap* attributes = node->getAttributes();
    if (!attributes)
        return;
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
        attributeCallback(attributes->item(i), user, after);
}

bool WalkDom(DOMNode* node, void* user, bool before, bool after, NodeCallback nodeCallback,
             AttributeCallback attributeCallback)
{
    if (!before && !after) {
        LogError("callback function will never be called");
        return false;
    }
    if (!nodeCallback) {
        LogError("sorry no callback function");
        return false;
    }
    if (!node) {
        LogError("parent node is NULL");
        return false;
    }
    bool goOn = true;
    if (before) {
        VisitAttributes(node, user, false, attributeCallback);
        nodeCallback(node, &goOn, user, false);
    }
    if (goOn) {
        for (DOMNode* child = node->getLastChild(); child;) {
            DOMNode* previous = child->getPreviousSibling();
            if (!WalkDom(child, user, before, after, nodeCallback, attributeCallback))
                return false;
            child = previous;
        }
    }
    if (after) {
        VisitAttributes(node, user, true, attributeCallback);
        nodeCallback(node, &goOn, user, true);
    }
    return true;
}

std::string NodeName(const DOMNode* node) { return node ? ToUtf8(node->getNodeName()) : std::string(); }

std::string LocalName(const DOMNode* node)
{
    if (!node)
        return {};
    const XMLCh* local = node->getLocalName();
    return ToUtf8(local ? local : node->getNodeName());
}

std::string NamespaceUri(const DOMNode* node) { return node ? ToUtf8(node->getNamespaceURI()) : std::string(); }

std::string Attribute(const DOMElement* element, const char* name)
{
    if (!element)
        return {};
    const std::u16string wide = ToUtf16(name);
    return ToUtf8(element->getAttribute(wide.c_str()));
}

DOMElement* FirstChildElement(const DOMNode* node)
{
    for (DOMNode* child = node ? node->getFirstChild() : nullptr; child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE)
            return static_cast<DOMElement*>(child);
    return nullptr;
}

DOMElement* NextSiblingElement(const DOMNode* node)
{
    for (DOMNode* sibling = node ? node->getNextSibling() : nullptr; sibling; sibling = sibling->getNextSibling())
        if (sibling->getNodeType() == DOMNode::ELEMENT_NODE)
            return static_cast<DOMElement*>(sibling);
    return nullptr;
}

std::string ElementText(const DOMNode* element)
{
    std::string out;
    for (DOMNode* child = element ? element->getFirstChild() : nullptr; child; child = child->getNextSibling())
        if (const CutText* cut = CutTextOf(child)) {
            out += CutValue(*cut);
        } else if (child->getNodeType() == DOMNode::TEXT_NODE || child->getNodeType() == DOMNode::CDATA_SECTION_NODE) {
            if (out.empty())
                out = ToUtf8(child->getNodeValue());  // the usual single text: no second copy
            else
                out += ToUtf8(child->getNodeValue());
        }
    return out;
}

}  // namespace Filigree
