/*
 * Sends the library's log lines to callbacks the host installs in one function-local static
 * LogHooks. Each Log function picks one hook, and Forward drops the line when that hook is null.
 * The context overloads join context and text with a single blank. PerfCounter takes a
 * steady-clock time when it is built, and Stop reports the elapsed milliseconds to the performance
 * hook.
 */
#include "xmlsig/FiligreeLog.h"

#include <cstdio>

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
bool DebugEnabled() { return Hooks().debug != nullptr; }

void LogDebugHashes(const std::string& text, const std::vector<unsigned char>& first,
                    const std::vector<unsigned char>& second)
{
    // Returning early means neither hex dump is built when no debug hook is installed.
    if (!Hooks().debug)
        return;
    Forward(Hooks().debug, text + "\nHash 1: " + HexDump(first) + "\nHash 2: " + HexDump(second));
}

std::string HexDump(const unsigned char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (!data || length == 0)
        return out;
    // Each byte needs at most three characters: two digits and a separator. For example, bytes
    // 0x0a 0xff give "0a ff", which is 5 characters.
    out.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i)
            out += ' ';
        // The high nibble is written first, so 0x0a becomes "0a".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string HexDump(const std::vector<unsigned char>& data) { return HexDump(data.data(), data.size()); }

PerfCounter::PerfCounter(std::string name, bool reportAtDestruction)
    : name_(std::move(name)), report_(reportAtDestruction), start_(std::chrono::steady_clock::now())
{
}

PerfCounter::~PerfCounter()
{
    // An empty label makes Stop report under the counter's own name.
    if (report_)
        Stop("");
}

void PerfCounter::Stop(const std::string& label)
{
    // For example, a label of "" or "x" reports under name_, while "parse" reports under "parse".
    const std::string& name = label.size() < 2 ? name_ : label;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    char buffer[64];
    // The time is printed with four decimals, so 1.23456 ms becomes "1.2346".
    std::snprintf(buffer, sizeof buffer, "%.4f", ms);
    Forward(Hooks().performance, "[PerfCounter] " + name + ": " + buffer + " msec");
}

}  // namespace Filigree
