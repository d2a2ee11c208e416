/*
 * Keeps registry-style keys and values in a text file in the .reg export format, or in memory,
 * behind RegistryHive. RegistryData maps each key's case-folded, normalized path to the key, which
 * keeps its original-case path and its values in order; Parse and Format convert between text and
 * that map. Every query goes through Read, which a file hive caches by the file's identity and
 * times, and every change goes through Update, which a file hive carries out under an exclusive
 * lock by reading, changing and replacing the file. Registry holds the current user and machine
 * hives in process-wide slots that SetHives replaces.
 */
#include "platform/Registry.h"

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const char kUserRoot[] = "HKEY_CURRENT_USER";
const char kMachineRoot[] = "HKEY_LOCAL_MACHINE";

// Fold lowers only A to Z, so bytes outside ASCII must match exactly.
bool IEquals(const std::string& a, const std::string& b)
{
    return RegistryData::Fold(a) == RegistryData::Fold(b);
}

// Empty parts are dropped: "A\\\\B\\" gives {"A", "B"}, and "" gives no parts.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// "@" names a key's default value, which is stored with an empty name and written back as @ by
// Format.
std::string ValueKeyName(const std::string& name)
{
    return name == "@" ? std::string() : name;
}

// The inverse of ReadQuoted, which turns \n and \r back into line breaks and takes any other
// escaped character as itself.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Reads a quoted string starting at line[pos] == '"'; pos ends after the
// closing quote. False when the quote is not closed.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& out)
{
    out.clear();
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        // A backslash that is the line's last character is kept as itself; the loop then ends
        // without a closing quote and the result is false.
        if (c == '\\' && pos + 1 < line.size()) {
            char n = line[++pos];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += c;
        }
    }
    return false;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Parents are created first, by recursion. An existing path counts only when it is a folder, and
// EEXIST accepts a folder made by someone else between stat and mkdir. slash > 0 keeps "/a" from
// recursing into "".
bool MakeDirs(const std::string& dir, mode_t mode)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), mode))
        return false;
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// True only when reading reached the end of the file; on a failed read, out keeps the bytes read
// so far.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

class FileHive : public RegistryHive {
public:
    // How long after its last change a file's times are trusted to move
    // with the next change (well above the file-time clock's tick).
    static constexpr long long kSettledMs = 50;

    FileHive(std::string path, bool machine) : fixedPath(std::move(path)), machine(machine) {}

protected:
    // Without a fixed path the path is looked up on every call, so a change of the overriding
    // environment variable takes effect. It is empty when no user path can be found: Update then
    // fails, and Read finds no file and gives empty data.
    std::string Path() const
    {
        if (!fixedPath.empty())
            return fixedPath;
        return machine ? Registry::MachineHivePath() : Registry::UserHivePath();
    }

    RegistryData Read() override
    {
        // The hive is parsed again only when its file changed: start-up
        // alone reads it a few dozen times. Writers replace the file (a new
        // inode) and every change moves its modification time, so the file's
        // identity, size and times tell a changed file. Writes below always
        // read the file itself.
        const std::string path = Path();
        struct stat info {};
        const bool exists = ::stat(path.c_str(), &info) == 0;
        std::lock_guard<std::mutex> lock(cacheMutex);
        // The path, device, inode, size and both nanosecond times must all be unchanged for the
        // cached copy to be returned.
        if (cacheValid && exists && path == cachedPath && info.st_dev == cachedInfo.st_dev &&
            info.st_ino == cachedInfo.st_ino && info.st_size == cachedInfo.st_size &&
            info.st_mtim.tv_sec == cachedInfo.st_mtim.tv_sec && info.st_mtim.tv_nsec == cachedInfo.st_mtim.tv_nsec &&
            info.st_ctim.tv_sec == cachedInfo.st_ctim.tv_sec && info.st_ctim.tv_nsec == cachedInfo.st_ctim.tv_nsec)
            return cached;
        std::string text;
        // A missing or unreadable file parses as empty data.
        ReadWholeFile(path, text);
        cached = RegistryData::Parse(text);
        // A file that changed while it was read is read again next time, and
        // so is one changed within the last moments: file times come from a
        // coarse clock, and a change in the same tick would keep its times.
        struct stat after {};
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto ms = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
        // The cache is kept only when the file existed, did not change while it was parsed, and
        // its newest time lies more than kSettledMs in the past.
        cacheValid = exists && ::stat(path.c_str(), &after) == 0 && after.st_ino == info.st_ino &&
                     after.st_size == info.st_size && after.st_mtim.tv_nsec == info.st_mtim.tv_nsec &&
                     after.st_mtim.tv_sec == info.st_mtim.tv_sec &&
                     ms(now) - std::max(ms(info.st_mtim), ms(info.st_ctim)) > kSettledMs;
        cachedPath = path;
        // The status taken before the file was read is stored, so a change made during the read
        // will not match it next time.
        cachedInfo = info;
        return cached;
    }

