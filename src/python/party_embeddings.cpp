// The Python `PartyEmbeddings` class: one vector per group of documents, trained with shared word
// vectors, and the groups placed on a few principal axes of those vectors.
#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "base/checks.h"
#include "base/save.h"
#include "models/party_embeddings/state.h"
#include "models/scaling/intake.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

namespace pe = party_embeddings;
using pe::PartyEmbeddingsModel;
using pe::PartyEmbeddingsSettings;
using PartyObj = PyModel<pe::PartyEmbeddings>;

// Epochs used by fit when its `iters` argument is None. It is a fit argument rather than a
// constructor setting, and the "iters=5" in fit's signature text states the same value.
constexpr uint64_t kDefaultIters = 5;

// ---- construction

const Params<PartyEmbeddingsSettings> kParams = {
    positional("num_dims", "2", &PartyEmbeddingsSettings::num_dims)
        .doc("int", "Number of placement axes: columns of author_positions, the leading principal components "
                    "of the group vectors (at least 1). Axes that the groups cannot fill (beyond the number of groups "
                    "less one, or beyond vector_size) are all 0."),
    keyword("vector_size", "200", &PartyEmbeddingsSettings::vector_size)
        .doc("int", "Length of every word and group vector (at least 2). 50-300 is usual; small corpora do "
                    "better with smaller vectors."),
    keyword("window", "20", &PartyEmbeddingsSettings::window)
        .doc("int", "Largest context radius: each position predicts its word from up to this many words on "
                    "either side (a radius drawn from 1..window) plus its group's vector (at least 1)."),
    keyword("min_count", "5", &PartyEmbeddingsSettings::min_count)
        .doc("int", "A word is kept only when it occurs at least this often over all documents; 0 counts as 1."),
    keyword("negative", "5", &PartyEmbeddingsSettings::negative)
        .doc("int", "Noise words drawn per position for negative sampling (at least 1); 5-20 is usual."),
    keyword("sample", "1e-4", &PartyEmbeddingsSettings::sample)
        .doc("float", "Threshold of frequent-word subsampling: words much more frequent than this fraction of "
                      "all tokens are skipped at random while training; 0 keeps every token (finite and >= 0)."),
    keyword("learning_rate", "0.025", &PartyEmbeddingsSettings::learning_rate)
        .doc("float", "Starting learning rate, decayed linearly over all epochs to min(learning_rate * 1e-4, "
                      "1e-4) (finite and > 0)."),
    keyword("seed", "13", &PartyEmbeddingsSettings::seed)
        .doc("int", "Seed of the training's random draws and of the principal-component step. The same data, "
                    "settings and seed give the same result, bit for bit, on any number of CPUs (the training "
                    "runs on one thread)."),
};

// Runs after the constructor arguments are read. min_count is raised first so that 0 and 1 keep
// the same words; pe::settings_problem then judges the settings, and any message it returns
// becomes a Python ValueError.
void validate_settings(PartyEmbeddingsSettings& s) {
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    if (auto problem = pe::settings_problem(s)) throw ValueError(*problem);
}

// The first result of a training that is not finite, or null.
const char* first_non_finite(const PartyEmbeddingsModel& m) {
    using checks::all_finite;
    // Checked in this order, and the first failing name is reported. tag_vectors is reported as
    // "author_vectors", the name it has on the Python side.
    if (!all_finite(m.word_vectors)) return "word_vectors";
    if (!all_finite(m.tag_vectors)) return "author_vectors";
    if (!all_finite(m.history)) return "fit_history";
    return nullptr;
}

// The held model, or the not-fitted error (a load may set `fitted` without one).
const PartyEmbeddingsModel& model_of(const PartyObj& self) {
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}

// ---- fit

