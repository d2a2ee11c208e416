/*
 * Delivers the response of one pass in a fixed order. The text is logged and converted with
 * ToUtf8, then given to the DataURL step. Unless that step stops the delivery or moves the request
 * to a state handled elsewhere, the text goes through the stylesheet step and is queued in the
 * EventQueue as the browser's HTTP answer. The steps come from a ResponseDeliverySteps value, and
 * an empty one is skipped; the one-argument overload uses DoDataUrlStep and ThreadDoStylesheet.
 */
#include "securityLayer/slcore/HttpBindingResponse.h"

#include "libs/logging/LibLogging.h"
#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/slcore/NetworkSteps.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"
#include "securityLayer/slcore/XsltTransform.h"

namespace {
void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
}  // namespace

ResponseDeliverySteps DefaultResponseDeliverySteps()
{
    ResponseDeliverySteps steps;
    steps.dataUrl = DoDataUrlStep;
    steps.stylesheet = ThreadDoStylesheet;
    return steps;
}

bool ThreadDoResponse(RequestData& data, std::string response)
{
    return ThreadDoResponse(data, std::move(response), DefaultResponseDeliverySteps());
}

bool ThreadDoResponse(RequestData& data, std::string response, const ResponseDeliverySteps& steps)
{
    LogDebugXml("RESPONSE", response);
    std::string text = ToUtf8(std::move(response));

    // A false result ends the delivery before the state is looked at, so nothing is queued for the
    // browser here.
    if (steps.dataUrl && !steps.dataUrl(data, text))
        return false;

    // The state is read after the DataURL step, which may have changed it. These three states end
    // with true and skip both the stylesheet and the browser answer.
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
    // The result is ignored. A failed step leaves the text unchanged, so the untransformed
    // response still reaches the browser.
    if (steps.stylesheet)
        steps.stylesheet(data, text);
    LogMessage("ThreadDoBrowserResponse");
    ThreadDoBrowserResponse(data, text);
    return true;
}

bool DoDataUrlStep(RequestData& data, std::string& response)
{
    // A registered network step takes precedence, and its result decides whether the delivery goes
    // on.
    if (const auto deliver = CurrentNetworkSteps().deliverToDataUrl)
        return deliver(data, response);
    if (data.dataUrl.size() <= 5) {
        LogMessage("Keine DataUrl angegeben!");
        return true;
    }
    // Returning true here sends a response that has a DataURL on to the browser anyway.
    Logger::getHandle()->Error("DataURL delivery not available, answering the browser");
    return true;
}

bool ThreadDoStylesheet(RequestData& data, std::string& response)
{
    if (data.stylesheetUrl.size() <= 5) {
        LogMessage("Keine StylesheetUrl angegeben!");
        return true;
    }
    LogMessage("WORK StylesheetUrl");
    if (!StylesheetWhitelist::getHandle()->IsAllowed(data.stylesheetUrl)) {
        Logger::getHandle()->Error(
            "Stylesheet URLs sind deaktiviert, können aber in den Zugriffseinstellungen aktiviert werden!");
        return true;
    }
    // Only http(s) without user information is fetched, so the whitelist's
    // text names the host that is contacted; the server is verified as usual.
    const DownloadFunction& get = CurrentDownloadFunction();
    if (!IsFetchableUrl(data.stylesheetUrl) || !get) {
        Logger::getHandle()->Error("StylesheetURL not fetched: " + data.stylesheetUrl);
        return false;
    }
    std::string stylesheet;
    if (!get(data.stylesheetUrl, stylesheet))
        return false;
    std::string transformed;
    if (!XsltTransform(transformed, response, stylesheet))
        return false;
    // Only a successful transform replaces the response; each earlier false return leaves it as it
    // was.
    response = std::move(transformed);
    return true;
}

std::string BuildBrowserResponseHead(size_t contentLength)
{
    return BuildResponseHead("200 OK", {{"Server", SERVER_IDENTIFICATION},
                                        {"Content-Length", std::to_string(contentLength)},
                                        {"Content-Type", "text/xml;charset=utf-8"},
                                        {"Connection", "close"},
                                        {"Cache-Control", "no-cache"}});
}

bool ThreadDoBrowserResponse(RequestData& data, const std::string& response)
{
    // The browser was already answered with the RedirectURL, so no second answer is queued, and
    // the result is still true.
    if (data.redirectSent) {
        LogMessage("Kein Response an Browserverbindung!");
        return true;
    }
    EventQueue::getHandle()->SetResponse(data.id, BuildBrowserResponseHead(response.size()), response);
    return true;
}
