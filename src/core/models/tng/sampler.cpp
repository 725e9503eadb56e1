#include "models/tng/sampler.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "base/arrays.h"
#include "base/memory.h"
#include "base/error.h"
#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::topical_ngrams {

namespace {

using arrays::cells;
using simd::store2;
using simd::v2d;

inline v2d load2(const double* p) { return simd::load2(p); }
// The counts never exceed the token count, which is below 2^31.
inline v2d load2(const uint32_t* p) { return simd::load2_below_2_31(p); }

// Relative error of the shortcut's weights against the defined ones, in units of 2^-53: a weight
// as defined rounds three times, the shortcut's four times (the reciprocal and three products).
constexpr unsigned kApproxUlps = 8;

inline bool in_settle_range(double x) { return x >= 0x1p-100 && x <= 0x1p100; }

// The whole chain: tokens flattened in document order, the counts word-major so that one token
// reads contiguous rows of K.
class Chain {
public:
    Chain(const std::vector<LinkedDoc>& docs, const SamplerSettings& s)
        : K_(s.num_topics), V_(s.vocab_size), s_(s), vbeta_(static_cast<double>(V_) * s.beta),
          vgamma_(static_cast<double>(V_) * s.gamma), beta2_(simd::splat(s.beta)),
          gamma2_(simd::splat(s.gamma)), vgamma2_(simd::splat(vgamma_)) {
        start_.reserve(docs.size() + 1);
        start_.push_back(0);
        uint64_t n = 0;
        for (const auto& d : docs) {
            n += d.size();
            start_.push_back(n);
        }
        // Every count is at most the number of tokens, which keeps them in the range the vector
        // loads convert exactly.
        if (n > INT32_MAX) throw ValueError("too many tokens for the sampler's 32-bit counts");
        word_.resize(n);
        linked_.resize(n);
        bigram_.assign(n, 0);
        z_.assign(n, 0);
        x_.assign(n, 0);
        // The bigram index, in order of first occurrence; looked up here once, not per sweep.
        std::unordered_map<uint64_t, uint32_t> index;
        size_t i = 0;
        for (const auto& d : docs) {
            for (size_t t = 0; t < d.size(); ++t, ++i) {
                MORVEL_ASSERT(d[t].first < V_, "word id outside the vocabulary");
                word_[i] = d[t].first;
                linked_[i] = t > 0 && d[t].second;
                if (!linked_[i]) continue;
                const uint64_t key = (uint64_t{d[t - 1].first} << 32) | d[t].first;
                auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(index.size()));
                bigram_[i] = it->second;
            }
        }
        B_ = index.size();
        ndk_.assign(cells(docs.size(), K_), 0);
        nwk_.assign(cells(V_, K_), 0);
        nk_.assign(K_, 0);
        mbk_.assign(cells(B_, K_), 0);
        mvk_.assign(cells(V_, K_), 0);
        cvxk_.assign(cells(cells(V_, 2), K_), 0);
        den0_.assign(K_, vbeta_);
        weights_.resize(2 * K_);
        a_.resize(K_);
        // The shortcut's reciprocals: of n_k + V beta per topic, and of m + V gamma for every count
        // m a (previous word, topic) cell can reach, at most the tokens following that word.
        settle_ = in_settle_range(s.alpha) && in_settle_range(s.beta) && in_settle_range(s.gamma) &&
                  in_settle_range(s.delta1) && in_settle_range(s.delta2);
        if (settle_) {
            inv0_.assign(K_, 1.0 / vbeta_);
            std::vector<uint32_t> follows(V_, 0);
            uint32_t most = 0;
            for (size_t j = 0; j < n; ++j)
                if (linked_[j]) most = std::max(most, ++follows[word_[j - 1]]);
            rmv_.resize(size_t{most} + 1);
            for (size_t m = 0; m <= most; ++m) rmv_[m] = 1.0 / (static_cast<double>(m) + vgamma_);
        }
    }

