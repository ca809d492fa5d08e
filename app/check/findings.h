#pragma once
// Every finding a check can report, in one table: its stable code (the one programs read in the
// JSON document, several findings may share one), its text with a {} where each of its numbers
// or names goes, and whether a repair puts it right. The checkers report a row and the values
// for its {}; the text is made from the table alone. A new finding is one more name in
// FindingId and one more row, at the same place in both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "btree/check.h"

enum class FindingId : uint8_t {
    // The record file, before its records are read.
    FileMissing,
    FileNotRegular,
    FileUnopenable,
    FileInUse,
    HeaderUnreadable,
    ShorterThanHeader,
    NotRecordFile,
    RecordLength,
    RecordLengthContradicted,
    Modified,
    LengthUnknown,
    TooManyToCheck,
    TooManyToIndex,
    FolderUnlisted,
    // The record file's slots, record 1 and the chain of deleted records.
    ReadFailed,
    IndexCount,
    Record1Deleted,
    DefinitionsOverflow,
    BadStart,
    BadKeyLength,
    BadType,
    KeyTooLong,
    StartContradicted,
    Record1Missing,
    RecsUsed,
    ChainHeadRange,
    ChainLinkRange,
    ChainHeadLive,
    ChainLinkLive,
    ChainCycle,
    ChainMissingOne,
    ChainMissingMany,
    // An index file: its name, its header against its definition.
    IndexMissing,
    Spellings,
    IndexUnreadable,
    IndexUnreadableWhy,
    DefinitionKeyLength,
    DefinitionType,
    DefinitionDuplicates,
    // An index file's header, tree and free chain, as the index checker finds them
    // (IndexFaultKind, btree/check.h).
    IndexShort,
    NotIndex,
    HeaderKeyLength,
    HeaderNodeLength,
    PartialRecord,
    TooDeep,
    NodeRange,
    NodeTwice,
    NodeUnreadable,
    NodeMarker,
    CountAbove,
    CountBelow,
    ChildInLeaf,
    NoChild,
    KeyOrder,
    KeyBound,
    Suffix,
    LeafDepth,
    KeyCount,
    IndexRecsUsed,
    FreeOutside,
    FreeInTree,
    FreeLoops,
    FreeUnreadable,
    FreeNoMarker,
    StrayRecord,
    StrayRecords,
    // An index's content against the live records, a group of records each (one, or many).
    MissingEntryOne,
    MissingEntryMany,
    WrongKeyOne,
    WrongKeyMany,
    ExtraEntryOne,
    ExtraEntryMany,
    DeletedRecordOne,
    DeletedRecordMany,
    NoSuchRecordOne,
    NoSuchRecordMany,
};

struct FindingRow {
    FindingId id;
    const char* code;  // "chain.cycle": the part of the set and the kind of damage
    const char* text;  // "free chain: record {} links back to record {} (a cycle)"
    bool mended;       // a repair that succeeds leaves the set without it
};

