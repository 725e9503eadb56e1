// The Python `KeyATM` class: keyword-assisted topics, each keyword topic drawing a token from its
// keywords alone or from its whole word distribution.
#include "python/keyatm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "models/keyatm/dynamic.h"
#include "base/save.h"
#include "math/design.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/gibbs.h"
#include "python/seeds.h"

namespace morvel::python {

namespace {

using keyatm::KeyAtmSettings;
using keyatm::KeyAtmState;
using Class = ModelClass<KeyAtmState>;

// Shared message for the five-hyperparameter check in validate_settings; weighted_lda checks only
// alpha and beta and raises its own narrower message.
constexpr const char* kHyperError = "alpha, beta, beta_keyword, gamma1, gamma2 must be > 0";

// ---- construction

// Must be a dict; its entries are checked after every argument is converted.
void read_keywords(KeyAtmSettings& s, nb::handle h) {
    // A problem with the dict or its entries is stored in keyword_problem rather than raised here;
    // validate_settings raises it once every other argument has been converted.
    read_seed_dict_arg("keywords", h, s.keyword_names, s.keyword_lists, s.keyword_problem);
}

// A saved model may have no keyword topics: weighted_lda builds one, and files saved before the
// keywords were kept load without them.
void read_saved_keywords(KeyAtmSettings& s, nb::handle h) {
    // Only the load path takes this shortcut: an empty dict clears both keyword vectors and skips
    // read_seed_dict_arg, while the constructor path always goes through read_keywords.
    if (PyDict_Check(h.ptr()) && PyDict_Size(h.ptr()) == 0) {
        s.keyword_names.clear();
        s.keyword_lists.clear();
        return;
    }
    read_keywords(s, h);
}

// Builds the dict by pairing keyword_names[t] with keyword_lists[t], so both vectors must have the
// same length; Python dicts keep insertion order, so the keyword topics are reported in their
// fitted order.
nb::object report_keywords(const KeyAtmSettings& s) {
    nb::dict d = new_dict();
    for (size_t t = 0; t < s.keyword_names.size(); ++t) d[py_str(s.keyword_names[t])] = py_str_list(s.keyword_lists[t]);
    return std::move(d);
}

// The constructor's argument table: each entry converts one Python argument into KeyAtmSettings
// and reports it back for `settings`. num_topics and alpha are read into optional requested_*
// fields and reported from the resolved fields, which validate_settings fills in.
const Params<KeyAtmSettings> kParams = {
    custom<KeyAtmSettings>("keywords", nullptr, false, read_keywords, report_keywords)
        .loaded_by(read_saved_keywords)
        .doc("dict of str to list of str",
             "The keyword topics: topic name -> keywords (at least one topic). These topics come first, in "
             "this order. Keywords are matched exactly against the training vocabulary; missing ones are "
             "reported by a warning, and a topic with none left is refused at fit time. Reported in "
             "`settings` and saved with the model."),
    custom<KeyAtmSettings>(
        "num_topics", "None", true,
        [](KeyAtmSettings& s, nb::handle h) {
            // Only the requested count is kept here; K itself is resolved in validate_settings,
            // where None falls back to the number of keyword topics.
            s.requested_topics = opt("num_topics", h, [](const char* name, nb::handle v) {
                return error::require_count(name, to_i64(name, v));
            });
        },
        [](const KeyAtmSettings& s) { return nb::cast(s.num_topics); })
        .doc("int or None",
             "Total number of topics K: the keyword topics plus num_topics - len(keywords) regular topics "
             "(named topic_<index>). None uses the keyword topics alone. K must be at least 2."),
    custom<KeyAtmSettings>(
        "alpha", "None", true,
        [](KeyAtmSettings& s, nb::handle h) { s.requested_alpha = opt("alpha", h, to_f64); },
        [](const KeyAtmSettings& s) { return nb::cast(s.alpha); })
        .doc("float or None",
             "Symmetric document-topic prior (finite and > 0); None uses 1 / K. Used as given only with "
             "estimate_alpha=False (a warning says so otherwise)."),
    keyword("beta", "0.01", &KeyAtmSettings::beta)
        .doc("float", "Dirichlet prior of every topic's distribution over the whole vocabulary (> 0)."),
    keyword("beta_keyword", "0.1", &KeyAtmSettings::beta_keyword)
        .doc("float", "Dirichlet prior of each keyword topic's distribution over its own keywords (> 0)."),
    keyword("gamma1", "1.0", &KeyAtmSettings::gamma1)
        .doc("float", "First shape of the Beta prior on each keyword topic's switch rate, the share of its "
                      "tokens drawn from the keyword distribution (> 0). Raise it to favour keywords."),
    keyword("gamma2", "1.0", &KeyAtmSettings::gamma2)
        .doc("float", "Second shape of that Beta prior (> 0). Raise it to favour the whole vocabulary."),
    keyword("seed", "13", &KeyAtmSettings::seed),
    keyword("estimate_alpha", "True", &KeyAtmSettings::estimate_alpha)
        .doc("bool", "Learn an asymmetric document-topic prior by slice sampling during the base fit (starting "
                     "from 50 / K); False keeps the fixed symmetric `alpha`."),
    sampler_choice<KeyAtmSettings>("'sparse'")
        .doc("{'sparse', 'cvb0'}",
             "The inference algorithm:\n"
             "- 'sparse': collapsed Gibbs sampling of topics and keyword switches; supports covariates, "
             "timestamps, `num_threads`, `theta_draws` and progress reports.\n"
             "- 'cvb0' (alias 'cvb'): deterministic collapsed variational Bayes for the base model only (no "
             "covariates, timestamps or prior_offset); runs all `iters` sweeps without progress reports."),
    workers_keyword("num_threads", "1", &KeyAtmSettings::num_threads)
        .doc("int",
             "Workers of the Gibbs fits (0 counts as 1); a fit's own `num_threads` overrides it. With 2 or "
             "more the sweeps are batched in parallel and results depend on the worker count (not on the "
             "machine); 'cvb0' results do not depend on it."),
};

// The keyword check runs first. For example, K=1 with three keyword topics reports the
// keyword-count message, while K=1 with one keyword topic reports "need at least 2 topics".
void check_topic_count(uint64_t K, size_t keyword_topics) {
    if (K < keyword_topics) throw ValueError("num_topics must be >= the number of keyword topics");
    if (K < 2) throw ValueError("need at least 2 topics");
}

// Runs after every constructor argument is converted, and turns the requested values into the
// resolved num_topics, alpha and use_cvb0 that the fit reads.
void validate_settings(KeyAtmSettings& s) {
    if (s.keyword_problem) throw ValueError(*s.keyword_problem);
    // With three keyword topics and num_topics=None, K is 3 and there are no regular topics;
    // num_topics=8 gives 3 keyword topics plus 5 regular ones.
    const uint64_t K = s.requested_topics.value_or(s.keyword_names.size());
    check_topic_count(K, s.keyword_names.size());
    s.num_topics = K;
    // Only a warning: the requested alpha is still stored in s.alpha below and reported by
    // `settings`, but the fit learns its own prior when estimate_alpha is set.
    if (s.estimate_alpha && s.requested_alpha)
        warn("KeyATM(alpha=…) is ignored when estimate_alpha=True (the default): α is learned each sweep starting "
             "from keyATM's 50/num_topics. Pass estimate_alpha=False to use your fixed α, or drop alpha= to silence "
             "this.");
    // The default is 1/K, so K=4 gives 0.25. It is computed even when estimate_alpha is true, and
    // it is finite and positive whenever K is at least 2.
    s.alpha = s.requested_alpha.value_or(1.0 / static_cast<double>(K));
    // The check runs after defaults are filled in, so a user-given alpha of 0, a NaN or an
    // infinite value in any of the five is refused here, before any fit.
    for (double v : {s.alpha, s.beta, s.beta_keyword, s.gamma1, s.gamma2})
        if (!checks::finite_positive(v)) throw ValueError(kHyperError);
    // "cvb" is accepted as an alias of "cvb0"; any other string is refused, so use_cvb0 is always
    // set from an accepted value.
    if (s.requested_sampler == "sparse")
        s.use_cvb0 = false;
    else if (s.requested_sampler == "cvb0" || s.requested_sampler == "cvb")
        s.use_cvb0 = true;
    else
        throw ValueError(fmt::format("unknown sampler {}; expected \"sparse\" or \"cvb0\"", quote(s.requested_sampler)));
}

// Builds the state directly, without validate_settings. The keyword vectors stay empty, so every
// topic is regular, and fields not set below keep their default-initialised values.
nb::object weighted_lda(nb::handle num_topics_h, nb::handle alpha_h, nb::handle beta_h, nb::handle seed_h) {
    const uint64_t K = error::require_count("num_topics", to_i64("num_topics", num_topics_h));
    const double alpha = to_f64("alpha", alpha_h);
    const double beta = to_f64("beta", beta_h);
    const uint64_t seed = to_u64("seed", seed_h);
    // The count check runs after all four arguments are converted, so a conversion error in alpha,
    // beta or seed is reported before a K of 0 or 1.
    if (K < 2) throw ValueError("need at least 2 topics");
    if (!checks::finite_positive(alpha) || !checks::finite_positive(beta))
        throw ValueError("alpha and beta must be > 0");
    KeyAtmState state;
    state.settings.num_topics = K;
    state.settings.alpha = alpha;
    state.settings.beta = beta;
    state.settings.seed = seed;
    return Class::adopt(std::move(state));
}

// ---- fit

bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// Notes on keywords the vocabulary lacks: some lost (a note), most lost (a stronger one). A topic
// that lost every word is refused afterwards.
void report_missing_keywords(const KeyAtmSettings& s, const std::vector<std::string>& vocabulary) {
    // Holds views into `vocabulary`, which outlives the set. Membership is exact string equality,
    // with no case folding or stemming.
    const std::unordered_set<std::string_view> vocab(vocabulary.begin(), vocabulary.end());
    std::vector<std::string> partial, major;
    for (size_t t = 0; t < s.keyword_names.size(); ++t) {
        const auto& words = s.keyword_lists[t];
        std::vector<std::string> missing;
        for (const auto& w : words)
            if (!vocab.contains(w)) missing.push_back(w);
        // Topics with nothing missing need no note, and topics with everything missing are skipped
        // here because keyword_ids refuses them with an error.
        if (missing.empty() || missing.size() == words.size()) continue;
        std::string joined;
        for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
        std::string note = fmt::format("'{}' ({} of {} not in vocabulary, ignored: {})", s.keyword_names[t],
                                       missing.size(), words.size(), joined);
        (2 * missing.size() >= words.size() ? major : partial).push_back(std::move(note));
    }
    auto join = [](const std::vector<std::string>& notes) {
        std::string out;
        for (size_t i = 0; i < notes.size(); ++i) out += (i ? "; " : "") + notes[i];
        return out;
    };
    // The two groups are reported as separate warnings, so a fit can emit both.
    if (!partial.empty()) warn(fmt::format("KeyATM: some keywords were dropped — {}", join(partial)));
    if (!major.empty())
        warn(fmt::format(
            "KeyATM: these topics lost most of their keywords and are now only weakly anchored — they keep their "
            "names but behave like unseeded topics (keyword_rate near zero, generic top words): {}. A common cause "
            "is unstemmed seeds against a stemmed vocabulary, or corpus pruning (rm_top / min_doc_freq) removing "
            "them; stem your seeds to match preprocessing, or drop these topics.",
            join(major)));
}

// K id lists (regular topics empty), repeats dropped; a keyword topic left empty is refused.
keyatm::IdLists keyword_ids(const KeyAtmSettings& s, const std::vector<std::string>& vocabulary) {
    // Repeated keywords are dropped per topic, keeping the first occurrence in order, so ["tcp",
    // "tcp", "socket"] becomes the ids of tcp then socket. The same word may still appear in two
    // different topics, because `seen` is reset for each topic.
    const auto ids = seed_word_ids(s.keyword_lists, vocabulary, s.num_topics, SeedMatch::Fixed, false);
    keyatm::IdLists out(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        std::unordered_set<uint64_t> seen;
        for (uint64_t w : ids[k])
            if (seen.insert(w).second) out[k].push_back(static_cast<uint32_t>(w));
    }
    // Only the first keyword_names.size() lists are checked, because the keyword topics come first
    // and the regular topics' lists are empty by design.
    for (size_t t = 0; t < s.keyword_names.size(); ++t)
        if (out[t].empty())
            throw ValueError(fmt::format(
                "KeyATM: seeded topic '{}' has no keywords left in the vocabulary (all were pruned or "
                "out-of-vocabulary); remove the topic or adjust its keywords / the vocabulary pruning",
                s.keyword_names[t]));
    return out;
}

// The segment of every document and the segment labels: distinct numbers ascending (integral
// values as integers, others as the shortest decimal) or distinct strings in byte order.
struct TimeIndex {
    // segment[d] is the index into `labels` of document d's timestamp, in the caller's document
    // order.
    std::vector<uint64_t> segment;
    std::vector<std::string> labels;
};

constexpr const char* kTimesUnreadable = "timestamps must be a sequence of numbers or strings, one per document";

// Used by both the numeric and string paths, so a length mismatch is reported the same way
// whichever form the timestamps take.
void check_time_count(size_t n, size_t D) {
    if (n != D) throw ValueError(fmt::format("timestamps has {} entries but corpus has {} documents", n, D));
}

std::string time_label(double x) {
    if (std::trunc(x) != x) return fmt_real(x);
    // 2^63 is exactly representable as a double, so x >= kTop catches every value above the int64
    // maximum; x == -2^63 converts exactly and is not clamped.
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    const int64_t v = x >= kTop ? std::numeric_limits<int64_t>::max()
                      : x < -kTop ? std::numeric_limits<int64_t>::min()
                                  : static_cast<int64_t>(x);
    return fmt::format("{}", v);
}

// Returns nullopt, so the caller can try another reading, for str and bytes (themselves
// sequences), for non-sequences, when PySequence_Fast fails (its error is cleared), and when any
// item is not str. A str that cannot be encoded as UTF-8 raises instead.
std::optional<std::vector<std::string>> try_str_seq(nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr())) return std::nullopt;
    nb::object seq = nb::steal(PySequence_Fast(h.ptr(), ""));
    if (!seq.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A single non-str item rejects the whole sequence, so a mixed list of numbers and strings
        // ends up as the kTimesUnreadable error.
        if (!PyUnicode_Check(items[i])) return std::nullopt;
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(items[i], &len);
        if (!text) throw nb::python_error();
        out.emplace_back(text, static_cast<size_t>(len));
    }
    return out;
}

