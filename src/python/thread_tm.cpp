// The reply-thread model: the `ThreadTM` class (construction, the fit front end with its seed
// words and prevalence anchors, readouts, save and load), its argument helpers and the bare
// estimator as a module function.
#include "python/thread_tm.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/thread_tm/analyses.h"
#include "models/thread_tm/intake.h"
#include "models/thread_tm/state.h"
#include "models/thread_tm/supervision.h"
#include "models/thread_tm/thread_tm.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/experimental.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/registry.h"
#include "python/seeds.h"

namespace morvel::python {
namespace {

// Each row becomes its own Python list of floats. For example 2 rows of 3 entries give [[a, b, c],
// [d, e, f]].
nb::object float_rows(const thread_tm::Rows& rows) {
    return py_list(rows.size(), [&](size_t i) { return py_float_list(rows[i]); });
}

// Refuses a product of caller counts that no allocation could hold.
void check_size(std::initializer_list<uint64_t> factors, const char* what) {
    // The running product starts at the byte size of a double, so it is the size in bytes. For
    // example {4, 2^62} gives 8 x 4 = 32, and 32 x 2^62 overflows 64 bits, which raises
    // ValueError.
    uint64_t n = sizeof(double);
    for (const uint64_t f : factors)
        if (__builtin_mul_overflow(n, f, &n)) throw ValueError(fmt::format("{} is too large", what));
}

// The core's preconditions, checked so that bad input is a ValueError and never a crash or a hang.
void check_fit_inputs(const std::vector<std::vector<uint32_t>>& docs, const std::vector<int64_t>& parents,
                      const std::vector<uint64_t>& groups, uint64_t num_groups, uint64_t k, uint64_t v) {
    const size_t d = docs.size();
    // This runs first, so the k - 1 factors below cannot wrap around for k = 0 or 1.
    if (k < 2) throw ValueError(fmt::format("num_topics must be >= 2, got {}", k));
    if (parents.size() != d)
        throw ValueError(fmt::format("parents has {} entries but there are {} documents", parents.size(), d));
    if (groups.size() != d)
        throw ValueError(fmt::format("groups has {} entries but there are {} documents", groups.size(), d));
    // Every word id is checked against v before the core is entered. For example v = 5 and
    // docs[2][0] = 5 is refused.
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < docs[i].size(); ++j)
            if (docs[i][j] >= v)
                throw ValueError(fmt::format("docs[{}][{}] = {} out of range; must be below num_types ({})", i, j,
                                             docs[i][j], v));
    if (auto e = thread_tm::forest_error(parents, true)) throw ValueError(*e);
    // With num_groups = 0 there is still one group, so group id 0 stays valid.
    const uint64_t g = std::max<uint64_t>(num_groups, 1);
    for (size_t i = 0; i < d; ++i)
        if (groups[i] >= g)
            throw ValueError(fmt::format("groups[{}] = {} out of range; must be below max(num_groups, 1) = {}", i,
                                         groups[i], g));
    check_size({g, k - 1}, "num_groups x (num_topics - 1)");
    check_size({k, v}, "num_topics x num_types");
    // Matches a documents x (K-1) x (K-1) array of doubles, for example d = 10^6 and k = 101 gives
    // 8 x 10^10 bytes.
    check_size({d, k - 1, k - 1}, "documents x (num_topics - 1)^2");
    // Word ids are 32-bit: a larger vocabulary could never be indexed.
    if (v > (uint64_t{1} << 32))
        throw ValueError(fmt::format("num_types must be at most 4294967296 (word ids are 32-bit), got {}", v));
}

// Parses arguments by position or keyword, checks every precondition with the interpreter lock
// held, then runs the estimator with the lock released. The result is converted to plain Python
// lists and floats only after a possible interrupt has been raised.
nb::object thread_tm_fit_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("thread_tm_fit",
             {{"docs", true}, {"parents", true}, {"groups", true}, {"num_groups", true}, {"num_topics", true},
              {"num_types", true}, {"em_iters"}, {"em_tol"}, {"seed"}},
             args, kwargs);
    const auto docs = to_u32_rows("docs", a[0]);
    const auto parents = to_i64_seq("parents", a[1]);
    const auto groups = to_u64_seq("groups", a[2]);
    const uint64_t num_groups = to_u64("num_groups", a[3]);
    const uint64_t num_topics = to_u64("num_topics", a[4]);
    const uint64_t num_types = to_u64("num_types", a[5]);
    // The defaults match the signature in the docstring: 150 iterations, tolerance 1e-6 and seed
    // 13.
    const uint64_t em_iters = a[6].is_valid() ? to_u64("em_iters", a[6]) : 150;
    const double em_tol = a[7].is_valid() ? to_f64("em_tol", a[7]) : 1e-6;
    const uint64_t seed = a[8].is_valid() ? to_u64("seed", a[8]) : 13;
    check_fit_inputs(docs, parents, groups, num_groups, num_topics, num_types);

    thread_tm::ThreadTmModel m;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // The generator is seeded from the single u64 seed, so equal seeds give equal random
        // starts.
        rng::ChaCha8 rng = rng::ChaCha8::from_u64(seed);
        m = thread_tm::fit_thread_tm(docs, parents, groups, num_groups, num_topics, num_types, em_iters, em_tol,
                                     std::nullopt, std::nullopt, std::nullopt, rng, stop);
    }
    // Without a pending error the model is complete, and it is converted below.
    raise_if_pending();
    nb::object topic_word = float_rows(m.topic_word);
    nb::object doc_eta = float_rows(m.doc_eta);
    nb::object anchor = float_rows(m.anchor);
    nb::object kappa = nb::float_(m.kappa);
    nb::object sigma2 = nb::float_(m.sigma2);
    nb::object p0 = nb::float_(m.p0);
    nb::object bounds = py_float_list(m.bound_history);
    // The tuple order is the one documented: topic_word, doc_eta, anchor, kappa, sigma2, p0,
    // bound_history.
    return nb::make_tuple(topic_word, doc_eta, anchor, kappa, sigma2, p0, bounds);
}

}  // namespace

MORVEL_FUNCTION(thread_tm_fit,
                "thread_tm_fit(docs, parents, groups, num_groups, num_topics, num_types, em_iters=150, "
                "em_tol=1e-6, seed=13)\n--\n\n"
                "Minimal, experimental fit entry point of the reply-thread topic model: variational EM on\n"
                "word-id documents whose topic log-odds follow a reply forest (`parents[d]` the document d\n"
                "answers, negative for a thread root) and revert to the anchor of their covariate group.\n"
                "Returns `(topic_word, doc_eta, anchor, kappa, sigma2, p0, bound_history)` as lists and\n"
                "floats. Document-topic proportions are the softmax of a `doc_eta` row with 0 appended for\n"
                "the reference topic, group prevalence the same from an `anchor` row; the raw rows give the\n"
                "tree-prior predictive means for held-out scoring. `kappa` is the reversion strength (NaN\n"
                "without reply edges or before the tree field is estimated), `sigma2` the mean diagonal of\n"
                "the reply-edge covariance and `p0` that of the root covariance.\n\n"
                "Parameters\n----------\n"
                "docs : list of list of int\n"
                "    The D documents as word ids, each below num_types.\n"
                "parents : sequence of int\n"
                "    One entry per document: the index of the document it answers, or a negative value for a\n"
                "    thread root. The replies must form a forest (no cycles, no self-reference).\n"
                "groups : sequence of int\n"
                "    The covariate group of each document, below max(num_groups, 1); all zeros with\n"
                "    num_groups=1 means no covariate.\n"
                "num_groups : int\n"
                "    Number of covariate groups G; each gets its own anchor row.\n"
                "num_topics : int\n"
                "    Number of topics K (at least 2); topic K - 1 is the reference of the log-odds.\n"
                "num_types : int\n"
                "    Vocabulary size V (at most 2**32, as word ids are 32-bit).\n"
                "em_iters : int, default 150\n"
                "    Most variational-EM iterations.\n"
                "em_tol : float, default 1e-6\n"
                "    Relative change of the bound below which EM stops (0 runs every iteration).\n"
                "seed : int, default 13\n"
                "    Seed of the random start, used only when the spectral start is unavailable.\n\n"
                "Returns\n-------\n"
                "tuple\n"
                "    (topic_word, doc_eta, anchor, kappa, sigma2, p0, bound_history): K x V, D x (K-1) and\n"
                "    max(G, 1) x (K-1) nested lists, three floats and the list of bounds per iteration.\n\n"
                "Notes\n-----\n"
                "Parent coupling only: no blend, content covariate, seed words or prevalence anchors (use\n"
                "ThreadTM for those). Sizes that no memory could hold raise ValueError or MemoryError.",
                thread_tm_fit_impl);

}  // namespace morvel::python

// ---------------------------------------------------------------------------------------------
// Argument helpers

namespace morvel::python {

namespace {

// f(), or nothing when it raised an ordinary Python error (the caller tries another reading).
template <class F>
auto attempt(F&& f) -> std::optional<decltype(f())> {
    // Lets the callers try readings in turn: integers, then floats, then strings.
    try {
        return f();
    } catch (nb::python_error& e) {
        // Errors outside Exception, such as KeyboardInterrupt, propagate. MemoryError propagates
        // too, so an allocation failure is not taken as a wrong input type and does not lead to
        // trying the next reading.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return std::nullopt;
    }
}

// ["a", "b"]: the names quoted as in every message.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    // Names are separated by ", ". For example two names give [quote(a), quote(b)].
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quote(names[i]);
    return out + "]";
}

void require_id_below_bound(size_t pos, uint64_t id, const std::string& shown) {
    // The shown text is passed in, so a float id is reported in its own format rather than as the
    // cast integer.
    if (id >= kMaxLevelId)
        throw ValueError(fmt::format("covariates[{}] = {} is too large; group and level ids must be below {}", pos,
                                     shown, kMaxLevelId));
}

}  // namespace

