#pragma once
// The ncurses side of the console; only pc.cpp uses it.
#include <mutex>
#include <string>

// Held by every drawing of the buffer and by every use of the terminal.
std::recursive_mutex& terminal_lock();

bool terminal_active();
// Checks the terminal (without one: the fatal stop of status 1, platform/fatal.h), enters the
// alternate screen in raw mode and installs the exit and signal handlers that give it back.
void terminal_start();
void terminal_stop();
// The buffer changed: the terminal shows it within 50 ms, once no drawing is under way.
void terminal_changed();
// Shows the buffer now.
void terminal_show();
// Waits for the next key and returns its key code.
int terminal_read_key();
// The key code of a key typed by now, without waiting, or 0 when there is none (yet).
int terminal_poll_key();
std::string terminal_problem();
// What q or Control-C behind the size notice calls before the program ends (by the fatal stop of
// status 0, unless `leave` throws one of its own).
void terminal_set_leave(void (*leave)());
