// The Python `ETM` class: the embedded topic model over caller-given word embeddings, fitted by
// variational EM ("em") or through an encoder network ("vae").
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "corpus/hash.h"
#include "models/etm/state.h"
#include "models/etm_vae/train.h"
#include "models/prodlda/model.h"
#include "python/corpus.h"
#include "python/ctm_engine.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

using ETM = PyModel<etm::EtmState>;

namespace {

using etm::EtmSettings;

// One row per constructor argument: the positional count, then the keywords in the order listed
// here. Each row converts its argument into EtmSettings and reports it back for `settings`. The
// em_tol row reports None whatever was passed, so the deprecated alias never shows up in the
// reported settings.
const Params<EtmSettings> kParams = {
    count_positional("num_topics", &EtmSettings::num_topics).doc("int", neural::kNumTopicsDoc),
    keyword("inference", "'em'", &EtmSettings::inference)
        .doc("{'em', 'vae'}",
             "How the model is fitted: 'em' runs variational EM under a logistic-normal document prior (exact "
             "per-document posteriors; reports progress), 'vae' trains an encoder network by minibatch Adam "
             "(faster on large corpora; reports no progress). Settings of the other path are ignored."),
    keyword("convergence_tol", "0.0001", &EtmSettings::convergence_tol)
        .doc("float", "Relative change of the evidence bound between iterations (or epochs) below which the fit "
                      "stops early (finite, >= 0); 0 runs them all. `converged` then reports True."),
    keyword("sigma_shrink", "0.0", &EtmSettings::sigma_shrink)
        .doc("float", "'em' only: at most 1; when > 0 the prior's off-diagonal covariances are multiplied by "
                      "(1 - sigma_shrink) after each update (1 gives a diagonal prior); 0 or below shrinks nothing."),
    keyword("prior_variance", "1000000.0", &EtmSettings::prior_variance)
        .doc("float", "'em' only: variance of the Gaussian prior on every topic-embedding coordinate (finite, "
                      "> 0); smaller values keep topic embeddings short and topics flatter."),
    keyword("max_inner", "25", &EtmSettings::max_inner)
        .doc("int", "'em' only: most quasi-Newton iterations of each topic-embedding update; 0 keeps the topic "
                    "embeddings at their random start."),
    keyword("hidden_size", "800", &EtmSettings::hidden_size)
        .doc("int", "'vae' only: width of the encoder's two hidden layers."),
    keyword("batch_size", "1000", &EtmSettings::batch_size)
        .doc("int", "'vae' only: documents per minibatch (0 trains one document at a time)."),
    keyword("lr", "0.005", &EtmSettings::lr)
        .doc("float", "'vae' only: learning rate of the Adam optimiser (finite, >= 0). Too large a rate makes "
                      "the fit diverge, which it reports as a ValueError."),
    keyword("wdecay", "1.2e-06", &EtmSettings::wdecay)
        .doc("float", "'vae' only: weight decay of the Adam optimiser (finite, >= 0)."),
    keyword("seed", "13", &EtmSettings::seed)
        .doc("int", "Seed of the random start (and, for 'vae', the shuffles and the noise). The same data, "
                    "settings and seed give the same model, bit for bit, on any number of CPUs."),
    shown_as(keyword("prior", "'laplace'", &EtmSettings::prior), "...")
        .doc("{'laplace', 'dirichlet', 'stick_breaking'}", "'vae' only. " "Prior on the topic proportions: "
             "'laplace' (logistic normal), 'dirichlet' (normalised Weibull draws) or 'stick_breaking'."),
    keyword("contrastive", "False", &EtmSettings::contrastive).doc("bool", neural::kContrastiveDoc),
    keyword("contrastive_weight", "0.5", &EtmSettings::contrastive_weight)
        .doc("float", neural::kContrastiveWeightDoc),
    keyword("contrastive_temp", "0.5", &EtmSettings::contrastive_temp).doc("float", neural::kContrastiveTempDoc),
    custom<EtmSettings>(
        "em_tol", "None", true, [](EtmSettings& s, nb::handle h) { s.em_tol = opt("em_tol", h, to_f64); },
        [](const EtmSettings&) { return nb::none(); })
        .doc("float or None", "Deprecated alias of convergence_tol (warns); used when convergence_tol is left at "
                              "its default 1e-4."),
};

// Checks across the converted arguments, in the documented order.
void validate_settings(EtmSettings& s) {
    // The warning has to come before the fold, because em_tol is cleared two lines below.
    if (s.em_tol) warn_deprecated("ETM(em_tol=) is deprecated; use convergence_tol= instead");
    // The alias replaces a tolerance left at its default 1e-4.
    s.convergence_tol = ensure_finite_nonneg("convergence_tol", checks::fold_alias(s.convergence_tol, 1e-4, s.em_tol));
    // Once it is folded, the alias is dropped so that only the resulting tolerance stays in the
    // settings. For example, em_tol=1e-3 with convergence_tol left at 1e-4 leaves
    // convergence_tol=1e-3 and em_tol empty.
    s.em_tol.reset();
    // A single topic is rejected here, before any fitting path is chosen.
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    // finite_positive rejects zero, negatives, NaN and infinity in one test.
    if (!checks::finite_positive(s.prior_variance)) throw ValueError("prior_variance must be > 0");
    // The comparison is exact, so "EM" or "Vae" fail here.
    if (s.inference != "em" && s.inference != "vae") throw ValueError(R"(inference must be "em" or "vae")");
    // The options are discarded here, so this call only rejects a bad prior or contrastive setting
    // at construction time; run_fit builds the options again for the 'vae' path.
    neural::build_avitm_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
    // Above 1 the shrinkage flips the sign of the covariances and the prior stops being one; at 0 or
    // below (-inf included) nothing is shrunk.
    if (!(s.sigma_shrink <= 1.0)) throw ValueError("sigma_shrink must be <= 1");
    // A step of NaN, infinite or negative size can only give NaN weights (0 trains nothing).
    ensure_finite_nonneg("lr", s.lr);
    // lr is checked before wdecay, so when both are bad the error names lr.
    ensure_finite_nonneg("wdecay", s.wdecay);
}

// Input documents as word strings and, for a Corpus, its document names and labels.
struct FitDocs {
    // One word list per input document, in input order, before vocabulary matching.
    std::vector<std::vector<std::string>> tokens;
    // Filled only when the input was a Corpus, so its document names and labels can be carried
    // into the training corpus.
    std::optional<corpus::Corpus> source;
};

// A Corpus is tried first and then a list of token lists; anything else raises ValueError.
FitDocs fit_docs(nb::handle data) {
    FitDocs out;
    if (auto c = try_copy_corpus(data)) {
        out.tokens.reserve(c->documents.size());
        for (const auto& doc : c->documents) {
            std::vector<std::string> words;
            words.reserve(doc.size());
            // Each id is mapped back to its word, so both kinds of input reach run_fit's
            // vocabulary matching as strings.
            for (uint32_t id : doc) words.push_back(c->vocabulary[id]);
            out.tokens.push_back(std::move(words));
        }
        out.source = std::move(c);
        return out;
    }
    auto lists = try_token_lists(data);
    if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
    out.tokens = std::move(*lists);
    return out;
}

// The training corpus on the fitted vocabulary, whatever the input: coherence, top words and
// saves then share one id space. A Corpus keeps its document names and labels.
corpus::Corpus training_corpus(const std::vector<std::string>& vocabulary, std::vector<std::vector<uint32_t>> ids,
                               std::optional<corpus::Corpus> source) {
    // The vocabulary is copied because the caller keeps using its own vector after this call.
    corpus::Corpus c;
    c.vocabulary = vocabulary;
    c.doc_freqs.assign(vocabulary.size(), 0);
    c.word_counts.assign(vocabulary.size(), 0);
    // last[w] holds the last document that counted w (SIZE_MAX means none yet), so doc_freqs
    // counts documents rather than occurrences. For example, ids {{2,2,5},{2}} gives
    // word_counts[2]=3 and doc_freqs[2]=2.
    std::vector<size_t> last(vocabulary.size(), SIZE_MAX);
    for (size_t d = 0; d < ids.size(); ++d)
        for (uint32_t w : ids[d]) {
            c.word_counts[w] += 1;
            if (last[w] != d) {
                last[w] = d;
                c.doc_freqs[w] += 1;
            }
        }
    // A Corpus input keeps its names and labels; other inputs get "doc_0", "doc_1", ... with empty
    // labels, one per row of ids.
    if (source) {
        c.doc_names = std::move(source->doc_names);
        c.doc_labels = std::move(source->doc_labels);
    } else {
        c.doc_names.reserve(ids.size());
        for (size_t d = 0; d < ids.size(); ++d) c.doc_names.push_back(fmt::format("doc_{}", d));
        c.doc_labels.assign(ids.size(), "");
    }
    // The ids are moved in last because the counting loop above reads them. Documents left empty
    // by vocabulary matching stay as empty rows, so the row count still matches the input.
    c.documents = std::move(ids);
    return c;
}

// Trains and, unless a progress delivery left an error pending, replaces the fitted state
// (model, corpus and vocabulary together). Called with the object held exclusively.
void run_fit(ETM& self, nb::handle data, nb::handle emb_h, nb::handle vocab_h, std::optional<uint64_t> iters,
             std::optional<double> tol, nb::handle progress) {
    // The checks below run in a fixed order: vocabulary, documents, embedding row count,
    // finiteness, columns, then V >= K. For example, 999 embedding rows against a 1000-word
    // vocabulary fails at the row-count check.
    const EtmSettings& st = self.settings;
    const std::vector<std::string> vocabulary = to_str_seq("vocabulary", vocab_h);
    // An explicit fit tolerance overrides the constructor's; None falls back to it.
    const double tolerance = tol.value_or(st.convergence_tol);
    FitDocs input = fit_docs(data);
    etm::Rows rho = parse_features("word_embeddings", emb_h);
    const uint64_t V = vocabulary.size(), K = st.num_topics;
    if (rho.size() != V)
        throw ValueError(fmt::format("word_embeddings has {} rows but vocabulary has {} words", rho.size(), V));
    error::check_all_finite_2d("word_embeddings", rho);
    require_columns("word_embeddings", rho);
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");
    const bool vae = st.inference == "vae";

    corpus::WordMap<uint32_t> index;
    // A repeated vocabulary word maps to its last position, so the embedding rows of its earlier
    // positions are never used.
    for (uint64_t v = 0; v < V; ++v) index[vocabulary[v]] = static_cast<uint32_t>(v);  // a repeat keeps its last id
    std::vector<std::vector<uint32_t>> ids(input.tokens.size());
    bool any = false;
    // Tokens outside the vocabulary are dropped. `any` records whether at least one document kept
    // a token; all-empty input is rejected after the loop.
    for (size_t d = 0; d < ids.size(); ++d) {
        for (const auto& tok : input.tokens[d])
            if (auto it = index.find(tok); it != index.end()) ids[d].push_back(it->second);
        any = any || !ids[d].empty();
    }
    if (!any) throw ValueError("no in-vocabulary tokens in the documents");
    // The token strings are no longer needed once ids exist, so they are freed before training.
    input.tokens.clear();

    // One generator seeded from the settings drives either path, which is what makes equal data,
    // settings and seed give the same model.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    if (vae) {
        etm_vae::VaeSettings s;
        s.num_topics = K;
        s.hidden_size = st.hidden_size;
        // With iters=None the 'vae' path runs 150 epochs.
        s.epochs = iters.value_or(150);
        s.batch_size = st.batch_size;
        s.options = neural::build_avitm_options(st.prior, st.contrastive, st.contrastive_weight, st.contrastive_temp);
        s.lr = st.lr;
        s.wdecay = st.wdecay;
        s.convergence_tol = tolerance;
        // This path reports nothing, but Ctrl-C stops it.
        const ProgressFn stop = interrupt_hook();
        etm_vae::EtmVaeModel model;
        {
            // The GIL is released only around the pure C++ training. The model is written into a
            // local, so self stays untouched until store.
            nb::gil_scoped_release unlocked;
            model = etm_vae::fit_etm_vae(ids, rho, s, gen, stop);
        }
        raise_if_pending();  // a stopped fit leaves the object as it was
        // Each result matrix is checked separately, and the error points at lr as the setting to
        // lower.
        neural::require_finite_result("ETM", "topic_word", model.beta, "lr");
        neural::require_finite_result("ETM", "topic_embeddings", model.alpha, "lr");
        neural::require_finite_result("ETM", "doc_topic", model.theta, "lr");
        // The model, corpus and vocabulary are replaced together; the return skips the 'em' setup
        // below.
        self.store(std::move(model), training_corpus(vocabulary, std::move(ids), std::move(input.source)));
        return;
    }
    etm::FitSettings s;
    s.num_topics = K;
    s.vocab_size = V;
    s.convergence_tol = tolerance;
    s.sigma_shrink = st.sigma_shrink;
    s.prior_variance = st.prior_variance;
    // With iters=None the 'em' path runs 100 iterations.
    s.iters = iters.value_or(100);
    s.max_inner = st.max_inner;
    // The progress argument is resolved while the GIL is still held, since it may be a Python
    // callable or bool.
    const ProgressCallback cb = resolve_progress(progress, "ETM");
    const ProgressFn hook = progress_hook(cb);
    etm::EtmModel model;
    {
        nb::gil_scoped_release unlocked;
        // The hook is called from the training loop while the GIL is released.
        model = etm::fit_etm(ids, rho, s, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Embeddings near the largest double overflow the products rho . alpha_k.
    if (!checks::all_finite(model.beta) || !checks::all_finite(model.alpha) || !checks::all_finite(model.mu) ||
        !checks::all_finite(model.sigma) || !checks::all_finite(model.lambda) ||
        !checks::all_finite(model.bound_history))
        throw ValueError("ETM fit diverged: topic_word is not finite (scale word_embeddings down)");
    // This point is reached only after the finiteness checks pass, so a diverged fit never
    // replaces the stored state.
    self.store(std::move(model), training_corpus(vocabulary, std::move(ids), std::move(input.source)));
}

// iters and convergence_tol are converted before the exclusive borrow is taken. The object itself
// is returned so calls can be chained.
nb::object etm_fit(nb::handle self_h, nb::handle data, nb::handle emb, nb::handle vocab, nb::handle iters_h,
                   nb::handle tol_h, nb::handle progress) {
    ETM& self = nb::cast<ETM&>(self_h);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol = opt("convergence_tol", tol_h, to_f64);
    ExclusiveBorrow guard(self.borrow);
    // A None progress is passed as an empty handle.
    run_fit(self, data, emb, vocab, iters, tol, progress.is_none() ? nb::handle() : progress);
    return nb::borrow(self_h);
}

// There is no tolerance override and no progress reporting; once the fit finishes, the returned
// array is the doc_topic of that new state.
nb::object etm_fit_transform(ETM& self, nb::handle data, nb::handle emb, nb::handle vocab, nb::handle iters_h) {
    const auto iters = opt("iters", iters_h, to_u64);
    ExclusiveBorrow guard(self.borrow);
    run_fit(self, data, emb, vocab, iters, std::nullopt, nb::handle());
    // fitted_state succeeds here because run_fit either stored a state or raised.
    return ModelClass<etm::EtmState>::arr2_numpy(*fitted_state(self).theta);
}

// Only a shared borrow is taken, so several transforms can run together but not alongside a fit.
nb::object etm_transform(const ETM& self, nb::handle data, nb::handle /*doc_embeddings: not used*/) {
    SharedBorrow guard(flag(self));
    // fitted_state raises on an unfitted model before the vocabulary is read.
    const auto& fit = fitted_state(self);
    const auto ids = docs_to_ids(fit.corpus->vocabulary, data);
    // An 'em' fit answers with a batched E-step under its stored prior mu and sigma.
    if (fit.em) return infer_theta_batch(fit.em->beta, fit.em->mu, fit.em->sigma, ids);
    // Each document becomes a normalised bag of words for the encoder.
    std::vector<slda::Bag> bags;
    bags.reserve(ids.size());
    for (const auto& doc : ids) bags.push_back(prodlda::normalized_bow(doc));
    // The pointers point into bags, which is fully built and never resized afterwards, so they
    // stay valid for the infer_thetas call.
    std::vector<const slda::Bag*> refs;
    refs.reserve(bags.size());
    for (const auto& bag : bags) refs.push_back(&bag);
    return rows_numpy(fit.vae->infer_thetas(refs));
}

}  // namespace

void bind_ETM(nb::module_& m) {
    // The constructor converts the kParams rows and then runs validate_settings on them.
    ModelClass<etm::EtmState> c(
        m, "ETM",
        "Embedded topic model: topic k's words are softmax(rho . alpha_k) over caller-given word "
        "embeddings rho; the topic embeddings alpha are fitted by variational EM under a "
        "logistic-normal document prior (inference=\"em\") or through an encoder network (\"vae\"). Use it "
        "when word embeddings are at hand (pretrained, or an SVD of the corpus's co-occurrences): rare "
        "words then share the topics of their neighbours.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.",
        kParams, validate_settings);
    // The inference name stands unquoted in ETM's repr: "ETM(num_topics=3, inference=em, fitted=false)".
    c.cls().def("__repr__", [](const ETM& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("ETM(num_topics={}, inference={}, fitted={})", self.settings.num_topics,
                           self.settings.inference, fmt_bool(self.fit.fitted));
    });
    // The saved record is converted with etm::to_record and read back with from_record under the
    // ETM tag; the members chained after it add the shared result surface.
    c.record_save_load(morvel::save::tag::ETM, &etm::to_record, &etm::from_record)
        .settings_members()
        .estimate_members()
        .converged_members()
        .fit_history_member(kFitHistoryNotSaved)
        .topic_names_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    auto& cls = c.cls();
    // The emb_doc, vocab_doc and iters_doc entries are shared between fit and fit_transform.
    const ArgDoc emb_doc{"word_embeddings", "array_like of shape (V, E)",
                         "One finite embedding row per word of `vocabulary`, in the same order."};
    const ArgDoc vocab_doc{"vocabulary", "list of str",
                           "The V words the model is fitted over, matched to tokens exactly (case-sensitive); "
                           "tokens outside it are dropped. At least num_topics words."};
    const ArgDoc iters_doc{"iters", "int or None", "EM iterations ('em', None runs 100) or epochs ('vae', None runs 150)."};
    // The signature string makes everything after `vocabulary` keyword-only, which matches the
    // handles etm_fit takes.
    def_method(cls, "fit", "data, word_embeddings, vocabulary, *, iters=None, convergence_tol=None, progress=None",
               &etm_fit,
               MethodDoc{"Fit the topic embeddings. A failed, diverged or interrupted fit leaves the model as it "
                         "was (Ctrl-C stops either path).",
                         {emb_doc, vocab_doc, iters_doc,
                          {"convergence_tol", "float or None",
                           "This fit's early-stopping tolerance; None uses the constructor's."},
                          {"progress", "bool, callable or None",
                           "Progress reporting of the 'em' path (the 'vae' path reports nothing). None shows a "
                           "tqdm bar when a terminal is attached, True always, False never; a callable receives "
                           "each report."}},
                         "ETM\nThe fitted model itself."});
    def_method(cls, "fit_transform", "data, word_embeddings, vocabulary, *, iters=None", &etm_fit_transform,
               MethodDoc{"Fit with the constructor's tolerance, then return `doc_topic`.",
                         {emb_doc, vocab_doc, iters_doc},
                         "ndarray of shape (D, K)\nThe training documents' topic proportions; rows sum to 1."});
    // Its doc_embeddings slot is accepted only so the signature matches the contextual models.
    def_method(cls, "transform", "data, doc_embeddings=None", &etm_transform,
               MethodDoc{"Topic proportions of new documents: a per-document E-step ('em') or one encoder pass "
                         "('vae'). Tokens are lowercased and matched to the fitted vocabulary.",
                         {{"doc_embeddings", "None", "Ignored; accepted for symmetry with the contextual models."}},
                         "ndarray of shape (len(data), K)\nTopic proportions; rows sum to 1."});
    // The getter returns the validated inference string, which is always "em" or "vae".
    c.getter("inference", [](const ETM& s) { return s.settings.inference; }, "The fitting path: \"em\" or \"vae\".");
    c.getter("topic_embeddings",
             [](const ETM& s) {
                 // The result is discarded; the call only raises on an unfitted model before alpha
                 // is read.
                 fitted_state(s);
                 return rows_numpy(s.alpha());
             },
             "Topic embeddings alpha (topics, embedding width).");
    c.getter("bound", [](const ETM& s) {
        // This check works the same way here, so `bound` raises on an unfitted model instead of
        // reading empty state.
        fitted_state(s);
        return s.bound();
    }, "Evidence bound after the last iteration or epoch (NaN when none ran).");
}

}  // namespace morvel::python
