/*
 * Repairs a record file in place and recreates its index files, from the name typed in the menu to
 * the closing of the file. fix_file asks for the name and repair_file does the work: open, lock,
 * count the slots, relink the deleted records, then build each index from the live ones. The steps
 * must keep that order, because they pass state through the open header, whose recsUsed first
 * holds the slot count and later the live count. Messages are built in the shared strbuff and go
 * out through repair_output().
 */
#include "app/file.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/input.h"
#include "app/report.h"
#include "btree/btree.h"
#include "btree/layout.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "screen/dialog.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/window.h"
#include "screen/windio.h"

// Input of repair_file: the caller puts the complete file name here, extension included, before
// the call.
char fName[kFNameSize];
// Holds one message at a time. Each format_message overwrites the last, so a text has to be handed
// on before the next is built.
char strbuff[kStrBuffSize];

namespace {

// The record and deleted-record layouts are the file library's (btree/layout.h).
using layout::get16;
using layout::isDeleted;
using layout::kDeletedLink;
using layout::kDeletedMin;
using layout::kHeaderSize;
using layout::put32;

constexpr int kMaxIndexes = 10;
constexpr int kKeyBufSize = 20;
constexpr int kProgressEvery = 25;

// There is no dot or path separator in the set, which is why fix_file can append the extension
// itself.
const char kFileChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$#&@!%()-{}_";

// snprintf into strbuff; the buffer is wide enough for every message with any number.
void format_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void format_message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(strbuff, sizeof strbuff, fmt, ap);
    va_end(ap);
}

void show_error(const char* text) { repair_output().error(19, 1, &text); }

void show_step(const char* text) { repair_output().message(MessageKind::Step, text, 0, 0); }

void show_progress(const char* text, int32_t done, int32_t total) {
    repair_output().message(MessageKind::Progress, text, done, total);
}

// Record buffers are never shorter than a marker and its link, so that the marker test of a
// short record reads zeros rather than past the buffer.
size_t record_buffer_size(int16_t reclen) {
    return static_cast<size_t>(reclen < kDeletedMin ? kDeletedMin : reclen);
}

char* upper_copy(const char* src, char* dst, size_t size) {
    size_t i = 0;
    for (; src[i] != '\0' && i + 1 < size; ++i)
        dst[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
    dst[i] = '\0';
    return dst;
}

// Position of the last '.' after the first character, or -1.
int ext_dot(const char* name) {
    int dot = -1;
    for (int i = 1; name[i] != '\0'; ++i)
        if (name[i] == '.') dot = i;
    return dot;
}

}  // namespace

void clear_message_area() { fillscreen(10, 1, 24, 80, ' ', 7); }

// The division drops a partial record at the end, so a header followed by three and a half records
// counts as 3. The recLen test also keeps the divisor from being zero.
int32_t count_records(int16_t handle) {
    IRec* hdr = lioIRec(handle);
    if (hdr == nullptr || hdr->recLen <= 0) return -1;
    // The end is found by seeking there, as every transfer goes through the file layer.
    int64_t length = file_seek(handle_fd(hdr), 0, SEEK_END);
    if (length < 0) return -1;
    return static_cast<int32_t>((length - kHeaderSize) / hdr->recLen);
}

// Asks again while an accepted name is empty. A result of 0 leaves the loop whatever the name
// holds, and fix_file takes it as a cancel.
int ask_file_name(int row, int column) {
    char allowed[sizeof kFileChars];
    std::memcpy(allowed, kFileChars, sizeof kFileChars);
    printone(row, column - 2, 175);
    cprintcenter(25, 40, 112, "Cursor keys to edit - ESCape to quit - RETURN to accept");
    WinRec* win = open_window(row, column, row + 6, column + 27, 1, gen_att, 0, gen_att & 15);
    printstring(row + 2, column + 2, "Enter name of mail file");
    printstring(row + 4, column + 7, "Name:         ");
    int got;
    for (;;) {
        got = input_alpha(row + 4, column + 13, 8, allowed, fName, 0, 0);
        if (got != 0 && fName[0] == '\0') {
            dialog_error(20, 40, 1, "You must specify a file name");
            continue;
        }
        break;
    }
    close_window(win);
    return got;
}