    bool Update(const std::function<bool(RegistryData&)>& change) override
    {
        // change reports whether it altered the data. When it did not, nothing is written and the
        // call still succeeds.
        const std::string path = Path();
        if (path.empty())
            return false;
        size_t slash = path.rfind('/');
        // "/x/h.reg" gives "/x", "/h.reg" gives "/", and "h.reg" gives ".".
        std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        if (!MakeDirs(dir, machine ? 0755 : 0700))
            return false;

        // The lock is taken on a separate ".lock" file: the hive file is replaced by rename, and a
        // lock on its old inode would not stop a writer that opens the new one.
        int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd < 0)
            return false;
        // flock is retried when a signal interrupts the wait; any other error gives up.
        while (::flock(lockFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(lockFd);
                return false;
            }
        }

        bool ok = false;
        std::string text;
        // The file itself, not the cache, is read under the lock, so the change is applied to what
        // the last writer left.
        ReadWholeFile(path, text);
        RegistryData data = RegistryData::Parse(text);
        if (!change(data)) {
            ok = true;
        } else {
            // The temporary file lies in the hive's folder, so the rename below replaces the hive
            // within one file system, and readers see either the old file or the new one.
            std::string temp = path + ".XXXXXX";
            int fd = ::mkstemp(temp.data());
            if (fd >= 0) {
                ::fchmod(fd, machine ? 0644 : 0600);
                const std::string text = data.Format(machine ? kMachineRoot : kUserRoot);
                // The data reaches the disk before the rename makes it the hive.
                ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
                if (::close(fd) != 0)
                    ok = false;
                if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
                    ok = false;
                // After any failure the temporary file is removed, and the hive stays as it was.
                if (!ok)
                    ::unlink(temp.c_str());
            }
        }
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        return ok;
    }

    std::string RootName() const override { return machine ? kMachineRoot : kUserRoot; }

private:
    std::string fixedPath;
    bool machine;
    // The cache is shared by concurrent Read calls on one hive.
    std::mutex cacheMutex;  // guards the four below
    bool cacheValid = false;
    std::string cachedPath;
    struct stat cachedInfo {};
    RegistryData cached;
};

class MemoryHive : public RegistryHive {
public:
    // Text that cannot be parsed leaves keys and values out rather than failing.
    explicit MemoryHive(const std::string& text) : data(RegistryData::Parse(text)) {}

protected:
    RegistryData Read() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    bool Update(const std::function<bool(RegistryData&)>& change) override
    {
        // The change works on a copy that is kept only when the change reports an alteration; the
        // result is true even when it reports none.
        std::lock_guard<std::mutex> lock(mutex);
        RegistryData copy = data;
        if (change(copy))
            data = std::move(copy);
        return true;
    }
    std::string RootName() const override { return "HKEY_CURRENT_USER"; }

private:
    std::mutex mutex;
    RegistryData data;
};

// The default file hives are made on the first call to Slots.
struct HiveSlots {
    std::mutex mutex;
    std::shared_ptr<RegistryHive> user = RegistryHive::DefaultUser();
    std::shared_ptr<RegistryHive> machine = RegistryHive::DefaultMachine();
};

