// Coverage-guided fuzzing of the record decoder, the save container, the saved array forms and
// a model's saved state (CTM: single-precision arrays saved as doubles, shapes tied to K and the
// corpus; STM: the same with covariate and per-group parts).
// The first input byte picks what the rest is decoded as (255: an STM file). Beyond "no crash, no sanitizer report,
// no allocation past the malloc limit", it checks two properties:
//   - the encoding is canonical: whatever decodes re-encodes to exactly the bytes it consumed,
//     and encoded_size agrees with the encoder;
//   - the array shape checks agree with a 128-bit reference computation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/arrays.h"
#include "base/error.h"
#include "base/record.h"
#include "base/save.h"
#include "corpus/corpus.h"
#include "models/ctm/ctm.h"
#include "models/ctm/stm.h"
#include "models/thread_tm/state.h"

using namespace morvel;

namespace {

enum class Mode : uint8_t { A, B, C };
constexpr uint32_t record_variant_count(Mode) { return 3; }

struct Inner {
    uint32_t id = 0;
    std::string name;
    std::optional<int64_t> extra;
    template <class F>
    void fields(F&& f) {
        f(id);
        f(name);
        f(extra);
    }
};

struct Mixed {
    bool flag = false;
    int8_t i8 = 0;
    float f32 = 0;
    double f64 = 0;
    std::vector<bool> bits;
    std::vector<std::vector<double>> rows;
    std::array<uint32_t, 2> pair_ids{};
    std::vector<std::pair<uint64_t, double>> history;
    std::tuple<std::string, bool, Mode> tuple;
    std::variant<std::monostate, Inner, std::vector<Inner>, double> choice;
    std::vector<std::optional<arrays::Arr2>> arrays;

    template <class F>
    void fields(F&& f) {
        f(flag), f(i8), f(f32), f(f64), f(bits), f(rows), f(pair_ids), f(history), f(tuple), f(choice), f(arrays);
    }
};

struct State {
    uint64_t num_topics = 0;
    std::optional<arrays::Arr2> phi;
    std::optional<arrays::Arr3f32> draws;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;

