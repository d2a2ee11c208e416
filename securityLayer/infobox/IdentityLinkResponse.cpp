/*
 * Builds the XML answer of an InfoboxRead for the identity link. The setters store decoded card
 * values and key texts in the object's fields, each logging its name. _DoCompressedIdentityLinkxml
 * writes them as CompressedIdentityLink XML into compressedXml, escaping every value. GetResponse
 * rebuilds that text on each call, then wraps either it or the full identity link from
 * DoIdentityLinkResponse in an InfoboxReadResponse element. ComputeWbPk turns an identification
 * value and a domain identifier into the wbPk text by hashing CalcWBPK's joined string.
 */
#include "securityLayer/infobox/IdentityLinkResponse.h"

#include <utility>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/HashData.h"
#include "securityLayer/infobox/InfoboxKind.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace Quillon {

namespace {

void LogMessage(const std::string& text)
{
    Logger::getHandle()->Message(text);
}

// Neither the name nor the content is escaped here; callers pass the content through XmlEscape
// first.
std::string Tag(const char* name, const std::string& escapedContent)
{
    return std::string("<") + name + ">" + escapedContent + "</" + name + ">";
}

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

}  // namespace

std::string CalcWBPK(const std::string& identificationValue, const std::string& domainIdentifier)
{
    LogMessage("CalcWBPK");
    // Example: "abc" and "def" give "abc+def".
    return identificationValue + "+" + domainIdentifier;
}

std::string ComputeWbPk(const std::string& identificationValue, const std::string& domainIdentifier)
{
    const std::string input = CalcWBPK(identificationValue, domainIdentifier);
    const std::vector<unsigned char> bytes(input.begin(), input.end());
    // A digest of any size other than 20 octets gives the empty text, as does a failing hashData.
    std::vector<unsigned char> digest;
    // hashData refuses a vector without storage; the input always has the "+".
    if (!hashData(bytes, digest, 0, false) || digest.size() != 20)
        return std::string();
    std::string out;
    Base64Encode(digest, out);
    return out;
}

std::string Base64Lines(const std::vector<unsigned char>& bytes)
{
    Base64 codec;
    codec.SetVariant(1);
    return codec.Encode(bytes);
}

// Only the version and the stylesheet folder are set here. infoboxKind stays 0 until the caller
// sets it, and GetResponse refuses 0.
InfoboxReadResponseIdentityLink::InfoboxReadResponseIdentityLink(int version, std::string folder)
    : securityLayerVersion(version), stylesheetFolder(std::move(folder))
{
}

void InfoboxReadResponseIdentityLink::SetIssuerTemplate(const std::string& value)
{
    LogMessage("InfoboxReadResponseIdentityLink::SetIssuerTemplate");
    issuerTemplate = value;
}

void InfoboxReadResponseIdentityLink::SetAssertionData(const std::string& instant, const std::string& id)
{
    LogMessage("InfoboxReadResponseIdentityLink::SetAssertionData");
    issueInstant = instant;
    assertionId = id;
}

// Values are stored as given; escaping happens only when _DoCompressedIdentityLinkxml writes them.
void InfoboxReadResponseIdentityLink::SetPersonData(const std::string& given, const std::string& family,
                                                    const std::string& birth, const std::string& identification)
{
    LogMessage("InfoboxReadResponseIdentityLink::SetPersonData");
    givenName = given;
    familyName = family;
    dateOfBirth = birth;
    identificationValue = identification;
}

void InfoboxReadResponseIdentityLink::SetSignatureData(const std::string& reference, const std::string& referenceManifest,
                                                       const std::string& manifestReference,
                                                       const std::string& signature)
{
    LogMessage("InfoboxReadResponseIdentityLink::SetSignatureData");
    referenceDigest = reference;
    referenceManifestDigest = referenceManifest;
    manifestReferenceDigest = manifestReference;
    signatureValue = signature;
}

void InfoboxReadResponseIdentityLink::SetWbPk(const std::string& value, const std::string& domain)
{
    LogMessage("InfoboxReadResponseIdentityLink::SetWbPk");
    // A wbPk of two or more characters makes the XML carry it, with this domain as its type,
    // instead of the identification value.
    wbPk = value;
    domainIdentifier = domain;
}

void InfoboxReadResponseIdentityLink::AddRSAPublicKeyInfo(const std::string& modulus, const std::string& exponent)
{
    LogMessage("InfoboxReadResponseIdentityLink::AddRSAPublicKeyInfo");
    PublicKeyInfo key;
    // keyType 0 selects the RSAKeyValue branch of the XML writer.
    key.keyType = 0;
    key.modulus = modulus;
    key.exponent = exponent;
    // Keys are written in the order they were added, one CitizenPublicKey each.
    publicKeys.push_back(key);
}

void InfoboxReadResponseIdentityLink::AddECDSAPublicKeyInfo(const std::string& x, const std::string& y,
                                                            const std::string& curve)
{
    LogMessage("InfoboxReadResponseIdentityLink::AddECDSAPublicKeyInfo");
    PublicKeyInfo key;
    // keyType 1 selects the ECDSAKeyValue branch of the XML writer.
    key.keyType = 1;
    key.x = x;
    key.y = y;
    key.namedCurve = curve;
    publicKeys.push_back(key);
}

