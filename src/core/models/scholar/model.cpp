/*
 * Fits the Scholar model: a ProdLDA backbone is trained through a step hook (ScholarStep) that
 * adds covariate-driven prior means, per-word content deviations with optional topic interactions,
 * and a softmax label classifier. fit_scholar checks row counts and table sizes, builds the
 * encoder's extra columns, configures the backbone and runs its loop with the hook, then moves the
 * hook's parameters into the ScholarModel. The hook shares buffers with the backbone through
 * spans: before_forward exposes the prior means and the gradient buffers, and after_step reads
 * what was written into them for the same minibatch. transform and predict_proba rebuild the same
 * extra columns, so inputs must match the fitted widths.
 */
#include "models/scholar/model.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <limits>

#include "base/arrays.h"
#include "base/error.h"
#include "models/neural/neural.h"
#include "models/prodlda/train.h"

namespace morvel::scholar {

namespace {

// The encoder's extra columns of each document: its covariates, then its content row when M > 0.
Rows extra_rows(const Rows& covariates, const Rows& content, uint64_t M) {
    // One output row per covariate row; content is indexed only when M > 0, so it may be empty
    // then. Example: covariates [1, 2] and content [0, 3] give [1, 2, 0, 3].
    Rows out(covariates.size());
    for (size_t i = 0; i < covariates.size(); ++i) {
        out[i] = covariates[i];
        if (M > 0) out[i].insert(out[i].end(), content[i].begin(), content[i].end());
    }
    return out;
}

// A parameter's minibatch gradient g / n plus the ridge term ridge * p, into g. Without a ridge the
// term is left out rather than added as zeros (no parameter here carries an unpenalised 0 * inf).
void finish_gradient(Vec& g, double n, double ridge, const Vec& p) {
    // Example: g = 4, n = 2, ridge = 0.5, p = 1 gives 4 / 2 + 0.5 * 1 = 2.5.
    if (ridge == 0.0) {
        for (double& x : g) x = x / n;
        return;
    }
    for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / n + ridge * p[i];
}

// Scholar's own parameters and their steps inside the backbone's loop.
class ScholarStep final : public prodlda::StepHook {
public:
    // C and M are read from the first rows, so empty covariate or content tables mean zero
    // columns; both ridges are twice the configured coefficients.
    ScholarStep(const ScholarConfig& cfg, const Rows& covariates, std::span<const uint32_t> labels,
                const Rows& content, uint64_t V)
        : K_(cfg.num_topics),
          C_(covariates.empty() ? 0 : covariates[0].size()),
          M_(content.empty() ? 0 : content[0].size()),
          L_(cfg.n_classes),
          V_(V),
          covariates_(covariates),
          content_(content),
          labels_(labels),
          prior_ridge_(2.0 * cfg.l2_prior_reg),
          content_ridge_(2.0 * cfg.l1_content_reg) {
        B.assign(K_ * C_, 0.0);
        phi.assign(M_ * V_, 0.0);
        // psi stays empty without interactions or content, and its optimiser then has size zero;
        // after_step skips an empty psi.
        if (cfg.interactions && M_ > 0) psi.assign(K_ * M_ * V_, 0.0);
        W.assign(L_ * K_, 0.0);
        b.assign(L_, 0.0);
        const double beta1 = 0.99;
        adam_B_ = detm::Adam::make(B.size(), cfg.lr, 0.0, beta1);
        adam_phi_ = detm::Adam::make(phi.size(), cfg.lr, 0.0, beta1);
        adam_psi_ = detm::Adam::make(psi.size(), cfg.lr, 0.0, beta1);
        adam_W_ = detm::Adam::make(W.size(), cfg.lr, 0.0, beta1);
        adam_b_ = detm::Adam::make(b.size(), cfg.lr, 0.0, beta1);
    }

    // Each prior mean is row k of B dotted with the document's covariates; the batch and extras
    // receive spans into member buffers, valid until the next minibatch resizes them.
    void before_forward(std::span<const size_t> docs, prodlda::Batch& batch, Extras& extras) override {
        const size_t n = docs.size();
        prior_means_.resize(n * K_);
        for (size_t r = 0; r < n; ++r) {
            const std::vector<double>& x = covariates_[docs[r]];
            for (size_t k = 0; k < K_; ++k) {
                // -0.0 is the exact additive identity, so the first product passes through
                // unchanged, +0.0 included; with C = 0 the mean is -0.0.
                double mu = -0.0;
                for (size_t c = 0; c < C_; ++c) mu += B[k * C_ + c] * x[c];
                prior_means_[r * K_ + k] = mu;
            }
        }
        batch.prior_means = prior_means_;
        prior_grad_.resize(n * K_);
        extras.prior_mean_grad = prior_grad_;
        // Without content the content slots of extras are left as they were.
        if (M_ == 0) return;
        content_in_.x.clear();
        for (size_t d : docs) content_in_.x.emplace_back(content_[d]);
        content_in_.num_covariates = M_;
        content_in_.deviation = phi;
        content_in_.interaction = psi;
        // Zeroed every minibatch because the backbone accumulates content gradients into these
        // buffers through content_out_.
        g_phi_.assign(phi.size(), 0.0);
        g_psi_.assign(psi.size(), 0.0);
        content_out_.deviation = g_phi_;
        content_out_.interaction = g_psi_;
        extras.content = &content_in_;
        extras.content_grad = &content_out_;
    }

