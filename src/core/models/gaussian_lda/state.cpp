/*
 * Turns settings and string documents into sampler inputs and keeps what a fit leaves. fit_options
 * maps checked settings to FitOptions; map_documents and training_corpus turn tokens into row ids
 * and the retained corpus; fold_in samples topic proportions of new documents against the stored
 * word_log_density alone. store moves a finished model into GaussianLDAFit's optional fields,
 * which the readers dereference, so those readers need a fitted record; validate and loaded check
 * and prune a loaded one.
 */
#include "models/gaussian_lda/state.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "corpus/hash.h"

namespace morvel::gaussian_lda {

std::optional<std::string> settings_problem(const GaussianLDASettings& s) {
    using checks::finite_positive;
    // Exact match; init is checked first, so its message wins when several settings are bad.
    if (s.init != "kmeans" && s.init != "random") return std::string("init must be \"kmeans\" or \"random\"");
    // Optional settings are checked only when given.
    if (s.alpha && !finite_positive(*s.alpha)) return std::string("alpha must be finite and > 0");
    if (!finite_positive(s.kappa)) return std::string("kappa must be finite and > 0");
    if (s.nu && !finite_positive(*s.nu)) return std::string("nu must be finite and > 0");
    if (!finite_positive(s.psi_scale)) return std::string("psi_scale must be finite and > 0");
    return std::nullopt;
}

std::vector<std::vector<uint32_t>> map_documents(const std::vector<std::vector<std::string>>& docs,
                                                 const std::vector<std::string>& vocabulary) {
    corpus::WordMap<uint32_t> ids;
    ids.reserve(vocabulary.size());
    // Plain assignment, so a word listed twice keeps its later index: vocabulary {"a", "b", "a"}
    // maps "a" to 2.
    for (size_t i = 0; i < vocabulary.size(); ++i) ids[vocabulary[i]] = static_cast<uint32_t>(i);
    // Sized up front, so a document with only unknown tokens stays as an empty row and document
    // indices are kept.
    std::vector<std::vector<uint32_t>> out(docs.size());
    for (size_t d = 0; d < docs.size(); ++d)
        for (const std::string& tok : docs[d])
            if (auto it = ids.find(tok); it != ids.end()) out[d].push_back(it->second);
    return out;
}

corpus::Corpus training_corpus(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> docs) {
    corpus::Corpus c;
    const size_t V = vocabulary.size(), D = docs.size();
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    // last_doc[w] is the last document that counted w, so doc_freqs rises once per document;
    // SIZE_MAX matches no d. Docs [[3,3],[3]] give word_counts[3] = 3 and doc_freqs[3] = 2.
    std::vector<size_t> last_doc(V, SIZE_MAX);
    for (size_t d = 0; d < D; ++d)
        for (uint32_t w : docs[d]) {
            c.word_counts[w] += 1;
            if (last_doc[w] != d) {
                last_doc[w] = d;
                c.doc_freqs[w] += 1;
            }
        }
    c.vocabulary = std::move(vocabulary);
    c.documents = std::move(docs);
    c.doc_names.reserve(D);
    for (size_t d = 0; d < D; ++d) c.doc_names.push_back(fmt::format("doc_{}", d));
    c.doc_labels.assign(D, std::string());
    return c;
}

FitOptions fit_options(const GaussianLDASettings& s, uint64_t iters) {
    FitOptions o;
    o.num_topics = s.num_topics;
    o.alpha = s.effective_alpha();
    o.kappa = s.kappa;
    // A missing nu reaches the sampler as 0, which its prior raises to E.
    o.nu = s.nu.value_or(0.0);
    o.psi_scale = s.psi_scale;
    o.iters = iters;
    o.kmeans_init = s.init == "kmeans";
    return o;
}

std::vector<std::vector<double>> fold_in(const std::vector<std::vector<uint32_t>>& docs,
                                         const std::vector<std::vector<double>>& word_log_density, uint64_t K,
                                         double alpha, uint64_t iters, uint64_t seed, const ProgressFn& stop) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    const size_t D = docs.size();
    size_t N = 0;
    for (const auto& doc : docs) N += doc.size();
    // The N x K table of fixed scores, looked up once.
    std::vector<double> ll(arrays::table_cells<double>(N, K));
    std::vector<size_t> token_doc(N), z(N);
    {
        size_t t = 0;
        for (size_t d = 0; d < D; ++d)
            for (uint32_t w : docs[d]) {
                for (size_t k = 0; k < K; ++k) ll[t * K + k] = word_log_density[k][w];
                token_doc[t++] = d;
            }
    }
    std::vector<uint32_t> n(arrays::cells(D, K), 0);
    for (size_t t = 0; t < N; ++t) {
        // Uniform initial topic; the min clamps the index to K-1 should the product round up to K.
        z[t] = std::min(static_cast<size_t>(rng::uniform_real(g) * static_cast<double>(K)), static_cast<size_t>(K - 1));
        n[token_doc[t] * K + z[t]] += 1;
    }
    std::vector<double> s(K);
    for (uint64_t it = 0; it < iters; ++it) {
        // Checked before each sweep; N*K+1 keeps the work amount positive when N is 0, and iters 0
        // returns proportions from the random start.
        if (!stop.keep_going(N * K + 1)) break;
        for (size_t t = 0; t < N; ++t) {
            uint32_t* nd = n.data() + token_doc[t] * K;
            // The token leaves its document's counts before scoring, so it is not its own context;
            // the count is at least 1 here because the token was added to it.
            nd[z[t]] -= 1;
            // Unnormalised log weight of topic k: log(n_dk + alpha) plus the fixed word
            // log-density; draw_by_log_scores picks k from these scores.
            for (size_t k = 0; k < K; ++k) s[k] = std::log(static_cast<double>(nd[k]) + alpha) + ll[t * K + k];
            z[t] = rng::draw_by_log_scores(g, std::span<const double>(s));
            nd[z[t]] += 1;
        }
    }
    std::vector<std::vector<double>> theta(D, std::vector<double>(K));
    for (size_t d = 0; d < D; ++d) {
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            // theta = (n_dk + alpha) / sum: with K = 2, alpha 0.5 and counts 3 and 0 the row is
            // 0.875, 0.125; an empty document gets 1/K in every cell.
            theta[d][k] = static_cast<double>(n[d * K + k]) + alpha;
            sum += theta[d][k];
        }
        // Only a zero sum, an empty document with alpha 0, skips the division and leaves the row
        // at zeros.
        if (sum > 0.0)
            for (double& x : theta[d]) x /= sum;
    }
    return theta;
}

