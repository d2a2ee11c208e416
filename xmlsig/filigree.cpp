// filigree: library start-up and shut-down, log hooks, the host's network
// callbacks.
#define FILIGREE_BUILDING 1
#include "xmlsig/filigree.h"

#include <openssl/crypto.h>
#include <unicode/locid.h>
#include <unicode/uclean.h>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "libs/common/XsltFunctions.h"
#include "libs/logging/LibLogging.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/NetCallbacks.h"

namespace {

// Which toolkits XMLDSIG2_Initialize started and XMLDSIG2_Deinitialize must stop.
struct ToolkitFlags {
    // Each flag is set only after its toolkit started, so XMLDSIG2_Deinitialize stops exactly what
    // a full or partial start left running.
    bool xml = false;
    bool xslt = false;
    bool xmlSecurity = false;
};
ToolkitFlags g_toolkits;

}  // namespace

using namespace Filigree;

extern "C" {

// Starts the toolkits in dependency order: crypto and the ICU default locale, then Xerces, Xalan
// and XPath, then XML Security. A failure returns -1 at once without stopping what already
// started, leaving that to XMLDSIG2_Deinitialize.
int XMLDSIG2_Initialize()
{
    LogDebug("InitAndTerminate::Initialize()");
    // Loads OpenSSL's error strings and registers all ciphers and digests before any toolkit that
    // uses them starts.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    (void)icu::Locale::getDefault();

    try {
        xercesc::XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException&) {
        LogError("XML toolkit initialization error");
        return -1;
    } catch (...) {
        LogError("XML toolkit initialization error");
        return -1;
    }
    g_toolkits.xml = true;

    try {
        // Withdraw must follow initialize, which installs the extension functions that Withdraw
        // removes.
        xalanc::XalanTransformer::initialize();
        // The extension functions it installs belong to stylesheets while
        // they run, not to every XPath evaluation.
        XsltFunctions::Withdraw();
    } catch (...) {
        LogError("XSLT toolkit initialization error");
        return -1;
    }
    try {
        xalanc::XPathEvaluator::initialize();
    } catch (...) {
        LogError("XPATH toolkit initialization error");
        return -1;
    }
    // One flag covers both Xalan steps, so it is set only when the transformer and the XPath
    // evaluator have both started.
    g_toolkits.xslt = true;

    try {
        XSECPlatformUtils::Initialise();
    } catch (...) {
        LogError("XML Security toolkit initialization error");
        return -1;
    }
    g_toolkits.xmlSecurity = true;
    return 0;
}

// Stops the toolkits in the reverse order of their start. A shutdown that throws is logged and its
// flag is cleared anyway, so a second call does not repeat it, and the result is 0 in every case.
int XMLDSIG2_Deinitialize()
{
    LogDebug("InitAndTerminate::Terminate()");
    if (g_toolkits.xmlSecurity) {
        try {
            XSECPlatformUtils::Terminate();
        } catch (...) {
            LogError("XML Security toolkit toolkit error");
        }
        g_toolkits.xmlSecurity = false;
    }
    if (g_toolkits.xslt) {
        try {
            xalanc::XalanTransformer::terminate();
            // ICU is released after Xalan's own cleanup, and the process-wide u_cleanup below runs
            // only once every toolkit that may use ICU has stopped.
            xalanc::XalanTransformer::ICUCleanUp();
            xalanc::XPathEvaluator::terminate();
        } catch (...) {
            LogError("Unerwarteter Fehler bei Terminate Xalan");
        }
        g_toolkits.xslt = false;
    }
    if (g_toolkits.xml) {
        try {
            xercesc::XMLPlatformUtils::Terminate();
        } catch (const xercesc::XMLException&) {
            LogError("XML toolkit initialization error");
        } catch (...) {
            LogError("Unerwarteter Fehler bei Terminate Xerces");
        }
        g_toolkits.xml = false;
    }
    u_cleanup();
    // Replaces the hooks with a default-constructed LogHooks, so the host's callbacks are no
    // longer called.
    Hooks() = LogHooks{};
    // The library's own log (its private copy of the logging library).
    Logger::getHandle()->Destroy();
    return 0;
}

// Stores the pointers as given; message also becomes the performance hook, and a later call
// replaces all four.
int XMLDSIG2_InitLoggingWithCallbacks(XMLDSIG2_LogCallback error, XMLDSIG2_LogCallback message,
                                      XMLDSIG2_LogCallback debug)
{
    LogHooks& hooks = Hooks();
    hooks.error = error;
    hooks.message = message;
    hooks.performance = message;
    hooks.debug = debug;
    return 0;
}

// Writes the slot of the shared host callback table and returns its argument, not the previous
// value.
XMLDSIG2_NetFuncInit XMLDSIG2_SetExternal_NetFuncInit(XMLDSIG2_NetFuncInit f)
{
    HostNetCallbacks().init = f;
    return f;
}

XMLDSIG2_NetFuncFree XMLDSIG2_SetExternal_NetFuncFree(XMLDSIG2_NetFuncFree f)
{
    HostNetCallbacks().free = f;
    return f;
}

XMLDSIG2_NetFuncWebCall XMLDSIG2_SetExternal_NetFuncWebCall(XMLDSIG2_NetFuncWebCall f)
{
    HostNetCallbacks().webCall = f;
    return f;
}

XMLDSIG2_NetFuncGetBuffer XMLDSIG2_SetExternal_NetFuncGetBuffer(XMLDSIG2_NetFuncGetBuffer f)
{
    HostNetCallbacks().getBuffer = f;
    return f;
}

XMLDSIG2_NetFuncGetContentType XMLDSIG2_SetExternal_NetFuncGetContentType(XMLDSIG2_NetFuncGetContentType f)
{
    HostNetCallbacks().getContentType = f;
    return f;
}

}  // extern "C"
