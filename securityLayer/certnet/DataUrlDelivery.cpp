/*
 * Delivers a pass's finished Security Layer response to the request's DataURL and acts on the
 * server's reply. ThreadDoDataUrl first obtains and checks the server certificate for HTTPS
 * (LoadServerCertificate, then DomainCheck), builds the form-encoded body and hands it to
 * SendToDataUrl, which posts it pinned to that certificate and repeats while the user asks to
 * retry. ClassifyDataUrlReply sorts the reply by status code, content type and content.
 * ThreadDoDataUrl then rewrites the RequestData fields so that processing stops, starts another
 * pass, forwards the reply to the browser or answers with error 2007. All of it runs under one
 * OwnTransferDeadline, on the request's delivery clock.
 */
#include "securityLayer/certnet/DataUrlDelivery.h"

#include <memory>

#include <openssl/x509.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/EventQueue.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/RegexCache.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/binding/ClientVersion.h"

namespace {

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // Comparing sizes first means strings of different length never count as equal, whatever
    // StrCompareNoCase returns for a prefix.
    return a.size() == b.size() && StrCompareNoCase(a, b) == 0;
}

// Turns a header block into one line for the status and content-type helpers; CRLF is replaced
// before LF and CR, so each CRLF becomes one space, not two.
std::string Flatten(std::string head)
{
    head = StrReplaceAll(head, "\r\n", " ");
    head = StrReplaceAll(head, "\n", " ");
    return StrReplaceAll(head, "\r", " ");
}

// Deleter for std::unique_ptr<X509>, so the certificate ThreadDoDataUrl loads is freed on every
// return path.
struct X509Free { void operator()(X509* x) const { X509_free(x); } };

// The response becomes the error response for code, with the code's own
// text: an Info text left from the pass's error belongs to that error.
void AnswerError(RequestData& data, std::string& response, int code)
{
    data.errorCode = code;
    data.errorInfo.clear();
    data.state = statError;
    response = DoErrorResponse(data.version, code, data.errorInfo);
}

}  // namespace

// Example: status 200, type text/xml, content "<OK/>" gives ReplyAcknowledged; the same head with
// any other content gives ReplyNextRequest; 200 with application/json gives ReplyForBrowser; 404
// gives ReplyError.
DataUrlReplyCase ClassifyDataUrlReply(const std::string& head, const std::string& content)
{
    const std::string flat = Flatten(head);
    const int status = GetHttpStatusCode(flat);
    const std::string type = GetContentType(flat);
    // The acknowledgement must be exactly five characters, so "<ok/>" followed by a newline fails
    // here and the reply is then sorted by its type alone.
    const bool ok = content.size() == 5 && StrCompareNoCase(content, "<ok/>") == 0;
    if (status == 200) {
        if (ok && (EqualsNoCase(type, "text/xml") || EqualsNoCase(type, "text/plain") || EqualsNoCase(type, "text/html")))
            return ReplyAcknowledged;
        if (EqualsNoCase(type, "text/xml"))
            return ReplyNextRequest;
        if (EqualsNoCase(type, "application/x-www-form-urlencoded") || EqualsNoCase(type, "multipart/form-data"))
            return ReplyForm;
        return ReplyForBrowser;
    }
    // A 307 with an XML body is a new request whose next DataURL is in Location; any other 307
    // goes to the browser like the other redirects.
    if (status == 307)
        return EqualsNoCase(type, "text/xml") ? ReplyRedirectedRequest : ReplyForBrowser;
    if (status == 301 || status == 302 || status == 303)
        return ReplyForBrowser;
    return ReplyError;
}

// The response is URL-encoded into XMLResponse, while each weitergabe parameter is appended as it
// stands, so it must already be an encoded name=value pair; ResponseType tells the server whether
// the answer went over HTTPS.
void BuildDataUrlPostData(RequestData& data, const std::string& response, bool https, std::string& body,
                          std::string& contentType)
{
    body = "XMLResponse=" + UrlEncode(response);
    for (const std::string& parameter : data.weitergabeParameter) {
        body += "&" + parameter;
        LogDebugText("WeitergabeParameter", parameter);
    }
    body += https ? "&ResponseType=HTTPS-Security-Layer-RESPONSE" : "&ResponseType=HTTP-Security-Layer-RESPONSE";
    LogDebugText("PostData", body);
    contentType = "application/x-www-form-urlencoded";
}

