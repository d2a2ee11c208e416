/*
 * Signs each Base64 hash of toBeSignedB64 raw on the card and stores its Base64 signature in
 * signaturesB64 at the same index, while PreparePart points each shown part at its refUrls
 * address. The certificate read from the card decides the input: for an RSA key the DigestInfo
 * prefix of hashAlgorithm goes before the hash, for any other key the bare hash is signed. The
 * qualified flag picks both the certificate and the key label.
 */
#include "securityLayer/token/viewer/SecureViewerQuillonInterface.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace {

// Deleter for the unique_ptr below, so the certificate is freed on every return path of Sign.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

bool SecureViewerQuillonInterface::PreparePart(int index)
{
    if (index < 0 || index >= GetPartCount()) return false;
    // partUrls grows to refUrls' size, so an index that passed the GetPartCount check is in range.
    if (partUrls.size() < refUrls.size()) partUrls.resize(refUrls.size());
    partUrls[static_cast<size_t>(index)] = refUrls[static_cast<size_t>(index)];
    return true;
}

bool SecureViewerQuillonInterface::Sign()
{
    Quillon::PKCS11Factory* factory = Quillon::PKCS11Factory::getHandle(true);
    Quillon::vxPKCS11* p11 = factory ? factory->p11 : nullptr;
    X509* raw = nullptr;
    if (!p11 || !p11->ReadX509Certificate(qualified, &raw) || !raw) {
        Logger::getHandle()->Error("error loading signing certificate");
        return false;
    }
    std::unique_ptr<X509, X509Free> certificate(raw);
    const std::string keyLabel = qualified ? "SK.CH.SIG" : "SK.CH.EKEY";
    // One empty slot per hash keeps indexes aligned; an early return leaves later slots empty.
    signaturesB64.assign(toBeSignedB64.size(), std::string());
    const EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    const bool rsa = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    for (size_t i = 0; i < toBeSignedB64.size(); ++i) {
        std::vector<unsigned char> hash;
        Base64Decode(toBeSignedB64[i], hash);
        std::vector<unsigned char> data;
        if (rsa) {
            data = Quillon::DigestInfoPrefix(hashAlgorithm);
            if (data.empty()) {
                Logger::getHandle()->Error("error unsupported hash algorithm");
                return false;
            }
        }
        data.insert(data.end(), hash.begin(), hash.end());
        std::vector<unsigned char> signature;
        if (!p11->SignRaw(keyLabel, data, signature)) {
            Logger::getHandle()->Error("Fehler beim Signieren");
            // Re-enabled so the user can try signing again after the error box.
            if (signButton) signButton->Enable();
            wxMessageBox(_("Bei der Signatur ist ein Fehler aufgetreten"), _("Fehler!"),
                         wxOK | wxICON_ERROR | wxSTAY_ON_TOP, this);
            return false;
        }
        Base64Encode(signature, signaturesB64[i]);
    }
    return true;
}
