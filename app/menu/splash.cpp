/*
 * Clears the screen, shows splash.pic for a few seconds and clears it again; when the file cannot
 * be read it skips the pause and leaves the screen blank.
 */
#include "app/menu/splash.h"

#include <cstdint>
#include <vector>

#include "platform/console/console.h"
#include "platform/files/dosfile.h"
#include "screen/menus.h"
#include "screen/video.h"

namespace {
constexpr size_t kScreenBytes = 4000;
constexpr int kShowSeconds = 3;
}  // namespace

void splash_screen() {
    fillscreen(1, 1, 25, 80, ' ', 7);
    std::vector<unsigned char> picture;
    if (!read_file_prefix("splash.pic", kScreenBytes, picture)) return;
    // A short picture shows what it holds; the cells after it stay blank.
    std::vector<unsigned char> cells(kScreenBytes, 0);
    for (size_t i = 0; i < kScreenBytes; i += 2) {
        cells[i] = ' ';
        cells[i + 1] = 7;
    }
    std::copy(picture.begin(), picture.end(), cells.begin());
    // Each cell is a character byte and an attribute byte, so 80 x 25 cells take 4000 bytes and
    // the odd offsets hold the colours.
    if (mono)
        for (size_t i = 1; i < kScreenBytes; i += 2) cells[i] = 7;
    restorescreen(1, 1, 25, 80, cells.data());
    console_sleep_seconds(kShowSeconds);
    fillscreen(1, 1, 25, 80, ' ', 7);
}
