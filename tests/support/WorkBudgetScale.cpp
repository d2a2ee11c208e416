// Scales the deadline of every work budget a test makes (WorkBudgetScale.h).
#include "tests/support/WorkBudgetScale.h"

#include "tests/support/Deadline.h"

namespace {

const bool kScaled = [] {
  WorkBudget::LimitsInUse().time = testsupport::Scaled(WorkBudget::kTimeBudget);
  return true;
}();

}  // namespace
