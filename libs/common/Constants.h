// Words every part of tessera shares: command event ids, protocol versions,
// requester classes, interactions, request kinds, content types, the server
// identification and the XML namespaces.
#pragma once

#include <string>

// Command events posted to the application object (type wxEVT_MENU).
enum CommandEventId {
    ID_SOCKET_EVENT = 5002,        // a request was queued in the EventQueue
    ID_UPDATE_TIMER_EVENT = 5029,  // the update check is due
};

// "Server" header of locally generated responses and "User-Agent" of every
// outgoing HTTP request of tessera.
inline constexpr const char* SERVER_IDENTIFICATION =
    "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0";
// "User-Agent" of filigree's own downloads.
inline constexpr const char* FILIGREE_USER_AGENT =
    "citizen-card-environment/1.2 calyxMobileBku/1.1.0";

// The card middleware's registry key (machine hive): its version, module
// path and card profile values.
inline constexpr const char* CALYX_CLIENT_KEY = "SOFTWARE\\Quillon GmbH\\calyx Client";

inline constexpr int HTTP_PORT = 3495;
inline constexpr int HTTPS_PORT = 3496;

// Protocol version of a request (selects namespace, prefix and schema).
enum SecurityLayerVersion {
    SL_VERSION_NONE = 0,
    SL_VERSION_CORE_103 = 1,
    SL_VERSION_CORE_20020225 = 2,
    SL_VERSION_11 = 3,        // 2002-08-31 namespace, prefix "sl11"
    SL_VERSION_12 = 4,        // 1.2 namespace, prefix "sl"
    SL_VERSION_EXT_10 = 5,    // extension 1.0, prefix "slext"
    SL_VERSION_EXT_11 = 6,    // extension 1.1, prefix "slext"
    SL_VERSION_EXT_12 = 7,
};

// Requester class; a rule of class c applies to requests of class c or higher.
enum AccessClass {
    anonym = 0,
    pseudoanonym = 1,
    certified = 2,
    certifiedGovAgency = 3,
};

// What the access decision asks of a command before it runs.
enum Interaction {
    INTERACTION_NONE = 0,
    INTERACTION_INFO = 1,
    INTERACTION_CONFIRM = 2,
    INTERACTION_CONFIRM_WITH_SECRET = 3,
};

// Request kind: the number of a request's root element.
enum RequestType {
    TypeUnknown = 0,
    CreateXMLSignatureRequest = 1,
    CreateCMSSignatureRequest = 2,
    VerifyXMLSignatureRequest = 3,
    VerifyCMSSignatureRequest = 4,
    EncryptXMLRequest = 5,
    EncryptCMSRequest = 6,
    DecryptXMLRequest = 7,
    DecryptCMSRequest = 8,
    CreateHashRequest = 9,
    VerifyHashRequest = 10,
    InfoboxAvailableRequest = 11,
    InfoboxCreateRequest = 12,
    InfoboxDeleteRequest = 13,
    InfoboxReadRequest = 14,
    InfoboxUpdateRequest = 15,
    NullOperationRequest = 16,
    GetPropertiesRequest = 17,
    GetStatusRequest = 18,
    ErrorResponseType = 19,  // names the error response, never a request
    CardManagementRequest = 20,
    CardChannelRequest = 21,
};

// Kinds of queued requests (EventQueueRequest::kind).
enum QueuedRequestKind {
    QUEUED_SECURITY_LAYER = 0,
    QUEUED_QBIF = 1,
};

// Media type codes of displayed and referenced content.
enum ContentType {
    CONTENT_NONE = 0,
    CONTENT_TEXT_PLAIN = 1,
    CONTENT_XHTML = 2,
    CONTENT_PDF = 3,
    CONTENT_TEXT_XML = 4,
    CONTENT_TEXT_HTML = 5,
    CONTENT_APPLICATION_XML = 6,
    CONTENT_OCTET_STREAM = 7,
};

// The MIME text of a content type code; empty for unknown codes.
inline std::string ContentTypeToMime(int type)
{
    switch (type) {
    case CONTENT_TEXT_PLAIN: return "text/plain";
    case CONTENT_XHTML: return "application/xhtml+xml";
    case CONTENT_PDF: return "application/pdf";
    case CONTENT_TEXT_XML: return "text/xml";
    case CONTENT_TEXT_HTML: return "text/html";
    case CONTENT_APPLICATION_XML: return "application/xml";
    case CONTENT_OCTET_STREAM: return "application/octet-stream";
    default: return "";
    }
}

// XML namespaces (public standards and the maker's extensions).
namespace ns {
inline constexpr const char* SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";
inline constexpr const char* SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#";
inline constexpr const char* SL10 = "http://www.buergerkarte.at/namespaces/securitylayer/20020225#";
inline constexpr const char* ECDSA = "http://www.buergerkarte.at/namespaces/ecdsa/20020630#";
inline constexpr const char* IDENTITY_LINK = "http://www.buergerkarte.at/namespaces/personenbindung/20020506#";
inline constexpr const char* PERSON_DATA = "http://reference.e-government.gv.at/namespace/persondata/20020228#";
inline constexpr const char* BASEID_TYPE = "urn:publicid:gv.at:baseid";
inline constexpr const char* EXT10 = "http://www.quillon.example/namespace/securitylayer/extension/1.0#";
inline constexpr const char* EXT11 = "http://www.quillon.example/namespace/securitylayer/extension/1.1#";
inline constexpr const char* EXT12 = "http://www.quillon.example/namespace/securitylayer/extension/1.2#";
inline constexpr const char* XMLDSIG = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* XADES_132 = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr const char* XADES_111 = "http://uri.etsi.org/01903/v1.1.1#";
}  // namespace ns

// How deeply elements of a request may nest before the sniffer refuses it as
// malformed (a guard of the recursive parser's stack).
inline constexpr int MAX_REQUEST_NESTING_DEPTH = 2000;
