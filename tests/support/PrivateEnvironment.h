// A private environment for tests: HOME, the XDG folders, TMPDIR and both
// registry hives point into one fresh temporary folder, so that no test
// touches the real home or /etc.
//
// Either per test program (a googletest environment, registered once):
//     const auto* const env = testsupport::RegisterPrivateEnvironment("tessera-core");
// and then testsupport::Root() / testsupport::MakeFolder(); or per fixture
// with EnterPrivateEnvironment() and RemovePrivateFolder().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace testsupport {

// Where a private folder is laid out below its root. The folders HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and TMPDIR
// point to are made (mode 0700); the hive files are not.
struct PrivateLayout {
    std::string home = "home";
    std::string config = "home/.config";
    std::string data = "home/.local/share";
    std::string state = "home/.local/state";
    std::string runtime = "run";
    std::string tmp = "tmp";
    std::string userHive = "home/user.reg";
    std::string machineHive = "etc/machine.reg";
    // TESSERA_MACHINE_DATA below the root; empty: the variable is left alone.
    std::string machineData;
};

// The folder private roots are made in: TMPDIR as the program found it
// (before any private environment replaced it), else /tmp.
inline const std::string& TemporaryBase()
{
    static const std::string base = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp");
    }();
    return base;
}

// Makes <TemporaryBase()>/<prefix>-XXXXXX, lays it out as `layout` says and
// points the variables into it. Returns the folder, or "" when it could not
// be made (the environment is then left as it was).
inline std::string EnterPrivateEnvironment(const std::string& prefix, const PrivateLayout& layout = {})
{
    namespace fs = std::filesystem;
    std::string pattern = TemporaryBase() + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return "";
    const std::string root = pattern;
    std::error_code ec;
    const auto makeFolder = [&](const std::string& sub) {
        const fs::path dir = fs::path(root) / sub;
        fs::create_directories(dir, ec);
        fs::permissions(dir, fs::perms::owner_all, ec);
        return dir.string();
    };
    const auto parentOf = [&](const std::string& sub) {
        fs::create_directories((fs::path(root) / sub).parent_path(), ec);
        return (fs::path(root) / sub).string();
    };
    ::setenv("HOME", makeFolder(layout.home).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", makeFolder(layout.config).c_str(), 1);
    ::setenv("XDG_DATA_HOME", makeFolder(layout.data).c_str(), 1);
    ::setenv("XDG_STATE_HOME", makeFolder(layout.state).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", makeFolder(layout.runtime).c_str(), 1);
    ::setenv("TMPDIR", makeFolder(layout.tmp).c_str(), 1);
    ::setenv("TESSERA_USER_HIVE", parentOf(layout.userHive).c_str(), 1);
    ::setenv("TESSERA_MACHINE_HIVE", parentOf(layout.machineHive).c_str(), 1);
    if (!layout.machineData.empty())
        ::setenv("TESSERA_MACHINE_DATA", makeFolder(layout.machineData).c_str(), 1);
    return root;
}

// Removes a private folder made by EnterPrivateEnvironment (errors ignored).
inline void RemovePrivateFolder(const std::string& root)
{
    std::error_code ignored;
    if (!root.empty())
        std::filesystem::remove_all(root, ignored);
}

// The root of the test program's private environment (set before the first test).
inline std::string& Root()
{
    static std::string root;
    return root;
}

class PrivateEnvironment : public ::testing::Environment {
public:
    explicit PrivateEnvironment(std::string prefix, PrivateLayout layout = {})
        : prefix(std::move(prefix)), layout(std::move(layout))
    {
    }
    void SetUp() override
    {
        Root() = EnterPrivateEnvironment(prefix, layout);
        ASSERT_FALSE(Root().empty()) << "cannot make a private folder below " << TemporaryBase();
    }
    void TearDown() override { RemovePrivateFolder(Root()); }

private:
    std::string prefix;
    PrivateLayout layout;
};

// Registers the test program's private environment; call it once per program.
inline ::testing::Environment* RegisterPrivateEnvironment(const std::string& prefix, PrivateLayout layout = {})
{
    return ::testing::AddGlobalTestEnvironment(new PrivateEnvironment(prefix, std::move(layout)));
}

// A fresh empty folder below the private root.
inline std::string MakeFolder(const std::string& name)
{
    const std::string path = Root() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

} // namespace testsupport
