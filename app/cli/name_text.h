#pragma once
// Names and texts that come from the files and the folders, as they reach the two outputs. A
// line shows them escaped as `ls --quoting-style=escape` does, so that a newline in a name
// cannot make a line of its own and no control byte reaches the terminal; the JSON document
// holds valid UTF-8 only, and keeps the exact bytes of every string that is not.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// text for a line: a backslash as "\\"; a tab, newline and the other C escapes as "\t", "\n",
// ...; every other control byte, DEL, a C1 control and a byte that is not part of a valid
// UTF-8 sequence as "\ooo" (three octal digits). Printable characters, spaces among them, and
// valid UTF-8 stay as they are.
std::string escaped(std::string_view text);

// Whether text is valid UTF-8 (no overlong form, surrogate or code point above U+10FFFF).
bool valid_utf8(std::string_view text);

// text with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_replaced(std::string_view text);

// The bytes of text in hexadecimal, two lower-case digits each: "4252494546842e4454".
std::string hex_bytes(std::string_view text);

// Makes every string of doc valid UTF-8 without losing a byte: a member "K" whose string is
// not valid UTF-8 holds the text with the bad bytes replaced and gets a member "K_bytes" with
// its bytes in hexadecimal; a member "K" that is an array of strings, any of them not valid,
// gets "K_bytes", an array beside it holding the hexadecimal bytes of each such string (null
// for the others); a member "K" that is an object with a name not valid UTF-8 gets
// "K_names_bytes", an object from each replaced name to its bytes.
void make_json_text_safe(nlohmann::json& doc);