// Integer sequences are tried first, then real sequences of whole numbers, then string labels. The
// first reading that converts decides the coding, so an integer array never goes through the label
// path.
CodedLevels coerce_fit_covariates(nb::handle x) {
    CodedLevels out;
    if (auto ints = attempt([&] { return to_i64_seq("covariates", x); })) {
        out.ids.reserve(ints->size());
        for (size_t i = 0; i < ints->size(); ++i) {
            const int64_t v = (*ints)[i];
            // Negative ids are refused with their position, pointing to labels as the alternative.
            if (v < 0)
                throw ValueError(fmt::format(
                    "covariates[{}] = {} is negative; pass dense integer group ids 0..num_groups, or "
                    "string/categorical labels to have them auto-encoded",
                    i, v));
            require_id_below_bound(i, static_cast<uint64_t>(v), std::to_string(v));
            out.ids.push_back(static_cast<uint64_t>(v));
        }
    } else if (auto reals = attempt([&] { return to_f64_list("covariates", x); })) {
        out.ids.reserve(reals->size());
        for (size_t i = 0; i < reals->size(); ++i) {
            const double v = (*reals)[i];
            // Only finite, non-negative whole values pass. For example 2.0 becomes 2, while 2.5,
            // -1.0 and NaN are refused.
            if (!std::isfinite(v) || v < 0.0 || std::floor(v) != v)
                throw ValueError(fmt::format(
                    "covariates[{}] = {} is not a non-negative whole number; pass integer group ids "
                    "0..num_groups (e.g. df['group'].astype(int)) or string/categorical labels",
                    i, fmt_real(v)));
            // The bound is checked on the double before the cast, since converting a double beyond
            // the integer range is undefined. Passing kMaxLevelId forces the throw, with the
            // caller's value in the message.
            if (!(v < static_cast<double>(kMaxLevelId))) require_id_below_bound(i, kMaxLevelId, fmt_real(v));
            out.ids.push_back(static_cast<uint64_t>(v));
        }
    } else if (auto labels = attempt([&] { return to_str_seq("covariates", x); })) {
        // The keys view strings in labels, which outlives the map.
        std::unordered_map<std::string_view, uint64_t> index;
        std::vector<std::string> names;
        out.ids.reserve(labels->size());
        for (const std::string& label : *labels) {
            // Labels are coded in first-seen order. For example ["b", "a", "b"] gives ids 0, 1, 0
            // and labels ["b", "a"].
            auto [it, fresh] = index.try_emplace(label, names.size());
            if (fresh) names.push_back(label);
            out.ids.push_back(it->second);
        }
        out.labels = std::move(names);
    } else {
        throw ValueError(
            "covariates must be a sequence of dense integer group ids (0..num_groups) or of string/categorical "
            "labels (auto-encoded to 0..num_groups); got an unsupported type");
    }
    // The count is the largest id plus one. For example ids [0, 3] give 4 groups, and an empty
    // sequence gives 0.
    for (const uint64_t id : out.ids) out.count = std::max(out.count, id + 1);
    return out;
}

std::vector<int64_t> coerce_transform_covariates(nb::handle values, const std::vector<std::string>& fitted_labels) {
    // Integers are returned unchecked, negative ones included. The caller compares each against
    // the model's group count.
    if (auto ints = attempt([&] { return to_i64_seq("covariates", values); })) return std::move(*ints);
    if (auto reals = attempt([&] { return to_f64_list("covariates", values); })) {
        std::vector<int64_t> out;
        for (size_t i = 0; i < reals->size(); ++i) {
            const double v = (*reals)[i];
            // Whole values beyond the id range stay out of range after the cast's saturation.
            if (!std::isfinite(v) || std::trunc(v) != v)
                throw ValueError(fmt::format("covariates[{}] = {} is not a whole number; pass integer group ids or "
                                             "string/categorical labels matching the fitted groups",
                                             i, fmt_real(v)));
            // 0x1p63 is 2^63, so INT64_MAX and INT64_MIN stand in for values beyond the int64
            // range. For example 1e20 becomes INT64_MAX and is later refused as out of range.
            out.push_back(v >= 0x1p63 ? INT64_MAX : v < -0x1p63 ? INT64_MIN : static_cast<int64_t>(v));
        }
        return out;
    }
    if (auto labels = attempt([&] { return to_str_seq("covariates", values); })) {
        std::unordered_map<std::string_view, int64_t> position;
        // The walk runs from the last label down, so with a repeated label the first position
        // wins. For example ["x", "x"] maps x to 0.
        for (size_t g = fitted_labels.size(); g-- > 0;) position[fitted_labels[g]] = static_cast<int64_t>(g);
        std::vector<int64_t> out;
        for (size_t i = 0; i < labels->size(); ++i) {
            // Labels must match the fitted ones exactly. Unknown labels are refused with the full
            // list of fitted labels.
            auto it = position.find((*labels)[i]);
            if (it == position.end())
                throw ValueError(fmt::format("covariates[{}] = {} is not one of the fitted group labels {}", i,
                                             quote((*labels)[i]), quoted_list(fitted_labels)));
            out.push_back(it->second);
        }
        return out;
    }
    throw ValueError("covariates must be integer group ids or string/categorical labels matching the fitted groups");
}

uint64_t resolve_content_level(nb::handle level, uint64_t num_levels, const std::vector<std::string>& names) {
    // A string skips the integer reading, so "1" is looked up as a level name and never taken as
    // index 1.
    if (!PyUnicode_Check(level.ptr()))
        if (auto n = attempt([&] { return to_u64("level", level); })) {
            // Indices are checked against the level count. For example index 2 with 2 levels is
            // refused.
            if (*n >= num_levels)
                throw ValueError(
                    fmt::format("content level {} out of range; the model has {} level(s)", *n, num_levels));
            return *n;
        }
    if (PyUnicode_Check(level.ptr())) {
        const std::string name = to_str("level", level);
        // The first name that matches wins.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        throw ValueError(
            fmt::format("content level {} is not one of the fitted levels {}", quote(name), quoted_list(names)));
    }
    // Reached by values that are neither strings nor convertible to an unsigned integer, negative
    // numbers included.
    throw ValueError("content level must be an integer index or a string label");
}

}  // namespace morvel::python

// ---------------------------------------------------------------------------------------------
// The class

