/*
 * Scores each document's candidate word positions against the document's embedding, keeps the best
 * positive ones as keywords, lays them out as a sparse document-by-word matrix and factorises it
 * with the shared NMF solver. Data runs from score_keywords through select_keywords and
 * sort_by_score for each document, then keyword_matrix, then nmf::fit_nmf_on_matrix, all inside
 * fit_keynmf; store then moves that result and the kept corpus into a KeyNmfFit. For a saved
 * record, validate checks the raw fields, and loaded then sets the optional tables to either their
 * defaults or nothing.
 */
#include "models/keynmf/keynmf.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/order.h"
#include "base/save.h"
#include "models/nmf/kernels.h"

namespace morvel::keynmf {

// Sorts descending by total_order_key and keeps ties stable: scores 0.3, 0.7, 0.3 at positions 4,
// 9, 12 come out as 9, 4, 12, with the two 0.3s in their incoming order.
void sort_by_score(KeywordRow& row) {
    std::stable_sort(row.begin(), row.end(), [](const Keyword& a, const Keyword& b) {
        return total_order_key(a.second) > total_order_key(b.second);
    });
}

void select_keywords(KeywordRow& scored, uint64_t top_n) {
    sort_by_score(scored);
    // With top_n 2 and scores 0.4 at 5, a sign-clear NaN at 7 and -0.1 at 9, the sort gives 7, 5,
    // 9, the cut keeps 7 and 5, and the erase leaves only 5.
    if (scored.size() > top_n) scored.resize(top_n);
    // The cut comes first: a NaN or non-positive score still took its place among the top_n.
    std::erase_if(scored, [](const Keyword& k) { return !(k.second > 0.0); });
}

std::vector<KeywordRow> score_keywords(const std::vector<std::vector<uint32_t>>& candidates,
                                       std::span<const double> docs, std::span<const double> words, uint64_t E,
                                       uint64_t top_n, bool dot, const ProgressFn& stop) {
    // E of 0 gives V of 0 instead of dividing by zero. Each vocabulary norm is computed once here
    // and reused by every document that lists the word.
    const uint64_t D = candidates.size(), V = E ? words.size() / E : 0;
    std::vector<double> word_norm(V);
    for (uint64_t v = 0; v < V; ++v) {
        const double* row = words.data() + v * E;
        word_norm[v] = std::sqrt(nmf::dot_in_order(row, row, E));
    }
    std::vector<KeywordRow> out(D);
    // Reused across documents: a document allocates only its kept row.
    KeywordRow scratch;
    std::vector<uint64_t> rows;
    std::vector<double> dots;
    for (uint64_t d = 0; d < D; ++d) {
        const double* doc = docs.data() + d * E;
        const double doc_norm = std::sqrt(nmf::dot_in_order(doc, doc, E));
        const auto& cand = candidates[d];
        // The candidate positions are widened into the reused uint64_t buffer that dots_at reads
        // as row indices into `words`.
        rows.assign(cand.begin(), cand.end());
        dots.resize(cand.size());
        // Each product summed over e in order, several candidates side by side.
        nmf::kernel::dots_at(doc, words.data(), E, rows.data(), rows.size(), E, dots.data());
        scratch.clear();
        for (size_t i = 0; i < cand.size(); ++i) {
            double score = dots[i];
            // Cosine is dot / (|word| |doc|): a dot of 3 with norms 2 and 3 scores 0.5. A zero
            // norm gives 0, which select_keywords then drops as non-positive.
            if (!dot) {
                const double denom = word_norm[cand[i]] * doc_norm;
                score = denom > 0.0 ? dots[i] / denom : 0.0;
            }
            scratch.emplace_back(cand[i], score);
        }
        select_keywords(scratch, top_n);
        // Copies only the kept keywords, so each row is sized to its selection while scratch keeps
        // its capacity for the next document.
        out[d].assign(scratch.begin(), scratch.end());
        // The stop hook is told the work done, cand.size() * E products plus one. On false, the
        // documents not yet reached keep empty rows in `out`.
        if (!stop.keep_going(cand.size() * E + 1)) break;
    }
    return out;
}

nmf::SpMat keyword_matrix(const std::vector<KeywordRow>& rows, uint64_t V) {
    nmf::SpMat X;
    X.rows = rows.size();
    X.cols = V;
    // Counting the nonzeros first lets the index and data arrays reserve once.
    uint64_t nnz = 0;
    for (const auto& r : rows) nnz += r.size();
    X.indptr.reserve(rows.size() + 1);
    X.indices.reserve(nnz);
    X.data.reserve(nnz);
    KeywordRow by_column;
    for (const auto& r : rows) {
        // The model keeps rows in score order, so a copy is sorted by position: row (9, 0.8), (4,
        // 0.5) becomes indices 4, 9 with data 0.5, 0.8.
        by_column.assign(r.begin(), r.end());
        std::sort(by_column.begin(), by_column.end(),
                  [](const Keyword& a, const Keyword& b) { return a.first < b.first; });
        for (const auto& [p, score] : by_column) {
            X.indices.push_back(p);
            X.data.push_back(score);
        }
        X.indptr.push_back(X.indices.size());
    }
    return X;
}

KeyNmfModel fit_keynmf(const std::vector<std::vector<uint32_t>>& candidates, std::span<const double> docs,
                       std::span<const double> words, uint64_t D, uint64_t V, uint64_t E, uint64_t num_topics,
                       uint64_t top_n, uint64_t iters, double convergence_tol, uint64_t seed, bool dot,
                       const ProgressFn& stop) {
    MORVEL_ASSERT(candidates.size() == D && docs.size() == D * E && words.size() == V * E,
                  "keyword inputs disagree with their sizes");
    KeyNmfModel m;
    // Kept in score order: selection already sorted each row that way, and the matrix sorts copies.
    m.keywords = score_keywords(candidates, docs, words, E, top_n, dot, stop);
    // One more look after scoring: a stop there leaves the rows incomplete.
    if (!stop.keep_going_now()) {
        m.nmf.stopped = true;
        return m;
    }
    // The matrix is built from the score-ordered rows, which keyword_matrix reorders by column on
    // its own copies.
    m.nmf = nmf::fit_nmf_on_matrix(keyword_matrix(m.keywords, V), num_topics, V, nmf::BetaLoss::Frobenius,
                                   nmf::Init::Nndsvd, convergence_tol, iters, seed, stop);
    return m;
}

corpus::Corpus kept_corpus(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> documents,
                           std::vector<std::string> doc_names) {
    return corpus::with_counts(std::move(vocabulary), std::move(documents), std::move(doc_names));
}

// Every table is moved out of m, so m is not to be read afterwards. This is the only place shown
// that sets fitted to true.
void KeyNmfFit::store(KeyNmfModel&& m, uint64_t iters_used, double tol_used, corpus::Corpus kept) {
    iters = iters_used;
    convergence_tol = tol_used;
    fitted = true;
    corpus = std::move(kept);
    topic_word = std::move(m.nmf.topic_word);
    doc_topic = std::move(m.nmf.doc_topic);
    h = std::move(m.nmf.h);
    w = std::move(m.nmf.w);
    reconstruction_error = m.nmf.reconstruction_error;
    error_history = std::move(m.nmf.error_history);
    converged = m.nmf.converged;
    iters_run = m.nmf.iters_run;
    keywords = std::move(m.keywords);
}

std::optional<std::string> settings_problem(const KeyNmfSettings& s) {
    if (s.top_n == 0) return "top_n must be >= 1";
    // The metric test is an exact string match, so any other spelling or case is refused.
    if (s.metric != "cosine" && s.metric != "dot") return "metric must be \"cosine\" or \"dot\"";
    return std::nullopt;
}

void KeyNmfState::validate() const {
    // The constructor's messages, in its order.
    if (settings.num_topics == 0) save::invalid("num_topics must be >= 1, got 0");
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    // The next fit's default tolerance: one its own argument check would take.
    if (!(std::isfinite(fit.convergence_tol) && fit.convergence_tol >= 0.0))
        save::invalid(fmt::format("convergence_tol is {}, expected a finite value >= 0", fmt_real(fit.convergence_tol)));
    // An unfitted record has nothing more to check.
    if (!fit.fitted) return;  // only the settings, vocabulary and names are kept
    const corpus::Corpus& c = fit.corpus;
    const uint64_t V = c.vocabulary.size(), D = c.doc_names.size(), K = settings.num_topics;
    save::require_len("documents", c.documents.size(), D);
    save::require_len("doc_freqs", c.doc_freqs.size(), V);
    save::require_len("word_counts", c.word_counts.size(), V);
    for (const auto& doc : c.documents) save::require_ids_below("documents", doc, V);
    // A fitted record without topic_word holds only its corpus, so the model tables are not
    // checked.
    if (!fit.topic_word) return;  // the model is not restored
    // The tables whose empty defaults a save would write back and this check refuse.
    save::require_present("doc_topic", fit.doc_topic);
    save::require_present("h", fit.h);
    save::require_present("w", fit.w);
    save::require_present("keywords", fit.keywords);
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_rows("h", fit.h, K, V);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_rows("w", fit.w, D, K);
    // Each stored position must index the vocabulary: with V of 100, position 100 is refused.
    if (fit.keywords) {
        save::require_len("keywords", fit.keywords->size(), D);
        for (const auto& row : *fit.keywords)
            for (const auto& [p, score] : row)
                if (p >= V) save::invalid(fmt::format("keywords hold position {}, expected values below {}", p, V));
    }
}

// Document labels are not among the saved fields, so a fitted record gets one empty label per
// document. An unfitted one drops its counts and documents and keeps only its vocabulary and
// names.
void KeyNmfState::loaded() {
    if (fit.fitted) {
        fit.corpus.doc_labels.assign(fit.corpus.documents.size(), std::string());
    } else {
        fit.corpus.documents.clear();
        fit.corpus.doc_freqs.clear();
        fit.corpus.word_counts.clear();
    }
    // Absent tables take empty or neutral defaults (NaN error, not converged, 0 iterations), so
    // every getter behind has_model finds a value.
    if (fit.fitted && fit.topic_word) {
        if (!fit.doc_topic) fit.doc_topic.emplace();
        if (!fit.h) fit.h.emplace();
        if (!fit.w) fit.w.emplace();
        if (!fit.reconstruction_error) fit.reconstruction_error = std::numeric_limits<double>::quiet_NaN();
        if (!fit.error_history) fit.error_history.emplace();
        if (!fit.converged) fit.converged = false;
        if (!fit.iters_run) fit.iters_run = 0;
        if (!fit.keywords) fit.keywords.emplace();
        return;
    }
    // Any other record is left with no model at all, even if some tables were stored, so has_model
    // reports false.
    fit.topic_word.reset();
    fit.doc_topic.reset();
    fit.h.reset();
    fit.w.reset();
    fit.reconstruction_error.reset();
    fit.error_history.reset();
    fit.converged.reset();
    fit.iters_run.reset();
    fit.keywords.reset();
}

}  // namespace morvel::keynmf
