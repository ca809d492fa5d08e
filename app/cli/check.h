#pragma once
// --check of one set.
#include <string>

#include "app/check/check.h"
#include "app/cli/options.h"

class JobBudget;

// The full check (with the helpers jobs has free), or with --fast the quick one when the set
// passes it.
BaseReport check_set(const std::string& base, const Options& opt, JobBudget* jobs);
