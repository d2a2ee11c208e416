// The launcher plug-in through tessera-launcher, with the test's own registry
// hives, installation trees of program doubles (tests/plugin/double.cpp) and
// autostart folder. Oracles: desktop-file-validate for the autostart entry,
// nm and readelf for the module's exports and libraries, the doubles' marker
// files and /proc for what was started, signalled and killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plugin/ProgramControl.h"
#include "tests/support/Deadline.h"

// Environment() starts from the test process's own variables, read through this, and then
// overrides the ones that the launcher and the doubles look at.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The build tree, given as a macro when this test is compiled; the launcher, the plug-in module
// and the program double are all taken from below it.
const std::string kBuild = TESSERA_BUILD_DIR;
const std::string kLauncher = kBuild + "/bin/tessera-launcher";
const std::string kModule = kBuild + "/lib/plug_tessera.so";
const std::string kDouble = kBuild + "/tests/plugin_double";
// The command word of the running toggle. Tests send "status " plus this word, and the launcher
// echoes the whole command before its answer, so Result() must be asked with exactly the same
// text.
const std::string kRunning = "aktivieren/deaktivieren";

// The full menu as "list" prints it when nothing is disabled, in menu order. Each entry is
// "<menu>|<label>{<command word>}" or a separator. MenuFollowsTheDisableValues builds its
// expectations by dropping entries whose braces hold a disabled word, so the order here is also
// the expected order.
const std::vector<std::string> kFullMenu = {
    "Velmora|Status:aktivieren/deaktivieren{doSecurityLayer}",
    "Velmora|Status:AutoStart{doStartup}",
    "Velmora|Status:AutoUpdate{doAutoUpdate}",
    "Velmora|--sep--",
    "Velmora|Einstellungen{startPallisk}",
    "Velmora|Zugriffseinstellungen{startWendral}",
    "Velmora|Zertifikatsspeicher{startObrinet}",
    "Velmora|Update{startUpdate}",
    "Velmora|--sep--",
    "Velmora|Version{showVersion}",
};

