/*
 * Checks an XML signature: it selects the dsig:Signature element by XPath, verifies each
 * Reference, checks XSLT-loaded documents against signature manifests and referenced images
 * against their digests, then verifies SignatureValue over the canonical SignedInfo. Initialize or
 * InitializeA must succeed before Verify, because they set document_, context_, signedInfo_ and
 * keyInfo_. The entity resolver is shared by references, manifests and images: AddFormData may
 * create it early, and Verify gives it the document context. Every public step runs inside the
 * request's work budget, and a spent budget ends Verify with stopped set rather than a verdict.
 */
#include "xmlsig/Verify.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/Canonicalizer.h"
#include "xmlsig/DataObjects.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/Images.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

// The first element below root (root excluded) with the XML-Signature
// namespace and the local name, in document order; null when there is none.
const DOMElement* FirstDsigElement(const DOMNode* root, const char16_t* localName)
{
    if (!root)
        return nullptr;
    const DOMElement* found = nullptr;
    ForEachInSubtree(root, [&](const DOMNode* node) {
        // After the first match, every later node is skipped, so the element that comes first in
        // document order wins; the root is never a candidate, even when it matches.
        if (found || node == root || node->getNodeType() != DOMNode::ELEMENT_NODE)
            return;
        const XMLCh* ns = node->getNamespaceURI();
        const XMLCh* local = node->getLocalName();
        if (ns && local && XMLString::equals(local, localName) &&
            ToUtf8(ns) == Uri::kDsigNs)
            found = static_cast<const DOMElement*>(node);
    });
    return found;
}

// Unlike FirstDsigElement, only direct children are checked, in document order, so nested elements
// with the same name are not collected.
std::vector<const DOMElement*> DsigChildren(const DOMNode* parent, const char* localName)
{
    std::vector<const DOMElement*> out;
    for (const DOMElement* e = FirstChildElement(parent); e; e = NextSiblingElement(e))
        if (LocalName(e) == localName && NamespaceUri(e) == Uri::kDsigNs)
            out.push_back(e);
    return out;
}

// Spaces, tabs and line breaks are removed before decoding; empty text and text that fails to
// decode both give an empty vector.
std::vector<unsigned char> DecodeBase64(const std::string& text)
{
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            compact += c;
    std::vector<unsigned char> out;
    if (!compact.empty() && Base64Decode(compact, out) <= 0)
        out.clear();
    return out;
}