    // Softmax cross-entropy on the batch's theta; the score gradient is probs minus the one-hot
    // label. Example: probs [0.7, 0.3] with y = 0 give deltas [-0.3, 0.3]. Without classes nothing
    // is added to the loss and theta_grad is not set.
    double after_forward(std::span<const size_t> docs, const prodlda::BatchCache& cache, Extras& extras) override {
        if (L_ == 0) return 0.0;
        const size_t n = docs.size();
        g_theta_.assign(n * K_, 0.0);
        g_W_.assign(W.size(), 0.0);
        g_b_.assign(b.size(), 0.0);
        probs_.resize(L_);
        double loss = 0.0;
        for (size_t r = 0; r < n; ++r) {
            const std::span<const double> theta(cache.theta.data() + r * K_, K_);
            class_probabilities(W, b, theta, probs_);
            const uint32_t y = labels_[docs[r]];
            // The 1e-10 keeps the log finite when a probability underflows to zero.
            loss += -std::log(probs_[y] + 1e-10);
            for (size_t c = 0; c < L_; ++c) {
                const double delta = c == y ? probs_[c] - 1.0 : probs_[c];
                g_b_[c] += delta;
                for (size_t k = 0; k < K_; ++k) {
                    g_W_[c * K_ + k] += delta * theta[k];
                    g_theta_[r * K_ + k] += delta * W[c * K_ + k];
                }
            }
        }
        extras.theta_grad = g_theta_;
        return loss;
    }

    // Content and classifier parameters take one Adam step from the gradients gathered earlier in
    // this minibatch; W and b get no ridge.
    void after_step(std::span<const size_t> docs) override {
        const size_t n = docs.size();
        const double bn = static_cast<double>(n);
        if (M_ > 0) {
            finish_gradient(g_phi_, bn, content_ridge_, phi);
            adam_phi_.step(phi, g_phi_);
            if (!psi.empty()) {
                finish_gradient(g_psi_, bn, content_ridge_, psi);
                adam_psi_.step(psi, g_psi_);
            }
        }
        if (L_ > 0) {
            finish_gradient(g_W_, bn, 0.0, W);
            adam_W_.step(W, g_W_);
            finish_gradient(g_b_, bn, 0.0, b);
            adam_b_.step(b, g_b_);
        }
        // The chain rule through the prior means: the gradient of B[k][c] sums prior_grad[r][k] *
        // x[c] over the batch's documents.
        g_B_.assign(B.size(), 0.0);
        for (size_t r = 0; r < n; ++r) {
            const std::vector<double>& x = covariates_[docs[r]];
            for (size_t k = 0; k < K_; ++k)
                for (size_t c = 0; c < C_; ++c) g_B_[k * C_ + c] += prior_grad_[r * K_ + k] * x[c];
        }
        finish_gradient(g_B_, bn, prior_ridge_, B);
        adam_B_.step(B, g_B_);
    }

    // Public so that fit_scholar can move the trained parameters out.
    Vec B, phi, psi, W, b;

private:
    size_t K_, C_, M_, L_, V_;
    // Held by reference: the caller's tables must outlive the hook, as they do inside fit_scholar.
    const Rows& covariates_;
    const Rows& content_;
    std::span<const uint32_t> labels_;
    double prior_ridge_, content_ridge_;
    detm::Adam adam_B_, adam_phi_, adam_psi_, adam_W_, adam_b_;
    // Per-step buffers, reused from one minibatch to the next.
    Vec prior_means_, prior_grad_, g_theta_, g_W_, g_b_, g_B_, g_phi_, g_psi_, probs_;
    prodlda::Content content_in_;
    prodlda::ContentGrad content_out_;
};

}  // namespace

// Softmax of b + W theta with W stored L x K row-major; subtracting the largest score prevents
// overflow. Example: scores [1000, 1001] become exp(-1) and exp(0), giving about 0.269 and 0.731.
void class_probabilities(std::span<const double> W, std::span<const double> b, std::span<const double> theta,
                         std::span<double> p) {
    const size_t L = p.size(), K = theta.size();
    double top = -std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < L; ++c) {
        double a = b[c];
        for (size_t k = 0; k < K; ++k) a += W[c * K + k] * theta[k];
        p[c] = a;
        if (a > top) top = a;
    }
    double sum = 0.0;
    for (size_t c = 0; c < L; ++c) {
        p[c] = std::exp(p[c] - top);
        sum += p[c];
    }
    for (size_t c = 0; c < L; ++c) p[c] = p[c] / sum;
}

