/*
 * Holds the card middleware's version as four numbers read from a machine-hive registry value.
 * Read resets the numbers, fetches the text and hands it to Parse, which fills them only on
 * success. ToString formats them back for output.
 */
#include "securityLayer/token/ClientVersion.h"

#include <cstdio>

#include "platform/Registry.h"

namespace Quillon {

namespace {

// Reads an optionally signed decimal number as "%d" does (leading blanks
// skipped); false when no digit follows.
bool ReadInt(const std::string& text, size_t& pos, int& value)
{
    // Skips the same blanks as isspace in the C locale, as "%d" would.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                 text[pos] == '\r' || text[pos] == '\f' || text[pos] == '\v'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return false;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits after the value reaches one billion are consumed but ignored. For example,
        // "99999999999" stops at 9999999999 and is clamped to 2147483647 below.
        if (v < 1000000000LL)
            v = v * 10 + (text[pos] - '0');
        ++pos;
    }
    if (v > 2147483647LL)
        v = 2147483647LL;
    // Negation happens after clamping, so the lowest result is -2147483647.
    value = static_cast<int>(negative ? -v : v);
    return true;
}

}  // namespace

bool ClientVersion::Parse(const std::string& text)
{
    // Members are zeroed first, so every early false leaves 0.0.0.0.
    major = minor = build = revision = 0;
    int numbers[4] = {0, 0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        if (!ReadInt(text, pos, numbers[i]))
            return false;
    }
    major = numbers[0];
    minor = numbers[1];
    build = numbers[2];
    revision = numbers[3];
    return true;
}

void ClientVersion::Read()
{
    major = minor = build = revision = 0;
    auto machine = platform::Registry::Machine();
    if (!machine)
        return;
    std::optional<std::string> text = machine->ReadText(CALYX_CLIENT_KEY, CALYX_CLIENT_VERSION_VALUE);
    if (!text)
        return;
    // Only the first 2047 characters are parsed.
    if (text->size() > 2047)
        text->resize(2047);
    Parse(*text);
}

std::string ClientVersion::ToString() const
{
    char buffer[64];
    // Four ints take at most 44 characters plus three dots, so 64 bytes never truncate.
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, build, revision);
    return buffer;
}

}  // namespace Quillon
