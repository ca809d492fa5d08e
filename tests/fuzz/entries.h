#pragma once
// The fuzz targets' entries, shared by the libFuzzer programs (built with clang, `make fuzz`)
// and by the regression test, which feeds them every input that ever failed (tests/fuzz/corpus)
// and the generated seeds, with any compiler.
//
// An input is a mail file set packed as records: one byte naming the file (0 the record file,
// 1 to 10 the index files nx0 to nx9, anything else taken modulo 11), four bytes of length
// (little-endian, cut to what is left), then the bytes. The navigation target reads an index
// file that way, then takes the bytes after it as a list of calls.
//
// Each entry returns an empty string, or what the oracle saw go wrong.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string fuzz_check_one(const uint8_t* data, size_t size);
std::string fuzz_repair_one(const uint8_t* data, size_t size);
std::string fuzz_navigate_one(const uint8_t* data, size_t size);
// The salvage: the input starts with the options it runs with (salvage_options in entries.cpp),
// then the set packed as above, codes 11 to 21 a sibling set OTHER beside it for --like.
std::string fuzz_salvage_one(const uint8_t* data, size_t size);

// The seeds of a target ("check", "repair", "navigate" or "salvage"): small generated sets,
// sound and with the damage a crash leaves; the salvage's with a header, record 1 or first
// sector damaged, and the options that would give them back.
std::vector<std::vector<uint8_t>> fuzz_seeds(const std::string& target);
