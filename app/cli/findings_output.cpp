/*
 * Turns the per-file entries of a check's report into text lines or JSON. The text side splits
 * them over two streams: reasons why a file was not checked go to the error stream, everything
 * else to the output stream. The JSON side takes no options, so quiet does not thin it out.
 */
#include "app/cli/findings_output.h"

#include "app/cli/name_text.h"

void print_findings(const BaseReport& r, const Options& opt, std::ostream* lines, std::ostream& err) {
    for (const FileReport& f : r.files) {
        // Tested before quiet and the missing stream, so neither of them can hide why a file was
        // not checked.
        if (f.error) {
            for (const Finding& x : f.findings) err << escaped(f.name + ": checking: " + x.text) << '\n';
            continue;
        }
        if (opt.quiet || lines == nullptr) continue;
        std::ostream& out = *lines;
        // Two findings left out after listed ones end the list with "2 more findings not listed";
        // one left out with none listed gives "1 finding not listed".
        for (const Finding& x : f.findings) out << escaped(f.name + ": " + x.text) << '\n';
        // "more" only after findings that were listed.
        if (f.omitted > 0)
            out << escaped(f.name) << ": " << f.omitted << (f.findings.empty() ? "" : " more") << " finding"
                << (f.omitted == 1 ? "" : "s") << " not listed (--verbose lists every one)\n";
        for (const std::string& s : f.notes) out << escaped(f.name + ": " + s) << '\n';
    }
    err << std::flush;
}

void print_summaries(const BaseReport& r, std::ostream& out) {
    for (const FileReport& f : r.files) out << escaped(summary_line(f)) << '\n';
}

nlohmann::json files_json(const BaseReport& r) {
    nlohmann::json files = nlohmann::json::array();
    for (const FileReport& f : r.files) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [name, value] : f.counts) counts[name] = value;
        nlohmann::json findings = nlohmann::json::array();
        for (const Finding& x : f.findings) findings.push_back({{"code", x.code}, {"text", x.text}});
        // The error flag decides first, since the findings of such a file are the reasons it was
        // not checked, not damage.
        files.push_back({{"file", f.name},
                         {"state", f.error                   ? "not checked"
                                   : f.total_findings() == 0 ? "clean"
                                                             : "damaged"},
                         {"counts", counts},
                         {"findings", findings},
                         {"findings_omitted", f.omitted},
                         {"notes", f.notes}});
    }
    return files;
}

nlohmann::json set_counts_json(const SetCounts& c) {
    nlohmann::json j = nlohmann::json::object();
    // What was not read is left out instead of written as 0, so a reader can tell an unknown count
    // from an empty set.
    if (c.checked) j.update({{"slots", c.slots}, {"live", c.live}, {"deleted", c.deleted}});
    if (c.headerRead) j["recsUsed"] = c.recsUsed;
    nlohmann::json keys = nlohmann::json::object();
    for (const SetCounts::Index& i : c.indexes)
        if (i.read) keys[i.name] = i.keyCount;
    j["keyCount"] = keys;
    return j;
}
