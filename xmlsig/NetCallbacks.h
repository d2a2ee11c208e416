// The host's five network callbacks, kept in process-wide slots.
#pragma once

#include "xmlsig/filigree.h"

namespace Filigree {

struct NetCallbacks {
    XMLDSIG2_NetFuncInit init = nullptr;
    XMLDSIG2_NetFuncFree free = nullptr;
    XMLDSIG2_NetFuncWebCall webCall = nullptr;
    XMLDSIG2_NetFuncGetBuffer getBuffer = nullptr;
    XMLDSIG2_NetFuncGetContentType getContentType = nullptr;

    // Downloads go through the host only when all five are installed.
    bool Complete() const { return init && free && webCall && getBuffer && getContentType; }
};

NetCallbacks& HostNetCallbacks();

}  // namespace Filigree
