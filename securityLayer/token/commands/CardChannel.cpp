// The card channel: script parser, sequence check, runner, result store,
// response writers and the CardChannelRequest command.
#include "securityLayer/token/commands/CardChannel.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <xercesc/dom/DOM.hpp>

#include <wx/string.h>

#include "libs/common/Charset.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/commands/CardRequestSteps.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

// Created on first getHandle and deleted by Destroy. The runner appends to this single store, and
// the response writers read and clear it.
CardChannelData* g_cardChannelData = nullptr;

wxString Tr(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

// Optional leading blanks and sign, then digits; 0 without digits. Values
// beyond the int range are held at its ends.
int ParseDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at INT_MAX + 1 inside the loop keeps long digit strings from overflowing and
        // still lets "-2147483648" reach INT_MIN. For example, "99999999999" returns INT_MAX, or
        // INT_MIN with a minus sign; "12abc" gives 12.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

// The APDU text of a CommandAPDU element, taken unchanged.
std::string ApduTextOf(const DOMElement* element)
{
    // The first child is used when it is text, CDATA or an element. Otherwise the first text
    // sibling is used, as when a comment precedes the text.
    const DOMNode* first = element->getFirstChild();
    if (first == nullptr)
        return std::string();
    const short type = first->getNodeType();
    std::string text;
    if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE || type == DOMNode::ELEMENT_NODE) {
        WriteDOMNodeToString(first, text);
        return text;
    }
    for (const DOMNode* n = first; n != nullptr; n = n->getNextSibling()) {
        if (n->getNodeType() == DOMNode::TEXT_NODE) {
            WriteDOMNodeToString(n, text);
            return text;
        }
    }
    return std::string();
}

std::string AttributeText(const DOMElement* element, const char* localName)
{
    const DOMNamedNodeMap* attributes = element->getAttributes();
    if (attributes == nullptr)
        return std::string();
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const DOMNode* a = attributes->item(i);
        // The local name is matched ignoring case, and the first match wins.
        if (StrCompareNoCase(LocalNameOf(a), localName) == 0)
            return XMLChToString(a->getNodeValue());
    }
    return std::string();
}

bool HasAttribute(const DOMElement* element, const char* localName)
{
    const DOMNamedNodeMap* attributes = element->getAttributes();
    if (attributes == nullptr)
        return false;
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
        if (StrCompareNoCase(LocalNameOf(attributes->item(i)), localName) == 0)
            return true;
    return false;
}

const char* const kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8' ?>";

}  // namespace

// ---------------------------------------------------------------------------
// Result store

CardChannelData* CardChannelData::getHandle()
{
    // After Destroy, the next call creates a new, empty store.
    if (g_cardChannelData == nullptr)
        g_cardChannelData = new CardChannelData;
    return g_cardChannelData;
}

void CardChannelData::Destroy()
{
    delete g_cardChannelData;
    g_cardChannelData = nullptr;
}

bool CardChannelData::Exists()
{
    return g_cardChannelData != nullptr;
}

// ---------------------------------------------------------------------------
// Script

bool ParseCardChannelScript(std::vector<ScriptCommandAPDU>& steps, const DOMElement* script, bool& reset, bool& cold)
{
    // A null or non-Script element fails. reset and cold are only ever set to true here, so the
    // caller's values stay when no Reset element appears.
    if (script == nullptr || StrCompareNoCase(LocalNameOf(script), "Script") != 0)
        return false;
    for (const DOMNode* n = script->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const auto* child = static_cast<const DOMElement*>(n);
        const std::string name = LocalNameOf(child);
        if (StrCompareNoCase(name, "Reset") == 0) {
            reset = true;
            // cold is set only for a value equal to "true" ignoring case; any other value leaves
            // it as it was.
            if (HasAttribute(child, "cold") && StrCompareNoCase(AttributeText(child, "cold"), "true") == 0)
                cold = true;
        } else if (StrCompareNoCase(name, "CommandAPDU") == 0) {
            ScriptCommandAPDU step;
            step.sequence = ParseDecimal(AttributeText(child, "sequence"));
            step.of = ParseDecimal(AttributeText(child, "of"));
            step.expectedSW = AttributeText(child, "expectedSW");
            step.commandAPDU = ApduTextOf(child);
            // One bad step fails the whole script, yet steps pushed before it stay in steps.
            if (step.sequence < 1 || step.of < 1 || step.commandAPDU.empty())
                return false;
            steps.push_back(step);
        }
    }
    return true;
}

