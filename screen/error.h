#pragma once
// The prompt for disk and device errors: ignore (0), retry (1) or abort (2).

// Shows the error's text with the three choices and returns the operator's answer; Escape is
// "Ignore", never "Abort".
int error_handler(int code);
// A one-line message with an OK button; returns 'O'.
int display_error(const char* text);