// Recovers the signed block with PKCS#1 v1.5 padding and accepts it when it equals either the bare
// digest or the method's DigestInfo followed by the digest.
bool VerifyRsa(EVP_PKEY* key, const std::vector<unsigned char>& digest, const std::vector<unsigned char>& signature,
               int hash)
{
    if (!key) {
        LogError("error pubkey is null");
        return false;
    }
    bool ok = false;
    std::vector<unsigned char> decrypted;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    // The first verify_recover call only reports the buffer size; the second fills the buffer and
    // may shorten length, so the vector is resized again.
    if (ctx && EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_verify_recover(ctx, nullptr, &length, signature.data(), signature.size()) > 0) {
        decrypted.resize(length);
        if (EVP_PKEY_verify_recover(ctx, decrypted.data(), &length, signature.data(), signature.size()) > 0) {
            decrypted.resize(length);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        // OpenSSL's error queue is cleared so a failure here leaves nothing for later calls to
        // read.
        ERR_clear_error();
        LogError("error RsaVerify");
        return false;
    }
    LogDebugHashes("VerifyRsa (transform, decrypted signature)", digest, decrypted);
    if (decrypted == digest) {
        LogMessage("success RsaVerify");
        return true;
    }
    // Otherwise only the DigestInfo of the method's hash with this digest counts.
    std::vector<unsigned char> expected = Quillon::DigestInfoPrefix(hash);
    // An empty prefix, for a hash with no known DigestInfo, leaves only the bare-digest match.
    if (!expected.empty()) {
        expected.insert(expected.end(), digest.begin(), digest.end());
        if (decrypted == expected) {
            LogMessage("success RsaVerify");
            return true;
        }
    }
    LogError("error RsaVerify");
    return false;
}

// Accepts either the raw r||s form used by XML signatures or a DER ECDSA-Sig-Value, turns the raw
// form into DER, and verifies against the digest.
bool VerifyEcdsa(EVP_PKEY* key, const std::vector<unsigned char>& digest, const std::vector<unsigned char>& signature)
{
    if (!key) {
        LogError("error pubkey is null");
        return false;
    }
    if (signature.size() < 6) {
        LogError("error in prepare signature");
        return false;
    }
    int bits = EVP_PKEY_get_bits(key);
    // The field size is rounded up to whole bytes: a 256-bit key gives 32, so a 64-byte signature
    // is split into r and s of 32 bytes each; a 521-bit key gives 66, so 132 bytes are needed.
    const std::size_t fieldBytes = bits > 0 ? (static_cast<std::size_t>(bits) + 7) / 8 : 0;
    std::vector<unsigned char> der;
    if (fieldBytes && signature.size() == 2 * fieldBytes) {
        // The XML-Signature form: r followed by s, each of the field's size.
        ECDSA_SIG* sig = ECDSA_SIG_new();
        if (!sig) {
            LogError("error ECDSA_SIG_new");
            return false;
        }
        BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(fieldBytes), nullptr);
        BIGNUM* s = BN_bin2bn(signature.data() + fieldBytes, static_cast<int>(fieldBytes), nullptr);
        // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are
        // freed here; freeing a null BIGNUM does nothing.
        if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
            BN_free(r);
            BN_free(s);
            ECDSA_SIG_free(sig);
            LogError("error fill ECDSA_SIG");
            return false;
        }
        unsigned char* encoded = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &encoded);
        ECDSA_SIG_free(sig);
        if (n <= 0) {
            LogError("error fill ECDSA_SIG");
            return false;
        }
        der.assign(encoded, encoded + n);
        OPENSSL_free(encoded);
    } else {
        LogDebug("is allready asn1 structure");
        const unsigned char* p = signature.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
        // The DER form must use every byte of the signature; parsing only checks the shape, and
        // the original bytes are what get verified.
        if (!sig || p != signature.data() + signature.size()) {
            ECDSA_SIG_free(sig);
            ERR_clear_error();
            LogError("error fill ECDSA_SIG");
            return false;
        }
        ECDSA_SIG_free(sig);
        der = signature;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    int result = -1;
    if (ctx && EVP_PKEY_verify_init(ctx) > 0)
        result = EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    // EVP_PKEY_verify gives 1 for valid, 0 for a mismatch and a negative value for an error; only
    // errors are logged here, and a mismatch simply returns false.
    if (result < 0) {
        char text[256] = {0};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        LogError(std::string("error in ECDSA_do_verify ") + text);
        return false;
    }
    ERR_clear_error();
    return result == 1;
}

// True when bytes hashed with hash give the stored digest.
bool DigestMatches(const std::vector<unsigned char>& bytes, int hash, const std::vector<unsigned char>& stored,
                   const std::string& logText)
{
    std::vector<unsigned char> digest;
    // An unknown hash, a hashing failure or an empty stored digest all count as no match.
    if (hash == kHashUnknown || !Quillon::hashData(bytes, digest, hash, false)) {
        LogError("error hashing data");
        return false;
    }
    LogDebugHashes(logText, stored, digest);
    return !stored.empty() && digest == stored;
}

}  // namespace

// ---- SignedInfo and KeyInfo ----

