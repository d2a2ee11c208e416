#include "libs/common/KnownDoctypes.h"

#include <algorithm>
#include <iterator>

namespace {

const char* const KNOWN_DOCTYPE_IDS[] = {
    "-//W3C//DTD HTML 4.01//EN",
    "-//W3C//DTD HTML 4.01 Transitional//EN",
    "-//W3C//DTD HTML 4.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.0 Strict//EN",
    "-//W3C//DTD XHTML 1.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.1//EN",
    "http://www.w3.org/TR/html4/strict.dtd",
    "http://www.w3.org/TR/html4/loose.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd",
    "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd",
};

}  // namespace

bool IsKnownDoctypeId(const std::string& id)
{
    return id.empty() || std::find(std::begin(KNOWN_DOCTYPE_IDS), std::end(KNOWN_DOCTYPE_IDS), id) !=
                             std::end(KNOWN_DOCTYPE_IDS);
}

bool IsKnownDoctype(const std::string& name, const std::string& publicId, const std::string& systemId)
{
    return name == "html" && IsKnownDoctypeId(publicId) && IsKnownDoctypeId(systemId);
}
