// The context that all objects of one signature share, the library's error
// codes, and the error handler given to every XML parser of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

namespace Filigree {

// Security Layer error codes that the library reports through XmlDSigGetErrorCode.
enum ErrorCode : std::int32_t {
    kErrorNone = 0,
    kErrorRequestParse = 3000,
    kErrorSignatureCreation = 4000,
    kErrorNoInputData = 4003,
    kErrorUnknownDigest = 4006,
    kErrorTransform = 4007,
    kErrorEnvironmentLoad = 4100,
    kErrorEnvironmentParse = 4101,
    kErrorSignatureLocation = 4102,
    kErrorXmlContent = 4111,
    kErrorImageFormat = 5006,
};

struct FiligreeContext {
    std::shared_ptr<xercesc::DOMDocument> document;  // the signature document
    xercesc::DOMElement* signature = nullptr;        // its dsig:Signature element
    std::string signatureXPath;                      // "//*[@Id='" + Id + "']"
    std::vector<std::string> usedIds;                // Ids of the request and handed out since
    std::int32_t errorCode = kErrorNone;             // first error of the signature

    // Records code unless an earlier error is already recorded (the first error wins).
    void SetError(std::int32_t code)
    {
        if (errorCode == kErrorNone)
            errorCode = code;
    }
};

// Counts and logs what a parser reports; never throws, so the parser decides
// itself whether to go on, and its user judges the result by the counters.
class XmlDSigErrorHandler : public xercesc::DefaultHandler {
public:
    void warning(const xercesc::SAXParseException& e) override;
    void error(const xercesc::SAXParseException& e) override;
    void fatalError(const xercesc::SAXParseException& e) override;
    void resetErrors() override;

    std::int32_t errorCount = 0;
    std::int32_t fatalErrorCount = 0;
    std::int32_t warningCount = 0;
};

}  // namespace Filigree
