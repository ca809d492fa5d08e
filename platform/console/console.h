#pragma once
// The console: the PC's 80x25 text screen and keyboard, shown on a real terminal or kept in
// memory only.
//
// A program that runs for real calls nothing here but console_sleep_seconds: settext80 starts
// the terminal (after checking that there is one) and the screen library's exit handler gives it
// back. Until then, and always in headless mode, the screen lives only in memory.
//
// Test seam. Tests (of the screen library and of the application) drive everything through
// these functions and never touch a terminal:
//
//   console_reset()              start state: headless, a blank screen (blanks in attribute 7),
//                                cursor at row 1 column 1 with shape 6/7, video mode 3, no keys,
//                                no hooks; also resets the screen library's own state (the
//                                remembered cursor shape, open windows, colour globals).
//   console_use_keys(keys)       waitkey() returns these key codes in order. When they run out,
//                                waitkey throws std::runtime_error("key source exhausted"), so a
//                                test that expects fewer waits fails at once instead of hanging.
//                                Also switches to headless mode.
//   console_keys_left()          how many of those keys have not been taken yet.
//   console_set_key_wait_hook(f) f() runs each time waitkey is about to take a key, with the
//                                screen as the operator would see it (e.g. a dialog that is
//                                waiting); tests look at the buffer from there.
//   console_video_memory()       the 4000 bytes of the screen: character, attribute, row by row.
//   console_row_text(row)        row 1..25 as 80 characters (code 0 as a blank); "" otherwise.
//   console_char(row, column),
//   console_attr(row, column)    one cell, 1-based; 0 outside the screen.
//   console_set_sleep_hook(f)    console_sleep_seconds calls f(seconds) instead of sleeping.
//                                In headless mode without a hook it returns at once.
//   console_set_headless(bool)   headless: settext80, save_initial_video and
//                                restore_initial_video leave the terminal alone.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

void console_reset();
void console_use_keys(std::vector<int> keys);
size_t console_keys_left();
void console_set_key_wait_hook(std::function<void()> hook);
const uint8_t* console_video_memory();
std::string console_row_text(int row);
int console_char(int row, int column);
int console_attr(int row, int column);
void console_set_sleep_hook(std::function<void(int seconds)> hook);
void console_set_headless(bool headless);
bool console_headless();

// The wait of whole seconds (the start-up picture stands for three): the screen is shown first.
void console_sleep_seconds(int seconds);

// Other layers register their own state's reset here (once, at static initialisation);
// console_reset runs them after resetting the console.
void console_on_reset(void (*reset)());

// The terminal. console_attach checks that there is a usable one (standard input and output are
// terminals, TERM set and not "dumb"); without one it is the fatal stop of status 1 with that
// line for standard error (platform/fatal.h). Otherwise it enters the alternate screen in raw
// mode and arranges that every way out of the program gives the terminal back. A terminal
// that goes away while a key is awaited is the fatal stop of status 1 as well. Does nothing when headless or
// already attached.
void console_attach();
// Gives the terminal back: normal screen, cooked mode, visible cursor. Safe to call twice.
void console_detach();
bool console_attached();
// Shows the buffer on the terminal now (only the cells that changed).
void console_flush();
// Why there is no usable terminal, or "" when there is one.
std::string console_terminal_problem();

// A terminal smaller than 80 columns by 24 lines shows a notice in place of the screen (on 24
// lines the last one shows row 24, or row 25 while row 24 is blank). Behind the notice q or
// Control-C ends the program: `leave` runs first (it may throw a fatal stop of its own), then
// it is the fatal stop of status 0. console_reset clears it.
void console_set_leave(void (*leave)());