namespace morvel::python {

namespace {

using morvel::thread_tm::ThreadTmSettings;
using morvel::thread_tm::ThreadTmState;
using ThreadTM = PyModel<ThreadTmState>;

// num_topics is positional and the rest are keywords. The blend pins use custom converters because
// they are optional floats.
const Params<ThreadTmSettings> kParams = {
    positional("num_topics", nullptr, &ThreadTmSettings::num_topics)
        .doc("int", "Number of topics K (at least 2); topic K - 1 is the reference of the log-odds."),
    keyword("em_iters", "150", &ThreadTmSettings::em_iters)
        .doc("int", "Most variational-EM iterations of a fit (at least 1); the fit stops earlier when the bound's "
                    "relative change falls below 1e-6."),
    keyword("seed", "13", &ThreadTmSettings::seed)
        .doc("int", "Seed of the random start, used only when the spectral start is unavailable; the fit is "
                    "otherwise deterministic, and identical for any number of CPUs."),
    keyword("coupling", "'parent'", &ThreadTmSettings::coupling)
        .doc("{'parent', 'root', 'blend'}",
             "What a reply's topic log-odds follow:\n"
             "- 'parent': the post it answers (the reversion strength is `kappa`);\n"
             "- 'root': its thread's first post;\n"
             "- 'blend': a weighted mix of parent (blend_alpha), root (blend_beta) and its group's anchor "
             "(the rest), with the weights estimated unless pinned."),
    custom<ThreadTmSettings>(
        "blend_alpha", "None", true,
        [](ThreadTmSettings& s, nb::handle h) { s.pinned_blend_alpha = opt("blend_alpha", h, to_f64); },
        [](const ThreadTmSettings& s) { return detail::report_value(s.pinned_blend_alpha); })
        .doc("float or None", "Pin the parent weight of coupling='blend' to this value in [0, 1] (None estimates "
                              "it). Only with coupling='blend'; blend_alpha + blend_beta must be <= 1."),
    custom<ThreadTmSettings>(
        "blend_beta", "None", true,
        [](ThreadTmSettings& s, nb::handle h) { s.pinned_blend_beta = opt("blend_beta", h, to_f64); },
        [](const ThreadTmSettings& s) { return detail::report_value(s.pinned_blend_beta); })
        .doc("float or None", "Pin the root weight of coupling='blend' to this value in [0, 1] (None estimates "
                              "it). Only with coupling='blend'."),
};

// The gate comes first: with it closed no value is examined beyond its conversion.
void validate_settings(ThreadTmSettings& s) {
    require_experimental("ThreadTM");
    // The remaining rules come from the core's own validation and run only once the gate is open.
    morvel::thread_tm::validate_settings(s);
}

const ThreadTmState& fitted(const ThreadTM& self) {
    // self converts to its state, so readouts work on the ThreadTmState directly.
    if (!self.fitted) throw RuntimeError(kNotFitted);
    return self;
}

const corpus::Corpus& training_corpus(const ThreadTmState& s) {
    // The readouts that need the training documents (coherence, persistence, kappa_ci and the
    // corpus getter) go through this check.
    if (!s.corpus) throw RuntimeError("no training corpus retained; refit the model");
    return *s.corpus;
}

// ---- fit front end

// The converted keyword arguments of `fit` (the dictionaries and covariates are examined later).
struct FitArgs {
    // fit_impl overwrites every field from its arguments. weight and prevalence_strength keep
    // their signature defaults, because fit_supervision compares against them to detect a value
    // that was set without its feature.
    std::optional<std::vector<int64_t>> parents;
    std::optional<std::vector<std::string>> covariate_names;
    uint64_t min_count = 1;
    std::optional<std::vector<std::string>> content_names;
    std::string content_prior;
    double content_prior_var = 0.5;
    double content_smooth = 0.0;
    std::optional<std::vector<uint64_t>> depth_bins;
    std::string seed_prior;
    double weight = 0.01;
    std::optional<double> seed_strength;
    std::string seed_match;
    bool case_insensitive = false;
    double prevalence_strength = 0.5;
};

// The document tokens of a `Corpus` (ids back to their words) or of token lists.
constexpr std::string_view kNotTokenLists = "expected a Corpus or a list of token lists (list[list[str]])";

std::vector<std::vector<std::string>> input_tokens(nb::handle data) {
    // A Corpus is flattened back to words, so build_fit_corpus rebuilds the vocabulary and the
    // Corpus's own id order is not kept.
    if (auto c = try_copy_corpus(data)) {
        std::vector<std::vector<std::string>> docs(c->documents.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            docs[d].reserve(c->documents[d].size());
            for (const uint32_t w : c->documents[d]) docs[d].push_back(c->vocabulary.at(w));
        }
        return docs;
    }
    auto docs = try_token_lists(data);
    if (!docs) throw ValueError(std::string(kNotTokenLists));
    return std::move(*docs);
}

// Parents checked in document order: length, range, self-reference, then cycles from each start.
std::vector<int64_t> validated_parents(const std::vector<int64_t>& given, size_t d) {
    if (given.size() != d)
        throw ValueError(fmt::format("parents has {} entries but there are {} documents", given.size(), d));
    // The parents are returned as a copy, and the caller keeps the copy.
    if (auto e = morvel::thread_tm::forest_error(given, false)) throw ValueError(*e);
    return given;
}

std::vector<int64_t> fit_parents(const std::optional<std::vector<int64_t>>& given, size_t d) {
    // Without parents every document is a root (-1), and the fit is warned to have no tree.
    if (!given) {
        warn("ThreadTM.fit called with parents=None: no reply tree, so the model reduces to a plain logistic-normal "
             "topic model and kappa/sigma2 are undefined (NaN). Pass parents to use the reply structure.");
        return std::vector<int64_t>(d, -1);
    }
    return validated_parents(*given, d);
}

// ids holds one group per document. names holds one name per group, indexed by id.
struct Groups {
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
};

Groups fit_groups(nb::handle covariates, const std::optional<std::vector<std::string>>& names, size_t d) {
    // Without covariates every document is in group 0, named "all".
    if (!covariates.is_valid() || covariates.is_none()) return {std::vector<uint64_t>(d, 0), {"all"}};
    CodedLevels c = coerce_fit_covariates(covariates);
    if (c.ids.size() != d)
        throw ValueError(fmt::format("covariates has {} entries but there are {} documents", c.ids.size(), d));
    const uint64_t g = c.count;
    // Only integer ids can leave gaps, because labels are coded densely. For example ids [0, 2]
    // give 3 groups with group 1 unused, and a warning.
    if (!c.labels) {
        std::vector<bool> used(g, false);
        // used has count = largest id + 1 entries, so every id indexes it.
        for (const uint64_t id : c.ids) used[id] = true;
        if (std::find(used.begin(), used.end(), false) != used.end())
            warn("covariates has a gap: group ids are not dense 0..num_groups, so an empty phantom group will "
                 "appear in group_prevalence. Re-code the covariate to consecutive ids.");
    }
    std::vector<std::string> labels;
    // Explicit names win over coded labels, and labels win over the generated "group0", "group1",
    // and so on.
    if (names)
        labels = *names;
    else if (c.labels)
        labels = std::move(*c.labels);
    else
        for (uint64_t i = 0; i < g; ++i) labels.push_back(fmt::format("group{}", i));
    // For example covariate_names of length 2 for ids [0, 1, 2] is refused.
    if (labels.size() != g)
        throw ValueError(
            fmt::format("covariate_names has {} names but the covariate has {} groups", labels.size(), g));
    return {std::move(c.ids), std::move(labels)};
}

// spec stays empty without a content covariate. depth_bins is filled only for content="depth".
struct Content {
    std::optional<morvel::thread_tm::ContentSpec> spec;
    std::vector<std::string> labels;
    std::vector<uint64_t> depth_bins;
};

Content fit_content(nb::handle content, const FitArgs& a, const std::vector<int64_t>& parents) {
    // The prior's settings are checked whether or not a content covariate is given.
    double l1_rate = 0.0;
    if (a.content_prior != "l1" && a.content_prior != "l2")
        throw ValueError(fmt::format("content_prior must be \"l2\" or \"l1\", got {}", quote(a.content_prior)));
    if (!(std::isfinite(a.content_prior_var) && a.content_prior_var > 0.0))
        throw ValueError("content_prior_var must be finite and > 0");
    // The L1 rate is the inverse variance. For example content_prior_var 0.5 gives rate 2.0, and
    // "l2" keeps rate 0.
    if (a.content_prior == "l1") l1_rate = 1.0 / a.content_prior_var;
    if (!(std::isfinite(a.content_smooth) && a.content_smooth >= 0.0))
        throw ValueError("content_smooth must be finite and >= 0 (0 disables adjacent-level smoothing)");

    Content out;
    // Checked after the prior settings, so they are validated even when no content is given.
    if (!content.is_valid() || content.is_none()) return out;
    const size_t d = parents.size();
    std::vector<uint64_t> levels;
    uint64_t num_levels = 0;
    if (PyUnicode_Check(content.ptr())) {
        const std::string text = to_str("content", content);
        if (text != "depth")
            throw ValueError(
                fmt::format("content must be \"depth\" or a per-document label sequence, got {}", quote(text)));
        // Without depth_bins, the bins [0, 1, 3] are used.
        std::vector<uint64_t> bins = a.depth_bins.value_or(std::vector<uint64_t>{0, 1, 3});
        bool ok = !bins.empty() && bins[0] == 0;
        // The bins must start at 0 and strictly increase. For example [0, 2, 2] and [1, 3] are
        // refused.
        for (size_t i = 1; ok && i < bins.size(); ++i) ok = bins[i] > bins[i - 1];
        if (!ok)
            throw ValueError(
                "depth_bins must be strictly ascending lower edges starting at 0, e.g. [0, 1, 3] for "
                "root/shallow/deep");
        // Levels come from each document's depth in the parent forest the caller passes.
        auto g = morvel::thread_tm::depth_content_groups(parents, bins);
        if (a.content_names) {
            if (a.content_names->size() != g.num_levels)
                throw ValueError(fmt::format("content_names has {} names but depth_bins define {} levels",
                                             a.content_names->size(), g.num_levels));
            // Custom names must match the level count that the bins define.
            g.labels = *a.content_names;
        }
        levels = std::move(g.levels);
        num_levels = g.num_levels;
        out.labels = std::move(g.labels);
        out.depth_bins = std::move(bins);
    } else {
        // A per-document content sequence is coded like covariates: integer ids, whole reals or
        // labels.
        CodedLevels c = coerce_fit_covariates(content);
        if (c.ids.size() != d)
            throw ValueError(fmt::format("content has {} entries but there are {} documents", c.ids.size(), d));
        num_levels = c.count;
        if (a.content_names)
            out.labels = *a.content_names;
        else if (c.labels)
            out.labels = std::move(*c.labels);
        else
            for (uint64_t i = 0; i < num_levels; ++i) out.labels.push_back(fmt::format("content{}", i));
        if (out.labels.size() != num_levels)
            throw ValueError(fmt::format("content_names has {} names but the content covariate has {} levels",
                                         out.labels.size(), num_levels));
        levels = std::move(c.ids);
    }
    // The spec carries the coded levels, their count, the prior variance, the L1 rate (0 for L2)
    // and the smoothing.
    out.spec = morvel::thread_tm::ContentSpec{std::move(levels), num_levels, a.content_prior_var, l1_rate,
                                              a.content_smooth};
    return out;
}

// ---- seed words and prevalence anchors

struct Supervision {
    // spec stays empty when neither seeds nor anchors are given. topic_names and seed_matches
    // always hold K entries.
    std::optional<morvel::thread_tm::SupervisionSpec> spec;
    std::vector<std::string> topic_names;
    std::vector<std::vector<std::string>> seed_matches;
};

// The items of a dict, snapshotted so that reading a value cannot disturb the walk.
nb::object dict_items(nb::handle dict) { return checked(PyDict_Items(dict.ptr())); }

// "12" or "+12": the number when it is below `bound`.
std::optional<uint64_t> small_decimal(std::string_view key, uint64_t bound) {
    // One leading '+' is dropped. An empty key or one with any non-digit gives nothing, so "-1"
    // and "1a" are not numbers.
    if (!key.empty() && key[0] == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once n reaches the bound it stops growing, so it cannot overflow, but the scan goes on
        // to reject a later non-digit. For example "12" with bound 5 gives n = 12, which is
        // returned as nothing, while "+3" gives 3.
        if (n >= bound) continue;  // already too large; keep scanning for a non-digit
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n < bound ? std::optional<uint64_t>(n) : std::nullopt;
}

Supervision fit_supervision(nb::handle seed_words, nb::handle anchors, const FitArgs& a, uint64_t k,
                            const corpus::Corpus& corpus, const std::vector<std::string>& group_names) {
    const bool has_seeds = seed_words.is_valid() && !seed_words.is_none();
    const bool has_anchors = anchors.is_valid() && !anchors.is_none();
    // Setting seed_strength, or a weight other than the 0.01 default, without seed_words only
    // warns.
    if (!has_seeds && (a.seed_strength || std::fabs(a.weight - 0.01) > 1e-12))
        warn("weight/seed_strength was set but seed_words is None; the word-seeding knobs are ignored (pass "
             "seed_words to seed topics).");
    if (!has_anchors && std::fabs(a.prevalence_strength - 0.5) > 1e-12)
        warn("prevalence_strength was set but prevalence_anchor is None; prevalence anchoring is ignored (pass "
             "prevalence_anchor to steer prevalence).");

    Supervision out;
    // Topics not named by seed_words keep their default names.
    out.topic_names = default_topic_names(k);
    out.seed_matches.assign(k, {});
    morvel::thread_tm::SupervisionSpec spec;
    if (has_seeds) {
        morvel::thread_tm::SeedPrior prior;
        // seed_prior, weight and seed_strength are checked only when seed_words is given.
        if (a.seed_prior == "frequency")
            prior = morvel::thread_tm::SeedPrior::frequency;
        else if (a.seed_prior == "uniform")
            prior = morvel::thread_tm::SeedPrior::uniform;
        else
            throw ValueError("seed_prior must be \"frequency\" or \"uniform\"");
        if (!(std::isfinite(a.weight) && a.weight >= 0.0 && a.weight <= 1.0))
            throw ValueError("weight must be finite and in [0, 1] (as in SeededLDA / the seededlda package)");
        if (a.seed_strength && !(std::isfinite(*a.seed_strength) && *a.seed_strength >= 0.0))
            throw ValueError("seed_strength must be finite and >= 0");
        const SeedMatch mode = SeedMatch::parse(a.seed_match);
        if (!PyDict_Check(seed_words.ptr()))
            throw ValueError(
                "seed_words must be a dict mapping a topic (an int index or a string name) to a list of keyword "
                "strings, e.g. {0: [\"orbit\", \"planet\"]} or {\"space\": [\"orbit\", \"planet\"]}");
        std::vector<std::vector<std::string>> patterns(k);
        uint64_t slot = 0;
        bool by_name = false, by_index = false;
        // The items are snapshotted as a list of pairs. The borrowed pointers below stay valid
        // because items holds them.
        const nb::object items = dict_items(seed_words);
        const Py_ssize_t n = PyList_Size(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item(PyList_GetItem(items.ptr(), i));
            nb::handle key(PyTuple_GetItem(item.ptr(), 0)), value(PyTuple_GetItem(item.ptr(), 1));
            // The value is converted before the key is examined, so a bad value is reported before
            // a bad key.
            auto words = attempt([&] { return to_str_seq("seed_words", value); });
            if (!words) throw ValueError("seed_words values must be a list of keyword strings");
            // Refused before the integer reading, because a Python bool would otherwise convert to
            // topic 0 or 1.
            if (is_bool_like(key))
                throw ValueError("seed_words keys must be an int topic index or a string topic name, not a bool");
            if (PyUnicode_Check(key.ptr())) {
                const std::string name = to_str("seed_words", key);
                // String keys fill slots 0, 1, 2, and so on, in dict order. For example with K =
                // 3, {"space": ..., "sports": ...} fills slots 0 and 1, and a fourth name would be
                // refused.
                if (slot >= k)
                    throw ValueError(fmt::format("seed_words names {} topics but num_topics={}; pass at most K names",
                                                 slot + 1, k));
                // A digit-string key takes the next slot, not its number. For example "2" as the
                // first key with K = 3 names slot 0, with a warning.
                if (auto t = small_decimal(name, k))
                    warn(fmt::format("seed_words key {} is a string, so it NAMES a topic and takes the next leading "
                                     "slot (slot {}), not index {}; pass the int {} for a positional slot.",
                                     quote(name), slot, *t, *t));
                out.topic_names[slot] = name;
                patterns[slot] = std::move(*words);
                ++slot;
                by_name = true;
                continue;
            }
            auto t = attempt([&] { return to_u64("seed_words", key); });
            if (!t) throw ValueError("seed_words keys must be an int topic index or a string topic name");
            if (*t >= k)
                throw ValueError(fmt::format("seed_words topic index {} is out of range for num_topics={}", *t, k));
            // An integer key sets that topic's patterns directly and does not advance the slot.
            patterns[*t] = std::move(*words);
            by_index = true;
        }
        // Mixing key types is refused only after the loop, whatever the order of the keys.
        if (by_name && by_index)
            throw ValueError("seed_words keys must be all int topic indices or all string topic names, not a mix");
        // Each topic's patterns are matched against the fitted vocabulary, which min_count has
        // already pruned.
        const auto matched = seed_word_ids(patterns, corpus.vocabulary, k, mode, a.case_insensitive);
        bool any = false;
        for (uint64_t t = 0; t < k; ++t)
            for (const uint64_t w : matched[t]) {
                // The matched words are recorded per topic for the seed_matches readout.
                out.seed_matches[t].push_back(corpus.vocabulary[w]);
                any = true;
            }
        const std::vector<uint64_t> counts(corpus.word_counts.begin(), corpus.word_counts.end());
        // Pseudo-counts come from the matches and the corpus word counts. The prior and weight
        // decide the scale, and a given seed_strength replaces them.
        spec.seeds = morvel::thread_tm::seed_pseudocounts(matched, counts, prior, a.weight, a.seed_strength);
        if (!any)
            warn("no seed words matched the fitted vocabulary (all dropped by min_count or absent); the fit is "
                 "unseeded.");
    }
    if (has_anchors) {
        const double strength = a.prevalence_strength;
        if (!(std::isfinite(strength) && strength >= 0.0 && strength <= 1.0))
            throw ValueError("prevalence_strength must be finite and in [0, 1]");
        if (!PyDict_Check(anchors.ptr()))
            throw ValueError(
                "prevalence_anchor must be a dict mapping a group (an int index or a string label) to a length-K "
                "topic mix");
        std::unordered_map<std::string_view, uint64_t> position;
        // The keys view group_names, which outlives the map.
        for (size_t g = 0; g < group_names.size(); ++g) position[group_names[g]] = g;  // the last one wins
        const uint64_t num_groups = group_names.size();
        const nb::object items = dict_items(anchors);
        const Py_ssize_t n = PyList_Size(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item(PyList_GetItem(items.ptr(), i));
            nb::handle key(PyTuple_GetItem(item.ptr(), 0)), value(PyTuple_GetItem(item.ptr(), 1));
            // g is set by either branch, from a label or from an index.
            uint64_t g = 0;
            if (PyUnicode_Check(key.ptr())) {
                const std::string label = to_str("prevalence_anchor", key);
                auto it = position.find(label);
                if (it == position.end())
                    throw ValueError(fmt::format("prevalence_anchor label {} is not one of the covariate groups {}",
                                                 quote(label), quoted_list(group_names)));
                g = it->second;
            } else {
                auto id = attempt([&] { return to_u64("prevalence_anchor", key); });
                if (!id) throw ValueError("prevalence_anchor keys must be an int group index or a string group label");
                g = *id;
            }
            // Labels always resolve in range, so this check matters for integer keys. For example
            // key 3 with 2 groups is refused.
            if (g >= num_groups)
                throw ValueError(fmt::format("prevalence_anchor group index {} is out of range for {} group(s)", g,
                                             num_groups));
            auto mix = attempt([&] { return to_f64_list("prevalence_anchor", value); });
            if (!mix) throw ValueError("prevalence_anchor values must be a length-K list of numbers");
            // A mix must have one entry per topic. For example [0.5, 0.5] with K = 3 is refused.
            if (mix->size() != k)
                throw ValueError(fmt::format("prevalence_anchor[{}] has length {}, expected num_topics={}", g,
                                             mix->size(), k));
            for (const double x : *mix)
                if (!std::isfinite(x) || x < 0.0)
                    throw ValueError(fmt::format(
                        "prevalence_anchor[{}] must be a non-negative topic mix (got a negative or non-finite "
                        "entry); it need not sum to 1",
                        g));
            // An integer key and a label that name the same group add two entries.
            spec.prevalence_anchors.emplace_back(g, morvel::thread_tm::anchor_target(*mix), strength);
        }
    }
    // A spec is handed to the fit only when it holds seeds or anchors.
    if (!spec.seeds.empty() || !spec.prevalence_anchors.empty()) out.spec = std::move(spec);
    return out;
}

// The first estimate of a fit that is not finite (kappa, sigma2, p0 and the blend weights may be
// NaN by design and are not looked at), or null.
const char* first_non_finite(const morvel::thread_tm::ThreadTmModel& m) {
    // Checked in a fixed order, and the first non-finite estimate names the error.
    if (!checks::all_finite(m.topic_word)) return "topic_word";
    if (m.topic_word_by_group)
        for (const Rows& level : *m.topic_word_by_group)
            if (!checks::all_finite(level)) return "topic_word_by_group";
    if (!checks::all_finite(m.doc_eta)) return "doc_eta";
    if (!checks::all_finite(m.anchor)) return "the group anchors";
    if (!checks::all_finite(m.bound_history)) return "the bound";
    return nullptr;
}

// The settings that can push the EM that far, as the fit used them.
std::string divergence_hint(const FitArgs& a, bool content, nb::handle seed_words, nb::handle anchors) {
    std::vector<std::string> knobs;
    // Only knobs in use are suggested, joined with ", or ". For example L2 content together with
    // anchors gives "raise content_prior_var or lower content_smooth, or lower
    // prevalence_strength".
    if (content)
        knobs.push_back(a.content_prior == "l1" ? "raise content_prior_var (the L1 rate is its inverse)"
                                                : "raise content_prior_var or lower content_smooth");
    if (seed_words.is_valid() && !seed_words.is_none()) knobs.push_back("lower seed_strength or weight");
    if (anchors.is_valid() && !anchors.is_none()) knobs.push_back("lower prevalence_strength");
    if (knobs.empty()) return "check the documents for extreme token counts";
    std::string out;
    for (size_t i = 0; i < knobs.size(); ++i) out += (i ? ", or " : "") + knobs[i];
    return out;
}

nb::object fit_impl(nb::handle self_h, nb::handle data, nb::handle parents_h, nb::handle covariates,
                    nb::handle covariate_names, nb::handle min_count, nb::handle content, nb::handle content_names,
                    nb::handle content_prior, nb::handle content_prior_var, nb::handle content_smooth,
                    nb::handle depth_bins, nb::handle seed_words, nb::handle seed_prior, nb::handle weight,
                    nb::handle seed_strength, nb::handle seed_match, nb::handle case_insensitive,
                    nb::handle prevalence_anchor, nb::handle prevalence_strength) {
    ThreadTM& self = nb::cast<ThreadTM&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // Every argument is converted before the gate and before the data is read, so a bad argument
    // type raises first.
    FitArgs a;
    a.parents = opt("parents", parents_h, to_i64_seq);
    a.covariate_names = opt("covariate_names", covariate_names, to_str_list);
    a.min_count = to_u64("min_count", min_count);
    a.content_names = opt("content_names", content_names, to_str_list);
    a.content_prior = to_str("content_prior", content_prior);
    a.content_prior_var = to_f64("content_prior_var", content_prior_var);
    a.content_smooth = to_f64("content_smooth", content_smooth);
    a.depth_bins = opt("depth_bins", depth_bins, to_u64_seq);
    a.seed_prior = to_str("seed_prior", seed_prior);
    a.weight = to_f64("weight", weight);
    a.seed_strength = opt("seed_strength", seed_strength, to_f64);
    a.seed_match = to_str("seed_match", seed_match);
    a.case_insensitive = to_bool("case_insensitive", case_insensitive);
    a.prevalence_strength = to_f64("prevalence_strength", prevalence_strength);

    require_experimental("ThreadTM");
    // Words seen fewer than min_count times are dropped. Documents emptied by this are counted in
    // emptied and kept as nodes of the forest.
    morvel::thread_tm::FitCorpus fc = morvel::thread_tm::build_fit_corpus(input_tokens(data), a.min_count);
    if (fc.emptied > 0)
        warn(fmt::format("min_count={} emptied {} document(s) of all tokens; they remain as reply-tree nodes but "
                         "contribute no words (their topic proportions are prior-only). Lower min_count to keep them.",
                         a.min_count, fc.emptied));
    const size_t d = fc.corpus.documents.size();
    // Sizes no allocation could hold are refused before anything is built from num_topics.
    const uint64_t k = self.settings.num_topics;
    // Refused before parents, groups or supervision are built from num_topics.
    check_size({k, fc.corpus.vocabulary.size()}, "num_topics x vocabulary size");
    check_size({d, k - 1, k - 1}, "documents x (num_topics - 1)^2");
    const std::vector<int64_t> parents = fit_parents(a.parents, d);
    Groups groups = fit_groups(covariates, a.covariate_names, d);

    morvel::thread_tm::FitRecord record;
    const ThreadTmSettings& st = self.settings;
    if (st.coupling == "root") {
        // Under root coupling the record holds the parents rewritten by root_star_parents.
        record.parents = morvel::thread_tm::root_star_parents(parents);
    } else {
        record.parents = parents;
        if (st.coupling == "blend" && !st.pinned_blend_alpha && !st.pinned_blend_beta) {
            // Replies whose parent is itself a reply: only these tell the parent and root weights apart.
            uint64_t deep = 0;
            // A reply counts when its parent is itself a reply. For example parents [-1, 0, 1]
            // give deep = 1, which still warns.
            for (const int64_t p : parents) deep += p >= 0 && parents[static_cast<size_t>(p)] >= 0 ? 1 : 0;
            if (deep <= 1)
                warn("coupling=\"blend\": the reply tree has almost no depth-3+ structure (a node's parent is its "
                     "thread root), so the parent weight \u03b1 and root weight \u03b2 are not separately identified "
                     "and the split is arbitrary. Pin blend_alpha/blend_beta, or use coupling=\"parent\"/\"root\".");
        }
    }
    // Content levels come from the caller's validated parents, not from the rewritten record
    // parents, so depth follows the actual reply tree.
    Content c = fit_content(content, a, parents);
    // Checked after content is parsed, so content errors are reported first.
    if (c.spec && seed_words.is_valid() && !seed_words.is_none())
        throw ValueError(
            "seed_words is not supported together with a content covariate; fit the seeds without content, or drop "
            "seed_words (prevalence_anchor works with content).");
    // Needs groups.names and fc.corpus, so it must run before both are moved into the record
    // below.
    Supervision sup =
        fit_supervision(seed_words, prevalence_anchor, a, st.num_topics, fc.corpus, groups.names);

    record.group_labels = std::move(groups.names);
    record.doc_groups = std::move(groups.ids);
    record.topic_names = std::move(sup.topic_names);
    record.seed_matches = std::move(sup.seed_matches);
    record.content_labels = std::move(c.labels);
    record.depth_bins = std::move(c.depth_bins);
    // The corpus is moved last, after every step that reads it.
    record.corpus = std::move(fc.corpus);
    morvel::thread_tm::ThreadTmModel model;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        model = morvel::thread_tm::run_fit(st, record, c.spec, sup.spec, stop);
    }
    raise_if_pending();  // Ctrl-C: the model stays as it was
    // Checked before anything is stored, so a diverged fit leaves the previous model and fit in
    // place.
    if (const char* what = first_non_finite(model))
        throw ValueError(fmt::format("ThreadTM fit diverged: {} is not finite after EM; {}", what,
                                     divergence_hint(a, c.spec.has_value(), seed_words, prevalence_anchor)));
    // Record and model are stored together only after every check has passed.
    self.store_fit(std::move(record), std::move(model));
    return nb::borrow(self_h);
}

// ---- readouts

nb::object top_words_impl(const ThreadTM& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const ThreadTmState& s = fitted(self);
    // K is taken from the stored topic_word rows.
    return topic_words_helper(s.topic_word, s.vocabulary, s.topic_word.size(), n, topic, weights);
}

nb::object coherence_impl(const ThreadTM& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const ThreadTmState& s = fitted(self);
    return rows_coherence(training_corpus(s), s.topic_word, a);
}

void save_impl(const ThreadTM& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    const ThreadTmState& s = fitted(self);
    // Only a fitted model can be saved, since fitted() is checked first.
    ModelClass<ThreadTmState>::write_model(path, morvel::save::tag::ThreadTM, s);
}

nb::object load_impl(nb::handle, nb::handle path_h) {
    using Class = ModelClass<ThreadTmState>;
    const std::string path = to_str("path", path_h);
    std::vector<uint8_t> tail;
    ThreadTmState state = save::load_state<ThreadTmState>(path, morvel::save::tag::ThreadTM, &tail);
    // The loaded state becomes a new object, and tail holds any bytes after it in the file.
    return Class::finish_load(Class::as_loaded(std::move(state)), tail);
}

nb::object blend_weights(const ThreadTM& self) {
    const ThreadTmState& s = fitted(self);
    nb::dict d = new_dict();
    d["alpha"] = nb::float_(s.blend_alpha);
    d["beta"] = nb::float_(s.blend_beta);
    // The anchor weight is whatever alpha and beta leave. For example alpha 0.3 and beta 0.5 give
    // 0.2, and NaN weights give NaN.
    d["anchor"] = nb::float_((1.0 - s.blend_alpha) - s.blend_beta);
    d["alpha_se"] = nb::float_(s.blend_alpha_se);
    d["beta_se"] = nb::float_(s.blend_beta_se);
    d["anchor_se"] = nb::float_(s.blend_anchor_se);
    return d;
}

// ---- analyses

bool present(nb::handle h) { return h.is_valid() && !h.is_none(); }

// Used when the fitted parents hold no reply edge.
constexpr const char* kNoTreeTransform =
    "transform needs a model fit with a reply tree; this model was fit with parents=None (the step/root variances "
    "are undefined). Refit with parents, or use CTM for tree-free inference.";

Rows prevalence_anchors(const ThreadTmState& s) {
    Rows out;
    // Each group's prevalence row becomes its anchor.
    for (const auto& row : s.group_prevalence) out.push_back(morvel::thread_tm::anchor_from_prevalence(row));
    return out;
}

nb::object transform_impl(const ThreadTM& self, nb::handle data, nb::handle parents_h, nb::handle covariates_h,
                          nb::handle content_h) {
    SharedBorrow guard(flag(self));
    // parents is converted before the fitted check, so a bad argument raises first even on an
    // unfitted model.
    const auto given_parents = opt("parents", parents_h, to_i64_seq);
    const ThreadTmState& s = fitted(self);
    std::optional<std::vector<int64_t>> covariates;
    // Group labels are resolved against the labels fixed at fit.
    if (present(covariates_h)) covariates = coerce_transform_covariates(covariates_h, s.group_labels);
    if (present(content_h) && s.topic_word_by_group.empty())
        throw ValueError(
            "content= was passed to transform, but the model was not fit with a content covariate; refit with "
            "content= or drop it here");
    const bool blend = s.settings.coupling == "blend";
    // A NaN coupling (reachable only through a crafted file) would silently give NaN rows to every reply.
    const bool coupling_known =
        blend ? std::isfinite(s.blend_alpha) && std::isfinite(s.blend_beta) : std::isfinite(s.kappa);
    if (!std::isfinite(s.sigma2) || !std::isfinite(s.p0) || !coupling_known) {
        // With no reply edge at fit, the tree estimates can never exist.
        if (std::none_of(s.parents.begin(), s.parents.end(), [](int64_t p) { return p >= 0; }))
            throw ValueError(kNoTreeTransform);
        const std::string missing =
            fmt::format("transform needs the reply-tree estimates ({}, sigma2 and p0), which this model does not hold",
                        blend ? "blend_alpha, blend_beta" : "kappa");
        // A tree, but a fit too short to estimate them (the coupling is held for the first 15 EM iterations).
        if (s.settings.em_iters <= 15)
            throw ValueError(fmt::format("{}: a fit estimates them only after its first 15 EM iterations "
                                         "(em_iters={}). Refit with em_iters of 16 or more.",
                                         missing, s.settings.em_iters));
        throw ValueError(missing + " (they are not finite). Refit the model.");
    }

    // Tokens outside the training vocabulary are dropped.
    const std::vector<std::vector<uint32_t>> docs = docs_to_ids(s.vocabulary, data, morvel::corpus::TokenMatch::exact,
                                                                kNotTokenLists);
    const size_t n = docs.size();
    if (n == 0) throw ValueError("data is empty");
    // Without parents every new document is a root. Given parents go through the same forest
    // checks as in fit.
    const std::vector<int64_t> parents =
        given_parents ? validated_parents(*given_parents, n) : std::vector<int64_t>(n, -1);

    Rows anchors = prevalence_anchors(s);
    // At least one group, as in fit, so a model without covariates still accepts id 0.
    const uint64_t g_count = std::max<uint64_t>(s.group_labels.size(), 1);
    const size_t L = s.settings.num_topics - 1;
    std::vector<uint64_t> groups(n, 0);
    if (covariates) {
        if (covariates->size() != n)
            throw ValueError(
                fmt::format("covariates has {} entries but there are {} documents", covariates->size(), n));
        for (size_t d = 0; d < n; ++d) {
            const int64_t g = (*covariates)[d];
            // For example a model fit with 3 groups accepts ids 0 to 2, and -1 or 3 are refused.
            if (g < 0 || static_cast<uint64_t>(g) >= g_count || static_cast<uint64_t>(g) >= anchors.size())
                throw ValueError(fmt::format(
                    "covariates has group id {}, but the model was fit with {} group(s); valid ids are 0 through {}",
                    g, g_count, g_count - 1));
            groups[d] = static_cast<uint64_t>(g);
        }
    } else {
        // Without covariates every document takes the unweighted mean anchor.
        std::vector<double> mean(L, 0.0);
        for (const auto& row : anchors)
            for (size_t k = 0; k < mean.size(); ++k) mean[k] += row[k] / static_cast<double>(g_count);
        // Every document then sits in group 0 and reads this single mean row.
        anchors.assign(1, std::move(mean));
    }
    const std::vector<int64_t> coupling_parents =
        s.settings.coupling == "root" ? morvel::thread_tm::root_star_parents(parents) : parents;
    const std::vector<double> root_prec = morvel::thread_tm::transform_precision(s.sigma_root, s.p0, L);
    // The root precision uses sigma_root and p0, while the reply-edge precision uses sigma_edge
    // and sigma2.
    const std::vector<double> edge_prec = morvel::thread_tm::transform_precision(s.sigma_edge, s.sigma2, L);

    std::optional<std::vector<uint64_t>> levels;
    if (present(content_h)) {
        std::vector<int64_t> coded;
        if (PyUnicode_Check(content_h.ptr())) {
            const std::string text = to_str("content", content_h);
            if (text != "depth")
                throw ValueError(
                    fmt::format("content must be \"depth\" or a per-document label sequence, got {}", quote(text)));
            if (s.depth_bins.empty())
                throw ValueError(
                    "the model was not fit with content=\"depth\"; pass the content labels it was fit with instead");
            // Depth levels are computed from the new parents with the bins stored at fit.
            for (const uint64_t level : morvel::thread_tm::depth_content_groups(parents, s.depth_bins).levels)
                coded.push_back(static_cast<int64_t>(level));
        } else {
            coded = coerce_transform_covariates(content_h, s.content_labels);
            if (coded.size() != n)
                throw ValueError(fmt::format("content has {} entries but there are {} documents", coded.size(), n));
        }
        const uint64_t gc = s.num_content_levels;
        levels.emplace();
        for (const int64_t level : coded) {
            // Ids, whether given or coded, are checked against the fitted level count. For example
            // level 2 with 2 levels is refused.
            if (level < 0 || static_cast<uint64_t>(level) >= gc)
                throw ValueError(
                    fmt::format("content level {} is out of range; the model has {} level(s)", level, gc));
            levels->push_back(static_cast<uint64_t>(level));
        }
    }

    Rows theta;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        morvel::thread_tm::TransformInput in{docs, coupling_parents, groups, anchors, blend, s.kappa,
                                             s.blend_alpha, s.blend_beta, root_prec, edge_prec, s.topic_word,
                                             s.topic_word_by_group, std::nullopt};
        // The span views levels, which outlives the transform call.
        if (levels) in.levels = std::span<const uint64_t>(*levels);
        theta = morvel::thread_tm::transform_forest(in, stop);
    }
    raise_if_pending();
    return rows_numpy(theta);
}

nb::object posterior_doc_topic_impl(const ThreadTM& self, nb::handle n_samples_h, nb::handle seed_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n_samples = to_u64("n_samples", n_samples_h);
    const uint64_t seed = to_u64("seed", seed_h);
    const ThreadTmState& s = fitted(self);
    // Checked after fitted, so an unfitted model reports that first.
    if (n_samples == 0) throw ValueError("n_samples must be >= 1");
    Rows draws;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        draws = morvel::thread_tm::posterior_doc_topic(s.doc_eta, s.doc_topic_var, s.doc_topic_var_full, n_samples,
                                                       seed, stop);
    }
    raise_if_pending();
    return rows_numpy(draws);
}

