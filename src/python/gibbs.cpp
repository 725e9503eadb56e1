/*
 * Converts Python arguments of the Gibbs families' fit() and transform() into typed option
 * structs, builds their shared docstring entries, and runs the Gibbs fold-in of new documents. The
 * handle form of transform_gibbs reads phi as a 2-D float64 array and hands its flat data and row
 * count (taken as K) to the span form. That form maps the documents to vocabulary ids, checks phi
 * and alpha against K, and calls gibbs::fold_in with the interpreter lock released.
 * raise_if_pending is called only after the lock is taken back. Each handle is converted under its
 * parameter name, so a conversion error names the offending argument.
 */
#include "python/gibbs.h"

#include "base/error.h"
#include "models/gibbs/fold_in.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/arrays.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"

namespace morvel::python {

gibbs::FitOptions fit_options(nb::handle iters, nb::handle num_samples, nb::handle sample_interval,
                              nb::handle progress_interval, nb::handle keep_theta_draws, nb::handle num_theta_draws,
                              nb::handle convergence_tol, nb::handle check_every) {
    // Each field is converted from its own handle in signature order; FitOptions members not
    // assigned here keep their defaults for the caller to set.
    gibbs::FitOptions o;
    o.iters = to_u64("iters", iters);
    o.num_samples = to_u64("num_samples", num_samples);
    o.sample_interval = to_u64("sample_interval", sample_interval);
    o.progress_interval = to_u64("progress_interval", progress_interval);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol);
    o.check_every = to_u64("check_every", check_every);
    return o;
}

std::vector<ArgDoc> gibbs_fit_arg_docs(std::vector<ArgDoc> own) {
    std::vector<ArgDoc> out = {
        {"iters", "int",
         "Gibbs sweeps of the main phase (each sweep resamples every token once). More sweeps mix better; "
         "a few hundred suffice for small corpora."},
        {"num_samples", "int",
         "Snapshots of the sampler state averaged into `topic_word` and `doc_topic` after the main phase "
         "(at least 1; 1 keeps the single final state)."},
        {"sample_interval", "int",
         "Sweeps run before each snapshot, so the snapshot phase adds num_samples * sample_interval "
         "sweeps. 0 takes identical snapshots of the final state."},
        {"progress_interval", "int",
         "Sweeps between two progress reports (0: none); a report is also made after the last sweep."},
        {"keep_theta_draws", "bool",
         "Keep posterior draws of the document-topic proportions during the main phase, available as "
         "`theta_draws` (for uncertainty estimates)."},
        {"num_theta_draws", "int",
         "Most draws kept (the latest ones), spread evenly over the main phase; they need draws x D x K "
         "float32 values of memory."},
        {"check_every", "int",
         "Sweeps between two log-likelihood evaluations recorded in `fit_history` and used by the "
         "`convergence_tol` test (0: no trace)."},
    };
    // The shared entries come first and `own` is appended after them, so a family entry with a
    // shared name comes later and is the one that wins.
    out.insert(out.end(), own.begin(), own.end());
    return out;
}

void require_snapshots(uint64_t num_samples) {
    // Zero is the only rejected value; any positive count passes unchanged.
    if (num_samples < 1)
        throw ValueError(
            "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
            "doc_topic undefined)");
}

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, std::span<const double> phi,
                           uint64_t K, std::span<const double> alpha, uint64_t iters, uint64_t burn_in,
                           uint64_t num_samples, uint64_t sample_interval, uint64_t seed) {
    // This must come before the modulo check below, which would divide by zero with K = 0. The
    // documents are still mapped so the row count matches the input (3 documents give a 3 x 0
    // array), and phi and alpha are never read.
    if (K == 0) return arrays::numpy_f64_2d(docs_to_ids(vocabulary, data).size(), 0, {});
    // phi's rows must cover every vocabulary id; they may be wider (ids beyond are never drawn).
    MORVEL_ASSERT(phi.size() % K == 0 && phi.size() / K >= vocabulary.size(),
                  "transform_gibbs: phi does not cover the vocabulary");
    // V is phi's row width, which may exceed the vocabulary: a 5-word vocabulary with K = 2 and 12
    // phi values gives V = 6.
    const uint64_t V = phi.size() / K;
    std::vector<std::vector<uint32_t>> docs = docs_to_ids(vocabulary, data);
    MORVEL_ASSERT(alpha.size() >= K, "transform_gibbs: alpha has fewer than K values");
    // Aggregate initialization fills FoldInOpts in member declaration order, so these five values
    // must stay in that order.
    gibbs::FoldInOpts o{iters, burn_in, num_samples, sample_interval, seed};
    std::vector<double> rows;
    // The hook is created while the interpreter lock is still held, before the release below.
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        rows = gibbs::fold_in(docs, phi, K, V, alpha, o, hook);  // the prior total sums every given entry
    }
    raise_if_pending();
    return arrays::numpy_f64_2d(docs.size(), K, std::move(rows));
}

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, nb::handle phi,
                           std::span<const double> alpha, uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                           uint64_t sample_interval, uint64_t seed) {
    // try_read_f64_2d yields nothing unless phi is a 2-D float64 array; its row count becomes K,
    // so phi is read as topics by words.
    auto m = arrays::try_read_f64_2d(phi);
    MORVEL_ASSERT(m.has_value(), "transform_gibbs: phi must be a 2-D float64 array");
    return transform_gibbs(data, vocabulary, m->data, m->rows, alpha, iters, burn_in, num_samples, sample_interval,
                           seed);
}

TransformArgs transform_args(nb::handle iters, nb::handle burn_in, nb::handle num_samples, nb::handle sample_interval,
                             nb::handle seed, nb::handle iterations) {
    TransformArgs a;
    a.iters = to_u64("iters", iters);
    a.burn_in = to_u64("burn_in", burn_in);
    a.num_samples = to_u64("num_samples", num_samples);
    a.sample_interval = to_u64("sample_interval", sample_interval);
    // opt wraps the conversion so seed can stay unset.
    a.seed = opt("seed", seed, to_u64);
    // The deprecated `iterations` is converted last, and resolve_iters_deprecated decides the
    // final iters from it and the already converted value.
    a.iters = resolve_iters_deprecated(a.iters, opt("iterations", iterations, to_u64));
    return a;
}

}  // namespace morvel::python