// `distinct` must be sorted and contain every value, so lower_bound lands on the exact match. For
// example, values [2021, 2020, 2021] with distinct [2020, 2021] give [1, 0, 1].
template <class T>
std::vector<uint64_t> positions_in(const std::vector<T>& values, const std::vector<T>& distinct) {
    std::vector<uint64_t> out(values.size());
    for (size_t d = 0; d < values.size(); ++d)
        out[d] = static_cast<uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), values[d]) - distinct.begin());
    return out;
}

// The numeric reading is tried first, so numbers are ordered by value (9 before 10). Strings fall
// back to byte order, so "10" sorts before "9".
TimeIndex build_time_index(nb::handle times, size_t D) {
    TimeIndex out;
    if (auto nums = try_f64_seq(times)) {
        check_time_count(nums->size(), D);
        // Non-finite values are refused before sorting, since a NaN would break both std::sort's
        // ordering and std::unique's equality grouping.
        checks::check_all_finite_1d("timestamps", *nums);
        std::vector<double> distinct = *nums;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        out.segment = positions_in(*nums, distinct);
        for (double x : distinct) out.labels.push_back(time_label(x));
        return out;
    }
    if (auto strs = try_str_seq(times)) {
        check_time_count(strs->size(), D);
        std::vector<std::string> distinct = *strs;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        out.segment = positions_in(*strs, distinct);
        out.labels = std::move(distinct);
        return out;
    }
    throw ValueError(kTimesUnreadable);
}

