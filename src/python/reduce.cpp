// Module function `project`: principal components, UMAP or Barnes-Hut t-SNE of a float matrix.
#include "python/reduce.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <new>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "python/frame/args.h"
#include "python/frame/progress.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "reduce/pca.h"
#include "reduce/tsne.h"
#include "reduce/umap.h"

namespace morvel::python {

umap::UmapParams parse_umap_params(uint64_t n_epochs, uint64_t negative_sample_rate, const std::string& metric,
                                   double min_dist, double spread, double repulsion_strength) {
    // The negated form also rejects NaN, since every comparison with NaN is false. min_dist=NaN
    // fails here, and so do min_dist=-0.5 and infinity.
    if (!(std::isfinite(min_dist) && min_dist >= 0.0))
        throw ValueError(fmt::format("min_dist must be a non-negative finite number, got {}", fmt_real(min_dist)));
    if (!(std::isfinite(spread) && spread > 0.0))
        throw ValueError(fmt::format("spread must be a positive finite number, got {}", fmt_real(spread)));
    if (!(std::isfinite(repulsion_strength) && repulsion_strength > 0.0))
        throw ValueError(fmt::format("repulsion_strength must be a positive finite number, got {}",
                                     fmt_real(repulsion_strength)));
    // n_epochs is left unchecked, while negative_sample_rate must be >= 1, so 0 raises here.
    if (negative_sample_rate < 1) throw ValueError("negative_sample_rate must be >= 1");
    // The metric comparison is exact and case-sensitive: "Cosine" or "l2" raises.
    if (metric != "cosine" && metric != "euclidean")
        throw ValueError(fmt::format("unknown metric {}; expected 'cosine' or 'euclidean'", quote(metric)));
    umap::UmapParams p;
    p.metric = metric;
    p.min_dist = min_dist;
    p.spread = spread;
    p.n_epochs = n_epochs;
    p.negative_sample_rate = negative_sample_rate;
    p.repulsion_strength = repulsion_strength;
    return p;
}

namespace {

// UserWarning for the methods that keep neighbourhoods but not global geometry.
void warn_stochastic(const std::string& method) {
    // Only t-SNE gets the reproducibility clause in the warning, because run_tsne seeds the
    // embedder from entropy_seed instead of the seed argument.
    const char* extra = method == "tsne" ? " and is not reproducible across runs" : "";
    warn(fmt::format("method='{}' preserves local neighborhoods but distorts global geometry (between-cluster "
                     "distances and cluster sizes are not meaningful){}. Use method='pca' for a distance-faithful "
                     "projection.",
                     method, extra));
}

// The embedder holds its output dimension in 8 bits.
constexpr uint64_t kTsneMaxComponents = 255;

std::vector<std::vector<double>> run_tsne(const Rows& rows, uint64_t n_components, double perplexity,
                                          uint64_t seed, const ProgressFn& progress) {
    const size_t n = rows.size();
    // Zero rows give an empty result; project_impl then builds a 0 x n_components array from it.
    if (n == 0) return {};
    // Below 4 rows t-SNE is not run and the seeded PCA result is returned instead, which is why
    // the seed matters for "tsne" only in that case.
    if (n < 4) return reduce::pca(rows, n_components, seed);
    // Three times the perplexity never exceeds n - 1.
    const double upper = std::max(std::floor(static_cast<double>(n - 1) / 3.0), 1.0);
    // The perplexity is clamped into [1, upper], so 0.5 becomes 1. NaN is rejected earlier in
    // project_impl, since these comparisons would pass it through unchanged.
    const double p = std::min(std::max(perplexity, 1.0), upper);
    // The embedder reads floats, in which data far from unit scale overflows or vanishes; its
    // bandwidths are calibrated per point, so a common power of two (exact) changes nothing else.
    const int outlying = reduce::outlying_scale_exponent(rows, reduce::kNearUnitExponent);
    std::vector<std::vector<float>> input(n);
    for (size_t i = 0; i < n; ++i) {
        input[i].resize(rows[i].size());
        for (size_t c = 0; c < rows[i].size(); ++c)
            input[i][c] = static_cast<float>(outlying != 0 ? std::ldexp(rows[i][c], -outlying) : rows[i][c]);
    }
    tsne::Settings s;
    // project_impl has already limited n_components to 255, so this 8-bit cast keeps the value.
    s.dims = static_cast<uint8_t>(n_components);
    s.perplexity = static_cast<float>(p);
    // The embedder gets a fresh entropy seed rather than seed, and the progress hook lets Ctrl-C
    // stop it.
    const std::vector<float> flat = tsne::embed(input, s, tsne::entropy_seed(), progress);
    if (flat.empty()) return {};  // stopped: the caller raises
    const size_t d = static_cast<size_t>(n_components);
    std::vector<std::vector<double>> out(n, std::vector<double>(d));
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < d; ++c) out[i][c] = flat[i * d + c];
    return out;
}

nb::object project_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("project",
             {{"data", true},
              {"n_components"},
              {"method", false, true},
              {"n_neighbors", false, true},
              {"perplexity", false, true},
              {"min_dist", false, true},
              {"spread", false, true},
              {"n_epochs", false, true},
              {"negative_sample_rate", false, true},
              {"repulsion_strength", false, true},
              {"metric", false, true},
              {"seed", false, true}},
             args, kwargs);
    // Each default applies only when the argument was not given, and each must match the text
    // signature in the docstring below.
    const uint64_t n_components = a.given(1) ? to_u64("n_components", a[1]) : 2;
    const std::string method = a.given(2) ? to_str("method", a[2]) : "pca";
    const uint64_t n_neighbors = a.given(3) ? to_u64("n_neighbors", a[3]) : 15;
    const double perplexity = a.given(4) ? to_f64("perplexity", a[4]) : 30.0;
    const double min_dist = a.given(5) ? to_f64("min_dist", a[5]) : 0.0;
    const double spread = a.given(6) ? to_f64("spread", a[6]) : 1.0;
    const uint64_t n_epochs = a.given(7) ? to_u64("n_epochs", a[7]) : 0;
    const uint64_t negative_sample_rate = a.given(8) ? to_u64("negative_sample_rate", a[8]) : 5;
    const double repulsion_strength = a.given(9) ? to_f64("repulsion_strength", a[9]) : 1.0;
    const std::string metric = a.given(10) ? to_str("metric", a[10]) : "cosine";
    const uint64_t seed = a.given(11) ? to_u64("seed", a[11]) : 0;

