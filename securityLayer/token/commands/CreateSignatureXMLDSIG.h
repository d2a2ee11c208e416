// The CreateXMLSignatureRequest command: the signature library builds the
// signature from the request, the user confirms the data in the secure viewer,
// the card signs, and the value is pasted into the library's response.
#pragma once

#include <memory>
#include <string>

#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/token/commands/SignatureValuePaste.h"

class RequestData;

namespace Quillon {

class SecureViewerXMLDSIG;

class CreateSignatureXMLDSIG : public iSecurityLayerCommand {
public:
    CreateSignatureXMLDSIG();
    ~CreateSignatureXMLDSIG() override;

    bool Init(int mode, RequestData* data) override;
    bool Parse() override { return true; }
    bool Check() override { return true; }
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return false; }

private:
    std::unique_ptr<SecureViewerXMLDSIG> viewer_;
    int mode_ = 0;
    RequestData* data_ = nullptr;
};

// Checks of other subsystems that the command asks through these seams;
// start-up sets them. Without a function the check passes (XHTML) or says
// "not listed" (the XAdES 1.3.2 blacklist).
using XhtmlCheckFunction = bool (*)(const std::string& document);
using Etsi132BlacklistFunction = bool (*)(const std::string& dataUrl);
void SetXhtmlCheckFunction(XhtmlCheckFunction check);
void SetEtsi132BlacklistFunction(Etsi132BlacklistFunction check);

// Enters the command for CreateXMLSignatureRequest into the command factory.
void RegisterXmlSignatureCommand();

}  // namespace Quillon
