// The reply-thread model's bare estimator as a module function.
#include <fmt/format.h>

#include "base/error.h"
#include "base/rng.h"
#include "models/thread_tm/thread_tm.h"
#include "python/frame/args.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"

namespace morvel::python {
namespace {

nb::object float_rows(const thread_tm::Rows& rows) {
    return py_list(rows.size(), [&](size_t i) { return py_float_list(rows[i]); });
}

// Refuses a product of caller counts that no allocation could hold.
void check_size(std::initializer_list<uint64_t> factors, const char* what) {
    uint64_t n = sizeof(double);
    for (const uint64_t f : factors)
        if (__builtin_mul_overflow(n, f, &n)) throw ValueError(fmt::format("{} is too large", what));
}

// The core's preconditions, checked so that bad input is a ValueError and never a crash or a hang.
void check_fit_inputs(const std::vector<std::vector<uint32_t>>& docs, const std::vector<int64_t>& parents,
                      const std::vector<uint64_t>& groups, uint64_t num_groups, uint64_t k, uint64_t v) {
    const size_t d = docs.size();
    if (k < 2) throw ValueError(fmt::format("num_topics must be >= 2, got {}", k));
    if (parents.size() != d)
        throw ValueError(fmt::format("parents has {} entries but there are {} documents", parents.size(), d));
    if (groups.size() != d)
        throw ValueError(fmt::format("groups has {} entries but there are {} documents", groups.size(), d));
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < docs[i].size(); ++j)
            if (docs[i][j] >= v)
                throw ValueError(fmt::format("docs[{}][{}] = {} out of range; must be below num_types ({})", i, j,
                                             docs[i][j], v));
    if (auto e = thread_tm::forest_error(parents, true)) throw ValueError(*e);
    const uint64_t g = std::max<uint64_t>(num_groups, 1);
    for (size_t i = 0; i < d; ++i)
        if (groups[i] >= g)
            throw ValueError(fmt::format("groups[{}] = {} out of range; must be below max(num_groups, 1) = {}", i,
                                         groups[i], g));
    check_size({g, k - 1}, "num_groups x (num_topics - 1)");
    check_size({k, v}, "num_topics x num_types");
    check_size({d, k - 1, k - 1}, "documents x (num_topics - 1)^2");
}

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
    const uint64_t em_iters = a[6].is_valid() ? to_u64("em_iters", a[6]) : 150;
    const double em_tol = a[7].is_valid() ? to_f64("em_tol", a[7]) : 1e-6;
    const uint64_t seed = a[8].is_valid() ? to_u64("seed", a[8]) : 13;
    check_fit_inputs(docs, parents, groups, num_groups, num_topics, num_types);

    thread_tm::ThreadTmModel m;
    {
        nb::gil_scoped_release unlocked;
        rng::ChaCha8 rng = rng::ChaCha8::from_u64(seed);
        m = thread_tm::fit_thread_tm(docs, parents, groups, num_groups, num_topics, num_types, em_iters, em_tol,
                                     std::nullopt, std::nullopt, std::nullopt, rng);
    }
    nb::object topic_word = float_rows(m.topic_word);
    nb::object doc_eta = float_rows(m.doc_eta);
    nb::object anchor = float_rows(m.anchor);
    nb::object kappa = nb::float_(m.kappa);
    nb::object sigma2 = nb::float_(m.sigma2);
    nb::object p0 = nb::float_(m.p0);
    nb::object bounds = py_float_list(m.bound_history);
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
                "the reply-edge covariance and `p0` that of the root covariance.",
                thread_tm_fit_impl);

}  // namespace morvel::python
