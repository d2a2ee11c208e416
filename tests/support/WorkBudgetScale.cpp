// Scales the deadline of every work budget a test makes (WorkBudgetScale.h).
#include "tests/support/WorkBudgetScale.h"

#include "tests/support/Deadline.h"

// The budget's limits live in the signature library (its shared library or
// its objects). A test that links neither has no budget to scale, so the
// home is looked up weakly.
extern "C" void* XmlDSigWorkBudgetLimits() __attribute__((weak));

namespace {

const bool kScaled = [] {
  if (&XmlDSigWorkBudgetLimits != nullptr)
    WorkBudget::LimitsInUse().time = testsupport::Scaled(WorkBudget::kTimeBudget);
  return true;
}();

}  // namespace
