/*
 * Fits semantic signal separation on document embeddings. It centres the documents, whitens them
 * onto K directions with a randomized range finder, runs FastICA with a tanh contrast and
 * symmetric decorrelation, then rescales the sources and projects the centred words onto the
 * resulting axes. Those word scores are masked, oriented and turned into importances, and the
 * positive parts become the topic-word and document-topic tables. The helpers work on row-major
 * flat buffers, converting to and from `Rows` at the edges. The file also parses the importance
 * mode and checks settings and loaded state against the constructor's rules.
 */
#include "models/sss/sss.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/save.h"
#include "math/gemm.h"
#include "math/linalg.h"
#include "models/nmf/kernels.h"
#include "reduce/pca.h"

namespace morvel::semantic_signal_separation {

namespace {

// Smallest positive normal double: eigenvalues that are zero, negative or NaN are raised to it
// before `1/sqrt`, so the inverse square root stays finite.
constexpr double kLeastNormal = 2.2250738585072014e-308;
// Power rounds of the range finder and its oversampling.
constexpr int kPowerRounds = 7;
// Extra test columns beyond K. The range width is clipped to d and D, so with K = 5, d = 384 and D
// = 1000 the width is 15, while D = 8 gives 8.
constexpr size_t kOversample = 10;

// sym_decorrelation on k row-major rows of length n.
std::vector<double> decorrelate(const double* r, size_t k, size_t n) {
    // Gram matrix C = R Rᵀ (k x k), summed in index order.
    std::vector<double> c(k * k);
    for (size_t a = 0; a < k; ++a)
        for (size_t b = 0; b < k; ++b) {
            double s = 0.0;
            for (size_t j = 0; j < n; ++j) s += r[a * n + j] * r[b * n + j];
            c[a * k + b] = s;
        }
    const reduce::EigenResult eig = reduce::jacobi_eigen_symmetric(c, k);
    std::vector<double> pm(k * k, 0.0);
    for (size_t l = 0; l < k; ++l) {
        const double e = eig.values[l];
        // Inverse square root of each eigenvalue, e.g. e = 4 gives 0.5. NaN and values below the
        // floor use the floor instead.
        const double inv = 1.0 / std::sqrt(std::isnan(e) ? kLeastNormal : std::max(e, kLeastNormal));
        const std::vector<double>& u = eig.vectors[l];
        // Accumulates pm = Σ_l inv_l · u_l u_lᵀ, which is (R Rᵀ)^(-1/2) built from the eigenpairs.
        for (size_t a = 0; a < k; ++a)
            for (size_t b = 0; b < k; ++b) pm[a * k + b] = (inv * u[a]) * u[b] + pm[a * k + b];
    }
    // Result is pm · R: row i is the pm-weighted sum of the input rows, so the output rows are
    // mutually orthonormal.
    std::vector<double> out(k * n, 0.0);
    for (size_t i = 0; i < k; ++i) {
        double* o = out.data() + i * n;
        for (size_t l = 0; l < k; ++l) {
            const double p = pm[i * k + l];
            const double* rl = r + l * n;
            for (size_t j = 0; j < n; ++j) o[j] += p * rl[j];
        }
    }
    return out;
}

// Copies the first `width` entries of every row; every row must hold at least `width` values.
std::vector<double> flatten(const Rows& rows, size_t width) {
    std::vector<double> out;
    out.reserve(rows.size() * width);
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(width));
    return out;
}

// Splits a row-major buffer back into rows; `flat` must hold at least rows * cols values.
Rows to_rows(const std::vector<double>& flat, size_t rows, size_t cols) {
    Rows out(rows);
    for (size_t i = 0; i < rows; ++i)
        out[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * cols),
                      flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * cols));
    return out;
}

}  // namespace

std::optional<FeatureImportance> feature_importance::parse(std::string_view text) {
    if (text == "axial") return FeatureImportance::axial;
    if (text == "angular") return FeatureImportance::angular;
    if (text == "combined") return FeatureImportance::combined;
    return std::nullopt;
}

