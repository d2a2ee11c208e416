// The full identity link: the issuer's stylesheet and its transformation.
#include "securityLayer/infobox/IdentityLinkResponse.h"

#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/XsltTransform.h"

namespace Quillon {

bool LoadIdentityLinkStylesheet(const std::string& folder, const std::string& issuerTemplate, std::string& text)
{
    text.clear();
    // The file name is the IssuerTemplate's last path segment; names that
    // would leave the folder are never looked up.
    const size_t slash = issuerTemplate.rfind('/');
    const std::string name = slash == std::string::npos ? issuerTemplate : issuerTemplate.substr(slash + 1);
    if (!name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos)
        text = ReadFileToString(JoinPath(folder, name));
    if (!text.empty())
        return true;
    // Code from the network runs only when it came over a verified connection.
    if (!IsHttpsUrl(issuerTemplate) || !DownloadAsUtf8(issuerTemplate, text)) {
        Logger::getHandle()->Error("error loading xslt template from web");
        text.clear();
        return false;
    }
    if (text.empty()) {
        Logger::getHandle()->Error("error loading xslt template from file/web");
        return false;
    }
    return true;
}

bool InfoboxReadResponseIdentityLink::DoIdentityLinkResponse(std::string& out)
{
    out.clear();
    Logger::getHandle()->Message("InfoboxReadResponseIdentityLink::DoIdentityLinkResponse");
    std::string stylesheet;
    if (!LoadIdentityLinkStylesheet(stylesheetFolder, issuerTemplate, stylesheet))
        return false;
    std::string result;
    if (!XsltTransform(result, compressedXml, stylesheet) || result.empty()) {
        Logger::getHandle()->Error("error in persb xslt");
        return false;
    }
    if (wbPk.size() > 1)
        result = StrReplaceAll(result, ns::BASEID_TYPE, XmlEscape(domainIdentifier));
    out = result;
    return true;
}

}  // namespace Quillon