nb::object group_prevalence_ci_impl(const ThreadTM& self, nb::handle ci_h, nb::handle n_samples_h, nb::handle seed_h) {
    SharedBorrow guard(flag(self));
    const double ci = to_f64("ci", ci_h);
    const uint64_t n_samples = to_u64("n_samples", n_samples_h);
    const uint64_t seed = to_u64("seed", seed_h);
    const ThreadTmState& s = fitted(self);
    // The negated form rejects NaN as well as values outside (0, 1).
    if (!(ci > 0.0 && ci < 1.0)) throw ValueError("ci must be in (0, 1)");
    if (n_samples == 0) throw ValueError("n_samples must be >= 1");
    const size_t g = s.group_prevalence.size();
    // The topic width comes from the first row. With no groups the array has shape (0, 0, 4).
    const size_t k = g == 0 ? 0 : s.group_prevalence[0].size();
    return arrays::numpy_f64_3d(
        g, k, 4, morvel::thread_tm::group_prevalence_ci_mc(s.group_prevalence, s.prevalence_se, ci, n_samples, seed));
}

nb::object persistence_impl(const ThreadTM& self, nb::handle bootstrap_h) {
    SharedBorrow guard(flag(self));
    const uint64_t bootstrap = to_u64("bootstrap", bootstrap_h);
    const ThreadTmState& s = fitted(self);
    const corpus::Corpus& corpus = training_corpus(s);
    // Refused when no document has a parent.
    if (std::none_of(s.parents.begin(), s.parents.end(), [](int64_t p) { return p >= 0; }))
        throw ValueError("persistence needs a reply tree; this model was fit with parents=None");
    morvel::thread_tm::PersistenceEstimate e;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // The estimate reuses the fit's iteration count and seed. The returned dict exposes its
        // slope, reliability and structural estimates.
        e = morvel::thread_tm::persistence_estimate(corpus.documents, s.parents, s.doc_groups, s.group_labels.size(),
                                                    s.settings.num_topics, s.vocabulary.size(), s.settings.em_iters,
                                                    s.settings.seed, bootstrap, stop);
    }
    raise_if_pending();
    nb::dict d = new_dict();
    d["observed_persistence"] = nb::float_(e.slope);
    d["observed_ci"] = nb::make_tuple(e.slope_ci[0], e.slope_ci[1]);
    d["reliability"] = nb::float_(e.reliability);
    d["structural_kappa"] = nb::float_(e.structural);
    d["structural_kappa_ci"] = nb::make_tuple(e.structural_ci[0], e.structural_ci[1]);
    return d;
}

