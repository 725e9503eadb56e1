/*
 * Builds and checks the packed count state of a Gibbs topic model. Each word has a fixed-length
 * list of 32-bit entries, with the count in the high bits and the topic in the low topic_bits.
 * Entries are sorted descending, with zeros after the last one. Every initializer first sizes the
 * lists with prepare_lists, which also rejects counts too large to pack, then sets doc_topics,
 * then lets add_counts derive the lists and tokens_per_topic from the assignments. validate
 * recomputes everything from docs and doc_topics and reports the first disagreement;
 * count_limit_problem runs only the size check.
 */
#include "models/gibbs/topic_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <fmt/format.h>
#include <utility>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"

namespace morvel::gibbs {

uint32_t topic_mask_for(uint64_t K) {
    // With one topic the id is always 0 and needs no bits, so an entry is just its count.
    if (K <= 1) return 0;
    // A power of two needs exactly log2 K bits: K = 8 gives mask 7, which is 3 bits.
    if (std::has_single_bit(K)) return static_cast<uint32_t>(K - 1);
    // Otherwise the mask fills K's bit width: K = 10 has width 4 and mask 15, so ids 0..9 fit.
    const int width = 64 - std::countl_zero(K);  // floor(log2 K) + 1
    return static_cast<uint32_t>((uint64_t(1) << width) - 1);
}

// Starts from a symmetric alpha of alpha_sum / K per topic and beta_sum = V * beta. The lists and
// doc_topics stay empty until an initializer runs, and topic_bits is the popcount of the same
// mask.
TopicModel::TopicModel(uint64_t K, uint64_t V, double alpha_sum_, double beta_)
    : num_topics(K), num_types(V), topic_mask(topic_mask_for(K)),
      topic_bits(static_cast<uint32_t>(std::popcount(topic_mask_for(K)))),
      alpha(K, alpha_sum_ / static_cast<double>(K)), alpha_sum(alpha_sum_), beta(beta_),
      beta_sum(static_cast<double>(V) * beta_), tokens_per_topic(K, 0) {}

std::optional<std::string> TopicModel::prepare_lists(const Docs& docs, std::vector<PackedList>& lists) const {
    std::vector<uint64_t> freq(num_types, 0);
    for (const auto& d : docs)
        for (uint32_t w : d) {
            MORVEL_ASSERT(w < num_types, "token id outside the vocabulary of the count state");
            ++freq[w];
        }
    // Counts occupy the top 32 - topic_bits bits: K = 10 (4 bits) allows at most 2^28 - 1 per
    // entry, and zero topic bits allow the full 32.
    const uint64_t limit = topic_bits == 0 ? 0xFFFFFFFFull : (uint64_t(1) << (32 - topic_bits)) - 1;
    if (num_types > 0) {
        // A word's total frequency bounds every per-topic count it can reach, so checking the
        // largest frequency rules out overflow for any assignment.
        const uint64_t largest = *std::max_element(freq.begin(), freq.end());
        if (largest > limit)
            return fmt::format(
                "morvel: a word occurs {} times, but the packed (count, topic) table for num_topics={} can "
                "represent at most {} occurrences of a single word in one topic (32-bit packing). Reduce "
                "num_topics or split the corpus.",
                largest, num_topics, limit);
    }
    lists.assign(num_types, PackedList{});
    // A word can carry at most min(frequency, K) distinct topics, so each list gets that many zero
    // slots; a word that never occurs gets an empty list. Only the out-parameter is written, never
    // the model.
    for (uint64_t w = 0; w < num_types; ++w) lists[w].assign(std::min<uint64_t>(freq[w], num_topics), 0);
    return std::nullopt;
}

namespace {

// Apply the assignments of every token to the counts. Word by word, the topic counts go into the
// word's empty slots in descending packed order: exactly the list that token-by-token increments
// build (a word has at most min(frequency, K) distinct topics, so no slot is ever appended), at a
// cost linear in the tokens and in V * K instead of in tokens times list length. The counts are
// gathered densely for a block of words per pass over the tokens, so that the table stays within
// two megabytes whatever V and K are.
void add_counts(TopicModel& m, const Docs& docs) {
    // V comes from the lists, which prepare_lists sized to num_types.
    const uint64_t K = m.num_topics, V = m.type_topic_counts.size();
    for (const auto& z : m.doc_topics)
        for (uint32_t k : z) {
            // Stops an out-of-range topic before it indexes tokens_per_topic or a count row.
            MORVEL_ASSERT(k < K, "topic id outside the count state");
            m.tokens_per_topic[k] += 1;
        }
    // Words per block keep the table at 2^19 counters of 4 bytes. For example, K = 100 gives 5242
    // words per block, and K above 2^19 still gets one word per block.
    const uint64_t block = std::max<uint64_t>(1, std::min<uint64_t>(V, (uint64_t(1) << 19) / K));
    std::vector<uint32_t> count(block * K, 0);
    for (uint64_t b = 0; b < V; b += block) {
        const uint64_t n = std::min(block, V - b);
        for (size_t d = 0; d < docs.size(); ++d) {
            const auto& doc = docs[d];
            const auto& z = m.doc_topics[d];
            // doc[i] - b wraps to a huge unsigned value for words below b, so one comparison keeps
            // exactly the words in [b, b + n).
            for (size_t i = 0; i < doc.size(); ++i)
                if (doc[i] - b < n) ++count[(doc[i] - b) * K + z[i]];
        }
        for (uint64_t w = 0; w < n; ++w) {
            // Each row is packed into the list's leading slots and zeroed in the same pass,
            // leaving count clean for the next block.
            uint32_t* row = &count[w * K];
            PackedList& list = m.type_topic_counts[b + w];
            size_t used = 0;
            for (uint64_t k = 0; k < K; ++k)
                if (row[k] != 0) {
                    list[used++] = (row[k] << m.topic_bits) | static_cast<uint32_t>(k);
                    row[k] = 0;
                }
            // Descending packed order puts higher counts first and, among equal counts, higher
            // topic ids first; the unused trailing slots stay zero.
            std::sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(used), std::greater<uint32_t>());
        }
    }
}

}  // namespace

