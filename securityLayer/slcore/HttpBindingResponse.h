// The HTTP binding's delivery of a pass's response: to the DataURL when the
// request named one, through the StylesheetURL's stylesheet when one is given
// and allowed, and as the browser's HTTP answer in the EventQueue.
#pragma once

#include <functional>
#include <string>

class RequestData;

// The replaceable steps of the delivery. The defaults are DoDataUrlStep and
// ThreadDoStylesheet.
struct ResponseDeliverySteps {
    // The DataURL step: false stops the delivery (nothing reaches the browser).
    // It may change the state to 7, 8 or 9 or replace the response.
    std::function<bool(RequestData&, std::string&)> dataUrl;
    // The stylesheet step: may replace the response; its result is not used.
    std::function<bool(RequestData&, std::string&)> stylesheet;
};
ResponseDeliverySteps DefaultResponseDeliverySteps();

// Delivers the response of one pass (called once per pass by the loop).
bool ThreadDoResponse(RequestData& data, std::string response);
bool ThreadDoResponse(RequestData& data, std::string response, const ResponseDeliverySteps& steps);

// The DataURL step: the network subsystem's (RegisterNetworkSteps). Without a
// DataURL (five characters or fewer) nothing happens; without the network
// subsystem a response with a DataURL goes on to the browser as without one.
bool DoDataUrlStep(RequestData& data, std::string& response);

// The stylesheet step. Without a StylesheetURL, or with one the user's
// whitelist does not allow, nothing happens. Otherwise the stylesheet is
// fetched (http or https without user information, server verified) and the
// response replaced by the transform's output; a failed fetch or transform
// returns false and leaves the response unchanged.
bool ThreadDoStylesheet(RequestData& data, std::string& response);

// Stores the response as the browser's HTTP answer, unless the browser was
// already answered with the RedirectURL. Always true.
bool ThreadDoBrowserResponse(RequestData& data, const std::string& response);

// The header block of the browser answer for a response of that byte length.
std::string BuildBrowserResponseHead(size_t contentLength);
