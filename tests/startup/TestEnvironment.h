// A private home for tests: HOME, the XDG folders, TMPDIR and both registry
// hives point into one temporary folder that is removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// GoogleTest calls SetUp once before the first test and TearDown after the last, so all tests in
// the binary share one root.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder; a null return
        // stops the setup.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessera-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Points a variable at a path under root and creates its parent folder, so the hive
        // variables, which name files, have their folder ready.
        const auto set = [this](const char* name, const std::string& sub) {
            const std::string path = root + "/" + sub;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            setenv(name, path.c_str(), 1);
        };
        set("HOME", "home");
        set("XDG_CONFIG_HOME", "home/.config");
        set("XDG_DATA_HOME", "home/.local/share");
        set("XDG_STATE_HOME", "home/.local/state");
        set("XDG_RUNTIME_DIR", "run");
        set("TMPDIR", "tmp");
        set("TESSERA_USER_HIVE", "home/.config/Quillon GmbH/registry.reg");
        set("TESSERA_MACHINE_HIVE", "etc/registry.reg");
        // Creates the folders themselves, since set creates only parents.
        for (const char* dir : {"home/.config", "home/.local/share", "home/.local/state", "run", "tmp", "etc"})
            std::filesystem::create_directories(root + "/" + dir);
        // Leaves run with owner-only access, as XDG_RUNTIME_DIR requires.
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Static, so the root can be read without the environment object.
    static inline std::string root;
};