void TopicModel::initialize(const Docs& docs, rng::Pcg64Mcg& g) {
    std::vector<PackedList> lists;
    // The size check runs before any draw, and the model is changed only after it passes.
    if (auto err = prepare_lists(docs, lists)) panic(*err);
    std::vector<std::vector<uint32_t>> z(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        z[d].resize(docs[d].size());
        // One uniform topic per token. Lists and assignments are moved in together, then
        // add_counts fills both count tables from them.
        for (auto& t : z[d]) t = static_cast<uint32_t>(g.index(num_topics));
    }
    type_topic_counts = std::move(lists);
    doc_topics = std::move(z);
    add_counts(*this, docs);
}

void TopicModel::initialize_spectral(const Docs& docs, std::span<const double> est, rng::Pcg64Mcg& g) {
    const uint64_t K = num_topics, V = num_types;
    // est is topic-major (est[k * V + w]) and is turned below into per-word cumulative rows.
    MORVEL_ASSERT(est.size() == K * V, "spectral estimate has the wrong shape");
    std::vector<PackedList> lists;
    if (auto err = prepare_lists(docs, lists)) panic(*err);
    // Cumulative clamped weights per word over the topics (word-major for locality).
    std::vector<double> cum(K * V);
    for (uint64_t w = 0; w < V; ++w) {
        double c = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            // Negative estimates clamp to zero, so those topics get no width in the cumulative
            // row.
            c += std::max(est[k * V + w], 0.0);
            cum[w * K + k] = c;
        }
    }
    std::vector<std::vector<uint32_t>> z(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        z[d].resize(docs[d].size());
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const double* c = &cum[uint64_t(docs[d][i]) * K];
            const double total = c[K - 1];
            uint32_t k;
            // A word with no positive weight, or with a NaN total, falls back to a uniform topic.
            if (!(total > 0.0)) {
                k = static_cast<uint32_t>(g.index(K));
            } else {
                // For example, weights 0.2, -0.5 and 0.3 give cum 0.2, 0.2, 0.5. Then x = 0.3
                // passes j = 0 and j = 1 and lands on topic 2, and the clamped topic 1 can never
                // be chosen.
                const double x = total * g.uniform();
                // The last topic is the default, so an x at or above c[K - 2] still yields a valid
                // topic.
                k = static_cast<uint32_t>(K - 1);
                for (uint64_t j = 0; j + 1 < K; ++j)
                    if (x < c[j]) {
                        k = static_cast<uint32_t>(j);
                        break;
                    }
            }
            z[d][i] = k;
        }
    }
    type_topic_counts = std::move(lists);
    doc_topics = std::move(z);
    add_counts(*this, docs);
}