// A file that cannot be opened gives an empty string rather than an error. Alive() relies on this:
// the stat text of a vanished process is empty, so no ")" is found.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folders are created first, so hives and pid files can be written where no folder
// exists yet. An existing file is truncated and replaced whole.
void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// REGEDIT4 data of a text and a dword value.
std::string Text(const std::string& text)
{
    // A backslash or a double quote gets a backslash in front, as REGEDIT4 text data needs. For
    // example, a\b"c becomes "a\\b\"c" with the surrounding quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The dword form with eight lowercase hex digits, e.g. 1 gives dword:00000001. AutoUpdateSwitch...
// searches the rewritten hive for exactly this form.
std::string Dword(unsigned value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "dword:%08x", value);
    return buffer;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// A whole hive file holding the one key under the given root, with the values in the given order.
// Names are written without escaping, and the data must already be formatted by Text or Dword.
// Each call replaces the file, so the values of an earlier call are gone.
std::string Hive(const char* root, const Values& values)
{
    std::string text = std::string("REGEDIT4\n\n[") + root + "\\SOFTWARE\\Quillon GmbH\\Velmora]\n";
    for (const auto& [name, data] : values)
        text += "\"" + name + "\"=" + data + "\n";
    return text;
}

// A live process (not a zombie).
bool Alive(pid_t pid)
{
    // Signal 0 only checks that the pid exists and can be signalled. A zombie still passes that
    // check, so its state letter is read from /proc as well.
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ")" and one blank, because the command name in parentheses
    // may itself hold ")" or blanks. In "12 (a) b) Z 1", paren + 2 points at the Z.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Forwards to the shared helper. The result tells whether done became true before the timeout, and
// the tests use it that way in their expectations.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout)
{
    return testsupport::WaitUntil(done, timeout);
}

// What one launcher run left behind: the exit code (128 plus the signal number when it was
// killed), its standard output split into lines, its standard error whole, and how long it took.
struct LaunchResult {
    int code = -1;
    std::vector<std::string> lines;
    std::string err;
    double seconds = 0;

    // The (last) result printed for a command ("<command>: <result>");
    // "<none>" when absent.
    std::string Result(const std::string& command) const
    {
        // A later line replaces an earlier one, so a command given twice (a status before and
        // after a switch) is judged by its last answer.
        std::string result = "<none>";
        for (const auto& line : lines)
            if (line.rfind(command + ": ", 0) == 0)
                result = line.substr(command.size() + 2);
        return result;
    }
    // The entries follow the "list: " line as "<index> <mark> <entry>", where the mark is three
    // characters. substr(blank + 5) skips the blank, the mark and the next blank; in "0 [ ]
    // A|b{c}", blank is 1 and the entry starts at 6.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> entries;
        bool inList = false;
        for (const auto& line : lines) {
            if (line.rfind("list: ", 0) == 0) {
                inList = true;
                continue;
            }
            const size_t blank = line.find(' ');
            // The scan ends at the first line with no blank or with ": ", which is the next
            // command's answer. Any line printed before the "list: " header also ends the scan, so
            // entries are only found when list is the first command that prints.
            if (!inList || blank == std::string::npos || line.find(": ") != std::string::npos)
                break;
            entries.push_back(line.substr(blank + 5));
        }
        return entries;
    }
    // The three-character mark of the entry with this index. "2 [x] ..." gives "[x]", and the
    // result is empty when no line starts with "<index> ".
    std::string Mark(size_t index) const
    {
        for (const auto& line : lines)
            if (line.rfind(std::to_string(index) + " ", 0) == 0)
                return line.substr(line.find(' ') + 1, 3);
        return "";
    }
    // Everything the run printed, standard output lines first and then standard error, for failure
    // messages.
    std::string All() const
    {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all + err;
    }
};

// One double's marker file: its name, its pid, the folder it recorded, and then words for what
// happened to it. Each word "TERM" counts one SIGTERM the double saw.
struct Marker {
    pid_t pid = 0;
    std::string folder;
    int terms = 0;
};

class PluginTest : public ::testing::Test {
protected:
    // Every path lies under root, so TearDown can remove all of it at once.
    fs::path root, install, markers, home, config, runtime;

    void SetUp() override
    {
        char pattern[] = "/tmp/plugin-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // mkdtemp creates the folder with mode 0700. It is widened so that a double run as another
        // user (uid 65534) can reach its copy below root.
        chmod(root.c_str(), 0755);
        install = root / "install";
        fs::create_directories(install / "bin");
        markers = root / "markers";
        fs::create_directories(markers);
        // World-writable, so a double running as another user can still write its marker here.
        chmod(markers.c_str(), 0777);
        home = root / "home";
        config = home / ".config";
        runtime = root / "run";
        fs::create_directories(config);
        fs::create_directories(runtime);
        // The runtime folder is kept private to the user, as an XDG runtime folder is; the pid
        // file is written below it.
        chmod(runtime.c_str(), 0700);
        // The machine hive always names the test's installation folder, so programs are found in
        // install/bin. The user hive starts with the key but no values.
        SetMachine({{"InstallDir", Text(install.string())}});
        SetUser({});
    }

    void TearDown() override
    {
        // Kills every double that wrote a marker and still lives. This includes doubles the
        // launcher started, which are not in children_.
        for (const auto& entry : fs::directory_iterator(markers)) {
            std::istringstream text(ReadFile(entry.path()));
            std::string name;
            pid_t pid = 0;
            if (text >> name >> pid && Alive(pid))
                kill(pid, SIGKILL);
        }
        // Programs still starting when the test ended have no marker yet:
        // every program run from the test's folder ends with it.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // A program that is still starting when the test ends has no marker yet. Any process
            // whose executable lies under root is therefore killed too. Entries whose exe link
            // cannot be read, such as other users' processes or non-numeric names, are skipped
            // through the error code.
            std::error_code error;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            if (!error && pid > 0 && exe.rfind(root.string() + "/", 0) == 0)
                kill(pid, SIGKILL);
        }
        // children_ holds the test's own forks. Killing each one and then waiting for it reaps it,
        // so no zombie outlives the test.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(root, ignored);
    }

    // The hives reach the launcher through TESSERA_MACHINE_HIVE and TESSERA_USER_HIVE. The pid
    // file and the autostart entry lie below runtime and config, which Environment() passes as
    // XDG_RUNTIME_DIR and XDG_CONFIG_HOME.
    fs::path MachineHive() const { return root / "etc" / "registry.reg"; }
    fs::path UserHive() const { return config / "Quillon GmbH" / "registry.reg"; }
    fs::path PidFile() const { return runtime / "tessera" / "tessera.pid"; }
    fs::path AutoStartFile() const { return config / "autostart" / "tessera.desktop"; }
    void SetMachine(const Values& values) { WriteFile(MachineHive(), Hive("HKEY_LOCAL_MACHINE", values)); }
    void SetUser(const Values& values) { WriteFile(UserHive(), Hive("HKEY_CURRENT_USER", values)); }
    // The pid file's folder gets mode 0700, like the runtime folder above it.
    void WritePidFile(const std::string& text)
    {
        fs::create_directories(PidFile().parent_path());
        chmod(PidFile().parent_path().c_str(), 0700);
        WriteFile(PidFile(), text);
    }

    // A copy of the double as dir/name, with flags for when the plug-in starts it.
    fs::path InstallDouble(const std::string& name, const std::string& flags = "", fs::path dir = {})
    {
        // By default the double goes to install/bin, the folder that the machine hive's InstallDir
        // leads to.
        if (dir.empty())
            dir = install / "bin";
        fs::create_directories(dir);
        const fs::path path = dir / name;
        fs::copy_file(kDouble, path, fs::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        // The .flags file is written only when flags are given. A flags file from an earlier
        // install at the same path stays in place.
        if (!flags.empty())
            WriteFile(path.string() + ".flags", flags);
        return path;
    }

    std::vector<std::string> Environment() const
    {
        // A map keeps each name once, so the overrides below replace inherited values. The
        // resulting list is sorted by name.
        std::map<std::string, std::string> values;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos)
                values[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // path_ can be changed by a test before Launch, as
        // WithoutInstallDirOnlyAbsoluteSearchPathFoldersCount does.
        values["PATH"] = path_;
        values["HOME"] = home.string();
        values["XDG_CONFIG_HOME"] = config.string();
        values["XDG_STATE_HOME"] = (home / ".local" / "state").string();
        values["XDG_RUNTIME_DIR"] = runtime.string();
        values["TESSERA_MACHINE_HIVE"] = MachineHive().string();
        values["TESSERA_USER_HIVE"] = UserHive().string();
        values["TESSERA_DOUBLE_MARKERS"] = markers.string();
        std::vector<std::string> out;
        for (const auto& [name, value] : values)
            out.push_back(name + "=" + value);
        return out;
    }

    // Starts a program with the test's environment; stdin from fd (or /dev/null).
    pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd = {}, int stdinFd = -1,
                const fs::path& out = {}, const fs::path& err = {})
    {
        // The environment and argument arrays are built before fork, so the child only calls
        // chdir, open, dup2, execve and _exit.
        const std::vector<std::string> env = Environment();
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            // dup2 does not copy close-on-exec. A pipe end made with O_CLOEXEC therefore stays
            // open as the program's input while the original descriptor closes at exec.
            const int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            if (!out.empty())
                dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            if (!err.empty())
                dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            // execve does not search PATH, so args[0] must be a full path; Launch passes
            // kLauncher.
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // A double started by the test itself (as another user when uid is given).
    pid_t StartDouble(const fs::path& path, const std::vector<std::string>& flags, int uid = -1)
    {
        // With a uid, setpriv sets the real and effective user and group and clears supplementary
        // groups. It then executes the double in the same process, so the pid and the marker's
        // name still match.
        std::vector<std::string> argv;
        if (uid >= 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--clear-groups"};
        argv.push_back(path.string());
        argv.insert(argv.end(), flags.begin(), flags.end());
        const pid_t pid = Spawn(argv);
        // The pid is recorded so that TearDown kills and reaps it.
        children_.push_back(pid);
        const std::string name = path.filename().string();
        // Each double announces itself with a file named "<name>.<pid>" in the markers folder.
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(markers / (name + "." + std::to_string(pid))); }, 10s))
            << "the double " << path << " did not start";
        return pid;
    }

    LaunchResult Launch(std::vector<std::string> args, const fs::path& cwd = {}, std::chrono::seconds timeout = 60s)
    {
        // The launcher's path and the module come first; the caller's options and commands follow.
        args.insert(args.begin(), {kLauncher, "--module", kModule});
        const fs::path out = root / "launcher.out", err = root / "launcher.err";
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = Spawn(args, cwd, -1, out, err);
        LaunchResult run;
        int status = 0;
        // Polls with WNOHANG until the launcher ends. On a timeout it is killed and reaped before
        // the failure is reported, so no launcher outlives the test.
        const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the launcher did not end within " << timeout.count() << " s";
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // For example, a launcher killed by SIGKILL gets code 137.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::istringstream text(ReadFile(out));
        for (std::string line; std::getline(text, line);)
            run.lines.push_back(line);
        run.err = ReadFile(err);
        return run;
    }

    // Only files named "<name>.<part without a dot>" count. For "tessera", "tessera.4711" matches,
    // but "Tessera.4711" and "tessera.4711.x" do not.
    std::vector<Marker> MarkersOf(const std::string& name) const
    {
        std::vector<Marker> found;
        for (const auto& entry : fs::directory_iterator(markers)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(name + ".", 0) != 0 || file.find('.', name.size() + 1) != std::string::npos)
                continue;
            std::istringstream text(ReadFile(entry.path()));
            Marker m;
            std::string got;
            text >> got >> m.pid >> m.folder;
            for (std::string word; text >> word;)
                m.terms += word == "TERM";
            found.push_back(m);
        }
        return found;
    }
    void ClearMarkers()
    {
        for (const auto& entry : fs::directory_iterator(markers))
            fs::remove(entry.path());
    }
    size_t MarkerCount() const
    {
        // Counts every file in the folder, whatever its name, so it catches any program that was
        // started.
        return static_cast<size_t>(std::distance(fs::directory_iterator(markers), fs::directory_iterator()));
    }
    bool WaitForMarker(const std::string& name)
    {
        return WaitUntil([&] { return !MarkersOf(name).empty(); }, 10s);
    }

    // The search path given to started programs. A test may replace it before Launch.
    std::string path_ = "/usr/local/bin:/usr/bin:/bin";
    std::vector<pid_t> children_;
};