// Walks the slots in rising order and links each deleted record to the one found before it. With
// records 3 and 7 deleted, 3 gets link 0, 7 gets link 3 and freeHead becomes 7. The caller must
// have set recsUsed to the number of slots, since it bounds the walk.
int32_t rethread_delete_list(int16_t handle) {
    show_step("Rethreading delete list.");
    IRec* hdr = lioIRec(handle);
    // A record too short for the marker and its link cannot be part of a chain.
    if (hdr == nullptr || hdr->recLen < kDeletedMin) return -1;
    const int16_t reclen = hdr->recLen;
    std::vector<unsigned char> rec(static_cast<size_t>(reclen), 0);

    int32_t deleted = 0;
    int32_t last = 0;
    for (int32_t n = 1; n <= hdr->recsUsed; ++n) {
        if (n % kProgressEvery == 0) {
            format_message("Processing: %ld", static_cast<long>(n));
            show_progress(strbuff, n, hdr->recsUsed);
        }
        if (lioRead(handle, n, rec.data()) != reclen) return -1;
        if (!isDeleted(rec.data())) continue;
        put32(rec.data() + kDeletedLink, last);
        last = n;
        ++deleted;
        if (lioWrite(handle, n, rec.data()) != reclen) return -1;
    }
    // The head is set only after the whole walk; a failed read or write returns earlier with
    // freeHead unchanged, though some links may already be rewritten. Without deleted records it
    // becomes 0, the end of the chain.
    hdr->freeHead = last;

    format_message("Done.  %ld deleted records in file.", static_cast<long>(deleted));
    repair_output().message(MessageKind::Box, strbuff, 0, 0);
    return deleted;
}

// Checks the definition against the record length before touching the disk, so a bad one leaves
// the old index file in place. Once the checks pass the old file is deleted, and a later failure
// does not bring it back.
int build_index(int16_t handle, const char* name, int16_t start, int16_t keylen, int16_t type) {
    IRec* hdr = lioIRec(handle);
    if (hdr == nullptr) return -1;
    const int16_t reclen = hdr->recLen;
    if (start < 0 || start > reclen) {
        format_message("Bad start value (%d)", start);
        show_error(strbuff);
        return -1;
    }
    // The key must end inside the record: with a length of 100 and start 90, a key of 10 passes
    // and one of 11 is refused. This also catches a start equal to the record length, which the
    // test above lets through.
    if (keylen < 1 || start + keylen > reclen) {
        format_message("Key length bad (%d)", keylen);
        show_error(strbuff);
        return -1;
    }
    // The creation clears bit 0x80 (duplicates), so a type that would then read as a record
    // file is refused as well.
    if (type == 6 || type < 0 || (type & ~0x80) == 6) {
        format_message("Bad index type (%d)", type);
        show_error(strbuff);
        return -1;
    }
    std::vector<unsigned char> rec(record_buffer_size(reclen), 0);

    if (exist(name)) file_delete(name);
    if (lioCreat(name, keylen, type, 1) == -1) {
        show_error("Index creation failed!");
        return -1;
    }
    int16_t ndx = lioOpen(name);
    if (ndx == -1) {
        show_error("Index file open failed!");
        return -1;
    }

    // From here a failure gives the index's slot back without writing its header: the file is
    // incomplete, and the modified flag its first node write left on disk says so.
    unsigned char key[kKeyBufSize] = {0};
    // Starts at 2 like the record numbers, so the final message subtracts 2: three live records
    // leave it at 5 and are reported as 3.
    int32_t progress = 2;
    // The slots are counted anew because recsUsed is by now the live count. With 100 slots and 10
    // deleted it says 90, and a loop bound by it would miss records 91 to 100.
    const int32_t slots = count_records(handle);
    // Record 1 holds the index definitions rather than data, so the keys start at record 2.
    for (int32_t n = 2; n <= slots; ++n) {
        if (n % kProgressEvery == 0) {
            format_message("Building index %s: %ld", name, static_cast<long>(progress));
            show_progress(strbuff, n, slots);
        }
        if (lioRead(handle, n, rec.data()) != reclen) {
            format_message("Read failed on record #%ld", static_cast<long>(n));
            show_error(strbuff);
            lioRelease(ndx);
            return -1;
        }
        if (isDeleted(rec.data())) continue;
        ++progress;
        std::memcpy(key, rec.data() + start, std::min<size_t>(static_cast<size_t>(keylen), sizeof key));
        if (lioInsert(ndx, key, n) == -1) {
            format_message("Insert failed on record %ld.", static_cast<long>(n));
            show_error(strbuff);
            lioRelease(ndx);
            return -1;
        }
    }
    if (lioClose(ndx) == -1) {
        show_error("Index close failed!");
        lioRelease(ndx);
        return -1;
    }
    format_message("Built index %s: %ld", name, static_cast<long>(progress - 2));
    show_step(strbuff);
    return 0;
}

