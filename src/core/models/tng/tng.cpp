/*
 * Checks settings, builds a fit's input, runs the sampler, stores its results, ranks phrases for
 * display and checks a loaded record. prepare counts every raw token and keeps the words of at
 * least min_count occurrences, ranked by count. It then walks each document once to fill both the
 * id corpus and the linked documents, and a dropped word clears the link of the next kept token.
 * run_fit turns the settings into sampler settings and a seeded generator, and store_fit moves the
 * prepared corpus and the sampler's arrays into a TngFit. After a load, loaded resets an unfitted
 * record but keeps its linked documents and phrases.
 */
#include "models/tng/tng.h"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/save.h"
#include "corpus/hash.h"

namespace morvel::topical_ngrams {

// The priors are tried in this fixed order and only the first failure is reported, so alpha_sum =
// -1 together with beta = 0 names alpha_sum.
std::optional<std::string> settings_problem(const TngSettings& s) {
    const std::pair<const char*, double> priors[] = {
        {"alpha_sum", s.alpha_sum}, {"beta", s.beta}, {"gamma", s.gamma}, {"delta1", s.delta1}, {"delta2", s.delta2}};
    for (const auto& [name, value] : priors)
        if (!checks::finite_positive(value))
            return fmt::format("{} must be a finite positive number; got {}", name, fmt_real(value));
    return std::nullopt;
}

bool mostly_sorted(const std::vector<std::vector<std::string>>& docs) {
    uint64_t eligible = 0, ordered = 0;
    for (const auto& d : docs) {
        if (d.size() < 2) continue;
        ++eligible;
        ordered += std::is_sorted(d.begin(), d.end()) ? 1 : 0;
    }
    // A strict majority: with 4 eligible documents, 2 sorted gives 4 > 4, false, and 3 gives true.
    // With no eligible document, 0 > 0 is false.
    return 2 * ordered > eligible;
}

Prepared prepare(const std::vector<std::vector<std::string>>& docs, std::vector<std::string> doc_names,
                 uint64_t min_count) {
    MORVEL_ASSERT(doc_names.size() == docs.size(), "one name per document");
    corpus::WordMap<uint64_t> counts;
    for (const auto& d : docs)
        for (const auto& tok : d) ++counts[tok];
    std::vector<std::pair<std::string_view, uint64_t>> kept;
    for (const auto& [word, n] : counts)
        if (n >= min_count) kept.emplace_back(word, n);
    // Both limits are checked against the pruned vocabulary before any id is given out, so the
    // uint32_t cast below cannot wrap.
    if (kept.size() < 2) throw ValueError("vocabulary has fewer than 2 words after min_count pruning");
    if (kept.size() > UINT32_MAX) throw ValueError("vocabulary has more words than 32-bit word ids can number");
    // Count descending, then bytes ascending, so id 0 is the most frequent word and equal counts
    // get ids in a fixed order that does not depend on the map's iteration order.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });

    Prepared p;
    corpus::Corpus& c = p.corpus;
    corpus::WordMap<uint32_t> ids;
    ids.reserve(kept.size());
    c.vocabulary.reserve(kept.size());
    for (const auto& [word, n] : kept) {
        ids.emplace(std::string(word), static_cast<uint32_t>(c.vocabulary.size()));
        c.vocabulary.emplace_back(word);
    }
    const size_t V = c.vocabulary.size();
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    // last_doc holds the last document each word was counted in, so doc_freqs rises at most once
    // per document however often the word occurs there. SIZE_MAX marks a word not yet seen.
    std::vector<size_t> last_doc(V, SIZE_MAX);
    c.documents.resize(docs.size());
    p.linked.resize(docs.size());
    bool any_pair = false;
    for (size_t d = 0; d < docs.size(); ++d) {
        // Starts false, so the first kept token of a document is unlinked.
        bool prev_kept = false;
        for (const auto& tok : docs[d]) {
            auto it = ids.find(std::string_view(tok));
            if (it == ids.end()) {
                // A dropped token breaks adjacency: for tokens "a x b" with x pruned, the linked
                // document is (a, false), (b, false).
                prev_kept = false;
                continue;
            }
            const uint32_t w = it->second;
            p.linked[d].emplace_back(w, prev_kept);
            c.documents[d].push_back(w);
            c.word_counts[w] += 1;
            if (last_doc[w] != d) {
                last_doc[w] = d;
                c.doc_freqs[w] += 1;
            }
            prev_kept = true;
        }
        // This asks only for two kept tokens in one document, not for a linked pair. "a x b" above
        // still passes.
        any_pair = any_pair || p.linked[d].size() >= 2;
    }
    if (!any_pair) throw ValueError("every document has fewer than 2 in-vocabulary tokens after pruning");
    c.doc_names = std::move(doc_names);
    // Labels are not part of the input, so each document gets one empty label.
    c.doc_labels.assign(docs.size(), std::string());
    return p;
}

SamplerResult run_fit(const TngSettings& s, const std::vector<LinkedDoc>& linked, uint64_t vocab_size, uint64_t iters,
                      const ProgressFn& progress) {
    SamplerSettings ss;
    ss.vocab_size = vocab_size;
    ss.num_topics = s.num_topics;
    ss.iters = iters;
    // The per-topic prior, e.g. alpha_sum 50 over 10 topics gives 5.
    ss.alpha = s.alpha_sum / static_cast<double>(s.num_topics);
    ss.beta = s.beta;
    ss.gamma = s.gamma;
    ss.delta1 = s.delta1;
    ss.delta2 = s.delta2;
    // The generator is built from the seed alone, so it starts in the same state for the same
    // seed.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(s.seed);
    return run_sampler(linked, ss, g, progress);
}

// Both arguments are taken by value and their arrays are moved, not copied, into the fit.
TngFit store_fit(Prepared prepared, SamplerResult result) {
    TngFit f;
    f.fitted = true;
    f.corpus = std::move(prepared.corpus);
    f.linked_docs = std::move(prepared.linked);
    TopicalNGramsModel& m = result.model;
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.topics = std::move(m.topics);
    f.bigram_flags = std::move(m.bigram_flags);
    f.doc_lengths = std::move(m.doc_lengths);
    f.phrases = std::move(result.phrases);
    f.fit_history = std::move(m.history);
    f.converged = m.converged;
    return f;
}

std::vector<std::pair<std::string, double>> top_phrases(const std::vector<Phrase>& phrases,
                                                        const std::vector<std::string>& vocabulary, uint64_t n,
                                                        std::optional<uint64_t> topic,
                                                        std::optional<uint64_t> max_len) {
    std::vector<std::pair<std::string, uint64_t>> kept;
    // total sums every phrase that passes the filters, before pooling and before the cut to n, so
    // the shares returned sum to at most 1.
    uint64_t total = 0;
    for (const Phrase& p : phrases) {
        if (topic && p.topic != *topic) continue;
        if (max_len && p.words.size() > *max_len) continue;
        std::string text;
        for (size_t i = 0; i < p.words.size(); ++i) {
            if (i > 0) text += ' ';
            text += at_checked(vocabulary, p.words[i]);
        }
        kept.emplace_back(std::move(text), p.count);
        total += p.count;
    }
    std::vector<std::pair<std::string, double>> out;
    // An empty result when nothing is counted keeps the division below away from a zero total.
    if (total == 0 || n == 0) return out;
    // Pooled by text in text order, which is also the tie order of the ranking.
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<std::string, uint64_t>> ranked;
    // After the sort, equal texts are adjacent and merge into one entry. Without a topic filter,
    // "new york" with count 3 in topic 0 and count 2 in topic 2 becomes one entry of 5.
    for (auto& [text, count] : kept) {
        if (!ranked.empty() && ranked.back().first == text)
            ranked.back().second += count;
        else
            ranked.emplace_back(std::move(text), count);
    }
    // A stable sort keeps the text order among equal counts, so ties come out text ascending.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, ranked.size()));
    out.reserve(keep);
    for (size_t i = 0; i < keep; ++i)
        out.emplace_back(std::move(ranked[i].first), static_cast<double>(ranked[i].second) / static_cast<double>(total));
    return out;
}

void TopicalNGramsState::validate() const {
    using save::invalid;
    if (settings.num_topics < 1) invalid("num_topics must be >= 1, got 0");  // the constructor's words
    if (auto problem = settings_problem(settings)) invalid(*problem);
    // An unfitted record skips every corpus and model check; loaded then drops those fields.
    if (!fit.fitted) return;
    const corpus::Corpus& c = fit.corpus;
    const size_t D = c.documents.size(), V = c.vocabulary.size();
    const uint64_t K = settings.num_topics;
    save::require_len("doc_names", c.doc_names.size(), D);
    save::require_len("doc_freqs", c.doc_freqs.size(), V);
    save::require_len("word_counts", c.word_counts.size(), V);
    for (const auto& doc : c.documents) save::require_ids_below("documents", doc, V);
    for (const auto& doc : fit.linked_docs)
        for (size_t t = 0; t < doc.size(); ++t)
            if (doc[t].first >= V)
                invalid(fmt::format("linked_docs holds {} at position {}, expected values below {}", doc[t].first, t, V));
    save::require_present("topic_word", fit.topic_word);
    // width gives the expected length of each row, so topics and bigram_flags rows can be held to
    // the length of their own document.
    auto require_rows = [](std::string_view what, const auto& rows, size_t count, auto width) {
        save::require_len(what, rows.size(), count);
        for (size_t r = 0; r < rows.size(); ++r) save::require_len(what, rows[r].size(), width(r));
    };
    // topic_word is required to be present; each other model array is checked only when present.
    require_rows("topic_word", *fit.topic_word, K, [&](size_t) { return V; });
    if (fit.doc_topic) require_rows("doc_topic", *fit.doc_topic, D, [&](size_t) { return K; });
    auto doc_len = [&](size_t d) { return c.documents[d].size(); };
    if (fit.topics) require_rows("topics", *fit.topics, D, doc_len);
    if (fit.bigram_flags) require_rows("bigram_flags", *fit.bigram_flags, D, doc_len);
    for (const Phrase& p : fit.phrases) save::require_ids_below("phrase words", p.words, V);
}

void TopicalNGramsState::loaded() {
    if (!fit.fitted) {
        // Only the linked documents and phrases survive; every other fit field returns to its
        // default.
        std::vector<LinkedDoc> linked = std::move(fit.linked_docs);
        std::vector<Phrase> phrases = std::move(fit.phrases);
        fit = TngFit{};
        fit.linked_docs = std::move(linked);
        fit.phrases = std::move(phrases);
        return;
    }
    // Labels are not in the file, so one empty label per document is restored.
    fit.corpus.doc_labels.assign(fit.corpus.documents.size(), std::string());
}

}  // namespace morvel::topical_ngrams