// ---- exports ---------------------------------------------------------------

TEST_F(PluginTest, ModuleExportsExactlyThreeFunctionsAndLinksOnlyTheToolkitBase)
{
    // nm lists the dynamic symbols the module defines; the third word of each line is the name.
    FILE* nm = popen(("nm -D --defined-only " + kModule).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream words(line);
        std::string address, kind, name;
        words >> address >> kind >> name;
        names.push_back(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    std::sort(names.begin(), names.end());
    // After sorting, exactly these three names may remain; any other exported symbol fails the
    // test.
    EXPECT_EQ(names, (std::vector<std::string>{"LoadPlugin", "LoadPlugin2", "ReleasePlugin"}));

    // The NEEDED entries must include the wxWidgets base library, and no GTK or "_core" library.
    FILE* elf = popen(("readelf -d " + kModule).c_str(), "r");
    ASSERT_NE(elf, nullptr);
    std::string needed;
    while (fgets(line, sizeof line, elf))
        if (std::string(line).find("(NEEDED)") != std::string::npos)
            needed += line;
    pclose(elf);
    EXPECT_NE(needed.find("libwx_baseu-"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("gtk"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("_core"), std::string::npos) << needed;

    // The launcher must answer "1" to same-object. With --v1, the list is still the full menu.
    const LaunchResult run = Launch({"--manual", "same-object"});
    EXPECT_EQ(run.Result("same-object"), "1") << run.All();
    const LaunchResult first = Launch({"--manual", "--v1", "list"});
    EXPECT_EQ(first.Entries(), kFullMenu) << first.All();
}

// ---- menu ------------------------------------------------------------------

struct MenuCase {
    const char* name;
    Values machine;
    Values user;
    std::vector<std::string> missing;  // command words without an entry; "*" for none at all
};

TEST_F(PluginTest, MenuFollowsTheDisableValues)
{
    // A dword of 1 disables a function, and 0 does not.
    const std::string on = Dword(1), off = Dword(0);
    // Per the cases, BKUMenu removes the whole menu, and StartWithLauncher removes no entry. Only
    // dword values disable, so a text "1" or a 1 MB text does not. A user value of 1 wins over a
    // machine value of 0.
    const std::vector<MenuCase> cases = {
        {"none", {}, {}, {}},
        {"Autostart", {{"DisableFunctions_Autostart", on}}, {}, {"doStartup"}},
        {"Update", {{"DisableFunctions_Update", on}}, {}, {"doAutoUpdate", "startUpdate"}},
        {"Pallisk", {{"DisableFunctions_Pallisk", on}}, {}, {"startPallisk"}},
        {"Wendral", {{"DisableFunctions_Wendral", on}}, {}, {"startWendral"}},
        {"Obrinet", {{"DisableFunctions_Obrinet", on}}, {}, {"startObrinet"}},
        {"BKUMenu", {{"DisableFunctions_BKUMenu", on}}, {}, {"*"}},
        {"StartWithLauncher", {{"DisableFunctions_StartWithLauncher", on}}, {}, {}},
        {"BKUMenu with the others",
         {{"DisableFunctions_BKUMenu", on}, {"DisableFunctions_Update", on}, {"DisableFunctions_Wendral", on}},
         {{"DisableFunctions_Autostart", on}},
         {"*"}},
        {"machine 0, user 1", {{"DisableFunctions_Obrinet", off}}, {{"DisableFunctions_Obrinet", on}}, {"startObrinet"}},
        {"user only", {}, {{"DisableFunctions_Pallisk", on}}, {"startPallisk"}},
        {"zero everywhere", {{"DisableFunctions_Update", off}}, {{"DisableFunctions_Update", off}}, {}},
        {"text instead of dword", {{"DisableFunctions_Update", Text("1")}}, {}, {}},
        {"1 MB text", {{"DisableFunctions_Update", Text(std::string(1 << 20, '1'))}}, {}, {}},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        Values machine = c.machine;
        // InstallDir is appended again each time because SetMachine replaces the whole hive.
        machine.push_back({"InstallDir", Text(install.string())});
        SetMachine(machine);
        SetUser(c.user);
        std::vector<std::string> expected;
        // The expected list is the full menu without the entries whose command word is listed. "*"
        // leaves it empty.
        if (c.missing != std::vector<std::string>{"*"})
            for (const auto& entry : kFullMenu) {
                bool drop = false;
                for (const auto& word : c.missing)
                    drop |= entry.find("{" + word + "}") != std::string::npos;
                if (!drop)
                    expected.push_back(entry);
            }
        // Out-of-range indices are clamped: -5 and 0 give the first entry and 99 gives the last.
        // With no entries, each answer is an empty text.
        const LaunchResult run = Launch({"--manual", "list", "entry -5", "entry 99", "entry 0"});
        EXPECT_EQ(run.code, 0) << run.All();
        EXPECT_EQ(run.Result("list"), std::to_string(expected.size())) << run.All();
        EXPECT_EQ(run.Entries(), expected) << run.All();
        EXPECT_EQ(run.Result("entry -5"), expected.empty() ? "" : expected.front());
        EXPECT_EQ(run.Result("entry 99"), expected.empty() ? "" : expected.back());
        EXPECT_EQ(run.Result("entry 0"), expected.empty() ? "" : expected.front());
    }
}

// Default setup: no pid file, no autostart entry and no autoUpdate value in the user hive.
TEST_F(PluginTest, ListShowsTheCheckMarks)
{
    const LaunchResult run = Launch({"--manual", "list"});
    ASSERT_EQ(run.Entries(), kFullMenu) << run.All();
    EXPECT_EQ(run.Mark(0), "[ ]");  // tessera does not run
    EXPECT_EQ(run.Mark(1), "[ ]");  // no autostart file
    EXPECT_EQ(run.Mark(2), "[x]");  // no autoUpdate value: updates on
    EXPECT_EQ(run.Mark(3), "   ");
}

// ---- commands --------------------------------------------------------------

TEST_F(PluginTest, ProgramCommandsStartTheirDoubles)
{
    // Command word and the double that command starts. Each double is installed in install/bin and
    // must record that folder.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"startWendral", "Wendral"}, {"startObrinet", "Obrinet"}, {"startPallisk", "Pallisk"},
        {"startInfobox", "Tormaine"}, {"startSignXML", "Haverlo"}, {"startUpdate", "Strenvik"},
        {"showVersion", "Lumaret"},
    };
    std::vector<std::string> args = {"--manual"};
    for (const auto& [word, program] : commands) {
        InstallDouble(program);
        args.push_back("do " + word);
    }
    const LaunchResult run = Launch(args);
    for (const auto& [word, program] : commands) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run.Result("do " + word), "1") << run.All();
        ASSERT_TRUE(WaitForMarker(program));
        const auto started = MarkersOf(program);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(fs::path(started[0].folder), install / "bin");
    }
    // Exactly one marker per command, so no command started a second program.
    EXPECT_EQ(MarkerCount(), commands.size());
}

TEST_F(PluginTest, OtherWordsStartNothing)
{
    // Every double is installed, including tessera, so a wrongly accepted word would leave a
    // marker behind.
    for (const char* program : {"Wendral", "Obrinet", "Pallisk", "Tormaine", "Haverlo", "Strenvik", "Lumaret", "tessera"})
        InstallDouble(program);
    // Case variants, a trailing blank, a near miss, and a program's own name; "do " with an empty
    // word follows.
    const std::vector<std::string> words = {"DoStartup", "startwendral", "StartWendral", "startWendral ", "bogus",
                                            "doSecurityLayer2", "Wendral"};
    std::vector<std::string> args = {"--manual"};
    for (const auto& word : words)
        args.push_back("do " + word);
    args.push_back("do ");
    const LaunchResult run = Launch(args);
    for (const auto& word : words)
        EXPECT_EQ(run.Result("do " + word), "0") << word << "\n" << run.All();
    EXPECT_EQ(run.Result("do "), "0") << run.All();
    // Waits 200 ms expecting nothing to appear. WaitUntil must run out of time here.
    EXPECT_FALSE(WaitUntil([&] { return MarkerCount() > 0; }, 200ms));
    EXPECT_EQ(MarkerCount(), 0u);
    EXPECT_FALSE(fs::exists(AutoStartFile()));
}

TEST_F(PluginTest, InstallDirForms)
{
    // Only Wendral is installed, so startObrinet finds no program and answers 0.
    InstallDouble("Wendral");
    // A missing companion.
    {
        const LaunchResult run = Launch({"--manual", "do startObrinet"});
        EXPECT_EQ(run.Result("do startObrinet"), "0") << run.All();
    }
    // With a trailing "/".
    SetMachine({{"InstallDir", Text(install.string() + "/")}});
    {
        const LaunchResult run = Launch({"--manual", "do startWendral"});
        EXPECT_EQ(run.Result("do startWendral"), "1") << run.All();
        ASSERT_TRUE(WaitForMarker("Wendral"));
        EXPECT_EQ(fs::path(MarkersOf("Wendral")[0].folder), install / "bin");
    }
    // An InstallDir naming a file.
    ClearMarkers();
    // An InstallDir that names a file starts nothing. The running toggle and start answer 0 too,
    // yet the launcher still exits with 0.
    SetMachine({{"InstallDir", Text((install / "bin" / "Wendral").string())}});
    {
        const LaunchResult run = Launch({"--manual", "do startWendral", "start", "do doSecurityLayer"});
        EXPECT_EQ(run.code, 0) << run.All();
        EXPECT_EQ(run.Result("do startWendral"), "0") << run.All();
        EXPECT_EQ(run.Result("start"), "0") << run.All();
        EXPECT_EQ(run.Result("do doSecurityLayer"), "0") << run.All();
    }
    // InstallDir as a dword, or 1 MB long: no InstallDir.
    for (const std::string& data : {Dword(7), Text(std::string(1 << 20, 'x'))}) {
        SetMachine({{"InstallDir", data}});
        const LaunchResult run = Launch({"--manual", "do startWendral"});
        EXPECT_EQ(run.code, 0) << run.All();
        EXPECT_EQ(run.Result("do startWendral"), "0") << run.All();
    }
    EXPECT_FALSE(WaitUntil([&] { return MarkerCount() > 0; }, 200ms));
    EXPECT_EQ(MarkerCount(), 0u);
}

TEST_F(PluginTest, WithoutInstallDirOnlyAbsoluteSearchPathFoldersCount)
{
    // An empty InstallDir makes the lookup go along the search path.
    SetMachine({{"InstallDir", Text("")}});
    const fs::path cwd = root / "cwd", onPath = root / "onpath";
    // These doubles can only be reached through the relative search-path entries, from the working
    // folder cwd.
    InstallDouble("Wendral", "", cwd);
    InstallDouble("Wendral", "", cwd / "bin");
    // Relative entries (".", "", "bin") come first and are skipped.
    path_ = ".::bin:" + onPath.string() + ":/usr/bin:/bin";
    {
        const LaunchResult run = Launch({"--manual", "do startWendral"}, cwd);
        EXPECT_EQ(run.Result("do startWendral"), "0") << run.All();
    }
    EXPECT_FALSE(WaitUntil([&] { return MarkerCount() > 0; }, 200ms));
    EXPECT_EQ(MarkerCount(), 0u) << "a Wendral of the current folder was started";
    // The same double in an absolute search-path folder is found, and it records onPath.
    InstallDouble("Wendral", "", onPath);
    const LaunchResult run = Launch({"--manual", "do startWendral"}, cwd);
    EXPECT_EQ(run.Result("do startWendral"), "1") << run.All();
    ASSERT_TRUE(WaitForMarker("Wendral"));
    const auto started = MarkersOf("Wendral");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(fs::path(started[0].folder), onPath);
}

// ---- toggles ---------------------------------------------------------------

TEST_F(PluginTest, AutoUpdateTexts)
{
    // Only texts whose first two letters are n and o, in any case, switch updates off, and "no"
    // followed by 300 more characters does not. Every other text, an empty one, and a dword of 0
    // leave updates on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Text("no"), "0"},   {Text("NO"), "0"},  {Text("None"), "0"},   {Text("nope"), "0"},
        {Text("nO"), "0"},   {Text("yes"), "1"}, {Text(""), "1"},       {Text("0"), "1"},
        {Text("n"), "1"},    {Text(" no"), "1"}, {Text("Yes"), "1"},    {Dword(0), "1"},
        {Text(std::string(1 << 20, 'n')), "1"},  {Text("no" + std::string(300, 'x')), "1"},
    };
    for (const auto& [data, expected] : cases) {
        SCOPED_TRACE(data.substr(0, 20));
        SetUser({{"autoUpdate", data}});
        const LaunchResult run = Launch({"--manual", "status AutoUpdate"});
        EXPECT_EQ(run.Result("status AutoUpdate"), expected) << run.All();
    }
    SetUser({});
    // With no autoUpdate value, updates count as on.
    EXPECT_EQ(Launch({"--manual", "status AutoUpdate"}).Result("status AutoUpdate"), "1");
}

