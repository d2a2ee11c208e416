/*
 * Returns one function-local static NetCallbacks shared by every caller, with all slots empty at
 * first.
 */
#include "xmlsig/NetCallbacks.h"

namespace Filigree {

NetCallbacks& HostNetCallbacks()
{
    static NetCallbacks callbacks;
    return callbacks;
}

}  // namespace Filigree
