/*
 * Builds a mail set by driving the btree library through ordinary create, write, free and insert
 * calls, then damages the closed files by writing straight into their bytes. make_mail_set runs
 * the whole sequence: it clears old files, fills the slots in number order, frees the deleted
 * ones, builds the indexes from the survivors and applies the damage last. The exception is stale
 * index content, which comes from ending the inserts early. Record contents and the choice of
 * deleted records follow from the shape and its seed, so indexes and tests can recompute a record
 * instead of reading it back. The start-up picture is separate and shares nothing with the set.
 */
#include "tools/mailgen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/core/mailset.h"
#include "btree/btree.h"
#include "btree/layout.h"

namespace fs = std::filesystem;

namespace {

// The header's offsets are the file library's (btree/layout.h).
using layout::kFreeHead;
using layout::kHeaderSize;
using layout::kModified;
using layout::kRecsUsed;

// No name is longer than the ten-byte field it is printed into. Reordering or resizing these lists
// changes what a given seed produces.
const char* const kSenders[] = {"ADAMS", "BAKER", "CLARKE", "DAVIS", "EVANS", "FISHER",
                                "GRANT", "HUGHES", "IRWIN", "JONES", "KING", "LEWIS",
                                "MORGAN", "NASH", "OWEN", "PRICE", "QUINN", "REID",
                                "SMITH", "TURNER", "UPTON", "VANCE", "WALSH", "YOUNG"};
const char* const kFolders[] = {"INB", "OUT", "SNT", "ARC", "DRF", "JNK"};
const char* const kSubjects[] = {"Quarterly figures", "Lunch on Friday?", "Re: invoice 4471",
                                 "Meeting moved", "Printer on floor 2", "Holiday rota",
                                 "Fwd: new price list", "Backup tapes", "Welcome aboard",
                                 "Re: Re: parcel tracking"};

// A small mixing function, so that a record's contents depend only on the seed and its number.
uint64_t mix(uint64_t x) {
    // These are the SplitMix64 steps. Unsigned arithmetic wraps by definition, so the result is
    // the same on every platform. Without the addition an input of 0 would come out as 0.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the low byte first whatever the host's byte order; 300 becomes 2C 01 00 00. The cast to
// unsigned keeps the shifts well defined for negative values.
void put_le32(unsigned char* p, int32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
}

std::vector<unsigned char> definition_record(const MailSetShape& shape) {
    std::vector<unsigned char> rec(static_cast<size_t>(shape.reclen), 0);
    // The marker for "use the number of definitions" lies outside the 16-bit range, so it cannot
    // clash with a count that fits the field, negative ones included.
    int16_t count = shape.index_count != kCountOfDefinitions ? static_cast<int16_t>(shape.index_count)
                                                             : static_cast<int16_t>(shape.indexes.size());
    if (rec.size() >= 2) layout::put16(rec.data() + layout::kDefCount, count);
    for (size_t k = 0; k < shape.indexes.size(); ++k) {
        // Stops at the first definition that would run past the end of the record. The count
        // stored above is not lowered to match.
        if (static_cast<size_t>(layout::defsLength(static_cast<int>(k) + 1)) > rec.size()) break;
        const IndexDef& d = shape.indexes[k];
        put_definition(rec.data(), static_cast<int>(k), d.start, d.keylen, d.type);
    }
    return rec;
}

// Every name in the file's folder that equals its name ignoring case.
std::vector<fs::path> names_like(const std::string& path) {
    std::vector<fs::path> out;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    const fs::path folder = fs::path(path).parent_path();
    const std::string name = fs::path(path).filename().string();
    for (const auto& e : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
        std::string n = e.path().filename().string();
        if (same_name_ignoring_case(n, name)) out.push_back(e.path());
    }
    return out;
}

// The names are collected before the first removal, so the folder is not changed while it is being
// read. Removing all case variants keeps an upper-case file of an earlier run from lying beside
// the new one.
void remove_like(const std::string& name) {
    for (const auto& p : names_like(name)) fs::remove(p);
}

std::string index_name(const MailSetShape& shape, size_t k) { return index_file_name(shape.base, static_cast<int>(k)); }

// The files of a base with a folder are created as a run inside that folder creates them: the
// headers hold the names alone.
std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string leaf_of(const std::string& path) { return fs::path(path).filename().string(); }

// An explicit list is returned as it stands; the caller skips duplicates and numbers out of range.
// The random choice starts at 2, because record 1 holds the definitions. A share of 0 picks
// nothing.
std::vector<int32_t> choose_deleted(const MailSetShape& shape) {
    if (!shape.deleted.empty()) return shape.deleted;
    std::vector<int32_t> out;
    std::mt19937 rng(shape.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int32_t n = 2; n <= shape.slots; ++n)
        if (u(rng) < shape.deleted_share) out.push_back(n);
    return out;
}

bool patch(const std::string& path, long offset, const unsigned char* bytes, size_t n) {
    // Opening for both reading and writing keeps the existing contents and fails if the file does
    // not exist, where writing alone would empty it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

bool patch32(const std::string& path, long offset, int32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    return patch(path, offset, b, 4);
}

std::string build_index_file(const MailSetShape& shape, size_t k, const std::vector<bool>& is_deleted) {
    const IndexDef& d = shape.indexes[k];
    std::string name = index_name(shape, k);
    // Done before the definition is tested, so that one that does not fit leaves no older index
    // file behind either.
    remove_like(name);
    // A definition that does not fit the record (a damaged record 1) gets no index file.
    if (d.start < 0 || d.keylen < 1 || d.start + d.keylen > shape.reclen) return "";
    const std::string folder = folder_of(name), leaf = leaf_of(name);
    if (lioCreatIn(folder.c_str(), leaf.c_str(), d.keylen, d.type, 1) == -1) return "cannot create " + name;
    int16_t h = lioOpenIn(folder.c_str(), leaf.c_str());
    if (h == -1) return "cannot open " + name;
    // The key length is the same for the whole index, so the bytes after a key stay zero from one
    // insert to the next.
    unsigned char key[20] = {0};
    // Only live records get a key. With 1000 slots a stale index covers the live records from 2 to
    // 500.
    for (int32_t n = 2; n <= shape.slots; ++n) {
        if (is_deleted[static_cast<size_t>(n)]) continue;
        // A stale index stops half way, as an index left from an older state of the file.
        if (shape.stale_index_content && n > shape.slots / 2) break;
        std::vector<unsigned char> rec = generated_record(shape, n);
        // The fit test above keeps this read inside the record, and the limit of 17 keeps it
        // inside the buffer with zero bytes to spare.
        std::memcpy(key, rec.data() + d.start, static_cast<size_t>(std::min<int>(d.keylen, 17)));
        if (lioInsert(h, key, n) == -1) return "insert failed in " + name;
    }
    if (lioClose(h) == -1) return "cannot close " + name;
    return "";
}

}  // namespace

std::vector<unsigned char> generated_record(const MailSetShape& shape, int32_t n) {
    // Blanks fill whatever the text does not reach.
    std::vector<unsigned char> rec(static_cast<size_t>(shape.reclen), ' ');
    // The seed takes the high half and the record number the low half, so different pairs of seed
    // and positive number give different inputs.
    uint64_t r = mix((static_cast<uint64_t>(shape.seed) << 32) ^ static_cast<uint64_t>(n));
    char text[512];
    // The sender takes bytes 0 to 9, the folder 10 to 12, a zero byte 13, '#' 14 and the
    // seven-digit number 15 to 21. Index definitions rely on these places: 10,4 covers the folder
    // and its zero byte. The date's first two numbers stay within 28 and 12, so they suit any
    // month.
    int len = std::snprintf(text, sizeof text, "%-10.10s%-3.3s%c#%07ld %s, %02d/%02d/%02d",
                            kSenders[r % std::size(kSenders)],
                            kFolders[(r >> 8) % std::size(kFolders)], '\0',
                            static_cast<long>(n), kSubjects[(r >> 16) % std::size(kSubjects)],
                            static_cast<int>((r >> 24) % 28 + 1),
                            static_cast<int>((r >> 32) % 12 + 1),
                            static_cast<int>((r >> 40) % 30 + 90));
    size_t copy = std::min(rec.size(), static_cast<size_t>(std::max(len, 0)));
    // Copied by length, because the zero byte at 13 would end a string copy there. A short record
    // cuts the text off.
    std::memcpy(rec.data(), text, copy);
    // Never begin a live record with the deleted-record marker.
    if (!rec.empty() && rec[0] == 0x1B) rec[0] = 'X';
    return rec;
}

// Only sets fields; the files change when make_mail_set runs.
void add_crash_damage(MailSetShape& shape) {
    shape.set_modified = true;
    shape.wrong_recs_used = 7;
    shape.wrong_free_head = 3;
    shape.scramble_links = true;
    shape.stale_index_content = true;
}

std::string make_mail_set(const MailSetShape& shape) {
    if (shape.slots < 1) return "a set needs at least record 1";
    const std::string dt = shape.base + ".DT";
    remove_like(dt);
    // Covers every possible index number, so a former set with more indexes leaves none behind.
    for (int k = 0; k < kMaxIndexes; ++k) remove_like(index_file_name(shape.base, k));

    const std::string folder = folder_of(dt), leaf = leaf_of(dt);
    if (lioCreatIn(folder.c_str(), leaf.c_str(), shape.reclen, 6, 0) == -1) return "cannot create " + dt;
    int16_t h = lioOpenIn(folder.c_str(), leaf.c_str());
    if (h == -1) return "cannot open " + dt;
    for (int32_t n = 1; n <= shape.slots; ++n) {
        int32_t got = lioAvl(h);
        // Nothing has been freed yet, so the numbers must come out as 1, 2, 3 and so on; otherwise
        // contents and slot would not match.
        if (got != n) return "unexpected record number from the free chain";
        std::vector<unsigned char> rec = n == 1 ? definition_record(shape) : generated_record(shape, n);
        if (lioWrite(h, n, rec.data()) != shape.reclen) return "write failed";
    }
    std::vector<int32_t> deleted = choose_deleted(shape);
    // One entry more than the slots, so that record numbers index it directly.
    std::vector<bool> is_deleted(static_cast<size_t>(shape.slots) + 1, false);
    // Freed in a shuffled order, so that the chain is not simply sorted.
    std::vector<int32_t> order = deleted;
    std::shuffle(order.begin(), order.end(), std::mt19937(shape.seed + 7));
    for (int32_t n : order) {
        // An explicit list may repeat a number or name record 1; a repeat would put the same
        // record on the chain twice.
        if (n < 2 || n > shape.slots || is_deleted[static_cast<size_t>(n)]) continue;
        if (lioFree(h, n) == -1) return "free failed";
        is_deleted[static_cast<size_t>(n)] = true;
    }
    // The library must be done with the file before patch opens it by a stream of its own.
    if (lioClose(h) == -1) return "cannot close " + dt;

    if (shape.build_indexes) {
        for (size_t k = 0; k < shape.indexes.size(); ++k) {
            std::string err = build_index_file(shape, k, is_deleted);
            if (!err.empty()) return err;
        }
    }

    // The damage a crash leaves.
    const long rec_at = kHeaderSize;
    // Record n starts (n - 1) * reclen bytes after the header, and its link is 5 bytes further in:
    // with length 100, record 3 has it at 205. Links run from 0 to 50 past the last slot, so they
    // can hit live records or none.
    if (shape.scramble_links) {
        std::mt19937 rng(shape.seed + 13);
        std::uniform_int_distribution<int32_t> any(0, shape.slots + 50);
        for (int32_t n : deleted)
            if (!patch32(dt, rec_at + static_cast<long>(n - 1) * shape.reclen + 5, any(rng)))
                return "cannot scramble links";
    }
    if (shape.set_modified) {
        const unsigned char one[2] = {1, 0};
        if (!patch(dt, kModified, one, 2)) return "cannot set the modified flag";
    }
    // Zero is a value that can be stored; only a negative one leaves the field alone.
    if (shape.wrong_recs_used >= 0 && !patch32(dt, kRecsUsed, shape.wrong_recs_used)) return "cannot set recsUsed";
    if (shape.wrong_free_head >= 0 && !patch32(dt, kFreeHead, shape.wrong_free_head)) return "cannot set freeHead";
    if (shape.partial_bytes > 0) {
        std::ofstream f(dt, std::ios::binary | std::ios::app);
        std::string tail(static_cast<size_t>(shape.partial_bytes), 'P');
        f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        if (!f) return "cannot append a partial record";
    }
    for (int k : shape.missing_indexes) remove_like(index_name(shape, static_cast<size_t>(k)));
    if (shape.stale_upper_indexes) {
        for (size_t k = 0; k < shape.indexes.size(); ++k) {
            std::string name = index_name(shape, k);
            std::string upper = leaf_of(name);
            // Only the file's own name is changed, since the folder's name may be case-sensitive:
            // MAIL.nx0 becomes MAIL.NX0.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper = (fs::path(folder_of(name)) / upper).string();
            std::error_code ec;
            // An index may be absent because it was removed, not built or did not fit; it is
            // passed over.
            if (fs::exists(name)) fs::rename(name, upper, ec);
            if (ec) return "cannot rename " + name;
        }
    }
    return "";
}

bool write_splash_picture(const std::string& path) {
    // A parcel on a blue field, framed, with the product's name.
    unsigned char screen[4000];
    // Rows and columns count from 1, and cells outside the screen are dropped. Row 25, column 80
    // gives index 3998, the last pair of character and attribute.
    auto put = [&](int row, int col, unsigned char ch, unsigned char att) {
        if (row < 1 || row > 25 || col < 1 || col > 80) return;
        size_t i = static_cast<size_t>(((row - 1) * 80 + (col - 1)) * 2);
        screen[i] = ch;
        screen[i + 1] = att;
    };
    auto text = [&](int row, int col, const char* s, unsigned char att) {
        for (int i = 0; s[i] != '\0'; ++i) put(row, col + i, static_cast<unsigned char>(s[i]), att);
    };
    // Must come first: it gives all 4000 bytes a value, and later drawing overwrites it.
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) put(r, c, 0xB0, 0x19);  // light shade, blue on blue
    for (int r = 3; r <= 23; ++r)
        for (int c = 6; c <= 75; ++c) put(r, c, ' ', 0x1F);
    for (int c = 6; c <= 75; ++c) { put(3, c, 0xCD, 0x1E); put(23, c, 0xCD, 0x1E); }
    for (int r = 3; r <= 23; ++r) { put(r, 6, 0xBA, 0x1E); put(r, 75, 0xBA, 0x1E); }
    // The corners follow the edges, which have both written to these cells.
    put(3, 6, 0xC9, 0x1E); put(3, 75, 0xBB, 0x1E); put(23, 6, 0xC8, 0x1E); put(23, 75, 0xBC, 0x1E);
    // The parcel: a box of shaded blocks tied with string.
    for (int r = 6; r <= 13; ++r)
        for (int c = 30; c <= 51; ++c) put(r, c, 0xB2, 0x16);
    for (int c = 30; c <= 51; ++c) put(9, c, 0xC4, 0x6E);
    for (int r = 6; r <= 13; ++r) put(r, 40, 0xB3, 0x6E);
    // Both strings cross here, so the crossing is drawn after them.
    put(9, 40, 0xC5, 0x6E);
    put(5, 39, 0x0F, 0x1E); put(5, 41, 0x0F, 0x1E);  // the bow
    text(15, 31, "P A R C E L O N", 0x1F);
    text(17, 26, "Mail system  -  File repair utility", 0x1B);
    text(19, 35, "Version 2.0", 0x17);
    text(21, 22, "Recounts, rethreads and rebuilds your mail files", 0x17);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // If the file did not open, this does nothing and the stream stays failed, which the result
    // reports.
    f.write(reinterpret_cast<const char*>(screen), sizeof screen);
    return static_cast<bool>(f);
}