inline constexpr FindingRow kFindings[] = {
    {FindingId::FileMissing, "file.missing", "does not exist", false},
    {FindingId::FileNotRegular, "file.not-regular", "not a regular file ({}): refused", false},
    {FindingId::FileUnopenable, "file.unreadable", "cannot be opened for reading: {}", false},
    {FindingId::FileInUse, "file.in-use", "File is in use by another program.", false},
    {FindingId::HeaderUnreadable, "file.read-failed", "the header cannot be read: {}", false},
    {FindingId::ShorterThanHeader, "file.not-record-file", "not a record file: shorter than its 198-byte header",
     false},
    // A header or record 1 that --salvage rebuilds says so.
    {FindingId::NotRecordFile, "file.not-record-file",
     "not a record file (type {}); --salvage rebuilds it from the evidence", false},
    {FindingId::RecordLength, "header.record-length",
     "impossible record length {}; --salvage rebuilds it from the evidence", false},
    // The evidence, in the words of the repair's refusal ("the header's record length 61
    // disagrees with MAIL.nx0: ...").
    {FindingId::RecordLengthContradicted, "header.record-length-contradicted",
     "{}; --salvage rebuilds it from the evidence", false},
    {FindingId::Modified, "header.modified", "header: modified flag set: the file was not closed cleanly", true},
    {FindingId::LengthUnknown, "file.read-failed", "the length cannot be found: {}", false},
    {FindingId::TooManyToCheck, "file.too-many-slots", "{} record slots: too many to check", false},
    {FindingId::TooManyToIndex, "file.too-many-slots", "{} record slots: record numbers above {} cannot be indexed",
     false},
    {FindingId::FolderUnlisted, "file.folder-unlisted", "the folder {} cannot be listed: {}", false},

    {FindingId::ReadFailed, "file.read-failed", "read failed at record {}: {}", false},
    {FindingId::IndexCount, "record1.index-count",
     "record 1: unreasonable index count {} (1 to {}); --salvage rebuilds it from the evidence", false},
    {FindingId::Record1Deleted, "record1.index-count",
     "record 1: marked deleted, so it defines no indexes (its count reads {}); --salvage rebuilds it from the "
     "evidence",
     false},
    {FindingId::DefinitionsOverflow, "record1.definitions-overflow",
     "record 1: {} index definitions do not fit in a record of {} bytes; --salvage rebuilds it from the evidence",
     false},
    // The rule broken, in the words of the rebuild's message ("Bad start value (300)").
    {FindingId::BadStart, "record1.bad-start", "record 1, index {}: {}; --salvage rebuilds it from the evidence",
     false},
    {FindingId::BadKeyLength, "record1.bad-key-length",
     "record 1, index {}: {}; --salvage rebuilds it from the evidence", false},
    {FindingId::BadType, "record1.bad-type", "record 1, index {}: {}; --salvage rebuilds it from the evidence", false},
    {FindingId::KeyTooLong, "record1.key-too-long",
     "record 1, index {}: key length {} above {}: the index cannot be created; --salvage rebuilds it from the "
     "evidence",
     false},
    {FindingId::StartContradicted, "record1.start-contradicted", "{}; --salvage rebuilds it from the evidence", false},
    {FindingId::Record1Missing, "record1.missing", "record 1 missing: no index definitions", false},
    {FindingId::RecsUsed, "header.recs-used",
     "header: recsUsed {}, but the {} slots hold {} live and {} deleted records", true},
    {FindingId::ChainHeadRange, "chain.head-range", "free chain: freeHead {} outside the {} slots", true},
    {FindingId::ChainLinkRange, "chain.link-range", "free chain: record {} links to {}, outside the {} slots", true},
    {FindingId::ChainHeadLive, "chain.head-live", "free chain: freeHead {} is not a deleted record", true},
    {FindingId::ChainLinkLive, "chain.link-live", "free chain: record {} links to live record {}", true},
    {FindingId::ChainCycle, "chain.cycle", "free chain: record {} links back to record {} (a cycle)", true},
    {FindingId::ChainMissingOne, "chain.missing-records", "free chain: {} deleted record not on the chain {}", true},
    {FindingId::ChainMissingMany, "chain.missing-records", "free chain: {} deleted records not on the chain {}", true},

    {FindingId::IndexMissing, "index.missing", "missing", true},
    {FindingId::Spellings, "index.spellings", "{} spellings of one file side by side ({}): the repair leaves one",
     true},
    {FindingId::IndexUnreadable, "file.unreadable", "cannot be read", true},
    {FindingId::IndexUnreadableWhy, "file.unreadable", "cannot be read: {}", true},
    {FindingId::DefinitionKeyLength, "index.definition-key-length",
     "header: key length {}, the definition gives {} + 3", true},
    {FindingId::DefinitionType, "index.definition-type", "header: type {}, the definition gives {}", true},
    {FindingId::DefinitionDuplicates, "index.definition-duplicates",
     "header: duplicate keys not allowed, the definition allows them", true},

    {FindingId::IndexShort, "file.short", "file: shorter than its header", true},
    {FindingId::NotIndex, "index.not-index", "header: a record file, not an index", true},
    {FindingId::HeaderKeyLength, "index.header-key-length", "header: key length {} out of range", true},
    {FindingId::HeaderNodeLength, "index.header-node-length", "header: node length {}, not {}", true},
    {FindingId::PartialRecord, "file.partial-record", "file: {} bytes after the last whole record", true},
    {FindingId::TooDeep, "tree.too-deep", "node {}: deeper than {} levels", true},
    {FindingId::NodeRange, "tree.node-range", "node {}: number outside the file's {} records", true},
    {FindingId::NodeTwice, "tree.node-twice", "node {}: reached twice", true},
    {FindingId::NodeUnreadable, "file.read-failed", "node {}: cannot be read", true},
    {FindingId::NodeMarker, "tree.node-marker", "node {}: in the tree but carries the deleted-record marker", true},
    {FindingId::CountAbove, "tree.node-count", "node {}: count {} above {}", true},
    {FindingId::CountBelow, "tree.node-count", "node {}: count {} below {}", true},
    {FindingId::ChildInLeaf, "tree.child", "node {} entry {}: child in a leaf", true},
    {FindingId::NoChild, "tree.child", "node {} entry {}: no child in an inner node", true},
    {FindingId::KeyOrder, "tree.key-order", "node {} entry {}: keys out of order", true},
    {FindingId::KeyBound, "tree.key-bound", "node {} entry {}: key not below its parent's bound", true},
    {FindingId::Suffix, "tree.suffix", "node {} entry {}: suffix above the last serial {}", true},
    {FindingId::LeafDepth, "tree.leaf-depth", "node {}: leaf at level {}, others at {}", true},
    {FindingId::KeyCount, "header.key-count", "header: keyCount {} but {} entries", true},
    {FindingId::IndexRecsUsed, "header.recs-used", "header: recsUsed {} but {} nodes", true},
    {FindingId::FreeOutside, "free.outside", "record {}: free chain leads outside the file", true},
    {FindingId::FreeInTree, "free.in-tree", "record {}: on the free chain and in the tree", true},
    {FindingId::FreeLoops, "free.cycle", "record {}: free chain loops", true},
    {FindingId::FreeUnreadable, "file.read-failed", "record {}: cannot be read", true},
    {FindingId::FreeNoMarker, "free.no-marker", "record {}: on the free chain without the deleted-record marker", true},
    {FindingId::StrayRecord, "free.stray-records", "record {}: neither in the tree nor on the free chain", true},
    {FindingId::StrayRecords, "free.stray-records", "records {} and {} more: neither in the tree nor on the free chain",
     true},

    // The last {} is the first record numbers of the group: "(records 7, 9, 30, ...)".
    {FindingId::MissingEntryOne, "index.missing-entry", "content: {} live record without an entry {}", true},
    {FindingId::MissingEntryMany, "index.missing-entry", "content: {} live records without an entry {}", true},
    {FindingId::WrongKeyOne, "index.wrong-key", "content: {} entry whose key differs from its record's {}", true},
    {FindingId::WrongKeyMany, "index.wrong-key", "content: {} entries whose keys differ from their records' {}", true},
    {FindingId::ExtraEntryOne, "index.extra-entry", "content: {} extra entry for a live record {}", true},
    {FindingId::ExtraEntryMany, "index.extra-entry", "content: {} extra entries for live records {}", true},
    {FindingId::DeletedRecordOne, "index.deleted-record", "content: {} entry for a deleted record {}", true},
    {FindingId::DeletedRecordMany, "index.deleted-record", "content: {} entries for deleted records {}", true},
    {FindingId::NoSuchRecordOne, "index.no-such-record", "content: {} entry for a record that does not exist {}", true},
    {FindingId::NoSuchRecordMany, "index.no-such-record", "content: {} entries for records that do not exist {}", true},
};