bool XmlDSigSignedInfo::Parse(const DOMElement* signedInfo)
{
    LogDebug("XmlDSigSignedInfo::Parse");
    // Both method elements are found anywhere below SignedInfo, in document order, while
    // References come only from direct children; the first Reference that fails to parse fails the
    // whole SignedInfo.
    const DOMElement* c14n = FirstDsigElement(signedInfo, u"CanonicalizationMethod");
    if (!c14n) {
        LogError("no element CanonicalizationMethod");
        return false;
    }
    canonicalizationMethod = Attribute(c14n, "Algorithm");
    const DOMElement* method = FirstDsigElement(signedInfo, u"SignatureMethod");
    if (!method) {
        LogError("no element SignatureMethod");
        return false;
    }
    signatureMethod = Attribute(method, "Algorithm");
    for (const DOMElement* r : DsigChildren(signedInfo, "Reference")) {
        auto reference = std::make_shared<XmlDSigReference>(context_);
        if (!reference->Parse(r))
            return false;
        references.push_back(reference);
    }
    return true;
}

// Fails when there is no X509Data, or no X509Certificate element within it; an element that is
// present but has empty text counts as present without adding a certificate.
bool XmlDSigKeyInfo::Parse(const DOMElement* keyInfo)
{
    const DOMElement* x509Data = FirstDsigElement(keyInfo, u"X509Data");
    if (!x509Data) {
        LogDebug("no X509Data element");
        return false;
    }
    bool any = false;
    ForEachInSubtree(x509Data, [&](const DOMNode* node) {
        if (node->getNodeType() == DOMNode::ELEMENT_NODE && LocalName(node) == "X509Certificate" &&
            NamespaceUri(node) == Uri::kDsigNs) {
            any = true;
            const std::string text = SerializeDomNode(node->getFirstChild());
            if (!text.empty())
                certificates.push_back(text);
        }
    });
    if (!any) {
        LogDebug("no X509Certificate element");
        return false;
    }
    return true;
}

// Certificates that fail to load, load empty, or that X509_check_ca reports as a CA with result 1
// are skipped, so a KeyInfo may yield none.
std::vector<std::shared_ptr<Quillon::slCertificate>> XmlDSigKeyInfo::GetCertificates() const
{
    std::vector<std::shared_ptr<Quillon::slCertificate>> out;
    for (const std::string& text : certificates) {
        std::string compact;
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                compact += c;
        auto certificate = std::make_shared<Quillon::slCertificate>();
        if (!certificate->LoadBase64(compact) || certificate->IsEmpty())
            continue;
        if (X509_check_ca(certificate->GetX509()) == 1)
            continue;
        out.push_back(certificate);
    }
    ERR_clear_error();
    return out;
}

// Hashes the canonical SignedInfo with the method's hash and dispatches by key type; key types
// other than RSA and EC are rejected.
bool CheckSignatureValue(const std::vector<unsigned char>& canonical, const std::vector<unsigned char>& signature,
                         const Quillon::slCertificate& certificate, int hash)
{
    std::vector<unsigned char> digest;
    if (!Quillon::hashData(canonical, digest, hash, false)) {
        LogError("error hashing data");
        return false;
    }
    EVP_PKEY* key = certificate.GetX509() ? X509_get0_pubkey(certificate.GetX509()) : nullptr;
    if (!key) {
        LogError("error pubkey is null");
        return false;
    }
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return VerifyRsa(key, digest, signature, hash);
    case EVP_PKEY_EC:
        return VerifyEcdsa(key, digest, signature);
    default:
        LogError("unknown key type");
        return false;
    }
}

// ---- the verification ----

bool XmlDSigSignatureVerify::Initialize(const std::u16string& document, const std::u16string& xpath)
{
    // The UTF-16 text is converted to UTF-8 before parsing, so the parser is forced to read UTF-8
    // whatever encoding the declaration names.
    WorkBudget::Request::Enter working(workBudget_);
    const std::string utf8 = ToUtf8(document.data(), document.size());
    return ParseDocument(utf8, true) && ParseSignature(ToUtf8(xpath.data(), xpath.size()));
}

bool XmlDSigSignatureVerify::InitializeA(const std::string& document, const std::string& xpath)
{
    WorkBudget::Request::Enter working(workBudget_);
    // The bytes are passed unchanged, so the parser follows the document's own encoding
    // declaration.
    return ParseDocument(document, false) && ParseSignature(xpath);
}

