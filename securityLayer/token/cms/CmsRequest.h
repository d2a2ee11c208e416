// CreateCMSSignatureRequest read into the values a CMS signature needs, and
// the CreateCMSSignatureResponse that carries the finished signature.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "securityLayer/slcore/RequestData.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

namespace Quillon {

// Download of an http(s) content reference: the body, false on failure
// (unreachable, refused by the transport's checks, status not 200). The
// network subsystem sets it at start-up; while unset, every download fails.
using CmsReferenceGetFunction = std::function<bool(const std::string& url, std::vector<unsigned char>& body)>;
void SetCmsReferenceGetFunction(CmsReferenceGetFunction get);

// A ParseRangeNumber text that is no number, or a number outside 32 bits.
struct RangeNumberError {
    std::string what;
};
// "0" gives 0; otherwise a decimal number (leading blanks and a sign,
// reading stops at the first non-digit) where 0 gives -1. Throws
// RangeNumberError for no number or one outside the 32-bit range.
int ParseRangeNumber(const std::string& text);

class CreateCmsSignatureRequest {
public:
    void parse(const std::string& input);
    // The http(s) Reference read by parse is downloaded here, once the
    // request was allowed; failure sets errorFlag. Nothing to do: true.
    bool LoadReference();
    bool HasPendingReference() const { return !referenceUrl.empty(); }

    // The content as Base64: excluded bytes shown as "\0" (text types) or a
    // zero byte; for signing, the excluded bytes cut out.
    std::string GetToShowContent();
    std::string GetToSignContent();
    // The bytes GetToSignContent encodes, taken without a Base64 round trip.
    std::vector<unsigned char> GetToSignBytes() const;
    // Whether an excluded byte range is in force: both ends given, in order
    // and within the content.
    bool RangeInForce() const;

    bool errorFlag = false;
    bool redirect = false;
    std::string keyboxIdentifier;
    std::string content;
    int structure = 0;
    int contentType = 0;
    int contentKind = 0;
    int excludedFrom = -1;
    int excludedTo = -1;
    bool padesCompatibility = false;
    std::vector<unsigned char> rawContent;
    std::map<std::string, FormParameter> formParameters;

private:
    void _parseDoc(const XERCES_CPP_NAMESPACE::DOMDocument* document);
    void _DoDataObject(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoMetaData(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoContent(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoContentReference(const std::string& reference);
    void _DoExcludedByteRange(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void extractRawContent();
    // An ExcludedByteRange with both ends given that does not lie within the
    // content (or whose To comes before its From).
    bool RangeRefused() const;

    std::string referenceUrl;          // http(s) Reference awaiting download
    bool rangeAfterReference = false;  // an ExcludedByteRange followed it
    bool rangeGiven = false;           // an ExcludedByteRange was read
};

class CreateCmsSignatureResponse {
public:
    explicit CreateCmsSignatureResponse(int version);
    ~CreateCmsSignatureResponse();
    CreateCmsSignatureResponse(const CreateCmsSignatureResponse&) = delete;
    CreateCmsSignatureResponse& operator=(const CreateCmsSignatureResponse&) = delete;

    bool SetCmsSignature(const std::string& cms);
    bool SetCmsSignature(std::string&& cms);
    // The response XML; "" without a signature or when writing fails. The
    // signature is handed out once: a second call without a new signature
    // gives "".
    std::string getResponse();

    int version;

private:
    // Base64 text (the form every signature has) is kept as it is and
    // written out directly; any other text goes through the DOM.
    XERCES_CPP_NAMESPACE::DOMDocument* document = nullptr;
    std::string base64Text;
    bool haveBase64Text = false;
};

}  // namespace Quillon
