/*
 * Runs the keyword topic model's Gibbs sampler over weighted counts. A token's assignment is a
 * slot 2k + s: s = 1 places it in topic k's keyword distribution, s = 0 in its regular one, and
 * every count grows by the word's weight instead of 1. init_state checks inputs, builds each
 * word's keyword slots and weights, and assigns tokens at random. run_sweep then resamples every
 * token through resample_token_inner, either in one pass or in worker ranges against private count
 * copies that parallel_sweep_keyatm merges. nkw (topic-major) and nkw_t (word-major) hold the same
 * counts; sweeps change only nkw_t, and both paths rebuild one from the other afterwards.
 */
#include "models/keyatm/state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/parallel.h"
#include "base/weighted_draw.h"
#include "math/simd.h"
#include "models/gibbs/batched.h"

namespace morvel::keyatm {

// Each weighting has two accepted spellings except none; any other text gives nothing, leaving the
// error to the caller.
std::optional<Weighting> parse_weighting(std::string_view text) {
    if (text == "information-theory" || text == "info") return Weighting::InformationTheory;
    if (text == "inv-freq" || text == "inverse-frequency") return Weighting::InvFreq;
    if (text == "none") return Weighting::None;
    return std::nullopt;
}

namespace {

void require_positive(const char* name, double v) {
    if (!checks::finite_positive(v)) panic(fmt::format("{} must be finite and positive (got {})", name, fmt_real(v)));
}

// Preconditions in their documented order; then K_kw.
uint64_t check_inputs(double beta, double beta_keyword, double gamma1, double gamma2, const Docs& docs, uint64_t V,
                      uint64_t K, const IdLists& keywords) {
    if (K == 0) panic("num_topics must be at least 1");
    if (docs.empty()) panic("docs must be non-empty");
    if (keywords.size() != K) panic("keywords length must equal num_topics");
    require_positive("beta", beta);
    require_positive("beta_key", beta_keyword);
    require_positive("gamma1", gamma1);
    require_positive("gamma2", gamma2);
    // Keyword topics must form a prefix: after the first empty list, any non-empty one panics, so
    // lists {3, 5}, {}, {7} fail at topic 2. K_kw counts the non-empty lists.
    bool seen_empty = false;
    uint64_t K_kw = 0;
    std::vector<uint32_t> sorted;
    for (uint64_t k = 0; k < K; ++k) {
        const auto& list = keywords[k];
        if (list.empty()) {
            seen_empty = true;
            continue;
        }
        if (seen_empty)
            panic(fmt::format("keyword topics must be the first topics: topic {} has keywords but an earlier topic's "
                              "keyword list is empty",
                              k));
        // Duplicates are found on a sorted copy so the list itself keeps its given order, which
        // the positions in nkw_key follow.
        sorted.assign(list.begin(), list.end());
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 1; i < sorted.size(); ++i)
            if (sorted[i] == sorted[i - 1])
                panic(fmt::format("topic {} lists keyword id {} more than once", k, sorted[i]));
        for (uint32_t w : list)
            if (w >= V) panic(fmt::format("keyword id {} in topic {} is out of range (num_types = {})", w, k, V));
        ++K_kw;
    }
    for (size_t d = 0; d < docs.size(); ++d)
        for (uint32_t w : docs[d])
            if (w >= V) panic(fmt::format("document {} has word id {} out of range (num_types = {})", d, w, V));
    return K_kw;
}

KeywordSlots make_slots(const IdLists& keywords, uint64_t V) {
    KeywordSlots s;
    // Compressed per-word slot lists: each count goes one index ahead, and the prefix sum turns
    // counts into starts, so word w's slots run from offsets[w] to offsets[w + 1]. Example: V = 5,
    // topic 0 = {4, 2}, topic 1 = {2} gives offsets [0, 0, 0, 2, 2, 3]; word 2 gets (topic 0,
    // position 1), then (topic 1, position 0).
    s.offsets.assign(V + 1, 0);
    for (const auto& list : keywords)
        for (uint32_t w : list) ++s.offsets[w + 1];
    for (uint64_t w = 0; w < V; ++w) s.offsets[w + 1] += s.offsets[w];
    s.topic.resize(s.offsets[V]);
    s.position.resize(s.offsets[V]);
    // Each word's fill cursor, starting at its first slot.
    std::vector<uint64_t> next(s.offsets.begin(), s.offsets.end() - 1);
    for (size_t k = 0; k < keywords.size(); ++k)  // topics ascending, so every word's list is too
        for (size_t j = 0; j < keywords[k].size(); ++j) {
            const uint64_t at = next[keywords[k][j]]++;
            s.topic[at] = static_cast<uint32_t>(k);
            s.position[at] = static_cast<uint32_t>(j);
        }
    return s;
}

std::vector<double> token_weights(const Docs& docs, uint64_t V, Weighting weighting) {
    std::vector<double> weights(V, 1.0);
    if (weighting == Weighting::None) return weights;
    std::vector<uint64_t> c(V, 0);
    uint64_t total = 0;
    for (const auto& doc : docs)
        for (uint32_t w : doc) ++c[w];
    for (uint64_t n : c) total += n;
    const double N = static_cast<double>(total);
    // Words absent from the documents keep weight 1. For a word seen c times among N tokens,
    // information-theory gives -log2(c / N) and inv-freq gives N / c: N = 8 and c = 2 give 2 and
    // 4.
    for (uint64_t w = 0; w < V; ++w) {
        if (c[w] == 0) continue;
        const double cw = static_cast<double>(c[w]);
        weights[w] = weighting == Weighting::InformationTheory ? std::log(cw / N) / -std::numbers::ln2 : N / cw;
    }
    return weights;
}

// The position of topic k in word w's keyword slots, or nothing.
std::optional<uint32_t> keyword_position(const KeywordSlots& slots, uint32_t w, uint64_t k) {
    for (size_t i = slots.begin(w); i < slots.end(w); ++i)
        if (slots.topic[i] == k) return slots.position[i];
    return std::nullopt;
}

}  // namespace