// Returns nothing for k = 0. Otherwise `rows` needs at least k rows, and the row length is taken
// from the first row.
Rows sym_decorrelation(const Rows& rows, size_t k) {
    if (k == 0) return {};
    const size_t n = rows[0].size();
    return to_rows(decorrelate(flatten(Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k)), n).data(),
                               k, n),
                   k, n);
}

// Example: [2, -1, 2] has positive sum 4 and becomes [0.5, 0, 0.5], while [-1, 0] has no positive
// mass and becomes [0.5, 0.5]. An empty row never enters the uniform loop.
Rows positive_normalized_rows(const Rows& rows) {
    Rows out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<double>& o = out[i];
        o.resize(rows[i].size());
        double s = 0.0;
        for (size_t j = 0; j < o.size(); ++j) {
            const double v = rows[i][j];
            o[j] = v > 0.0 ? v : 0.0;  // NaN fails the test too
            s += o[j];
        }
        if (s > 0.0) {
            for (double& v : o) v /= s;
        } else {
            const double u = 1.0 / static_cast<double>(o.size());
            for (double& v : o) v = u;
        }
    }
    return out;
}

std::vector<double> qr_q(std::span<const double> matrix, size_t m, size_t n) {
    return linalg::qr_reduced(matrix, m, n).first;
}

// A zero entry goes to the negative branch but adds nothing. Example: row [0.2, -0.5] gives pos
// 0.2 and neg 0.5, so the row and the matching score column flip sign.
void orient(std::vector<double>& axes, size_t K, size_t V, Rows& source_scores) {
    for (size_t j = 0; j < K; ++j) {
        double* a = axes.data() + j * V;
        double pos = 0.0, neg = 0.0;
        for (size_t w = 0; w < V; ++w) {
            if (a[w] > 0.0) pos += a[w];
            else neg += -a[w];
        }
        if (neg > pos) {
            for (size_t w = 0; w < V; ++w) a[w] = -a[w];
            for (auto& row : source_scores) row[j] = -row[j];
        }
    }
}

