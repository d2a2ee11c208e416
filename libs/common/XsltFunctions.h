// The XSLT engine's extension functions and the EXSLT function sets are
// global in the engine, and its start-up installs them for the process's
// life. They belong to stylesheets while they run, not to every XPath
// evaluation (a SignatureLocation, a transform's expression): Withdraw()
// after the start-up, and a WhileRunning object around each transformation.
// Header only: the signature library and the application each keep their
// count; both run stylesheets on the thread that owns the request.
#pragma once

#include <mutex>

#include <xalanc/Include/XalanMemoryManagement.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTCommon.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTDateTime.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTDynamic.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTMath.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTSet.hpp>
#include <xalanc/XalanEXSLT/XalanEXSLTString.hpp>
#include <xalanc/XalanExtensions/XalanExtensions.hpp>

namespace XsltFunctions {

inline void Set(bool installed)
{
    namespace xa = xalanc;
    using Step = void (*)(xa::MemoryManager&);
    struct Functions {
        Step install, uninstall;
    };
    static const Functions sets[] = {
        {&xa::XalanExtensionsInstaller::installGlobal, &xa::XalanExtensionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTCommonFunctionsInstaller::installGlobal,
         &xa::XalanEXSLTCommonFunctionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTDateTimeFunctionsInstaller::installGlobal,
         &xa::XalanEXSLTDateTimeFunctionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTDynamicFunctionsInstaller::installGlobal,
         &xa::XalanEXSLTDynamicFunctionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTMathFunctionsInstaller::installGlobal, &xa::XalanEXSLTMathFunctionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTSetFunctionsInstaller::installGlobal, &xa::XalanEXSLTSetFunctionsInstaller::uninstallGlobal},
        {&xa::XalanEXSLTStringFunctionsInstaller::installGlobal,
         &xa::XalanEXSLTStringFunctionsInstaller::uninstallGlobal},
    };
    xa::MemoryManager& manager = xa::XalanMemMgrs::getDefaultXercesMemMgr();
    for (const Functions& set : sets)
        (installed ? set.install : set.uninstall)(manager);
}

// Transformations under way; guarded by Lock().
inline std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}
inline int& Runs()
{
    static int runs = 0;
    return runs;
}

inline void Withdraw()
{
    std::lock_guard<std::mutex> lock(Lock());
    if (Runs() == 0)
        Set(false);
}

// Installs the functions for the first of overlapping transformations and
// takes them away after the last.
class WhileRunning {
public:
    WhileRunning()
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (Runs()++ == 0)
            Set(true);
    }
    ~WhileRunning()
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (--Runs() == 0)
            Set(false);
    }
    WhileRunning(const WhileRunning&) = delete;
    WhileRunning& operator=(const WhileRunning&) = delete;
};

}  // namespace XsltFunctions