InitResult init_state(double alpha, double beta, double beta_keyword, double gamma1, double gamma2, const Docs& docs,
                      uint64_t num_types, uint64_t num_topics, const IdLists& keywords, Weighting weighting,
                      rng::Pcg64Mcg& g) {
    const uint64_t V = num_types, K = num_topics;
    const uint64_t K_kw = check_inputs(beta, beta_keyword, gamma1, gamma2, docs, V, K, keywords);
    // The largest slot is 2K - 1, which this bound keeps inside uint32_t.
    MORVEL_ASSERT(K <= UINT32_MAX / 2, "num_topics out of range");
    InitResult r;
    KeyAtmModel& m = r.model;
    m.keywords = keywords;
    m.num_keywords.resize(K);
    for (uint64_t k = 0; k < K; ++k) m.num_keywords[k] = keywords[k].size();
    m.num_types = V;
    m.num_topics = K;
    m.num_keyword_topics = K_kw;
    m.alpha = alpha;
    m.beta = beta;
    m.beta_keyword = beta_keyword;
    m.gamma1 = gamma1;
    m.gamma2 = gamma2;
    // nkw is topic-major K x V, indexed k * V + w.
    m.ndk.assign(docs.size(), std::vector<double>(K, 0.0));
    m.nkw.assign(arrays::table_cells<double>(K, V), 0.0);
    m.nk.assign(K, 0.0);
    // One count per keyword of each topic, indexed by the keyword's position in that topic's list.
    m.nkw_key.resize(K);
    for (uint64_t k = 0; k < K; ++k) m.nkw_key[k].assign(keywords[k].size(), 0.0);
    m.nk_key.assign(K, 0.0);
    r.keyword_slots = make_slots(keywords, V);
    m.weights = token_weights(docs, V, weighting);

    const KeywordSlots& slots = r.keyword_slots;
    Assignments& a = r.assignments;
    // All tokens share one slot array; offsets[d] is document d's start, the prefix sum of the
    // lengths before it.
    a.offsets.assign(docs.size() + 1, 0);
    for (size_t d = 0; d < docs.size(); ++d) a.offsets[d + 1] = a.offsets[d] + docs[d].size();
    a.slot.resize(a.offsets.back());
    for (size_t d = 0; d < docs.size(); ++d) {
        uint32_t* zd = a.doc(d);
        std::vector<double>& nd = m.ndk[d];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i];
            const double x = m.weights[w];
            const size_t T = slots.end(w) - slots.begin(w);
            // A word in no keyword list starts in a uniformly drawn topic with switch 0.
            if (T == 0) {
                const auto k = static_cast<uint32_t>(rng::scaled_index(g, K));
                zd[i] = 2 * k;
                nd[k] += x;
                m.nkw[k * V + w] += x;
                m.nk[k] += x;
            } else {
                // A keyword starts in the keyword distribution of one of its topics.
                const size_t at = slots.begin(w) + rng::scaled_index(g, T);
                const uint32_t k = slots.topic[at];
                zd[i] = 2 * k + 1;
                nd[k] += x;
                m.nkw_key[k][slots.position[at]] += x;
                m.nk_key[k] += x;
            }
        }
    }
    return r;
}

