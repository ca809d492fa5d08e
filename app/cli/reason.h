#pragma once
// A failure of a command-line repair in the words an administrator knows: the file it happened
// to and what happened to it ("MAIL.DT: cannot be opened for writing: Permission denied"),
// rather than the repair's own messages, which the menu's boxes show.
#include <string>

#include "platform/files/dosfile.h"

// The line that tells a failure, without its newline. base is the set as given ("sub/MAIL"),
// file the file the repair was working on ("sub/MAIL.nx1"), message the repair's message (its
// lines joined by blanks) and failed the last failing file call since the message before it
// (err 0 when none failed: then the content of the file is the cause). A file outside the
// set's folder is named relative to startDir, the folder the run started in.
std::string plain_failure(const std::string& base, const std::string& file, const std::string& message,
                          const FileFailure& failed, const std::string& startDir);

// The file the repair works on in a step of LineOutput ("building sub/MAIL.nx1" gives
// "sub/MAIL.nx1"); the record file when the step names none.
std::string file_of_step(const std::string& base, const std::string& step);
