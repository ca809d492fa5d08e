#pragma once
#include "screen/popup.h"

// The one-button table of the placeholder handler.
extern MenuItem dlog[1];

// Placeholder handler of a menu item whose function is not provided yet.
void stub();