bool CheckScriptSequence(std::vector<ScriptCommandAPDU> steps)
{
    if (steps.empty())
        return true;
    // Sorts a by-value copy, so the caller's order is untouched; the stable sort keeps equal
    // numbers in document order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const ScriptCommandAPDU& a, const ScriptCommandAPDU& b) { return a.sequence < b.sequence; });
    bool ok = true;
    // Numbers must run on from the smallest without gaps. For example, 1,3 fails at 3 and 2,2
    // fails at the second 2, while 5,6,7 passes. An "of" below "sequence" is only logged.
    long long expected = steps.front().sequence;
    for (const ScriptCommandAPDU& step : steps) {
        if (step.of < step.sequence)
            Logger::getHandle()->Error("APDU: Sequence-OF > Sequence");
        if (step.sequence != expected) {
            Logger::getHandle()->Error("APDU: Missing Sequence Number");
            ok = false;
        }
        ++expected;
    }
    return ok;
}

bool DoCardChannelCommands(const std::vector<ScriptCommandAPDU>& steps, bool reset)
{
    CardChannelData* store = CardChannelData::getHandle();
    Logger::getHandle()->Message("DoCardChannelCommands");
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    // p11 may be null; then no APDU is sent and each step gets an empty response.
    vxPKCS11* p11 = factory != nullptr ? factory->p11 : nullptr;

    if (reset) {
        std::string atr;
        if (factory != nullptr) {
            factory->CloseSession();
            factory->OpenSession();
            if (factory->p11 != nullptr)
                atr = factory->p11->ResetCard();
            // Read again after OpenSession, so the steps use the module the factory holds after
            // the reset.
            p11 = factory->p11;
        }
        CardChannelResult result;
        result.isATR = true;
        result.data = atr;
        // A reset that gave no ATR failed: reported, and the script's steps
        // are still sent.
        result.rc = atr.empty() ? -1 : 0;
        store->results.push_back(result);
        if (result.rc != 0)
            Logger::getHandle()->Error("DoCardChannelCommands - reset failed");
    }

    for (const ScriptCommandAPDU& step : steps) {
        std::string response;
        if (p11 != nullptr)
            p11->SendAPDUHex(step.commandAPDU, response);
        CardChannelResult result;
        result.sequence = step.sequence;
        // The last four hex characters are the status word and the rest is data. For example,
        // "6F0A9000" gives data "6F0A" and SW "9000"; fewer than four characters is a failure.
        if (response.size() < 4) {
            Logger::getHandle()->Error("DoCardChannelCommands - wrong output length");
            result.rc = -1;
        } else {
            result.data = response.substr(0, response.size() - 4);
            result.sw = response.substr(response.size() - 4);
            // expectedSW is checked, ignoring case, only when it has exactly four characters; with
            // any other length every status is accepted.
            if (step.expectedSW.size() == 4 && StrCompareNoCase(step.expectedSW, result.sw) != 0) {
                Logger::getHandle()->Error("DoCardChannelCommands - wrong return code");
                result.rc = -1;
            }
        }
        store->results.push_back(result);
        // The first failing step ends the script, and the steps after it leave no result.
        if (result.rc != 0)
            break;
    }
    // Returns true on every path; failures show only as rc values in the store.
    return true;
}

std::string DoCardChannelResultXml(const std::string& name, const std::string& prefix)
{
    const std::string p = prefix.empty() ? std::string() : prefix + ":";
    std::string out = "<" + p + name + ">";
    bool atrWritten = false;
    for (const CardChannelResult& r : CardChannelData::getHandle()->results) {
        if (r.isATR) {
            // Each ATR after the first closes the current element and opens a new one, so every
            // reset starts its own group.
            if (atrWritten)
                out += "</" + p + name + "><" + p + name + ">";
            atrWritten = true;
            out += "<" + p + "ATR rc='" + std::to_string(r.rc) + "'>" + XmlEscape(r.data) + "</" + p + "ATR>";
        } else {
            out += "<" + p + "ResponseAPDU sequence='" + std::to_string(r.sequence) + "' rc='" +
                   std::to_string(r.rc) + "' SW='" + XmlEscape(r.sw) + "'";
            // Only a successful step writes its data. A failed one is an empty element with rc and
            // whatever SW was read.
            if (r.rc == 0)
                out += ">" + XmlEscape(r.data) + "</" + p + "ResponseAPDU>";
            else
                out += "/>";
        }
    }
    out += "</" + p + name + ">";
    return out;
}