nb::object kappa_ci(const ThreadTM& self) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const ThreadTmState& s = fitted(self);
    const double a_hat = 1.0 - s.kappa;
    // kappa NaN gives (NaN, NaN) before the training corpus is needed.
    if (!std::isfinite(a_hat)) return nb::make_tuple(kNaN, kNaN);
    const corpus::Corpus& corpus = training_corpus(s);
    const Rows anchors = prevalence_anchors(s);
    std::vector<char> has_tokens(corpus.documents.size());
    // One flag per training document, true when it has tokens.
    for (size_t d = 0; d < has_tokens.size(); ++d) has_tokens[d] = !corpus.documents[d].empty();
    std::pair<double, double> ci;
    {
        // The lock is released with no stop function, so this computation is not interrupted.
        nb::gil_scoped_release unlocked;
        ci = morvel::thread_tm::kappa_profile_ci(s.doc_eta, s.doc_topic_var, anchors, s.parents, s.doc_groups,
                                                 has_tokens, a_hat, s.sigma2, s.p0);
    }
    const auto [lower, upper] = ci;
    // A zero-width interval at a low lower bound returns NaN as the upper end. For example (0.001,
    // 0.001) gives (0.001, NaN), with a warning.
    if (std::isfinite(lower) && std::isfinite(upper) && std::fabs(upper - lower) < 1e-6 && lower <= 0.0015) {
        warn("kappa_ci collapsed to a zero-width interval at the persistence floor (kappa is pegged at the "
             "reversion clamp): the profile likelihood is maximized at the boundary, so the interval is not "
             "identified. Returning (lower, nan) rather than a false-precision zero-width CI; read this as strong "
             "persistence, not a tight CI.");
        return nb::make_tuple(lower, kNaN);
    }
    return nb::make_tuple(lower, upper);
}

