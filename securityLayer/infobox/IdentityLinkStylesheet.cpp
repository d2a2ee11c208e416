// The full identity link: the issuer's stylesheet and its transformation.
#include "securityLayer/infobox/IdentityLinkResponse.h"

#include "libs/logging/LibLogging.h"

namespace Quillon {

bool LoadIdentityLinkStylesheet(const std::string&, const std::string&, std::string& text)
{
    text.clear();
    Logger::getHandle()->Error("error loading xslt template from file/web");
    return false;
}

bool InfoboxReadResponseIdentityLink::DoIdentityLinkResponse(std::string& out)
{
    out.clear();
    return false;
}

}  // namespace Quillon
