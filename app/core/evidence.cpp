#include "app/core/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "app/core/strings.h"
#include "btree/btree.h"

using namespace layout;

namespace {

constexpr int64_t kChunk = kEvidenceTransfer;
constexpr size_t kMaxOccurrences = 1 << 20;  // of one key in the record file
constexpr size_t kAnchors = 4;               // entries whose keys are looked for in the file
constexpr int64_t kMaxSpan = 4096;           // record lengths one occurrence may leave open
constexpr int64_t kMaxWork = 1 << 24;        // (length, start) pairs tried in all
constexpr size_t kMaxCandidates = 4096;
constexpr size_t kMaxMarkers = 1 << 20;
constexpr int kSampledNodes = 64;
constexpr int32_t kLongestRecord = 32767;

// A regular file opened for reading, without following it into a FIFO or a device.
int open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The name in folder that equals leaf ignoring letter case (the first in byte order), or "".
std::string find_ignoring_case(const std::filesystem::path& folder, const std::string& leaf) {
    std::error_code ec;
    std::string found;
    for (auto it = std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (same_name_ignoring_case(name, leaf) && (found.empty() || name < found)) found = name;
    }
    return found;
}

int32_t get24(const unsigned char* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// All bytes of the key the same (a zeroed or blank field): found everywhere, it tells nothing.
bool flat(const unsigned char* key, int len) {
    for (int i = 1; i < len; ++i)
        if (key[i] != key[0]) return false;
    return true;
}

std::string key_text(const WitnessEntry& e, int len) { return std::string(reinterpret_cast<const char*>(e.key), static_cast<size_t>(len)); }

// Where each key occurs in the record file from offset 198 on, up to kMaxOccurrences each.
std::vector<std::vector<int64_t>> occurrences(const RecordBytes& file, const std::vector<std::string>& keys) {
    std::vector<std::vector<int64_t>> out(keys.size());
    size_t longest = 0;
    for (const std::string& k : keys) longest = std::max(longest, k.size());
    std::vector<unsigned char> buf(static_cast<size_t>(kChunk) + longest);
    for (int64_t at = kHeaderSize; at < file.length(); at += kChunk) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), file.length() - at);
        if (!file.read(at, buf.data(), static_cast<size_t>(want))) break;
        const auto end = buf.begin() + want;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (out[i].size() >= kMaxOccurrences) continue;
            const std::boyer_moore_horspool_searcher search(keys[i].begin(), keys[i].end());
            for (auto from = buf.begin(); from != end && out[i].size() < kMaxOccurrences;) {
                const auto hit = std::search(from, end, search);
                if (hit == end) break;
                const int64_t offset = at + (hit - buf.begin());
                // A hit in the overlap is found again by the next chunk.
                if (hit - buf.begin() < kChunk) out[i].push_back(offset);
                from = hit + 1;
            }
        }
    }
    return out;
}

}  // namespace

