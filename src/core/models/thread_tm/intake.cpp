/*
 * Builds the fit corpus in passes over the token lists. The first pass counts every token across
 * all documents. The second assigns ids, in order of first occurrence, to tokens seen at least
 * min_count times, rewriting each document and dropping the other tokens. The last pass fills in
 * word counts, per-word document frequencies and document names.
 */
#include "models/thread_tm/intake.h"

#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"

namespace morvel::thread_tm {

FitCorpus build_fit_corpus(const std::vector<std::vector<std::string>>& docs, uint64_t min_count) {
    if (docs.empty()) throw ValueError("docs is empty");
    // The string_view keys point into the strings of docs, which outlive both maps.
    std::unordered_map<std::string_view, uint64_t> counts;
    for (const auto& doc : docs)
        for (const auto& token : doc) ++counts[token];

    FitCorpus out;
    corpus::Corpus& c = out.corpus;
    constexpr uint32_t kDropped = std::numeric_limits<uint32_t>::max();
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(counts.size());
    c.documents.resize(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        auto& out_doc = c.documents[d];
        out_doc.reserve(docs[d].size());
        for (const auto& token : docs[d]) {
            // The keep-or-drop decision is made once, at a token's first occurrence; later
            // occurrences reuse the stored id or the kDropped marker. A min_count of 0 or 1 keeps
            // every token.
            auto [it, fresh] = ids.try_emplace(token, kDropped);
            if (fresh && counts[token] >= min_count) {
                // kDropped is reserved as the marker, so real ids stop one below it.
                if (c.vocabulary.size() >= kDropped) throw ValueError("the vocabulary has more words than 32-bit ids can name");
                it->second = static_cast<uint32_t>(c.vocabulary.size());
                c.vocabulary.push_back(token);
            }
            if (it->second != kDropped) out_doc.push_back(it->second);
        }
        if (!docs[d].empty() && out_doc.empty()) ++out.emptied;
    }
    if (c.vocabulary.empty()) throw ValueError("no words survive min_count; lower min_count");

    const size_t v = c.vocabulary.size();
    c.doc_freqs.assign(v, 0);
    c.word_counts.assign(v, 0);
    // last_doc makes a word count once per document in doc_freqs, however often it repeats there.
    std::vector<size_t> last_doc(v, std::numeric_limits<size_t>::max());
    for (size_t d = 0; d < c.documents.size(); ++d) {
        for (const uint32_t w : c.documents[d]) {
            ++c.word_counts[w];
            if (last_doc[w] != d) {
                last_doc[w] = d;
                ++c.doc_freqs[w];
            }
        }
        c.doc_names.push_back(fmt::format("doc{}", d));
    }
    c.doc_labels.assign(c.documents.size(), std::string());
    return out;
}

}  // namespace morvel::thread_tm
