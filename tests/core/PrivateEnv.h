// Points HOME, the XDG folders, TMPDIR and the registry hives at a private
// temporary folder for the whole test program, so no test can touch the real
// home or /etc.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class PrivateEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "tessera-core-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
            const std::filesystem::path dir = root_ / name;
            std::filesystem::create_directories(dir);
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
            setenv(name, dir.c_str(), 1);
        }
        setenv("TESSERA_USER_HIVE", (root_ / "user.reg").c_str(), 1);
        setenv("TESSERA_MACHINE_HIVE", (root_ / "machine.reg").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Registers the environment once per test program.
inline PrivateEnvironment* const g_privateEnvironment =
    static_cast<PrivateEnvironment*>(::testing::AddGlobalTestEnvironment(new PrivateEnvironment));
