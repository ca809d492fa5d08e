#pragma once
// --json-to FILE: the run's JSON document kept in a file while the lines go to standard output,
// as a nightly job keeps it under /var/lib/parcelon-repair/ with its lines in the journal.
#include <string>

// Writes text to path whole or not at all: into a new file beside it, created exclusively and
// never through a link, synced, then renamed over path. "" or why not.
std::string write_report_file(const std::string& path, const std::string& text);
