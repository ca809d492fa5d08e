#pragma once
// The notice that stands in place of the screen on a terminal too small for it.
#include <string>
#include <vector>

// The screen needs this much of a terminal: 80 columns, and 24 lines (the last shows row 24,
// or the description row 25 while row 24 is blank).
constexpr int kNeededColumns = 80;
constexpr int kNeededLines = 24;

// The notice for a terminal of `width` columns by `height` lines, word by word in lines no
// wider than `width` (a word longer than that is cut), at most `height` of them. With `utf8` the size
// is written with a multiplication sign, else with an x.
std::vector<std::string> size_notice(int width, int height, bool utf8);
