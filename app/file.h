#pragma once
// The repair of one mail file: name prompt, lenient open, record count, rethreading of the
// deleted-record chain, index rebuild and the write-back of the header.
#include <cstdint>

// The operator's base name with ".DT" appended.
constexpr int kFNameSize = 18;
extern char fName[kFNameSize];

// Every formatted repair message is built here. It is wider than the 40 characters a message
// was once limited to, so that a count of any size is shown whole.
constexpr int kStrBuffSize = 128;
extern char strbuff[kStrBuffSize];

// The menu handler: asks for a name and repairs that file.
void fix_file();
// Repairs the record file named in fName (base name and ".DT"), reporting through
// repair_output(): 0 when the repair completed, -1 after a failure it has reported.
int repair_file();
// Prompts for the base name into fName; 1 when a non-empty name was accepted, 0 on Escape.
int ask_file_name(int row, int column);
// The number of whole record slots after the header, or -1 when the end cannot be found or the
// record length is not positive.
int32_t count_records(int16_t handle);
// Rebuilds the chain of deleted records from their markers; the number found, or -1.
int32_t rethread_delete_list(int16_t handle);
// Recreates every index that record 1 defines; 0, or -1 after an error box.
int rebuild_indexes(int16_t handle);
// Recreates one index file from the live records; 0, or -1 after an error box.
int build_index(int16_t handle, const char* name, int16_t start, int16_t keylen, int16_t type);

// Clears the message area, rows 10 to 24, before each message of the repair.
void clear_message_area();
