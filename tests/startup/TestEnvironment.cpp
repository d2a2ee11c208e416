/*
 * Registers PrivateHome as a global GoogleTest environment for the whole test run.
 */
#include "tests/startup/TestEnvironment.h"

static auto* const g_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);