void build_nkw_t_into(std::span<const double> nkw, uint64_t num_types, uint64_t num_topics, std::vector<double>& out) {
    const uint64_t V = num_types, K = num_topics;
    out.resize(arrays::table_cells<double>(V, K));
    // Word-major V x K lets the sweep read one word's K counts contiguously.
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t w = 0; w < V; ++w) out[w * K + k] = nkw[k * V + w];
}

std::vector<double> build_nkw_t(std::span<const double> nkw, uint64_t num_types, uint64_t num_topics) {
    std::vector<double> out;
    build_nkw_t_into(nkw, num_types, num_topics, out);
    return out;
}

SweepParams SweepParams::of(const KeyAtmModel& m) {
    return {m.num_topics, m.num_keyword_topics, m.num_types, m.beta, m.beta_keyword, m.gamma1, m.gamma2};
}

namespace {

// Uniform among the slots the word can take, ascending: switch 0 of every topic, switch 1 of its
// keyword topics. (A draw over all 2K slots could pick a switch-1 slot that has no count.)
uint32_t fallback_slot(const KeywordSlots& slots, uint32_t w, uint64_t K, rng::Pcg64Mcg& g) {
    // Counting order relies on each word's slot topics ascending, as make_slots builds them.
    // Example: K = 3 and a word that is a keyword of topic 1 only: allowed slots are 0, 2, 3, 4,
    // pick is in 0..3, and pick 2 returns slot 3.
    const size_t b = slots.begin(w), n_kw = slots.end(w) - b;
    uint64_t pick = g.index(K + n_kw);
    size_t s = 0;
    for (uint64_t k = 0; k < K; ++k) {
        if (pick == 0) return static_cast<uint32_t>(2 * k);
        --pick;
        if (s < n_kw && slots.topic[b + s] == k) {
            if (pick == 0) return static_cast<uint32_t>(2 * k + 1);
            --pick;
            ++s;
        }
    }
    // Reached only if pick outlasts the K + n_kw allowed slots, which needs the word's slot topics
    // to be unordered or not below K.
    panic("fallback slot out of range");
}

// The walk over the slots in order: u times their in-order total, each weight subtracted until
// the remainder is at most 0; what rounding leaves goes to the last slot with weight.
uint32_t walk_slots(std::span<const double> s, double total, double u) {
    // Example: weights [1, 0, 3] and u = 0.5 give r = 2, then 1, 1, -2, so slot 2. If rounding
    // leaves r > 0 after the last weight, the last slot with positive weight is taken, or slot 0
    // when there is none.
    double r = u * total;
    for (size_t i = 0; i < s.size(); ++i) {
        r -= s[i];
        if (r <= 0.0) return static_cast<uint32_t>(i);
    }
    size_t i = s.size() - 1;
    while (i > 0 && !(s[i] > 0.0)) --i;
    return static_cast<uint32_t>(i);
}

double in_order_total(std::span<const double> s) {
    double total = 0.0;
    for (double v : s) total += v;
    return total;
}

// The walk, or nothing when the total is not a positive finite number (no uniform drawn then).
std::optional<uint32_t> exact_walk(std::span<const double> s, rng::Pcg64Mcg& g) {
    const double total = in_order_total(s);
    // No uniform is consumed on this path, and the caller then picks uniformly among the allowed
    // slots.
    if (!checks::finite_positive(total)) return std::nullopt;
    return walk_slots(s, total, g.uniform());
}

// The exact walk's pick, found from block sums (short independent chains of additions) whenever
// they settle it (rng::settled_pick; weights nonnegative and a total in the normal range). Same
// single uniform; the walk itself runs only next to a boundary.
std::optional<uint32_t> pick_slot(std::span<const double> s, bool nonnegative, rng::Pcg64Mcg& g) {
    const size_t n = s.size();
    if (nonnegative) {
        const size_t width = rng::block_width(n);
        double blocks[rng::kMaxBlocks];
        const size_t nb = rng::block_sums(s.data(), n, width, blocks);
        double total = 0.0;
        for (size_t b = 0; b < nb; ++b) total += blocks[b];
        // The bounds keep the block total normal and well below overflow. Outside them, or with a
        // negative or NaN weight, the exact walk decides with its own in-order total.
        if (total >= std::numeric_limits<double>::min() && total <= std::numeric_limits<double>::max() / 4) {
            // Nonnegative weights of such a total have a positive finite in-order total too.
            const double u = g.uniform();
            if (auto j = rng::settled_pick(s, width, std::span<const double>(blocks, nb), u))
                return static_cast<uint32_t>(*j);
            // The walk reuses the same u, so exactly one uniform is drawn whichever route settles
            // the pick.
            return walk_slots(s, in_order_total(s), u);
        }
    }
    return exact_walk(s, g);
}

}  // namespace

