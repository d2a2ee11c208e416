#include "xmlsig/Canonicalizer.h"

#include <cstring>

#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECXPathNodeList.hpp>
#include <xercesc/util/XMLException.hpp>

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

bool CanonicalizeNode(DOMNode* start, bool exclusive, bool comments, std::vector<unsigned char>& out,
                      DOMDocument* document, const NodeSelection* selection, const std::string& prefixList)
{
    LogDebug(std::string("C14N exclusive=") + (exclusive ? "true" : "false") +
             "; with comments=" + (comments ? "true" : "false"));
    if (!document) {
        LogError("c14n, doc pointer is NULL");
        return false;
    }
    try {
        std::unique_ptr<XSECC14n20010315> c14n;
        if (selection || !start || start == document)
            c14n = std::make_unique<XSECC14n20010315>(document);
        else
            c14n = std::make_unique<XSECC14n20010315>(document, start);
        c14n->setUseNamespaceStack(true);
        c14n->setCommentsProcessing(comments);
        if (exclusive) {
            if (prefixList.empty()) {
                c14n->setExclusive();
            } else {
                std::vector<char> list(prefixList.begin(), prefixList.end());
                list.push_back('\0');
                c14n->setExclusive(list.data());
            }
        }
        if (selection) {
            XSECXPathNodeList map(static_cast<unsigned int>(selection->size() + 16));
            for (const DOMNode* node : *selection)
                map.addNode(node);
            c14n->setXPathMap(map);
        }
        unsigned char buffer[5012];
        for (;;) {
            std::memset(buffer, 0, sizeof buffer);
            const XMLSize_t n = c14n->outputBuffer(buffer, 5011);
            if (n == 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        if (DebugEnabled()) {
            LogDebug("after C14N");
            LogDebug(std::string(out.begin(), out.end()));
        }
        return true;
    } catch (const XSECException& e) {
        LogError("error in c14n " + ToUtf8(e.getMsg()));
    } catch (const XMLException& e) {
        LogError("error in c14n " + ToUtf8(e.getMessage()));
    } catch (...) {
        LogError("error in c14n");
    }
    return false;
}

}  // namespace Filigree