TEST_F(PluginTest, AutoUpdateSwitchWritesNoAndYesIntoAnExistingKeyOnly)
{
    // The key exists with another value. The first switch turns updates off and writes "No", the
    // second writes "Yes", and the Logging value survives both rewrites.
    SetUser({{"Logging", Dword(1)}});
    LaunchResult run = Launch({"--manual", "do doAutoUpdate", "status AutoUpdate"});
    EXPECT_EQ(run.Result("do doAutoUpdate"), "0");
    EXPECT_EQ(run.Result("status AutoUpdate"), "0");
    EXPECT_NE(ReadFile(UserHive()).find("\"autoUpdate\"=\"No\""), std::string::npos) << ReadFile(UserHive());
    run = Launch({"--manual", "do doAutoUpdate", "status AutoUpdate"});
    EXPECT_EQ(run.Result("status AutoUpdate"), "1");
    EXPECT_NE(ReadFile(UserHive()).find("\"autoUpdate\"=\"Yes\""), std::string::npos) << ReadFile(UserHive());
    EXPECT_NE(ReadFile(UserHive()).find("\"Logging\"=dword:00000001"), std::string::npos);

    // A hive without the key stays as it is; a missing hive stays missing.
    const std::string other = "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"x\"=\"y\"\n";
    WriteFile(UserHive(), other);
    // The other key has no autoUpdate value, so updates stay on and the file stays byte for byte
    // the same.
    run = Launch({"--manual", "do doAutoUpdate", "status AutoUpdate"});
    EXPECT_EQ(run.Result("status AutoUpdate"), "1");
    EXPECT_EQ(ReadFile(UserHive()), other);
    fs::remove(UserHive());
    Launch({"--manual", "do doAutoUpdate"});
    EXPECT_FALSE(fs::exists(UserHive()));
}

