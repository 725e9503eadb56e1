#include "models/scaling/intake.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <string_view>

#include "base/error.h"
#include "base/parallel.h"
#include "base/format.h"
#include "corpus/hash.h"

namespace morvel::scaling {

namespace {

// Documents interned in blocks, one per worker, each into its own map (ids in the block's
// first-seen order); the blocks' words then join `ids` in block order, which is exactly the
// first-seen order of the whole input: the ids of one serial pass, whatever the number of blocks
// (and whatever the number of calls that add documents). Only the blocks' distinct words meet the
// shared map. `read(d, ids, doc)` fills document d of the D appended to `docs`.
template <class Read>
void intern_blocks(corpus::WordIds& ids, std::vector<std::vector<uint32_t>>& docs, size_t D, Read&& read) {
    const size_t want = std::max<size_t>(1, par::pool_size());
    const size_t block = std::max<size_t>(1, (D + want - 1) / want);
    const size_t blocks = (D + block - 1) / block;
    struct Block {
        corpus::WordIds ids;          // the block's words, first-seen order
        std::vector<uint32_t> global;  // local id -> id in `ids`
    };
    std::vector<Block> local(blocks);
    const size_t first = docs.size();
    const bool fresh = ids.words().empty();
    docs.resize(first + D);
    par::for_each_index(blocks, 1, [&](size_t b) {
        Block& blk = local[b];
        for (size_t d = b * block; d < std::min(D, (b + 1) * block); ++d) read(d, blk.ids, docs[first + d]);
    });
    for (Block& blk : local) {
        blk.global.resize(blk.ids.words().size());
        for (size_t k = 0; k < blk.global.size(); ++k)
            blk.global[k] = ids.intern(std::string_view(blk.ids.words()[k]));
    }
    par::for_each_index(blocks, 1, [&](size_t b) {
        const std::vector<uint32_t>& global = local[b].global;
        if (b == 0 && fresh) return;  // the first block's ids are already the output's
        for (size_t d = b * block; d < std::min(D, (b + 1) * block); ++d)
            for (uint32_t& t : docs[first + d]) t = global[t];
    });
}

std::vector<std::string> doc_names(size_t D) {
    std::vector<std::string> names;
    names.reserve(D);
    for (size_t d = 0; d < D; ++d) names.push_back(fmt::format("doc_{}", d));
    return names;
}

}  // namespace

TokenDocs intern_token_lists(std::vector<std::vector<std::string>> lists) {
    corpus::WordIds ids;
    TokenDocs out;
    intern_blocks(ids, out.docs, lists.size(), [&](size_t d, corpus::WordIds& local, std::vector<uint32_t>& doc) {
        doc.reserve(lists[d].size());
        for (std::string& tok : lists[d]) doc.push_back(local.intern(std::move(tok)));
        std::vector<std::string>().swap(lists[d]);  // release the input as we go
    });
    out.words = ids.take_words();
    out.names = doc_names(out.docs.size());
    return out;
}

void TokenInterner::add(std::span<const std::string_view> tokens, std::span<const size_t> starts) {
    MORVEL_ASSERT(!starts.empty() && starts.back() == tokens.size(), "document starts cover the tokens");
    intern_blocks(ids_, docs_, starts.size() - 1, [&](size_t d, corpus::WordIds& local, std::vector<uint32_t>& doc) {
        doc.reserve(starts[d + 1] - starts[d]);
        for (size_t t = starts[d]; t < starts[d + 1]; ++t) doc.push_back(local.intern(tokens[t]));
    });
}

TokenDocs TokenInterner::finish() && {
    TokenDocs out;
    out.words = ids_.take_words();
    out.names = doc_names(docs_.size());
    out.docs = std::move(docs_);
    return out;
}

TokenDocs intern_corpus(const corpus::Corpus& c) {
    TokenDocs out;
    corpus::WordMap<uint32_t> ids;
    std::vector<uint32_t> id_of(c.vocabulary.size());
    for (size_t w = 0; w < c.vocabulary.size(); ++w) {
        auto [it, fresh] = ids.emplace(c.vocabulary[w], static_cast<uint32_t>(out.words.size()));
        if (fresh) out.words.push_back(c.vocabulary[w]);
        id_of[w] = it->second;
    }
    out.docs.resize(c.documents.size());
    for (size_t d = 0; d < c.documents.size(); ++d) {
        auto& doc = out.docs[d];
        doc.reserve(c.documents[d].size());
        for (uint32_t w : c.documents[d]) doc.push_back(at_checked(id_of, w));
    }
    out.names = c.doc_names;
    out.names.resize(c.documents.size());
    return out;
}

Numbering number_labels(const std::vector<std::string>& labels) {
    Numbering out;
    out.names = labels;
    std::sort(out.names.begin(), out.names.end());  // std::string compares bytes as unsigned
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    out.index.reserve(labels.size());
    for (const auto& l : labels)
        out.index.push_back(
            static_cast<uint32_t>(std::lower_bound(out.names.begin(), out.names.end(), l) - out.names.begin()));
    return out;
}

Numbering document_authors(const std::optional<std::vector<std::string>>& group,
                           const std::vector<std::string>& doc_names) {
    const size_t D = doc_names.size();
    if (!group) {
        Numbering out{doc_names, std::vector<uint32_t>(D)};
        std::iota(out.index.begin(), out.index.end(), 0u);
        return out;
    }
    if (group->size() != D)
        throw ValueError(fmt::format("group must have length num_docs ({}), got {}", D, group->size()));
    return number_labels(*group);
}

namespace {

// Rows per counting task: at least 16, and at most 64 tasks.
size_t row_chunk(size_t num_rows) { return std::max<size_t>(16, (num_rows + 63) / 64); }

}  // namespace

CountVocabulary count_vocabulary(const TokenDocs& docs, uint64_t min_count) {
    // Blocks of documents counted on the pool, each into its own table, the tables then added:
    // whole-number sums, the same whatever the blocks. At most eight blocks, and only as many as
    // keep each table small beside the tokens it counts.
    const size_t W = docs.words.size(), D = docs.docs.size();
    size_t tokens = 0;
    for (const auto& doc : docs.docs) tokens += doc.size();
    const size_t parts = std::clamp<size_t>(tokens / (4 * std::max<size_t>(W, 1)), 1, 8);
    const size_t per_part = (D + parts - 1) / std::max<size_t>(parts, 1);
    std::vector<std::vector<uint64_t>> partial(parts > 1 ? parts - 1 : 0);
    std::vector<uint64_t> count(W, 0);
    par::for_each_index(parts, 1, [&](size_t b) {
        std::vector<uint64_t>& mine = b == 0 ? count : partial[b - 1];
        mine.assign(W, 0);
        for (size_t d = b * per_part; d < std::min(D, (b + 1) * per_part); ++d)
            for (uint32_t w : docs.docs[d]) ++mine[w];
    });
    for (const auto& part : partial)
        for (size_t w = 0; w < W; ++w) count[w] += part[w];
    std::vector<uint32_t> kept;
    for (size_t w = 0; w < count.size(); ++w)
        if (count[w] >= min_count) kept.push_back(static_cast<uint32_t>(w));
    std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) {
        if (count[a] != count[b]) return count[a] > count[b];
        return docs.words[a] < docs.words[b];
    });
    CountVocabulary out;
    out.id_of.assign(docs.words.size(), CountVocabulary::kDropped);
    out.words.reserve(kept.size());
    out.counts.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        out.id_of[kept[i]] = static_cast<uint32_t>(i);
        out.words.push_back(docs.words[kept[i]]);
        out.counts.push_back(count[kept[i]]);
    }
    return out;
}