RecordBytes::RecordBytes(const std::string& path) {
    const std::filesystem::path p(path);
    std::string leaf = find_ignoring_case(p.parent_path(), p.filename().string());
    if (leaf.empty()) return;
    fd_ = open_regular((p.parent_path() / leaf).string());
    if (fd_ < 0) return;
    struct stat st;
    length_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

RecordBytes::~RecordBytes() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordBytes::read(int64_t offset, void* out, size_t n) const {
    if (fd_ < 0 || offset < 0 || offset + static_cast<int64_t>(n) > length_) return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_, static_cast<unsigned char*>(out) + done, n - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::vector<IndexWitness> read_index_witnesses(const std::string& base, size_t maxEntries) {
    std::vector<IndexWitness> out;
    const std::filesystem::path p(base);
    for (int k = 0; k < kMaxIndexes; ++k) {
        const std::string name = index_file_name(base, k);
        RecordBytes file(name);
        unsigned char hdr[kHeaderSize];
        if (!file.ok() || !file.read(0, hdr, sizeof hdr)) continue;
        const int16_t stored = get16(hdr + kKeyLen);
        const int16_t type = get16(hdr + kType);
        const bool dup = get16(hdr + kDupFlag) != 0;
        const int user = stored - (dup ? kDupSuffix : 0);
        if (stored < 1 || stored > kMaxKeyLen || user < 1 || type == kRecordFileType ||
            get16(hdr + kRecLen) != nodeLength(stored))
            continue;
        IndexWitness w;
        w.k = k;
        w.name = name;
        w.keylen = static_cast<int16_t>(user);
        w.type = type;
        w.dup = dup;
        w.keyCount = get32(hdr + kKeyCount);
        const int64_t nodeLen = nodeLength(stored);
        const int64_t nodes = (file.length() - kHeaderSize) / nodeLen;
        const int64_t picks = std::min<int64_t>(nodes, kSampledNodes);
        std::vector<WitnessEntry> all;
        unsigned char node[kNodeMax];
        for (int64_t i = 0; i < picks; ++i) {
            const int64_t n = picks == nodes ? i : i * nodes / picks;
            if (!file.read(kHeaderSize + n * nodeLen, node, static_cast<size_t>(nodeLen))) break;
            const int count = node[kNodeCount];
            if (count < 1 || count > kMaxEntries) continue;
            for (int e = 0; e < count; ++e) {
                WitnessEntry we{get24(node + entryRec(stored, e)), {}};
                if (we.rec < 2) continue;
                std::memcpy(we.key, node + entryKey(stored, e), static_cast<size_t>(user));
                all.push_back(we);
            }
        }
        if (all.size() > maxEntries) {
            for (size_t i = 0; i < maxEntries; ++i) w.entries.push_back(all[i * all.size() / maxEntries]);
        } else {
            w.entries = std::move(all);
        }
        out.push_back(std::move(w));
    }
    return out;
}

int count_fitting(const RecordBytes& file, const IndexWitness& w, int32_t reclen, int32_t start) {
    if (reclen < 1 || start < 0 || start + w.keylen > reclen) return 0;
    int matched = 0;
    unsigned char got[20];
    for (const WitnessEntry& e : w.entries) {
        const int64_t at = kHeaderSize + static_cast<int64_t>(e.rec - 1) * reclen + start;
        if (file.read(at, got, static_cast<size_t>(w.keylen)) &&
            std::memcmp(got, e.key, static_cast<size_t>(w.keylen)) == 0)
            ++matched;
    }
    return matched;
}

std::vector<GeometryFit> solve_geometry(const RecordBytes& file, const IndexWitness& w) {
    std::vector<GeometryFit> out;
    if (w.entries.size() < 2) return out;
    // Anchors: entries of the highest records with keys that are not flat, the rarer in the
    // sample first. For a record r, an occurrence of its key at offset o leaves only the record
    // lengths L with (r - 1) * L + start = o - 198 and 0 <= start <= L - keylen: the higher the
    // record, the fewer.
    std::map<std::string, int> freq;
    for (const WitnessEntry& e : w.entries) ++freq[key_text(e, w.keylen)];
    std::vector<const WitnessEntry*> order;
    for (const WitnessEntry& e : w.entries)
        if (!flat(e.key, w.keylen)) order.push_back(&e);
    std::sort(order.begin(), order.end(), [&](const WitnessEntry* a, const WitnessEntry* b) {
        const int fa = freq[key_text(*a, w.keylen)], fb = freq[key_text(*b, w.keylen)];
        return fa != fb ? fa < fb : a->rec > b->rec;
    });
    std::vector<const WitnessEntry*> anchors;
    std::set<std::string> seen;
    for (const WitnessEntry* e : order) {
        if (anchors.size() >= kAnchors) break;
        if (!seen.insert(key_text(*e, w.keylen)).second) continue;
        anchors.push_back(e);
    }
    if (anchors.size() < 2) return out;
    std::vector<std::string> keys;
    for (const WitnessEntry* a : anchors) keys.push_back(key_text(*a, w.keylen));
    const std::vector<std::vector<int64_t>> at = occurrences(file, keys);

    // Each (length, start) an anchor's occurrence allows, kept when another anchor's key stands
    // where it puts that anchor's record too.
    auto holds = [&](const WitnessEntry& e, int64_t len, int64_t start) {
        unsigned char got[20];
        return file.read(kHeaderSize + static_cast<int64_t>(e.rec - 1) * len + start, got, static_cast<size_t>(w.keylen)) &&
               std::memcmp(got, e.key, static_cast<size_t>(w.keylen)) == 0;
    };
    std::set<std::pair<int32_t, int32_t>> candidates;
    int64_t work = 0;
    for (size_t a = 0; a < anchors.size() && candidates.size() < kMaxCandidates; ++a) {
        const int64_t r = anchors[a]->rec;
        for (int64_t o : at[a]) {
            const int64_t d = o - kHeaderSize;  // = (r - 1) * len + start
            const int64_t lo = std::max<int64_t>(kDeletedMin, (d + w.keylen + r - 1) / r);
            const int64_t hi = std::min<int64_t>(kLongestRecord, r > 1 ? d / (r - 1) : kLongestRecord);
            if (hi - lo > kMaxSpan) continue;  // a low record tells too little: other anchors will
            for (int64_t len = lo; len <= hi && work < kMaxWork; ++len, ++work) {
                const int64_t start = d - (r - 1) * len;
                if (start < 0 || start + w.keylen > len) continue;
                for (size_t b = 0; b < anchors.size(); ++b)
                    if (b != a && anchors[b]->rec != r && holds(*anchors[b], len, start)) {
                        candidates.insert({static_cast<int32_t>(len), static_cast<int32_t>(start)});
                        break;
                    }
            }
        }
    }
    // A first look at a few entries spread over the sample, then the whole sample for those
    // that pass it.
    IndexWitness few = w;
    few.entries.clear();
    const size_t look = std::min<size_t>(16, w.entries.size());
    for (size_t i = 0; i < look; ++i) few.entries.push_back(w.entries[i * w.entries.size() / look]);
    for (const auto& [len, start] : candidates) {
        if (count_fitting(file, few, len, start) * 2 < static_cast<int>(look)) continue;
        out.push_back({len, start, count_fitting(file, w, len, start)});
    }
    std::sort(out.begin(), out.end(), [](const GeometryFit& a, const GeometryFit& b) {
        return a.matched != b.matched ? a.matched > b.matched
                                      : a.reclen != b.reclen ? a.reclen < b.reclen : a.start < b.start;
    });
    if (out.size() > 8) out.resize(8);
    return out;
}

int64_t MarkerScan::aligned(int32_t reclen) const {
    if (reclen < 1) return 0;
    int64_t n = 0;
    for (int64_t o : offsets) n += (o - kHeaderSize) % reclen == 0;
    return n;
}

int64_t MarkerScan::gcd() const {
    int64_t g = 0;
    for (int64_t o : offsets) g = std::gcd(g, o - kHeaderSize);
    return g;
}

namespace {

// Where the marker begins in [from, stop), each start once, overlapping ones too. Its first
// byte is one that text and numbers rarely hold, so memchr finds the few places to look at far
// faster than memmem looks for the whole marker. Where that byte crowds (more than one place in
// kCrowded), memmem takes the rest of the range, so the work stays linear whatever the bytes.
std::vector<const unsigned char*> markers_in(const unsigned char* from, const unsigned char* stop) {
    constexpr ptrdiff_t kCrowded = 16;
    std::vector<const unsigned char*> hits;
    if (stop - from < kMarkerSize) return hits;
    const unsigned char* const lastStart = stop - kMarkerSize;
    const ptrdiff_t allowed = (stop - from) / kCrowded;
    ptrdiff_t looked = 0;
    while (from <= lastStart && looked <= allowed) {
        const auto* c = static_cast<const unsigned char*>(
            std::memchr(from, kDeletedMarker[0], static_cast<size_t>(lastStart - from) + 1));
        if (c == nullptr) return hits;
        ++looked;
        if (std::memcmp(c, kDeletedMarker, kMarkerSize) == 0) hits.push_back(c);
        from = c + 1;
    }
    while (from <= lastStart) {
        const void* found = ::memmem(from, static_cast<size_t>(stop - from), kDeletedMarker, kMarkerSize);
        if (found == nullptr) break;
        hits.push_back(static_cast<const unsigned char*>(found));
        from = hits.back() + 1;
    }
    return hits;
}

}  // namespace

MarkerScan scan_markers(const RecordBytes& file, int64_t limit) {
    MarkerScan scan;
    const int64_t end = limit < 0 ? file.length() : std::min(file.length(), kHeaderSize + limit);
    std::vector<unsigned char> buf(static_cast<size_t>(kChunk) + kMarkerSize - 1);
    for (int64_t at = kHeaderSize; at < end && scan.offsets.size() < kMaxMarkers; at += kChunk) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), end - at);
        if (want < kMarkerSize || !file.read(at, buf.data(), static_cast<size_t>(want))) break;
        const unsigned char* const first = buf.data();
        for (const unsigned char* hit : markers_in(first, first + want)) {
            // A hit in the overlap is found again by the next chunk.
            if (hit - first < kChunk) scan.offsets.push_back(at + (hit - first));
        }
    }
    return scan;
}