HiveSlots& Slots()
{
    // The slots are never destroyed, so calls made while other static objects are torn down still
    // find them.
    static HiveSlots* slots = new HiveSlots;
    return *slots;
}

} // namespace

// ---- RegistryData ----------------------------------------------------------

std::string RegistryData::Fold(const std::string& text)
{
    // Only ASCII capitals are lowered: "SOFTWARE" becomes "software".
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string RegistryData::NormalizePath(const std::string& keyPath)
{
    // "SOFTWARE\\Wow6432Node\\App" and "software\\wow6432node\\App" both become "SOFTWARE\\App"
    // (case kept), so both views reach one key.
    std::vector<std::string> parts = SplitPath(keyPath);
    if (parts.size() >= 2 && IEquals(parts[0], "SOFTWARE") && IEquals(parts[1], "Wow6432Node"))
        parts.erase(parts.begin() + 1);
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += '\\';
        out += p;
    }
    return out;
}

RegistryKey* RegistryData::FindKey(const std::string& keyPath)
{
    // Only a key stored in the map is found, not a parent implied by a deeper key.
    auto it = keys.find(Fold(NormalizePath(keyPath)));
    return it == keys.end() ? nullptr : &it->second;
}

// Each ancestor is stored as a key of its own: "A\\B\\C" stores "a", "a\\b" and "a\\b\\c". A key
// that already exists keeps the case of its first spelling. A path with no parts gives the root
// entry, stored under "".
RegistryKey& RegistryData::CreateKey(const std::string& keyPath)
{
    std::vector<std::string> parts = SplitPath(NormalizePath(keyPath));
    std::string path;
    RegistryKey* key = nullptr;
    for (const std::string& p : parts) {
        path += (path.empty() ? "" : "\\") + p;
        auto [it, inserted] = keys.try_emplace(Fold(path));
        if (inserted)
            it->second.path = path;
        key = &it->second;
    }
    if (!key) {
        auto [it, inserted] = keys.try_emplace(std::string());
        key = &it->second;
    }
    return *key;
}

bool RegistryData::KeyExists(const std::string& keyPath) const
{
    // The root always exists, and a key also exists when only deeper keys are stored: every path
    // below "a" sorts right after "a\\", so lower_bound on that prefix finds one if any exists.
    std::string folded = Fold(NormalizePath(keyPath));
    if (folded.empty() || keys.count(folded))
        return true;
    auto it = keys.lower_bound(folded + "\\");
    return it != keys.end() && it->first.compare(0, folded.size() + 1, folded + "\\") == 0;
}

RegistryValue* RegistryData::FindValue(const std::string& keyPath, const std::string& name)
{
    RegistryKey* key = FindKey(keyPath);
    if (!key)
        return nullptr;
    // Value names are compared without regard to ASCII case, and "@" finds the default value.
    std::string folded = Fold(ValueKeyName(name));
    for (RegistryValue& v : key->values)
        if (Fold(v.name) == folded)
            return &v;
    return nullptr;
}