nb::object party_fit(nb::handle self_h, nb::handle data, nb::handle group_h, nb::handle control_h,
                     nb::handle anchors_h, nb::handle iters_h) {
    PartyObj& self = nb::cast<PartyObj&>(self_h);
    // The exclusive borrow is taken before any argument is parsed and held for the whole call,
    // including the training with the GIL released. The reading methods below take only a
    // SharedBorrow.
    ExclusiveBorrow guard(self.borrow);
    const std::vector<std::string> group = to_str_seq("group", group_h);
    const auto control = opt("control", control_h, to_str_seq);
    const auto anchors = opt("anchors", anchors_h, to_anchor_map);
    // None gives kDefaultIters. A value of 0 is parsed here but refused only after the data
    // checks, so an empty corpus is reported before a bad iters.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(kDefaultIters);

    scaling::TokenDocs docs = scaling_docs(data);
    const size_t D = docs.docs.size();
    // The checks run on the raw documents in this order: the document count, then one group label
    // per document, then one control label per document when controls are given.
    if (D == 0) throw ValueError("data contains no documents");
    if (group.size() != D) throw ValueError(fmt::format("group must have length num_docs ({}), got {}", D, group.size()));
    if (control && control->size() != D)
        throw ValueError(fmt::format("control must have length num_docs ({}), got {}", D, control->size()));
    if (iters == 0) throw ValueError("iters (epochs) must be >= 1");

    const PartyEmbeddingsSettings& s = self.settings;
    // Words that occur fewer than min_count times over all documents are dropped. If fewer than 2
    // words remain, the fit is refused here.
    const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, s.min_count);
    if (vocab.words.size() < 2) throw ValueError("vocabulary has fewer than 2 words after min_count pruning");
    // Each document becomes the ids of its kept words. docs is not read after this point, so
    // emptying it drops the token strings before the long training.
    std::vector<std::vector<uint32_t>> documents = scaling::kept_ids(docs, vocab);
    docs = {};
    std::vector<uint32_t> word_counts(vocab.counts.size());
    // Counts are clamped to the uint32_t counts the training takes. For example, a word seen
    // 5,000,000,000 times is passed as 4294967295.
    for (size_t w = 0; w < word_counts.size(); ++w)
        word_counts[w] = static_cast<uint32_t>(std::min<uint64_t>(vocab.counts[w], UINT32_MAX));

    // Labels become group numbers. At least 2 distinct groups are needed, and group_of widens each
    // document's number to uint64_t.
    scaling::Numbering groups = scaling::number_labels(group);
    if (groups.names.size() < 2) throw ValueError("PartyEmbeddings needs at least 2 groups to scale");
    const std::vector<uint64_t> group_of(groups.index.begin(), groups.index.end());
    std::vector<uint64_t> control_of;
    uint64_t num_controls = 0;
    // Without controls, control_of stays empty and num_controls is 0, and fit_pvdm receives them
    // as they are. With controls, each document gets its level's number.
    if (control) {
        const scaling::Numbering levels = scaling::number_labels(*control);
        control_of.assign(levels.index.begin(), levels.index.end());
        num_controls = levels.names.size();
    }
    // Anchor labels are matched against the numbered group names. With no anchors an empty list is
    // passed, so place_groups gets no pairs.
    const auto anchor_pairs = scaling::resolve_anchors(
        groups.names, anchors ? *anchors : std::vector<std::pair<std::string, double>>{}, "a group label");

    pe::PvdmInputs in;
    in.documents = documents;
    in.groups = group_of;
    in.word_counts = word_counts;
    in.controls = control_of;
    in.num_words = vocab.words.size();
    in.num_groups = groups.names.size();
    in.num_controls = num_controls;
    in.vector_size = s.vector_size;
    in.window = s.window;
    in.negative = s.negative;
    in.sample = s.sample;
    in.learning_rate = s.learning_rate;
    // The floor of the linear decay is the smaller of learning_rate * 1e-4 and 1e-4. For example,
    // 0.025 gives 2.5e-6, while 5.0 gives 5e-4, which is capped to 1e-4.
    in.min_learning_rate = std::min(s.learning_rate * 0.0001, 0.0001);
    in.epochs = iters;
    in.seed = s.seed;
    // Built while the GIL is still held, then passed to fit_pvdm as its stop callback.
    const ProgressFn stop = interrupt_hook();
    std::optional<PartyEmbeddingsModel> model;
    {
        // The GIL is released only around the training, which reads just `in` and `stop`. No
        // Python object is touched inside this block.
        nb::gil_scoped_release unlocked;
        model = pe::fit_pvdm(in, stop);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Too large a step makes the vectors overflow; the placement is not run on them.
    constexpr const char* kAdvice = "learning_rate too large?";
    // The trained vectors and loss history are checked before place_groups runs, and the
    // placements are checked on their own after it. Either failure raises with the same advice and
    // stores nothing.
    require_finite_fit("PartyEmbeddings", first_non_finite(*model), kAdvice);
    pe::Rows placements = pe::place_groups(*model, s.num_dims, s.seed, anchor_pairs);
    require_finite_fit("PartyEmbeddings", checks::all_finite(placements) ? nullptr : "author_positions", kAdvice);

    pe::PartyEmbeddingsFit& fit = self.fit;
    // Results are written only after every check above has passed, so an exception leaves the
    // previous fit intact. The history is copied from *model before the model is moved into
    // fit.model, and fitted is set last.
    fit.fit_history = model->history;
    fit.author_positions = std::move(placements);
    fit.model = std::move(model);
    fit.vocabulary = vocab.words;
    fit.author_names = std::move(groups.names);
    fit.fitted = true;
    // Returns the same Python object, so a call to fit can be chained with the getters.
    return nb::borrow(self_h);
}

