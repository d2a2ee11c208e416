// Log hooks of filigree: every part of the library writes its lines through
// these forwarders into the host's log. An empty hook drops the line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
// Debug line: text, then "Hash 1: " and "Hash 2: " with the hex dumps of both.
void LogDebugHashes(const std::string& text, const std::vector<unsigned char>& first,
                    const std::vector<unsigned char>& second);
// True when a debug hook is installed (callers skip costly debug output otherwise).
bool DebugEnabled();

// Two lower-case hex digits per byte, separated by single blanks ("0a ff");
// the empty text for no bytes.
std::string HexDump(const unsigned char* data, std::size_t length);
std::string HexDump(const std::vector<unsigned char>& data);

// Scoped timer; reports "[PerfCounter] name: 1.2345 msec" to the performance hook.
class PerfCounter {
public:
    PerfCounter(std::string name, bool reportAtDestruction);
    ~PerfCounter();
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;
    // Reports the time elapsed since construction; a label shorter than two
    // characters is replaced by the counter's name.
    void Stop(const std::string& label);

private:
    std::string name_;
    bool report_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace Filigree
