// The work budget's deadline for the real program, preloaded (LD_PRELOAD) only
// by the end-to-end tests that run a request into its budget: when it is
// loaded, it reads TESSERA_TEST_WORK_BUDGET_MS and gives every budget the
// program makes from then on that many milliseconds of processor time. The
// budget's limits live in the budget's library (libs/workbudget/), which the
// program loads before this library runs. The program itself has no such
// switch; without this library nothing reads the variable.
#include <chrono>
#include <cstdlib>
#include <string>

#include "libs/workbudget/WorkBudget.h"

namespace {

[[gnu::constructor]] void LowerTheWorkBudget()
{
    const char* text = std::getenv("TESSERA_TEST_WORK_BUDGET_MS");
    if (!text || !*text)
        return;
    char* end = nullptr;
    const long milliseconds = std::strtol(text, &end, 10);
    if (*end != '\0' || milliseconds <= 0)
        return;
    WorkBudget::LimitsInUse().time = std::chrono::milliseconds(milliseconds);
}

}  // namespace
