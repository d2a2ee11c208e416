// Starting and stopping tessera and its companion programs, and the two
// per-user settings the launcher menu switches (autostart, automatic updates).
//
// Nothing here keeps state: every call reads the registry hives, the
// autostart file and the process list afresh. Programs are named by the file
// name below <InstallDir>/bin ("tessera", "Wendral", ...).
//
// Where things are:
//   InstallDir      machine hive, SOFTWARE\Wow6432Node\Quillon GmbH\Velmora, "InstallDir"
//   function flags  the same key in the machine hive, then in the user hive
//   autostart       ${XDG_CONFIG_HOME:-~/.config}/autostart/tessera.desktop
//   automatic update  user hive, SOFTWARE\Quillon GmbH\Velmora, "autoUpdate" ("Yes"/"No")
// Trace lines go to the system log at debug priority.
#pragma once

#include <chrono>
#include <string>

namespace plugin {

inline constexpr const char* kMainProgram = "tessera";
inline constexpr const char* kMainWindowTitle = "tessera";

// InstallDir with a "/" appended when it does not end in one; "" when the
// key or value is missing, empty, not text or too long (260 bytes or more).
std::string GetInstallDir();
// A non-zero dword of that name in the machine key, else in the user key.
bool IsFunctionDisabled(const std::string& valueName);

// Starts <InstallDir>bin/<fileName>; without an InstallDir the bare name from
// the absolute folders of PATH. False when nothing was started.
bool startProg(const std::string& fileName);
// Starts the program file at path (a bare name: from PATH's absolute
// folders), detached; true when it was executed.
bool ShellExecuteProgram(const std::string& path);

// Whether a process of the user runs the program file of that name.
bool IsProcessRunning(const std::string& fileName);
// Kills every process of the user of that name; true when one was killed.
bool KillProcessesByName(const std::string& fileName);
// Asks the program's main window to close, waits up to 10 s, then kills
// what still runs; true when no process of that name runs at the end.
bool StopProgram(const std::string& windowTitle, const std::string& fileName);
// The pause between two looks at a program asked to stop (20 looks, 500 ms
// apart, before the kill). Tests put their own here to count the looks;
// nullptr puts the real pause back.
using StopPause = void (*)(std::chrono::milliseconds);
void SetStopPause(StopPause pause);
bool stopSecurityLayer();

// The autostart file's path.
std::string AutoStartFilePath();
bool isAutoStartUp();
bool isAutoUpdate();
// The menu's two switches.
void ToggleAutoStartup();
void ToggleAutoUpdate();

// Desktop-entry text of an autostart entry for the program at path, and the
// program path read back from such a text ("" when there is none).
std::string AutoStartEntryText(const std::string& programPath);
std::string AutoStartProgramPath(const std::string& entryText);

}  // namespace plugin
