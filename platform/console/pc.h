#pragma once
// The PC the screen library was written for: the text video memory at B800h, the video BIOS
// and the keyboard BIOS, all over one in-memory 80x25 screen.
//
// The video BIOS counts rows and columns from 0, as the real one does. There is one display
// page (0); reads of another page give 0 and writes to it are dropped. The adapter answers as
// an EGA-class one. Nothing here writes outside the 4000-byte buffer, whatever the arguments.
#include <cstdint>

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;
constexpr int kScreenCells = kScreenRows * kScreenColumns;
constexpr int kVideoBytes = kScreenCells * 2;

// The screen buffer that the primitives write directly.
uint8_t* video_memory();
// Called after the buffer was written: lets the terminal show it in good time.
void video_memory_changed();

// Held while the screen is drawn: the terminal shows the buffer only between updates, so that
// it never shows a box half drawn. Updates nest; never hold one while waiting for a key.
class VideoUpdate {
public:
    VideoUpdate();
    ~VideoUpdate();
    VideoUpdate(const VideoUpdate&) = delete;
    VideoUpdate& operator=(const VideoUpdate&) = delete;
};

// Video BIOS.
int bios_video_mode();
void bios_set_video_mode(int mode);
void bios_select_page(int page);
int bios_active_page();
int bios_text_columns();
// The EGA configuration query: an older adapter leaves the sub-function code 0x10 unchanged.
int bios_ega_info();
void bios_set_cursor_position(int page, int row, int column);
void bios_cursor(int page, int* row, int* column, int* start, int* end);
void bios_set_cursor_shape(int start, int end);
// The cell under the page's cursor: character in the low byte, attribute in the high byte.
int bios_read_cell(int page);
// Write `count` cells from the cursor on (the cursor does not move).
void bios_write_cell(int page, int character, int attribute, int count);
void bios_write_char(int page, int character, int count);

// Keyboard BIOS: the next key, waiting for it. character 0 means a key without one, known by
// its scan code.
struct KbdKey {
    uint8_t character;
    uint8_t scan;
};
KbdKey kbd_read_key();
// Whether the key kbd_read_key returned last was Control-C (handed on as Escape), as the
// break flag of DOS told a program.
bool kbd_break_typed();
// Keyboard BIOS function 1: true with the next key when one is waiting, without taking it (the
// next kbd_read_key returns it); false at once when none is. It never waits.
bool kbd_peek_key(KbdKey& key);