std::string unreasonable_count_text(const DefinitionList& list) {
    if (list.deleted)
        return format("record 1: marked deleted, so it defines no indexes (its count reads %d)", list.count);
    return format("record 1: unreasonable index count %d (1 to %d)", list.count, kMaxIndexes);
}

std::string does_not_fit_text(int16_t count, int16_t reclen) {
    return format("record 1: %d index definitions do not fit in a record of %d bytes", count, reclen);
}

std::string not_creatable_text(int16_t keylen) {
    return format("key length %d above %d: the index cannot be created", keylen, kMaxUserKey);
}

HeaderVerdict judge_header(const std::string& base, int16_t reclen, const std::vector<IndexDefinition>& defs) {
    HeaderVerdict v;
    const RecordBytes file(base + ".DT");
    if (!file.ok() || reclen < 1) return v;
    // The index files first: each entry names a record and its key.
    const std::vector<IndexWitness> witnesses = read_index_witnesses(base, 256);
    for (const IndexDefinition& def : defs) {
        const auto w = std::find_if(witnesses.begin(), witnesses.end(),
                                    [&](const IndexWitness& x) { return x.k == def.k && x.keylen == def.keylen; });
        if (w == witnesses.end() || w->entries.size() < 4) continue;
        const int n = static_cast<int>(w->entries.size());
        const int m = count_fitting(file, *w, reclen, def.start);
        // A crash's stale index names records since deleted or rewritten: half is plenty.
        if (m * 2 >= n) continue;
        const std::vector<GeometryFit> fits = solve_geometry(file, *w);
        if (fits.empty() || fits.front().matched * 10 < n * 9) continue;
        const GeometryFit& f = fits.front();
        v.contradicted = true;
        if (f.reclen != reclen) {
            v.code = "header.record-length-contradicted";
            v.reason = format("the header's record length %d disagrees with %s: %d of its %d sampled entries fit %d, %d fit %d",
                              reclen, w->name.c_str(), f.matched, n, f.reclen, m, reclen);
        } else {
            v.code = "record1.start-contradicted";
            v.reason = format("record 1's start %d for index %d disagrees with %s: %d of its %d sampled entries fit start %d, %d fit %d",
                              def.start, def.k, w->name.c_str(), f.matched, n, f.start, m, def.start);
        }
        return v;
    }
    // Then the deleted markers, which the file library writes only at the start of a slot.
    const MarkerScan markers = scan_markers(file, kMarkerSampleBytes);
    const int64_t all = static_cast<int64_t>(markers.offsets.size());
    const int64_t off = all - markers.aligned(reclen);
    const int64_t g = markers.gcd();
    if (off >= 2 && off * 10 >= all && g >= kDeletedMin && g <= kLongestRecord && g != reclen) {
        v.contradicted = true;
        v.code = "header.record-length-contradicted";
        v.reason = format("the header's record length %d disagrees with the deleted records: %lld of %lld markers "
                          "lie between its slots, all of them fit %lld",
                          reclen, static_cast<long long>(off), static_cast<long long>(all), static_cast<long long>(g));
    }
    return v;
}
