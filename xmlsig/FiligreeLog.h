// Log hooks of filigree: every part of the library writes its lines through
// these forwarders into the host's log. An empty hook drops the line.
#pragma once

#include <string>

#include "xmlsig/filigree.h"

namespace Filigree {

struct LogHooks {
    XMLDSIG2_LogCallback error = nullptr;
    XMLDSIG2_LogCallback message = nullptr;
    XMLDSIG2_LogCallback performance = nullptr;
    XMLDSIG2_LogCallback debug = nullptr;
};

// Process-wide hooks, set by the logging exports during the host's start-up.
LogHooks& Hooks();

void LogError(const std::string& text);
void LogError(const std::string& context, const std::string& text);
void LogMessage(const std::string& text);
void LogMessage(const std::string& context, const std::string& text);
void LogDebug(const std::string& text);
void LogDebug(const std::string& context, const std::string& text);

}  // namespace Filigree