// A resolver made here has no document context yet; Verify adds it later through
// SetDocumentContext.
void XmlDSigSignatureVerify::AddFormData(std::vector<unsigned char> bytes, const std::string& name)
{
    if (!resolver_)
        resolver_ = std::make_shared<XmlDSigEntityResolver>();
    resolver_->AddFormData(std::move(bytes), name);
}

bool XmlDSigSignatureVerify::ParseDocument(const std::string& bytes, bool forceUtf8)
{
    std::string error;
    document_ = Filigree::ParseDocument(bytes, error, forceUtf8 ? u"UTF-8" : nullptr);
    if (!document_) {
        // The parser's error text only chooses the log message; every failure leaves document_
        // null.
        if (error == "parsed document has errors" || error == "parsed document has Fatalas")
            LogError("Error parsing DOMDocument - see errHandler");
        else if (error == "parsed xml document contains no data")
            LogError("no document returned from parser");
        else
            LogError("Exception parsing DOMDocument " + error);
        return false;
    }
    return true;
}

// The XPath must evaluate cleanly to at most one node, with no octets and selection unset; no node
// means the document element is used, and the chosen node must be an element.
bool XmlDSigSignatureVerify::ParseSignature(const std::string& xpath)
{
    TransformData selected;
    if (SelectByXPath(selected, document_, xpath) != kXPathOk || !selected.bytes.empty() ||
        selected.nodes.size() > 1 || selected.selection)
        return false;
    const DOMNode* node = selected.nodes.empty() ? document_->getDocumentElement() : selected.nodes.front();
    if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE)
        return false;
    auto* signature = const_cast<DOMElement*>(static_cast<const DOMElement*>(node));

    // context_ is replaced before the reads below, but signedInfo_, signedInfoElement_ and
    // keyInfo_ change only after every read has succeeded; without a KeyInfo element, keyInfo_
    // keeps its earlier value.
    context_ = std::make_shared<FiligreeContext>();
    context_->document = document_;
    context_->signature = signature;
    context_->signatureXPath = xpath;

    // Everything below is read from the selected signature only.
    const DOMElement* signedInfo = FirstDsigElement(signature, u"SignedInfo");
    if (!signedInfo) {
        LogError("no SignedInfo");
        return false;
    }
    auto parsed = std::make_shared<XmlDSigSignedInfo>(context_);
    if (!parsed->Parse(signedInfo)) {
        LogError("error parsing SignedInfo");
        return false;
    }
    const DOMElement* value = FirstDsigElement(signature, u"SignatureValue");
    if (!value) {
        LogError("no SignatureValue");
        return false;
    }
    signatureValue_ = ElementText(value);
    if (const DOMElement* keyInfo = FirstDsigElement(signature, u"KeyInfo")) {
        auto parsedKeyInfo = std::make_shared<XmlDSigKeyInfo>();
        if (!parsedKeyInfo->Parse(keyInfo)) {
            LogError("error parsing  KeyInfo");
            return false;
        }
        keyInfo_ = parsedKeyInfo;
    }
    signedInfo_ = parsed;
    signedInfoElement_ = signedInfo;
    LogDebug("finished parsing");
    return true;
}