// ---- content-level readouts

void check_content_topic(const ThreadTmState& s, uint64_t topic, const char* no_content) {
    // Topic readouts per level need a content fit.
    if (s.topic_word_by_group.empty()) throw ValueError(no_content);
    const uint64_t k = s.settings.num_topics;
    // For example topic 3 with K = 3 is refused.
    if (topic >= k) throw ValueError(fmt::format("topic {} out of range 0..{}", topic, k));
}

nb::object content_top_words_impl(const ThreadTM& self, nb::handle topic_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const ThreadTmState& s = fitted(self);
    check_content_topic(s, topic, "no content covariate was fit; pass content= to fit for per-level words");
    nb::dict out = new_dict();
    for (size_t g = 0; g < s.topic_word_by_group.size(); ++g) {
        // A level without a stored label is named "level{g}".
        const std::string key = g < s.content_labels.size() ? s.content_labels[g] : fmt::format("level{}", g);
        out[py_str(key)] = ranked_words(s.topic_word_by_group[g][topic], s.vocabulary, n, false);
    }
    return out;
}

nb::object content_word_contrast_impl(const ThreadTM& self, nb::handle topic_h, nb::handle a_h, nb::handle b_h,
                                      nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const ThreadTmState& s = fitted(self);
    check_content_topic(s, topic, "no content covariate was fit; pass content= to fit for the level contrast");
    const uint64_t gc = s.topic_word_by_group.size();
    // Both levels are resolved by index or name against the stored level count.
    const uint64_t a = resolve_content_level(a_h, gc, s.content_labels);
    const uint64_t b = resolve_content_level(b_h, gc, s.content_labels);
    const auto& beta_a = s.topic_word_by_group[a][topic];
    const auto& beta_b = s.topic_word_by_group[b][topic];
    std::vector<double> ratio(beta_a.size());
    for (size_t w = 0; w < ratio.size(); ++w)
        ratio[w] = std::log(std::max(beta_a[w], 1e-300) / std::max(beta_b[w], 1e-300));
    return ranked_words(ratio, s.vocabulary, n, true);
}

