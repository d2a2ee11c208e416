// The module's three exports (the only symbols it exports, see
// plug_tessera.map).
#include "plugin/MyPlug.h"

namespace {

// The one object, made on first use and kept until the process ends.
MyPlug* ThePlug()
{
    static MyPlug* const plug = new MyPlug;
    return plug;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) iPlugin2* LoadPlugin()
{
    return ThePlug();
}

__attribute__((visibility("default"))) iPlugin2* LoadPlugin2()
{
    return ThePlug();
}

__attribute__((visibility("default"))) void ReleasePlugin()
{
}

}