void GaussianLDAState::store(GaussianLDAModel m, corpus::Corpus c) {
    GaussianLDAFit f;
    // Names follow settings.num_topics, the same K that validate checks the matrices against.
    f.topic_names = checks::default_topic_names(settings.num_topics);
    f.corpus = std::move(c);
    f.dim = m.dim;
    f.topic_word = std::move(m.topic_word);
    f.word_log_density = std::move(m.word_log_density);
    f.doc_topic = std::move(m.doc_topic);
    f.topic_means = std::move(m.topic_means);
    f.topic_chol = std::move(m.topic_chol);
    f.topic_counts = std::move(m.topic_counts);
    f.fit_kappa = m.kappa;
    f.fit_nu = m.nu;
    f.fit_history = std::move(m.fit_history);
    f.converged = m.converged;
    f.fitted = true;
    fit = std::move(f);
}

uint64_t GaussianLDAState::n_effective_topics() const {
    // Dereferences topic_counts unchecked, so it needs a fitted record; check_fitted asserts that
    // the field is present.
    const auto& counts = *fit.topic_counts;
    return static_cast<uint64_t>(std::count_if(counts.begin(), counts.end(), [](uint64_t c) { return c != 0; }));
}

const std::vector<std::pair<uint64_t, double>>& GaussianLDAState::history() const {
    // A static empty vector keeps the returned reference valid when the record holds no history.
    static const std::vector<std::pair<uint64_t, double>> kEmpty;
    return fit.fit_history ? *fit.fit_history : kEmpty;
}

