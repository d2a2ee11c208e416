// The secure viewer's large dependencies live outside the program, in
// lib/tessera/ beside the program's bin/ folder: the web view is a module
// loaded when a viewer first opens (ViewerWebModule.h), the PDF renderer a
// program of its own started for each PDF part (ViewerPdfModule.h). The
// program starts and idles without them.
#pragma once

#include <string>

namespace secureviewer {

// The modules' folder, relative to the folder of the running program (bin/
// as installed and in the build tree; the tests' and benchmarks' folders of
// the build tree are siblings of bin/).
inline constexpr const char* kViewerModuleFolder = "../lib/tessera";

// The absolute path of the module (or helper program) file name, from the
// folder of /proc/self/exe; empty when that cannot be read.
std::string ViewerModulePath(const std::string& name);

// Loads the module at path (absolute only: never a search through the
// library path) on the first call and returns its symbol; later calls for
// the same path reuse it. Modules stay loaded for the life of the process.
// Null, with error set to why, when it cannot be loaded. GUI thread only.
void* LoadViewerModuleSymbol(const std::string& path, const char* symbol, std::string& error);

}  // namespace secureviewer
