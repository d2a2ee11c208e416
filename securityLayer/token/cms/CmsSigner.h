// The CMS signer: CAdES signed attributes over the request's content, signed
// on the card with the key the KeyboxIdentifier names, assembled into a CMS
// signed-data structure whose Base64 text goes into the response. Runs on the
// GUI thread inside the secure viewer's Sign action.
#pragma once

#include <memory>
#include <string>

#include "securityLayer/token/cms/PKCS7.h"

namespace Quillon {

class CreateCmsSignatureRequest;
class CreateCmsSignatureResponse;
class vxPKCS11;

// The dotted OIDs of a HashAlgorithm id and of the signature algorithm.
std::string DigestAlgorithmOid(int hash);
std::string SignatureAlgorithmOid(bool ecKey, int hash);

// The signing-certificate attribute (ESSCertID for SHA-1, else ESSCertIDv2).
PKCS7Attribute BuildSigningCertificateAttribute(const Bytes& certificateDer, int hash, bool includeIssuerSerial);
// SEQUENCE { GeneralNames { [4] issuer }, serialNumber }.
ASN1Sequence BuildIssuerSerial(const Bytes& certificateDer);

class CadesSignedAttributes {
public:
    virtual ~CadesSignedAttributes() = default;
    // False when the content does not decode or its digest fails.
    bool build(const std::string& contentBase64, int hash, const std::string& mimeType, bool includeIssuerSerial,
               const Bytes& certificateDer, bool pades);
    // The same with the content already decoded.
    bool buildFromBytes(const Bytes& content, int hash, const std::string& mimeType, bool includeIssuerSerial,
                        const Bytes& certificateDer, bool pades);
    void buildSignedAttributesWithHash(const Bytes& digest, int hash, const std::string& mimeType,
                                       bool includeIssuerSerial, const Bytes& certificateDer, bool pades);
    // The SET (identifier 0xA0 once built); null before build.
    SignedAttributes* attributes() { return signedAttributes.get(); }
    // The DER that is signed: the attributes under the universal SET tag.
    Bytes DataToSign();

private:
    std::unique_ptr<SignedAttributes> signedAttributes;
};

struct CmsSignedDataBuilder {
    void setContent(bool detached, const std::string& contentBase64);
    // The same with the content already decoded; it is shared, not copied.
    void setContentBytes(bool detached, std::shared_ptr<const Bytes> content);
    void setCertificate(const Bytes& der);
    void setDigestAlgorithm(int hash);
    // EC signatures arrive as r || s and are stored as SEQUENCE { r, s }.
    void setSignature(const Bytes& signature, bool ecKey);
    std::string encode();

    std::unique_ptr<ContentInfo> content;
    std::unique_ptr<Certificate> certificate;
    std::unique_ptr<DigestAlgorithm> digestAlgorithm;
    Bytes signedAttributes;
    Bytes signature;
    int hashAlgorithm = 0;
    bool ecKey = false;
};

class CmsSigner {
public:
    CmsSigner(CreateCmsSignatureRequest* request, CreateCmsSignatureResponse* response)
        : request(request), response(response)
    {
    }
    virtual ~CmsSigner() = default;

    // True: the response holds the signature. False: errorText says why and
    // the response is untouched.
    bool Entry(bool includeIssuerSerial);
    bool Prepare(int& hash, int& keyType, bool& qualified);
    bool LoadCertificate(bool qualified, Bytes& certificateDer);
    Bytes SignResponse(int hash, bool qualified, const Bytes& data);

    CreateCmsSignatureRequest* request;
    CreateCmsSignatureResponse* response;
    vxPKCS11* token = nullptr;
    std::string errorText;
};

}  // namespace Quillon
