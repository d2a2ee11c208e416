// The box readers of InfoboxRead that work on the card: certificates, the
// identity link, the social-insurance objects, and the properties box.
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/infobox/IdentityLink.h"
#include "securityLayer/infobox/InfoboxKind.h"
#include "securityLayer/infobox/SocialInsurance.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

namespace {

const char* const kDecl = "<?xml version='1.0' encoding='UTF-8' ?>";

// Null when the factory or its binding is missing; every reader below checks for null before using
// the card.
vxPKCS11* Card()
{
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    return factory != nullptr ? factory->p11 : nullptr;
}

std::string ResponseOpen(int version)
{
    // The namespace depends on the request version, so each response must be opened with the
    // version it was asked with.
    return "<sl:InfoboxReadResponse xmlns:sl='" + GetSecurityLayerNamespace(version, ::InfoboxReadRequest) + "'>";
}

// The Base64 text of a certificate on the card; false when it cannot be read.
bool CertificateText(bool signatureKey, std::string& text)
{
    vxPKCS11* p11 = Card();
    // ReadCertificate leaves the certificate in m_Certificate, so the read and the encode must
    // follow each other with no other card read in between.
    if (p11 == nullptr || !p11->ReadCertificate(signatureKey) || p11->m_Certificate.empty())
        return false;
    Base64Encode(p11->m_Certificate, text);
    return !text.empty();
}

std::string Pair(const std::string& escapedKey, const std::string& base64)
{
    // The key is inserted as given. Callers escape keys that come from the request; the literal
    // keys need no escaping.
    return "<sl:Pair Key='" + escapedKey + "'><sl:Base64Content>" + base64 + "</sl:Base64Content></sl:Pair>";
}

// Adds the public key of the certificate read last to the response.
void AddKeyOfLastCertificate(const vxPKCS11& p11, InfoboxReadResponseIdentityLink& response)
{
    // m_PublicKey belongs to the certificate read most recently, so this must directly follow the
    // matching ReadCertificate. keyKind 0 takes the RSA path; any other value takes the ECDSA one.
    const PublicKeyValue& key = p11.m_PublicKey;
    if (key.keyKind == 0)
        response.AddRSAPublicKeyInfo(Base64Lines(key.modulus), Base64Lines(key.exponent));
    else
        response.AddECDSAPublicKeyInfo(key.x, key.y, key.curveOid);
}

// Reads a social-insurance object through the card-attribute function.
bool ReadSvObject(const char* attribute, const char* what, std::vector<unsigned char>& bytes)
{
    vxPKCS11* p11 = Card();
    bytes.assign(CARD_OBJECT_BUFFER_SIZE, 0);
    // length carries the buffer size in and the object's size out.
    CK_ULONG length = static_cast<CK_ULONG>(bytes.size());
    // Without the card-attribute function nothing is asked; every answer of
    // the function other than CKR_OK is logged, CKR_FUNCTION_NOT_SUPPORTED too.
    const bool offered = p11 != nullptr && vxPKCS11::IsModuleLoaded() && vxPKCS11::Functions().C_CardAttribute != nullptr;
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (offered) {
        rv = p11->GetCardAttribute(attribute, bytes.data(), length);
        if (rv != CKR_OK)
            PKCS11LogErrorCode(std::string("Failed get ") + what + ", rv = ", rv);
    }
    // A reported length larger than the buffer is refused, so the resize below only shrinks to the
    // bytes the card wrote.
    if (rv != CKR_OK || length > bytes.size()) {
        Logger::getHandle()->Error(std::string("Error reading ") + what);
        bytes.clear();
        return false;
    }
    bytes.resize(length);
    return true;
}

// Record needs Parse(bytes, size) and ToXml(). The XML is Base64-encoded to sit inside a
// Base64Content element, and any failing step yields empty text, which callers take as failure.
template <typename Record>
std::string ReadSvDocument(const char* attribute, const char* what)
{
    std::vector<unsigned char> bytes;
    if (!ReadSvObject(attribute, what, bytes))
        return std::string();
    Record record;
    if (!record.Parse(bytes.data(), bytes.size())) {
        Logger::getHandle()->Error(std::string("Error parsing ") + what);
        return std::string();
    }
    const std::string xml = record.ToXml();
    std::string out;
    Base64Encode(std::vector<unsigned char>(xml.begin(), xml.end()), out);
    return out;
}

}  // namespace

