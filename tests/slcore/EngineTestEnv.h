// Points HOME, the XDG folders, TMPDIR and the registry hives at a private
// temporary folder before anything else runs (also before the toolkit starts),
// so no engine test touches the real home or /etc; removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <xercesc/util/PlatformUtils.hpp>

#include "securityLayer/slcore/SchemaCache.h"

namespace engine_test {

inline std::filesystem::path MakePrivateRoot()
{
    std::string templ = (std::filesystem::temp_directory_path() / "tessera-engine-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        std::abort();
    const std::filesystem::path root = templ;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const std::filesystem::path dir = root / name;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv(name, dir.c_str(), 1);
    }
    setenv("TESSERA_USER_HIVE", (root / "user.reg").c_str(), 1);
    setenv("TESSERA_MACHINE_HIVE", (root / "machine.reg").c_str(), 1);
    return root;
}

class PrivateEnvironment : public ::testing::Environment {
public:
    explicit PrivateEnvironment(std::filesystem::path root) : root_(std::move(root)) {}
    // The request schemas of the build tree, as start-up loads them.
    void SetUp() override
    {
        xercesc::XMLPlatformUtils::Initialize();
        SchemaCache::getHandle()->Initialize(TESSERA_BUILD_DIR + "/schema");
    }
    void TearDown() override
    {
        SchemaCache::Destroy();
        xercesc::XMLPlatformUtils::Terminate();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

inline ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateEnvironment(MakePrivateRoot()));

}  // namespace engine_test