// Maps the four canonicalization URIs to the exclusive and comments flags; any other method fails
// before canonicalization runs.
bool XmlDSigSignatureVerify::CanonicalizeSignedInfo(std::vector<unsigned char>& out)
{
    const std::string& method = signedInfo_->canonicalizationMethod;
    bool exclusive = false;
    bool comments = false;
    if (method == Uri::kC14n) {
    } else if (method == Uri::kC14nComments) {
        comments = true;
    } else if (method == Uri::kExcC14n) {
        exclusive = true;
    } else if (method == Uri::kExcC14nComments) {
        exclusive = comments = true;
    } else {
        LogError("invalid c14n uri in signed info");
        return false;
    }
    std::string prefixList;
    if (exclusive) {
        // An InclusiveNamespaces PrefixList of the method applies to SignedInfo too.
        const DOMElement* c14n = FirstDsigElement(signedInfoElement_, u"CanonicalizationMethod");
        // When several InclusiveNamespaces children exist, the last one's PrefixList is used.
        for (const DOMElement* e = FirstChildElement(c14n); e; e = NextSiblingElement(e))
            if (LocalName(e) == "InclusiveNamespaces" && NamespaceUri(e) == Uri::kExcC14nNs)
                prefixList = Attribute(e, "PrefixList");
    }
    bool ok = false;
    try {
        ok = CanonicalizeNode(const_cast<DOMElement*>(signedInfoElement_), exclusive, comments, out, document_.get(),
                              nullptr, prefixList);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        LogError("error in c14n");
    return ok;
}

// Returns true when at least one XSLT-loaded document has no matching manifest entry, meaning both
// the same URI, compared without case, and a matching digest. Returns false when no documents were
// loaded, and expects Verify to have created resolver_.
bool XmlDSigSignatureVerify::CheckManifests()
{
    const auto& documents = resolver_->GetXsltDocuments();
    if (documents.empty())
        return false;
    // The signature manifests of SignedInfo, read once from what their
    // references digested.
    std::vector<std::shared_ptr<XmlDSigManifestObject>> manifests;
    for (const auto& reference : signedInfo_->references) {
        if (!reference->IsSignatureManifest())
            continue;
        const std::vector<unsigned char>& data = reference->GetTransformedData();
        auto manifest = std::make_shared<XmlDSigManifestObject>(context_);
        if (!data.empty() && manifest->ReadManifest(std::string(data.begin(), data.end())))
            manifests.push_back(manifest);
    }
    bool invalid = false;
    for (const auto& [systemId, bytes] : documents) {
        bool covered = false;
        for (const auto& manifest : manifests) {
            if (CompareIgnoreCase(manifest->uri, systemId) == 0 &&
                DigestMatches(bytes, manifest->hashAlgorithm, manifest->digest,
                              "Hashcompare Manifest (ManifestHashValue, ObjectHashValue)")) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            LogError("Manifest invalid!");
            invalid = true;
        }
    }
    return invalid;
}

// Returns true when a loaded, SL-conforming image has no signed-image Reference with the same URI
// and a matching digest. URLs that fail to load, parse or conform are only logged and do not set
// the result.
bool XmlDSigSignatureVerify::CheckImages()
{
    std::vector<std::string> urls;
    for (const auto& reference : signedInfo_->references)
        for (const std::string& url : reference->GetImageUrls()) {
            // URLs are collected once each, compared without case, so an image referenced twice is
            // loaded and checked only once.
            const bool seen = std::any_of(urls.begin(), urls.end(),
                                          [&](const std::string& u) { return CompareIgnoreCase(u, url) == 0; });
            if (!seen)
                urls.push_back(url);
        }
    bool invalid = false;
    for (const std::string& url : urls) {
        // The URL comes from the signed HTML: whatever its resolution throws
        // counts as not loaded.
        std::vector<unsigned char> bytes;
        try {
            if (resolver_->ResolveUri(url)) {
                TransformData data = resolver_->GetResolvedData();
                if (data.ToBytes())
                    bytes = std::move(data.bytes);
            }
        } catch (...) {
            bytes.clear();
        }
        if (bytes.empty()) {
            LogError("error loading image from url " + url);
            continue;
        }
        const std::shared_ptr<SLImage> image = LoadImage(bytes, url);
        if (!image) {
            LogError("error parsing image");
            continue;
        }
        if (!image->IsSlConform()) {
            LogError("error image is not sl conform");
            continue;
        }
        bool covered = false;
        for (const auto& reference : signedInfo_->references) {
            if (reference->IsSignedImage() && CompareIgnoreCase(reference->GetUri(), url) == 0 &&
                DigestMatches(bytes, GetHashAlgorithm(reference->GetDigestMethod()),
                              DecodeBase64(reference->GetDigestValue()),
                              "Hashcompare Manifest (ReferenceHashValue, ImageHashValue)")) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            LogError("Manifest invalid!");
            invalid = true;
        }
    }
    return invalid;
}

// Each reference is verified in order, then manifests, images and the SignatureValue. valid is set
// only when every part holds, and stopped is set, with no verdict, whenever the budget runs out.
VerifyResult XmlDSigSignatureVerify::Verify()
{
    PerfCounter timer("XmlDSigSignatureVerify::Verify", true);
    WorkBudget::Request::Enter working(workBudget_);
    LogDebug("XmlDSigSignatureVerify::Verify()");
    VerifyResult result;
    signerCertificate_.clear();
    // Spent already (the selection of the signature stopped, or the
    // request's work before): nothing is verified, and that is no verdict.
    if (working.Get().IsExceeded()) {
        LogError("the verification's work budget is spent");
        result.stopped = true;
        return result;
    }
    if (!signedInfo_) {
        LogError("XmlDocument not parsed");
        return result;
    }
    // Either way, the resolver used for references, manifests and images carries this signature's
    // context.
    if (resolver_)
        resolver_->SetDocumentContext(context_);
    else
        resolver_ = std::make_shared<XmlDSigEntityResolver>(context_);

    const std::string rule(42, '=');
    LogDebug("verify each reference");
    LogMessage(rule);
    bool referencesValid = true;
    int position = 0;
    for (const auto& reference : signedInfo_->references) {
        LogDebug("verify reference nr" + std::to_string(position++));
        ReferenceResult one;
        try {
            one.valid = reference->Verify(resolver_);
        } catch (const std::exception& e) {
            LogError(std::string("exception verifying the reference: ") + e.what());
            one.valid = false;
        } catch (...) {
            LogError("exception verifying the reference");
            one.valid = false;
        }
        // A reference the spent budget stopped was not found invalid: it
        // was not verified, and neither is the signature.
        if (working.Get().IsExceeded()) {
            LogError("the verification's work budget is spent");
            result.stopped = true;
            return result;
        }
        if (one.valid)
            LogMessage("verification success");
        else
            LogError("verification error");
        one.type = reference->Kind();
        referencesValid = referencesValid && one.valid;
        result.references.push_back(one);
        // A failed image scan is only logged; it does not change the reference's result.
        bool scanned = false;
        try {
            scanned = reference->ParseForImages();
        } catch (...) {
            scanned = false;
        }
        if (!scanned)
            LogError("error in ParseForImages");
        LogMessage(rule);
    }

    // These run after the loop because they read what verifying each reference and ParseForImages
    // left on the references.
    result.manifestInvalid = CheckManifests();
    result.imageInvalid = CheckImages();

    LogDebug("calculate c14n of signedinfo");
    std::vector<unsigned char> canonical;
    const bool canonicalized = CanonicalizeSignedInfo(canonical);
    if (working.Get().IsExceeded()) {
        LogError("the verification's work budget is spent");
        result.stopped = true;
        return result;
    }
    const int hash = GetHashFromSigAlgorithm(signedInfo_->signatureMethod);
    // Without a usable canonical form, a known hash and KeyInfo, signatureValid stays false, and
    // no certificate is tried.
    if (canonicalized && hash != kHashUnknown && keyInfo_) {
        const std::vector<unsigned char> signature = DecodeBase64(signatureValue_);
        LogDebug("verify signature");
        for (const auto& certificate : keyInfo_->GetCertificates()) {
            // The first certificate that verifies wins and is kept as signerCertificate_; an empty
            // decoded signature fails every certificate.
            if (!signature.empty() && CheckSignatureValue(canonical, signature, *certificate, hash)) {
                result.signatureValid = true;
                signerCertificate_ = certificate->ToBase64();
                LogMessage("signature valid");
                break;
            }
            LogError("signature invalid");
        }
    }
    // Example: a valid signature with one invalid reference still gives valid false, while the
    // per-reference results show which one failed.
    result.valid = result.signatureValid && !result.manifestInvalid && !result.imageInvalid && referencesValid;
    return result;
}

}  // namespace Filigree
