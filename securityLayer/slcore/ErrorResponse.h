// Security Layer error responses: the standard error codes with their Info
// texts, and the sl:ErrorResponse document built from a code and an Info text.
#pragma once

#include <string>

// The complete error document for a request of the given protocol version.
// A code below 1000 is answered as 1000; an Info text shorter than five
// characters is replaced by the code's standard text. The Info text is
// converted to UTF-8 and XML-escaped.
std::string DoErrorResponse(int version, int errorCode, const std::string& errorInfo);

// The standard Info text of a code, translated (UTF-8); the text of 1000 for
// any code without an entry.
std::string GetErrorCodeText(int errorCode);

// The untranslated standard text of a code (the message id); null for a code
// without an entry.
const char* GetErrorCodeMessageId(int errorCode);
