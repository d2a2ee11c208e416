// The per-request record of the Security Layer engine and the reading of a
// request's form parameters (the HTTP binding's request side). One record
// exists per request; the processor owns it, commands hold a pointer to it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Stage of a request. The numbers are fixed: the response delivery sets 7, 8
// and 9, and the processing loop tests 7 and 8.
enum RequestState {
    statNone = 0,
    statRunning = 3,
    statError = 4,
    statCommand = 5,
    statResponse = 6,
    statStartAtStep2 = 7,  // run again without reading form parameters
    statStartAtStep1 = 8,  // run again from the form parameters
    statDoNothing = 9,     // finished; the browser's answer is already stored
};

// One other form field: its value and content type.
struct FormParameter {
    std::vector<char> data;
    std::string contentType;
};

class RequestData {
public:
    RequestData();
    ~RequestData();

    // Every field back to its initial value.
    void Reset();
    // State statNone and commandParameters emptied (before the record is deleted).
    void Release();

    // Reads the form (urlencoded or multipart, POST body or GET query) into
    // the record. False with errorCode 2005 (unknown or missing encoding) or
    // 2006 (unreadable parameters).
    bool ReadPostData();
    // Whether ReadPostData reads a head as UTF-8 text (an empty head does);
    // a head that is not reads as empty.
    static bool HeadIsUtf8(const std::string& text);

    int state;
    int id;
    bool isPost;
    bool redirectSent;
    bool isSsl;
    std::string head;        // request line and header lines
    std::vector<char> body;  // POST body, or the query string of a GET
    int kind;                // RequestType
    int version;             // SecurityLayerVersion
    int errorCode;
    std::string errorInfo;
    std::string redirectUrl;
    std::string dataUrl;
    std::string stylesheetUrl;
    std::string xmlRequest;
    std::string response;
    std::vector<std::string> pushInfobox;
    std::vector<std::string> weitergabeHeader;     // "name:value" header lines for the DataURL server
    std::vector<std::string> weitergabeParameter;  // "name=value" parameters for the DataURL server
    std::map<std::string, FormParameter> formParameters;
    bool fromDataUrl;
    int accessClass;
    int step;
    std::string identificationUrl;
    std::string ownUrl;
    std::map<int, std::string> commandParameters;
};

// The urlencoded reader: the body as urlencoded text into the record.
bool ReadUrlEncodedParameters(RequestData& data);

// Splits urlencoded text: the four main fields go to the out values (still
// URL-encoded), the other fields into the record. Always true.
bool TokenizeUrlEncoded(RequestData& data, std::string_view text, std::string& xmlRequest,
                        std::string& redirectUrl, std::string& dataUrl, std::string& stylesheetUrl);

// Splits the record's body as multipart data with the given boundary token
// ("boundary=..." or the bare boundary). Always true: parts that cannot be
// read are skipped.
bool TokenizeMultipart(RequestData& data, const std::string& boundaryToken);

// Stores a forwarded header field's decoded value ("name: value") in
// weitergabeHeader when it is a usable header line; refuses lines with CR, LF
// or NUL and the framing and hop-by-hop headers. True when stored.
bool AddForwardedHeader(RequestData& data, const std::string& decodedValue);
