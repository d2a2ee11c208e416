/*
 * Builds and reads the data objects of a signature in the DOM. Two small helpers append namespaced
 * elements and text under a parent, and the three classes use them. XmlDSigObject takes its
 * content either from the request's tree, on demand, or from a whole parsed Object element.
 * XmlDSigXadesObject creates a detached etsi:QualifyingProperties element in the context's
 * document, and AddDataObjectFormat works only after BuildQualifyingProperties has succeeded.
 * XmlDSigManifestObject writes a dsig:Manifest with one reference and its digest, or reads uri,
 * hash algorithm and digest back from manifest text.
 */
#include "xmlsig/DataObjects.h"

#include <cstdio>
#include <ctime>

#include <xercesc/framework/MemBufInputSource.hpp>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

// The element is created by the parent's own document, because appendChild takes only nodes of
// that document. The prefix comes from the qualified name.
DOMElement* AppendElement(DOMElement* parent, const std::string& ns, const char* qualifiedName)
{
    DOMDocument* doc = parent->getOwnerDocument();
    DOMElement* element = doc->createElementNS(ToUtf16(ns).c_str(), ToUtf16(qualifiedName).c_str());
    parent->appendChild(element);
    return element;
}

void AppendText(DOMElement* element, const std::string& text)
{
    element->appendChild(element->getOwnerDocument()->createTextNode(ToUtf16(text).c_str()));
}

// Current time in UTC to the second, in the form YYYY-MM-DDThh:mm:ssZ. The 96-byte buffer leaves
// room for any int year.
std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

}  // namespace

