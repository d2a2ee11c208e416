// The secure viewer of a CMS signature: shows the request's content (an
// excluded byte range marked) as its one part and signs through CmsSigner,
// which writes the signature into the response.
#pragma once

#include "securityLayer/token/viewer/SecureViewer.h"

namespace Quillon {
class CreateCmsSignatureRequest;
class CreateCmsSignatureResponse;
}  // namespace Quillon

class SecureViewerCMS : public SecureViewer {
public:
    SecureViewerCMS(const std::string& requestUrl, bool qualified) : SecureViewer(requestUrl, qualified) {}

    bool Sign() override;
    int GetPartCount() override { return 1; }
    int GetDocumentCount() override { return 1; }
    bool PreparePart(int index) override;

    Quillon::CreateCmsSignatureRequest* request = nullptr;    // not owned
    Quillon::CreateCmsSignatureResponse* response = nullptr;  // not owned; set after Frame
};