// Covariate rows with the intercept prepended, and their names.
struct Design {
    // One row per document, intercept column first, followed by the covariate columns.
    keyatm::Rows rows;
    std::vector<std::string> names;
};

// Checks run in order: row count, finiteness, equal row lengths, then name count. rows[0] exists
// because the caller already refused D == 0 and the row count must equal D.
Design read_covariates(nb::handle h, size_t D, const std::optional<std::vector<std::string>>& feature_names,
                       const keyatm::FitRequest& req) {
    Rows rows = parse_feature_rows(h);
    if (rows.size() != D)
        throw ValueError(fmt::format("covariates has {} rows but corpus has {} documents", rows.size(), D));
    error::check_all_finite_2d("covariates", rows);
    const size_t F = rows[0].size();
    for (const auto& row : rows)
        if (row.size() != F) throw ValueError("all covariate rows must have the same length");
    if (feature_names && feature_names->size() != F)
        throw ValueError(fmt::format("feature_names has {} entries but covariates has {} columns",
                                     feature_names->size(), F));
    // λ is never re-fit when optimize_interval is 0, when burn_in uses up all sweeps, or when the
    // interval does not fit in the sweeps left. The fit still runs; only a warning is given.
    const uint64_t oi = req.optimize_interval;
    // iters <= burn_in is tested before the subtraction, so iters - burn_in cannot wrap. For
    // example, iters=200, burn_in=200, optimize_interval=50 warns and suggests iters >= 250.
    if (oi == 0 || req.iters <= req.burn_in || oi > req.iters - req.burn_in) {
        const uint64_t step = std::max<uint64_t>(oi, 1);
        // Saturates instead of overflowing when burn_in is near the uint64 maximum, so the
        // suggested iters count stays meaningful.
        const uint64_t first = req.burn_in > std::numeric_limits<uint64_t>::max() - step
                                   ? std::numeric_limits<uint64_t>::max()
                                   : req.burn_in + step;
        warn(fmt::format(
            "KeyATM covariate fit: λ was never optimized (iters={}, burn_in={}, optimize_interval={}), so "
            "feature_effects will be all-zero and feature_effect_se None — a null covariate result. The topics (φ/θ) "
            "are still valid. For covariate effects, fit with iters >= {} (>= burn_in + optimize_interval), lower "
            "burn_in, or set optimize_interval > 0.",
            req.iters, req.burn_in, oi, first));
    }
    auto design = design::with_intercept(rows, F, feature_names);
    return Design{std::move(design.x), std::move(design.names)};
}

