// Verification of one XML signature of a document: the digests of its
// references, the documents its stylesheets loaded against its signature
// manifests, the images of signed HTML against its signed-image references,
// the canonical dsig:SignedInfo and the signature value checked with the key
// of a certificate from dsig:KeyInfo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

#include "libs/workbudget/WorkBudget.h"
#include "libs/slcertificate/slCertificate.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/FiligreeContext.h"
#include "xmlsig/Reference.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

struct ReferenceResult {
    std::int32_t type = kKindOther;
    bool valid = false;
};

struct VerifyResult {
    bool valid = false;            // everything below holds
    bool signatureValid = false;   // a KeyInfo certificate verified the signature value
    std::vector<ReferenceResult> references;
    bool manifestInvalid = false;  // a document loaded by a stylesheet is not covered
    bool imageInvalid = false;     // an image of signed HTML is not covered
    // The work budget ran out before the verification was done: the fields
    // above say nothing, and the verification is an error, not a verdict.
    bool stopped = false;
};

class XmlDSigSignedInfo : public Uncopyable {
public:
    explicit XmlDSigSignedInfo(std::shared_ptr<FiligreeContext> context) : context_(std::move(context)) {}
    bool Parse(const xercesc::DOMElement* signedInfo);
    std::string canonicalizationMethod;
    std::string signatureMethod;
    std::vector<std::shared_ptr<XmlDSigReference>> references;

private:
    std::shared_ptr<FiligreeContext> context_;
};

class XmlDSigKeyInfo : public Uncopyable {
public:
    bool Parse(const xercesc::DOMElement* keyInfo);
    // The decodable certificates that are not CA certificates, in order.
    std::vector<std::shared_ptr<Quillon::slCertificate>> GetCertificates() const;
    std::vector<std::string> certificates;  // Base64 as written
};

// Checks signature over canonical with the public key of certificate (RSA
// PKCS #1 v1.5 or ECDSA) and the hash-algorithm number.
bool CheckSignatureValue(const std::vector<unsigned char>& canonical, const std::vector<unsigned char>& signature,
                         const Quillon::slCertificate& certificate, int hash);

class XmlDSigSignatureVerify : public Uncopyable {
public:
    ~XmlDSigSignatureVerify() override = default;
    // document and xpath in UTF-16; the document is read as UTF-8 after conversion.
    bool Initialize(const std::u16string& document, const std::u16string& xpath);
    // document bytes as they are (the parser detects the encoding).
    bool InitializeA(const std::string& document, const std::string& xpath);
    // Registers form data under its name in the resolver that the first call creates.
    void AddFormData(std::vector<unsigned char> bytes, const std::string& name);
    bool HasResolver() const { return resolver_ != nullptr; }
    VerifyResult Verify();
    const std::string& SignerCertificate() const { return signerCertificate_; }

private:
    bool ParseDocument(const std::string& bytes, bool forceUtf8);
    bool ParseSignature(const std::string& xpath);
    bool CanonicalizeSignedInfo(std::vector<unsigned char>& out);
    // True when a document that a stylesheet loaded is not covered by a
    // signature manifest with its digest.
    bool CheckManifests();
    // True when an image that signed HTML shows is not covered by a
    // signed-image reference with its digest.
    bool CheckImages();

    const xercesc::DOMElement* signedInfoElement_ = nullptr;
    std::shared_ptr<FiligreeContext> context_;
    std::shared_ptr<xercesc::DOMDocument> document_;
    std::shared_ptr<XmlDSigSignedInfo> signedInfo_;
    std::shared_ptr<XmlDSigKeyInfo> keyInfo_;
    std::shared_ptr<XmlDSigEntityResolver> resolver_;
    std::string signatureValue_;
    std::string signerCertificate_;
    // The one work budget of the verification: selecting the signature and
    // every Verify call enter it. Inside a request entered on the thread
    // (the program's) they work under that request's budget instead.
    WorkBudget::Request workBudget_;
};

}  // namespace Filigree
