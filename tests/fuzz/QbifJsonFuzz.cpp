// The remote session's reading of a command server's answer: the JSON reader
// with its depth limit, the commands built from it, the next client message
// with their results, and the log form of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "securityLayer/remote/QBIF.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    QBIF session(nullptr);
    session.sessionId = "fuzz";
    session.ParseResponse(text);
    const std::string message = session.BuildClientMessage(0);
    // The message written is itself an answer's kind of JSON.
    QBIF again(nullptr);
    again.ParseResponse(message);
    QBIF::RedactForLog(text);
    return 0;
}
