/*
 * Decides from the header, record 1 and the evidence on disk whether a repair may start writing.
 * The checks run from cheap to broad, and the first that fails fills the refusal and ends the run.
 * What can't be judged here, such as a missing header or an unreadable record 1, passes as true
 * with the refusal untouched.
 */
#include "app/core/vet.h"

#include <vector>

#include "app/core/evidence.h"
#include "app/core/mailset.h"
#include "app/core/strings.h"
#include "btree/btree.h"

namespace {

constexpr const char* kNothingWritten = "; nothing was written; run --salvage";

}  // namespace

bool vet_before_writing(isam::Isam& db, int16_t handle, int32_t slots, const std::string& base, WriteRefusal& no) {
    const IRec* hdr = lioIRec(db, handle);
    if (hdr == nullptr) return true;
    if (hdr->type != kRecordFileType) {
        no = {"Not a record file.", format("the header's type is %d, not %d (a record file)", hdr->type, kRecordFileType) +
                                        kNothingWritten};
        return false;
    }
    const int16_t reclen = hdr->recLen;
    // Without record 1 there is nothing to rebuild from, and nothing is written: the rebuild
    // says so as it always has.
    if (reclen < 2 || slots < 1) return true;
    const RecordBytes file(base + ".DT");
    std::vector<unsigned char> rec1(static_cast<size_t>(reclen), 0);
    // Record 1 starts right after the header, so its offset is the header size.
    if (!file.read(layout::kHeaderSize, rec1.data(), rec1.size())) return true;
    const DefinitionList defs = read_definitions(rec1.data(), reclen);
    if (defs.state == DefinitionsState::Unreasonable) {
        no = {unreasonable_count_message(defs.count), unreasonable_count_text(defs) + kNothingWritten, true};
        return false;
    }
    if (defs.state == DefinitionsState::DoesNotFit) {
        no = {"ISAM header read failed!", does_not_fit_text(defs.count, reclen) + kNothingWritten};
        return false;
    }
    // The loop leaves at the first unusable definition, so judge_header sees either the whole
    // defined list or is not called.
    std::vector<IndexDefinition> sound;
    for (size_t d = 0; d < defs.defined; ++d) {
        const IndexDefinition& def = defs.entries[d];
        if (!def.fault.empty()) {
            no = {def.fault, format("record 1, index %d: %s", def.k, def.fault.c_str()) + kNothingWritten};
            return false;
        }
        if (!def.creatable()) {
            no = {"Index creation failed!",
                  format("record 1, index %d: %s", def.k, not_creatable_text(def.keylen).c_str()) + kNothingWritten};
            return false;
        }
        sound.push_back(def);
    }
    const HeaderVerdict verdict = judge_header(base, reclen, sound);
    if (verdict.contradicted) {
        // The box text follows from a code starting with "record1." or, failing that, from the
        // words "deleted records" in the reason; rewording either in the evidence code changes
        // which box appears.
        no = {verdict.code.rfind("record1.", 0) == 0 ? "Record 1 contradicts the index files."
              : verdict.reason.find("deleted records") != std::string::npos ? "Header contradicts the deleted records."
                                                                             : "Header contradicts the index files.",
              verdict.reason + kNothingWritten};
        return false;
    }
    return true;
}