// Requires at least one document, one covariate row per document, content empty or one row per
// document, and one label per document when there are classes; covariates[0] fixes C.
ScholarModel fit_scholar(const ScholarConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t V,
                         const Rows& covariates, std::span<const uint32_t> labels, const Rows& content,
                         const ProgressFn& progress, rng::ChaCha8& gen) {
    const size_t D = docs.size();
    MORVEL_ASSERT(D >= 1 && covariates.size() == D && (content.empty() || content.size() == D),
                  "one covariate row (and content row) per document");
    MORVEL_ASSERT(cfg.n_classes == 0 || labels.size() == D, "one label per document");
    const uint64_t C = covariates[0].size();
    const uint64_t M = content.empty() ? 0 : content[0].size();
    // Networks no memory can hold fail here (MemoryError), before anything is allocated.
    const uint64_t K = cfg.num_topics, H = cfg.hidden_size;
    // The encoder input width V + C + M is checked for overflow before the size checks use it.
    uint64_t width = 0;
    if (__builtin_add_overflow(V, C + M, &width)) throw std::bad_alloc();
    arrays::table_cells<double>(H, width);
    arrays::table_cells<double>(H, H);
    arrays::table_cells<double>(K, std::max(H, V));
    arrays::table_cells<double>(M, V);
    // The interaction table's size is checked in two steps, K * M first and then times V, so each
    // product is checked.
    if (cfg.interactions) arrays::table_cells<double>(arrays::table_cells<double>(K, M), V);
    const Rows extras = extra_rows(covariates, content, M);

    prodlda::TrainConfig tc;
    tc.num_topics = cfg.num_topics;
    tc.hidden_size = cfg.hidden_size;
    tc.alpha = cfg.alpha;
    tc.dropout = cfg.dropout;
    tc.batch_size = cfg.batch_size;
    tc.lr = cfg.lr;
    tc.beta1 = 0.99;
    tc.tolerance = cfg.convergence_tol;
    tc.epochs = cfg.epochs;
    tc.input = prodlda::EncoderInput::BowExtra;
    tc.extra_dim = C + M;
    // With one document nothing trains; its epochs must not count as converged.
    tc.untrained_epoch_never_converges = true;
    ScholarStep step(cfg, covariates, labels, content, V);

    ScholarModel m;
    m.backbone = prodlda::train_with(tc, docs, V, extras, progress, gen, &step);
    m.backbone.bn_logvar.reset();
    m.prior_weights = std::move(step.B);
    m.classifier_weights = std::move(step.W);
    m.classifier_bias = std::move(step.b);
    m.content_deviations = std::move(step.phi);
    // Interaction deviations are kept only with content columns, so interactions requested with M
    // = 0 leave the stored flag false.
    if (cfg.interactions && M > 0) m.interaction_deviations = std::move(step.psi);
    m.n_covars = C;
    m.l2_prior_reg = cfg.l2_prior_reg;
    m.n_classes = cfg.n_classes;
    m.n_content = M;
    m.interactions = m.interaction_deviations.has_value();
    return m;
}

// Content columns are appended only when the model was fitted with content, matching the layout
// built during the fit.
Rows ScholarModel::transform(std::span<const std::vector<uint32_t>> docs, const Rows& covariates,
                             const Rows& content) const {
    return backbone.transform_with_emb(docs, extra_rows(covariates, content, n_content));
}

// Each row holds n_classes probabilities; a model without classes yields empty rows.
Rows ScholarModel::predict_proba(std::span<const std::vector<uint32_t>> docs, const Rows& covariates,
                                 const Rows& content) const {
    const Rows theta = transform(docs, covariates, content);
    Rows out(theta.size(), Vec(n_classes));
    for (size_t i = 0; i < theta.size(); ++i)
        class_probabilities(classifier_weights, classifier_bias, theta[i], out[i]);
    return out;
}

}  // namespace morvel::scholar
