/*
 * Builds the launcher menu once, in the constructor, as strings made of group, translated label
 * and command word, and answers the launcher's calls from that list. plug_GetStatus maps the three
 * check-mark labels to live queries in ProgramControl. plug_DoCommand maps each word either to one
 * of its switches or, through kProgramCommands, to a program file to start. start and stop tie the
 * main program to the launcher's own start and end unless a flag turns that off.
 */
#include "plugin/MyPlug.h"

#include <cstring>

#include <wx/translation.h>

#include "platform/DebugChannel.h"
#include "plugin/ProgramControl.h"

namespace {

const char kRunningLabel[] = "aktivieren/deaktivieren";
const char kAutoStartLabel[] = "AutoStart";
const char kAutoUpdateLabel[] = "AutoUpdate";

// Command words that start a program of the installation, and its file.
struct ProgramCommand {
    const char* word;
    const char* program;
};
const ProgramCommand kProgramCommands[] = {
    {"startWendral", "Wendral"}, {"startObrinet", "Obrinet"}, {"startPallisk", "Pallisk"},
    {"startInfobox", "Tormaine"}, {"startSignXML", "Haverlo"}, {"startUpdate", "Strenvik"},
    {"showVersion", "Lumaret"},
};

std::string Translated(const char* text)
{
    return wxGetTranslation(wxString::FromUTF8(text)).utf8_string();
}

void Trace(const std::string& line)
{
    platform::DebugChannelWrite(line);
}

std::string Text(const char* text)
{
    return text ? text : "";
}

}  // namespace

MyPlug::MyPlug() : group_(Translated("Velmora"))
{
    // With this flag set the constructor returns before adding anything, so entries_ stays empty
    // and plug_GetEntry hands out "".
    if (plugin::IsFunctionDisabled("DisableFunctions_BKUMenu"))
        return;
    // Read once because it hides both the AutoUpdate check mark and the Update entry.
    const bool noUpdate = plugin::IsFunctionDisabled("DisableFunctions_Update");
    AddCheckEntry(kRunningLabel, "doSecurityLayer");
    if (!plugin::IsFunctionDisabled("DisableFunctions_Autostart"))
        AddCheckEntry(kAutoStartLabel, "doStartup");
    if (!noUpdate)
        AddCheckEntry(kAutoUpdateLabel, "doAutoUpdate");
    AddSeparator();
    if (!plugin::IsFunctionDisabled("DisableFunctions_Pallisk"))
        AddEntry("Einstellungen", "startPallisk");
    if (!plugin::IsFunctionDisabled("DisableFunctions_Wendral"))
        AddEntry("Zugriffseinstellungen", "startWendral");
    if (!plugin::IsFunctionDisabled("DisableFunctions_Obrinet"))
        AddEntry("Zertifikatsspeicher", "startObrinet");
    if (!noUpdate)
        AddEntry("Update", "startUpdate");
    AddSeparator();
    AddEntry("Version", "showVersion");
}

void MyPlug::AddCheckEntry(const char* label, const char* word)
{
    // Example: label "AutoStart" and word "doStartup" give group_ + "|Status:AutoStart{doStartup}"
    // when the translation leaves the label unchanged.
    entries_.push_back(group_ + "|Status:" + Translated(label) + "{" + word + "}");
}

void MyPlug::AddEntry(const char* label, const char* word)
{
    entries_.push_back(group_ + "|" + Translated(label) + "{" + word + "}");
}

void MyPlug::AddSeparator()
{
    entries_.push_back(group_ + "|--sep--");
}

int MyPlug::plug_GetCount()
{
    return static_cast<int>(entries_.size());
}

const char* MyPlug::plug_GetEntry(int index)
{
    if (entries_.empty())
        return "";
    if (index < 0)
        index = 0;
    // Out-of-range indexes clamp to the ends: with 10 entries, -3 gives entry 0 and 12 gives entry
    // 9.
    if (index >= plug_GetCount())
        index = plug_GetCount() - 1;
    return entries_[static_cast<size_t>(index)].c_str();
}

int MyPlug::plug_GetStatus(const char* label)
{
    const std::string text = Text(label);
    Trace("plug_GetStatus");
    Trace(text);
    if (text == kRunningLabel)
        return plugin::IsProcessRunning(plugin::kMainProgram) ? 1 : 0;
    if (text == kAutoStartLabel)
        return plugin::isAutoStartUp() ? 1 : 0;
    if (text == kAutoUpdateLabel)
        return plugin::isAutoUpdate() ? 1 : 0;
    return 0;
}

int MyPlug::plug_DoCommand(const char* command)
{
    const std::string word = Text(command);
    Trace("plug_DoCommand");
    Trace(word);
    if (word == "doSecurityLayer") {
        // Works as a toggle: a running main program is stopped, otherwise it is started, with 1 on
        // success.
        if (plug_GetStatus(kRunningLabel) == 1)
            return plugin::stopSecurityLayer() ? 1 : 0;
        return plugin::startProg(plugin::kMainProgram) ? 1 : 0;
    }
    if (word == "doStartup") {
        plugin::ToggleAutoStartup();
        return 0;
    }
    if (word == "doAutoUpdate") {
        plugin::ToggleAutoUpdate();
        return 0;
    }
    // A word matched nowhere, including an empty or null command, returns 0.
    for (const auto& command : kProgramCommands)
        if (word == command.word)
            return plugin::startProg(command.program) ? 1 : 0;
    return 0;
}

int MyPlug::start()
{
    Trace("start");
    // start and stop each return 0 without acting when their flag is set or the main program is
    // already in the state they would bring about.
    if (plugin::IsFunctionDisabled("DisableFunctions_StartWithLauncher") ||
        plugin::IsProcessRunning(plugin::kMainProgram))
        return 0;
    return plugin::startProg(plugin::kMainProgram) ? 1 : 0;
}

int MyPlug::stop()
{
    Trace("stop");
    if (plugin::IsFunctionDisabled("DisableFunctions_StopWithLauncher") ||
        !plugin::IsProcessRunning(plugin::kMainProgram))
        return 0;
    return plugin::stopSecurityLayer() ? 1 : 0;
}
