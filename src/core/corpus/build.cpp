/*
 * Turns tokenised documents into a Corpus of word-id lists, with its vocabulary, per-word document
 * and collection counts, and one name and one label per kept document, and maps other documents
 * onto an existing vocabulary. The open path has a VocabularyCounter bound to the corpus assign
 * ids as tokens arrive, then filters words by document frequency, collection frequency, rm_top and
 * max_features. apply_keep_flags then renumbers the survivors and drops documents left empty. The
 * fixed-vocabulary path instead uses the given terms' positions as ids. Both check for a stop
 * every 1024 documents and then return no result.
 */
#include "corpus/build.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

#include "base/error.h"
#include "base/format.h"
#include "corpus/tokenizer.h"

namespace morvel::corpus {

// Names follow the input position, so a name still points at its original document after filtering
// drops others.
std::vector<std::string> default_doc_names(size_t D) {
    std::vector<std::string> out;
    out.reserve(D);
    for (size_t i = 0; i < D; ++i) out.push_back(fmt::format("doc_{}", i));
    return out;
}

namespace {

// Runs before any document is read; an absent list is not checked.
void check_lengths(const std::optional<std::vector<std::string>>& names,
                   const std::optional<std::vector<std::string>>& labels, size_t D) {
    if (names && names->size() != D)
        throw ValueError(fmt::format("doc_names has {} entries but there are {} documents", names->size(), D));
    if (labels && labels->size() != D)
        throw ValueError(fmt::format("doc_labels has {} entries but there are {} documents", labels->size(), D));
}

std::vector<std::string> names_or_default(std::optional<std::vector<std::string>>&& names, size_t D) {
    if (names) return std::move(*names);
    return default_doc_names(D);
}

std::vector<std::string> labels_or_default(std::optional<std::vector<std::string>>&& labels, size_t D) {
    if (labels) return std::move(*labels);
    // Absent labels become one empty string per document.
    return std::vector<std::string>(D);
}

// Word ids are uint32_t, so the vocabulary size is checked before ids are handed out.
uint32_t to_u32_checked(size_t n) {
    if (n > UINT32_MAX) throw ValueError("corpus has more than 4294967295 word types");
    return static_cast<uint32_t>(n);
}

// Word ids ordered by collection frequency, highest first; ties keep the lower id first.
std::vector<uint32_t> by_frequency(std::vector<uint32_t> ids, const std::vector<uint32_t>& cf) {
    // stable_sort keeps the incoming order among equal counts, and callers pass ids in ascending
    // order; for example, ids {0,1,2} with cf {3,5,3} give {1,0,2}.
    std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return cf[a] > cf[b]; });
    return ids;
}

// Documents between two stop checks while a build reads them.
constexpr size_t kStopDocs = 1024;

bool stop_before_doc(const ProgressFn& stop, size_t d) {
    // Also fires at d = 0, so a stop requested before the build returns before any document is
    // read; each check reports a fixed 1024 * 64 units, not the documents' real size.
    return d % kStopDocs == 0 && !stop.keep_going_outlined(kStopDocs * 64);
}

