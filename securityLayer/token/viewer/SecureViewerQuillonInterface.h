// The secure viewer of a remote card session's Sign command: it shows the
// command server's pages and, when the user signs, signs every given hash
// value raw on the card (PKCS#1 v1.5 with the DigestInfo in front for RSA
// keys, the bare hash for EC keys), giving Base64 signature values back.
#pragma once

#include <string>
#include <vector>

#include "securityLayer/token/viewer/SecureViewer.h"

class SecureViewerQuillonInterface : public SecureViewer {
public:
    using SecureViewer::SecureViewer;

    bool Sign() override;
    int GetPartCount() override { return static_cast<int>(refUrls.size()); }
    int GetDocumentCount() override { return static_cast<int>(toBeSignedB64.size()); }
    bool PreparePart(int index) override;

    std::vector<std::string> refUrls;
    int hashAlgorithm = 3;
    std::vector<std::string> toBeSignedB64;
    std::vector<std::string> signaturesB64;
};
