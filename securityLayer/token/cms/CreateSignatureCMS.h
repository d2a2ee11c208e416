// The command of CreateCMSSignatureRequest (kind 2): parses the request,
// fetches an http(s) content reference once the request was allowed, opens
// the card session and shows SecureViewerCMS, in which the user confirms and
// the signature is made; writes the CreateCMSSignatureResponse.
#pragma once

#include <memory>

#include "securityLayer/slcore/SecurityLayerCommand.h"

class SecureViewerCMS;

namespace Quillon {

class CreateCmsSignatureRequest;

class CreateSignatureCMS : public iSecurityLayerCommand {
public:
    CreateSignatureCMS();
    ~CreateSignatureCMS() override;

    bool Init(int mode, RequestData* data) override;
    bool Parse() override;
    bool Check() override;
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return false; }

    CreateCmsSignatureRequest* request() const { return m_request.get(); }

private:
    void ReportParseError();

    SecureViewerCMS* viewer = nullptr;
    int mode = 0;
    RequestData* data = nullptr;
    std::unique_ptr<CreateCmsSignatureRequest> m_request;
};

// Enters the command into the engine's factory for kind 2.
void RegisterCmsSignatureCommand();

}  // namespace Quillon
