// The card channel: scripts of raw APDUs sent to the card (optionally after a
// card reset), their result store and response writers, and the command of
// the CardChannelRequest extension. The script format and runner also serve
// the Infobox commands.
#pragma once

#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/base/CardRequestXml.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
XERCES_CPP_NAMESPACE_END

namespace Quillon {

// One step of a script.
struct ScriptCommandAPDU {
    int sequence = 0;
    int of = 0;
    std::string expectedSW;
    std::string commandAPDU;  // hex text, as written in the request
};

struct CardChannelResult {
    bool isATR = false;
    int sequence = 0;
    int rc = 0;        // 0 success, -1 failure
    std::string sw;    // four hex digits of the status word
    std::string data;  // hex of the response data, or of the ATR
};

// The results of the current request, in the order produced.
class CardChannelData {
public:
    // The store; created empty on first use.
    static CardChannelData* getHandle();
    // Deletes the store (end of request).
    static void Destroy();
    // Whether the store exists (without creating it).
    static bool Exists();

    std::vector<CardChannelResult> results;
};

// Reads a Script element: Reset children set reset (and cold), CommandAPDU
// children become steps. False when the element is no Script or a step has
// sequence or of below 1 or no APDU text (steps read before it stay).
bool ParseCardChannelScript(std::vector<ScriptCommandAPDU>& steps, const XERCES_CPP_NAMESPACE::DOMElement* script,
                            bool& reset, bool& cold);
// True when the sequence numbers are consecutive from the smallest one.
bool CheckScriptSequence(std::vector<ScriptCommandAPDU> steps);
// Runs the steps in document order on the factory's session and appends the
// results to CardChannelData; stops after the first failing step. True.
bool DoCardChannelCommands(const std::vector<ScriptCommandAPDU>& steps, bool reset);
// The results as XML: <p:name> with ATR and ResponseAPDU elements.
std::string DoCardChannelResultXml(const std::string& name, const std::string& prefix);
// The CardChannelResponse document; empties CardChannelData.
std::string DoCardChannelResponse(int version);
// An InfoboxReadResponse carrying the results; empties CardChannelData.
std::string DoCardChannelInfoboxReadResponse(int version);
// The empty InfoboxUpdateResponse.
std::string DoInfoboxUpdateResponse(int version);

// Parser of a CardChannelRequest document.
class CardChannelRequest : public CardRequestParser {
public:
    CardChannelRequest() : CardRequestParser("CardChannelRequest") {}

    std::vector<ScriptCommandAPDU> steps;
    bool reset = false;
    bool cold = false;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
};

// The command of request kind 21.
class CardChannelReq : public iSecurityLayerCommand {
public:
    bool Init(int mode, RequestData* data) override;
    bool Parse() override;
    bool Check() override;
    bool Work() override;
    bool Release() override { return true; }
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return true; }

private:
    RequestData* data = nullptr;
    std::vector<ScriptCommandAPDU> steps;
    bool cold = false;
    bool reset = false;
};

}  // namespace Quillon
