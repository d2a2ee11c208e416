// The CreateXMLSignatureRequest command: the signature library builds the
// signature from the request, the user confirms the data in the secure viewer,
// the card signs, and the value is pasted into the library's response.
#pragma once

#include <memory>
#include <string>

#include "securityLayer/slcore/SecurityLayerCommand.h"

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

// Writes the Base64 signature value into the dsig:SignatureValue element whose
// start tag carries the Id (found as markup only: comments, CDATA sections and
// processing instructions are skipped). keepId false drops the Id attribute.
// False, with an error line, when no such element is found ("error find
// signatureId") or when the response ends within or directly after its start
// tag ("AddSignature: SignatureValueId -> next element not found").
bool PasteSignatureValue(std::string& response, const std::string& id, const std::string& valueBase64,
                         bool keepId);
// Room a response needs beyond its length for the paste: the largest
// signature value (an RSA key of 16384 bits, Base64) and the element's
// markup. A response that has it is pasted without a copy of the document.
constexpr std::size_t kSignatureValueRoom = 4096;

}  // namespace Quillon