// Ids are positions in `vocabulary`, and an empty or repeated term throws. Tokens that are empty,
// stopwords or not in the vocabulary are skipped. A document with no token left is dropped along
// with its name and label, and kept_indices records each survivor's input position.
std::optional<BuildResult> build_fixed(std::vector<std::vector<std::string>>& documents,
                                       std::optional<std::vector<std::string>>& names_in,
                                       std::optional<std::vector<std::string>>& labels_in,
                                       const StopwordSet& stopwords, std::vector<std::string> vocabulary,
                                       const ProgressFn& stop) {
    if (vocabulary.empty()) throw ValueError("vocabulary must not be empty");
    const uint32_t V = to_u32_checked(vocabulary.size());
    WordMap<uint32_t> ids;
    ids.reserve(V);
    for (uint32_t i = 0; i < V; ++i) {
        const std::string& t = vocabulary[i];
        if (t.empty()) throw ValueError("vocabulary contains an empty-string term");
        if (!ids.emplace(t, i).second)
            throw ValueError(fmt::format("vocabulary contains a duplicate term: {}", quote(t)));
    }
    const size_t D = documents.size();
    std::vector<std::string> names = names_or_default(std::move(names_in), D);
    std::vector<std::string> labels = labels_or_default(std::move(labels_in), D);

    BuildResult r;
    Corpus& c = r.corpus;
    // Counts are sized to the whole vocabulary, so terms never seen keep 0 in both.
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    const bool check_stop = !stopwords.empty();
    // Marks the last document each word was seen in, for document frequencies in one pass.
    std::vector<size_t> last_doc(V, SIZE_MAX);
    std::vector<uint32_t> doc;
    for (size_t d = 0; d < D; ++d) {
        if (stop_before_doc(stop, d)) return std::nullopt;
        doc.clear();
        for (const std::string& tok : documents[d]) {
            if (tok.empty() || (check_stop && stopwords.count(tok))) continue;
            auto it = ids.find(tok);
            if (it == ids.end()) continue;
            doc.push_back(it->second);
        }
        if (doc.empty()) continue;
        for (uint32_t w : doc) {
            c.word_counts[w] += 1;
            // A word repeated in one document adds to word_counts each time but to doc_freqs once:
            // the doc [4,4,7] adds 2 and 1 for word 4.
            if (last_doc[w] != d) {
                last_doc[w] = d;
                c.doc_freqs[w] += 1;
            }
        }
        c.documents.push_back(doc);
        c.doc_names.push_back(std::move(names[d]));
        c.doc_labels.push_back(std::move(labels[d]));
        r.kept_indices.push_back(d);
    }
    if (c.documents.empty())
        throw ValueError("no documents survived: none of the tokens matched the fixed vocabulary");
    // The full given vocabulary is stored, including terms no document used.
    c.vocabulary = std::move(vocabulary);
    return r;
}

}  // namespace

