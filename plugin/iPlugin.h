// The interfaces between a launcher and its plug-ins, shared by both sides.
//
// A plug-in module exports three plain functions (PluginExports below).
// LoadPlugin and LoadPlugin2 hand out the module's one plug-in object (the
// same object from both); ReleasePlugin is called last. The object belongs to
// the module for the life of the process: a launcher never deletes it and
// does not unload the module before it ends. All calls come from one thread.
//
// Menu entries (plug_GetEntry) have three forms:
//   <group>|Status:<label>{<word>}   a check-mark entry: plug_GetStatus(<label>) is 1 or 0
//   <group>|<label>{<word>}          an ordinary entry
//   <group>|--sep--                  a separator
// Choosing an entry passes its <word> to plug_DoCommand.
#pragma once

class iPlugin {
public:
    virtual ~iPlugin() = default;
    // The number of menu entries.
    virtual int plug_GetCount() = 0;
    // The entry's text, owned by the plug-in and valid for the life of the
    // process; the index is clamped to the entries.
    virtual const char* plug_GetEntry(int index) = 0;
    // Runs the command word of a chosen entry; its result.
    virtual int plug_DoCommand(const char* command) = 0;
    // 1 when the check mark of the labelled entry is set, else 0.
    virtual int plug_GetStatus(const char* label) = 0;
};

class iPlugin2 : public iPlugin {
public:
    // Called when the launcher starts and when it ends.
    virtual int start() = 0;
    virtual int stop() = 0;
};

// The module's exports.
extern "C" {
typedef iPlugin2* (*LoadPluginFunction)();
typedef void (*ReleasePluginFunction)();
}
