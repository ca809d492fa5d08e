#pragma once
// The program's exit statuses, as e2fsck users expect them; with several sets they are combined
// by OR. The check gives 0, 4 and 8 for a set; the command line adds the others.

constexpr int kStatusClean = 0;
constexpr int kStatusRepaired = 1;
constexpr int kStatusDamaged = 4;
constexpr int kStatusFailed = 8;
constexpr int kStatusUsage = 16;
constexpr int kStatusStopped = 32;  // a repair stopped by Ctrl-C or SIGTERM
