/*
 * Keeps the RTM's saved record consistent through fit, save and load. store moves a finished model
 * and its corpus into the record and derives the flat phi table. validate checks a loaded record's
 * settings and its table shapes against K, V and D. loaded then canonicalises the link, clears or
 * defaults the model fields by `fitted`, and rebuilds phi. validate must come first, since loaded
 * dereferences a fitted record's corpus and topic_word unchecked.
 */
#include "models/rtm/state.h"

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::rtm {

namespace {

// Passes only when rows is present, has n rows and every row holds `width` values; the first
// failing check raises through save, naming `what` and, for a bad row, its index.
void require_rows(std::string_view what, const std::optional<Rows>& rows, uint64_t n, uint64_t width) {
    save::require_present(what, rows);
    save::require_len(what, rows->size(), n);
    for (size_t i = 0; i < rows->size(); ++i)
        if ((*rows)[i].size() != width)
            save::invalid(fmt::format("{} row {} has {} values, expected {}", what, i, (*rows)[i].size(), width));
}

// Concatenates the rows in order into one rows.size() x cols table; row lengths are not checked
// here, so two rows of 3 with cols 3 give 6 values.
arrays::Arr2 flatten(const Rows& rows, uint64_t cols) {
    arrays::Arr2 a;
    a.rows = rows.size();
    a.cols = cols;
    a.data.reserve(arrays::table_cells<double>(a.rows, a.cols));
    for (const auto& r : rows) a.data.insert(a.data.end(), r.begin(), r.end());
    return a;
}

}  // namespace

void RtmState::store(RTMModel m, corpus::Corpus c) {
    const uint64_t V = c.vocabulary.size();
    // phi is built before topic_word is moved out of m; in the other order flatten would read a
    // moved-from vector.
    fit.phi = flatten(m.topic_word, V);
    fit.topic_word = std::move(m.topic_word);
    fit.doc_topic = std::move(m.doc_topic);
    fit.phi_bar = std::move(m.phi_bar);
    fit.eta = std::move(m.eta);
    fit.nu = m.nu;
    fit.fit_history = std::move(m.fit_history);
    fit.converged = m.converged;
    fit.link = m.link;
    fit.corpus = std::move(c);
    fit.fitted = true;
}

void RtmState::validate() const {
    // The constructor's messages, in its order.
    if (settings.num_topics == 0) save::invalid("num_topics must be >= 1, got 0");
    // Zero fails the check above with its own message; one passes it and is refused here.
    if (settings.num_topics < 2) save::invalid("num_topics must be >= 2");
    // A bad link name is reported through save::invalid like every other record fault, not as a
    // bare ValueError.
    try {
        Link::parse(settings.link);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
    corpus::require_valid(fit.corpus);
    if (!fit.fitted) return;
    // save never writes a fitted record without its corpus; without one nothing could be checked.
    save::require_present("corpus", fit.corpus);
    // K comes from the settings, V and D from the stored corpus: with K=3, V=1000, D=50,
    // topic_word must be 3 rows of 1000, doc_topic and phi_bar 50 rows of 3, eta 3 values.
    const uint64_t K = settings.num_topics, V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    require_rows("topic_word", fit.topic_word, K, V);
    require_rows("doc_topic", fit.doc_topic, D, K);
    require_rows("phi_bar", fit.phi_bar, D, K);
    save::require_present("eta", fit.eta);
    save::require_len("eta", fit.eta->size(), K);
}

void RtmState::loaded() {
    // The link is not saved, so it is rebuilt from the stored name, and that name is written back
    // in canonical form.
    fit.link = settings.link_kind();
    settings.link = fit.link.name();
    settings.requested_num_topics = static_cast<int64_t>(settings.num_topics);
    // Dropping stray model fields keeps the rule that they are present exactly when fitted.
    if (!fit.fitted) {
        fit.topic_word.reset();
        fit.doc_topic.reset();
        fit.phi_bar.reset();
        fit.eta.reset();
        fit.nu.reset();
        fit.fit_history.reset();
        fit.converged.reset();
        return;
    }
    // Optional fields a fitted record may lack get defaults, so check_fitted finds all of them.
    if (!fit.nu) fit.nu = 0.0;
    if (!fit.fit_history) fit.fit_history = Trace{};
    if (!fit.converged) fit.converged = false;
    fit.phi = flatten(*fit.topic_word, fit.corpus->vocabulary.size());
}

void RtmState::check_fitted() const {
    MORVEL_ASSERT(fit.corpus && fit.topic_word && fit.doc_topic && fit.phi_bar && fit.eta && fit.nu &&
                      fit.fit_history && fit.converged && fit.phi,
                  "fitted RTM without its fitted state");
}

}  // namespace morvel::rtm
