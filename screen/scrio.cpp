/*
 * Reads a screen cell and the display page state through the BIOS.
 */
#include "screen/scrio.h"

#include "platform/console/pc.h"

int getvch(int row, int column, int page) {
    bios_set_cursor_position(page, row, column);
    return bios_read_cell(page);
}

// Page 0 with 80 columns gives 0x5000.
int getvpg() { return (bios_active_page() & 0xFF) | (bios_text_columns() << 8); }
