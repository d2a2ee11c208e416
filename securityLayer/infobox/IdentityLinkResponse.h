// The identity-link answer of InfoboxRead: the CompressedIdentityLink XML
// written from the decoded card data and the keys of the card's
// certificates, the full identity link made from it with the issuer's
// stylesheet, and the InfoboxReadResponse that carries either.
//
// Card values, the wbPK and the requester's domain identifier are escaped
// wherever they enter XML. The issuer's stylesheet comes from the shipped
// "xslt" folder by the IssuerTemplate's file name; only an https
// IssuerTemplate may be downloaded when no shipped file matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quillon {

struct PublicKeyInfo {
    int keyType = 0;  // 0 RSA, 1 ECDSA
    std::string modulus;
    std::string x;
    std::string exponent;
    std::string y;
    std::string namedCurve;
};

// identificationValue "+" domainIdentifier.
std::string CalcWBPK(const std::string& identificationValue, const std::string& domainIdentifier);
// Base64 (one line) of the SHA-1 of CalcWBPK's bytes; empty when hashing fails.
std::string ComputeWbPk(const std::string& identificationValue, const std::string& domainIdentifier);
// Base64 with a CR LF after every 76 characters (the key and digest values).
std::string Base64Lines(const std::vector<unsigned char>& bytes);

class InfoboxReadResponseIdentityLink {
public:
    InfoboxReadResponseIdentityLink(int securityLayerVersion, std::string stylesheetFolder);

    void SetIssuerTemplate(const std::string& value);
    void SetAssertionData(const std::string& issueInstant, const std::string& assertionId);
    void SetPersonData(const std::string& givenName, const std::string& familyName, const std::string& dateOfBirth,
                       const std::string& identificationValue);
    void SetSignatureData(const std::string& referenceDigest, const std::string& referenceManifestDigest,
                          const std::string& manifestReferenceDigest, const std::string& signatureValue);
    void SetWbPk(const std::string& wbPk, const std::string& domainIdentifier);
    void AddRSAPublicKeyInfo(const std::string& modulus, const std::string& exponent);
    void AddECDSAPublicKeyInfo(const std::string& x, const std::string& y, const std::string& curve);

    // Writes compressedXml. True.
    bool _DoCompressedIdentityLinkxml();
    // The full identity link: compressedXml transformed with the issuer's
    // stylesheet, the base-identifier type replaced by the domain identifier
    // when a wbPK was asked for. False (out empty) when the stylesheet cannot
    // be had or the transformation fails.
    bool DoIdentityLinkResponse(std::string& out);
    // The InfoboxReadResponse text. False (out empty) for a box kind other
    // than 1 and 2, and when the full identity link cannot be made.
    bool GetResponse(std::string& out);

    int securityLayerVersion;
    std::string stylesheetFolder;
    std::string compressedXml;
    std::string issuerTemplate;
    std::string assertionId, issueInstant;
    std::string identificationValue, givenName, familyName, dateOfBirth;
    std::string referenceDigest, referenceManifestDigest, manifestReferenceDigest, signatureValue;
    std::string wbPk;
    std::string domainIdentifier;
    int32_t infoboxKind = 0;
    std::vector<PublicKeyInfo> publicKeys;
};

// The stylesheet named by an IssuerTemplate: the shipped file of the same
// name in folder when there is one, else a download of an https URL. False
// with a log line otherwise (an http URL is never fetched).
bool LoadIdentityLinkStylesheet(const std::string& folder, const std::string& issuerTemplate, std::string& text);

}  // namespace Quillon