    void initialize(rng::ChaCha8& g) {
        for (size_t d = 0; d + 1 < start_.size(); ++d) {
            for (uint64_t i = start_[d]; i < start_[d + 1]; ++i) {
                const auto z = static_cast<uint32_t>(rng::uniform_index(g, K_));
                const uint8_t x = linked_[i] ? static_cast<uint8_t>(g.next_u32() >> 31) : 0;
                z_[i] = z;
                x_[i] = x;
                ++ndk_[d * K_ + z];
                if (i > start_[d]) ++c(word_[i - 1], x)[z_[i - 1]];
                add_emission(i, z);
                ones_ += x;
            }
        }
    }

    // One sweep; false when the progress hook asked to stop within it.
    bool sweep(rng::ChaCha8& g, const ProgressFn& progress) {
        for (size_t d = 0; d + 1 < start_.size(); ++d) {
            const uint64_t begin = start_[d], end = start_[d + 1];
            for (uint64_t k = 0; k < K_; ++k) set_a(d, k);
            for (uint64_t i = begin; i < end; ++i) {
                if (i + 1 < end) prefetch(i + 1, end);
                if (linked_[i])
                    resample_linked(d, i, end, g);
                else
                    resample_unlinked(d, i, end, g);
            }
            if (!progress.keep_going((end - begin + 1) * K_)) return false;
        }
        return true;
    }

    uint64_t ones() const { return ones_; }

    TopicalNGramsModel estimates(const std::vector<LinkedDoc>& docs) const {
        TopicalNGramsModel m;
        m.num_topics = K_;
        m.vocab_size = V_;
        m.alpha = s_.alpha;
        m.topic_word.assign(K_, std::vector<double>(V_));
        for (uint64_t k = 0; k < K_; ++k)
            for (uint64_t w = 0; w < V_; ++w)
                m.topic_word[k][w] = (static_cast<double>(nwk_[w * K_ + k]) + s_.beta) / den0_[k];
        const size_t D = docs.size();
        m.doc_topic.assign(D, std::vector<double>(K_));
        m.topics.resize(D);
        m.bigram_flags.resize(D);
        m.doc_lengths.resize(D);
        const double kalpha = static_cast<double>(K_) * s_.alpha;
        for (size_t d = 0; d < D; ++d) {
            const uint64_t n = start_[d + 1] - start_[d];
            m.doc_lengths[d] = n;
            auto& row = m.doc_topic[d];
            for (uint64_t k = 0; k < K_; ++k)
                row[k] = n == 0 ? 1.0 / static_cast<double>(K_)
                                : (static_cast<double>(ndk_[d * K_ + k]) + s_.alpha) / (static_cast<double>(n) + kalpha);
            m.topics[d].assign(z_.begin() + start_[d], z_.begin() + start_[d + 1]);
            m.bigram_flags[d].assign(x_.begin() + start_[d], x_.begin() + start_[d + 1]);
        }
        return m;
    }

private:
    // The document's n_dk + alpha as the weights use it, kept in step with its counts.
    void set_a(size_t d, uint64_t k) { a_[k] = static_cast<double>(ndk_[d * K_ + k]) + s_.alpha; }

    uint32_t* c(uint32_t v, uint8_t x) { return cvxk_.data() + (size_t{v} * 2 + x) * K_; }

    void add_emission(uint64_t i, uint32_t z) {
        if (x_[i] == 0) {
            ++nwk_[size_t{word_[i]} * K_ + z];
            ++nk_[z];
            den0_[z] = static_cast<double>(nk_[z]) + vbeta_;
            if (settle_) inv0_[z] = 1.0 / den0_[z];
        } else {
            ++mbk_[size_t{bigram_[i]} * K_ + z];
            ++mvk_[size_t{word_[i - 1]} * K_ + z];
        }
    }
    void remove_emission(uint64_t i, uint32_t z) {
        if (x_[i] == 0) {
            --nwk_[size_t{word_[i]} * K_ + z];
            --nk_[z];
            den0_[z] = static_cast<double>(nk_[z]) + vbeta_;
            if (settle_) inv0_[z] = 1.0 / den0_[z];
        } else {
            --mbk_[size_t{bigram_[i]} * K_ + z];
            --mvk_[size_t{word_[i - 1]} * K_ + z];
        }
    }

