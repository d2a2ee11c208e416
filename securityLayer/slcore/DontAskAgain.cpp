/*
 * Keeps the remembered consents in one lazily created store and moves them between memory and an
 * XML file. Load parses a file into a local list and appends that list only when the whole file
 * was read, so the machine-wide file and then the user's can be stacked into one list. Add and
 * Contains build the same key from three parts: the requester cut at its first "?", the request
 * kind's element name, and the identifier. Contains compares all three ignoring case. Add with
 * save writes through Save to the path the last Load recorded.
 */
#include "securityLayer/slcore/DontAskAgain.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "libs/common/Charset.h"
#include "libs/logging/LibLogging.h"
#include "platform/FileIo.h"
#include "securityLayer/base/FileHelpers.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/base/CardRequestXml.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// Created by the first getHandle and removed by Destroy; a getHandle after Destroy starts a new,
// empty store.
DontAskAgain* g_store = nullptr;

// Whether text is valid UTF-8 made only of characters an XML attribute value
// carries unchanged (no control characters: the reader would turn line ends
// and tabs into blanks).
bool IsStorableText(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20)
                return false;
            ++i;
            continue;
        }
        // Decodes one multi-byte sequence: the lead byte gives the length and its payload bits,
        // and each continuation byte adds six bits. Example: C3 A9 gives length 2 and code (0x03
        // << 6) | 0x29 = 0xE9, which passes.
        int length = 0;
        unsigned int code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            // A continuation byte, or a lead byte of 0xF8 and above, cannot start a sequence.
            return false;
        }
        if (i + length > text.size())
            return false;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // A code written with more bytes than it needs is refused; C0 80, for example, gives 0
        // with length 2.
        const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                              (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
            return false;
        i += length;
    }
    return true;
}

// The apostrophe must be escaped because Save quotes every value with single quotes.
std::string EscapeAttribute(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string CutUrlAtQuery(const std::string& url)
{
    return url.substr(0, url.find('?'));
}

DontAskAgain* DontAskAgain::getHandle()
{
    if (!g_store)
        g_store = new DontAskAgain();
    return g_store;
}

bool DontAskAgain::Exists() { return g_store != nullptr; }

void DontAskAgain::Destroy()
{
    delete g_store;
    g_store = nullptr;
}

bool DontAskAgain::Load(const std::string& file)
{
    // Recorded before reading, so a later Add with save writes to this file even when it could not
    // be read.
    path = file;
    std::vector<DontAskAgainEntry> read;
    try {
        const std::string text = ReadFileToString(file);
        Quillon::CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(text);
        // Thrown so that the catch below logs this failure the same way as a read or parser
        // exception.
        if (!document)
            throw std::runtime_error("no document");
        const DOMElement* root = document->getDocumentElement();
        if (!root)
            return false;
        // A file with another root is refused without a log message and leaves the entries as they
        // were.
        if (StrCompareNoCase(XMLChToString(root->getNodeName()), "DontAskAgain") != 0)
            return false;
        for (const DOMNode* node = root->getFirstChild(); node; node = node->getNextSibling()) {
            if (node->getNodeType() != DOMNode::ELEMENT_NODE)
                continue;
            if (StrCompareNoCase(XMLChToString(node->getNodeName()), "entry") != 0)
                continue;
            DontAskAgainEntry entry;
            const DOMNamedNodeMap* attributes = node->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                const DOMNode* attribute = attributes->item(i);
                // Attribute names are matched without namespace prefix and ignoring case. Other
                // attributes are ignored, and a missing one leaves its field empty.
                const std::string name = StripNamespacePrefix(XMLChToString(attribute->getNodeName()));
                const std::string value = XMLChToString(attribute->getNodeValue());
                if (StrCompareNoCase(name, "uri") == 0)
                    entry.uri = value;
                else if (StrCompareNoCase(name, "request") == 0)
                    entry.request = value;
                else if (StrCompareNoCase(name, "identifier") == 0)
                    entry.identifier = value;
            }
            read.push_back(std::move(entry));
        }
    } catch (...) {
        Logger::getHandle()->Message("Konnte DontAskAgain File nicht lesen --> keine Einstellungen");
        return false;
    }
    // Only reached when the whole file was read, so a failure part way adds nothing. Entries
    // already present are not checked, so the same key may be stored twice.
    entries.insert(entries.end(), read.begin(), read.end());
    return true;
}

bool DontAskAgain::Save(const std::string& file)
{
    // An empty path, as when Add saves before any Load recorded one, writes nothing.
    if (file.empty())
        return false;
    std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n<DontAskAgain>\n";
    for (const DontAskAgainEntry& entry : entries) {
        // An entry is left out whole when any one of its three values cannot be stored.
        if (!IsStorableText(entry.uri) || !IsStorableText(entry.request) || !IsStorableText(entry.identifier))
            continue;
        text += "<entry uri='" + EscapeAttribute(entry.uri) + "' request='" + EscapeAttribute(entry.request) +
                "' identifier='" + EscapeAttribute(entry.identifier) + "' />\n";
    }
    text += "</DontAskAgain>\n";

    // A new file beside the old one, renamed over it once complete: the old
    // consents stay readable whatever happens while writing.
    return platform::ReplaceFileAtomically(file, text);
}

void DontAskAgain::Add(const std::string& uri, int kind, const std::string& identifier, bool save)
{
    const std::string key = CutUrlAtQuery(uri);
    if (key.empty())
        return;
    // The braced values follow the struct's field order: uri, identifier, request.
    entries.push_back(DontAskAgainEntry{key, identifier, GetSecurityLayerRequestName(kind)});
    if (save)
        Save(path);
}

bool DontAskAgain::Contains(const std::string& uri, int kind, const std::string& identifier) const
{
    const std::string key = CutUrlAtQuery(uri);
    // An empty key never matches, so an entry whose uri was empty in the file is never found.
    if (key.empty())
        return false;
    const std::string request = GetSecurityLayerRequestName(kind);
    for (const DontAskAgainEntry& entry : entries) {
        if (StrCompareNoCase(entry.uri, key) == 0 && StrCompareNoCase(entry.request, request) == 0 &&
            StrCompareNoCase(entry.identifier, identifier) == 0)
            return true;
    }
    return false;
}