RegistryData RegistryData::Parse(const std::string& text)
{
    // Parsing is lenient: a line it cannot read is skipped, not an error.
    RegistryData data;
    RegistryKey* current = nullptr;
    std::vector<std::string> lines;
    {
        std::string line;
        for (char c : text) {
            if (c == '\n') {
                // Lines ending in CR LF lose the CR.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty())
            lines.push_back(line);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            current = nullptr;
            size_t close = line.rfind(']');
            // A deletion header "[-...]" and a header with no closing bracket are skipped; current
            // was cleared first, so the values after them are dropped too.
            if (close == std::string::npos || line.size() < 2 || line[1] == '-')
                continue;
            std::string full = line.substr(1, close - 1);
            size_t slash = full.find('\\');
            std::string root = slash == std::string::npos ? full : full.substr(0, slash);
            std::string rest = slash == std::string::npos ? "" : full.substr(slash + 1);
            // "[HKCU\\A]" and "[HKEY_LOCAL_MACHINE\\A]" both give key "A": the root name is not
            // checked against this hive. "[Foo\\Bar]" has no root, so the whole "Foo\\Bar" is
            // taken as the key path.
            if (root.rfind("HKEY_", 0) != 0 && root.rfind("HK", 0) != 0)
                rest = full;  // no hive root written: the whole text is the path
            current = &data.CreateKey(rest);
            continue;
        }
        // Values before any key header, or after a skipped one, are dropped.
        if (!current || (line[0] != '"' && line[0] != '@'))
            continue;
        RegistryValue value;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, value.name)) {
            continue;
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            continue;
        ++pos;
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        std::string rest = line.substr(pos);
        // Text after the value's closing quote is ignored.
        if (!rest.empty() && rest[0] == '"') {
            size_t p = 0;
            if (!ReadQuoted(rest, p, value.text))
                continue;
            value.kind = RegistryValueKind::Text;
        } else if (Fold(rest.substr(0, 6)) == "dword:") {
            std::string hex = Trim(rest.substr(6));
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(hex.c_str(), &end, 16);
            if (hex.empty() || hex.size() > 8 || *end != '\0' || errno != 0)
                continue;
            value.kind = RegistryValueKind::Dword;
            value.dword = static_cast<std::uint32_t>(n);
        } else {
            // Another kind (hex:..., hex(2):...), possibly continued with "\"
            // on the following lines. A blank line, a key or a value ends it
            // even after a "\", so that a cut-off value swallows nothing.
            value.kind = RegistryValueKind::Other;
            value.text = rest;
            // "hex:01,\\" followed by "  02" gives "hex:01,\\\n  02"; the next line is appended
            // untrimmed, so Format writes it back exactly as read.
            while (!value.text.empty() && value.text.back() == '\\' && i + 1 < lines.size()) {
                const std::string next = Trim(lines[i + 1]);
                if (next.empty() || next[0] == '[' || next[0] == '"' || next[0] == '@')
                    break;
                value.text += "\n" + lines[++i];
            }
        }
        RegistryValue* existing = nullptr;
        for (RegistryValue& v : current->values)
            if (Fold(v.name) == Fold(value.name))
                existing = &v;
        // A repeated name replaces the earlier value, so the last one wins, but the first spelling
        // of the name is kept.
        if (existing) {
            std::string keepName = existing->name;
            *existing = value;
            existing->name = keepName;
        } else {
            current->values.push_back(value);
        }
    }
    return data;
}

std::string RegistryData::Format(const std::string& rootName) const
{
    // Keys come out in the map's order of folded paths, the root key as just "[root]", and dword
    // values as eight hex digits.
    std::string out = "REGEDIT4\n";
    for (const auto& [folded, key] : keys) {
        out += "\n[" + rootName + (key.path.empty() ? "" : "\\" + key.path) + "]\n";
        for (const RegistryValue& v : key.values) {
            out += v.name.empty() ? std::string("@") : "\"" + Escape(v.name) + "\"";
            out += "=";
            char hex[16];
            switch (v.kind) {
            case RegistryValueKind::Text: out += "\"" + Escape(v.text) + "\""; break;
            case RegistryValueKind::Dword:
                std::snprintf(hex, sizeof hex, "dword:%08x", v.dword);
                out += hex;
                break;
            case RegistryValueKind::Other: out += v.text; break;
            }
            out += "\n";
        }
    }
    return out;
}

// ---- RegistryHive ----------------------------------------------------------

std::shared_ptr<RegistryHive> RegistryHive::FromFile(const std::string& path, bool machine)
{
    return std::make_shared<FileHive>(path, machine);
}

std::shared_ptr<RegistryHive> RegistryHive::DefaultUser()
{
    return std::make_shared<FileHive>(std::string(), false);
}

std::shared_ptr<RegistryHive> RegistryHive::DefaultMachine()
{
    return std::make_shared<FileHive>(std::string(), true);
}

std::shared_ptr<RegistryHive> RegistryHive::InMemory(const std::string& regText)
{
    return std::make_shared<MemoryHive>(regText);
}