TEST_F(PluginTest, AutoStartSwitchWritesAValidEntryAndRemovesIt)
{
    // Blanks, quotes, "%", "$", "`" and "\" in the installation folder.
    const fs::path odd = root / "Install Dir \"q\" 100% $HOME `x` back\\slash";
    fs::create_directories(odd / "bin");
    SetMachine({{"InstallDir", Text(odd.string())}});
    ASSERT_FALSE(fs::exists(config / "autostart"));

    LaunchResult run = Launch({"--manual", "status AutoStart", "do doStartup", "status AutoStart"});
    EXPECT_EQ(run.Result("status AutoStart"), "1") << run.All();  // after the switch
    EXPECT_EQ(run.Result("do doStartup"), "0");
    ASSERT_TRUE(fs::exists(AutoStartFile()));
    const std::string text = ReadFile(AutoStartFile());
    const std::string expectedExec =
        "Exec=\"" + root.string() + "/Install Dir \\\\\"q\\\\\" 100%% \\\\$HOME \\\\`x\\\\` back\\\\\\\\slash/bin/tessera\"\n";
    EXPECT_NE(text.find(expectedExec), std::string::npos) << text << "\nexpected " << expectedExec;

    // stderr is merged into the pipe. A valid file gives exit status 0 and no text.
    FILE* validate = popen(("desktop-file-validate '" + AutoStartFile().string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(validate, nullptr);
    std::string complaints;
    char line[512];
    while (fgets(line, sizeof line, validate))
        complaints += line;
    EXPECT_EQ(pclose(validate), 0) << complaints;
    EXPECT_EQ(complaints, "") << text;

    run = Launch({"--manual", "do doStartup", "status AutoStart"});
    EXPECT_EQ(run.Result("status AutoStart"), "0") << run.All();
    EXPECT_FALSE(fs::exists(AutoStartFile()));
}

TEST_F(PluginTest, AutoStartCountsExecPathsLongerThanFourCharacters)
{
    // Only the program path, the first word of Exec, counts: without its quotes and with %% taken
    // as one character, it must be longer than four characters. "ab%%c" reads as ab%c, four
    // characters, so 0. "abcd --long-argument" has the four-character path abcd, so 0 as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Exec=abcde\n", "1"}, {"Exec=abcd\n", "0"}, {"Exec=\"abcde\"\n", "1"}, {"Exec=\"ab%%c\"\n", "0"},
        {"Exec=\"a b c\"\n", "1"}, {"Exec=\n", "0"}, {"Name=x\n", "0"}, {"Exec=abcd --long-argument\n", "0"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        WriteFile(AutoStartFile(), "[Desktop Entry]\nType=Application\nName=tessera\n" + line);
        EXPECT_EQ(Launch({"--manual", "status AutoStart"}).Result("status AutoStart"), expected);
    }
    // Off (4 characters) switches on: the file is written anew.
    WriteFile(AutoStartFile(), "[Desktop Entry]\nType=Application\nName=tessera\nExec=abcd\n");
    // A four-character Exec counts as off, so the switch turns autostart on and writes the
    // installation path anew.
    Launch({"--manual", "do doStartup"});
    EXPECT_NE(ReadFile(AutoStartFile()).find(install.string() + "/bin/tessera"), std::string::npos);
}

// ---- start, stop and the process list -------------------------------------

TEST_F(PluginTest, StartAndStopFollowTheRunningState)
{
    // When the launcher starts it, the double writes the pid file and stays until signalled.
    InstallDouble("tessera", "--pidfile --stay");
    LaunchResult run = Launch({"--manual", "status " + kRunning, "start", "status " + kRunning});
    EXPECT_EQ(run.Result("start"), "1") << run.All();
    ASSERT_TRUE(WaitForMarker("tessera"));
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(PidFile()); }, 5s));
    // A second start while one runs answers 0 and adds no second marker.
    run = Launch({"--manual", "status " + kRunning, "start"});
    EXPECT_EQ(run.Result("status " + kRunning), "1") << run.All();
    EXPECT_EQ(run.Result("start"), "0") << run.All();
    EXPECT_EQ(MarkersOf("tessera").size(), 1u);

    // The launcher's own end stops it (one SIGTERM through the pid file).
    run = Launch({"status " + kRunning});
    // Tessera already runs from the run before, so the launcher's own start answers 0.
    EXPECT_EQ(run.Result("start"), "0") << run.All();
    EXPECT_EQ(run.Result("stop"), "1") << run.All();
    const auto stopped = MarkersOf("tessera");
    ASSERT_EQ(stopped.size(), 1u);
    // Exactly one SIGTERM, after which the double is gone.
    EXPECT_EQ(stopped[0].terms, 1);
    EXPECT_FALSE(Alive(stopped[0].pid));

    // Nothing runs: stop does nothing; doSecurityLayer starts it.
    run = Launch({"--manual", "stop", "do doSecurityLayer", "status " + kRunning});
    EXPECT_EQ(run.Result("stop"), "0") << run.All();
    EXPECT_EQ(run.Result("do doSecurityLayer"), "1") << run.All();
    EXPECT_EQ(run.Result("status " + kRunning), "1") << run.All();
}

