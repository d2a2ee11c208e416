// Reads single facts out of the header text of a received HTTP response.
#pragma once

#include <string>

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