    const Rows rows = parse_feature_rows(a[0]);
    // The UMAP keywords are validated whatever the method, so method='pca' with metric='l2' still
    // raises.
    const umap::UmapParams up =
        parse_umap_params(n_epochs, negative_sample_rate, metric, min_dist, spread, repulsion_strength);
    // The stochastic-method warning is issued before the n_components and perplexity checks, so
    // method='umap' with n_components=0 first warns and then raises.
    if (method == "umap" || method == "tsne")
        warn_stochastic(method);
    else if (method != "pca")
        throw ValueError(fmt::format("unknown method {}; expected 'pca', 'umap', or 'tsne'", quote(method)));
    if (n_components == 0) throw ValueError("n_components must be >= 1");
    if (method == "tsne") {
        // The t-SNE limit of 255 matches kTsneMaxComponents, which lets run_tsne cast the count to
        // 8 bits.
        if (n_components > kTsneMaxComponents)
            throw ValueError(fmt::format("n_components must be <= {} for method='tsne', got {}", kTsneMaxComponents,
                                         n_components));
        if (std::isnan(perplexity)) throw ValueError("perplexity must be a number, got NaN");
    }
    const size_t n = rows.size();
    // The row count is capped at 4294967295, the largest value an unsigned 32-bit count can hold;
    // one more row raises ValueError.
    if (n > 0xFFFFFFFFULL)
        throw ValueError(fmt::format("project supports at most 4294967295 rows, got {}", n));
    // A NaN or inf would spread through every product and come back as zeros or NaN scores.
    error::check_all_finite_2d("data", rows);
    // The result is n x n_components float64 values; one that no array can hold is refused
    // before any reducer sizes its work from it.
    size_t cells = 0;
    // The first test bounds n_components before the multiplication. The overflow builtin computes
    // cells = n * n_components, and the last test keeps cells * 8 bytes within PTRDIFF_MAX. When
    // the whole condition is false all three tests have run, so cells holds the product that sizes
    // out below.
    if (n_components > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double) ||
        __builtin_mul_overflow(n, static_cast<size_t>(n_components), &cells) ||
        cells > static_cast<size_t>(PTRDIFF_MAX) / sizeof(double)) {
        // The exception is set directly in the interpreter so that a MemoryError, not a
        // ValueError, reaches Python; nb::python_error carries it out.
        PyErr_SetString(PyExc_MemoryError,
                        fmt::format("n_components {} is too large: a {} x {} float64 result cannot be allocated",
                                    n_components, n, n_components)
                            .c_str());
        throw nb::python_error();
    }

    Rows result;
    // The interrupt hook is what lets Ctrl-C stop any of the three reducers.
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // The method is already known to be one of the three, so the final else branch can only be
        // "tsne".
        if (method == "pca")
            result = reduce::pca(rows, n_components, seed, hook);
        else if (method == "umap")
            result = umap::umap(rows, n_components, n_neighbors, up.n_epochs, up.min_dist, up.spread,
                                up.repulsion_strength, up.negative_sample_rate, up.metric, seed, hook);
        else
            result = run_tsne(rows, n_components, perplexity, seed, hook);
    }
    // A stopped reducer raises here, before any output array is built.
    raise_if_pending();
    const size_t k = static_cast<size_t>(n_components);
    // out starts as zeros. Rows the reducer did not return, and coordinates beyond a short row,
    // stay 0; longer rows are cut to k. With k=2, row i fills out[2i] and out[2i+1].
    std::vector<double> out(cells, 0.0);
    for (size_t i = 0; i < result.size() && i < n; ++i)
        std::copy_n(result[i].begin(), std::min(result[i].size(), k), out.begin() + static_cast<std::ptrdiff_t>(i * k));
    return arrays::numpy_f64_2d(n, k, std::move(out));
}

}  // namespace

