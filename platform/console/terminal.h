#pragma once
// The ncurses side of the console; only pc.cpp uses it.
#include <string>

bool terminal_active();
// Checks the terminal (ending the program with status 1 when there is none), enters the
// alternate screen in raw mode and installs the exit and signal handlers that give it back.
void terminal_start();
void terminal_stop();
// The buffer changed: shown if the last showing is at least 50 ms old.
void terminal_changed();
// Shows the buffer now.
void terminal_show();
// Waits for the next key and returns its key code.
int terminal_read_key();
std::string terminal_problem();