TEST_F(PluginTest, StartAndStopWithLauncherCanBeDisabled)
{
    InstallDouble("tessera", "--pidfile --stay");
    // With StartWithLauncher disabled, the launcher's own start does nothing, and no double is
    // started.
    SetUser({{"DisableFunctions_StartWithLauncher", Dword(1)}});
    LaunchResult run = Launch({"status " + kRunning});
    EXPECT_EQ(run.Result("start"), "0") << run.All();
    EXPECT_EQ(run.Result("status " + kRunning), "0") << run.All();
    EXPECT_EQ(MarkerCount(), 0u);

    // SetUser replaces the hive, so only StopWithLauncher is set now. The start happens, but the
    // stop is skipped and the double keeps running untouched.
    SetUser({{"DisableFunctions_StopWithLauncher", Dword(1)}});
    run = Launch({"status " + kRunning});
    EXPECT_EQ(run.Result("start"), "1") << run.All();
    EXPECT_EQ(run.Result("stop"), "0") << run.All();
    ASSERT_TRUE(WaitForMarker("tessera"));
    const auto running = MarkersOf("tessera");
    EXPECT_TRUE(Alive(running[0].pid));
    EXPECT_EQ(running[0].terms, 0);
}

// Pid files that name no tessera of the user: nothing is signalled, and the
// stop waits for the double to end by itself.
TEST_F(PluginTest, StopSignalsOnlyTheUsersOwnTessera)
{
    const fs::path ownTessera = InstallDouble("tessera");
    // A live process of the user that is not a tessera, for the stale pid file case.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    children_.push_back(sleeper);
    pid_t foreign = -1;
    // Only root can start a double as uid 65534 through setpriv.
    if (geteuid() == 0) {
        const fs::path other = root / "other";
        fs::create_directories(other);
        chmod(other.c_str(), 0755);
        foreign = StartDouble(InstallDouble("tessera", "", other), {"--stay"}, 65534);
    }
    // Pid file contents that name no tessera of the user.
    const std::vector<std::pair<std::string, std::string>> pidFiles = {
        {"garbage", "garbage\n"}, {"zero", "0\n"},       {"one", "1\n"},
        {"negative", "-5\n"},     {"empty", ""},         {"stale sleep", std::to_string(sleeper) + "\n"},
        {"huge", std::string(100000, '9')},               {"another user's tessera", std::to_string(foreign) + "\n"},
    };
    for (const auto& [name, text] : pidFiles) {
        SCOPED_TRACE(name);
        // Without root there is no foreign tessera, so that case is skipped.
        if (name == "another user's tessera" && foreign < 0)
            continue;
        WritePidFile(text);
        // The user's own tessera ends by itself after 2 s. Stop answers 1 and waits for it to end
        // instead of signalling it.
        const pid_t own = StartDouble(ownTessera, {"--exit-after-ms=2000"});
        const LaunchResult run = Launch({"--manual", "stop"});
        EXPECT_EQ(run.Result("stop"), "1") << run.All();
        // The double is the test's own child, so the test reaps it.
        waitpid(own, nullptr, 0);
        for (const Marker& m : MarkersOf("tessera"))
            EXPECT_EQ(m.terms, 0) << "pid " << m.pid;
        EXPECT_TRUE(Alive(sleeper));
        if (foreign > 0) {
            EXPECT_TRUE(Alive(foreign));
        }
    }
    // Only the user's own processes count as running.
    fs::remove(PidFile());
    // A program named with a different case is not counted as running, and it is not stopped.
    const pid_t wrongCase = StartDouble(InstallDouble("Tessera", "", root / "case"), {"--stay"});
    const LaunchResult run = Launch({"--manual", "status " + kRunning, "stop"});
    EXPECT_EQ(run.Result("status " + kRunning), "0") << run.All();
    EXPECT_EQ(run.Result("stop"), "0") << run.All();
    EXPECT_TRUE(Alive(wrongCase));
}

