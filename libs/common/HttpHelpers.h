// Reads single facts out of the header text of a received HTTP response,
// builds the header block of the responses tessera writes itself, and tells
// whether a URL may go into a Location header.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The status code of the last status line ("HTTP/d.d code") of a header text
// whose line breaks were replaced by blanks; -1 when there is none, when the
// text still holds CR or LF, or when the code does not fit an int.
int GetHttpStatusCode(std::string headers);

// The media type of the last Content-Type header of a flattened header text:
// letters and commas, "/", letters, commas and hyphens (parameters, "+suffix"
// and digits are cut off); "" when there is none or the text holds CR or LF.
std::string GetContentType(std::string headers);

// The value after the first "transfer-encoding: " (any case, one blank) up to
// the next CR LF or the end of the text, case kept; "" when there is none.
std::string GetTransferEncoding(std::string headers);

// One header field of a generated response: name and value.
using HttpHeaderField = std::pair<std::string_view, std::string>;

// The header block of a response: "HTTP/1.1 <status>", then "name: value"
// for each field in the order given, every line ended by CR LF, and the empty
// line. Values are written as they are: a value taken from a request must
// have passed IsAcceptableRedirectUrl (or a like check for CR and LF) first.
std::string BuildResponseHead(std::string_view status, std::initializer_list<HttpHeaderField> fields);

// The whole answer by which the local server refuses a request: the status,
// no body, the server identification, and the connection closed.
std::string BuildRefusal(std::string_view status);

// Whether a URL may be handed to the browser as a Location: an absolute http
// or https URL without control characters (so without CR, LF or NUL).
bool IsAcceptableRedirectUrl(const std::string& url);
