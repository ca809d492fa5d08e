#pragma once
// What a menu or a dialog changes while it is up and gives back when it goes: the cursor, and
// the colour globals. Each is saved when the guard is made and put back by restore(), or when
// the guard goes out of scope without it.

// The cursor's position and whether it shows.
class SavedCursor {
public:
    SavedCursor();
    ~SavedCursor();
    SavedCursor(const SavedCursor&) = delete;
    SavedCursor& operator=(const SavedCursor&) = delete;

    // Hides the cursor while the menu or dialog is up (when it showed).
    void hide();
    // Puts the cursor back where it was, shown again when it showed.
    void restore();
    // Puts back only its position (after an action that moved it).
    void restore_position();

private:
    int row_ = 1, column_ = 1;
    bool visible_ = false;
    bool restored_ = false;
};

// The colour globals: `menu_att`, `menu_hotkey`, `menu_highlight` and `gen_att`.
class SavedColours {
public:
    SavedColours();
    ~SavedColours();
    SavedColours(const SavedColours&) = delete;
    SavedColours& operator=(const SavedColours&) = delete;

    void restore();

private:
    int menu_att_, menu_hotkey_, menu_highlight_, gen_att_;
    bool restored_ = false;
};
