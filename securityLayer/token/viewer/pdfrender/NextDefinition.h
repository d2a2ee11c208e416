// The render program defines some of the drawing library's functions itself
// (DrawingFaults.cpp, DrawnText.cpp), so that they take the library's place
// for every caller; each hands the call on to the library's own definition,
// found past the program's with RTLD_NEXT.
#pragma once

#include <dlfcn.h>  // platform-wall: allow (the drawing library's own functions are reached past these definitions with RTLD_NEXT)

namespace pdfrender {

// Sets function to the next definition of name after the program's own;
// false when there is none.
template <typename F>
bool FindNextDefinition(F& function, const char* name)
{
    function = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    return function != nullptr;
}

}  // namespace pdfrender
