// Points HOME, the XDG folders, TMPDIR and the registry hives at a private
// temporary folder for the whole test program, and removes it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// A gtest global environment: SetUp runs once before all tests of the program, and TearDown once
// after them.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessera-worker-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the pattern's own writable buffer is
        // passed.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        for (const char* name : {"home", "config", "data", "state", "runtime", "tmp"})
            std::filesystem::create_directories(root / name);
        // Restricts the runtime folder to its owner, as the XDG runtime directory rules require.
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // Only the paths are set; the hive files are not created here.
        setenv("TESSERA_USER_HIVE", (root / "user.reg").c_str(), 1);
        setenv("TESSERA_MACHINE_HIVE", (root / "machine.reg").c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::filesystem::path root;
};
