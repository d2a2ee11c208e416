// platform::DynamicLibrary against the virtual card module of the build tree.
#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

const std::string kModule = TESSERA_BUILD_DIR + "/lib/libcalyxp11.so";

TEST(DynamicLibrary, RefusesWhatIsNotAnAbsolutePathToALibrary)
{
    struct Row {
        const char* name;
        std::string path;
        const char* errorMentions;
    };
    const Row rows[] = {
        {"empty path", "", "not an absolute path"},
        // A bare name would be looked up along the library search path.
        {"bare name", "libcalyxp11.so", "not an absolute path"},
        {"relative path", "lib/libcalyxp11.so", "not an absolute path"},
        {"missing file", TESSERA_BUILD_DIR + "/lib/no-such-library.so", "no-such-library.so"},
        {"not a library", TESSERA_SOURCE_DIR + "/CMakeLists.txt", "CMakeLists.txt"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        platform::DynamicLibrary lib;
        EXPECT_FALSE(lib.Load(r.path));
        EXPECT_FALSE(lib.IsLoaded());
        EXPECT_NE(lib.Error().find(r.errorMentions), std::string::npos) << lib.Error();
        EXPECT_EQ(lib.Symbol("C_GetFunctionList"), nullptr);
    }
}

TEST(DynamicLibrary, LoadsLooksUpAndUnloads)
{
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.Load(kModule)) << lib.Error();
    EXPECT_TRUE(lib.IsLoaded());
    EXPECT_EQ(lib.Error(), "");
    EXPECT_NE(lib.Symbol("C_GetFunctionList"), nullptr);
    EXPECT_NE(lib.FunctionPointer<void (*)()>("C_CardTransmit"), nullptr);
    EXPECT_EQ(lib.Symbol("C_NoSuchFunction"), nullptr);
    EXPECT_EQ(lib.Symbol(nullptr), nullptr);
    // The module keeps its own helpers to itself.
    EXPECT_EQ(lib.Symbol("_ZN8platform8Registry7MachineEv"), nullptr);

    // Ownership moves with the object; the source is left empty.
    platform::DynamicLibrary other = std::move(lib);
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_EQ(lib.Symbol("C_GetFunctionList"), nullptr);
    EXPECT_NE(other.Symbol("C_GetFunctionList"), nullptr);

    other.Unload();
    EXPECT_FALSE(other.IsLoaded());
    EXPECT_EQ(other.Symbol("C_GetFunctionList"), nullptr);
    other.Unload();  // twice is harmless

    // A failed load drops what was loaded before.
    ASSERT_TRUE(other.Load(kModule));
    EXPECT_FALSE(other.Load("relative.so"));
    EXPECT_FALSE(other.IsLoaded());
}

}  // namespace