// Record 1 holds a 16-bit count followed by six bytes for each index: start, key length and type.
// The indexes are built in that order, and the first failure ends the run with those already built
// left in place.
int rebuild_indexes(int16_t handle) {
    IRec* hdr = lioIRec(handle);
    if (hdr == nullptr) return -1;
    const int16_t reclen = hdr->recLen;
    if (reclen < 2) {
        show_error("ISAM header read failed!");
        return -1;
    }
    std::vector<unsigned char> rec(record_buffer_size(reclen), 0);
    if (lioRead(handle, 1, rec.data()) != reclen) {
        show_error("ISAM header read failed!");
        return -1;
    }
    const int16_t count = get16(rec.data());
    if (count < 1 || count > kMaxIndexes) {
        format_message("Unreasonable index count:  (%d).", count);
        show_error(strbuff);
        repair_output().unreasonable_index_count();
        return -1;
    }
    // Definitions that do not fit in record 1 cannot be read.
    if (2 + 6 * count > reclen) {
        // Three indexes need 2 + 18 = 20 bytes, and the maximum of ten needs 62.
        show_error("ISAM header read failed!");
        return -1;
    }

    char name[kFileNameSize + 4];
    // The precision stops the copy even if fileName has no terminator. The four extra bytes of
    // name leave room for ".nx" and a digit after the longest stem.
    std::snprintf(name, sizeof name, "%.*s", kFileNameSize - 1, hdr->fileName);
    const int dot = ext_dot(name);
    if (dot < 0) {
        show_error("Root file name not ISAM file (?)");
        return -1;
    }
    format_message("ISAM Index build: %d indices defined.", count);
    show_step(strbuff);

    for (int k = 0; k < count; ++k) {
        const unsigned char* def = rec.data() + 2 + 6 * k;
        const int16_t start = get16(def);
        const int16_t keylen = get16(def + 2);
        const int16_t type = get16(def + 4);
        // A start of -1 ends the list early and counts as success, even when the count promised
        // more.
        if (start == -1) return 0;
        // Only the part from the dot on is rewritten, so the stem serves each round: "MAIL.DT"
        // becomes "MAIL.nx0", then "MAIL.nx1".
        std::snprintf(name + dot, sizeof name - static_cast<size_t>(dot), ".nx%d", k);
        if (build_index(handle, name, start, keylen, type) == -1) {
            format_message("Index build failed on index %d", k);
            show_error(strbuff);
            return -1;
        }
    }
    return 0;
}

namespace {

// A repair that stops part way gives the slot back without writing the header, so that the
// flag on disk tells the next open what happened and later repairs still find a free slot.
void abandon_file(int16_t handle) { lioRelease(handle); }

}  // namespace

void fix_file() {
    fName[0] = '\0';
    if (ask_file_name(4, 23) == 0) return;
    std::strncat(fName, ".DT", sizeof fName - std::strlen(fName) - 1);
    repair_file();
}

// Returns 0, or -1 after an error message. Failures between the open and the final close go
// through abandon_file, so the header on disk is not rewritten with half-finished values.
int repair_file() {
    RepairOutput& out = repair_output();

    char upper[kFNameSize];
    upper_copy(fName, upper, sizeof upper);
    if (!exist(fName)) {
        format_message("File doesn't exist:  %s", upper);
        show_error(strbuff);
        return -1;
    }
    const int16_t handle = lioBadOpen(fName);
    if (handle == -1) {
        show_error("lioBadOpen() failed badly...can't continue.");
        return -1;
    }
    // Another run repairing or checking the same file would see it half rewritten.
    IRec* hdr = lioIRec(handle);
    // The lock is taken before the first write to the file.
    if (file_lock(handle_fd(hdr), LockMode::Exclusive) != 0) {
        show_error("File is in use by another program.");
        abandon_file(handle);
        return -1;
    }
    if (hdr->recLen <= 0) {
        format_message("Bad record length (%d)", hdr->recLen);
        show_error(strbuff);
        abandon_file(handle);
        return -1;
    }
    const int32_t slots = count_records(handle);
    // A provisional value that makes rethread_delete_list visit each slot, whatever count the
    // header held before.
    hdr->recsUsed = slots;
    format_message("File contains %ld records.", static_cast<long>(slots));

    char line[] = "Rebuilding file:          ";
    char first[sizeof line + kFNameSize];
    std::memcpy(first, line, sizeof line);
    // "Rebuilding file:" and one blank take 17 characters, so the name goes in at position 18 over
    // the padding. The upper-case copy is for display; the file is opened under the name as given.
    rtrunc(repnull(upper, first, 18));
    const char* box[3] = {first, " ", strbuff};
    out.open_box(3, box);

    const int32_t deleted = rethread_delete_list(handle);
    if (deleted == -1) {
        out.close_box();
        const char* lines[2] = {"Delete list rebuild failed.", "File damaged beyond recovery."};
        out.error(18, 2, lines);
        abandon_file(handle);
        return -1;
    }
    // Now the count of live records: 120 slots with 20 deleted give 100. It has to wait for the
    // rethreading, which supplies the number of deleted ones.
    hdr->recsUsed = slots - deleted;
    if (rebuild_indexes(handle) == -1) {
        out.close_box();
        show_error("Index rebuild failed!");
        abandon_file(handle);
        return -1;
    }
    out.close_box();
    out.success("File rebuild complete.");
    // The new freeHead and recsUsed were set only in the open header, so the repair is not
    // complete until this close succeeds.
    if (lioClose(handle) == -1) {
        show_error("File close failed!");
        return -1;
    }
    return 0;
}
