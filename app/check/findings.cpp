/*
 * Turns a fault found by the index checker into a finding with a stable code and a readable text.
 * index_finding maps the fault's kind to a table row through finding_of, copies the row's code and
 * has fill_finding_text put the fault's numbers into its text. The templates in the header use the
 * same filler for findings whose values are known by type. All of it relies on the table being
 * indexable by FindingId, which two compile-time assertions enforce.
 */
#include "app/check/findings.h"

namespace {

// finding_row indexes the table by the enum's value without a search, so a misplaced row would
// give a finding another one's code and text.
constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(kFindings); ++i)
        if (static_cast<size_t>(kFindings[i].id) != i) return false;
    return true;
}
static_assert(rows_in_order(), "kFindings lists the rows in the order of FindingId");
// The order check alone would pass a table that stops early. The length is tied to the last
// enumerator, so a name added after NoSuchRecordMany must be put here too.
static_assert(std::size(kFindings) == static_cast<size_t>(FindingId::NoSuchRecordMany) + 1, "a row for each FindingId");

}  // namespace

// Values go in as they are: a {} inside a value is not filled again. "node {}: reached twice" with
// the value 7 gives "node 7: reached twice".
std::string fill_finding_text(const char* text, const std::string* values, size_t count) {
    std::string out;
    size_t next = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '{' && p[1] == '}') {
            // A {} beyond the last value becomes nothing, and values beyond the last {} are
            // ignored.
            if (next < count) out += values[next];
            ++next;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

FindingId finding_of(IndexFaultKind kind) {
    using K = IndexFaultKind;
    switch (kind) {
        case K::Short: return FindingId::IndexShort;
        case K::NotIndex: return FindingId::NotIndex;
        case K::HeaderKeyLength: return FindingId::HeaderKeyLength;
        case K::HeaderNodeLength: return FindingId::HeaderNodeLength;
        case K::PartialRecord: return FindingId::PartialRecord;
        case K::TooDeep: return FindingId::TooDeep;
        case K::NodeRange: return FindingId::NodeRange;
        case K::NodeTwice: return FindingId::NodeTwice;
        case K::NodeUnreadable: return FindingId::NodeUnreadable;
        case K::NodeMarker: return FindingId::NodeMarker;
        case K::CountAbove: return FindingId::CountAbove;
        case K::CountBelow: return FindingId::CountBelow;
        case K::ChildInLeaf: return FindingId::ChildInLeaf;
        case K::NoChild: return FindingId::NoChild;
        case K::KeyOrder: return FindingId::KeyOrder;
        case K::KeyBound: return FindingId::KeyBound;
        case K::Suffix: return FindingId::Suffix;
        case K::LeafDepth: return FindingId::LeafDepth;
        case K::KeyCount: return FindingId::KeyCount;
        // RecsUsed is the record file's row, so the index's fault goes to IndexRecsUsed.
        case K::RecsUsed: return FindingId::IndexRecsUsed;
        case K::FreeOutside: return FindingId::FreeOutside;
        case K::FreeInTree: return FindingId::FreeInTree;
        case K::FreeLoops: return FindingId::FreeLoops;
        case K::FreeUnreadable: return FindingId::FreeUnreadable;
        case K::FreeNoMarker: return FindingId::FreeNoMarker;
        case K::StrayRecord: return FindingId::StrayRecord;
        case K::StrayRecords: return FindingId::StrayRecords;
    }
    return FindingId::NotIndex;  // not reached: every kind has its row
}

Finding index_finding(const IndexFault& fault) {
    const FindingId id = finding_of(fault.kind);
    const FindingRow& row = finding_row(id);
    // All three numbers are converted whatever the kind; a text with one {} shows only a.
    const std::string values[] = {std::to_string(fault.a), std::to_string(fault.b), std::to_string(fault.c)};
    return {row.code, fill_finding_text(row.text, values, std::size(values)), id};
}