bool RegistryHive::KeyExists(const std::string& keyPath)
{
    return Read().KeyExists(keyPath);
}

bool RegistryHive::CreateKey(const std::string& keyPath)
{
    // The cached read answers the common case without taking the file lock. The check is made
    // again inside Update, because another writer may have created the key in between; returning
    // false there skips the write.
    if (Read().FindKey(keyPath))
        return true;
    return Update([&](RegistryData& d) {
        if (d.FindKey(keyPath))
            return false;
        d.CreateKey(keyPath);
        return true;
    });
}

bool RegistryHive::DeleteKey(const std::string& keyPath)
{
    // An empty path is refused, so the whole hive cannot be deleted this way.
    std::string folded = RegistryData::Fold(RegistryData::NormalizePath(keyPath));
    if (folded.empty())
        return false;
    return Update([&](RegistryData& d) {
        // The key and every key below it are erased; the keys below follow the key's folded path
        // plus "\\" in the map's order.
        bool changed = d.keys.erase(folded) > 0;
        for (auto it = d.keys.lower_bound(folded + "\\");
             it != d.keys.end() && it->first.compare(0, folded.size() + 1, folded + "\\") == 0;) {
            it = d.keys.erase(it);
            changed = true;
        }
        return changed;
    });
}

std::vector<std::string> RegistryHive::SubKeys(const std::string& keyPath)
{
    // The names of the direct children are taken from every deeper path, so "A\\X\\Y" alone lists
    // "X" under "A". Names differing only in case count once, sorted by folded name, in the
    // spelling of the first key met in folded order.
    RegistryData d = Read();
    std::string folded = RegistryData::Fold(RegistryData::NormalizePath(keyPath));
    std::string prefix = folded.empty() ? "" : folded + "\\";
    std::map<std::string, std::string> names;
    for (const auto& [k, key] : d.keys) {
        if (k.empty() || k.compare(0, prefix.size(), prefix) != 0 || k.size() == prefix.size())
            continue;
        // The original-case name of the next component.
        std::vector<std::string> parts = SplitPath(key.path);
        // The children's depth is the number of parts in the folded path: 0 for "", so the root's
        // children are the first parts.
        size_t depth = SplitPath(folded).size();
        if (parts.size() > depth)
            names.try_emplace(RegistryData::Fold(parts[depth]), parts[depth]);
    }
    std::vector<std::string> out;
    for (const auto& [f, name] : names)
        out.push_back(name);
    return out;
}

std::vector<std::string> RegistryHive::ValueNames(const std::string& keyPath)
{
    RegistryData d = Read();
    std::vector<std::string> out;
    if (RegistryKey* key = d.FindKey(keyPath))
        for (const RegistryValue& v : key->values)
            out.push_back(v.name);
    return out;
}

bool RegistryHive::ValueExists(const std::string& keyPath, const std::string& name)
{
    RegistryData d = Read();
    return d.FindValue(keyPath, name) != nullptr;
}

std::optional<RegistryValueKind> RegistryHive::ValueKind(const std::string& keyPath, const std::string& name)
{
    RegistryData d = Read();
    if (RegistryValue* v = d.FindValue(keyPath, name))
        return v->kind;
    return std::nullopt;
}

std::optional<std::string> RegistryHive::ReadText(const std::string& keyPath, const std::string& name)
{
    RegistryData d = Read();
    RegistryValue* v = d.FindValue(keyPath, name);
    if (!v || v->kind != RegistryValueKind::Text)
        return std::nullopt;
    return v->text;
}

std::optional<std::uint32_t> RegistryHive::ReadDword(const std::string& keyPath, const std::string& name)
{
    RegistryData d = Read();
    RegistryValue* v = d.FindValue(keyPath, name);
    if (!v)
        return std::nullopt;
    // A value of another kind reads as 0, not as absent.
    return v->kind == RegistryValueKind::Dword ? v->dword : 0u;
}

