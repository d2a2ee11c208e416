// tessera-launcher: a launcher without a GUI that loads a plug-in module and
// drives its menu, in place of the outside launcher that loads plug_tessera.
//
//   tessera-launcher [--module PATH] [--v1] [--manual] [COMMAND...]
//
// The module (default: <program folder>/../lib/plug_tessera.so) is loaded by
// path and its object taken from LoadPlugin2 (--v1: LoadPlugin). Like the
// outside launcher it then calls start(), and at the end stop() and
// ReleasePlugin(); --manual leaves start and stop to the commands.
//
// Commands come from the arguments, one per argument, or, without any, one
// per line of standard input; the end of the commands or SIGTERM/SIGINT ends
// the launcher. Each command prints one line "<command>: <result>"; list
// prints one line per entry after its count.
//   list             count and entries; check-mark entries with [x] or [ ]
//   entry <index>    plug_GetEntry(index)
//   status <label>   plug_GetStatus(label)
//   do <word>        plug_DoCommand(word)
//   start, stop      start(), stop()
//   same-object      1 when LoadPlugin and LoadPlugin2 give the same object
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/KnownFolders.h"
#include "platform/TerminationInput.h"
#include "plugin/iPlugin.h"

namespace {

struct Plugin {
    platform::DynamicLibrary library;
    LoadPluginFunction load = nullptr;
    LoadPluginFunction load2 = nullptr;
    ReleasePluginFunction release = nullptr;
    iPlugin2* object = nullptr;
};

std::string StatusLabel(const std::string& entry)
{
    static const std::string marker = "|Status:";
    const size_t at = entry.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t begin = at + marker.size();
    const size_t brace = entry.find('{', begin);
    return entry.substr(begin, brace == std::string::npos ? std::string::npos : brace - begin);
}

bool ParseIndex(const std::string& text, int& index)
{
    try {
        size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < -2147483647L - 1 || value > 2147483647L)
            return false;
        index = static_cast<int>(value);
        return true;
    } catch (...) {
        return false;
    }
}

void Print(const std::string& line)
{
    std::cout << line << std::endl;
}

// Runs one command; false when it is not a command of the launcher.
bool RunCommand(Plugin& plugin, const std::string& line)
{
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    iPlugin2& object = *plugin.object;
    if (verb == "list" && argument.empty()) {
        const int count = object.plug_GetCount();
        Print("list: " + std::to_string(count));
        for (int i = 0; i < count; ++i) {
            const std::string entry = object.plug_GetEntry(i);
            const std::string label = StatusLabel(entry);
            std::string mark = "   ";
            if (!label.empty())
                mark = object.plug_GetStatus(label.c_str()) == 1 ? "[x]" : "[ ]";
            Print(std::to_string(i) + " " + mark + " " + entry);
        }
        return true;
    }
    int index = 0;
    if (verb == "entry" && ParseIndex(argument, index)) {
        Print(line + ": " + object.plug_GetEntry(index));
        return true;
    }
    if (verb == "status" && blank != std::string::npos) {
        Print(line + ": " + std::to_string(object.plug_GetStatus(argument.c_str())));
        return true;
    }
    if (verb == "do" && blank != std::string::npos) {
        Print(line + ": " + std::to_string(object.plug_DoCommand(argument.c_str())));
        return true;
    }
    if (verb == "start" && argument.empty()) {
        Print(line + ": " + std::to_string(object.start()));
        return true;
    }
    if (verb == "stop" && argument.empty()) {
        Print(line + ": " + std::to_string(object.stop()));
        return true;
    }
    if (verb == "same-object" && argument.empty()) {
        const bool same = plugin.load && plugin.load2 && plugin.load() == plugin.load2();
        Print(line + ": " + (same ? "1" : "0"));
        return true;
    }
    return false;
}

int Usage()
{
    std::cerr << "usage: tessera-launcher [--module PATH] [--v1] [--manual] [COMMAND...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string modulePath = platform::ProgramDir() + "/../lib/plug_tessera.so";
    bool useFirstInterface = false;
    bool manual = false;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--module" && i + 1 < argc)
            modulePath = argv[++i];
        else if (argument == "--v1")
            useFirstInterface = true;
        else if (argument == "--manual")
            manual = true;
        else if (argument == "--")
            commands.insert(commands.end(), argv + i + 1, argv + argc), i = argc;
        else if (argument.rfind("--", 0) == 0)
            return Usage();
        else
            commands.push_back(argument);
    }

    // Termination signals wait until the running call has returned.
    platform::TerminationInput input;

    Plugin plugin;
    if (!plugin.library.Load(modulePath)) {
        std::cerr << "tessera-launcher: cannot load " << modulePath << ": " << plugin.library.Error() << "\n";
        return 1;
    }
    plugin.load = plugin.library.FunctionPointer<LoadPluginFunction>("LoadPlugin");
    plugin.load2 = plugin.library.FunctionPointer<LoadPluginFunction>("LoadPlugin2");
    plugin.release = plugin.library.FunctionPointer<ReleasePluginFunction>("ReleasePlugin");
    LoadPluginFunction loader = useFirstInterface ? plugin.load : plugin.load2;
    if (!loader || !plugin.release) {
        std::cerr << "tessera-launcher: " << modulePath << " is not a launcher plug-in\n";
        return 1;
    }
    plugin.object = loader();
    if (!plugin.object) {
        std::cerr << "tessera-launcher: the plug-in gave no object\n";
        return 1;
    }

    if (!manual)
        Print("start: " + std::to_string(plugin.object->start()));

    int exitCode = 0;
    auto run = [&](const std::string& line) {
        if (line.empty())
            return;
        if (!RunCommand(plugin, line)) {
            std::cerr << "tessera-launcher: unknown command: " << line << "\n";
            Print(line + ": unknown command");
            exitCode = 3;
        }
    };
    if (!commands.empty()) {
        for (const std::string& command : commands) {
            if (input.Terminated())
                break;
            run(command);
        }
    } else {
        std::string line;
        while (input.Next(line) == platform::TerminationInput::Event::Line)
            run(line);
    }

    if (!manual)
        Print("stop: " + std::to_string(plugin.object->stop()));
    plugin.release();
    // The module stays loaded until the process ends.
    plugin.library.KeepLoaded();
    return exitCode;
}