constexpr const FindingRow& finding_row(FindingId id) { return kFindings[static_cast<size_t>(id)]; }

// The number of {} in a row's text: the values its finding is made with.
constexpr int finding_values(const char* text) {
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p)
        if (p[0] == '{' && p[1] == '}') ++n;
    return n;
}

// One piece of damage: a stable code for programs ("chain.cycle") and its text for people,
// with the row of the table they come from.
struct Finding {
    std::string code;
    std::string text;
    FindingId id{};
};

// text with its {} filled in order by the count values.
std::string fill_finding_text(const char* text, const std::string* values, size_t count);

// A value of a finding as its text shows it: a number in decimal, a name as it is.
template <class T>
std::string finding_value(const T& v) {
    if constexpr (std::is_integral_v<T>)
        return std::to_string(v);
    else
        return std::string(v);
}

// The finding of row Id with its values, as many as its text has {}.
template <FindingId Id, class... Values>
Finding make_finding(const Values&... values) {
    constexpr const FindingRow& row = finding_row(Id);
    static_assert(row.id == Id, "kFindings lists the rows in the order of FindingId");
    static_assert(finding_values(row.text) == static_cast<int>(sizeof...(Values)), "one value for each {} of the text");
    const std::string texts[sizeof...(Values) + 1] = {finding_value(values)..., std::string()};
    return {row.code, fill_finding_text(row.text, texts, sizeof...(Values)), Id};
}

// The row of a fault the index checker found.
FindingId finding_of(IndexFaultKind kind);
// The finding of a fault the index checker found, with as many of its numbers as the text has {}.
Finding index_finding(const IndexFault& fault);
