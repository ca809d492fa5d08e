#pragma once
// The cursor, single cells through the video BIOS, text in a colour or centred, and the
// operator's screen saved at start and given back at exit.

void setcurpos(int row, int column);
// Row and column from 1; start and end scan lines as the BIOS reports them.
void getcurpos(int* row, int* column, int* start, int* end);
// Hides the cursor (start line 0x20).
void cursoroff();
// Shows the cursor in the remembered shape.
void cursoron();
// Remembers (start, end) as the cursor shape and shows it.
void setcursor(int start, int end);

void fillone(int row, int column, int character, int attribute);
void printone(int row, int column, int character);
void setone(int row, int column, int attribute);

// The text in the attribute; exactly its own cells change.
void cprintstring(int row, int column, int attribute, const char* text);
// The text centred on the column, in the colours already on the screen.
void printcenter(int row, int column, const char* text);
// Clears the whole row in the attribute, then centres the text on the column.
void cprintcenter(int row, int column, int attribute, const char* text);

// Saves the operator's screen and cursor, clears the screen and registers
// restore_initial_video to run at exit.
void save_initial_video();
// Puts back the screen and the cursor that save_initial_video saved.
void restore_initial_video();