// The column count must equal K, one log-prior term per topic; the finiteness check comes only
// after the shape checks pass.
keyatm::Rows read_prior_offset(nb::handle h, size_t D, uint64_t K) {
    Rows rows = parse_feature_rows(h);
    if (rows.size() != D)
        throw ValueError(fmt::format("prior_offset has {} rows but corpus has {} documents", rows.size(), D));
    for (const auto& row : rows)
        if (row.size() != K) throw ValueError(fmt::format("prior_offset must have {} columns (one per topic)", K));
    error::check_all_finite_2d("prior_offset", rows);
    return rows;
}

nb::object keyatm_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle covariates_h,
                      nb::handle feature_names_h, nb::handle times_h, nb::handle timestamps_h, nb::handle num_states_h,
                      nb::handle weights_h, nb::handle num_threads_h, nb::handle optimize_interval_h,
                      nb::handle burn_in_h, nb::handle prior_variance_h, nb::handle lbfgs_iters_h,
                      nb::handle progress_interval_h, nb::handle prior_offset_h, nb::handle keep_theta_draws_h,
                      nb::handle num_theta_draws_h, nb::handle convergence_tol_h, nb::handle report_interval_h,
                      nb::handle turbo_alpha_stride_h, nb::handle progress) {
    // The exclusive borrow is held until return, including while the GIL is released for the fit
    // below.
    KeyATM& self = nb::cast<KeyATM&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const KeyAtmSettings& s = self.settings;
    keyatm::FitRequest req;
    // Every argument is converted before any is validated, so a type error in a later argument is
    // reported ahead of a range error in an earlier one.
    req.iters = to_u64("iters", iters_h);
    const auto feature_names = opt("feature_names", feature_names_h, to_str_list);
    const uint64_t num_states = to_u64("num_states", num_states_h);
    const std::string weights = to_str("weights", weights_h);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    req.optimize_interval = to_u64("optimize_interval", optimize_interval_h);
    req.burn_in = to_u64("burn_in", burn_in_h);
    req.prior_variance = to_f64("prior_variance", prior_variance_h);
    req.lbfgs_iters = to_u64("lbfgs_iters", lbfgs_iters_h);
    uint64_t interval = to_u64("progress_interval", progress_interval_h);
    const bool keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    const uint64_t num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    req.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    const auto report_interval = opt("report_interval", report_interval_h, to_u64);
    req.turbo_alpha_stride = to_u64("turbo_alpha_stride", turbo_alpha_stride_h);

    ensure_finite_nonneg("convergence_tol", req.convergence_tol);
    ensure_finite_pos("prior_variance", req.prior_variance);
    const ProgressCallback cb = resolve_progress(progress, "keyATM");
    // A stride of 0 is refused outright; values above 1 are further limited to the base model
    // below.
    if (req.turbo_alpha_stride == 0)
        throw ValueError(
            "turbo_alpha_stride must be >= 1 (1 = exact; >1 = approximate, subsample documents in the alpha sampler)");
    if (given(times_h) && given(timestamps_h))
        throw ValueError("KeyATM.fit: pass either times= or timestamps=, not both");
    const bool has_time = given(times_h) || given(timestamps_h);
    // The deprecated alias takes effect only when progress_interval is left at 0. For example,
    // progress_interval=10 with report_interval=5 keeps 10.
    if (report_interval) {
        warn_deprecated("KeyATM.fit(report_interval=) is deprecated; use progress_interval= instead");
        if (interval == 0) interval = *report_interval;
    }
    // A per-call num_threads overrides the constructor's value, and 0 from either source becomes
    // 1.
    req.num_threads = std::max<uint64_t>(1, num_threads ? *num_threads : s.num_threads);
    req.corpus = corpus_from_fit_arg(data);
    const size_t D = req.corpus.num_docs();
    const uint64_t K = s.num_topics;
    // The empty-corpus check needs the converted corpus, so it comes after corpus_from_fit_arg.
    if (D == 0) throw ValueError("corpus contains no documents");
    req.draws = ThetaDrawOpts::for_fit(keep_theta_draws, num_theta_draws, req.iters);
    warn_theta_draw_memory(keep_theta_draws, num_theta_draws, D, K);
    // Warnings come before keyword_ids, which may throw; a topic that lost every keyword gets the
    // error only, never a note.
    report_missing_keywords(s, req.corpus.vocabulary);
    req.keywords = keyword_ids(s, req.corpus.vocabulary);
    // The generator is re-seeded from the settings on every fit, so refitting the same data with
    // the same settings repeats the result.
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    const auto weighting = keyatm::parse_weighting(weights);
    if (!weighting)
        throw ValueError(
            fmt::format("unknown weights={}; expected 'information-theory', 'inv-freq', or 'none'", quote(weights)));
    req.weighting = *weighting;
    // The default record interval is iters/50, at least 1: iters=1500 gives 30, and iters=20 gives
    // 1.
    if (interval == 0) interval = std::max<uint64_t>(req.iters / 50, 1);
    req.record_interval = interval;

    // Chooses the model. cvb0 allows only the base model; a turbo stride above 1 allows the base
    // model, with or without prior_offset; otherwise timestamps select the dynamic model, which
    // excludes both covariates and prior_offset.
    const bool has_covariates = given(covariates_h), has_offset = given(prior_offset_h);
    bool dynamic = false;
    if (s.use_cvb0) {
        if (has_time || has_covariates || has_offset)
            throw ValueError(
                "sampler=\"cvb0\" supports only the base keyATM (no timestamps, covariates, or prior_offset)");
    } else if (req.turbo_alpha_stride != 1) {
        if (has_time || has_covariates)
            throw ValueError(
                "turbo_alpha_stride > 1 applies only to the base keyATM (not the covariate or dynamic model)");
    } else if (has_time) {
        if (has_covariates) throw ValueError("`timestamps` (dynamic) and `covariates` are mutually exclusive");
        if (has_offset) throw ValueError("`prior_offset` (embedding anchor) is not supported with `timestamps`");
        dynamic = true;
    }

    // num_types is the vocabulary size of the converted corpus.
    req.num_types = req.corpus.num_words();
    req.num_topics = K;
    // The CVB0 fit delivers no progress; it still stops on Ctrl-C.
    const ProgressFn hook = s.use_cvb0 ? interrupt_hook() : progress_hook(cb);
    keyatm::VariantResults variant;
    keyatm::FitOutcome outcome;
    if (dynamic) {
        // num_states is validated only here, so an out-of-range value is ignored by non-dynamic
        // fits.
        if (num_states < 1) throw ValueError("num_states must be >= 1");
        TimeIndex ti = build_time_index(given(times_h) ? times_h : timestamps_h, D);
        const size_t T = ti.labels.size();
        // With the default num_states=5, the timestamps must contain at least 5 distinct values;
        // three distinct dates would be refused.
        if (num_states > T)
            throw ValueError(fmt::format("num_states ({}) cannot exceed the number of distinct timestamps ({})",
                                         num_states, T));
        // A stable sort groups documents by segment while keeping input order within each segment.
        // For example, segments [1, 0, 1] give order [1, 0, 2]. `order` is stored in the variant
        // to relate the reordered results to the input documents.
        std::vector<size_t> order(D);
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return ti.segment[a] < ti.segment[b]; });
        keyatm::DynamicRequest dreq;
        dreq.docs.reserve(D);
        dreq.time_index.reserve(D);
        for (size_t i : order) {
            // Documents are copied in sorted order; req.corpus stays intact in input order and is
            // moved into the outcome after the fit.
            dreq.docs.push_back(req.corpus.documents[i]);
            dreq.time_index.push_back(ti.segment[i]);
        }
        // The keyword ids are moved out of req, which is safe because this branch never passes req
        // to run_fit.
        dreq.keywords = std::move(req.keywords);
        dreq.num_types = req.num_types;
        dreq.num_topics = K;
        dreq.num_states = num_states;
        dreq.beta = s.beta;
        dreq.beta_keyword = s.beta_keyword;
        dreq.gamma1 = s.gamma1;
        dreq.gamma2 = s.gamma2;
        dreq.iters = req.iters;
        dreq.record_interval = req.record_interval;
        dreq.num_threads = req.num_threads;
        dreq.convergence_tol = req.convergence_tol;
        dreq.weighting = req.weighting;
        dreq.draws = req.draws;
        keyatm::DynamicOutcome d;
        {
            // The GIL is released only around the fit itself; `d` is assigned inside the scope and
            // read after the GIL is reacquired.
            nb::gil_scoped_release unlocked;
            d = keyatm::fit_keyatm_dynamic(std::move(dreq), hook, g);
        }
        outcome.model = std::move(d.model);
        outcome.stopped = d.stopped;
        outcome.corpus = std::move(req.corpus);
        variant.order = std::move(order);
        variant.time_labels = std::move(ti.labels);
    } else {
        if (has_covariates) {
            // Covariates are read after iters, burn_in and optimize_interval are set on req,
            // because read_covariates uses them for its warning.
            Design design = read_covariates(covariates_h, D, feature_names, req);
            req.covariates = std::move(design.rows);
            variant.feature_names = std::move(design.names);
        }
        if (has_offset) {
            req.prior_offset = read_prior_offset(prior_offset_h, D, K);
            // prior_offset without covariates still runs as a covariate fit: each document gets a
            // single intercept column of 1.0, named "intercept".
            if (!req.covariates) {
                req.covariates = keyatm::Rows(D, std::vector<double>{1.0});
                variant.feature_names = {"intercept"};
            }
        }
        req.alpha = s.alpha;
        req.beta = s.beta;
        req.beta_keyword = s.beta_keyword;
        req.gamma1 = s.gamma1;
        req.gamma2 = s.gamma2;
        req.estimate_alpha = s.estimate_alpha;
        req.use_cvb0 = s.use_cvb0;
        // The GIL stays released until the end of this else block.
        nb::gil_scoped_release unlocked;
        outcome = keyatm::run_fit(std::move(req), hook, g);
    }
    // Raising before store_outcome leaves self.fit as it was when the fit was interrupted or
    // failed.
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(!outcome.stopped, "fit stopped without a pending exception");
    // A prior deep in the subnormal range rounds to 0 in the likelihood, which is then -inf.
    for (const auto& [sweep, ll, perplexity] : outcome.model.ll_history)
        if (!checks::all_finite(std::array{ll, perplexity}))
            throw ValueError("KeyATM fit diverged: the log likelihood is not finite (raise alpha, beta or beta_keyword)");
    // Topic names for the keyword topics come from the settings; `variant` carries the feature
    // names, time labels and document order of the chosen model.
    keyatm::store_outcome(self.fit, std::move(outcome), s.keyword_names, variant);
    // Returns the same Python object, so calls can be chained, as in
    // KeyATM(kw).fit(docs).top_words(8).
    return nb::borrow(self_h);
}