    template <class F>
    void fields(F&& f) {
        f(num_topics), f(phi), f(draws), f(corpus), f(topic_names);
    }
    void validate() const {
        corpus::require_valid(corpus);
        const uint64_t v = corpus ? corpus->num_words() : 0;
        save::require_shape("phi", phi, num_topics, v);
        if (draws && corpus) save::require_shape("theta_draws", draws, draws->d0, corpus->num_docs(), num_topics);
        save::require_len("topic_names", topic_names.size(), num_topics);
    }
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Decodes T; on success checks the canonical-encoding property.
template <class T>
std::optional<T> roundtrip(std::span<const uint8_t> in) {
    try {
        size_t used = 0;
        T x = record::decode<T>(in, &used);
        const std::vector<uint8_t> again = record::encode(x);
        require(again.size() == used);
        require(again.size() == record::encoded_size(x));
        require(std::memcmp(again.data(), in.data(), used) == 0);
        return x;
    } catch (const record::DecodeError&) {
        return std::nullopt;
    }
}

// The shape check against a reference computed in 128 bits.
void check_shape(std::span<const uint64_t> dims, size_t len) {
    unsigned __int128 nonzero = 1;
    bool overflow = false, zero = false;
    for (uint64_t d : dims) {
        if (d == 0) {
            zero = true;
            continue;
        }
        nonzero *= d;
        if (nonzero > static_cast<unsigned __int128>(INT64_MAX)) overflow = true;
    }
    const auto problem = arrays::shape_problem(dims, len);
    const unsigned __int128 total = zero ? 0 : nonzero;
    if (overflow) require(problem && problem->find("Overflow") != std::string::npos);
    else if (len < total) require(problem && problem->find("OutOfBounds") != std::string::npos);
    else if (len > total) require(problem && problem->find("IncompatibleShape") != std::string::npos);
    else require(!problem);
}

template <class A>
void back(const std::optional<A>& a) {
    if (!a) return;
    if constexpr (std::is_same_v<A, arrays::Arr2>) {
        const uint64_t dims[] = {a->rows, a->cols};
        check_shape(dims, a->data.size());
    } else {
        const uint64_t dims[] = {a->d0, a->d1, a->d2};
        check_shape(dims, a->data.size());
    }
    try {
        arrays::check(*a);
    } catch (const ValueError&) {
    }
}

// Strided copies of a small buffer against direct indexing: dims up to 4, axes in any order,
// optionally reversed along the first axis.
void strided(std::span<const uint8_t> in) {
    if (in.size() < 4) return;
    const size_t d[3] = {size_t(in[0] % 5), size_t(in[1] % 5), size_t(in[2] % 5)};
    static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int* p = perms[in[3] % 6];
    // Memory layout: axes in order p, contiguous (an empty axis still spans one slot, so the 2-D
    // view below stays inside the buffer).
    ptrdiff_t stride[3];
    ptrdiff_t s = 1;
    for (int k = 2; k >= 0; --k) {
        stride[p[k]] = s;
        s *= static_cast<ptrdiff_t>(std::max<size_t>(d[p[k]], 1));
    }
    std::vector<double> buf(static_cast<size_t>(s) + 1);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = double(i);
    const arrays::Arr3 a = arrays::arr3_strided(d[0], d[1], d[2], buf.data(), stride[0], stride[1], stride[2]);
    require(a.data.size() == d[0] * d[1] * d[2]);
    size_t n = 0;
    for (size_t i = 0; i < d[0]; ++i)
        for (size_t j = 0; j < d[1]; ++j)
            for (size_t k = 0; k < d[2]; ++k)
                require(a.data[n++] == buf[i * stride[0] + j * stride[1] + k * stride[2]]);
    if (d[0] > 0 && d[1] > 0) {
        // Rows reversed: start at the last row with a negative stride.
        const double* base = buf.data() + (d[0] - 1) * stride[0];
        const arrays::Arr2 r = arrays::arr2_strided(d[0], d[1], base, -stride[0], stride[1]);
        for (size_t i = 0; i < d[0]; ++i)
            for (size_t j = 0; j < d[1]; ++j)
                require(r.data[i * d[1] + j] == buf[(d[0] - 1 - i) * stride[0] + j * stride[1]]);
    }
}

// An STM file: whatever validates is safe to index as the getters and methods do.
void stm_file(std::span<const uint8_t> in) {
    try {
        ctm::StmState s = save::decode_state<ctm::StmState>(in, save::tag::STM);
        s.validate();
        s.loaded();
        if (!s.fit.fitted) return;
        s.check_fitted();
        const uint64_t K = s.settings.num_topics, n = K - 1;
        const auto& c = *s.fit.corpus;
        double sum = s.fit.sigma[n * n - 1] + s.fit.mu[n - 1];
        if (s.fit.gamma) sum += s.fit.gamma->data[s.fit.gamma->rows * n - 1];
        require(!s.fit.gamma || s.fit.gamma->rows == s.fit.feature_names.size());
        if (s.fit.content_beta) {
            const uint64_t G = s.fit.groups.size();
            const auto& kappa = *s.fit.content_kappa;
            for (uint64_t d = 0; d < c.num_docs(); ++d) {
                const auto& beta = (*s.fit.content_beta)[s.fit.doc_groups[d]];
                for (uint32_t w : c.documents[d]) sum += beta[K - 1][w];
            }
            const uint64_t V = kappa.m.size();
            if (V > 0)
                sum += kappa.kappa_topic[K - 1][V - 1] + kappa.kappa_cov[G - 1][V - 1] +
                       kappa.kappa_interaction[K * G - 1][V - 1];
        }
        (void)sum;
    } catch (const ValueError&) {
    }
}

// A reply-thread file: whatever validates is safe to index by documents, groups and words.
void thread_tm_file(std::span<const uint8_t> in) {
    try {
        thread_tm::ThreadTmState s = save::decode_state<thread_tm::ThreadTmState>(in, save::tag::ThreadTM);
        s.validate();
        s.loaded();
        if (!s.fitted) return;
        const uint64_t K = s.settings.num_topics;
        double sum = 0;
        for (size_t d = 0; d < s.parents.size(); ++d) {
            sum += s.doc_topic[d][K - 1] + s.doc_eta[d][K - 2] + s.group_prevalence[s.doc_groups[d]][K - 1];
            if (s.parents[d] >= 0) sum += s.doc_eta[static_cast<size_t>(s.parents[d])][0];
            for (uint32_t w : s.corpus->documents[d]) sum += s.topic_word[K - 1][w];
        }
        for (const auto& level : s.topic_word_by_group)
            if (!s.vocabulary.empty()) sum += level[K - 1][s.vocabulary.size() - 1];
        require(s.topic_names.size() > 0);
        (void)sum;
    } catch (const ValueError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    if (data[0] == 255) {
        stm_file(in);
        return 0;
    }
    if (data[0] == 254) {
        thread_tm_file(in);
        return 0;
    }
    switch (data[0] % 10) {
        case 0:
            if (auto c = roundtrip<corpus::Corpus>(in)) {
                try {
                    corpus::validate(*c);
                } catch (const ValueError&) {
                }
            }
            break;
        case 1: roundtrip<std::optional<corpus::Corpus>>(in); break;
        case 2: roundtrip<std::vector<corpus::Corpus>>(in); break;
        case 3:
            if (auto a = roundtrip<std::optional<arrays::Arr2>>(in)) back(*a);
            break;
        case 4:
            if (auto a = roundtrip<std::optional<arrays::Arr3>>(in)) back(*a);
            break;
        case 5:
            if (auto a = roundtrip<std::optional<arrays::Arr3f32>>(in)) back(*a);
            break;
        case 6: roundtrip<Mixed>(in); break;
        case 7:
            // The whole container: header checks, decode, validation.
            try {
                State s = save::decode_state<State>(in, save::tag::LDA);
                s.validate();
                if (s.phi) {
                    const auto& p = *s.phi;
                    double sum = 0;  // every index the shape allows must be inside the data
                    for (uint64_t i = 0; i < p.rows; ++i)
                        for (uint64_t j = 0; j < p.cols; ++j) sum += p.data[i * p.cols + j];
                    (void)sum;
                }
            } catch (const ValueError&) {
            }
            break;
        case 8: strided(in); break;
        case 9:
            // A CTM file: whatever validates is safe to index as the getters and methods do.
            try {
                ctm::CtmState s = save::decode_state<ctm::CtmState>(in, save::tag::CTM);
                s.validate();
                s.loaded();
                if (!s.fit.fitted) break;
                s.check_fitted();
                const uint64_t n = s.settings.num_topics - 1;
                const auto& c = *s.fit.corpus;
                double sum = 0;
                for (const auto* a : {&s.fit.phi, &s.fit.theta, &s.fit.topic_correlation, &s.fit.eta_mean})
                    for (uint64_t i = 0; i < (*a)->rows * (*a)->cols; ++i) sum += (*a)->data[i];
                for (const auto& doc : c.documents)
                    for (uint32_t w : doc) sum += s.fit.phi->data[(s.settings.num_topics - 1) * s.fit.phi->cols + w];
                if (s.fit.eta_cov)
                    for (uint64_t d = 0; d < c.num_docs(); ++d) sum += s.fit.eta_cov->data[(d * n + n - 1) * n + n - 1];
                sum += s.fit.sigma[n * n - 1] + s.fit.mu[n - 1];
                require(s.fit.topic_names.size() > 0);
                (void)sum;
            } catch (const ValueError&) {
            }
            break;
    }
    return 0;
}
