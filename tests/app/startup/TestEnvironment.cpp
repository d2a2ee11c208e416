// The start-up tests' private home: the user hive lies where the program
// itself would look for it below XDG_CONFIG_HOME.
#include "tests/support/PrivateEnvironment.h"

namespace {

testsupport::PrivateLayout StartupLayout()
{
    testsupport::PrivateLayout layout;
    layout.userHive = "home/.config/Quillon GmbH/registry.reg";
    layout.machineHive = "etc/registry.reg";
    return layout;
}

const auto* const g_home = testsupport::RegisterPrivateEnvironment("tessera-startup", StartupLayout());

} // namespace