SemanticSignalSeparationModel fit(const Rows& documents, const Rows& words, uint64_t num_topics,
                                  FeatureImportance importance, uint64_t iters, double tolerance,
                                  const std::vector<bool>& word_mask, rng::ChaCha8& gen,
                                  const ProgressFn& progress) {
    // `documents[0]` fixes d, so D >= 1 is required, as the header's preconditions state.
    const size_t D = documents.size(), d = documents[0].size(), V = words.size();
    const size_t K = static_cast<size_t>(num_topics);
    const double Dd = static_cast<double>(D);

    // Centring by the document mean.
    std::vector<double> mean(d, 0.0);
    for (const auto& row : documents)
        for (size_t c = 0; c < d; ++c) mean[c] += row[c];
    for (double& m : mean) m /= Dd;
    std::vector<double> X(D * d);
    for (size_t t = 0; t < D; ++t)
        for (size_t c = 0; c < d; ++c) X[t * d + c] = documents[t][c] - mean[c];

    // Range finder: a test matrix from its own generator, then re-orthonormalised power rounds.
    const size_t l = std::min({K + kOversample, d, D});
    // Exactly one draw from `gen` seeds the finder's own generator, so `gen` then serves only the
    // FastICA start.
    auto finder_gen = rng::ChaCha8::from_u64(gen.next_u64());
    std::vector<double> omega(d * l);
    for (double& x : omega) x = rng::normal_box_muller_reflected(finder_gen);
    std::vector<double> Y(D * l), Zt(d * l);
    // Y = X Ω (D x l), a random sample of the range of X; Q is an orthonormal basis for it.
    linalg::gemm_nn(X.data(), omega.data(), Y.data(), D, d, l);
    std::vector<double> Q = qr_q(Y, D, l);
    // Each power round maps back with Xᵀ Q and forward with X Z, re-orthonormalising on both
    // sides. This keeps the l columns from collapsing onto the leading direction in finite
    // precision.
    for (int round = 0; round < kPowerRounds; ++round) {
        linalg::gemm_tn(X.data(), Q.data(), Zt.data(), d, D, l);
        const std::vector<double> Z = qr_q(Zt, d, l);
        linalg::gemm_nn(X.data(), Z.data(), Y.data(), D, d, l);
        Q = qr_q(Y, D, l);
    }
    std::vector<double> B(l * d);
    // B = Qᵀ X (l x d), the data projected onto the found range; its singular values approximate
    // the leading ones of X.
    linalg::gemm_tn(Q.data(), X.data(), B.data(), l, D, d);
    // B Bᵀ by plain sums, one triangle mirrored, so the Jacobi input is exactly symmetric.
    std::vector<double> C(l * l);
    for (size_t a = 0; a < l; ++a)
        for (size_t b = a; b < l; ++b) {
            double s = 0.0;
            for (size_t c = 0; c < d; ++c) s += B[a * d + c] * B[b * d + c];
            C[a * l + b] = s;
            C[b * l + a] = s;
        }
    // Eigenvalues of B Bᵀ are the squared singular values. Below, `values[0]` is taken as the
    // largest, and the first K pairs are the kept components.
    const reduce::EigenResult eig = reduce::jacobi_eigen_symmetric(C, l);

    // Whitening rows, the eigenvalues floored relative to the largest.
    const double lead = std::isnan(eig.values[0]) ? 1.0 : eig.values[0];
    // Floor example: a lead of 1e6 gives 1e-18, and a lead of 0.5 gives 1e-24 because the lead is
    // raised to at least 1.
    const double floor = 1e-24 * std::max(lead, 1.0);
    const double sqrt_d = std::sqrt(Dd);
    std::vector<double> Ww(K * d);
    for (size_t z = 0; z < K; ++z) {
        const double lz = eig.values[z];
        const double sigma = std::sqrt(std::isnan(lz) ? floor : std::max(lz, floor));
        const std::vector<double>& u = eig.vectors[z];
        for (size_t c = 0; c < d; ++c) {
            double s = 0.0;
            for (size_t j = 0; j < l; ++j) s += u[j] * B[j * d + c];
            // uᵀB equals σ vᵀ, so dividing by σ² and multiplying by sqrt(D) gives v · sqrt(D)/σ.
            // Each projected column X v then has sum of squares D, i.e. unit variance over the
            // centred documents.
            Ww[z * d + c] = s * sqrt_d / (sigma * sigma);
        }
    }
    // Whitened documents kept document-major (D x K): the FastICA products below then combine
    // rows in a fixed order through the shared row kernel, which widens to AVX2 where the processor
    // has it without changing a bit.
    std::vector<double> XwT(D * K);
    // XwT = X Wwᵀ, the whitened documents (D x K).
    linalg::gemm_nt(X.data(), Ww.data(), XwT.data(), D, d, K);
    X = {};  // the largest buffer is done with

    // FastICA from a decorrelated normal start.
    std::vector<double> W(K * K);
    for (double& x : W) x = rng::normal_box_muller_reflected(gen);
    // Symmetric decorrelation makes the random K x K start orthonormal before the first update.
    W = decorrelate(W.data(), K, K);
    SemanticSignalSeparationModel out;
    std::vector<double> G(D * K), WT(K * K), P(K * K), Wn(K * K), gp(K);
    // (W Xw)ᵀ into G: row t is sum over j ascending of XwT[t][j] · row j of Wᵀ.
    auto sources = [&] {
        // W is transposed so `sum_rows` can combine rows of Wᵀ, giving G row t = (W · xw_t)ᵀ.
        for (size_t a = 0; a < K; ++a)
            for (size_t b = 0; b < K; ++b) WT[b * K + a] = W[a * K + b];
        std::fill(G.begin(), G.end(), 0.0);
        for (size_t t = 0; t < D; ++t)
            nmf::kernel::sum_rows(G.data() + t * K, K, XwT.data() + t * K, 1, nullptr, K, WT.data(), K, false);
    };
    // The counter starts at 1 for `fit_history`. With iters = 0 the loop never runs; otherwise it
    // ends by convergence or at n == iters.
    for (uint64_t n = 1; iters > 0; ++n) {
        // A stop returns a default record; the argument reports one iteration's work as D·K·K + 1.
        if (!progress.keep_going(D * K * K + 1)) return {};
        sources();
        // From here G holds g(u) = tanh(u), and gp becomes the mean derivative 1 - tanh² per
        // source.
        for (double& g : G) g = std::tanh(g);
        std::fill(gp.begin(), gp.end(), 0.0);
        for (size_t t = 0; t < D; ++t)
            for (size_t i = 0; i < K; ++i) gp[i] += G[t * K + i] * G[t * K + i];
        for (double& g : gp) g = 1.0 - g / Dd;
        // P = G Xwᵀ, each entry over the documents in order; blocks of documents keep the rows
        // they combine in cache and continue each sum where the last block left it.
        std::fill(P.begin(), P.end(), 0.0);
        // Documents are processed 512 at a time. Each block adds onto the sums already in P, so
        // the result matches one ordered pass over all documents.
        constexpr size_t kBlock = 512;
        for (size_t t0 = 0; t0 < D; t0 += kBlock) {
            const size_t len = std::min(kBlock, D - t0);
            for (size_t i = 0; i < K; ++i)
                nmf::kernel::sum_rows(P.data() + i * K, K, G.data() + t0 * K + i, K, nullptr, len,
                                      XwT.data() + t0 * K, K, false);
        }
        for (size_t i = 0; i < K; ++i)
            for (size_t j = 0; j < K; ++j) Wn[i * K + j] = P[i * K + j] / Dd - gp[i] * W[i * K + j];
        // Re-decorrelation keeps the rows orthonormal, so each row's dot with its previous self
        // lies in [-1, 1].
        Wn = decorrelate(Wn.data(), K, K);
        double measure = 0.0;
        bool nan = false;
        for (size_t i = 0; i < K; ++i) {
            double dot = 0.0;
            for (size_t j = 0; j < K; ++j) dot += Wn[i * K + j] * W[i * K + j];
            // Distance of |⟨wn_i, w_i⟩| from 1, maximised over rows; a row that only flips sign
            // scores 0. Example: dots 0.99999 and -1 give a measure of about 1e-5.
            const double v = std::fabs(std::fabs(dot) - 1.0);
            if (std::isnan(v)) nan = true;
            else measure = std::max(measure, v);
        }
        // A NaN in any row makes the whole measure NaN, which the finite test below never accepts
        // as convergence.
        if (nan) measure = std::numeric_limits<double>::quiet_NaN();
        W.swap(Wn);
        out.fit_history.emplace_back(n, measure);
        if (std::isfinite(measure) && measure < tolerance) {
            out.converged = true;
            break;
        }
        if (n == iters) break;
    }

    // Sources scaled to unit spread (not centred); W's rows take the same scale.
    sources();
    out.source_scores.assign(D, std::vector<double>(K));
    for (size_t j = 0; j < K; ++j) {
        double mu = 0.0;
        for (size_t t = 0; t < D; ++t) mu += G[t * K + j];
        mu /= Dd;
        double v = 0.0;
        for (size_t t = 0; t < D; ++t) v += (G[t * K + j] - mu) * (G[t * K + j] - mu);
        v /= Dd;
        // Scale is the population standard deviation, floored so a constant source does not divide
        // by zero. The mean is not removed, so it stays in the scores.
        const double scale = std::max(std::sqrt(v), kLeastNormal);
        for (size_t t = 0; t < D; ++t) out.source_scores[t][j] = G[t * K + j] / scale;
        // Dividing row j of W by the same scale keeps W · Xw equal to the rescaled scores, and
        // carries the scale into the axes M.
        for (size_t i = 0; i < K; ++i) W[j * K + i] /= scale;
    }

    // Axes in embedding space; words centred by the document mean.
    std::vector<double> M(K * d);
    // M = W Ww (K x d) maps a centred embedding straight to its source values.
    linalg::gemm_nn(W.data(), Ww.data(), M.data(), K, K, d);
    std::vector<double> Vc(V * d);
    for (size_t w = 0; w < V; ++w)
        for (size_t c = 0; c < d; ++c) Vc[w * d + c] = words[w][c] - mean[c];
    std::vector<double> A(K * V);
    // A = M Vcᵀ (K x V): each word's value on each axis; masked words get zeros in every row.
    linalg::gemm_nt(M.data(), Vc.data(), A.data(), K, d, V);
    Vc = {};
    if (!word_mask.empty())
        for (size_t w = 0; w < V; ++w)
            if (word_mask[w])
                for (size_t j = 0; j < K; ++j) A[j * V + w] = 0.0;

    // Orientation happens before the importance transforms, so `axial_components` and `components`
    // share signs with the flipped source columns.
    orient(A, K, V, out.source_scores);
    out.axial_components = to_rows(A, K, V);

    // norm[w] is the Euclidean length of word w's column across the K axes; an all-zero (e.g.
    // masked) column stays 0 under every mode.
    std::vector<double> norm(V, 0.0);
    for (size_t j = 0; j < K; ++j)
        for (size_t w = 0; w < V; ++w) norm[w] += A[j * V + w] * A[j * V + w];
    for (double& x : norm) x = std::sqrt(x);
    switch (importance) {
        case FeatureImportance::axial:
            break;
        case FeatureImportance::angular:
            for (size_t j = 0; j < K; ++j)
                for (size_t w = 0; w < V; ++w) {
                    double& a = A[j * V + w];
                    // Angular: each column divided by its length, e.g. (3, 4) with norm 5 becomes
                    // (0.6, 0.8).
                    a = norm[w] > 0.0 ? a / norm[w] : 0.0;
                }
            break;
        case FeatureImportance::combined:
            for (size_t j = 0; j < K; ++j)
                for (size_t w = 0; w < V; ++w) {
                    double& a = A[j * V + w];
                    const double c = norm[w] > 0.0 ? a / norm[w] : 0.0;
                    // Combined: the angular value times the squared projection, keeping the sign.
                    // For example, (3, 4) becomes (0.6·9, 0.8·16) = (5.4, 12.8).
                    a = c * (a * a);
                }
            break;
    }
    out.components = to_rows(A, K, V);
    out.topic_word = positive_normalized_rows(out.components);
    out.doc_topic = positive_normalized_rows(out.source_scores);
    out.num_topics = num_topics;
    out.feature_importance = importance;
    return out;
}

