#pragma once
// Many sets in one run: the arguments expanded (a folder stands for every record file in it),
// each set's work run on the threads of the run's budget, and each set's lines kept together in
// the order the sets were named, whatever order they end in.
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/jobs.h"

// One set to work on, or an argument that names none.
struct BatchTarget {
    std::string base;      // the base as given, or the folder's name joined with the file's
    std::string problem;   // why the argument names no set ("" when it names one)
    std::string argument;  // as given
    // The other names the run was given for the same record file, in the order given.
    std::vector<std::string> alsoNamed;
};

// A base may be given with its record file's extension, in any letter case: "MAIL.DT" is MAIL.
std::string base_of(const std::string& arg);

// Each argument in turn: a folder gives one target per record file in it (names ending in ".DT"
// in any letter case, regular files, sorted by name in byte order; one name per set when two
// spellings of it stand side by side); a folder with none gives a target with a problem; any
// other argument gives its base. A record file reached more than once (the same device and
// inode, however its name is spelt, through a folder or on its own) is one target, the first,
// with the other names in alsoNamed.
std::vector<BatchTarget> expand_arguments(const std::vector<std::string>& args);

// "MAIL: named twice in the run (also as mail): worked on once", or "" when named once.
std::string named_again_line(const BatchTarget& t);

// Runs one(i, out_i, err_i) for i = 0 .. count - 1 on the threads of budget. What item i writes
// to out_i and err_i reaches out and err after everything of the items before it, and whole:
// the earliest item not yet ended writes straight through (so a single item, or a run one file
// at a time, shows its lines as they come), the others are held until their turn.
void run_grouped(JobBudget& budget, size_t count, std::ostream& out, std::ostream& err,
                 const std::function<void(size_t, std::ostream&, std::ostream&)>& one);
