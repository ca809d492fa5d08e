#pragma once
// --dump: the header fields of the record file and of each index file, the index definitions,
// and per index its depth, node count, key count and fill. It judges nothing.
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

// Writes the dump of base to out; 0, or 8 when the record file cannot be read, is in use by a
// repair (the dump takes the shared lock the check takes), an index file cannot be read, or a
// file of the set is not a regular file. Each such failure is one line on err with its file
// and the reason ("MAIL.DT: dumping: cannot be opened for reading: Permission denied").
// With json, the same facts go into *json ("files", each with its header fields, and "error",
// the failure's line or null) and nothing to out.
int dump_base(const std::string& base, std::ostream& out, std::ostream& err, nlohmann::json* json = nullptr);