// ---- methods

nb::object nearest_words(const PartyObj& self, nb::handle group_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const std::string group = to_str("group", group_h);
    const uint64_t n = to_u64("n", n_h);
    // Arguments are parsed before the fitted check, so a bad argument is reported even on an
    // unfitted model. guided_positions and distance keep the same order.
    const PartyEmbeddingsModel& m = model_of(self);
    // group_row turns the label into the group's row in author_names. Each result pairs a word id
    // with its score, and vocabulary.at maps the id back to its word.
    const auto best = pe::nearest_words(m, pe::group_row(self.fit.author_names, group), n);
    return py_list(best.size(), [&](size_t i) {
        return nb::make_tuple(py_str(self.fit.vocabulary.at(best[i].first)), best[i].second);
    });
}

nb::object guided_positions(const PartyObj& self, nb::handle left_h, nb::handle right_h) {
    SharedBorrow guard(flag(self));
    const std::vector<std::string> left = to_str_seq("left", left_h);
    const std::vector<std::string> right = to_str_seq("right", right_h);
    const PartyEmbeddingsModel& m = model_of(self);
    // The fit's vocabulary is passed so that pe::guided_positions can look up the left and right
    // words itself.
    return arrays::numpy_f64_1d(pe::guided_positions(m, self.fit.vocabulary, left, right));
}

nb::object group_distance(const PartyObj& self, nb::handle a_h, nb::handle b_h) {
    SharedBorrow guard(flag(self));
    const std::string a = to_str("group_a", a_h);
    const std::string b = to_str("group_b", b_h);
    const PartyEmbeddingsModel& m = model_of(self);
    // Both labels are resolved to rows before distance runs. Giving the same label twice yields
    // the same row twice.
    const size_t ra = pe::group_row(self.fit.author_names, a);
    const size_t rb = pe::group_row(self.fit.author_names, b);
    return nb::cast(pe::distance(m, ra, rb));
}

}  // namespace

// ---- registration

