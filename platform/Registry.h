// The registry: two hives (per-user and machine-wide) of keys holding named
// text and 32-bit values.
//
// Storage: one text file per hive in the REGEDIT4 ".reg" form
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\SOFTWARE\Quillon GmbH\Velmora]
//   "autoUpdate"="yes"
//   "LogLevel"=dword:00000002
// User hive:    $TESSERA_USER_HIVE, else ${XDG_CONFIG_HOME:-~/.config}/Quillon GmbH/registry.reg (0600)
// Machine hive: $TESSERA_MACHINE_HIVE, else /etc/Quillon GmbH/registry.reg
// The paths are looked up on every operation, and every read re-reads the
// file, so a value written by another process is seen at once. A write is
// read-modify-write under an advisory lock (flock on "<hive>.lock") followed
// by an atomic rename, so that concurrent writers of one hive lose nothing.
// Value kinds other than text and dword found in a file are kept as written.
//
// Names: key paths are given below the hive root with "\" between the parts
// ("SOFTWARE\Quillon GmbH\Velmora\proxy"); key and value names compare
// ignoring (ASCII) case; "SOFTWARE\Wow6432Node\..." is the same key as
// "SOFTWARE\...". Leading, trailing and doubled "\" are ignored. The value
// name "" (or "@") is the key's default value.
//
// Failures never throw: a write that cannot be made (e.g. a machine hive the
// process may not write) returns false and leaves the hive as it was; an
// unreadable or missing hive reads as empty.
//
// Typical use:
//   auto machine = platform::Registry::Machine();
//   if (auto v = machine->ReadText("SOFTWARE\\Quillon GmbH\\calyx Client", "Version")) ...
//   platform::Registry::User()->WriteDword("SOFTWARE\\Quillon GmbH\\Velmora", "Logging", 0);
// Unit tests replace both hives with in-memory twins:
//   platform::Registry::SetHives(platform::RegistryHive::InMemory(), platform::RegistryHive::InMemory());
//   ... platform::Registry::UseDefaultHives();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegistryValueKind { Text, Dword, Other };

struct RegistryValue {
    std::string name;             // as first written
    RegistryValueKind kind = RegistryValueKind::Text;
    std::string text;             // Text: the text; Other: the raw data after "name"=
    std::uint32_t dword = 0;      // Dword
};

struct RegistryKey {
    std::string path;                    // as first written, without the hive root
    std::vector<RegistryValue> values;   // in file order
};

// The whole content of one hive, keyed by the folded key path.
struct RegistryData {
    std::map<std::string, RegistryKey> keys;

    static std::string NormalizePath(const std::string& keyPath);   // cleaned, original case
    static std::string Fold(const std::string& text);               // ASCII lower case

    RegistryKey* FindKey(const std::string& keyPath);
    RegistryKey& CreateKey(const std::string& keyPath);             // with parents
    bool KeyExists(const std::string& keyPath) const;               // also when only sub-keys exist
    RegistryValue* FindValue(const std::string& keyPath, const std::string& name);

    // REGEDIT4 text; rootName is e.g. "HKEY_CURRENT_USER".
    static RegistryData Parse(const std::string& text);
    std::string Format(const std::string& rootName) const;
};

class RegistryHive {
public:
    virtual ~RegistryHive() = default;

    // The hive in a file at path (the path is fixed), or the default hive
    // files resolved from the environment on every operation.
    static std::shared_ptr<RegistryHive> FromFile(const std::string& path, bool machine);
    static std::shared_ptr<RegistryHive> DefaultUser();
    static std::shared_ptr<RegistryHive> DefaultMachine();
    // An in-memory twin, empty or filled from REGEDIT4 text.
    static std::shared_ptr<RegistryHive> InMemory(const std::string& regText = "");

    bool KeyExists(const std::string& keyPath);
    // Creates the key and its parents; true when it exists afterwards.
    bool CreateKey(const std::string& keyPath);
    // Removes the key with all its values and sub-keys; true when it is gone.
    bool DeleteKey(const std::string& keyPath);
    // Names of the direct sub-keys, as written, sorted ignoring case.
    std::vector<std::string> SubKeys(const std::string& keyPath);
    std::vector<std::string> ValueNames(const std::string& keyPath);

    bool ValueExists(const std::string& keyPath, const std::string& name);
    std::optional<RegistryValueKind> ValueKind(const std::string& keyPath, const std::string& name);
    // The text of a text value; a value of another kind counts as missing.
    std::optional<std::string> ReadText(const std::string& keyPath, const std::string& name);
    // The number of a dword value; a present value of another kind reads as 0.
    std::optional<std::uint32_t> ReadDword(const std::string& keyPath, const std::string& name);

    // Writes create the key when needed; true when written.
    bool WriteText(const std::string& keyPath, const std::string& name, const std::string& text);
    bool WriteDword(const std::string& keyPath, const std::string& name, std::uint32_t value);
    // True when the value is gone afterwards (also when it never existed).
    bool DeleteValue(const std::string& keyPath, const std::string& name);

    // The whole hive as REGEDIT4 text (for diagnostics and tests).
    std::string Export();

protected:
    // A consistent snapshot of the hive.
    virtual RegistryData Read() = 0;
    // Applies change to the current content atomically; the change returns
    // false to leave the hive untouched. False when it could not be stored.
    virtual bool Update(const std::function<bool(RegistryData&)>& change) = 0;
    virtual std::string RootName() const = 0;
};

class Registry {
public:
    static std::shared_ptr<RegistryHive> User();
    static std::shared_ptr<RegistryHive> Machine();
    // "HKEY_CURRENT_USER\..." / "HKCU\..." and "HKEY_LOCAL_MACHINE\..." /
    // "HKLM\..." to the hive and the key path below it; null for another root.
    static std::shared_ptr<RegistryHive> Resolve(const std::string& fullPath, std::string& keyPath);

    static void SetHives(std::shared_ptr<RegistryHive> user, std::shared_ptr<RegistryHive> machine);
    static void UseDefaultHives();

    static std::string UserHivePath();
    static std::string MachineHivePath();
};

} // namespace platform
