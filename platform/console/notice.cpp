/*
 * Builds the too-small-terminal message as one string and wraps it greedily at spaces into lines
 * that fit the given width. Widths are counted in characters, not bytes, so the two-byte
 * multiplication sign takes one column. Lines past the height are dropped, so a very small
 * terminal shows the start of the message.
 */
#include "platform/console/notice.h"

#include <cstdio>

namespace {

// Columns a UTF-8 text takes: every byte but the continuation bytes.
int width_of(const std::string& s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `columns` columns of a word, and what is left of it.
std::string cut(std::string& word, int columns) {
    size_t at = 0;
    // The break comes at the lead byte of the first character too many, so continuation bytes stay
    // with their character.
    for (int n = 0; at < word.size(); ++at) {
        if ((static_cast<unsigned char>(word[at]) & 0xC0) == 0x80) continue;
        if (n++ == columns) break;
    }
    std::string head = word.substr(0, at);
    word.erase(0, at);
    return head;
}

}  // namespace

std::vector<std::string> size_notice(int width, int height, bool utf8) {
    const int columns = width, lines = height;
    std::vector<std::string> out;
    if (columns < 1 || lines < 1) return out;
    char text[200];
    std::snprintf(text, sizeof text,
                  "This screen needs %d columns and %d lines; this terminal has %d %s %d. "
                  "Make it larger, or press q to leave.",
                  kNeededColumns, kNeededLines, columns, utf8 ? "\u00d7" : "x", lines);
    std::string line;
    auto put = [&](std::string s) {
        if (static_cast<int>(out.size()) < lines) out.push_back(std::move(s));
    };
    const std::string all = text;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        std::string word = all.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        // The 1 is the space before the word: at 20 columns, a 14-column line leaves room for 5
        // more.
        const int room = line.empty() ? columns : columns - width_of(line) - 1;
        if (width_of(word) <= room) {
            line += (line.empty() ? "" : " ") + word;
            continue;
        }
        if (!line.empty()) put(line);
        line.clear();
        while (width_of(word) > columns) put(cut(word, columns));
        line = word;
    }
    if (!line.empty()) put(line);
    return out;
}