    // The rows token i (of a document ending at `end`) reads, fetched while the token before it is
    // sampled: the tables are far larger than the caches and a token's rows are random.
    void prefetch(uint64_t i, uint64_t end) const {
        arrays::prefetch_row(nwk_.data() + size_t{word_[i]} * K_, K_);
        if (linked_[i]) {
            arrays::prefetch_row(mbk_.data() + size_t{bigram_[i]} * K_, K_);
            arrays::prefetch_row(mvk_.data() + size_t{word_[i - 1]} * K_, K_);
        }
        if (i + 1 < end) arrays::prefetch_line(cvxk_.data() + (size_t{word_[i]} * 2 + x_[i + 1]) * K_ + z_[i]);
    }

    // The first token of a document or one after a dropped word: indicator 0, K candidates.
    void resample_unlinked(size_t d, uint64_t i, uint64_t end, rng::ChaCha8& g) {
        const uint32_t w = word_[i], z_old = z_[i];
        uint32_t* ndk = ndk_.data() + d * K_;
        const double* adk = a_.data();
        const bool has_next = i + 1 < end;
        --ndk[z_old];
        set_a(d, z_old);
        remove_emission(i, z_old);
        if (has_next) --c(w, x_[i + 1])[z_old];

        const uint32_t* nw = nwk_.data() + size_t{w} * K_;
        const std::span<double> p(weights_.data(), K_);
        const double u = rng::uniform_real(g);
        size_t z = K_;
        if (settle_) {
            const double* inv0 = inv0_.data();
            v2d sum = simd::splat(0.0);
            uint64_t k = 0;
            for (; k + 2 <= K_; k += 2) {
                const v2d q = load2(adk + k) * ((load2(nw + k) + beta2_) * load2(inv0 + k));
                store2(&p[k], q);
                sum += q;
            }
            for (; k < K_; ++k) {
                p[k] = adk[k] * ((static_cast<double>(nw[k]) + s_.beta) * inv0[k]);
                sum[0] += p[k];
            }
            z = rng::settle_strict_walk(p, simd::lane_sum(sum), u, kApproxUlps);
        }
        if (z == K_) {  // the weights as defined, summed in topic order, and the walk itself
            double total = 0.0;
            uint64_t k = 0;
            // Two topics per register, each lane computing what the scalar tail does.
            for (; k + 2 <= K_; k += 2) {
                const v2d pk = load2(adk + k) * (load2(nw + k) + beta2_) / load2(den0_.data() + k);
                store2(&p[k], pk);
                total += pk[0];
                total += pk[1];
            }
            for (; k < K_; ++k) {
                p[k] = adk[k] * (static_cast<double>(nw[k]) + s_.beta) / den0_[k];
                total += p[k];
            }
            z = rng::walk_weights_strict(p, u * total);
        }

        z_[i] = static_cast<uint32_t>(z);
        ++ndk[z];
        set_a(d, z);
        add_emission(i, static_cast<uint32_t>(z));
        if (has_next) ++c(w, x_[i + 1])[z];
    }

