/*
 * Reads and changes what the launcher menu shows. Settings come from the machine and user registry
 * hives, autostart is a desktop entry file under the user's config folder, and running programs
 * are found by name among the user's own processes. startProg resolves a file name against
 * InstallDir and starts it detached. StopProgram signals the main program found through its pid
 * file, polls through the replaceable stopPause, then kills what remains. The desktop-entry
 * helpers write a quoted, escaped Exec line and read its first argument back by reversing those
 * steps.
 */
#include "plugin/ProgramControl.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/OwnProcesses.h"
#include "platform/PidFile.h"
#include "platform/Registry.h"
#include "platform/DebugChannel.h"

namespace plugin {

namespace {

const char kProductKey[] = "SOFTWARE\\Wow6432Node\\Quillon GmbH\\Velmora";
const char kUserProductKey[] = "SOFTWARE\\Quillon GmbH\\Velmora";
const char kAutoUpdateValue[] = "autoUpdate";
// Text values are read into a buffer of this many bytes; a longer one cannot
// be read and counts as missing.
const size_t kValueBuffer = 260;

// 20 polls 500 ms apart give a program 10 s to end before it is killed.
constexpr int kStopPolls = 20;
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
// Each killed process is waited for at most this long, in 5 ms steps, before the next one is
// signalled.
constexpr auto kKillWait = std::chrono::milliseconds(100);

void RealStopPause(std::chrono::milliseconds length)
{
    std::this_thread::sleep_for(length);
}

// Held as a function pointer so that tests can swap the pause through SetStopPause; only
// StopProgram calls it.
StopPause stopPause = RealStopPause;

void Trace(const std::string& line)
{
    platform::DebugChannelWrite(line);
}

std::string ReadTextValue(platform::RegistryHive& hive, const char* key, const char* name)
{
    const auto text = hive.ReadText(key, name);
    if (!text || text->size() >= kValueBuffer)
        return {};
    return *text;
}

bool DwordSet(platform::RegistryHive& hive, const std::string& name)
{
    const auto value = hive.ReadDword(kProductKey, name);
    return value && *value != 0;
}

// The path of a program of the installation.
std::string ProgramPath(const std::string& fileName)
{
    const std::string dir = GetInstallDir();
    // Example: InstallDir "/opt/app/" and "Wendral" give "/opt/app/bin/Wendral"; without
    // InstallDir the bare name is returned and later looked up in PATH.
    return dir.empty() ? fileName : dir + "bin/" + fileName;
}

// The process that owns the main window of that title: tessera, when its pid
// file names a live process of the user running it. 0 when there is none.
pid_t FindMainWindow(const std::string& title)
{
    // Only the main window title is known here; any other title yields 0, and StopProgram then
    // goes straight to polling.
    if (title != kMainWindowTitle)
        return 0;
    const pid_t pid = ReadPidFile();
    // Checking both name and owner keeps a stale pid file from sending the signal to an unrelated
    // process.
    return platform::IsOwnProcessNamed(pid, kMainProgram) ? pid : 0;
}

// Quoting of one argument of an Exec line, then the string escapes of a
// desktop entry's values.
std::string QuoteExecArgument(const std::string& argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        // First the Exec quoting: a backslash before each of the four reserved characters, and %
        // doubled, all inside double quotes. Example: a%b"c becomes "a%%b\"c".
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the value escapes, which double every backslash again, so the example ends as
    // "a%%b\\"c".
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string UnescapeValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The first argument of an Exec value (after the string escapes).
std::string FirstExecArgument(const std::string& exec)
{
    std::string argument;
    size_t i = exec.find_first_not_of(' ');
    if (i == std::string::npos)
        return {};
    if (exec[i] == '"') {
        // Inside quotes a backslash takes the next character literally; the argument ends at the
        // closing quote or at the end of the text.
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            argument += exec[i];
        }
    } else {
        for (; i < exec.size() && exec[i] != ' '; ++i)
            argument += exec[i];
    }
    std::string out;
    // Undoes the %% doubling, the last reverse step of QuoteExecArgument.
    for (size_t k = 0; k < argument.size(); ++k) {
        out += argument[k];
        if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%')
            ++k;
    }
    return out;
}

}  // namespace

std::string GetInstallDir()
{
    std::string dir = ReadTextValue(*platform::Registry::Machine(), kProductKey, "InstallDir");
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

bool IsFunctionDisabled(const std::string& valueName)
{
    // The machine hive is read first; the user hive can only add a flag and can never clear one
    // the machine hive sets.
    return DwordSet(*platform::Registry::Machine(), valueName) || DwordSet(*platform::Registry::User(), valueName);
}

bool startProg(const std::string& fileName)
{
    Trace("startProg");
    Trace(fileName);
    const std::string path = ProgramPath(fileName);
    if (path.size() < 4)
        return false;
    return ShellExecuteProgram(path);
}

bool ShellExecuteProgram(const std::string& path)
{
    // A name without a slash is looked up in the search path first, and an empty result means
    // nothing is started.
    if (path.find('/') == std::string::npos) {
        const std::string found = platform::FindInSearchPath(path);
        return !found.empty() && platform::StartDetached(found);
    }
    return platform::StartDetached(path);
}

bool IsProcessRunning(const std::string& fileName)
{
    return !platform::FindOwnProcesses(fileName).empty();
}

bool KillProcessesByName(const std::string& fileName)
{
    bool listed = false;
    const auto pids = platform::FindOwnProcesses(fileName, &listed);
    // False when the process list could not be read, which is kept apart from finding no matching
    // process.
    if (!listed)
        return false;
    bool killed = false;
    for (const pid_t pid : pids) {
        if (!platform::SendStopSignal(pid, platform::StopSignal::Kill))
            continue;
        killed = true;
        const auto deadline = std::chrono::steady_clock::now() + kKillWait;
        while (platform::IsOwnProcessNamed(pid, fileName) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return killed;
}

bool StopProgram(const std::string& windowTitle, const std::string& fileName)
{
    // The polite request is a terminate signal. Its result is not checked, because the polls that
    // follow decide what happens next.
    if (const pid_t window = FindMainWindow(windowTitle))
        platform::SendStopSignal(window, platform::StopSignal::Terminate);
    for (int i = 0; i < kStopPolls && IsProcessRunning(fileName); ++i)
        stopPause(kStopPollInterval);
    if (IsProcessRunning(fileName))
        KillProcessesByName(fileName);
    return !IsProcessRunning(fileName);
}

void SetStopPause(StopPause pause)
{
    stopPause = pause ? pause : RealStopPause;
}

bool stopSecurityLayer()
{
    Trace("stopSecurityLayer");
    return StopProgram(kMainWindowTitle, kMainProgram);
}

std::string AutoStartFilePath()
{
    const std::string config = platform::XdgConfigHome();
    return config.empty() ? std::string() : config + "/autostart/tessera.desktop";
}

std::string AutoStartEntryText(const std::string& programPath)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=tessera\n"
           "Exec=" + QuoteExecArgument(programPath) + "\n";
}

std::string AutoStartProgramPath(const std::string& entryText)
{
    // Only keys inside the [Desktop Entry] group count; any other group header turns reading off
    // until that header appears again.
    bool inEntry = false;
    size_t start = 0;
    while (start < entryText.size()) {
        size_t end = entryText.find('\n', start);
        if (end == std::string::npos)
            end = entryText.size();
        std::string line = entryText.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        // Spaces before "=" are ignored, so "Exec =" matches, and the first Exec line wins.
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if (key != "Exec")
            continue;
        return FirstExecArgument(UnescapeValue(line.substr(equals + 1)));
    }
    return {};
}

bool isAutoStartUp()
{
    Trace("isAutoStartUp");
    const std::string path = AutoStartFilePath();
    std::string text;
    if (path.empty() || !platform::IsRegularFile(path) || !platform::ReadWholeFile(path, text))
        return false;
    return AutoStartProgramPath(text).size() > 4;
}

bool isAutoUpdate()
{
    Trace("isAutoUpdate");
    const auto text = platform::Registry::User()->ReadText(kUserProductKey, kAutoUpdateValue);
    // A missing value, a too-long one or one shorter than 2 characters all count as on. Only a
    // value starting with "no" in any case turns it off, so "NO" and "nonsense" are off, while
    // "Yes" and "n" are on.
    if (!text || text->size() >= kValueBuffer || text->size() < 2)
        return true;
    return !(((*text)[0] == 'N' || (*text)[0] == 'n') && ((*text)[1] == 'O' || (*text)[1] == 'o'));
}

void ToggleAutoStartup()
{
    if (isAutoStartUp()) {
        Trace("DisableAutoStartup");
        platform::RemoveFile(AutoStartFilePath());
        return;
    }
    const std::string program = ProgramPath(kMainProgram);
    if (program.size() <= 3)
        return;
    Trace("EnableAutoStartup");
    const std::string path = AutoStartFilePath();
    if (path.empty())
        return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    platform::ReplaceFileAtomically(path, AutoStartEntryText(program));
}

void ToggleAutoUpdate()
{
    auto user = platform::Registry::User();
    const bool on = isAutoUpdate();
    Trace(on ? "DisableAutoUpdate" : "EnableAutoUpdate");
    // The value goes only into an existing key: a write would create it.
    if (!user->KeyExists(kUserProductKey))
        return;
    // Writes the opposite of the current reading: on becomes "No", off becomes "Yes".
    user->WriteText(kUserProductKey, kAutoUpdateValue, on ? "No" : "Yes");
}

}  // namespace plugin
