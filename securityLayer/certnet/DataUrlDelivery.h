// Posting a pass's response to the request's DataURL and reading the reply:
// the reply decides whether another pass follows, the browser gets the reply
// itself, or the response goes on to the browser.
#pragma once

#include <string>
#include <vector>

class RequestData;

// The six kinds of DataURL reply ("Response Fall A" .. "Response Fall F").
enum DataUrlReplyCase {
    ReplyAcknowledged = 1,  // A: "<ok/>"
    ReplyNextRequest = 2,   // B: a new XML request
    ReplyRedirectedRequest = 3,  // C: a new XML request, next DataURL in Location
    ReplyForm = 4,          // D: a new form submission
    ReplyForBrowser = 5,    // E: passed on to the browser unchanged
    ReplyError = 6,         // F: error 2007
};

// The DataURL step of the delivery: without a DataURL (five characters or
// fewer) nothing happens; otherwise the response is posted there and the
// reply decides what follows.
bool ThreadDoDataUrl(RequestData& data, std::string& response);

DataUrlReplyCase ClassifyDataUrlReply(const std::string& head, const std::string& content);
void BuildDataUrlPostData(RequestData& data, const std::string& response, bool https, std::string& body,
                          std::string& contentType);
// Posts body (retrying while the user asks); certificate, when not null, is
// the only server key the post may reach.
void SendToDataUrl(RequestData& data, const std::string& dataUrl, const std::string& contentType,
                   const std::string& body, std::string& replyHead, std::vector<unsigned char>& replyContent,
                   const void* certificate = nullptr);
// The head without a "Transfer-Encoding: chunked" line (the content is
// already de-chunked).
std::string RemoveChunkedTransferEncoding(const std::string& head);