    // A token whose predecessor was kept: 2K candidates (topic, indicator), topic-major.
    void resample_linked(size_t d, uint64_t i, uint64_t end, rng::ChaCha8& g) {
        const uint32_t w = word_[i], v = word_[i - 1], z_old = z_[i], z_prev = z_[i - 1];
        const uint8_t x_old = x_[i];
        uint32_t* ndk = ndk_.data() + d * K_;
        const double* adk = a_.data();
        const bool has_next = i + 1 < end;
        --ndk[z_old];
        set_a(d, z_old);
        --c(v, x_old)[z_prev];
        if (has_next) --c(w, x_[i + 1])[z_old];
        remove_emission(i, z_old);
        ones_ -= x_old;

        const double s0 = static_cast<double>(c(v, 0)[z_prev]) + s_.delta1;
        const double s1 = static_cast<double>(c(v, 1)[z_prev]) + s_.delta2;
        const uint32_t* nw = nwk_.data() + size_t{w} * K_;
        const uint32_t* mb = mbk_.data() + size_t{bigram_[i]} * K_;
        const uint32_t* mv = mvk_.data() + size_t{v} * K_;
        const std::span<double> p(weights_);
        const double u = rng::uniform_real(g);
        size_t choice = 2 * K_;
        const v2d s0v = simd::splat(s0), s1v = simd::splat(s1);
        if (settle_) {
            const double* inv0 = inv0_.data();
            const double* rmv = rmv_.data();
            v2d sum = simd::splat(0.0);
            uint64_t k = 0;
            for (; k + 2 <= K_; k += 2) {
                const v2d a = load2(adk + k);
                const v2d q0 = (a * s0v) * ((load2(nw + k) + beta2_) * load2(inv0 + k));
                const v2d q1 = (a * s1v) * ((load2(mb + k) + gamma2_) * v2d{rmv[mv[k]], rmv[mv[k + 1]]});
                store2(&p[2 * k], __builtin_shufflevector(q0, q1, 0, 2));
                store2(&p[2 * k + 2], __builtin_shufflevector(q0, q1, 1, 3));
                sum += q0 + q1;
            }
            for (; k < K_; ++k) {
                const double a = adk[k];
                p[2 * k] = (a * s0) * ((static_cast<double>(nw[k]) + s_.beta) * inv0[k]);
                p[2 * k + 1] = (a * s1) * ((static_cast<double>(mb[k]) + s_.gamma) * rmv[mv[k]]);
                sum[0] += p[2 * k] + p[2 * k + 1];
            }
            choice = rng::settle_strict_walk(p, simd::lane_sum(sum), u, kApproxUlps);
        }
        if (choice == 2 * K_) {  // the weights as defined, summed topic by topic, and the walk itself
            double total = 0.0;
            uint64_t k = 0;
            for (; k + 2 <= K_; k += 2) {
                const v2d a = load2(adk + k);
                const v2d p0 = a * (load2(nw + k) + beta2_) / load2(den0_.data() + k) * s0v;
                const v2d p1 = a * (load2(mb + k) + gamma2_) / (load2(mv + k) + vgamma2_) * s1v;
                store2(&p[2 * k], __builtin_shufflevector(p0, p1, 0, 2));
                store2(&p[2 * k + 2], __builtin_shufflevector(p0, p1, 1, 3));
                const v2d pair = p0 + p1;
                total += pair[0];
                total += pair[1];
            }
            for (; k < K_; ++k) {
                const double a = adk[k];
                p[2 * k] = a * (static_cast<double>(nw[k]) + s_.beta) / den0_[k] * s0;
                p[2 * k + 1] = a * (static_cast<double>(mb[k]) + s_.gamma) / (static_cast<double>(mv[k]) + vgamma_) * s1;
                total += p[2 * k] + p[2 * k + 1];
            }
            choice = rng::walk_weights_strict(p, u * total);
        }
        const auto z = static_cast<uint32_t>(choice / 2);
        const auto x = static_cast<uint8_t>(choice % 2);

        z_[i] = z;
        x_[i] = x;
        ++ndk[z];
        set_a(d, z);
        ++c(v, x)[z_prev];
        if (has_next) ++c(w, x_[i + 1])[z];
        add_emission(i, z);
        ones_ += x;
    }

    const uint64_t K_, V_;
    const SamplerSettings s_;
    const double vbeta_, vgamma_;
    const v2d beta2_, gamma2_, vgamma2_;
    uint64_t B_ = 0;
    uint64_t ones_ = 0;  // tokens whose indicator is 1
    std::vector<uint64_t> start_;   // D + 1 token offsets
    std::vector<uint32_t> word_;
    std::vector<uint8_t> linked_;
    std::vector<uint32_t> bigram_;  // bigram index of each linked token
    std::vector<uint32_t> z_;
    std::vector<uint8_t> x_;
    // Word and bigram rows are read at random, so those tables sit on huge pages where possible.
    using Table = std::vector<uint32_t, arrays::RandomAccessAllocator<uint32_t>>;
    std::vector<uint32_t> ndk_, nk_;
    Table nwk_, mbk_, mvk_, cvxk_;
    std::vector<double> den0_;     // n_k + V beta, kept in step with n_k
    std::vector<double> weights_;  // 2K
    std::vector<double> a_;        // K: n_dk + alpha of the document being swept
    // The draw is settled from weights with the divisions replaced by cached reciprocals, each within
    // kApproxUlps units of 2^-53 of the weight as defined; a draw they leave open (about one in
    // 10^12) forms the weights as defined and walks them, so every draw is the defined one. Priors
    // within [2^-100, 2^100] keep every product of the shortcut far from underflow and overflow.
    bool settle_ = false;
    std::vector<double> inv0_;  // 1 / den0_, kept in step with it
    std::vector<double> rmv_;   // 1 / (m + V gamma) by count m
};

}  // namespace

