// ClientVersion: the installed card middleware's version, four numbers read
// from the value "Version" of the middleware's machine-wide registry key.
// Sent as the "CalyxClient" header and tested by the PIN activation.
#pragma once

#include <string>

#include "libs/common/Constants.h"

namespace Quillon {

// The card middleware's registry key (machine hive) and its values.
using ::CALYX_CLIENT_KEY;
inline constexpr const char* CALYX_CLIENT_VERSION_VALUE = "Version";

struct ClientVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    int revision = 0;

    // Sets all four numbers to 0, then reads "Version" from the machine
    // hive; when it holds four dot-separated numbers they are stored. No
    // failure is reported: absent or malformed values leave 0.0.0.0.
    void Read();

    // The parsing step of Read on its own: true and the four numbers when
    // the text begins with four dot-separated decimal numbers ("%d.%d.%d.%d"),
    // else false and all four 0.
    bool Parse(const std::string& text);

    // "major.minor.build.revision", as the "CalyxClient" header carries it.
    std::string ToString() const;
};

}  // namespace Quillon
