// Scales the deadline of every work budget a test makes (WorkBudgetScale.h).
#include "tests/support/WorkBudgetScale.h"

#include "tests/support/Deadline.h"

// The budget's limits live in the budget's own library. A test that does not
// link it has no budget to scale, so the home is looked up weakly.
namespace WorkBudget {
Limits& LimitsInUse() __attribute__((weak));
}  // namespace WorkBudget

namespace {

const bool kScaled = [] {
  if (&WorkBudget::LimitsInUse != nullptr)
    WorkBudget::LimitsInUse().time = testsupport::Scaled(WorkBudget::kTimeBudget);
  return true;
}();

}  // namespace