void bind_PartyEmbeddings(nb::module_& m) {
    // Binds the class with kParams as its constructor arguments and validate_settings as their
    // check.
    ModelClass<pe::PartyEmbeddings> c(
        m, "PartyEmbeddings",
        "Group embeddings for scaling: one vector per group of documents (a party, or a party in a period) is "
        "trained together with word vectors by a distributed-memory paragraph-vector model with negative sampling, "
        "and the groups are placed on `num_dims` standardised principal axes of their vectors. Unlike Wordfish it "
        "uses word order and context, and it gives several axes at once; the axes are found from the data, so "
        "read their meaning off the groups' order or with guided_positions and nearest_words.\n\n"
        "Every document needs a group label. A `control` label (for example the period when groups are "
        "party-periods, or a chamber) gets vectors of its own that absorb its influence and are never placed. "
        "The sign of every axis is set by `anchors` given to fit(); without anchors it is arbitrary.\n\n"
        "The same data, settings and seed give the same result, bit for bit, on any number of CPUs.",
        kParams, validate_settings);
    // repr shows num_dims and vector_size. Save and load go through pe::to_record and
    // pe::from_record under the PartyEmbeddings tag, and load is static.
    c.repr({"num_dims", "vector_size"})
        .seed_and_settings()
        .record_save_load(morvel::save::tag::PartyEmbeddings, &pe::to_record, &pe::from_record, LoadForm::Static,
                          SaveNeeds::Nothing);
    auto& cls = c.cls();
    def_method(cls, "fit", "data, *, group, control=None, anchors=None, iters=5", &party_fit,
               MethodDoc{"Train the word and group vectors, then place the groups. Ctrl-C stops the training and "
                         "leaves the model as it was.",
                         {{"group", "list of str",
                           "One group label per document (required); at least 2 distinct groups. Groups are "
                           "ordered by their labels' bytes (see author_names)."},
                          {"control", "list of str or None",
                           "One control label per document; each level gets a vector that is added to the "
                           "context of its documents, so that what the level explains is not put in the group "
                           "vectors."},
                          {"anchors", "dict of str to float or None",
                           "Group label -> value: every placement axis is flipped when the sum of value times "
                           "the anchored groups' placements on it is negative."},
                          {"iters", "int", "Training epochs (passes over all documents), at least 1; 10-20 "
                                           "give steadier vectors on small corpora."}},
                         "PartyEmbeddings\nThe fitted model itself."});
    def_method(cls, "nearest_words", "group, n=10", &nearest_words,
               MethodDoc{"The words whose vectors are closest in direction to a group's vector.",
                         {{"group", "str", "A group label (see author_names)."},
                          {"n", "int", "Number of words."}},
                         "list of (str, float)\n(word, cosine) pairs, highest cosine first."});
    def_method(cls, "guided_positions", "left, right", &guided_positions,
               MethodDoc{"Place the groups on an axis defined by two word lists instead of a principal axis.",
                         {{"left", "list of str",
                           "Words of one end of the axis; those in the vocabulary are averaged (at least one "
                           "must be)."},
                          {"right", "list of str", "Words of the other end, averaged the same way."}},
                         "ndarray of shape (groups,)\nEach group's projection on the direction from the mean "
                         "`left` vector to the mean `right` vector, standardised to mean 0 and standard deviation "
                         "1: groups whose vectors lie nearer the `right` words score higher."});
    def_method(cls, "distance", "group_a, group_b", &group_distance,
               MethodDoc{"Euclidean distance between the vectors of two groups.",
                         {{"group_a", "str", "A group label."}, {"group_b", "str", "Another group label."}},
                         "float\nThe distance; 0 for a group and itself."});

    // Read from the held model, so it raises the not-fitted error when only the fitted flag is
    // set.
    c.getter("num_authors", [](const PartyObj& s) { return model_of(s).num_groups; }, "Number of groups.");
    c.getter("author_positions",
             [](const PartyObj& s) {
                 // Called only for its not-fitted error, before author_positions is dereferenced.
                 // author_names, vocabulary and fit_history use the same guard.
                 model_of(s);
                 return rows_numpy(*s.fit.author_positions);
             },
             "Group placements (groups, num_dims): standardised principal axes, oriented by the anchors.");
    c.getter("author_names", [](const PartyObj& s) { model_of(s); return py_str_list(s.fit.author_names); },
             "Group labels in row order, sorted by their bytes.");
    c.getter("author_vectors", [](const PartyObj& s) { return rows_numpy(model_of(s).group_matrix()); },
             "Group vectors (groups, vector_size).");
    c.getter("word_vectors",
             [](const PartyObj& s) {
                 const PartyEmbeddingsModel& mod = model_of(s);
                 // word_vectors is copied element by element into a new vector<double>, which
                 // fills the (num_words, vector_size) array.
                 return arrays::numpy_f64_2d(mod.num_words, mod.vector_size,
                                             std::vector<double>(mod.word_vectors.begin(), mod.word_vectors.end()));
             },
             "Word vectors (words, vector_size), rows in vocabulary order.");
    c.getter("vocabulary", [](const PartyObj& s) { model_of(s); return py_str_list(s.fit.vocabulary); },
             "The fit's words in word-id order.");
    c.getter("fit_history",
             [](const PartyObj& s) {
                 model_of(s);
                 const auto& h = s.fit.fit_history;
                 // Epochs are numbered from 1, so the first loss h[0] comes out as (1, h[0]).
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "(epoch, mean training loss) pairs, epochs numbered from 1.");
    // Raises the not-fitted error when no model is held and returns None otherwise. It is shared
    // by both getters below.
    auto never = [](const PartyObj& s) {
        model_of(s);
        return nb::none();
    };
    c.getter("converged", never, "None: the training runs every epoch.");
    c.getter("early_stopped", never, "Alias of converged.");
}

}  // namespace morvel::python
