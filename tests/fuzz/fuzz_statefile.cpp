// Coverage-guided fuzzing of the token-state reader. The first input byte picks the form: the
// rest as the file itself (plain text, or gzip when it starts with 1F 8B), or the rest wrapped in
// gzip, so that the text parser is also reached through the piecewise gzip reader. Beyond "no
// crash, no sanitizer report, no allocation past the malloc limit", it checks that
//   - a loaded model is consistent: the count state matches its documents, phi is K x V, theta
//     D x K, every word id is below V and every topic below K;
//   - a loaded model written back reads back to the same documents and topics;
//   - the plain and the gzip form of the same text give the same result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/lda/statefile.h"

using namespace morvel;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

lda::StateLimits limits() {
    lda::StateLimits l;
    l.max_text_bytes = uint64_t{1} << 24;
    l.max_line_bytes = uint64_t{1} << 16;
    l.dense_floor_bytes = uint64_t{1} << 22;
    l.dense_bytes_per_row = 1024;
    return l;
}

// The outcome of one parse: the model, or the kind of error and its text.
struct Outcome {
    std::optional<lda::LoadedState> state;
    int kind = 0;  // 1 ValueError, 2 IoError
    std::string message;
};

Outcome parse(std::span<const uint8_t> bytes, const lda::StateLimits& l = limits()) {
    Outcome o;
    try {
        o.state = lda::parse_state(bytes, l);
    } catch (const IoError& e) {
        o.kind = 2;
        o.message = e.what();
    } catch (const ValueError& e) {
        o.kind = 1;
        o.message = e.what();
    }
    return o;
}

void check(const lda::LoadedState& s) {
    const auto& c = *s.fit.corpus;
    const auto& m = *s.fit.model;
    const uint64_t K = s.settings.num_topics, V = c.vocabulary.size(), D = c.documents.size();
    require(m.num_topics == K && m.alpha.size() == K);
    require(!m.validate(c.documents).has_value());
    corpus::validate(c);
    require(s.fit.phi->rows == K && s.fit.phi->cols == V && s.fit.phi->data.size() == K * V);
    require(s.fit.theta->rows == D && s.fit.theta->cols == K && s.fit.theta->data.size() == D * K);
    require(m.doc_topics.size() == D);
    for (size_t d = 0; d < D; ++d) {
        require(m.doc_topics[d].size() == c.documents[d].size());
        for (uint32_t k : m.doc_topics[d]) require(k < K);
    }
    require(s.settings.beta > 0 && m.beta > 0);
    for (double a : m.alpha) require(a > 0);
}

void round_trip(const lda::LoadedState& s) {
    std::string text;
    try {
        text = lda::state_text(s.fit);
    } catch (const ValueError&) {
        return;  // a name or word the row format cannot carry
    }
    // The alpha line of a model with many topics may exceed the fuzzing line limit.
    lda::StateLimits l = limits();
    l.max_line_bytes = UINT64_MAX;
    const auto again = parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), l);
    require(again.state.has_value());
    require(again.state->fit.corpus->documents == s.fit.corpus->documents);
    require(again.state->fit.model->doc_topics == s.fit.model->doc_topics);
    require(again.state->fit.corpus->vocabulary == s.fit.corpus->vocabulary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const bool plain_text = rest.size() < 2 || rest[0] != 0x1f || rest[1] != 0x8b;
    Outcome o;
    if (data[0] & 1) {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        o = parse(lda::gzip_encode(text));
        if (plain_text) {
            // Same text, same answer, except that bad UTF-8 is an IoError inside gzip.
            const Outcome p = parse(rest);
            require(p.state.has_value() == o.state.has_value());
            if (!o.state && p.kind == 1 && o.kind == 1) require(p.message == o.message);
        }
    } else {
        o = parse(rest);
    }
    if (o.state) {
        check(*o.state);
        round_trip(*o.state);
    }
    return 0;
}
