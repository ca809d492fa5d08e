// The start-up picture.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "app/menu/splash.h"
#include "fixture.h"
#include "screen/menus.h"

namespace {

using apptest::kReturn;

// The picture is gone again by the time splash_screen() returns, so the sleep hook copies video
// memory while the wait begins. Tests check the picture in shown_ and the screen left behind
// through the console.
class Splash : public apptest::InScratchDir {
protected:
    // The screen as the three-second wait began, or empty when there was no wait.
    std::vector<uint8_t> shown_;
    void run() {
        // Emptied first, so that an empty shown_ after the call means the hook never ran.
        shown_.clear();
        console_set_sleep_hook([this](int seconds) {
            EXPECT_EQ(seconds, 3);
            const uint8_t* v = console_video_memory();
            // 25 rows of 80 cells, two bytes each: the character, then its attribute.
            shown_.assign(v, v + 4000);
        });
        splash_screen();
    }
    static void write(const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static void expect_blank_screen() {
        for (int row = 1; row <= 25; ++row)
            for (int col = 1; col <= 80; ++col) {
                // A failed ASSERT returns from this helper, so a wrong screen gives one failure
                // instead of up to 2000.
                ASSERT_EQ(console_char(row, col), ' ');
                ASSERT_EQ(console_attr(row, col), 7);
            }
    }
};

std::vector<uint8_t> picture(size_t size) {
    std::vector<uint8_t> p(size);
    // Letters repeat every 26 cells and attributes (0x1F, 0x1E, 0x20) every 3, so the pattern
    // repeats after 78 cells and a picture shifted by one 80-cell row would not match. No cell is
    // blank or has attribute 7.
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i % 2 == 0 ? 'A' + (i / 2) % 26 : 0x1E + i % 3);
    return p;
}

TEST_F(Splash, PictureShownCellForCellThenCleared) {
    const std::vector<uint8_t> pic = picture(4100);  // bytes after 3999 are not shown
    write("SPLASH.PIC", pic);                        // a DOS name is found too
    run();
    ASSERT_EQ(shown_.size(), 4000u);
    EXPECT_TRUE(std::equal(shown_.begin(), shown_.end(), pic.begin()));
    expect_blank_screen();
}

TEST_F(Splash, MonochromeShowsEveryCellGreyOnBlack) {
    const std::vector<uint8_t> pic = picture(4000);
    write("splash.pic", pic);
    mono = 1;
    run();
    ASSERT_EQ(shown_.size(), 4000u);
    for (size_t i = 0; i < 4000; i += 2) {
        EXPECT_EQ(shown_[i], pic[i]);
        EXPECT_EQ(shown_[i + 1], 7);
    }
}

TEST_F(Splash, ShortPictureShowsWhatItHoldsAndBlankCellsAfter) {
    write("splash.pic", picture(161));  // row 1 and the character of row 2's first cell
    run();
    ASSERT_EQ(shown_.size(), 4000u);
    // Each byte depends only on its index, so a second call gives the bytes written above.
    EXPECT_TRUE(std::equal(shown_.begin(), shown_.begin() + 161, picture(161).begin()));
    EXPECT_EQ(shown_[161], 7);  // the attribute the file did not hold
    // Byte 162 starts the second cell of row 2.
    for (size_t i = 162; i < 4000; i += 2) {
        EXPECT_EQ(shown_[i], ' ');
        EXPECT_EQ(shown_[i + 1], 7);
    }
}

TEST_F(Splash, NoPictureNoWait) {
    run();
    EXPECT_TRUE(shown_.empty());
    expect_blank_screen();
}

}  // namespace
