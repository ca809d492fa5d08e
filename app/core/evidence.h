#pragma once
// What a set's own files tell of its record file's geometry, apart from the header: the index
// files, whose entries pair record numbers with keys, and the deleted-record markers, which sit
// at the start of slots. The repair asks it before it writes anything, the check reports it,
// and the salvage rebuilds a header and record 1 from it.
//
// Every file is read here without the file layer's hook or counts: read-only descriptors of
// regular files, each byte untrusted, nothing written.
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/mailset.h"

// A record file opened for reading: its bytes at any offset, and its length.
class RecordBytes {
public:
    explicit RecordBytes(const std::string& path);
    ~RecordBytes();
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    bool ok() const { return fd_ >= 0; }
    int64_t length() const { return length_; }
    // n bytes at offset into out; false when they are not all there.
    bool read(int64_t offset, void* out, size_t n) const;

private:
    int fd_ = -1;
    int64_t length_ = 0;
};

// One entry of an index file: the record it names and its user key.
struct WitnessEntry {
    int32_t rec;
    unsigned char key[20];
};

// An index file of the set, read as far as its header and a sample of its nodes.
struct IndexWitness {
    int k = 0;                  // its position, from its name's extension
    std::string name;           // BASE.nxk, the base as given
    int16_t keylen = 0;         // the user key's length (the stored one less the suffix)
    int16_t type = 0;           // the key type its header holds
    bool dup = false;           // its header's duplicate flag
    int32_t keyCount = 0;       // keys its header counts
    std::vector<WitnessEntry> entries;  // a sample, spread over the file's nodes
};

// The index files of base (BASE.nx0 .. BASE.nx9, in any letter case) that read as index files,
// each with up to maxEntries entries from nodes spread over the file.
std::vector<IndexWitness> read_index_witnesses(const std::string& base, size_t maxEntries);

// Entries of w whose key stands at 198 + (rec - 1) * reclen + start of the record file.
int count_fitting(const RecordBytes& file, const IndexWitness& w, int32_t reclen, int32_t start);

// A geometry that the entries of an index fit: record length and key start.
struct GeometryFit {
    int32_t reclen = 0;
    int32_t start = 0;
    int matched = 0;  // of the witness's entries
};

// The geometries an index's entries fit best, solved from where their keys stand in the file,
// best first; empty when the keys are found nowhere in a way that gives one.
std::vector<GeometryFit> solve_geometry(const RecordBytes& file, const IndexWitness& w);

// The offsets of deleted-record markers within the record file's bytes from 198 on, up to
// limit bytes of them (everything when negative).
struct MarkerScan {
    std::vector<int64_t> offsets;
    int64_t aligned(int32_t reclen) const;  // markers that start a slot of that length
    int64_t gcd() const;                    // of their distances from offset 198 (0: none)
};
MarkerScan scan_markers(const RecordBytes& file, int64_t limit);

// What the evidence says of a header's record length and record 1's starts, before a repair.
struct HeaderVerdict {
    bool contradicted = false;
    std::string code;    // the check's code for it
    std::string reason;  // with the evidence: "the header's record length 61 disagrees with ..."
};

// The header's record length reclen and the sound definitions defs of the set whose record file
// is base + ".DT", against the deleted markers in its first bytes and a sample of its index
// files. Contradicted only when another geometry fits the evidence far better than this one;
// with no evidence, or evidence that fits nothing better, the header stands.
HeaderVerdict judge_header(const std::string& base, int16_t reclen, const std::vector<IndexDefinition>& defs);

// What record 1's definitions that cannot be used say, in the words of the check's findings:
// "record 1: unreasonable index count 0 (1 to 10)", "record 1: 4 index definitions do not fit in
// a record of 20 bytes", "key length 18 above 17: the index cannot be created".
// A record 1 that was deleted is told so: "record 1: marked deleted, so it defines no indexes
// (its count reads 25627)".
std::string unreasonable_count_text(const DefinitionList& list);
std::string does_not_fit_text(int16_t count, int16_t reclen);
std::string not_creatable_text(int16_t keylen);

// The bytes of the record file's first records judged before a repair: enough for any set's
// deleted records to show.
constexpr int64_t kMarkerSampleBytes = 16 << 20;
// The record file is read for its evidence in transfers of this many bytes (and the longest
// pattern's overlap): a buffer that stays in the processor's cache, reused for each.
constexpr int64_t kEvidenceTransfer = 256 << 10;
