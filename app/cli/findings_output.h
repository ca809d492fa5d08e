#pragma once
// A check's report as lines and as JSON.
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/cli/options.h"

// Findings and notes go to standard output; a file that could not be checked is a failure,
// told on standard error with the step and its reason.
// Without out (the JSON document holds them) only the failures are printed.
void print_findings(const BaseReport& r, const Options& opt, std::ostream* lines, std::ostream& err);

// Each file's summary line.
void print_summaries(const BaseReport& r, std::ostream& out);

// Each file's state, counts, findings and notes.
nlohmann::json files_json(const BaseReport& r);

// The counts of a set before or after a repair.
nlohmann::json set_counts_json(const SetCounts& c);
