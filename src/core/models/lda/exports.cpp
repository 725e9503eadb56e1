/*
 * Formats a fitted LDA's theta and phi as tab-separated text and writes them to files, after
 * asserting that the fit holds the corpus and both matrices. Numbers go through one fixed
 * eight-decimal formatter, and top-word selection is handed to the shared top-words routine.
 */
#include "models/lda/exports.h"

#include <cmath>
#include <fmt/format.h>
#include <span>

#include "base/error.h"
#include "base/fileio.h"
#include "base/topwords.h"

namespace morvel::lda {

namespace {

void write_text(const std::string& path, const std::string& text) {
    // The string's bytes are passed as they are, with no encoding step.
    fileio::write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

const LdaFit& require_matrices(const LdaFit& fit) {
    MORVEL_ASSERT(fit.fitted && fit.corpus && fit.phi && fit.theta, "export of an LDA without its fitted state");
    return fit;
}

}  // namespace

std::vector<std::vector<uint64_t>> top_word_ids(const arrays::Arr2& phi, uint64_t n) {
    return topwords::top_word_ids(phi.data, phi.rows, phi.cols, n);
}

std::string fmt_fixed8(double x) {
    // NaN and infinities are spelled out here so the text does not depend on the formatter's own
    // spelling of them.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return fmt::format("{:.8f}", x);
}

std::string doc_topic_tsv(const corpus::Corpus& corpus, const arrays::Arr2& theta) {
    const size_t D = corpus.documents.size();
    MORVEL_ASSERT(theta.rows == D && corpus.doc_names.size() == D && corpus.doc_labels.size() == D,
                  "doc_topic export: corpus and theta disagree");
    bool labels = false;
    // One non-empty label anywhere adds the label column for every row.
    for (const auto& l : corpus.doc_labels) labels = labels || !l.empty();
    // With no documents the header has no topic columns, even if theta has a column count.
    const uint64_t k_cols = D > 0 ? theta.cols : 0;
    std::string out = "doc";
    if (labels) out += "\tlabel";
    for (uint64_t k = 0; k < k_cols; ++k) fmt::format_to(std::back_inserter(out), "\ttopic_{}", k);
    out += '\n';
    for (size_t d = 0; d < D; ++d) {
        out += corpus.doc_names[d];
        if (labels) {
            out += '\t';
            out += corpus.doc_labels[d];
        }
        for (uint64_t k = 0; k < theta.cols; ++k) {
            out += '\t';
            out += fmt_fixed8(theta.data[d * theta.cols + k]);
        }
        out += '\n';
    }
    return out;
}

std::string topic_word_tsv(const std::vector<std::string>& vocabulary, const arrays::Arr2& phi) {
    const uint64_t V = vocabulary.size();
    MORVEL_ASSERT(phi.cols == V, "topic_word export: phi and vocabulary disagree");
    std::string out = "topic\tword\tprobability\n";
    for (uint64_t k = 0; k < phi.rows; ++k)
        for (uint64_t w = 0; w < V; ++w) {
            // Each line repeats the topic id, so K x V lines follow the header.
            fmt::format_to(std::back_inserter(out), "{}\t", k);
            out += vocabulary[w];
            out += '\t';
            out += fmt_fixed8(phi.data[k * V + w]);
            out += '\n';
        }
    return out;
}

void save_doc_topic(const LdaFit& fit, const std::string& path) {
    // The assertion runs before any formatting, so an unfitted model fails without writing a file.
    require_matrices(fit);
    write_text(path, doc_topic_tsv(*fit.corpus, *fit.theta));
}

void save_topic_word(const LdaFit& fit, const std::string& path) {
    require_matrices(fit);
    write_text(path, topic_word_tsv(fit.corpus->vocabulary, *fit.phi));
}

}  // namespace morvel::lda
