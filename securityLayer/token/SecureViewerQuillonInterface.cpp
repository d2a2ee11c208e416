/*
 * Signs the hashes prepared by the secure viewer with the card's signature or encryption key
 * through the PKCS#11 wrapper. Sign reads the matching certificate to learn whether the key is
 * RSA. For RSA keys, a fixed prefix chosen by hashAlgorithm is placed before each hash. Each
 * signature is stored base64-encoded at the same index as its input. PreparePart copies a
 * reference URL into the part list.
 */
#include "securityLayer/token/SecureViewerQuillonInterface.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/token/PKCS11Factory.h"

namespace {

// Deleter that lets unique_ptr free the certificate returned by the wrapper.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

std::vector<unsigned char> SecureViewerQuillonInterface::DigestInfoPrefix(int hashAlgorithm)
{
    // An algorithm code without a table gives an empty prefix, which Sign treats as unsupported.
    switch (hashAlgorithm) {
    case 0:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case 1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
    case 3:
        return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case 8:
        return {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case 4:
        return {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default:
        return {};
    }
}

bool SecureViewerQuillonInterface::PreparePart(int index)
{
    if (index < 0 || index >= GetPartCount()) return false;
    // partUrls grows to match refUrls, so any index below refUrls.size() can be written.
    if (partUrls.size() < refUrls.size()) partUrls.resize(refUrls.size());
    partUrls[static_cast<size_t>(index)] = refUrls[static_cast<size_t>(index)];
    return true;
}

bool SecureViewerQuillonInterface::Sign()
{
    Quillon::PKCS11Factory* factory = Quillon::PKCS11Factory::getHandle(true);
    Quillon::vxPKCS11* p11 = factory ? factory->p11 : nullptr;
    X509* raw = nullptr;
    // qualified selects the certificate to read and, below, the key label to sign with.
    if (!p11 || !p11->ReadX509Certificate(qualified, &raw) || !raw) {
        Logger::getHandle()->Error("error loading signing certificate");
        return false;
    }
    std::unique_ptr<X509, X509Free> certificate(raw);
    const std::string keyLabel = qualified ? "SK.CH.SIG" : "SK.CH.EKEY";
    // The result list is sized and cleared up front. After a failure, entries for earlier hashes
    // hold signatures and later ones stay empty.
    signaturesB64.assign(toBeSignedB64.size(), std::string());
    const EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    const bool rsa = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    for (size_t i = 0; i < toBeSignedB64.size(); ++i) {
        std::vector<unsigned char> hash;
        Base64Decode(toBeSignedB64[i], hash);
        std::vector<unsigned char> data;
        // Non-RSA keys sign the bare hash, with no prefix.
        if (rsa) {
            data = DigestInfoPrefix(hashAlgorithm);
            // This failure ends signing without a message box or re-enabling the sign button,
            // unlike a signing error.
            if (data.empty()) {
                Logger::getHandle()->Error("error unsupported hash algorithm");
                return false;
            }
        }
        data.insert(data.end(), hash.begin(), hash.end());
        std::vector<unsigned char> signature;
        if (!p11->SignRaw(keyLabel, data, signature)) {
            Logger::getHandle()->Error("Fehler beim Signieren");
            // The button is re-enabled so the user can try again after the error box.
            if (signButton) signButton->Enable();
            wxMessageBox(_("Bei der Signatur ist ein Fehler aufgetreten"), _("Fehler!"),
                         wxOK | wxICON_ERROR | wxSTAY_ON_TOP, this);
            return false;
        }
        Base64Encode(signature, signaturesB64[i]);
    }
    return true;
}
