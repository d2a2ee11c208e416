// The secure viewer of an XML signature: shows the data objects that the
// signature library prepared and signs the canonical SignedInfo on the card.
#pragma once

#include <string>
#include <vector>

#include "securityLayer/token/viewer/SecureViewer.h"

namespace Quillon {

// A data object (data and its MIME type) or, in imageItems, a signed image
// (data and, in mimeType, the address the page references it by).
struct ViewerItem {
    std::vector<unsigned char> data;
    std::string mimeType;
};

class SecureViewerXMLDSIG : public SecureViewer {
public:
    using SecureViewer::SecureViewer;

    bool Sign() override;
    int GetPartCount() override { return static_cast<int>(viewerItems.size()); }
    int GetDocumentCount() override { return 1; }
    bool PreparePart(int index) override;

    std::vector<unsigned char> GetSignatureValue() const { return signatureValue; }

    std::vector<ViewerItem> viewerItems;
    std::vector<ViewerItem> imageItems;  // shown inside the HTML parts that reference them
    int hashAlgorithm = 3;
    std::vector<unsigned char> toBeSigned;
    std::vector<unsigned char> signatureValue;
};

}  // namespace Quillon