std::string DoCardChannelResponse(int version)
{
    std::string out = kXmlDeclaration;
    // ::CardChannelRequest is the global request kind, not the parser class of the same name in
    // this namespace.
    out += "<slext:CardChannelResponse xmlns:slext='" + GetSecurityLayerNamespace(version, ::CardChannelRequest) + "'>";
    out += DoCardChannelResultXml("Response", "slext");
    out += "</slext:CardChannelResponse>";
    // The store is emptied after writing, so each result is reported in only one response.
    CardChannelData::getHandle()->results.clear();
    return out;
}

std::string DoCardChannelInfoboxReadResponse(int version)
{
    std::string out = kXmlDeclaration;
    out += "<sl:InfoboxReadResponse xmlns:sl='" + GetSecurityLayerNamespace(version, InfoboxReadRequest) + "'>";
    out += "<sl:BinaryFileData><sl:XMLContent>";
    out += DoCardChannelResultXml("Result", "");
    out += "</sl:XMLContent></sl:BinaryFileData></sl:InfoboxReadResponse>";
    CardChannelData::getHandle()->results.clear();
    return out;
}

std::string DoInfoboxUpdateResponse(int version)
{
    // The namespace of InfoboxRead, so that a 1.1 request gets the 2002-02-25 one.
    return std::string(kXmlDeclaration) + "<sl:InfoboxUpdateResponse xmlns:sl='" +
           GetSecurityLayerNamespace(version, InfoboxReadRequest) + "' />";
}

// ---------------------------------------------------------------------------
// Request parser

void CardChannelRequest::_parseRoot(const DOMElement* root)
{
    for (const DOMNode* n = root->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const auto* element = static_cast<const DOMElement*>(n);
        if (StrCompareNoCase(LocalNameOf(element), "Script") != 0)
            continue;
        // Every Script element adds to the same steps, so several scripts run as one. A failing
        // script marks the request as erroneous while parsing goes on.
        if (!ParseCardChannelScript(steps, element, reset, cold))
            error = true;
    }
}

// ---------------------------------------------------------------------------
// Command

bool CardChannelReq::Init(int, RequestData* requestData)
{
    data = requestData;
    // Init fails only when no request data is given.
    return data != nullptr;
}

bool CardChannelReq::Parse()
{
    CardChannelRequest request;
    request.parse(data->xmlRequest);
    if (request.error) {
        ReportCardRequestParseError(data, "Fehler beim Parsen des CardChannel-Requests.", wxT("Fehler"));
        return false;
    }
    // Copied out of the local parser before it goes out of scope at the end of Parse.
    steps = request.steps;
    reset = request.reset;
    cold = request.cold;
    return true;
}

bool CardChannelReq::Check()
{
    // The client version is checked first, so an old client gets 4011 even when the script is also
    // wrong.
    if (!SettingsStore::getHandle()->ClientAtLeast1254) {
        data->errorCode = 4011;
        data->errorInfo = TranslateText(
            "Befehl ist nicht implementiert. (Sie benötigen eine neuere Version des calyx Clients)");
        return false;
    }
    if (!CheckScriptSequence(steps)) {
        data->errorCode = 4000;
        data->errorInfo = TranslateText("Das CardChannel Script ist nicht korrekt");
        return false;
    }
    return true;
}

bool CardChannelReq::Work()
{
    Logger::getHandle()->Message("CardChannelReq");
    // The script runs on the session the request's preselection opened; no
    // card is chosen here. Without one, each APDU fails as the module answers.
    CardChannelData::getHandle()->results.clear();
    DoCardChannelCommands(steps, reset);
    data->response = DoCardChannelResponse(data->version);
    // Work returns true even when steps failed; the failures reach the caller as rc attributes in
    // the response.
    return true;
}

bool CardChannelReq::Confirm(int interaction)
{
    return ConfirmCardRequest(interaction, wxT("Zugriff auf den CardChannel"),
                              Tr("Ein Programm oder eine Webseite versucht auf den CardChannel zuzugreifen.\n"
                                 "Wollen Sie diese Aktion zulassen?"),
                              Tr("CardChannel?"));
}

int CardChannelReq::NotifyDenied(int interaction)
{
    return NotifyCardRequestDenied(interaction,
                                   Tr("Aufruf des CardChannels wurde verhindert.\n(Grund: Zugriffsschutz)"));
}

}  // namespace Quillon
