// The plug-in object: the launcher menu for tessera ("Velmora" group), its
// commands and check marks, and starting and stopping tessera with the
// launcher. One object per process (see Exports.cpp), created on the first
// LoadPlugin/LoadPlugin2 and never destroyed.
#pragma once

#include <string>
#include <vector>

#include "plugin/iPlugin.h"

class MyPlug : public iPlugin2 {
public:
    // Builds the menu from the "DisableFunctions_" values as they are now.
    MyPlug();

    int plug_GetCount() override;
    // The clamped entry; "" while there are no entries.
    const char* plug_GetEntry(int index) override;
    int plug_DoCommand(const char* command) override;
    int plug_GetStatus(const char* label) override;
    int start() override;
    int stop() override;

private:
    void AddCheckEntry(const char* label, const char* word);
    void AddEntry(const char* label, const char* word);
    void AddSeparator();

    std::string group_;
    std::vector<std::string> entries_;
};
