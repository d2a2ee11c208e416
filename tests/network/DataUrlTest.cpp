// The DataURL reply classification, the post body and the browser head of a
// chunked reply.
#include <gtest/gtest.h>

#include "securityLayer/certnet/DataUrlDelivery.h"
#include "securityLayer/slcore/RequestData.h"

// The expected cases say the reply class depends on the status code, the Content-Type (matched
// without regard to case) and, for a 200 reply, whether the content is exactly "<ok/>" in any
// case; a trailing newline already turns "<ok/>" into ReplyNextRequest.
TEST(DataUrl, ReplyCases)
{
    // One reply split into its header block and its content, with the class expected for it.
    struct Case {
        const char* head;
        const char* content;
        DataUrlReplyCase expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "<ok/>", ReplyAcknowledged},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "<OK/>", ReplyAcknowledged},
        {"HTTP/1.1 200 OK\r\nContent-Type: TEXT/XML\r\n\r\n", "<ok/>", ReplyAcknowledged},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n", "<ok/>\n", ReplyNextRequest},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\n\r\n", "<r/>", ReplyNextRequest},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n", "a=b", ReplyForm},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=x\r\n\r\n", "", ReplyForm},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "<html/>", ReplyForBrowser},
        {"HTTP/1.1 200 OK\r\n\r\n", "<ok/>", ReplyForBrowser},
        {"HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/xml\r\n\r\n", "<r/>", ReplyRedirectedRequest},
        {"HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html\r\n\r\n", "", ReplyForBrowser},
        {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", "", ReplyForBrowser},
        {"HTTP/1.1 303 See Other\r\n\r\n", "", ReplyForBrowser},
        {"HTTP/1.1 500 Error\r\nContent-Type: text/xml\r\n\r\n", "<ok/>", ReplyError},
        {"HTTP/1.1 999 Odd\r\n\r\n", "", ReplyError},
        {"", "", ReplyError},
        {"garbage\r\n\r\n", "<ok/>", ReplyError},
    };
    // The streamed head and content name the failing case, since all cases share one assertion.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ClassifyDataUrlReply(c.head, c.content)) << c.head << c.content;
}

// The response is URL-encoded as XMLResponse, each passed-on parameter follows after '&', and
// ResponseType ends the body.
TEST(DataUrl, PostBody)
{
    RequestData data;
    data.weitergabeParameter = {"x_=1"};
    std::string body;
    std::string type;
    // With "a b&", the space becomes %20 and the '&' becomes %26, so the response cannot split the
    // form fields.
    BuildDataUrlPostData(data, "a b&", false, body, type);
    EXPECT_EQ("XMLResponse=a%20b%26&x_=1&ResponseType=HTTP-Security-Layer-RESPONSE", body);
    EXPECT_EQ("application/x-www-form-urlencoded", type);
    // The same body and type are reused; the expected value shows body is replaced, not appended
    // to. true selects the HTTPS ResponseType, and an empty response still leaves "XMLResponse=".
    BuildDataUrlPostData(data, "", true, body, type);
    EXPECT_EQ("XMLResponse=&x_=1&ResponseType=HTTPS-Security-Layer-RESPONSE", body);
}

// Only a Transfer-Encoding line whose value is chunked is dropped, with the header name and value
// compared without regard to case; gzip and Content-Length lines stay.
TEST(DataUrl, ChunkedHeaderRemovedIgnoringCase)
{
    struct Case {
        const char* head;
        const char* expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nA: b\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, RemoveChunkedTransferEncoding(c.head));
}