// ---- results

nb::object arr2(const morvel::arrays::Arr2& a) { return arrays::numpy_f64_2d(a.rows, a.cols, a.data); }

// Each trace entry becomes a (sweep, list of float) tuple, in recorded order.
nb::object trace_list(const keyatm::Trace& trace) {
    return py_list(trace.size(), [&](size_t i) { return nb::make_tuple(trace[i].first, py_float_list(trace[i].second)); });
}

// The presence of feature_effects marks a covariate fit; a base or dynamic fit raises RuntimeError
// here.
const keyatm::KeyAtmFit& covariate_fit(const KeyATM& s) {
    const auto& fit = fitted_state(s);
    if (!fit.feature_effects) throw RuntimeError("model was fit without covariates");
    return fit;
}

// need_prevalence selects which dynamic result is tested: time_prevalence for its getter,
// transition for transition_matrix.
const keyatm::KeyAtmFit& dynamic_fit(const KeyATM& s, bool need_prevalence) {
    const auto& fit = fitted_state(s);
    if (need_prevalence ? !fit.time_prevalence : !fit.transition)
        throw RuntimeError("model was fit without timestamps");
    return fit;
}

}  // namespace

// ---- registration

void bind_KeyATM(nb::module_& m) {
    // validate_settings is passed as the constructor's final step, so every KeyATM built from
    // Python gets resolved num_topics, alpha and use_cvb0; weighted_lda does not go through this
    // step.
    Class c(m, "KeyATM",
            "Keyword-assisted topic model (keyATM): each keyword topic draws a token either from its keywords alone or "
            "from its whole word distribution, with a learned switch rate; regular topics follow the keyword "
            "topics.\n\n"
            "Use it to measure themes named in advance by a few keywords each, with extra regular topics to absorb "
            "the rest. Tokens are weighted (by default by their information content) so that frequent words weigh "
            "less. Besides the base model, `fit` offers a covariate model (document priors regressed on "
            "`covariates`) and a dynamic model (topic prevalence switching between hidden regimes over "
            "`timestamps`):\n\n"
            "    >>> kw = {\"network\": [\"socket\", \"tcp\"], \"files\": [\"archive\", \"directory\"]}\n"
            "    >>> model = KeyATM(kw, num_topics=8).fit(docs, iters=500)\n"
            "    >>> model.top_words(8), model.keyword_rate\n\n"
            "Reproducibility: the same data, settings and seed give the same result, bit for bit; Gibbs fits with "
            "2 or more workers depend on the worker count, 'cvb0' fits do not.",
            kParams, validate_settings);
    c.settings_members().save_load(morvel::save::tag::KeyATM);
    c.settings_beyond_record({"keywords", "estimate_alpha", "sampler"});
    c.estimate_members().converged_members().fit_history_member().topic_names_member();
    c.top_words_member(TopicRangeError::Plain).coherence_member().theta_draws_member().doc_lengths_member();
    c.gibbs_transform_member(
        "Topic proportions of new documents by Gibbs sampling against topic_word under the `alpha` vector (no "
        "covariates or timestamps are used; the keyword switch is not re-estimated).");
    auto& cls = c.cls();
    // Takes a shared borrow, so it can read the settings and fitted flag alongside other readers.
    cls.def("__repr__", [](const KeyATM& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("KeyATM(keyword_topics={}, num_topics={}, fitted={})", self.settings.keyword_names.size(),
                           self.settings.num_topics, fmt_bool(self.fit.fitted));
    });
    // A static constructor that bypasses validate_settings; its keyword-free state is the case
    // read_saved_keywords accepts when loading.
    def_static(cls, "weighted_lda", "num_topics, *, alpha=0.1, beta=0.01, seed=13", &weighted_lda,
               MethodDoc{"A new, unfitted KeyATM without keyword topics: LDA with weighted tokens (see the "
                         "`weights` of fit), a baseline to compare a keyword model with.",
                         {{"num_topics", "int", "Number of topics (at least 2)."},
                          {"alpha", "float", "Symmetric document-topic prior (finite and > 0)."},
                          {"beta", "float", "Symmetric topic-word prior (finite and > 0)."},
                          {"seed", "int", "Seed of the fit's random generator."}},
                         "KeyATM\nThe new model."});
    // The signature string lists the arguments in the same order as keyatm_fit's parameters after
    // self, with the defaults shown to Python users.
    def_method(cls, "fit",
               "data, *, iters=1500, covariates=None, feature_names=None, times=None, timestamps=None, num_states=5, "
               "weights='information-theory', num_threads=None, optimize_interval=50, burn_in=200, "
               "prior_variance=1.0, lbfgs_iters=20, progress_interval=0, prior_offset=None, keep_theta_draws=True, "
               "num_theta_draws=25, convergence_tol=0.0, report_interval=None, turbo_alpha_stride=1, progress=None",
               &keyatm_fit,
               MethodDoc{"Fit the base, covariate or dynamic model (chosen by the arguments); replaces the results "
                         "of the same kind of fit (a failed or interrupted fit leaves the object as it was).",
                         gibbs_fit_arg_docs({
                             {"iters", "int", "Sweeps over the corpus."},
                             {"covariates", "array_like of shape (D, F) or None",
                              "Document covariates (finite): selects the covariate model, in which each "
                              "document's topic prior is a log-linear regression on the standardised "
                              "covariates (`feature_effects`). Not with timestamps."},
                             {"feature_names", "list of str or None",
                              "F names for the covariate columns; None names them feature_0, feature_1, ..."},
                             {"times", "sequence of numbers or str, or None",
                              "One timestamp per document: selects the dynamic model, in which the topic "
                              "prevalence of each distinct timestamp (a time segment) follows one of "
                              "`num_states` regimes of a hidden Markov chain. Not with covariates."},
                             {"timestamps", "sequence of numbers or str, or None", "Another name for `times`."},
                             {"num_states", "int",
                              "Regimes of the dynamic model (1 to the number of distinct timestamps)."},
                             {"weights", "{'information-theory', 'inv-freq', 'none'}",
                              "Token weighting: 'information-theory' (alias 'info') weighs each token by its "
                              "word's surprisal -log2(n_w / N); 'inv-freq' (alias 'inverse-frequency') by "
                              "N / n_w; 'none' gives every token weight 1."},
                             {"num_threads", "int or None",
                              "Workers for this call only; None uses the constructor's `num_threads`."},
                             {"optimize_interval", "int",
                              "Sweeps between two re-fits of the covariate coefficients (covariate model)."},
                             {"burn_in", "int", "Sweeps before the first coefficient re-fit (covariate model)."},
                             {"prior_variance", "float",
                              "Variance of the Gaussian prior on the covariate coefficients (finite and > 0)."},
                             {"lbfgs_iters", "int", "Quasi-Newton steps of each coefficient re-fit."},
                             {"progress_interval", "int",
                              "Sweeps between two records of the traces (`log_likelihood_history`, "
                              "`alpha_history`, `pi_history`), the early-stop test and progress reports; 0 "
                              "uses max(iters / 50, 1)."},
                             {"prior_offset", "array_like of shape (D, K) or None",
                              "A fixed term added to each document's log prior per topic (turns the fit "
                              "into a covariate fit; not with timestamps)."},
                             {"convergence_tol", "float",
                              "Relative change of the log-likelihood between two records below which the "
                              "fit stops early (0 runs every sweep); `converged` then reports True."},
                             {"report_interval", "int or None", "Deprecated alias of `progress_interval`."},
                             {"turbo_alpha_stride", "int",
                              "Document stride of the prior's slice sampler in the base model: 1 is exact, "
                              "larger values use every n-th document (faster, approximate)."},
                         }),
                         "KeyATM\nThe fitted model itself."});

    // Each record is a (sweep, log-likelihood, perplexity) triple, taken every record interval of
    // the fit.
    c.getter("log_likelihood_history",
             [](const KeyATM& s) {
                 const auto& h = fitted_state(s).ll_history;
                 return py_list(h.size(), [&](size_t i) {
                     return nb::make_tuple(std::get<0>(h[i]), std::get<1>(h[i]), std::get<2>(h[i]));
                 });
             },
             "list of (int, float, float): (sweep, log-likelihood, perplexity) triples recorded by the fit.");
    c.getter("alpha_history", [](const KeyATM& s) { return trace_list(fitted_state(s).alpha_history); },
             "list of (int, list of float): (sweep, prior vector) pairs of the estimated document-topic prior.");
    c.getter("pi_history", [](const KeyATM& s) { return trace_list(fitted_state(s).pi_history); },
             "list of (int, list of float): (sweep, keyword switch rate per topic) pairs.");
    // fitted_state is called only for its check, and its result is discarded; the vector itself
    // comes from transform_prior.
    c.getter("alpha",
             [](const KeyATM& s) {
                 fitted_state(s);
                 return arrays::numpy_f64_1d(s.transform_prior());
             },
             "ndarray of shape (K,): the document-topic prior, the vector the fit estimated, else the symmetric "
             "alpha.");
    c.getter("keyword_rate", [](const KeyATM& s) { return arrays::numpy_f64_1d(fitted_state(s).keyword_rate); },
             "ndarray of shape (K,): per topic the share of its tokens drawn from its keyword distribution (0 for "
             "regular topics).");
    // Reads s.fit directly, without a fitted check, so it returns an empty list before any fit or
    // after a fit without covariates.
    c.getter("feature_names", [](const KeyATM& s) { return py_str_list(s.fit.feature_names); },
             "list of str: names of the coefficient columns (\"intercept\" first); empty without a covariate "
             "fit.");
    c.getter("feature_effects", [](const KeyATM& s) { return arr2(*covariate_fit(s).feature_effects); },
             "ndarray of shape (K, 1 + F): covariate coefficients of the log document prior, intercept first "
             "(RuntimeError without a covariate fit).");
    // None is returned when the fit produced no standard errors, while feature_effects itself is
    // still available.
    c.getter("feature_effect_se",
             [](const KeyATM& s) -> nb::object {
                 const auto& se = covariate_fit(s).feature_effect_se;
                 return se ? arr2(*se) : nb::none();
             },
             "ndarray of shape (K, 1 + F) or None: standard errors of feature_effects, None when they could not "
             "be computed.");
    // Like feature_names, these two getters read s.fit directly and return empty lists rather than
    // raising when there was no dynamic fit.
    c.getter("time_labels", [](const KeyATM& s) { return py_str_list(s.fit.time_labels); },
             "list of str: the distinct timestamps in ascending order, one per time segment; empty without a "
             "dynamic fit.");
    c.getter("time_state",
             [](const KeyATM& s) {
                 const auto& t = s.fit.time_state;
                 return py_list(t.size(), [&](size_t i) { return nb::cast(t[i]); });
             },
             "list of int: the regime of each time segment; empty without a dynamic fit.");
    // time_prevalence and transition_matrix raise RuntimeError through dynamic_fit instead of
    // returning empty results.
    c.getter("time_prevalence", [](const KeyATM& s) { return arr2(*dynamic_fit(s, true).time_prevalence); },
             "ndarray of shape (T, K): topic prevalence of each time segment (RuntimeError without a dynamic "
             "fit).");
    c.getter("transition_matrix", [](const KeyATM& s) { return arr2(*dynamic_fit(s, false).transition); },
             "ndarray of shape (S, S): regime transition probabilities, row = from, column = to (RuntimeError "
             "without a dynamic fit).");
}

}  // namespace morvel::python
