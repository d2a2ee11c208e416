/*
 * Reads the card middleware's version from the machine-hive registry value into four numbers and
 * formats them back. Read zeroes them, then parses the value's text with ParseVersion in exact
 * syntax.
 */
#include "securityLayer/token/binding/ClientVersion.h"

#include <cstdio>

#include "libs/common/Version.h"
#include "platform/Registry.h"

namespace Quillon {

bool ClientVersion::Parse(const std::string& text)
{
    long numbers[4];
    // ParseVersion with VersionSyntax::Exact decides whether the text is accepted, and its verdict
    // is returned unchanged.
    const bool ok = ParseVersion(text, numbers, VersionSyntax::Exact);
    major = static_cast<int>(numbers[0]);
    minor = static_cast<int>(numbers[1]);
    build = static_cast<int>(numbers[2]);
    revision = static_cast<int>(numbers[3]);
    return ok;
}

void ClientVersion::Read()
{
    // Zeroed first, so a missing hive, key or value leaves 0.0.0.0.
    major = minor = build = revision = 0;
    auto machine = platform::Registry::Machine();
    if (!machine)
        return;
    std::optional<std::string> text = machine->ReadText(CALYX_CLIENT_KEY, CALYX_CLIENT_VERSION_VALUE);
    if (!text)
        return;
    // Only the first 2047 characters are passed to Parse.
    if (text->size() > 2047)
        text->resize(2047);
    Parse(*text);
}

std::string ClientVersion::ToString() const
{
    char buffer[64];
    // Four ints and three dots need at most 47 characters, so 64 bytes never truncate.
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, build, revision);
    return buffer;
}

}  // namespace Quillon
