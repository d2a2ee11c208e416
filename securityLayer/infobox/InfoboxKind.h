// The infobox an InfoboxIdentifier names.
#pragma once

#include <string>

#include "libs/common/StringHelpers.h"

namespace Quillon {

enum InfoboxKind {
    INFOBOX_OTHER = 0,
    INFOBOX_IDENTITY_LINK = 1,
    INFOBOX_COMPRESSED_IDENTITY_LINK = 2,
    INFOBOX_CERTIFICATES = 3,
    INFOBOX_MANDATES = 4,
    INFOBOX_CARD_CHANNEL = 5,
    INFOBOX_SV_PERSONENDATEN = 6,
    INFOBOX_QUILLON_PROPERTIES = 7,
};

// The kind of an identifier, compared ignoring case and not trimmed; 0 for
// any other text.
inline int InfoboxKindOf(const std::string& identifier)
{
    static const char* const names[] = {"IdentityLink", "CompressedIdentityLink", "Certificates", "Mandates",
                                        "CardChannel", "SV-Personendaten", "QuillonProperties"};
    for (int i = 0; i < 7; ++i)
        if (StrCompareNoCase(identifier, names[i]) == 0)
            return i + 1;
    return INFOBOX_OTHER;
}

}  // namespace Quillon