// The stored level-major Gc x K x V rows as a topic-major (K, Gc, V) array.
nb::object topic_major(const std::vector<Rows>& by_level, size_t k, size_t v) {
    // The stored order is level-major: level, then topic. The output is topic-major, so entry (t,
    // g, w) sits at (t * gc + g) * v + w.
    const size_t gc = by_level.size();
    std::vector<double> out;
    for (size_t t = 0; t < k; ++t)
        for (size_t g = 0; g < gc; ++g) out.insert(out.end(), by_level[g][t].begin(), by_level[g][t].end());
    return arrays::numpy_f64_3d(k, gc, v, std::move(out));
}

nb::object content_kappa(const ThreadTM& self) {
    const ThreadTmState& s = fitted(self);
    // Returns None when the fit stored no content deviations.
    if (s.kappa_topic.empty()) return nb::none();
    const size_t k = s.settings.num_topics, gc = s.num_content_levels, v = s.vocabulary.size();
    nb::dict d = new_dict();
    d["m"] = arrays::numpy_f64_1d(s.m);
    d["kappa_topic"] = rows_numpy(s.kappa_topic);
    d["kappa_cov"] = rows_numpy(s.kappa_cov);
    std::vector<double> inter;
    // The interaction rows are flattened in stored order and shaped as (k, gc, v).
    for (const auto& row : s.kappa_interaction) inter.insert(inter.end(), row.begin(), row.end());
    d["kappa_interaction"] = arrays::numpy_f64_3d(k, gc, v, std::move(inter));
    return d;
}

nb::object doc_topic_var_full(const ThreadTM& self) {
    const ThreadTmState& s = fitted(self);
    // The width L is taken from the first doc_eta row, or 0 when there are no documents.
    const size_t l = s.doc_eta.empty() ? 0 : s.doc_eta[0].size();
    return py_list(s.doc_topic_var_full.size(), [&](size_t d) {
        const std::vector<double>& cov = s.doc_topic_var_full[d];
        // Only an L x L covariance is reshaped. Any other size, such as an empty one, gives a (0,
        // 0) array.
        return cov.size() == l * l ? arrays::numpy_f64_2d(l, l, cov) : arrays::numpy_f64_2d(0, 0, {});
    });
}

// `topic_names`: read after a fit; assigned a list of K strings after a fit; never deleted.
void bind_topic_names(nb::class_<ThreadTM>& cls) {
    nb::object getter = nb::cpp_function(
        [](const ThreadTM& self) -> nb::object {
            SharedBorrow guard(flag(self));
            // Readable only after a fit, under a shared borrow.
            return py_str_list(fitted(self).topic_names);
        },
        nb::arg("self"));
    nb::object setter = nb::cpp_function(
        [](nb::handle self_h, nb::handle value) {
            ThreadTM& self = nb::cast<ThreadTM&>(self_h);
            // The names are converted before the exclusive borrow is taken.
            std::vector<std::string> names = to_str_list("names", value);
            ExclusiveBorrow guard(self.borrow);
            // One name is needed per fitted topic. For example 3 names for K = 4 are refused.
            const uint64_t k = fitted(self).topic_word.size();
            if (names.size() != k) throw ValueError(fmt::format("expected {} topic names, got {}", k, names.size()));
            self.topic_names = std::move(names);
        },
        nb::arg("self"), nb::arg("names").none());
    nb::object deleter =
        nb::cpp_function([](nb::handle) { throw AttributeError("can't delete attribute"); }, nb::arg("self"));
    // The built-in property type is used directly, to give the getter, setter and deleter together
    // with the docstring.
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, "topic_names", property(getter, setter, deleter, "Topic labels (one per topic)."));
}

}  // namespace