// Returns the first failing rule's message, in the order feature_importance, iters,
// convergence_tol.
std::optional<std::string> settings_problem(const S3Settings& s) {
    if (!feature_importance::parse(s.feature_importance))
        return feature_importance::kUnknown;
    if (s.iters == 0) return "iters must be >= 1";
    // Written as a negation so that a NaN tolerance also fails.
    if (!(std::isfinite(s.convergence_tol) && s.convergence_tol > 0.0))
        return "convergence_tol must be a finite value > 0";
    return std::nullopt;
}

void S3State::validate() const {
    // The constructor's messages, in its order.
    if (settings.num_topics == 0) save::invalid("num_topics must be >= 1, got 0");
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    // Parsing succeeds here whenever `settings_problem` returned nothing above.
    const auto mode = feature_importance::parse(settings.feature_importance);
    if (fit.fitted != fit.model.has_value())
        save::invalid(fit.fitted ? "fitted without a model" : "a model on an unfitted object");
    const uint64_t V = fit.vocabulary.size(), D = fit.documents.size(), K = settings.num_topics;
    // Word ids are checked even for an unfitted state, before the model checks.
    for (const auto& doc : fit.documents) save::require_ids_below("documents", doc, V);
    if (!fit.model) return;
    const SemanticSignalSeparationModel& m = *fit.model;
    if (m.num_topics != K) save::invalid(fmt::format("model num_topics is {}, expected {}", m.num_topics, K));
    // Modes are compared and reported by their saved variant index.
    if (m.feature_importance != *mode)
        save::invalid(fmt::format("model feature_importance is variant {}, expected {}",
                                  static_cast<uint32_t>(m.feature_importance), static_cast<uint32_t>(*mode)));
    save::require_rows("components", m.components, K, V);
    save::require_rows("axial_components", m.axial_components, K, V);
    save::require_rows("topic_word", m.topic_word, K, V);
    // D comes from the stored documents, so the score matrices must match the saved corpus.
    save::require_rows("source_scores", m.source_scores, D, K);
    save::require_rows("doc_topic", m.doc_topic, D, K);
}

}  // namespace morvel::semantic_signal_separation
