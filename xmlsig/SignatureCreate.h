// The object behind a creation handle: filled from a CreateXMLSignatureRequest,
// it builds the whole XML signature except its value, and hands the host the
// canonical SignedInfo to sign, the data the user sees and the response.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

#include "libs/workbudget/WorkBudget.h"
#include "libs/slcertificate/slCertificate.h"
#include "xmlsig/DataObjects.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/FiligreeContext.h"
#include "xmlsig/Images.h"
#include "xmlsig/Reference.h"
#include "xmlsig/Supplement.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

class XmlDSigSignatureCreate : public Uncopyable {
public:
    XmlDSigSignatureCreate();

    // Parses the request (UTF-8 bytes, read where they are); on failure the
    // error code becomes 3000 unless set.
    bool Initialize(std::string_view request);
    void SetResolver(std::shared_ptr<XmlDSigEntityResolver> r) { resolver = std::move(r); }
    void SetSigningCertificate(std::shared_ptr<Quillon::slCertificate> c) { signingCertificate = std::move(c); }
    bool Prepare(int referenceHashAlgorithm, int signatureHashAlgorithm);
    bool WrapInResponse(int responseNamespace);
    // The document as UTF-8 markup; serialised on the first call after
    // Prepare or WrapInResponse and kept for the calls that follow.
    const std::string& GetResponse();
    // The response as GetResponse writes it, for a caller that takes no more
    // from the tree: the data of a reference that is a Base64 text of the
    // response decoded is given away when first asked for and decoded again
    // from the response for every later ask.
    const std::string& WriteResponse();
    // Once the response is written the signature document is no longer
    // needed: its tree (as large as the signed content) goes before the
    // caller takes a copy of the response.
    void DropDocument();
    std::string GetSignatureId() const;
    std::string GetSignatureValueId() const;
    bool GetReferenceData(int index, std::vector<unsigned char>& data, std::string& mimeType);
    bool GetImageData(int index, std::vector<unsigned char>& data, std::string& url) const;
    int ImageCount() const { return static_cast<int>(images.size()); }

    std::string keyboxIdentifier;
    std::string requestNamespace;
    int firstIdNumber = 1;
    int signatureNumber = 1;
    int dataObjectCounter = 1;
    int referenceCounter = 1;
    int manifestCounter = 1;
    int xadesVersion = 0;
    std::vector<unsigned char> toBeSigned;
    std::string locationXPath;
    std::vector<std::pair<std::string, std::string>> locationNamespaces;
    int locationIndex = 0;
    std::string environmentReference;
    std::string environmentContent;
    int environmentKind = 5;
    int referenceHash = 3;
    int signatureHash = 3;
    std::shared_ptr<FiligreeContext> context;
    std::vector<std::shared_ptr<XmlDSigReference>> references;
    std::vector<std::shared_ptr<XmlDSigObject>> dataObjects;
    std::vector<std::shared_ptr<XmlSupplement>> supplements;
    std::shared_ptr<XmlSupplement> signatureSupplements;
    xercesc::DOMElement* signedInfo = nullptr;
    xercesc::DOMElement* signatureValue = nullptr;
    std::shared_ptr<XmlDSigEntityResolver> resolver;
    std::shared_ptr<Quillon::slCertificate> signingCertificate;
    std::map<std::string, std::pair<std::shared_ptr<SLImage>, std::vector<unsigned char>>, LessNoCase> images;
    bool prepared = false;
    // The one work budget of the request, from parsing it to the last
    // digest: Initialize and Prepare enter it. Inside a request entered on
    // the thread (the program's) they work under that request's budget.
    WorkBudget::Request workBudget;

private:
    bool Fail(const std::string& text, int code = kErrorSignatureCreation);
    bool PlaceInEnvironment(const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool AppendEnvelopedObject(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool AppendObjectByReference(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool ImportXmlContent(xercesc::DOMElement* object, const std::string& text);
    bool ImportXmlDocument(xercesc::DOMElement* object, const std::vector<unsigned char>& bytes);
    bool AppendXades(const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool AppendManifests(const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool AppendImages(const std::shared_ptr<XmlDSigEntityResolver>& r);
    bool AppendImageReference(const std::string& url, const std::vector<int>& indices,
                              const std::shared_ptr<XmlDSigEntityResolver>& r);
    void UseSupplementsOf(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r) const;
    xercesc::DOMElement* NewObjectElement(const std::string& id);
    SharedDocument ParseFirstXmlContent();
    SharedDocument TakeOverXmlContent(XmlDSigObject& object);
    static bool RequestTreeUsable(const xercesc::DOMDocument* doc);
    static SharedDocument TakeOverRequest(const SharedDocument& doc);
    // The response is to be written again: data given up to it is kept again.
    void ForgetResponse();
    int xadesCounter_ = 1;
    // The first enveloped XML content, taken over with the request's tree or
    // parsed into the document that becomes the signature document: its nodes
    // wait under this element (outside the tree) and move into their
    // dsig:Object without a copy.
    xercesc::DOMElement* parsedContent_ = nullptr;
    std::size_t parsedContentIndex_ = 0;
    // Per data object: the text node of its Base64 content, when the request's
    // tree became the signature document; it moves into its dsig:Object
    // without a copy.
    std::vector<xercesc::DOMNode*> takenText_;
    // Per data object: the cut text its dsig:Object holds alone, when its
    // reference's data is that text decoded (the object selected, then the
    // Base64 transform, nothing else).
    std::vector<const xercesc::DOMNode*> decodedText_;
    // Per reference whose data WriteResponse found in the response as that
    // text: where it lies there, and whether the data was given away.
    struct TextPlace {
        std::size_t offset = 0;
        std::size_t size = 0;
        bool set = false;
        bool given = false;
    };
    std::vector<TextPlace> dataInResponse_;
    // Where the serialiser wrote each cut text into the response.
    std::vector<std::pair<const xercesc::DOMNode*, std::size_t>> cutPlaces_;
    std::string response_;
    bool responseReady_ = false;
};

void AppendKeyInfo(const Quillon::slCertificate& certificate, xercesc::DOMElement* parent);

// Reads a CreateXMLSignatureRequest into its target.
class XmlDSigRequestParser : public Uncopyable {
public:
    explicit XmlDSigRequestParser(XmlDSigSignatureCreate* t) : target(t) {}
    bool Parse(std::string_view utf8Request);
    bool Parse(const std::u16string& request);
    bool ParseRoot(const SharedDocument& document);
    bool ParseDataObjectInfo(const xercesc::DOMElement* info);
    bool ParseSignatureEnvironment(const xercesc::DOMElement* signatureInfo);
    bool ParseSignatureLocation(const xercesc::DOMElement* signatureInfo);
    void SettleCuts(const std::vector<xercesc::DOMNode*>& cut);

    std::string nameSpace;
    XmlDSigSignatureCreate* target;

private:
    SharedDocument document_;
};

}  // namespace Filigree