std::string DoCertificatesResponse(const InfoboxReadRequest& request, RequestData& data)
{
    const int version = data.version;
    // Selector 3 is ReadValue, 1 is ReadPairs and 2 is ReadKeys.
    switch (request.assocSelector) {
    case 3: {
        bool signatureKey = false;
        // The key is matched ignoring case but echoed, escaped, as the request spelled it;
        // "certifiedkeypair" is answered under that spelling.
        if (StrCompareNoCase(request.valueKey, "SecureSignatureKeypair") == 0)
            signatureKey = true;
        else if (StrCompareNoCase(request.valueKey, "CertifiedKeypair") != 0) {
            data.errorCode = 4002;
            return std::string();
        }
        std::string certificate;
        if (!CertificateText(signatureKey, certificate)) {
            data.errorCode = 4000;
            return std::string();
        }
        return kDecl + ResponseOpen(version) + "<sl:AssocArrayData>" + Pair(XmlEscape(request.valueKey), certificate) +
               "</sl:AssocArrayData></sl:InfoboxReadResponse>";
    }
    case 1: {
        std::string signature, other;
        // Both certificates are needed; if either cannot be read, no pair is returned and
        // errorCode is 4000.
        if (!CertificateText(true, signature) || !CertificateText(false, other)) {
            data.errorCode = 4000;
            return std::string();
        }
        return kDecl + ResponseOpen(version) + "<sl:AssocArrayData>" + Pair("SecureSignatureKeypair", signature) +
               Pair("CertifiedKeypair", other) + "</sl:AssocArrayData></sl:InfoboxReadResponse>";
    }
    case 2:
        // Answered from the two fixed key names without touching the card.
        return ResponseOpen(version) +
               "<sl:AssocArrayData><sl:Key>SecureSignatureKeypair</sl:Key><sl:Key>CertifiedKeypair</sl:Key>"
               "</sl:AssocArrayData></sl:InfoboxReadResponse>";
    default:
        // The schema asks for one of the three selectors.
        data.errorCode = 4000;
        return std::string();
    }
}

std::string DoPropertiesBoxResponse(int version)
{
    return kDecl + ResponseOpen(version) + "<sl:AssocArrayData></sl:AssocArrayData></sl:InfoboxReadResponse>";
}

bool BuildIdentityLinkResponse(const InfoboxReadRequest& request, InfoboxReadResponseIdentityLink& response)
{
    vxPKCS11* p11 = Card();
    if (p11 == nullptr)
        return false;
    std::vector<unsigned char> raw;
    if (!p11->ReadPersRaw(raw))
        return false;
    Personenbindung link;
    if (!link.Parse(raw))
        return false;
    // The identity-link data goes into the response before the certificates are read, but any
    // later false makes the caller give up the whole response.
    response.infoboxKind = request.infoboxKind;
    response.SetIssuerTemplate(link.issuerTemplate);
    response.SetAssertionData(link.issueInstant, link.assertionId);
    response.SetPersonData(link.givenName, link.familyName, link.dateOfBirth, link.identificationValue);
    // The signature key's certificate is required. The second certificate's key is added only when
    // that certificate can be read.
    if (!p11->ReadCertificate(true))
        return false;
    AddKeyOfLastCertificate(*p11, response);
    if (p11->ReadCertificate(false))
        AddKeyOfLastCertificate(*p11, response);
    // With a domain identifier, the value from ComputeWbPk is added; an empty result fails the
    // whole read.
    if (request.hasDomainIdentifier) {
        const std::string wbPk = ComputeWbPk(link.identificationValue, request.domainIdentifier);
        if (wbPk.empty())
            return false;
        response.SetWbPk(wbPk, request.domainIdentifier);
    }
    response.SetSignatureData(Base64Lines(link.referenceDigest), Base64Lines(link.referenceManifestDigest),
                              Base64Lines(link.manifestReferenceDigest), Base64Lines(link.signatureValue));
    return true;
}

std::string ReadEhic()
{
    return ReadSvDocument<EhicRecord>(SV_ATTRIBUTE_EHIC, "EHIC");
}

std::string ReadGrunddaten()
{
    return ReadSvDocument<GrunddatenRecord>(SV_ATTRIBUTE_GRUNDDATEN, "Grunddaten");
}

std::string DoSvPersonendatenResponse(const InfoboxReadRequest& request, const RequestData& data)
{
    // The response grows key by key. One object that cannot be read discards it all by returning
    // empty text, which InfoboxRead reports as 4000.
    std::string out = kDecl + ResponseOpen(data.version) + "<sl:AssocArrayData>";
    for (const std::string& key :
         SvPersonendatenKeys(request.assocSelector, request.pairsSearchString, request.valueKey)) {
        std::string value;
        const char* pairKey = nullptr;
        if (StrCompareNoCase(key, "ehic") == 0) {
            value = ReadEhic();
            pairKey = "EHIC";
        } else if (StrCompareNoCase(key, "grunddaten") == 0) {
            value = ReadGrunddaten();
            pairKey = "Grunddaten";
        } else {
            // Keys other than the two known ones are passed over, so a ReadValue for an unknown
            // key is answered with an empty AssocArrayData.
            continue;
        }
        if (value.empty())
            return std::string();
        out += Pair(pairKey, value);
    }
    out += "</sl:AssocArrayData></sl:InfoboxReadResponse>";
    return out;
}

}  // namespace Quillon