bool RegistryHive::WriteText(const std::string& keyPath, const std::string& name, const std::string& text)
{
    return Update([&](RegistryData& d) {
        RegistryValue* v = d.FindValue(keyPath, name);
        if (!v) {
            RegistryKey& key = d.CreateKey(keyPath);
            // A new value goes at the end of the key's list, and "@" is stored as the empty
            // default name.
            key.values.push_back(RegistryValue{ValueKeyName(name), RegistryValueKind::Text, text, 0});
            return true;
        }
        v->kind = RegistryValueKind::Text;
        v->text = text;
        v->dword = 0;
        return true;
    });
}

bool RegistryHive::WriteDword(const std::string& keyPath, const std::string& name, std::uint32_t value)
{
    return Update([&](RegistryData& d) {
        RegistryValue* v = d.FindValue(keyPath, name);
        if (!v) {
            RegistryKey& key = d.CreateKey(keyPath);
            key.values.push_back(RegistryValue{ValueKeyName(name), RegistryValueKind::Dword, "", value});
            return true;
        }
        v->kind = RegistryValueKind::Dword;
        v->text.clear();
        v->dword = value;
        return true;
    });
}

bool RegistryHive::DeleteValue(const std::string& keyPath, const std::string& name)
{
    return Update([&](RegistryData& d) {
        RegistryKey* key = d.FindKey(keyPath);
        // A missing key or value only skips the write; a file hive still reports success.
        if (!key)
            return false;
        std::string folded = RegistryData::Fold(ValueKeyName(name));
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const RegistryValue& v) { return RegistryData::Fold(v.name) == folded; });
        if (it == key->values.end())
            return false;
        key->values.erase(it);
        return true;
    });
}

std::string RegistryHive::Export()
{
    return Read().Format(RootName());
}

// ---- Registry --------------------------------------------------------------

std::shared_ptr<RegistryHive> Registry::User()
{
    std::lock_guard<std::mutex> lock(Slots().mutex);
    return Slots().user;
}

std::shared_ptr<RegistryHive> Registry::Machine()
{
    std::lock_guard<std::mutex> lock(Slots().mutex);
    return Slots().machine;
}

std::shared_ptr<RegistryHive> Registry::Resolve(const std::string& fullPath, std::string& keyPath)
{
    // The root is everything before the first backslash and is matched without regard to case, in
    // long or short form: "hkcu\\Software\\X" gives the user hive and "Software\\X". An unknown
    // root gives null and an empty keyPath.
    size_t slash = fullPath.find('\\');
    std::string root = RegistryData::Fold(slash == std::string::npos ? fullPath : fullPath.substr(0, slash));
    keyPath = slash == std::string::npos ? "" : fullPath.substr(slash + 1);
    if (root == "hkey_current_user" || root == "hkcu")
        return User();
    if (root == "hkey_local_machine" || root == "hklm")
        return Machine();
    keyPath.clear();
    return nullptr;
}

void Registry::SetHives(std::shared_ptr<RegistryHive> user, std::shared_ptr<RegistryHive> machine)
{
    // Holders of the old hive pointers keep using the old hives.
    std::lock_guard<std::mutex> lock(Slots().mutex);
    Slots().user = std::move(user);
    Slots().machine = std::move(machine);
}

void Registry::UseDefaultHives()
{
    SetHives(RegistryHive::DefaultUser(), RegistryHive::DefaultMachine());
}

std::string Registry::UserHivePath()
{
    // A non-empty environment variable overrides the path; without it, the hive lives under the
    // XDG config folder, and without that folder the path is "".
    const char* over = std::getenv("TESSERA_USER_HIVE");
    if (over && *over)
        return over;
    const std::string base = XdgConfigHome();
    if (base.empty())
        return "";
    return base + "/Quillon GmbH/registry.reg";
}

std::string Registry::MachineHivePath()
{
    // A non-empty environment variable overrides the fixed machine path below /etc.
    const char* over = std::getenv("TESSERA_MACHINE_HIVE");
    if (over && *over)
        return over;
    return "/etc/Quillon GmbH/registry.reg";
}

} // namespace platform