bool InfoboxReadResponseIdentityLink::_DoCompressedIdentityLinkxml()
{
    std::string x = kDeclaration;
    x += "<CompressedIdentityLink xmlns:si=\"http://www.w3.org/2001/XMLSchema-instance\"";
    x += " xmlns:ecdsa=\"http://www.w3.org/2001/04/xmldsig-more#\"";
    x += std::string(" xmlns:dsig=\"") + ns::XMLDSIG + "\"";
    x += std::string(" xmlns:pr=\"") + ns::PERSON_DATA + "\"";
    x += std::string(" xmlns=\"") + ns::IDENTITY_LINK + "\">";
    x += Tag("IssuerTemplate", XmlEscape(issuerTemplate));
    x += Tag("AssertionID", XmlEscape(assertionId));
    x += Tag("IssueInstant", XmlEscape(issueInstant));
    x += "<PersonData si:type=\"pr:PhysicalPersonType\"><pr:Identification>";
    // Fewer than two characters counts as no wbPk: the identification value goes out with an empty
    // pr:Type.
    if (wbPk.size() < 2)
        x += Tag("pr:Value", XmlEscape(identificationValue)) + "<pr:Type/>";
    else
        x += Tag("pr:Value", XmlEscape(wbPk)) + Tag("pr:Type", XmlEscape(domainIdentifier));
    x += "</pr:Identification><pr:Name>";
    x += Tag("pr:GivenName", XmlEscape(givenName));
    x += Tag("pr:FamilyName", XmlEscape(familyName));
    x += "</pr:Name>";
    x += Tag("pr:DateOfBirth", XmlEscape(dateOfBirth));
    x += "</PersonData>";
    for (const PublicKeyInfo& key : publicKeys) {
        x += "<CitizenPublicKey>";
        // A keyType other than 0 or 1 yields an empty CitizenPublicKey element.
        if (key.keyType == 0) {
            x += "<dsig:RSAKeyValue>" + Tag("dsig:Modulus", XmlEscape(key.modulus)) +
                 Tag("dsig:Exponent", XmlEscape(key.exponent)) + "</dsig:RSAKeyValue>";
        } else if (key.keyType == 1) {
            // The escaped curve text is prefixed with "urn:oid:".
            x += "<ecdsa:ECDSAKeyValue><ecdsa:DomainParameters>" +
                 Tag("ecdsa:NamedCurve", "urn:oid:" + XmlEscape(key.namedCurve)) +
                 "</ecdsa:DomainParameters><ecdsa:PublicKey>" + Tag("ecdsa:X", XmlEscape(key.x)) +
                 Tag("ecdsa:Y", XmlEscape(key.y)) + "</ecdsa:PublicKey></ecdsa:ECDSAKeyValue>";
        }
        x += "</CitizenPublicKey>";
    }
    x += Tag("SignatureValue", XmlEscape(signatureValue));
    x += Tag("ReferenceDigest", XmlEscape(referenceDigest));
    x += Tag("ReferenceManifestDigest", XmlEscape(referenceManifestDigest));
    x += Tag("ManifestReferenceDigest", XmlEscape(manifestReferenceDigest));
    x += "</CompressedIdentityLink>";
    compressedXml = std::move(x);
    return true;
}

bool InfoboxReadResponseIdentityLink::GetResponse(std::string& out)
{
    out.clear();
    // Rebuilt on every call, so changes made through the setters since the last call are included;
    // DoIdentityLinkResponse works from this text.
    _DoCompressedIdentityLinkxml();
    std::string content;
    // Only the two kinds handled here are answered; any other kind logs an error and returns false
    // with out empty.
    if (infoboxKind == INFOBOX_COMPRESSED_IDENTITY_LINK) {
        content = compressedXml;
    } else if (infoboxKind == INFOBOX_IDENTITY_LINK) {
        if (!DoIdentityLinkResponse(content))
            return false;
    } else {
        Logger::getHandle()->Error("Unknown Infobox");
        return false;
    }
    const std::string p = GetSecurityLayerPrefix(securityLayerVersion);
    // The InfoboxRead namespace, so that a 1.1 request is answered in the
    // 2002-02-25 one.
    const std::string nsUri = GetSecurityLayerNamespace(securityLayerVersion, ::InfoboxReadRequest);
    std::string declaration = kDeclaration;
    std::string body = content;
    // Keeps a single declaration: one at the start of the content replaces the default and is cut
    // from the body. Example: "<?xml version=\"1.0\"?><a/>" gives that declaration and the body
    // "<a/>". Without a closing "?>" the whole content stays as the body behind the default.
    if (content.compare(0, 5, "<?xml") == 0) {
        const size_t end = content.find("?>");
        if (end != std::string::npos) {
            declaration = content.substr(0, end + 2);
            body = content.substr(end + 2);
        }
    }
    // The prefix and namespace follow the requested version; the content goes inside
    // BinaryFileData/XMLContent as it is, without further escaping.
    out = declaration + "<" + p + ":InfoboxReadResponse xmlns:" + p + "=\"" + nsUri + "\">" + "<" + p +
          ":BinaryFileData><" + p + ":XMLContent>" + body + "</" + p + ":XMLContent></" + p + ":BinaryFileData></" +
          p + ":InfoboxReadResponse>";
    return true;
}

}  // namespace Quillon
