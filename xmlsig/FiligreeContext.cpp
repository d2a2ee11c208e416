/*
 * Implements the parser error handler: each callback raises its own counter and logs the message
 * through LogError with a severity prefix. resetErrors zeroes all three counters so one handler
 * can serve several parses.
 */
#include "xmlsig/FiligreeContext.h"

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

void XmlDSigErrorHandler::warning(const xercesc::SAXParseException& e)
{
    ++warningCount;
    LogError("warning:" + ToUtf8(e.getMessage()));
}

void XmlDSigErrorHandler::error(const xercesc::SAXParseException& e)
{
    ++errorCount;
    LogError("error:" + ToUtf8(e.getMessage()));
}

void XmlDSigErrorHandler::fatalError(const xercesc::SAXParseException& e)
{
    ++fatalErrorCount;
    LogError("fatal error:" + ToUtf8(e.getMessage()));
}

void XmlDSigErrorHandler::resetErrors()
{
    errorCount = 0;
    fatalErrorCount = 0;
    warningCount = 0;
}

}  // namespace Filigree
