// A test fixture that gives each test empty in-memory registry hives (the
// machine hive at hand as `machine`) and puts the default hives back after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/Registry.h"

namespace testsupport {

class MemoryHivesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine = platform::RegistryHive::InMemory();
        platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);
    }
    void TearDown() override { platform::Registry::UseDefaultHives(); }

    std::shared_ptr<platform::RegistryHive> machine;
};

} // namespace testsupport
