#pragma once
// Shows the start-up picture of splash.pic for three seconds, if there is one.
void splash_screen();
