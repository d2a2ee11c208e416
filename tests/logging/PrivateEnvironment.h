// Gives a test executable private HOME, XDG and registry-hive locations below
// one fresh temporary folder, so that no test touches the real home or /etc.
// Include it in exactly one source file of a test executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace testenv {

inline std::string& Root()
{
    static std::string root;
    return root;
}

class PrivateEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessera-test-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        ASSERT_NE(made, nullptr);
        Root() = made;
        auto set = [](const char* name, const std::string& sub) {
            std::string path = Root() + "/" + sub;
            std::filesystem::create_directories(path);
            ::setenv(name, path.c_str(), 1);
        };
        set("HOME", "home");
        set("XDG_CONFIG_HOME", "home/.config");
        set("XDG_DATA_HOME", "home/.local/share");
        set("XDG_STATE_HOME", "home/.local/state");
        set("XDG_RUNTIME_DIR", "run");
        std::filesystem::permissions(Root() + "/run", std::filesystem::perms::owner_all);
        set("TMPDIR", "tmp");
        set("TESSERA_MACHINE_DATA", "etc/xdg");
        ::setenv("TESSERA_USER_HIVE", (Root() + "/home/user.reg").c_str(), 1);
        ::setenv("TESSERA_MACHINE_HIVE", (Root() + "/etc/machine.reg").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!Root().empty())
            std::filesystem::remove_all(Root(), ignored);
    }
};

inline const bool registered =
    (::testing::AddGlobalTestEnvironment(new PrivateEnvironment), true);

// A fresh empty folder below the private root.
inline std::string MakeFolder(const std::string& name)
{
    std::string path = Root() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

} // namespace testenv