// Each attempt builds a fresh HTTPClient with the same headers and body, and the reply buffers are
// cleared before every post so a failed attempt leaves nothing behind.
void SendToDataUrl(RequestData& data, const std::string& dataUrl, const std::string& contentType,
                   const std::string& body, std::string& replyHead, std::vector<unsigned char>& replyContent,
                   const void* certificate)
{
    for (;;) {
        HTTPClient client;
        client.settings = SettingsStore::getHandle();
        client.SetUrl(dataUrl);
        // The pin is the certificate ThreadDoDataUrl already put through DomainCheck, so the post
        // goes only to the server that was checked.
        client.pinnedCertificate = static_cast<const X509*>(certificate);
        client.AddHeader("User-Agent", "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0");
        client.AddHeader("Content-Type", contentType);
        Quillon::ClientVersion version;
        version.Read();
        client.AddHeader("CalyxClient", version.ToString());
        for (const std::string& entry : data.weitergabeHeader) {
            // An entry is "Name: value": the name is everything before the first colon and the
            // value the trimmed rest; an entry without a colon gets an empty value and is skipped.
            const size_t colon = entry.find(':');
            const std::string name = entry.substr(0, colon);
            std::string value = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
            StrTrim(value);
            if (value.empty()) {
                LogMessage("ignoring empty weitergabeheader: " + name);
                continue;
            }
            client.AddHeader(name, value);
            // the value may carry a session or credential: not logged
            LogMessage("add weitergabeheader: " + name);
        }
        replyHead.clear();
        replyContent.clear();
        if (client.PostString(body, replyHead, replyContent))
            return;
        CommErrorDialog dialog(dataUrl);
        // Any answer but Yes ends the delivery with an empty head and content, which
        // ThreadDoDataUrl then classifies.
        if (dialog.ShowModal() != wxID_YES) {
            replyHead.clear();
            replyContent.clear();
            return;
        }
        // Renewing the delivery clock lets the retry run a full transfer deadline even when the
        // failed attempt used up the rest.
        RenewDeliveryTime();
    }
}

// Only the first "transfer-encoding: " line is removed, with its CRLF. Example: "HTTP/1.1 200
// OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n" becomes "HTTP/1.1 200
// OK\r\nContent-Type: text/html\r\n"; when that line has no CRLF after it, everything from it on
// is dropped.
std::string RemoveChunkedTransferEncoding(const std::string& head)
{
    const std::string value = GetTransferEncoding(head);
    if (!EqualsNoCase(value, "chunked"))
        return head;
    // The search needs the space after the colon: a head written "Transfer-Encoding:chunked" is
    // not found and comes back unchanged.
    const int at = StrFindNoCase(head, "transfer-encoding: ");
    if (at < 0)
        return head;
    const size_t end = head.find("\r\n", static_cast<size_t>(at));
    std::string out = head.substr(0, static_cast<size_t>(at));
    if (end != std::string::npos)
        out += head.substr(end + 2);
    return out;
}

