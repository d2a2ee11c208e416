#include "xmlsig/FiligreeLog.h"

namespace Filigree {

namespace {
void Forward(XMLDSIG2_LogCallback hook, const std::string& text)
{
    if (hook)
        hook(text.c_str());
}
}  // namespace

LogHooks& Hooks()
{
    static LogHooks hooks;
    return hooks;
}

void LogError(const std::string& text) { Forward(Hooks().error, text); }
void LogError(const std::string& context, const std::string& text) { Forward(Hooks().error, context + " " + text); }
void LogMessage(const std::string& text) { Forward(Hooks().message, text); }
void LogMessage(const std::string& context, const std::string& text) { Forward(Hooks().message, context + " " + text); }
void LogDebug(const std::string& text) { Forward(Hooks().debug, text); }
void LogDebug(const std::string& context, const std::string& text) { Forward(Hooks().debug, context + " " + text); }

}  // namespace Filigree