// Characters that are not hex digits, such as colons or spaces, are skipped, and an empty input
// gives "0". Example "0x1F": '1' turns "0" into "1". Then 'F' gives 1*16+15=31, which writes digit
// 1 with carry 3, and the carry is inserted in front to give "31".
std::string HexToDecimal(const std::string& hex)
{
    std::string digits = "0";  // decimal, most significant first
    std::size_t start = (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) ? 2 : 0;
    for (std::size_t i = start; i < hex.size(); ++i) {
        const char c = hex[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            continue;
        // digits = digits * 16 + value
        int carry = value;
        // Multiplies every digit by 16 from the least significant end. The largest step is
        // 9*16+15=159, so the carry stays below 16.
        for (std::size_t k = digits.size(); k-- > 0;) {
            const int d = (digits[k] - '0') * 16 + carry;
            digits[k] = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        while (carry) {
            digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
            carry /= 10;
        }
    }
    // The seed "0" and any zeros left in front are stripped. An input with no non-zero digit still
    // returns "0".
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Base64 content goes through ElementText, which also reads cut texts; any other kind is
// serialised as XML content. The flag is cleared even without a sourceElement, so a second call
// changes nothing.
void XmlDSigObject::LoadDeferredContent()
{
    if (contentDeferred && sourceElement)
        content = kind == kBase64Content ? ElementText(sourceElement) : SerializeXmlContent(sourceElement);
    contentDeferred = false;
}

// content keeps the serialised Object element itself, not only its children. Missing attributes
// give empty strings.
bool XmlDSigObject::Parse(const DOMElement* object)
{
    LogDebug("XmlDSigObject::Parse");
    if (!object)
        return false;
    id = Attribute(object, "Id");
    mimeType = Attribute(object, "MimeType");
    encoding = Attribute(object, "Encoding");
    content = SerializeDomNode(object);
    return true;
}

bool XmlDSigXadesObject::BuildQualifyingProperties(int version, int hash, const std::string& signedPropertiesId,
                                                   const std::shared_ptr<Quillon::slCertificate>& certificate)
{
    if (!certificate || certificate->IsEmpty()) {
        LogError("xades: cert not set");
        return false;
    }
    // Version 1 forces hash to 0, which then picks both the DigestMethod URI and the certificate
    // digest below.
    if (version == 2) {
        xadesNamespace = Uri::kXades132Ns;
    } else if (version == 1) {
        xadesNamespace = Uri::kXades111Ns;
        hash = 0;
    } else {
        LogError("unknown xades version");
        return false;
    }
    // Checked only after the version, so an unknown version is logged first. The new element is
    // not inserted into the document here.
    if (!context || !context->document || !context->signature)
        return false;
    DOMDocument* doc = context->document.get();
    qualifyingProperties =
        doc->createElementNS(ToUtf16(xadesNamespace).c_str(), u"etsi:QualifyingProperties");
    // Points at the signature's Id. Without an Id the Target is "#" alone.
    qualifyingProperties->setAttribute(u"Target",
                                       ToUtf16("#" + Attribute(context->signature, "Id")).c_str());
    qualifyingProperties->setAttributeNS(ToUtf16(Uri::kXmlnsNs).c_str(), u"xmlns:etsi",
                                         ToUtf16(xadesNamespace).c_str());
    DOMElement* signedProperties = AppendElement(qualifyingProperties, xadesNamespace, "etsi:SignedProperties");
    // Only version 2 puts an Id on SignedProperties.
    if (version == 2)
        SetElementIdFromString(signedPropertiesId, signedProperties);
    DOMElement* signatureProperties =
        AppendElement(signedProperties, xadesNamespace, "etsi:SignedSignatureProperties");
    AppendText(AppendElement(signatureProperties, xadesNamespace, "etsi:SigningTime"), UtcNow());
    DOMElement* cert = AppendElement(AppendElement(signatureProperties, xadesNamespace, "etsi:SigningCertificate"),
                                     xadesNamespace, "etsi:Cert");
    DOMElement* certDigest = AppendElement(cert, xadesNamespace, "etsi:CertDigest");
    DOMElement* issuerSerial = AppendElement(cert, xadesNamespace, "etsi:IssuerSerial");
    DOMElement* policy = AppendElement(signatureProperties, xadesNamespace, "etsi:SignaturePolicyIdentifier");
    AppendElement(policy, xadesNamespace, "etsi:SignaturePolicyImplied");

    // In version 2, DigestMethod and DigestValue under CertDigest belong to the XML-DSig namespace
    // with prefix dsig. In version 1 they stay in the XAdES namespace.
    const std::string& digestNs = version == 2 ? Uri::kDsigNs : xadesNamespace;
    DOMElement* method =
        AppendElement(certDigest, digestNs, version == 2 ? "dsig:DigestMethod" : "etsi:DigestMethod");
    method->setAttribute(u"Algorithm", ToUtf16(GetHashAlgorithmUri(hash)).c_str());
    DOMElement* value = AppendElement(certDigest, digestNs, version == 2 ? "dsig:DigestValue" : "etsi:DigestValue");
    std::vector<unsigned char> thumbprint;
    // On failure the partly built tree stays in qualifyingProperties, while kind and structure
    // keep their old values.
    if (!certificate->GetDigest(thumbprint, hash)) {
        LogError("error load thumbprint from cert");
        return false;
    }
    std::string text;
    Base64Encode(thumbprint, text);
    AppendText(value, text);

    AppendText(AppendElement(issuerSerial, Uri::kDsigNs, "dsig:X509IssuerName"), certificate->GetIssuerRFC2253());
    // The certificate's serial number is read as hexadecimal and written in decimal.
    AppendText(AppendElement(issuerSerial, Uri::kDsigNs, "dsig:X509SerialNumber"),
               HexToDecimal(certificate->GetSerialNumber()));

    // Kept so that AddDataObjectFormat can append under it. kind and structure are set only once
    // every step has succeeded.
    signedDataObjectProperties = AppendElement(signedProperties, xadesNamespace, "etsi:SignedDataObjectProperties");
    kind = 7;
    structure = kStructureEnveloping;
    return true;
}

// Each call appends one more DataObjectFormat that points at "#referenceId". It fails until
// BuildQualifyingProperties has succeeded.
bool XmlDSigXadesObject::AddDataObjectFormat(const std::string& referenceId, const std::string& type)
{
    if (!signedDataObjectProperties) {
        LogError("SignedDataObjectProperties is NULL");
        return false;
    }
    DOMElement* format = AppendElement(signedDataObjectProperties, xadesNamespace, "etsi:DataObjectFormat");
    format->setAttribute(u"ObjectReference", ToUtf16("#" + referenceId).c_str());
    AppendText(AppendElement(format, xadesNamespace, "etsi:MimeType"), type);
    return true;
}

bool XmlDSigManifestObject::WriteManifest(const std::vector<unsigned char>& bytes, int hash,
                                          const std::string& manifestId, const std::string& referenceUri)
{
    // uri and hashAlgorithm are stored before any check, so they hold the new values even when the
    // call fails.
    uri = referenceUri;
    hashAlgorithm = hash;
    if (!context || !context->document)
        return false;
    DOMDocument* doc = context->document.get();
    manifest = doc->createElementNS(ToUtf16(Uri::kDsigNs).c_str(), u"dsig:Manifest");
    SetElementIdFromString(manifestId, manifest);
    DOMElement* reference = AppendElement(manifest, Uri::kDsigNs, "dsig:Reference");
    reference->setAttribute(u"URI", ToUtf16(uri).c_str());
    AppendElement(reference, Uri::kDsigNs, "dsig:DigestMethod")
        ->setAttribute(u"Algorithm", ToUtf16(GetHashAlgorithmUri(hash)).c_str());
    // The digest covers the bytes exactly as given, and only this one hash call is made.
    digest.clear();
    if (!Quillon::hashData(bytes, digest, hash, false)) {
        LogError("error hashing data");
        return false;
    }
    std::string text;
    Base64Encode(digest, text);
    AppendText(AppendElement(reference, Uri::kDsigNs, "dsig:DigestValue"), text);
    kind = 6;
    structure = kStructureEnveloping;
    return true;
}

// The parser owns its document and frees it when it goes at the end of the try block. That is why
// a deep clone is taken and shared before then.
bool XmlDSigManifestObject::ReadManifest(const std::string& bytes)
{
    XmlDSigErrorHandler handler;
    SharedDocument document;
    try {
        auto parser = CreateDomParser(&handler);
        const std::u16string systemId = u"manifest";
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                          systemId.c_str(), false);
        source.setEncoding(u"UTF-8");
        parser->parse(source);
        // Any recoverable error also rejects the manifest, not just fatal ones.
        if (handler.errorCount > 0 || handler.fatalErrorCount > 0) {
            LogError("Error parsing DOMDocument - see errHandler");
            return false;
        }
        if (!parser->getDocument()) {
            LogError("cannot parse data to manifest content");
            return false;
        }
        document = ShareDocument(static_cast<DOMDocument*>(parser->getDocument()->cloneNode(true)));
    } catch (const XMLException& e) {
        LogError("XMLException parsing DOMDocument " + ToUtf8(e.getMessage()));
        return false;
    } catch (const DOMException& e) {
        LogError("DOMException parsing DOMDocument " + ToUtf8(e.getMessage()));
        return false;
    } catch (...) {
        LogError("Exception parsing DOMDocument");
        return false;
    }
    const DOMElement* root = document ? document->getDocumentElement() : nullptr;
    const std::u16string ns = ToUtf16(Uri::kDsigNs);
    DOMNodeList* references = root ? root->getElementsByTagNameNS(ns.c_str(), u"Reference") : nullptr;
    // The root's namespace is not checked, only its local name. getElementsByTagNameNS searches
    // every descendant, so the first Reference in document order is used even if it is nested.
    if (!root || LocalName(root) != "Manifest" || !references || references->getLength() == 0) {
        LogError("Invalid element for Manifest");
        return false;
    }
    auto* reference = static_cast<const DOMElement*>(references->item(0));
    uri = Attribute(reference, "URI");
    DOMNodeList* methods = reference->getElementsByTagNameNS(ns.c_str(), u"DigestMethod");
    if (!methods || methods->getLength() == 0) {
        LogError("DigestMethod->Algorithm missing");
        return false;
    }
    const std::string method = Attribute(static_cast<const DOMElement*>(methods->item(0)), "Algorithm");
    hashAlgorithm = GetHashAlgorithm(method);
    // GetHashAlgorithm's value 9 is treated as an unrecognised algorithm URI.
    if (hashAlgorithm == 9) {
        LogError("error unknown hash algorithm " + method);
        return false;
    }
    DOMNodeList* values = reference->getElementsByTagNameNS(ns.c_str(), u"DigestValue");
    if (!values || values->getLength() == 0) {
        LogError("missing DigestValue");
        return false;
    }
    // Only the first child of the first DigestValue is decoded. An empty DigestValue leaves digest
    // empty and still returns true.
    const DOMNode* first = values->item(0)->getFirstChild();
    digest.clear();
    Base64Decode(first ? ToUtf8(first->getNodeValue()) : std::string(), digest);
    return true;
}

}  // namespace Filigree