void bind_ThreadTM(nb::module_& m) {
    // The settings table and validate_settings are given at construction, so the gate and the
    // core's setting rules run whenever an object is made.
    ModelClass<ThreadTmState> c(
        m, "ThreadTM",
        "Experimental reply-thread topic model: logistic-normal topics whose per-document log-odds follow a reply "
        "forest (to the parent, the thread root or a blend of both) and revert to a covariate-group anchor.",
        kParams, validate_settings);
    c.settings_members();
    auto& cls = c.cls();
    // The repr is taken under a shared borrow.
    cls.def("__repr__", [](const ThreadTM& self) {
        SharedBorrow guard(flag(self));
        return morvel::thread_tm::thread_tm_repr(self);
    });
    // The signature lists the arguments in the same order as fit_impl's handles.
    def_method(cls, "fit",
               "data, parents=None, covariates=None, covariate_names=None, *, min_count=1, content=None, "
               "content_names=None, content_prior='l2', content_prior_var=0.5, content_smooth=0.0, depth_bins=None, "
               "seed_words=None, seed_prior='frequency', weight=0.01, seed_strength=None, seed_match='fixed', "
               "case_insensitive=False, prevalence_anchor=None, prevalence_strength=0.5",
               &fit_impl,
               MethodDoc{"Fit topics by variational EM to documents in reply-forest order: logistic-normal topic "
                         "log-odds that follow each reply's parent (or root) and revert to the anchor of the "
                         "document's covariate group.",
                         {{"data", "Corpus or list of list of str",
                           "The documents, in the index order `parents` refers to. The vocabulary is built here, in "
                           "order of first occurrence (a Corpus's own vocabulary order is not kept)."},
                          {"parents", "sequence of int or None",
                           "One entry per document: the index of the document it answers, or -1 for a thread "
                           "root; the replies must form a forest (no cycles). None (with a warning) makes every "
                           "document a root: a plain logistic-normal topic model, kappa and sigma2 NaN."},
                          {"covariates", "sequence or None",
                           "A group per document: dense integer ids 0..G-1, or string/categorical labels (coded in "
                           "first-seen order). Each group gets its own prevalence anchor. Ids must be below 2**20. "
                           "None puts every document in one group \"all\"."},
                          {"covariate_names", "list of str or None",
                           "Names of the G groups (default: the labels, or \"group0\", \"group1\", ...)."},
                          {"min_count", "int", "Fewest occurrences for a word to enter the vocabulary; a document "
                                               "emptied by it stays as a node of the forest (with a warning)."},
                          {"content", "'depth', sequence or None",
                           "Content covariate whose levels get their own word distributions per topic: \"depth\" "
                           "bins each document by its reply depth (see depth_bins), a sequence gives a level per "
                           "document (ids or labels, like covariates). None fits one word distribution per topic. "
                           "Not together with seed_words."},
                          {"content_names", "list of str or None", "Names of the content levels."},
                          {"content_prior", "{'l2', 'l1'}",
                           "Prior on the content deviations from the topic's baseline words: 'l2' Gaussian, 'l1' "
                           "Laplace (sparser deviations, rate 1 / content_prior_var)."},
                          {"content_prior_var", "float",
                           "Prior variance of the content deviations (finite, > 0); smaller values keep the levels' "
                           "words closer to the baseline. A value so small that EM diverges raises ValueError."},
                          {"content_smooth", "float",
                           "Smoothing between adjacent content levels (finite, >= 0; 0 disables), for ordered levels "
                           "such as depth."},
                          {"depth_bins", "list of int or None",
                           "With content=\"depth\": the lower depth edges of the levels, strictly ascending from "
                           "0. The default [0, 1, 3] gives \"root\", \"shallow\" (depth 1-2) and \"deep\" "
                           "(3 and more); others are named \"depth>=b\"."},
                          {"seed_words", "dict or None",
                           "Keywords that bias chosen topics' words: {topic index: [words]} or {topic name: "
                           "[words]} (string keys name the leading topics in order). Matches are listed in "
                           "`seed_matches`."},
                          {"seed_prior", "{'frequency', 'uniform'}",
                           "Pseudo-count of a matched word: its corpus count x weight x 100 ('frequency') or "
                           "100 x weight ('uniform')."},
                          {"weight", "float", "Scale of the seed pseudo-counts, in [0, 1]."},
                          {"seed_strength", "float or None",
                           "A fixed pseudo-count (finite, >= 0) for every matched word, replacing seed_prior and "
                           "weight."},
                          {"seed_match", "{'fixed', 'glob', 'regex'}",
                           "How seed words match the vocabulary: exact words, glob patterns (\"econom*\") or "
                           "regular expressions."},
                          {"case_insensitive", "bool", "Match seed words ignoring case."},
                          {"prevalence_anchor", "dict or None",
                           "Target topic mixes of chosen groups, {group index or label: K non-negative numbers} "
                           "(need not sum to 1), toward which the group's anchor is pulled."},
                          {"prevalence_strength", "float", "Pull of every prevalence anchor, in [0, 1]."}},
                         "ThreadTM\nThe fitted model itself.",
                         "Experimental: call morvel.enable_experimental() first. The fit reports no progress; a fit "
                         "whose estimates are not finite raises ValueError and keeps the previous model."});
    def_method(cls, "save", "path", &save_impl, MethodDoc{kSaveFitted, {}, "None"});
    def_classmethod(cls, "load", "path", &load_impl,
                    load_doc("", "ThreadTM\nA new object, as it was saved (always a ThreadTM)."));
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &top_words_impl,
               MethodDoc{"The `n` most probable words of each topic, in falling order of probability.", {},
                         "list\nOne list of words per topic (or (word, probability) pairs with weights=True); "
                         "only the given topic's list when `topic` is set."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence_impl,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    // The unary plus turns the captureless lambda into a function pointer for def_method.
    def_method(cls, "blend_weights", "", +[](const ThreadTM& self) {
        SharedBorrow guard(flag(self));
        return blend_weights(self);
    }, MethodDoc{"The weights of coupling='blend'.", {},
                 "dict\n\"alpha\" (parent), \"beta\" (root), \"anchor\" (1 - alpha - beta) and their standard "
                 "errors \"alpha_se\", \"beta_se\", \"anchor_se\"; NaN for other couplings."});
    def_method(cls, "group_labels", "", +[](const ThreadTM& self) {
        SharedBorrow guard(flag(self));
        return py_str_list(fitted(self).group_labels);
    }, MethodDoc{"The covariate group names.", {},
                 "list of str\nIn group-id order (\"all\" without a covariate)."});
    bind_topic_names(cls);

    def_method(cls, "transform", "data, parents=None, covariates=None, content=None", &transform_impl,
               MethodDoc{"Topic proportions of a new reply forest with the fit held fixed: one pass, every parent "
                         "before its replies, each document's prior mean taken from its group anchor and its "
                         "parent's (or root's) inferred log-odds.",
                         {{"data", "Corpus or list of list of str",
                           "The new documents; tokens must match the training vocabulary exactly (others are "
                           "dropped)."},
                          {"parents", "sequence of int or None",
                           "Parent index of each new document (-1 for a root), a forest over the new documents; "
                           "None makes every document a root."},
                          {"covariates", "sequence or None",
                           "Group of each new document, as ids or the fitted labels; None gives every document the "
                           "mean of the group anchors."},
                          {"content", "'depth', sequence or None",
                           "Content level of each new document (for a model fit with content): \"depth\" or "
                           "the fitted level ids/labels; None uses the level-averaged topic words."}},
                         "ndarray of shape (D, K)\nOne row per new document; rows sum to 1.",
                         "Needs a model fit with a reply tree (parents given)."});
    def_method(cls, "posterior_doc_topic", "*, n_samples=400, seed=13", &posterior_doc_topic_impl,
               MethodDoc{"Posterior-predictive topic proportions of the training documents: the mean over "
                         "n_samples draws of each document's log-odds from its Laplace posterior, mapped to "
                         "proportions.",
                         {{"n_samples", "int", "Draws per document (at least 1)."},
                          {"seed", "int", "Seed of the draws; the result is the same for any number of CPUs."}},
                         "ndarray of shape (D, K)\nRows sum to 1."});
    // The leading underscore keeps this method off the documented interface.
    def_method(cls, "_group_prevalence_ci_mc", "*, ci=0.95, n_samples=2000, seed=13", &group_prevalence_ci_impl,
               "Monte-Carlo intervals of the group prevalence (groups, topics, 4): [prevalence, low, high, sd] from "
               "draws of the anchors with their standard errors.");
    def_method(cls, "persistence", "*, bootstrap=400", &persistence_impl,
               MethodDoc{"Reduced-form persistence from a refit without the tree: the slope of a reply's centred "
                         "log-odds on its neighbour's, its reliability correction and thread-bootstrap 95% "
                         "intervals.",
                         {{"bootstrap", "int", "Thread-bootstrap replicates for the intervals (0 counts as 1)."}},
                         "dict\n\"observed_persistence\", \"observed_ci\", \"reliability\", "
                         "\"structural_kappa\" and \"structural_kappa_ci\"."});
    def_method(cls, "content_top_words", "topic, n=10", &content_top_words_impl,
               MethodDoc{"The top words of one topic in every content level.",
                         {{"topic", "int", "The topic (0-based)."}},
                         "dict\n{content level name: list of its n most probable words of `topic`}."});
    def_method(cls, "content_word_contrast", "topic, level_a, level_b, n=10", &content_word_contrast_impl,
               MethodDoc{"The words of one topic most characteristic of one content level against another.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"level_a", "int or str", "The level whose words are sought (index or name)."},
                          {"level_b", "int or str", "The level compared against (index or name)."}},
                         "list of (str, float)\nThe n words with the largest log ratio of their probabilities "
                         "in level_a and level_b, with that ratio."});
    c.getter("kappa_ci", &kappa_ci,
             "95% profile-likelihood interval (lower, upper) of kappa, recomputed on every read (NaN when kappa is "
             "not estimated).");
    c.getter("content_kappa", &content_kappa,
             "Content deviations: 'm' (words), 'kappa_topic' (topics, words), 'kappa_cov' (levels, words), "
             "'kappa_interaction' (topics, levels, words); None without a content covariate.");
    c.getter("topic_word_by_group",
             [](const ThreadTM& self) -> nb::object {
                 const ThreadTmState& s = fitted(self);
                 if (s.topic_word_by_group.empty()) return nb::none();
                 return topic_major(s.topic_word_by_group, s.settings.num_topics, s.vocabulary.size());
             },
             "Topic-word probabilities per content level (topics, levels, words); None without content.");
    c.getter("topic_word_marginal",
             [](const ThreadTM& self) -> nb::object {
                 const ThreadTmState& s = fitted(self);
                 if (s.topic_word_by_group.empty()) return nb::none();
                 return rows_numpy(s.topic_word);
             },
             "The level-averaged topic-word probabilities (topics, words); None without content.");
    c.getter("doc_topic_var_full", &doc_topic_var_full,
             "Full posterior covariance of each training document's log-odds; (0, 0) for a document without "
             "tokens.");

    c.getter("coupling", [](const ThreadTM& s) { return s.settings.coupling; },
             "\"parent\", \"root\" or \"blend\".");
    // Binds a double field as a read-only getter. These getters read the field directly, without
    // the fitted check.
    auto scalar = [&](const char* name, double ThreadTmState::*field, const char* doc) {
        c.getter(name, [field](const ThreadTM& s) { return s.*field; }, doc);
    };
    scalar("kappa", &ThreadTmState::kappa, "Reversion of a reply toward its parent (NaN when not estimated).");
    scalar("sigma2", &ThreadTmState::sigma2, "Mean diagonal of the reply-edge covariance (NaN when not estimated).");
    scalar("p0", &ThreadTmState::p0, "Mean diagonal of the root covariance (NaN when not estimated).");
    scalar("blend_alpha", &ThreadTmState::blend_alpha,
           "Estimated parent weight of the blend coupling (NaN when not estimated).");
    scalar("blend_beta", &ThreadTmState::blend_beta,
           "Estimated root weight of the blend coupling (NaN when not estimated).");
    scalar("blend_alpha_se", &ThreadTmState::blend_alpha_se, "Standard error of blend_alpha (NaN when not estimated).");
    scalar("blend_beta_se", &ThreadTmState::blend_beta_se, "Standard error of blend_beta (NaN when not estimated).");
    scalar("blend_anchor_se", &ThreadTmState::blend_anchor_se,
           "Standard error of the anchor weight (NaN when not estimated).");
    // The same formula as the "anchor" entry of blend_weights.
    c.getter("blend_anchor", [](const ThreadTM& s) { return (1.0 - s.blend_alpha) - s.blend_beta; },
             "Anchor weight of the blend coupling, (1 - alpha) - beta (NaN when not estimated).");
    // Read directly, without the fitted check, unlike fit_history below.
    c.getter("bound_history", [](const ThreadTM& s) { return py_float_list(s.bound_history); },
             "The bound of every EM iteration.");
    c.getter("fit_history",
             [](const ThreadTM& s) {
                 const auto& h = fitted(s).bound_history;
                 // Pairs are numbered from 0. For example 3 bounds give (0, b0), (1, b1), (2, b2).
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i, h[i]); });
             },
             "(iteration, bound) pairs of the last fit, from 0.");
    auto converged = [](const ThreadTM& s) { return fitted(s).converged; };
    c.getter("converged", converged, "Whether the last fit met its tolerance.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("vocabulary", [](const ThreadTM& s) { return py_str_list(fitted(s).vocabulary); },
             "Vocabulary in id order.");
    // One function backs both getters, so groups returns the content level names, not the
    // covariate group labels that group_labels gives.
    auto levels = [](const ThreadTM& s) { return py_str_list(fitted(s).content_labels); };
    c.getter("content_labels", levels, "Content level names (empty without a content covariate).");
    c.getter("groups", levels, "Alias of content_labels.");
    c.getter("seed_matches",
             [](const ThreadTM& s) {
                 const auto& matches = fitted(s).seed_matches;
                 nb::dict d = new_dict();
                 for (size_t t = 0; t < matches.size(); ++t)
                     if (!matches[t].empty()) d[nb::int_(t)] = py_str_list(matches[t]);
                 return d;
             },
             "{topic: matched vocabulary words} for the seeded topics.");
    c.getter("corpus",
             [](const ThreadTM& s) {
                 const corpus::Corpus& core = training_corpus(fitted(s));
                 std::vector<uint64_t> kept(core.documents.size());
                 // Every document is kept in its stored order, the order parents refers to.
                 for (size_t i = 0; i < kept.size(); ++i) kept[i] = i;
                 return make_corpus(core, std::move(kept), std::nullopt);
             },
             "The training corpus, every document in reply-forest order.");
    auto matrix = [&](const char* name, morvel::thread_tm::Rows ThreadTmState::*field, const char* doc) {
        // Each matrix getter checks fitted() before converting the rows.
        c.getter(name, [field](const ThreadTM& s) { return rows_numpy(fitted(s).*field); }, doc);
    };
    matrix("topic_word", &ThreadTmState::topic_word, "Topic-word probabilities (topics, words).");
    matrix("doc_topic", &ThreadTmState::doc_topic, "Document-topic proportions (documents, topics).");
    matrix("doc_eta", &ThreadTmState::doc_eta, "Document topic log-odds against the last topic (documents, topics-1).");
    matrix("doc_topic_var", &ThreadTmState::doc_topic_var, "Posterior variances of doc_eta (documents, topics-1).");
    matrix("group_prevalence", &ThreadTmState::group_prevalence, "Topic prevalence of each group (groups, topics).");
    matrix("prevalence_se", &ThreadTmState::prevalence_se,
           "Cluster-robust standard errors of the group anchors (groups, topics-1).");
}

}  // namespace morvel::python