std::optional<std::string> TopicModel::initialize_from_assignments(const Docs& docs,
                                                                   std::vector<std::vector<uint32_t>> topics) {
    // All shape and range checks run before any state changes, so every error return leaves the
    // model as it was.
    if (topics.size() != docs.size())
        return fmt::format("doc_topics has {} documents but the corpus has {}", topics.size(), docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        if (docs[d].size() != topics[d].size())
            return fmt::format("document {} has {} tokens but {} topic assignments", d, docs[d].size(),
                               topics[d].size());
        for (uint32_t k : topics[d])
            if (k >= num_topics)
                return fmt::format("document {} has topic id {} but the model has only {} topics", d, k,
                                   num_topics);
    }
    std::vector<PackedList> lists;
    // The count-limit message is returned to the caller here, where initialize panics instead.
    if (auto err = prepare_lists(docs, lists)) return err;
    type_topic_counts = std::move(lists);
    // The caller's assignments are moved in as the new doc_topics.
    doc_topics = std::move(topics);
    add_counts(*this, docs);
    return std::nullopt;
}

std::vector<std::vector<double>> TopicModel::topic_word() const {
    // Dense K x V result: each cell starts at beta / (n_k + beta_sum), and nonzero list entries
    // overwrite their own cells.
    std::vector<std::vector<double>> phi(num_topics);
    std::vector<double> denom(num_topics);
    for (uint64_t k = 0; k < num_topics; ++k) {
        denom[k] = static_cast<double>(tokens_per_topic[k]) + beta_sum;
        phi[k].assign(num_types, beta / denom[k]);
    }
    for (uint64_t w = 0; w < type_topic_counts.size(); ++w)
        for (uint32_t e : type_topic_counts[w]) {
            if (e == 0) break;
            const uint32_t k = e & topic_mask;
            phi[k][w] = (static_cast<double>(e >> topic_bits) + beta) / denom[k];
        }
    return phi;
}