std::vector<std::vector<uint32_t>> kept_ids(const TokenDocs& docs, const CountVocabulary& vocab) {
    std::vector<std::vector<uint32_t>> out(docs.docs.size());
    for (size_t d = 0; d < out.size(); ++d)
        for (uint32_t t : docs.docs[d])
            if (const uint32_t w = vocab.id_of[t]; w != CountVocabulary::kDropped) out[d].push_back(w);
    return out;
}

std::vector<SparseRow> sparse_counts(const TokenDocs& docs, const CountVocabulary& vocab,
                                     std::span<const uint32_t> row_of_doc, size_t num_rows) {
    MORVEL_ASSERT(row_of_doc.size() == docs.docs.size(), "one row index per document");
    // Documents grouped by row, in input order within a row.
    std::vector<size_t> start(num_rows + 1, 0);
    for (uint32_t r : row_of_doc) {
        MORVEL_ASSERT(r < num_rows, "row index out of range");
        ++start[r + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<size_t> order(row_of_doc.size()), fill(start.begin(), start.end() - 1);
    for (size_t d = 0; d < row_of_doc.size(); ++d) order[fill[row_of_doc[d]]++] = d;

    // Rows on the pool: each task counts into its own scratch and writes only its rows.
    std::vector<SparseRow> rows(num_rows);
    par::for_each_chunk(num_rows, row_chunk(num_rows), [&](size_t begin, size_t end) {
        std::vector<uint64_t> count(vocab.words.size(), 0);
        std::vector<uint32_t> touched;
        for (size_t r = begin; r < end; ++r) {
            touched.clear();
            for (size_t k = start[r]; k < start[r + 1]; ++k)
                for (uint32_t t : docs.docs[order[k]]) {
                    const uint32_t w = vocab.id_of[t];
                    if (w == CountVocabulary::kDropped) continue;
                    if (count[w]++ == 0) touched.push_back(w);
                }
            std::sort(touched.begin(), touched.end());
            rows[r].reserve(touched.size());
            for (uint32_t w : touched) {
                rows[r].emplace_back(w, static_cast<double>(count[w]));
                count[w] = 0;
            }
        }
    });
    return rows;
}

std::vector<std::pair<uint32_t, double>> resolve_anchors(const std::vector<std::string>& names,
                                                         const std::vector<std::pair<std::string, double>>& anchors,
                                                         std::string_view what) {
    std::vector<std::pair<uint32_t, double>> out;
    if (anchors.empty()) return out;
    corpus::WordMap<uint32_t> first;
    first.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) first.emplace(names[i], static_cast<uint32_t>(i));  // keeps the first
    out.reserve(anchors.size());
    for (const auto& [label, value] : anchors) {
        const auto it = first.find(std::string_view(label));
        if (it == first.end()) throw ValueError(fmt::format("anchor label {} is not {}", quote(label), what));
        // Only signs and covariances of the values orient an axis, and NaN or inf have none.
        if (!std::isfinite(value))
            throw ValueError(fmt::format("anchors must be finite (got {} for {})", fmt_real(value), quote(label)));
        out.emplace_back(it->second, value);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace morvel::scaling