std::vector<double> GaussianLDAState::psi_matrices(bool covariance) const {
    const uint64_t K = settings.num_topics, E = *fit.dim;
    const size_t EE = arrays::table_cells<double>(E, E);
    std::vector<double> out(arrays::table_cells<double>(K, EE), 0.0);
    const double nu0 = effective_nu(), e = static_cast<double>(E);
    for (size_t k = 0; k < K; ++k) {
        const double* L = (*fit.topic_chol)[k].data();
        double* block = out.data() + k * EE;
        double d = 1.0;
        if (covariance) {
            // Divisor n_k + nu_0 - E - 1, summed in this order: n_k = 5, nu_0 = 2, E = 2 gives 4;
            // an empty topic with nu_0 = E gives -1, so the whole block becomes NaN.
            d = ((static_cast<double>((*fit.topic_counts)[k]) + nu0) - e) - 1.0;
            if (d <= 0.0) {
                std::fill(block, block + EE, std::numeric_limits<double>::quiet_NaN());
                continue;
            }
        }
        for (size_t i = 0; i < E; ++i)
            for (size_t j = 0; j < E; ++j) {
                double s = 0.0;
                // Entry (i,j) of L L^T; L is lower triangular, so terms beyond min(i,j) are zero
                // and skipped.
                for (size_t r = 0; r <= std::min(i, j); ++r) s += L[i * E + r] * L[j * E + r];
                block[i * E + j] = s / d;
            }
    }
    return out;
}

void GaussianLDAState::validate() const {
    if (settings.num_topics < 1) save::invalid("num_topics must be >= 1");
    // Settings come first, then the corpus when present; an unfitted record is accepted after
    // those two checks.
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    corpus::require_valid(fit.corpus);
    if (!fit.fitted) return;
    save::require_present("corpus", fit.corpus);
    save::require_present("dim", fit.dim);
    const uint64_t K = settings.num_topics, V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    const uint64_t E = *fit.dim;
    uint64_t EE = 0;
    // E*E is the length of each topic_chol row; the overflow check stops a huge dim from wrapping
    // to a small expected size.
    if (__builtin_mul_overflow(E, E, &EE)) save::invalid(fmt::format("dim {} is too large", E));
    save::require_present("topic_word", fit.topic_word);
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_present("word_log_density", fit.word_log_density);
    save::require_rows("word_log_density", fit.word_log_density, K, V);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_present("topic_means", fit.topic_means);
    save::require_rows("topic_means", fit.topic_means, K, E);
    save::require_present("topic_chol", fit.topic_chol);
    save::require_rows("topic_chol", fit.topic_chol, K, EE);
    save::require_present("topic_counts", fit.topic_counts);
    save::require_len("topic_counts", fit.topic_counts->size(), K);
}

void GaussianLDAState::loaded() {
    // A fitted record is kept as loaded; an unfitted one keeps only its topic names and corpus,
    // dropping any model fields the file held.
    if (fit.fitted) return;
    GaussianLDAFit kept;
    kept.topic_names = std::move(fit.topic_names);
    kept.corpus = std::move(fit.corpus);
    fit = std::move(kept);
}

void GaussianLDAState::check_fitted() const {
    MORVEL_ASSERT(fit.corpus && fit.dim && fit.topic_word && fit.word_log_density && fit.doc_topic &&
                      fit.topic_means && fit.topic_chol && fit.topic_counts,
                  "fitted GaussianLDA without its fitted state");
}

}  // namespace morvel::gaussian_lda
