#pragma once
// The menu's output of a repair: boxes in the message area of the screen.
#include "app/core/output.h"

// The boxes of the menu program, in the message area of the screen.
RepairOutput& screen_output();

// The output the repair uses; the screen unless set. Returns the one it replaces.
RepairOutput* set_repair_output(RepairOutput* output);
RepairOutput& repair_output();