// The docstring opens with the call signature followed by a "--" line, the layout CPython reads as
// the function's text signature.
MORVEL_FUNCTION(project,
                "project(data, n_components=2, *, method=\"pca\", n_neighbors=15, perplexity=30.0, min_dist=0.0, "
                "spread=1.0, n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, metric=\"cosine\", "
                "seed=0)\n--\n\n"
                "Project the rows of a float matrix onto `n_components` coordinates.\n\n"
                "`method` is \"pca\" (default; deterministic and distance-faithful), \"umap\" or \"tsne\". The\n"
                "last two preserve local neighbourhoods but distort global geometry, and issue a warning.\n"
                "PCA and UMAP are reproducible for a fixed `seed` (on any number of CPUs); t-SNE is not (its\n"
                "optimiser is unseeded). Ctrl-C stops any of them. The UMAP keywords are validated whatever\n"
                "the method.\n\n"
                "Parameters\n"
                "----------\n"
                "data : array_like of shape (n, d)\n"
                "    A 2-D float array or a list of float lists; every value finite (ValueError naming the\n"
                "    row and column otherwise). Ragged lists are accepted: \"pca\" reads every row against\n"
                "    the first row's length (shorter rows as zero-padded, longer ones cut), \"umap\" and\n"
                "    \"tsne\" compare two rows over their common prefix.\n"
                "n_components : int, default 2\n"
                "    Output dimensions (>= 1; at most 255 for \"tsne\"). With \"pca\", a value at least d\n"
                "    returns the centred data followed by zero columns. A result too large to allocate\n"
                "    raises MemoryError.\n"
                "method : {'pca', 'umap', 'tsne'}, default 'pca'\n"
                "    - 'pca': scores on the leading principal axes of the centred rows (randomized, seeded;\n"
                "      not divided by n), so distances between output rows approximate those of the\n"
                "      data within the kept components; equivariant to the data's scale (scores beyond the\n"
                "      largest float, about 1.8e308, raise ValueError).\n"
                "    - 'umap': a seeded UMAP layout (exact neighbour search) tuned by the keywords below;\n"
                "      keeps neighbourhoods, not distances. Fewer than n_components + 2 rows give zeros.\n"
                "      Data far from unit scale is laid out as if divided by a power of two that brings its\n"
                "      largest |value| near 1.\n"
                "    - 'tsne': Barnes-Hut t-SNE (1000 epochs); keeps neighbourhoods, not reproducible;\n"
                "      fewer than 4 rows give the \"pca\" result. Data far from unit scale is read as for\n"
                "      \"umap\".\n"
                "n_neighbors : int, default 15\n"
                "    " MORVEL_DOC_N_NEIGHBORS " \"umap\" only.\n"
                "perplexity : float, default 30.0\n"
                "    Effective number of neighbours of t-SNE; clamped to [1, max(floor((n - 1) / 3), 1)].\n"
                "    \"tsne\" only.\n"
                "min_dist : float, default 0.0\n"
                "    " MORVEL_DOC_MIN_DIST " \"umap\" only.\n"
                "spread : float, default 1.0\n"
                "    " MORVEL_DOC_SPREAD " \"umap\" only.\n"
                "n_epochs : int, default 0\n"
                "    " MORVEL_DOC_N_EPOCHS " \"umap\" only.\n"
                "negative_sample_rate : int, default 5\n"
                "    " MORVEL_DOC_NEGATIVE_SAMPLE_RATE " \"umap\" only.\n"
                "repulsion_strength : float, default 1.0\n"
                "    " MORVEL_DOC_REPULSION_STRENGTH " \"umap\" only.\n"
                "metric : {'cosine', 'euclidean'}, default 'cosine'\n"
                "    " MORVEL_DOC_METRIC " \"umap\" only.\n"
                "seed : int, default 0\n"
                "    Seed of the \"pca\" sketch and of the \"umap\" start and sampling; ignored by \"tsne\"\n"
                "    (except below 4 rows).\n\n"
                "Returns\n"
                "-------\n"
                "ndarray of shape (n, n_components)\n"
                "    The projected rows, float64.",
                project_impl);

}  // namespace morvel::python
