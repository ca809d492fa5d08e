#pragma once
// Where the messages of a repair go. The menu shows them in boxes in the message area; the
// command line prints them. The repair makes the same file calls in the same order whichever
// output is in force, so both write the same files.
#include <cstdint>
#include <string>

#include "platform/files/dosfile.h"

enum class MessageKind {
    Step,      // a progress box that stands until the next message ("Rethreading delete list.")
    Progress,  // the progress box redrawn every 25 records ("Processing: 25")
    Box,       // a box drawn and left standing ("Done.  2 deleted records in file.")
};

// The steps of a repair, in the order they come.
enum class RepairStep {
    Count,        // the record slots counted from the file's length
    Rethread,     // the chain of deleted records rebuilt from their markers
    Definitions,  // record 1's index definitions read
    BuildIndex,   // one index file built anew from the live records
    Close,        // the record file closed, its header written back clean
};

enum class StepPhase { Started, Ended, Failed };

// A step begins, ends or gives up, with its numbers.
struct StepEvent {
    RepairStep step;
    StepPhase phase;
    int index = -1;     // BuildIndex: k of BASE.nxk
    int64_t count = 0;  // at the end: the slots counted (Count), the deleted records found (Rethread),
                        // the index count of record 1 (Definitions), the keys inserted (BuildIndex)
};

class RepairOutput {
public:
    virtual ~RepairOutput() = default;
    // A message that does not wait. For Progress, `done` of `total` tells how far the scan is.
    virtual void message(MessageKind kind, const char* text, int32_t done, int32_t total) = 0;
    // A step begins, ends or gives up; text, unless null, is the message shown with it, of the
    // kind given ("Rethreading delete list." as a Step as the rethread starts). A step that
    // fails shows its own error boxes, then tells its Failed event; the boxes its caller adds
    // ("Delete list rebuild failed.") follow. A front end that only shows the messages needs
    // nothing but message().
    virtual void step(const StepEvent& e, MessageKind kind, const char* text) {
        if (text != nullptr) message(kind, text, 0, 0);
    }
    // An error box of `count` lines; the menu places it in its message area and waits for
    // Return or O. cause is the file call that failed before it, as the step that failed saw
    // it (err 0 when nothing failed but the content of the file); the command line tells it.
    virtual void error(int count, const char* const* lines, const FileFailure& cause) = 0;
    // The box that stands while the repair runs (three lines); closed by close_box.
    virtual void open_box(int count, const char* const* lines) = 0;
    virtual void close_box() = 0;
    // "File rebuild complete." and the like; the menu waits for Return or O.
    virtual void success(const char* text) = 0;
    // Record 1 holds an index count outside 1 to 10, and its error has been shown. True stops
    // the repair there, and the program then ends with status 255 (the menu); false lets the
    // repair fail as after any other error (the command line goes on with the next file).
    virtual bool unreasonable_index_count() = 0;
    // The repair will not start: what it needs is not there (checked before anything is
    // written). The menu shows message, the nearest of its own error boxes; the command line
    // prints the reason as well.
    virtual void refused(const char* message, const std::string& reason) { error(1, &message, FileFailure{}); }
    // Asked before each record the repair reads: true stops the repair at that record (the menu
    // asks the operator after Escape, the command line after Ctrl-C or SIGTERM). Once true, it
    // stays true. A stopped repair leaves the record file marked as not closed cleanly and
    // never writes a clean header.
    virtual bool stop_requested() { return false; }
    // Index builds running side by side beyond the one whose messages are being told have
    // visited `records` records between them so far (0 once every build has been told). Said
    // only to show progress while those builds run: nothing is printed or drawn in a box for
    // it, and their own messages are still told afterwards, each build's in turn.
    virtual void builds_ahead(int64_t records) { (void)records; }
};
