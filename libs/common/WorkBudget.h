// The work budget moved into a library of its own (libs/workbudget/): this
// name stays for the sources that still include it.
#pragma once

#include "libs/workbudget/WorkBudget.h"