uint32_t resample_token_inner(const CountView& c, std::span<double> ndk_row, double x,
                              const std::vector<uint64_t>& num_keywords, const KeywordSlots& slots,
                              const SweepParams& p, TopicCache& cache, std::span<const double> prior_row, uint32_t w,
                              uint32_t old_slot, std::span<double> scratch, rng::Pcg64Mcg& g) {
    const uint64_t K = p.K, V = p.V;
    Rows& nkw_key = *c.nkw_key;
    double* __restrict nd = ndk_row.data();
    double* __restrict nwt = c.nkw_t + static_cast<size_t>(w) * K;
    const double* __restrict a = prior_row.data();
    {
        // The token leaves its counts first so its own weight does not count toward its new slot;
        // the parity of the old slot says whether the keyword counts or the regular counts hold
        // it. The cache is refreshed for topic z after each change.
        const uint32_t z = old_slot / 2;
        nd[z] -= x;
        if (old_slot & 1) {
            const auto j = keyword_position(slots, w, z);
            if (!j) panic("old s=1 but w not a keyword");
            nkw_key[z][*j] -= x;
            c.nk_key[z] -= x;
        } else {
            // Both sweep paths pass a null nkw, so only nkw_t changes here and the callers bring
            // nkw up to date afterwards.
            if (c.nkw) c.nkw[z * V + w] -= x;
            nwt[z] -= x;
            c.nk[z] -= x;
        }
        cache.refresh(p, c, z);
    }
    double* __restrict s = scratch.data();
    const double* __restrict den0 = cache.den0.data();
    const double* __restrict gk = cache.g.data();
    // Switch 0 of two topics per vector operation: each lane rounds as the scalar formula does.
    using mask2 = long long __attribute__((vector_size(16)));
    mask2 ok = {-1, -1};  // lanes stay set while every weight is >= 0 (NaN clears them)
    const simd::v2d beta = simd::splat(p.beta), zero = simd::splat(0.0);
    uint64_t k = 0;
    // Even slots get the switch-0 weight; odd slots are zeroed here and overwritten below only for
    // the word's keyword topics, so a non-keyword's switch-1 slots stay at 0. Comparing lanes
    // gives all ones where true and zero where false or NaN.
    for (; k + 2 <= K; k += 2) {
        const simd::v2d v =
            (simd::load2(nd + k) + simd::load2(a + k)) * (simd::load2(nwt + k) + beta) / simd::load2(den0 + k) *
            simd::load2(gk + k);
        ok &= v >= zero;
        simd::store2(s + 2 * k, simd::v2d{v[0], 0.0});
        simd::store2(s + 2 * k + 2, simd::v2d{v[1], 0.0});
    }
    bool bad = !(ok[0] & ok[1]);  // a negative or NaN weight: the exact walk decides
    // The scalar tail takes the last topic when K is odd.
    for (; k < K; ++k) {
        s[2 * k] = (nd[k] + a[k]) * (nwt[k] + p.beta) / den0[k] * gk[k];
        s[2 * k + 1] = 0.0;
        bad |= !(s[2 * k] >= 0.0);
    }
    for (size_t i = slots.begin(w); i < slots.end(w); ++i) {
        const uint32_t t = slots.topic[i];
        const double n0 = c.nk[t], n1 = c.nk_key[t];
        // Switch-1 weight: the document term times the keyword's smoothed share of topic t's
        // keyword mass (n1 plus the topic's keyword count times beta_kw), times (n1 + gamma1) /
        // (n0 + n1 + gamma1 + gamma2), the smoothed fraction of topic t's mass on the keyword
        // side.
        const double v = (nd[t] + a[t]) * (nkw_key[t][slots.position[i]] + p.beta_kw) /
                         (n1 + static_cast<double>(num_keywords[t]) * p.beta_kw) * (n1 + p.gamma1) /
                         (n0 + n1 + p.gamma1 + p.gamma2);
        s[2 * t + 1] = v;
        bad |= !(v >= 0.0);
    }
    const std::optional<uint32_t> picked = pick_slot(std::span<const double>(s, 2 * K), !bad, g);
    // No pick means the weights gave no positive finite total; the token then takes a uniform
    // allowed slot.
    const uint32_t chosen = picked ? *picked : fallback_slot(slots, w, K, g);
    const uint32_t z = chosen / 2;
    // The token re-enters with the same weight x it left with, so the counts' totals are unchanged
    // by the resample.
    nd[z] += x;
    if (chosen & 1) {
        const auto j = keyword_position(slots, w, z);
        if (!j) panic("new s=1 but w not a keyword");
        nkw_key[z][*j] += x;
        c.nk_key[z] += x;
    } else {
        if (c.nkw) c.nkw[z * V + w] += x;
        nwt[z] += x;
        c.nk[z] += x;
    }
    cache.refresh(p, c, z);
    return chosen;
}