// The one slow case: the real 10 s wait before the kill.
TEST_F(PluginTest, StopKillsATesseraThatIgnoresTheRequestAfterTenSeconds)
{
    const fs::path tessera = InstallDouble("tessera");
    // This double writes the pid file and ignores SIGTERM; the second one also ignores SIGTERM but
    // has no pid file.
    const pid_t withPidFile = StartDouble(tessera, {"--pidfile", "--ignore-term"});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(PidFile()); }, 5s));
    const pid_t second = StartDouble(tessera, {"--ignore-term"});
    const pid_t wrongCase = StartDouble(InstallDouble("Tessera", "", root / "case"), {"--stay"});
    pid_t foreign = -1;
    if (geteuid() == 0) {
        const fs::path other = root / "other";
        fs::create_directories(other);
        chmod(other.c_str(), 0755);
        foreign = StartDouble(InstallDouble("tessera", "", other), {"--stay"}, 65534);
    }

    // 40 s leaves room for the ten-second wait before the kill.
    const LaunchResult run = Launch({"--manual", "stop", "status " + kRunning}, {}, 40s);
    EXPECT_EQ(run.Result("stop"), "1") << run.All();
    EXPECT_EQ(run.Result("status " + kRunning), "0") << run.All();
    std::map<pid_t, int> terms;
    for (const Marker& m : MarkersOf("tessera"))
        terms[m.pid] = m.terms;
    // Only the process named in the pid file gets a SIGTERM. Both doubles are still gone
    // afterwards, while the differently named and the foreign ones survive.
    EXPECT_EQ(terms[withPidFile], 1);
    EXPECT_EQ(terms[second], 0);
    EXPECT_FALSE(Alive(withPidFile));
    EXPECT_FALSE(Alive(second));
    EXPECT_TRUE(Alive(wrongCase));
    if (foreign > 0) {
        EXPECT_EQ(terms[foreign], 0);
        EXPECT_TRUE(Alive(foreign));
    }
}

// The looks at a stopping program, counted through the stop's pause: a
// program that ends at the request is seen gone at the next look; one that
// ignores it is killed after 20 looks half a second apart.
struct StopLooks {
    // Static members, so the plain function Pause can reach them through the pointer given to
    // SetStopPause.
    static inline int pauses = 0;
    static inline std::vector<std::chrono::milliseconds> lengths;
    static inline std::function<void()> during;
    static void Pause(std::chrono::milliseconds length)
    {
        ++pauses;
        lengths.push_back(length);
        // during runs inside each pause, so the test can act while StopProgram waits.
        if (during)
            during();
    }
    StopLooks()
    {
        pauses = 0;
        lengths.clear();
        // Each StopLooks resets the counts and installs Pause. The destructor puts back the real
        // pause and clears during, so later tests do not see this case's hook.
        plugin::SetStopPause(&StopLooks::Pause);
    }
    ~StopLooks()
    {
        plugin::SetStopPause(nullptr);
        during = nullptr;
    }
};

