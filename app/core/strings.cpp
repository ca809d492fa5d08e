/*
 * Pads, overlays and trims text in buffers the caller owns, without checking their size, and
 * builds printf-style strings of any length. replace and repnull share write_at, which leaves the
 * terminator to them.
 */
#include "app/core/strings.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Writes data at the 0-based index `at`, padding the gap with blanks; returns the index just
// past the written characters.
size_t write_at(const char* data, char* text, size_t at) {
    size_t n = std::strlen(text);
    for (size_t i = n; i < at; ++i) text[i] = ' ';
    size_t len = std::strlen(data);
    std::memcpy(text + at, data, len);
    return at + len;
}

}  // namespace

char* LJ(const char* src, char* dst, int width) {
    if (width < 0) width = 0;
    size_t w = static_cast<size_t>(width);
    size_t i = 0;
    for (; i < w && src[i] != '\0'; ++i) dst[i] = src[i];
    for (; i < w; ++i) dst[i] = ' ';
    dst[w] = '\0';
    return dst;
}

// With "ABCDEF", position 3 and "xy" the end index 4 is inside the old text, giving "ABxyEF". With
// "ABC", position 5 and "Z" the blank overwrote the old terminator, so a new one goes in after
// "ABC Z".
char* replace(const char* data, char* text, int position) {
    if (position < 1) position = 1;
    size_t old_len = std::strlen(text);
    size_t end = write_at(data, text, static_cast<size_t>(position - 1));
    if (end >= old_len) text[end] = '\0';
    return text;
}

char* repnull(const char* data, char* text, int position) {
    if (position < 1) position = 1;
    size_t end = write_at(data, text, static_cast<size_t>(position - 1));
    text[end] = '\0';
    return text;
}

char* rtrunc(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= 32) --n;
    text[n] = '\0';
    return text;
}

std::string format(const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof text) return text;
    std::string out(static_cast<size_t>(n), '\0');
    // The first vsnprintf used up ap, so the arguments are started again for the second pass,
    // which runs only for 256 characters or more.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}