namespace {

void sweep_range(const KeyAtmModel& m, Rows& ndk, const CountView& c, const Docs& docs, Assignments& a,
                 const KeywordSlots& slots, const Rows& prior_rows, const SweepParams& p, TopicCache& cache,
                 std::vector<double>& scratch, size_t begin, size_t end, rng::Pcg64Mcg& g) {
    // The cache is filled once per range from the current counts and then kept current by the
    // refresh calls inside each resample.
    scratch.resize(2 * p.K);
    cache.fill(p, c);
    for (size_t d = begin; d < end; ++d) {
        const auto& doc = docs[d];
        if (doc.empty()) continue;
        uint32_t* zd = a.doc(d);
        const std::span<const double> prior(prior_rows[d]);
        for (size_t i = 0; i < doc.size(); ++i) {
            const uint32_t w = doc[i];
            // Each new slot overwrites the old one in place, and the counts already include it, so
            // later tokens see it.
            zd[i] = resample_token_inner(c, ndk[d], m.weights[w], m.num_keywords, slots, p, cache, prior, w, zd[i],
                                         scratch, g);
        }
    }
}

void check_shapes(const KeyAtmModel& m, const Docs& docs, const Assignments& a, const std::vector<double>& nkw_t,
                  const Rows& prior_rows) {
    MORVEL_ASSERT(m.ndk.size() == docs.size() && prior_rows.size() == docs.size() &&
                      a.offsets.size() == docs.size() + 1,
                  "documents, assignments, prior rows and counts must align");
    MORVEL_ASSERT(nkw_t.size() == m.nkw.size(), "nkw_t must be V x K");
    for (const auto& row : prior_rows) MORVEL_ASSERT(row.size() >= m.num_topics, "prior rows need K entries");
}

}  // namespace

