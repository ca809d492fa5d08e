#pragma once
// Cells and the display page through the video BIOS.

// The cell at (row, column), both counted from 0, of a display page: character in the low
// byte, attribute in the high byte. Leaves that page's cursor on the cell.
int getvch(int row, int column, int page);
// The active display page in the low byte, the number of text columns in the high byte.
int getvpg();
