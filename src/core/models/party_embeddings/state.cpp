/*
 * Places and queries the group vectors of a trained PartyEmbeddingsModel, and converts between the
 * in-memory PartyEmbeddings object and its save record. Placement runs PCA on the group matrix,
 * standardises each resulting column, and then flips columns so the anchor groups fall on the
 * requested side. The query functions read the flat row-major word and tag vectors directly,
 * widening each float to double as they sum. On the record side, validate checks sizes before
 * from_record rebuilds a model, and to_record fills the model's optional fields only when a model
 * exists.
 */
#include "models/party_embeddings/state.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/order.h"
#include "base/save.h"
#include "corpus/hash.h"
#include "reduce/pca.h"

namespace morvel::party_embeddings {

namespace {

// One column to mean 0 and population variance 1 (all 0 when it does not vary), sums in order.
void standardize_values(std::span<double> v) {
    // This works in place in two passes: the mean first, then the squared deviations divided by n
    // (population, not n - 1). For {1, 3} the mean is 2, the variance 1 and the result {-1, 1}. An
    // empty span is left alone.
    const size_t n = v.size();
    if (n == 0) return;
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double var = ss / static_cast<double>(n);
    // A constant column has variance exactly 0, and dividing by a zero deviation would give NaN,
    // so such a column becomes all zeros.
    if (var > 0.0) {
        const double sd = std::sqrt(var);
        for (double& x : v) x = (x - mean) / sd;
    } else {
        std::fill(v.begin(), v.end(), 0.0);
    }
}

// Rows are stored back to back, width values each, so row r starts at r * width. Nothing here
// checks the row, so callers must keep it below the row count.
const float* row_of(const std::vector<float>& flat, size_t row, size_t width) { return flat.data() + row * width; }

}  // namespace

std::optional<std::string> settings_problem(const PartyEmbeddingsSettings& s) {
    // Checks run in a fixed order and the first failure returns its message, so a record with
    // several bad settings reports only the earliest.
    if (s.num_dims == 0) return "num_dims must be >= 1";
    if (s.vector_size < 2) return "vector_size must be >= 2";
    if (s.window == 0) return "window must be >= 1";
    if (s.negative == 0) return "negative must be >= 1";
    // The finite checks report by throwing ValueError; catching it here turns their message into
    // the returned problem.
    try {
        checks::ensure_finite_pos("learning_rate", s.learning_rate);
        checks::ensure_finite_nonneg("sample", s.sample);
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// ---- placement

void standardize_columns(Rows& placements) {
    if (placements.empty()) return;
    // The column count is read from the first row, so every row is taken to have that width.
    const size_t cols = placements[0].size();
    // Rows are separate vectors, so each column is copied into one contiguous buffer, standardised
    // there and written back.
    std::vector<double> column(placements.size());
    for (size_t k = 0; k < cols; ++k) {
        for (size_t i = 0; i < placements.size(); ++i) column[i] = placements[i][k];
        standardize_values(column);
        for (size_t i = 0; i < placements.size(); ++i) placements[i][k] = column[i];
    }
}

void orient_columns(Rows& placements, std::span<const std::pair<uint32_t, double>> anchors) {
    if (anchors.empty() || placements.empty()) return;
    for (size_t k = 0; k < placements[0].size(); ++k) {
        // Starting at -0.0 keeps the sum -0.0 when every product is a zero. Neither zero nor NaN
        // compares below 0.0, so only a strictly negative anchor-weighted sum flips the column.
        // For example, with anchors {(0, 1.0), (3, -1.0)} a column flips when row 0's value minus
        // row 3's is negative.
        double s = -0.0;
        for (const auto& [g, value] : anchors) s += value * placements[g][k];
        if (s < 0.0)
            for (auto& row : placements) row[k] = -row[k];
    }
}

Rows place_groups(const PartyEmbeddingsModel& model, uint64_t num_dims, uint64_t seed,
                  std::span<const std::pair<uint32_t, double>> anchors) {
    // Standardising comes before orienting so the anchor sums are taken on centred columns.
    // Centring can change a sum's sign, while a later sign flip leaves the standardisation intact.
    Rows placements = reduce::pca(model.group_matrix(), num_dims, seed);
    standardize_columns(placements);
    orient_columns(placements, anchors);
    return placements;
}

// ---- questions

size_t group_row(const std::vector<std::string>& names, const std::string& label) {
    // This is a linear search that returns the first match, so a later duplicate label is never
    // found.
    const auto it = std::find(names.begin(), names.end(), label);
    if (it == names.end()) throw ValueError(fmt::format("{} is not a group label", quote(label)));
    return static_cast<size_t>(it - names.begin());
}

std::vector<std::pair<uint32_t, double>> nearest_words(const PartyEmbeddingsModel& model, size_t group, uint64_t n) {
    const size_t S = model.vector_size, W = model.num_words;
    const float* g = row_of(model.tag_vectors, group, S);
    double gg = 0.0;
    for (size_t c = 0; c < S; ++c) gg += static_cast<double>(g[c]) * static_cast<double>(g[c]);
    std::vector<std::pair<uint32_t, double>> scored(W);
    for (size_t w = 0; w < W; ++w) {
        const float* v = row_of(model.word_vectors, w, S);
        double dot = 0.0, ww = 0.0;
        for (size_t c = 0; c < S; ++c) {
            const double x = v[c];
            dot += x * static_cast<double>(g[c]);
            ww += x * x;
        }
        // When either vector has zero length, the product of norms is 0 and the cosine is reported
        // as 0 rather than the NaN of 0/0.
        const double denominator = std::sqrt(ww) * std::sqrt(gg);
        scored[w] = {static_cast<uint32_t>(w), denominator != 0.0 ? dot / denominator : 0.0};
    }
    // Comparing b before a sorts by descending cosine. stable_sort keeps the ascending-id build
    // order for equal cosines, so cosines {0.5, 0.9, 0.5} for ids 0, 1, 2 come out as 1, 0, 2.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return total_less(b.second, a.second); });
    // Asking for more words than the vocabulary holds returns every word rather than failing.
    scored.resize(static_cast<size_t>(std::min<uint64_t>(n, W)));
    return scored;
}

std::vector<double> guided_positions(const PartyEmbeddingsModel& model, const std::vector<std::string>& vocabulary,
                                     const std::vector<std::string>& left, const std::vector<std::string>& right) {
    const size_t S = model.vector_size;
    corpus::WordMap<uint32_t> id;
    id.reserve(vocabulary.size());
    // insert_or_assign lets a later duplicate overwrite an earlier one, so a word listed twice in
    // vocabulary maps to its last index.
    for (size_t w = 0; w < vocabulary.size(); ++w) id.insert_or_assign(vocabulary[w], static_cast<uint32_t>(w));
    auto lexicon_mean = [&](const std::vector<std::string>& words, const char* side) {
        std::vector<double> sum(S, 0.0);
        size_t count = 0;
        for (const std::string& word : words) {
            const auto it = id.find(std::string_view(word));
            // Lexicon words outside the vocabulary are skipped and do not count towards the mean's
            // divisor.
            if (it == id.end()) continue;
            const float* v = row_of(model.word_vectors, it->second, S);
            for (size_t c = 0; c < S; ++c) sum[c] += static_cast<double>(v[c]);
            ++count;
        }
        if (count == 0) throw ValueError(fmt::format("no {}-lexicon words are in the vocabulary", side));
        for (double& x : sum) x /= static_cast<double>(count);
        return sum;
    };
    // left is averaged first, so when neither lexicon has a known word the error names the left
    // one.
    const std::vector<double> lo = lexicon_mean(left, "left");
    const std::vector<double> hi = lexicon_mean(right, "right");
    std::vector<double> axis(S);
    // The axis points from the left mean to the right mean, so groups leaning towards the right
    // lexicon get larger projections.
    for (size_t c = 0; c < S; ++c) axis[c] = hi[c] - lo[c];
    std::vector<double> p(model.num_groups);
    for (size_t g = 0; g < p.size(); ++g) {
        const float* v = row_of(model.tag_vectors, g, S);
        double s = 0.0;
        // This is a plain dot product with the unnormalised axis. Its scale does not matter
        // because standardising follows, and equal projections for every group become all zeros.
        for (size_t c = 0; c < S; ++c) s += static_cast<double>(v[c]) * axis[c];
        p[g] = s;
    }
    standardize_values(p);
    return p;
}

double distance(const PartyEmbeddingsModel& model, size_t a, size_t b) {
    const size_t S = model.vector_size;
    const float* x = row_of(model.tag_vectors, a, S);
    const float* y = row_of(model.tag_vectors, b, S);
    double ss = 0.0;
    for (size_t c = 0; c < S; ++c) {
        const double d = static_cast<double>(x[c]) - static_cast<double>(y[c]);
        ss += d * d;
    }
    return std::sqrt(ss);
}

// ---- the record

void PartyEmbeddingsState::validate() const {
    // A later fit trains with these, and the training cannot.
    if (auto problem = settings_problem(settings())) save::invalid(*problem);
    // Without a model, the optional sizes and vectors go unchecked; only the settings must be
    // usable.
    if (!holds_model()) return;
    // Sizes are compared with sequences that were really decoded, products checked, before any
    // getter indexes the vectors with them.
    const uint64_t G = num_groups.value_or(0), C = num_controls.value_or(0), W = num_words.value_or(0);
    auto cells = [&](const char* what, uint64_t rows, size_t got) {
        uint64_t want = 0;
        // The product rows * vector_size is checked for overflow before the comparison, so a huge
        // stored size cannot wrap round to match a short vector.
        if (__builtin_mul_overflow(rows, vector_size, &want) || want != got)
            save::invalid(fmt::format("{} has {} values, expected {} rows of {}", what, got, rows, vector_size));
    };
    // holds_model guarantees word_vectors is present here, so the dereference needs no check.
    cells("word_vectors", W, word_vectors->size());
    uint64_t tag_rows = 0;
    if (__builtin_add_overflow(G, C, &tag_rows)) save::invalid("num_groups + num_controls overflows");
    // Absent tag vectors count as zero values, which passes only when num_groups plus num_controls
    // is 0.
    cells("tag_vectors", tag_rows, tag_vectors ? tag_vectors->size() : 0);
    save::require_len("vocabulary", vocabulary.size(), W);
    save::require_len("author_names", author_names.size(), G);
    save::require_present("author_positions", author_positions);
    save::require_rows("author_positions", *author_positions, G, num_dims);
}

PartyEmbeddingsState to_record(const PartyEmbeddings& object) {
    const PartyEmbeddingsSettings& s = object.settings;
    const PartyEmbeddingsFit& fit = object.fit;
    PartyEmbeddingsState r;
    r.num_dims = s.num_dims;
    r.vector_size = s.vector_size;
    r.window = s.window;
    r.min_count = s.min_count;
    r.negative = s.negative;
    r.sample = s.sample;
    r.learning_rate = s.learning_rate;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.author_names = fit.author_names;
    r.vocabulary = fit.vocabulary;
    r.author_positions = fit.author_positions;
    // Model fields are set only when a model exists, keeping the record's optionals all present or
    // all absent.
    if (const auto& m = fit.model) {
        r.num_groups = m->num_groups;
        r.num_controls = m->num_controls;
        r.num_words = m->num_words;
        r.word_vectors = m->word_vectors;
        r.tag_vectors = m->tag_vectors;
    }
    r.fit_history = fit.fit_history;
    return r;
}

// The record is taken by value so its vectors can be moved into the object instead of copied.
PartyEmbeddings from_record(PartyEmbeddingsState r) {
    PartyEmbeddings object;
    object.settings = r.settings();
    PartyEmbeddingsFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.author_names = std::move(r.author_names);
    fit.vocabulary = std::move(r.vocabulary);
    fit.author_positions = std::move(r.author_positions);
    fit.fit_history = std::move(r.fit_history);
    // A record without a model still brings its fitted flag, names, vocabulary and placements into
    // the object; only the model stays empty.
    if (!r.holds_model()) return object;
    PartyEmbeddingsModel m;
    m.word_vectors = std::move(*r.word_vectors);
    m.tag_vectors = std::move(r.tag_vectors).value_or(std::vector<float>{});
    // fit_history has already been moved out of r, so the model's copy must come from fit.
    m.history = fit.fit_history;
    m.vector_size = r.vector_size;
    m.num_groups = r.num_groups.value_or(0);
    m.num_controls = r.num_controls.value_or(0);
    m.num_words = r.num_words.value_or(0);
    fit.model = std::move(m);
    return object;
}

}  // namespace morvel::party_embeddings