void parallel_sweep_keyatm(KeyAtmModel& m, const Docs& docs, Assignments& a, std::vector<double>& nkw_t,
                           const KeywordSlots& slots, const Rows& prior_rows, uint64_t num_threads, rng::Pcg64Mcg& g,
                           SweepWorkspace& ws) {
    // One value is drawn from g per parallel sweep; worker i's generator is seeded from i times
    // kGolden, xor that value, so each worker's stream is fixed by g's state and its index.
    const uint64_t b = g.next_u64();
    const SweepParams p = SweepParams::of(m);
    const uint64_t K = p.K, V = p.V;
    const auto ranges = gibbs::partition_ranges(docs.size(), num_threads);
    const size_t P = ranges.size();
    ws.outs.resize(P);
    // The model's counts stay untouched until the merge: they are every worker's snapshot.
    par::for_each_index(P, 1, [&](size_t i) {
        WorkerOut& out = ws.outs[i];
        out.start = ranges[i].first;
        out.nkw_t.assign(nkw_t.begin(), nkw_t.end());  // the transpose of the snapshot between sweeps
        out.nk.assign(m.nk.begin(), m.nk.end());
        out.nk_key.assign(m.nk_key.begin(), m.nk_key.end());
        out.nkw_key.resize(K);
        for (uint64_t k = 0; k < K; ++k) out.nkw_key[k].assign(m.nkw_key[k].begin(), m.nkw_key[k].end());
        const CountView c{nullptr, out.nkw_t.data(), out.nk.data(), &out.nkw_key, out.nk_key.data()};
        auto wg = rng::Pcg64Mcg::from_seed((static_cast<uint64_t>(i) * gibbs::kGolden) ^ b);
        sweep_range(m, m.ndk, c, docs, a, slots, prior_rows, p, out.cache, out.scratch, ranges[i].first,
                    ranges[i].second, wg);
        // seen holds one flag per word and is zeroed again while touched_words is built, so later
        // sweeps reuse it without clearing it.
        out.seen.resize(V, 0);
        for (size_t d = ranges[i].first; d < ranges[i].second; ++d)
            for (uint32_t w : docs[d]) out.seen[w] = 1;
        out.touched_words.clear();
        for (uint64_t w = 0; w < V; ++w)
            if (out.seen[w]) {
                out.touched_words.push_back(static_cast<uint32_t>(w));
                out.seen[w] = 0;
            }
    });
    // Merge in range order: each topic row from the snapshot plus every worker's change on the
    // words it touched, then the touched words clamped at 0.
    std::vector<double>& merged = ws.nkw_snapshot;
    merged.resize(m.nkw.size());
    par::for_each_index(K, 1, [&](size_t k) {
        const double* snap = m.nkw.data() + k * V;
        double* row = merged.data() + k * V;
        std::copy(snap, snap + V, row);
        for (size_t i = 0; i < P; ++i) {
            const double* wt = ws.outs[i].nkw_t.data();  // the worker's nkw, word-major
            // A word outside a worker's documents keeps the snapshot value in its copy, so
            // skipping untouched words loses no change; each touched word adds the worker's value
            // minus the snapshot.
            for (uint32_t w : ws.outs[i].touched_words) row[w] += wt[static_cast<size_t>(w) * K + k] - snap[w];
        }
        // Workers start from the same snapshot and can each remove the same counts, so the summed
        // changes can fall below 0: a snapshot of 1 that two workers each lower by 1 gives -1,
        // clamped to 0. Clamping waits until every worker's change is added.
        for (size_t i = 0; i < P; ++i)
            for (uint32_t w : ws.outs[i].touched_words)
                if (row[w] < 0.0) row[w] = 0.0;
    });
    m.nkw.swap(merged);
    // Summing P copies counts the snapshot P times; subtracting (P - 1) times it leaves the
    // snapshot plus every change. Example: snapshot 10, P = 3, workers at 12, 9, 10: 31 - 20 = 11,
    // and a negative result is clamped to 0.
    const double extra = static_cast<double>(P - 1);
    auto merge_total = [&](double snap, auto&& worker_value) {
        double s = 0.0;
        for (size_t i = 0; i < P; ++i) s += worker_value(ws.outs[i]);
        s -= extra * snap;
        return s > 0.0 ? s : 0.0;
    };
    for (uint64_t k = 0; k < K; ++k) {
        m.nk[k] = merge_total(m.nk[k], [k](const WorkerOut& o) { return o.nk[k]; });
        m.nk_key[k] = merge_total(m.nk_key[k], [k](const WorkerOut& o) { return o.nk_key[k]; });
        for (size_t j = 0; j < m.nkw_key[k].size(); ++j)
            m.nkw_key[k][j] = merge_total(m.nkw_key[k][j], [k, j](const WorkerOut& o) { return o.nkw_key[k][j]; });
    }
    // nkw_t is rebuilt from the merged nkw because the next sweep snapshots it again.
    build_nkw_t_into(m.nkw, V, K, nkw_t);
}

void run_sweep(KeyAtmModel& m, const Docs& docs, Assignments& a, std::vector<double>& nkw_t, const KeywordSlots& slots,
               const Rows& prior_rows, uint64_t num_threads, rng::Pcg64Mcg& g, SweepWorkspace& ws) {
    check_shapes(m, docs, a, nkw_t, prior_rows);
    // The serial path draws straight from g and draws no seed value, so it consumes g differently
    // from the threaded path.
    if (num_threads >= 2) {
        parallel_sweep_keyatm(m, docs, a, nkw_t, slots, prior_rows, num_threads, g, ws);
        return;
    }
    const SweepParams p = SweepParams::of(m);
    const CountView c{nullptr, nkw_t.data(), m.nk.data(), &m.nkw_key, m.nk_key.data()};
    sweep_range(m, m.ndk, c, docs, a, slots, prior_rows, p, ws.cache, ws.scratch, 0, docs.size(), g);
    // Every change to a word's count went to nkw_t alone; nkw takes the same values back.
    const uint64_t K = m.num_topics, V = m.num_types;
    // Copies the swept counts back into topic-major nkw so both layouts match again.
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t k = 0; k < K; ++k) m.nkw[k * V + w] = nkw_t[w * K + k];
}

}  // namespace morvel::keyatm
