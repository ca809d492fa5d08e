/*
 * Sorts the bytes of names and texts into valid UTF-8 and the rest, and rewrites what an output
 * cannot hold as it is. utf8_sequence is the one judge of validity: escaped, valid_utf8 and
 * utf8_replaced step through a text by the length it returns. make_json_text_safe changes a JSON
 * document in place: valid_utf8 picks the strings, utf8_replaced makes the readable text, and
 * hex_bytes keeps the exact bytes beside it.
 */
#include "app/cli/name_text.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point, or 0 when the byte
// there starts none.
size_t utf8_sequence(std::string_view text, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Leads 0xC0 and 0xC1 could only spell code points below 0x80, and leads from 0xF5 up only
    // ones past 0x10FFFF, so both fall through to 0, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, below its minimum 0x800, ED
    // A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Writes three digits in each case, so a digit that follows in the text is not read as part of the
// escape: 0x1B becomes \033.
void octal(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

// The name of an object's member that a replaced name takes: the replaced text, and when
// another member has that name already (before or after), a number after it.
std::string free_name(const nlohmann::json& before, const nlohmann::json& after, const std::string& wanted) {
    std::string name = wanted;
    // The one-byte names FF and FE both turn into U+FFFD, so the second of them becomes U+FFFD~2.
    for (int n = 2; before.contains(name) || after.contains(name); ++n) name = wanted + "~" + std::to_string(n);
    return name;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* named = nullptr;
        switch (c) {
            case '\\': named = "\\\\"; break;
            case '\a': named = "\\a"; break;
            case '\b': named = "\\b"; break;
            case '\t': named = "\\t"; break;
            case '\n': named = "\\n"; break;
            case '\v': named = "\\v"; break;
            case '\f': named = "\\f"; break;
            case '\r': named = "\\r"; break;
            default: break;
        }
        if (named != nullptr) {
            out += named;
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = utf8_sequence(text, i, cp);
        // n is tested first because cp means nothing when n is 0. The C1 control U+009B, bytes C2
        // 9B, comes out as \302\233.
        if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            // A control byte, or each byte of a C1 control or of what is not UTF-8.
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) octal(out, static_cast<unsigned char>(text[i + k]));
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(text, i, cp);
        // Resuming one byte on keeps what follows a broken sequence: E2 82 41 gives two U+FFFD and
        // then the letter A.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string hex_bytes(std::string_view text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

void make_json_text_safe(nlohmann::json& doc) {
    if (doc.is_array()) {
        for (nlohmann::json& e : doc) make_json_text_safe(e);
        return;
    }
    if (!doc.is_object()) return;
    // New members wait here until the loop is over, so that the walk does not meet members it has
    // added itself.
    std::vector<std::pair<std::string, nlohmann::json>> added;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        nlohmann::json& v = it.value();
        if (v.is_string()) {
            const std::string& s = v.get_ref<const std::string&>();
            if (valid_utf8(s)) continue;
            // The hexadecimal copy must come before the assignment, since s refers to the string
            // inside v that is replaced.
            added.emplace_back(it.key() + "_bytes", hex_bytes(s));
            v = utf8_replaced(s);
        } else if (v.is_array()) {
            nlohmann::json bytes = nlohmann::json::array();
            bool any = false;
            for (nlohmann::json& e : v) {
                if (e.is_string() && !valid_utf8(e.get_ref<const std::string&>())) {
                    const std::string& s = e.get_ref<const std::string&>();
                    bytes.push_back(hex_bytes(s));
                    e = utf8_replaced(s);
                    any = true;
                } else {
                    bytes.push_back(nullptr);
                    make_json_text_safe(e);
                }
            }
            if (any) added.emplace_back(it.key() + "_bytes", std::move(bytes));
        } else if (v.is_object()) {
            // Goes first, so that a "_bytes" member it adds under a bad name is itself among the
            // names checked and replaced below.
            make_json_text_safe(v);
            bool any = false;
            for (auto m = v.begin(); m != v.end() && !any; ++m) any = !valid_utf8(m.key());
            if (!any) continue;
            nlohmann::json names = nlohmann::json::object();
            nlohmann::json renamed = nlohmann::json::object();
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (valid_utf8(m.key())) {
                    renamed[m.key()] = std::move(m.value());
                    continue;
                }
                // v still holds its old names, their values moved out, so free_name also steers
                // clear of valid names the loop has yet to reach.
                const std::string name = free_name(v, renamed, utf8_replaced(m.key()));
                names[name] = hex_bytes(m.key());
                renamed[name] = std::move(m.value());
            }
            v = std::move(renamed);
            added.emplace_back(it.key() + "_names_bytes", std::move(names));
        }
    }
    for (auto& [name, value] : added) doc[name] = std::move(value);
}
