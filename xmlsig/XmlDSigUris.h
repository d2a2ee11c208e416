// Algorithm identifiers and namespaces that filigree compares with and writes.
// The hosts of the citizen-card namespaces and of the maker are set here, once.
#pragma once

#include <string>

namespace Filigree::Uri {

// Every identifier below is concatenated from one of these four hosts; inline variables defined in
// order in one header are initialized in that order, so each derived constant must stay below the
// host it reads.
inline const std::string kW3c = "http://www.w3.org";
inline const std::string kEtsi = "http://uri.etsi.org";
inline const std::string kCitizenCard = "http://www.buergerkarte.at";
inline const std::string kMaker = "http://www.quillon.example";

// Digest methods.
inline const std::string kSha1 = kW3c + "/2000/09/xmldsig#sha1";
// Digest identifiers come from two W3C families: RIPEMD-160, SHA-256, SHA-512 and the written
// SHA-224 use the xmlenc path, while SHA-384 and the read-only SHA-224 form use xmldsig-more, so a
// comparison must use the exact text.
inline const std::string kRipemd160 = kW3c + "/2001/04/xmlenc#ripemd160";
inline const std::string kSha256 = kW3c + "/2001/04/xmlenc#sha256";
inline const std::string kSha512 = kW3c + "/2001/04/xmlenc#sha512";
inline const std::string kSha224 = kW3c + "/2001/04/xmlenc#sha224";            // written
inline const std::string kSha224More = kW3c + "/2001/04/xmldsig-more#sha224";  // read only
inline const std::string kSha384 = kW3c + "/2001/04/xmldsig-more#sha384";
// Signature methods.
inline const std::string kEcdsaRipemd160 = kW3c + "/2007/05/xmldsig-more#ecdsa-ripemd160";
// Signature method texts differ only in the fragment after "#", e.g. "ecdsa-sha256" versus
// "rsa-sha256"; RSA with SHA-1 alone sits under the 2000/09 xmldsig path, and ECDSA with
// RIPEMD-160 under the 2007/05 path.
inline const std::string kEcdsaSha1 = kW3c + "/2001/04/xmldsig-more#ecdsa-sha1";
inline const std::string kEcdsaSha256 = kW3c + "/2001/04/xmldsig-more#ecdsa-sha256";
inline const std::string kEcdsaSha384 = kW3c + "/2001/04/xmldsig-more#ecdsa-sha384";
inline const std::string kEcdsaSha512 = kW3c + "/2001/04/xmldsig-more#ecdsa-sha512";
inline const std::string kRsaRipemd160 = kW3c + "/2001/04/xmldsig-more#rsa-ripemd160";
inline const std::string kRsaSha1 = kW3c + "/2000/09/xmldsig#rsa-sha1";
inline const std::string kRsaSha256 = kW3c + "/2001/04/xmldsig-more#rsa-sha256";
inline const std::string kRsaSha384 = kW3c + "/2001/04/xmldsig-more#rsa-sha384";
inline const std::string kRsaSha512 = kW3c + "/2001/04/xmldsig-more#rsa-sha512";
// The citizen-card ECDSA identifier is one text ending in "#" that names no hash.
inline const std::string kSlEcdsa = kCitizenCard + "/namespaces/ecdsa/20020630#";

// Namespaces.
inline const std::string kDsigNs = kW3c + "/2000/09/xmldsig#";
// This has the same text as kXPathFilter2 below; this one is the namespace of the filter elements,
// the other the transform algorithm.
inline const std::string kXPathFilter2Ns = kW3c + "/2002/06/xmldsig-filter2";
inline const std::string kXsltNs = kW3c + "/1999/XSL/Transform";
inline const std::string kXades111Ns = kEtsi + "/01903/v1.1.1#";
inline const std::string kXades132Ns = kEtsi + "/01903/v1.3.2#";
// The two SignedProperties type texts differ in shape: the 1.1.1 one carries the version in its
// path, the 1.3.2 one has none, so neither follows from its namespace constant.
inline const std::string kXades111SignedProperties = kEtsi + "/01903/v1.1.1#SignedProperties";
inline const std::string kXades132SignedProperties = kEtsi + "/01903#SignedProperties";
inline const std::string kXmlnsNs = kW3c + "/2000/xmlns/";
// This has the same text as kExcC14n and serves as the namespace of that transform's elements.
inline const std::string kExcC14nNs = kW3c + "/2001/10/xml-exc-c14n#";

// Transforms.
inline const std::string kXPath = kW3c + "/TR/1999/REC-xpath-19991116";
inline const std::string kXPathFilter2 = kW3c + "/2002/06/xmldsig-filter2";
inline const std::string kBase64 = kW3c + "/2000/09/xmldsig#base64";
inline const std::string kC14n = kW3c + "/TR/2001/REC-xml-c14n-20010315";
inline const std::string kC14nComments = kW3c + "/TR/2001/REC-xml-c14n-20010315#WithComments";
inline const std::string kC14n11 = kW3c + "/TR/2008/REC-xml-c14n11-20080502";
inline const std::string kC14n11Comments = kW3c + "/TR/2008/REC-xml-c14n11-20080502#WithComments";
inline const std::string kExcC14n = kW3c + "/2001/10/xml-exc-c14n#";
inline const std::string kExcC14nComments = kW3c + "/2001/10/xml-exc-c14n#WithComments";
inline const std::string kEnvelopedSignature = kW3c + "/2000/09/xmldsig#enveloped-signature";
inline const std::string kXslt = kW3c + "/TR/1999/REC-xslt-19991116";

// Security Layer reference types and namespaces.
inline const std::string kSignatureManifest =
    kCitizenCard + "/specifications/Security-Layer/20020225#SignatureManifest";
// The text ends with "InstanceDocRef=" and no value, so a full reference type is longer than this
// text.
inline const std::string kSignedImagePrefix =
    kCitizenCard + "/specifications/Security-Layer/20031031?name=SignedImage&InstanceDocRef=";
inline const std::string kSl20020225Ns = kCitizenCard + "/namespaces/securitylayer/20020225#";
inline const std::string kSl20020831Ns = kCitizenCard + "/namespaces/securitylayer/20020831#";
inline const std::string kSl12Ns = kCitizenCard + "/namespaces/securitylayer/1.2#";
// The three extension namespaces share the maker host and differ only in the version segment: 1.0,
// 1.1 or 1.2.
inline const std::string kExtension10Ns = kMaker + "/namespace/securitylayer/extension/1.0#";
inline const std::string kExtension11Ns = kMaker + "/namespace/securitylayer/extension/1.1#";
inline const std::string kExtension12Ns = kMaker + "/namespace/securitylayer/extension/1.2#";

}  // namespace Filigree::Uri
