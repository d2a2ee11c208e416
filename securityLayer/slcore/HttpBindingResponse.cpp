#include "securityLayer/slcore/HttpBindingResponse.h"

#include "libs/logging/LibLogging.h"
#include "securityLayer/app/Charset.h"
#include "securityLayer/app/Constants.h"
#include "securityLayer/app/EventQueue.h"
#include "securityLayer/slcore/RequestData.h"

namespace {
void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
}  // namespace

ResponseDeliverySteps DefaultResponseDeliverySteps()
{
    ResponseDeliverySteps steps;
    steps.dataUrl = ThreadDoDataUrl;
    steps.stylesheet = ThreadDoStylesheet;
    return steps;
}

bool ThreadDoResponse(RequestData& data, const std::string& response)
{
    return ThreadDoResponse(data, response, DefaultResponseDeliverySteps());
}

bool ThreadDoResponse(RequestData& data, const std::string& response, const ResponseDeliverySteps& steps)
{
    LogDebugXml("RESPONSE", response);
    std::string text = ToUtf8(response);

    if (steps.dataUrl && !steps.dataUrl(data, text))
        return false;

    switch (data.state) {
    case statStartAtStep2:
        LogMessage("contine with step 2 (statStartAtStep2)");
        return true;
    case statStartAtStep1:
        LogMessage("contine with step 1 (statStartAtStep1)");
        return true;
    case statDoNothing:
        LogMessage("finished (statDoNothing)");
        return true;
    default:
        break;
    }

    LogMessage("ThreadDoStylesheet");
    if (steps.stylesheet)
        steps.stylesheet(data, text);
    LogMessage("ThreadDoBrowserResponse");
    ThreadDoBrowserResponse(data, text);
    return true;
}

bool ThreadDoStylesheet(RequestData& data, std::string& /*response*/)
{
    if (data.stylesheetUrl.size() <= 5) {
        LogMessage("Keine StylesheetUrl angegeben!");
        return true;
    }
    LogMessage("WORK StylesheetUrl");
    Logger::getHandle()->Error(
        "Stylesheet URLs sind deaktiviert, können aber in den Zugriffseinstellungen aktiviert werden!");
    return true;
}

std::string BuildBrowserResponseHead(size_t contentLength)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    head += std::string("Server: ") + SERVER_IDENTIFICATION + "\r\n";
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    head += "Content-Type: text/xml;charset=utf-8\r\n";
    head += "Connection: close\r\n";
    head += "Cache-Control: no-cache\r\n";
    head += "\r\n";
    return head;
}

bool ThreadDoBrowserResponse(RequestData& data, const std::string& response)
{
    if (data.redirectSent) {
        LogMessage("Kein Response an Browserverbindung!");
        return true;
    }
    EventQueue::getHandle()->SetResponse(data.id, BuildBrowserResponseHead(response.size()), response);
    return true;
}