// Example: fraction 0.5 over 7 documents gives ceil(3.5) = 4. NaN or a non-positive product gives
// 0, so no word with a document frequency of 1 or more passes; large products are clamped to
// UINT32_MAX.
uint32_t doc_freq_ceiling(double fraction, size_t num_docs) {
    const double x = std::ceil(fraction * static_cast<double>(num_docs));
    if (!(x > 0.0)) return 0;  // NaN and non-positive
    if (x >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

// Survivors get new ids 0.. in old-id order. Each document is rewritten in place and compacted,
// and documents emptied by this are removed by sliding later ones, with their names and labels,
// forward. For example, keep {1,0,1} maps old ids {0,2} to {0,1}, so [1,2,0] becomes [1,0].
// Returns the pre-call positions of the documents kept.
std::vector<uint64_t> apply_keep_flags(Corpus& c, const std::vector<uint8_t>& keep) {
    const size_t V = c.vocabulary.size();
    MORVEL_ASSERT(keep.size() == V, "apply_keep_flags: one flag per word expected");
    constexpr uint32_t kRemoved = UINT32_MAX;
    std::vector<uint32_t> new_id(V, kRemoved);
    std::vector<std::string> vocab;
    std::vector<uint32_t> df, cf;
    for (size_t w = 0; w < V; ++w) {
        if (!keep[w]) continue;
        new_id[w] = static_cast<uint32_t>(vocab.size());
        vocab.push_back(std::move(c.vocabulary[w]));
        df.push_back(c.doc_freqs[w]);
        cf.push_back(c.word_counts[w]);
    }
    std::vector<uint64_t> kept;
    size_t out = 0;
    for (size_t d = 0; d < c.documents.size(); ++d) {
        auto& doc = c.documents[d];
        size_t n = 0;
        for (uint32_t w : doc) {
            const uint32_t nw = at_checked(new_id, w);
            if (nw != kRemoved) doc[n++] = nw;
        }
        doc.resize(n);
        if (n == 0) continue;
        // The guard keeps a document from being moved onto itself.
        if (out != d) {
            c.documents[out] = std::move(doc);
            c.doc_names[out] = std::move(c.doc_names[d]);
            c.doc_labels[out] = std::move(c.doc_labels[d]);
        }
        kept.push_back(d);
        ++out;
    }
    c.documents.resize(out);
    c.doc_names.resize(out);
    c.doc_labels.resize(out);
    c.vocabulary = std::move(vocab);
    c.doc_freqs = std::move(df);
    c.word_counts = std::move(cf);
    return kept;
}

BuildResult build_corpus(std::vector<std::vector<std::string>> documents,
                         std::optional<std::vector<std::string>> doc_names,
                         std::optional<std::vector<std::string>> doc_labels, const StopwordSet& stopwords,
                         const BuildOptions& opt) {
    // The overload with no stop function dereferences the optional result directly.
    return *build_corpus(std::move(documents), std::move(doc_names), std::move(doc_labels), stopwords, opt,
                         ProgressFn{});
}

std::optional<BuildResult> build_corpus(std::vector<std::vector<std::string>> documents,
                                        std::optional<std::vector<std::string>> doc_names,
                                        std::optional<std::vector<std::string>> doc_labels,
                                        const StopwordSet& stopwords, const BuildOptions& opt, const ProgressFn& stop) {
    const size_t D = documents.size();
    // Lengths are checked before the fixed-vocabulary branch, so both paths reject mismatched
    // names or labels.
    check_lengths(doc_names, doc_labels, D);
    if (opt.vocabulary) return build_fixed(documents, doc_names, doc_labels, stopwords, *opt.vocabulary, stop);

    BuildResult r;
    Corpus& c = r.corpus;
    VocabularyCounter counter(c);
    const bool check_stop = !stopwords.empty();
    c.documents.resize(D);
    for (size_t d = 0; d < D; ++d) {
        if (stop_before_doc(stop, d)) return std::nullopt;
        auto& doc = c.documents[d];
        doc.reserve(documents[d].size());
        for (std::string& tok : documents[d]) {
            if (tok.empty() || (check_stop && stopwords.count(tok))) continue;
            // The counter may take the moved token; the string is not used again here.
            const auto w = counter.add(std::move(tok), d);
            if (!w) throw ValueError("corpus has more than 4294967295 word types");
            doc.push_back(*w);
        }
        std::vector<std::string>().swap(documents[d]);  // release the input as we go
    }
    c.doc_names = names_or_default(std::move(doc_names), D);
    c.doc_labels = labels_or_default(std::move(doc_labels), D);
    // From here on, c.vocabulary, doc_freqs and word_counts are read as the counter left them.
    if (c.vocabulary.empty()) throw ValueError(kEmptyCorpusMessage);

    const size_t V = c.vocabulary.size();
    std::vector<uint8_t> removed_top(V, 0);
    // Marks the rm_top words with the highest collection counts, ties to the lower id, clamped to
    // V.
    if (opt.rm_top > 0) {
        std::vector<uint32_t> all(V);
        std::iota(all.begin(), all.end(), 0u);
        const auto order = by_frequency(std::move(all), c.word_counts);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(opt.rm_top, V));
        for (size_t i = 0; i < n; ++i) removed_top[order[i]] = 1;
    }
    const uint32_t hi = doc_freq_ceiling(opt.max_doc_fraction, D);
    std::vector<uint8_t> keep(V, 0);
    size_t kept_count = 0;
    for (size_t w = 0; w < V; ++w) {
        const uint32_t df = c.doc_freqs[w];
        // A word stays only if min_doc_freq <= df <= hi, its collection count reaches min_cf, and
        // it is not among the top removed.
        keep[w] = opt.min_doc_freq <= df && df <= hi && c.word_counts[w] >= opt.min_cf && !removed_top[w];
        kept_count += keep[w];
    }
    // Among the words still kept, only the max_features with the highest collection counts stay,
    // ties to the lower id.
    if (opt.max_features && kept_count > *opt.max_features) {
        std::vector<uint32_t> kept_ids;
        kept_ids.reserve(kept_count);
        for (size_t w = 0; w < V; ++w)
            if (keep[w]) kept_ids.push_back(static_cast<uint32_t>(w));
        const auto order = by_frequency(std::move(kept_ids), c.word_counts);
        for (size_t i = static_cast<size_t>(*opt.max_features); i < order.size(); ++i) keep[order[i]] = 0;
        kept_count = static_cast<size_t>(*opt.max_features);
    }
    // When no word is dropped, ids and documents stay as read, and kept_indices is simply 0 ..
    // D-1.
    if (kept_count == V) {
        r.kept_indices.resize(D);
        std::iota(r.kept_indices.begin(), r.kept_indices.end(), uint64_t(0));
        return r;
    }
    r.kept_indices = apply_keep_flags(c, keep);
    if (c.vocabulary.empty())
        throw ValueError("corpus has no words after frequency filtering (min_doc_freq / rm_top too aggressive)");
    return r;
}

// position_ maps each interned id to its position in `vocabulary`; a term interned for the first
// time is expected to get the next id, position_.size().
VocabularyIndex::VocabularyIndex(const std::vector<std::string>& vocabulary, TokenMatch match) : match_(match) {
    position_.reserve(vocabulary.size());
    for (size_t i = 0; i < vocabulary.size(); ++i) {
        const uint32_t id = words_.intern(std::string_view(vocabulary[i]));
        if (id == position_.size())
            position_.push_back(static_cast<uint32_t>(i));
        else
            position_[id] = static_cast<uint32_t>(i);  // a repeated term: the later position wins
    }
}

uint32_t VocabularyIndex::id_of(std::string_view token, std::string& scratch) const {
    // Tries an exact match first; under TokenMatch::exact nothing else is tried.
    if (const uint32_t id = words_.index_of(token); id != WordIds::kNone) return position_[id];
    if (match_ == TokenMatch::exact) return kUnknown;
    // scratch is a caller-owned buffer, reused across calls, that receives the lowercased token.
    scratch.clear();
    append_lowercase(token, scratch);
    // An already-lowercase token would only repeat the failed lookup, so it is reported unknown at
    // once.
    if (scratch == token) return kUnknown;
    if (const uint32_t id = words_.index_of(std::string_view(scratch)); id != WordIds::kNone) return position_[id];
    return kUnknown;
}

// Tokens with no match are dropped, and the others keep their order; a document may end up empty,
// but it is kept so the output lines up with `docs`.
std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                                     const std::vector<std::vector<std::string>>& docs,
                                                     TokenMatch match) {
    const VocabularyIndex index(vocabulary, match);
    std::string scratch;
    std::vector<std::vector<uint32_t>> out(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        out[d].reserve(docs[d].size());
        for (const std::string& tok : docs[d])
            if (const uint32_t id = index.id_of(tok, scratch); id != VocabularyIndex::kUnknown) out[d].push_back(id);
    }
    return out;
}

std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary, const Corpus& docs,
                                                     TokenMatch match) {
    // Each word of the held-out corpus is looked up once; its tokens then map through that table.
    const VocabularyIndex index(vocabulary, match);
    std::string scratch;
    constexpr uint32_t kUnknown = UINT32_MAX;
    // to_target is indexed by the held-out corpus's own word ids, with kUnknown where the target
    // vocabulary has no match.
    std::vector<uint32_t> to_target(docs.vocabulary.size(), kUnknown);
    for (size_t w = 0; w < docs.vocabulary.size(); ++w)
        if (auto id = index.lookup(docs.vocabulary[w], scratch)) to_target[w] = *id;
    std::vector<std::vector<uint32_t>> out(docs.documents.size());
    for (size_t d = 0; d < docs.documents.size(); ++d) {
        out[d].reserve(docs.documents[d].size());
        for (uint32_t w : docs.documents[d]) {
            const uint32_t t = at_checked(to_target, w);
            if (t != kUnknown) out[d].push_back(t);
        }
    }
    return out;
}

}  // namespace morvel::corpus