TEST_F(PluginTest, StopLooksAgainEveryHalfSecondAndKillsAfterTwentyLooks)
{
    // StopProgram runs inside the test process. The test's own environment must therefore lead to
    // the same runtime folder the doubles get from Environment().
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const fs::path tessera = InstallDouble("tessera");
    struct Case {
        const char* name;
        const char* flag;
        int looks;      // pauses before the stop returned; -1: at most one
        bool killed;
    } cases[] = {
        {"ends at the request", "--stay", -1, false},
        {"ignores the request", "--ignore-term", 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = StartDouble(tessera, {"--pidfile", c.flag});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(PidFile()); }, 5s));
        int status = 0;
        bool reaped = false;
        StopLooks looks;
        // A program that ends is reaped during the first pause. One that
        // stays has taken the request in (its marker says so) by the end of
        // the first pause, and is looked at again at once after that.
        bool heard = false;
        // Runs at every pause of the stop.
        StopLooks::during = [&] {
            // A double that ends at the request is reaped during the first pause, so the next look
            // finds it gone.
            if (!reaped && !c.killed)
                reaped = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
            // A double that ignores the request is waited for until its marker shows the one TERM.
            if (!heard && c.killed)
                heard = WaitUntil([&] {
                    const auto seen = MarkersOf("tessera");
                    return seen.size() == 1 && seen[0].terms == 1;
                }, 10s);
        };
        EXPECT_TRUE(plugin::StopProgram(plugin::kMainWindowTitle, plugin::kMainProgram));
        if (c.looks < 0) {
            // An ending double may already be seen gone before any pause.
            EXPECT_LE(StopLooks::pauses, 1);
        } else {
            EXPECT_EQ(StopLooks::pauses, c.looks);
        }
        // Every pause is 500 ms, so 20 looks make the ten seconds before the kill.
        for (const auto length : StopLooks::lengths)
            EXPECT_EQ(length, 500ms);
        if (!reaped) {
            // The double is reaped here if the hook did not reap it.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        const auto marker = MarkersOf("tessera");
        ASSERT_EQ(marker.size(), 1u);
        EXPECT_EQ(marker[0].terms, 1);
        // The killed case must end by SIGKILL, and the ending case must not.
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed) << status;
        // The marker and pid file are removed so the next case starts with none.
        fs::remove(markers / ("tessera." + std::to_string(pid)));
        fs::remove(PidFile());
    }
}

TEST_F(PluginTest, LauncherKeepsNoChildren)
{
    InstallDouble("Wendral");
    InstallDouble("tessera");
    // The launcher reads commands from this pipe. Closing the write end at the end of the test
    // ends its input, after which it is expected to exit.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    const pid_t launcher = Spawn({kLauncher, "--module", kModule}, {}, input[0], root / "launcher.out");
    close(input[0]);
    const std::string commands = "do startWendral\n";
    ASSERT_EQ(write(input[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    ASSERT_TRUE(WaitForMarker("Wendral"));
    ASSERT_TRUE(WaitForMarker("tessera"));  // the launcher's own start
    std::vector<pid_t> started;
    for (const char* name : {"Wendral", "tessera"})
        for (const Marker& m : MarkersOf(name))
            started.push_back(m.pid);
    // Both doubles run without --stay and must end by themselves within 10 s.
    EXPECT_TRUE(WaitUntil([&] { return !Alive(started[0]) && !Alive(started[1]); }, 10s));
    // No process (live or zombie) has the launcher as its parent.
    std::vector<std::string> children;
    // Scans /proc for processes whose parent pid, the field after the state, is the launcher's.
    const auto childless = [&] {
        children.clear();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string stat = ReadFile(entry.path() / "stat");
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(paren + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            // Zombies are counted too, so a child the launcher failed to reap fails the test.
            if (parent == launcher)
                children.push_back(entry.path().filename().string() + " " + state);
        }
        return children.empty();
    };
    EXPECT_TRUE(WaitUntil(childless, 10s)) << children.size() << " children, first: " << children[0];
    close(input[1]);
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return waitpid(launcher, &status, WNOHANG) == launcher; }, 20s));
    // After its input closes, the launcher exits with code 0.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PluginTest, SigtermEndsTheLauncherWithStopAndRelease)
{
    InstallDouble("tessera", "--pidfile --stay");
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    const fs::path out = root / "launcher.out";
    const pid_t launcher = Spawn({kLauncher, "--module", kModule}, {}, input[0], out);
    close(input[0]);
    ASSERT_TRUE(WaitForMarker("tessera"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(PidFile()); }, 5s));
    // On SIGTERM the launcher runs its stop, prints "stop: 1", and exits normally; the double is
    // gone.
    kill(launcher, SIGTERM);
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return waitpid(launcher, &status, WNOHANG) == launcher; }, 20s));
    close(input[1]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(ReadFile(out).find("stop: 1"), std::string::npos) << ReadFile(out);
    EXPECT_FALSE(Alive(MarkersOf("tessera")[0].pid));
}

// ---- bad input -------------------------------------------------------------

TEST_F(PluginTest, UnknownLauncherCommandsAreReportedAndTheRestRuns)
{
    const LaunchResult run = Launch({"--manual", "frobnicate", "entry x", "entry 99999999999", "status", "do", "list now",
                            "status AutoUpdate"});
    // Code 3 reports unknown commands, while the known ones still run and answer.
    EXPECT_EQ(run.code, 3) << run.All();
    // A missing argument, an extra word, and a number too large are each reported like a word that
    // is no command.
    for (const char* command : {"frobnicate", "entry x", "entry 99999999999", "status", "do", "list now"})
        EXPECT_EQ(run.Result(command), "unknown command") << command << "\n" << run.All();
    EXPECT_EQ(run.Result("status AutoUpdate"), "1") << run.All();
    // An unknown option gives code 2, and a module that cannot be loaded gives code 1.
    EXPECT_EQ(Launch({"--bogus"}).code, 2);
    EXPECT_EQ(Launch({"--module", (root / "missing.so").string(), "list"}).code, 1);
}

}  // namespace