SamplerResult run_sampler(const std::vector<LinkedDoc>& docs, const SamplerSettings& s, rng::ChaCha8& g,
                          const ProgressFn& progress) {
    MORVEL_ASSERT(s.num_topics >= 1, "the sampler needs at least one topic");
    Chain chain(docs, s);
    chain.initialize(g);
    std::vector<std::pair<uint64_t, double>> history;
    history.reserve(static_cast<size_t>(std::min<uint64_t>(s.iters, uint64_t{1} << 20)));
    for (uint64_t sweep = 1; sweep <= s.iters; ++sweep) {
        if (!chain.sweep(g, progress)) break;
        history.emplace_back(sweep, static_cast<double>(chain.ones()));
        if (!(progress.is_set() ? progress.bare(sweep, s.iters) : progress.keep_going_now())) break;
    }
    SamplerResult out;
    out.model = chain.estimates(docs);
    out.model.history = std::move(history);
    out.phrases = extract_phrases(docs, out.model.topics, out.model.bigram_flags);
    return out;
}

std::vector<Phrase> extract_phrases(const std::vector<LinkedDoc>& docs, const std::vector<std::vector<uint64_t>>& topics,
                                    const std::vector<std::vector<uint8_t>>& bigram_flags) {
    MORVEL_ASSERT(topics.size() == docs.size() && bigram_flags.size() == docs.size(),
                  "phrase extraction needs one topic and flag row per document");
    // Every occurrence as a place in the documents; sorting them by (words, topic) brings equal
    // phrases together without building a key per occurrence.
    struct Occurrence {
        size_t doc, begin, end;
        uint64_t topic;
    };
    std::vector<Occurrence> occ;
    for (size_t d = 0; d < docs.size(); ++d) {
        const size_t n = docs[d].size();
        MORVEL_ASSERT(topics[d].size() == n && bigram_flags[d].size() == n, "phrase rows differ from the document");
        const auto& flags = bigram_flags[d];
        size_t i = 0;
        while (i + 1 < n) {
            size_t j = i + 1;
            while (j < n && flags[j] != 0) ++j;
            if (j > i + 1) occ.push_back(Occurrence{d, i, j, topics[d][j - 1]});
            i = j > i + 1 ? j : i + 1;
        }
    }
    auto words_less = [&](const Occurrence& a, const Occurrence& b) {
        return std::lexicographical_compare(docs[a.doc].begin() + a.begin, docs[a.doc].begin() + a.end,
                                            docs[b.doc].begin() + b.begin, docs[b.doc].begin() + b.end,
                                            [](const LinkedToken& x, const LinkedToken& y) { return x.first < y.first; });
    };
    std::sort(occ.begin(), occ.end(), [&](const Occurrence& a, const Occurrence& b) {
        if (words_less(a, b)) return true;
        if (words_less(b, a)) return false;
        return a.topic < b.topic;
    });
    std::vector<Phrase> out;
    for (size_t i = 0; i < occ.size();) {
        size_t j = i + 1;
        while (j < occ.size() && occ[j].topic == occ[i].topic && !words_less(occ[i], occ[j])) ++j;
        Phrase p;
        p.words.reserve(occ[i].end - occ[i].begin);
        for (size_t t = occ[i].begin; t < occ[i].end; ++t) p.words.push_back(docs[occ[i].doc][t].first);
        p.topic = occ[i].topic;
        p.count = j - i;
        out.push_back(std::move(p));
        i = j;
    }
    // Already in (words, topic) order, so a stable sort by count leaves the full order.
    std::stable_sort(out.begin(), out.end(), [](const Phrase& a, const Phrase& b) { return a.count > b.count; });
    return out;
}

}  // namespace morvel::topical_ngrams