std::optional<std::string> TopicModel::validate(const Docs& docs) const {
    const uint64_t K = num_topics, V = num_types;
    // The 2^31 bound keeps topic_mask_for's mask within 32 bits (K = 2^31 gives 2^31 - 1).
    if (K == 0 || K > (uint64_t(1) << 31)) return fmt::format("num_topics {} is out of range", K);
    if (topic_mask != topic_mask_for(K) || topic_bits != static_cast<uint32_t>(std::popcount(topic_mask)))
        return fmt::format("topic_mask {} / topic_bits {} do not match num_topics {}", topic_mask, topic_bits, K);
    if (alpha.size() != K) return fmt::format("alpha has {} entries, expected {}", alpha.size(), K);
    // The samplers divide by and draw from these; only priors a model could be built with pass.
    for (uint64_t k = 0; k < K; ++k)
        if (!checks::finite_positive(alpha[k]))
            return fmt::format("alpha[{}] is {}, expected a finite value > 0", k, fmt_real(alpha[k]));
    // The three scalar priors are checked by name in one loop.
    for (const auto& [name, v] : {std::pair{"alpha_sum", alpha_sum}, {"beta", beta}, {"beta_sum", beta_sum}})
        if (!checks::finite_positive(v)) return fmt::format("{} is {}, expected a finite value > 0", name, fmt_real(v));
    if (tokens_per_topic.size() != K)
        return fmt::format("tokens_per_topic has {} entries, expected {}", tokens_per_topic.size(), K);
    if (type_topic_counts.size() != V)
        return fmt::format("type_topic_counts has {} lists, expected {}", type_topic_counts.size(), V);
    if (doc_topics.size() != docs.size())
        return fmt::format("doc_topics has {} documents but the corpus has {}", doc_topics.size(), docs.size());
    // Recount the assignments per word and topic, sparsely per word via the lists themselves.
    std::vector<uint64_t> totals(K, 0);
    // totals and freq come from one pass that also range-checks word and topic ids. The later
    // indexing by word and topic relies on that check.
    std::vector<uint64_t> freq(V, 0);
    for (size_t d = 0; d < docs.size(); ++d) {
        if (docs[d].size() != doc_topics[d].size())
            return fmt::format("document {} has {} tokens but {} topic assignments", d, docs[d].size(),
                               doc_topics[d].size());
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i], k = doc_topics[d][i];
            if (w >= V) return fmt::format("document {} has word id {} but the vocabulary has {} words", d, w, V);
            if (k >= K)
                return fmt::format("document {} has topic id {} but the model has only {} topics", d, k, K);
            ++totals[k];
            ++freq[w];
        }
    }
    for (uint64_t k = 0; k < K; ++k)
        if (totals[k] != tokens_per_topic[k])
            return fmt::format("tokens_per_topic[{}] is {} but {} tokens have that topic", k, tokens_per_topic[k],
                               totals[k]);
    // Word lists: strictly descending non-zero entries, then zeros; topics below K; the sum of the
    // counts equals the word's frequency. Exact per-topic agreement is checked below.
    for (uint64_t w = 0; w < V; ++w) {
        const auto& l = type_topic_counts[w];
        uint64_t sum = 0;
        bool empty_seen = false;
        for (size_t i = 0; i < l.size(); ++i) {
            const uint32_t e = l[i];
            if (e == 0) {
                empty_seen = true;
                continue;
            }
            // Once a zero slot has been seen, every later slot must also be zero.
            if (empty_seen) return fmt::format("word {} has a count after an empty slot", w);
            if ((e & topic_mask) >= K) return fmt::format("word {} has topic id {} >= {}", w, e & topic_mask, K);
            if ((e >> topic_bits) == 0) return fmt::format("word {} has an entry with count 0", w);
            // Strictly descending packed values rule out equal entries. Because each entry must
            // match its topic's recount below, the same topic cannot be listed twice.
            if (i > 0 && l[i - 1] <= e) return fmt::format("word {} has entries out of order", w);
            sum += e >> topic_bits;
        }
        // With no topic listed twice, matching sums plus exact per-topic counts mean every topic
        // the word's tokens use appears in its list.
        if (sum != freq[w]) return fmt::format("word {} has counts summing to {} but occurs {} times", w, sum, freq[w]);
    }
    // Per (word, topic): recount with one dense K-row per word, visiting tokens grouped by word.
    {
        // Counting sort of the assignments by word: start holds prefix sums of freq, and fill is
        // each word's write cursor.
        std::vector<uint64_t> start(V + 1, 0);
        for (uint64_t w = 0; w < V; ++w) start[w + 1] = start[w] + freq[w];
        std::vector<uint32_t> topics_by_word(start[V]);
        std::vector<uint64_t> fill(start.begin(), start.end() - 1);
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t i = 0; i < docs[d].size(); ++i) topics_by_word[fill[docs[d][i]]++] = doc_topics[d][i];
        std::vector<uint64_t> dense(K, 0);
        for (uint64_t w = 0; w < V; ++w) {
            for (uint64_t j = start[w]; j < start[w + 1]; ++j) ++dense[topics_by_word[j]];
            for (uint32_t e : type_topic_counts[w]) {
                if (e == 0) break;
                // Entry topics are below K by the list check above, so this index is in range.
                if (dense[e & topic_mask] != (e >> topic_bits))
                    return fmt::format("word {} topic {} has count {} but {} tokens are assigned", w,
                                       e & topic_mask, e >> topic_bits, dense[e & topic_mask]);
            }
            // Only the topics of this word's tokens were set, so only they are cleared.
            for (uint64_t j = start[w]; j < start[w + 1]; ++j) dense[topics_by_word[j]] = 0;
        }
    }
    return std::nullopt;
}

std::optional<std::string> TopicModel::count_limit_problem(const Docs& docs) const {
    std::vector<PackedList> lists;
    // Runs only the frequency check, into lists that are then discarded; nullopt means every word
    // fits.
    return prepare_lists(docs, lists);
}

}  // namespace morvel::gibbs