bool ThreadDoDataUrl(RequestData& data, std::string& response)
{
    // A DataURL of five characters or fewer counts as absent, and the response is left as it is.
    if (data.dataUrl.size() <= 5) {
        LogMessage("Keine DataUrl angegeben!");
        return true;
    }
    // The delivery posts the finished answer after the work: its probe and
    // post run outside the request's deadline for fetches, so a request
    // whose fetches used that up still delivers its answer (or error) to the
    // DataURL, but on the request's one clock for deliveries, so a DataURL
    // server that answers slowly with next requests holds the worker for
    // one transfer deadline in all, not for each pass. Each post that fails
    // asks the user (CommErrorDialog), and a request has at most
    // MAX_REQUEST_PASSES.
    const OwnTransferDeadline delivery;
    const std::string dataUrl = data.dataUrl;
    const std::string host = GetHostFromUrl(dataUrl);
    const bool https = IsHttpsUrl(dataUrl);
    // Every DataURL is posted: the HTTP client refuses another scheme or a
    // URL without a host before it connects, and that failed post goes to
    // the retry dialog and then to 2007 like any other.
    std::unique_ptr<X509, X509Free> certificate;
    if (https) {
        certificate.reset(LoadServerCertificate(dataUrl, host));
        if (certificate) {
            // Keeps the certificate for this host for the rest of the session, unless one is
            // already stored.
            SessionCache::getHandle()->AddCertificate(host, certificate.get());
            const Quillon::slCertificate checked(certificate.get());
            if (!DomainCheck(host, &checked)) {
                AnswerError(data, response, 2010);
                return true;
            }
        } else if (host != "127.0.0.1") {
            // No certificate to check: nothing goes to an unchecked server.
            Logger::getHandle()->Error("DataUrl: kein Serverzertifikat");
            AnswerError(data, response, 2010);
            return true;
        }
    }
    std::string body;
    std::string contentType;
    BuildDataUrlPostData(data, response, https, body, contentType);
    std::string head;
    std::vector<unsigned char> content;
    SendToDataUrl(data, dataUrl, contentType, body, head, content, certificate.get());
    const std::string contentText(content.begin(), content.end());
    LogDebugText("DataUrlRet Header", head);
    LogDebugText("DataUrlRet Content", contentText);

    DataUrlReplyCase reply = ClassifyDataUrlReply(head, contentText);
    // Once redirectSent is set, a reply meant for the browser is handled as case F instead.
    if (reply == ReplyForBrowser && data.redirectSent)
        reply = ReplyError;
    switch (reply) {
    case ReplyAcknowledged:
        LogMessage("Response Fall A");
        break;
    case ReplyNextRequest:
    case ReplyRedirectedRequest:
        // Cases B and C start another pass at step 2 with the reply, cut to its markup, as the new
        // XML request and the DataURL as the request's own URL.
        data.body.clear();
        data.xmlRequest = StrCutToMarkup(contentText);
        data.response.clear();
        data.ownUrl = dataUrl;
        data.commandParameters.clear();
        data.step = 2;
        data.state = statStartAtStep2;
        LogDebugText("DataUrlRet Content", contentText);
        // In case C the next pass posts to the Location URL; when it can't be read, dataUrl stays
        // as it is and the next pass posts to the same DataURL.
        if (reply == ReplyRedirectedRequest) {
            std::string flat = StrReplaceAll(StrReplaceAll(head, "\r\n", " "), "\n", " ");
            ExtendedRegex* expression = ExtendedRegexCache::getHandle()->Get(REGEX_LOCATION_HEADER);
            std::string location;
            if (expression == nullptr)
                Logger::getHandle()->Error("Error Compiling Regex Location");
            else if (expression->GetMatch(flat, 1, location))
                data.dataUrl = location;
            else
                LogMessage("Location Header konnte nicht gelesen werden oder ist nicht vorhanden!");
            LogMessage("Response Fall C");
        } else {
            LogMessage("Response Fall B");
        }
        break;
    case ReplyForm:
        // Case D makes the reply a fresh form submission: its head and body become the new input,
        // and every earlier URL, error, header and parameter list is cleared so nothing of this
        // pass carries into the one the state statStartAtStep1 starts.
        data.body.clear();
        data.ownUrl = dataUrl;
        data.kind = 0;
        data.version = 4;
        data.errorCode = 0;
        data.errorInfo.clear();
        data.redirectUrl.clear();
        data.dataUrl.clear();
        data.stylesheetUrl.clear();
        data.xmlRequest.clear();
        data.response.clear();
        data.weitergabeHeader.clear();
        data.weitergabeParameter.clear();
        data.commandParameters.clear();
        data.head = head;
        data.body.assign(content.begin(), content.end());
        // the reply is a POST body: a multipart reply is read as multipart
        data.isPost = true;
        data.fromDataUrl = true;
        data.step = 2;
        data.state = statStartAtStep1;
        LogMessage("Response Fall D");
        break;
    case ReplyForBrowser: {
        // The browser gets the reply's head and content, minus a chunked Transfer-Encoding line
        // because the content is already de-chunked.
        const std::string browserHead = RemoveChunkedTransferEncoding(head);
        EventQueue::getHandle()->SetResponse(data.id, browserHead, contentText);
        data.body.clear();
        data.state = statDoNothing;
        LogMessage("Response Fall E");
        break;
    }
    case ReplyError:
        // Case F replaces the pass's response with error 2007 in the request's version; unlike
        // AnswerError, it leaves data.state as it is.
        data.errorCode = 2007;
        data.errorInfo.clear();
        response = DoErrorResponse(data.version, 2007, data.errorInfo);
        LogMessage("Response Fall F");
        break;
    }
    // Every path returns true: the outcome travels in data and response.
    return true;
}
