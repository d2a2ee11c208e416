// Where the tests find the source tree (their data and helper scripts) and
// the build tree (the staged programs, libraries and data).
//
// The folders are compiled into one generated source of the build
// (TestPaths.cpp, made from tests/support/TestPaths.cpp.in), never into the
// test sources themselves: an object of any other test source is then the
// same whichever folder the checkout is in, and a fresh clone reuses the
// compiler cache of the session that built it first. Every test target gets
// this header included first (see tessera_add_gtest).
#pragma once

#include <string>

namespace testsupport {

extern const char kSourceDir[];
extern const char kBuildDir[];

}  // namespace testsupport

#define TESSERA_SOURCE_DIR (std::string(::testsupport::kSourceDir))
#define TESSERA_BUILD_DIR (std::string(::testsupport::kBuildDir))
