/*
 * Turns ranked word ids into Python results for a topic-word matrix held either as one flat
 * row-major K x V span or as K separate rows. Both forms of `topic_words_helper` reduce to a
 * per-topic row accessor handed to `words_result`. That returns one topic's `ranked_words` list or
 * a list of all K of them. `finish_top_words` works on an already built result: it either returns
 * it as is or rebuilds it with each (word, weight) tuple replaced by its word.
 */
#include "python/frame/topwords.h"
#include "python/frame/pyobj.h"

#include "base/error.h"

namespace morvel::python {

std::vector<std::vector<size_t>> top_word_ids_phi(std::span<const double> phi, size_t num_topics, size_t num_words,
                                                  size_t n) {
    return topwords::top_word_ids(phi, num_topics, num_words, n);
}

std::vector<std::vector<size_t>> top_word_ids_phi(const std::vector<std::vector<double>>& phi, size_t num_topics,
                                                  size_t n) {
    return topwords::top_word_ids(phi, num_topics, n);
}

nb::list ranked_words(std::span<const double> row, const std::vector<std::string>& vocabulary, size_t n,
                      bool weights) {
    const std::vector<size_t> ids = topwords::rank_row(row, n);
    nb::list out = new_list();
    for (size_t id : ids) {
        // Each ranked id indexes the vocabulary through `at_checked`, so the row's ids and the
        // vocabulary must line up position for position.
        const std::string& w = at_checked(vocabulary, id);
        nb::str word(w.data(), w.size());
        // With `weights` each item is a (word, weight) tuple whose weight is the row's own value
        // at that id, not a renormalised one.
        if (weights)
            out.append(nb::make_tuple(word, nb::float_(row[id])));
        else
            out.append(word);
    }
    return out;
}

namespace {

template <class RowAt>
nb::object words_result(RowAt row_at, const std::vector<std::string>& vocabulary, size_t num_topics, size_t n,
                        std::optional<uint64_t> topic, bool weights) {
    if (topic) {
        // The range check comes before the narrowing cast. With K = 3, topic 3 raises, and K = 0
        // makes every topic out of range.
        if (*topic >= num_topics) throw ValueError("topic out of range");
        return ranked_words(row_at(static_cast<size_t>(*topic)), vocabulary, n, weights);
    }
    nb::list all = new_list();
    // Without `topic`, the outer list has exactly K entries in topic order, each built
    // independently from its own row.
    for (size_t k = 0; k < num_topics; ++k) all.append(ranked_words(row_at(k), vocabulary, n, weights));
    return all;
}

}  // namespace

nb::object topic_words_helper(std::span<const double> phi, const std::vector<std::string>& vocabulary,
                              size_t num_topics, size_t n, std::optional<uint64_t> topic, bool weights) {
    // Row width is the integer quotient of the span length by K. For example, 12 values and K = 3
    // give v = 4, so topic 2 is subspan(8, 4). K = 0 yields v = 0 instead of dividing by zero, and
    // no row is then ever taken.
    const size_t v = num_topics == 0 ? 0 : phi.size() / num_topics;
    return words_result([&](size_t k) { return phi.subspan(k * v, v); }, vocabulary, num_topics, n, topic, weights);
}

nb::object topic_words_helper(const std::vector<std::vector<double>>& phi, const std::vector<std::string>& vocabulary,
                              size_t num_topics, size_t n, std::optional<uint64_t> topic, bool weights) {
    // Only the row count is asserted; each row's length is whatever that inner vector holds.
    MORVEL_ASSERT(phi.size() >= num_topics, "topic-word matrix has fewer than K rows");
    return words_result([&](size_t k) { return std::span<const double>(phi[k]); }, vocabulary, num_topics, n, topic,
                        weights);
}

namespace {
constexpr const char* kExpectedList = "top_words: expected a list result";

// Guards the recursion: a list that contains itself ends in RecursionError, not a crash.
struct RecursionGuard {
    RecursionGuard() {
        // Py_EnterRecursiveCall returns nonzero with RecursionError already set once Python's
        // depth limit is passed. Throwing `python_error` carries that exception out, and the
        // destructor does not run for a guard whose constructor threw.
        if (Py_EnterRecursiveCall(" while stripping top-word weights")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

nb::list strip_weights(nb::handle result) {
    // The list check precedes the guard, so anything that is neither a list nor a tuple, at any
    // depth, raises this ValueError from the recursive call.
    if (!PyList_Check(result.ptr())) throw ValueError(kExpectedList);
    RecursionGuard guard;
    nb::list out = new_list();
    for (Py_ssize_t i = 0; i < PyList_Size(result.ptr()); ++i) {
        // Taking a new reference keeps the item alive while `out` grows, independent of the source
        // list.
        nb::object item = nb::borrow(PyList_GetItem(result.ptr(), i));
        if (PyTuple_Check(item.ptr())) {
            PyObject* first = PyTuple_GetItem(item.ptr(), 0);
            // PyTuple_GetItem returns null with IndexError set for an empty tuple; that error is
            // rethrown here.
            if (!first) throw nb::python_error();
            out.append(nb::handle(first));
        } else {
            out.append(strip_weights(item));
        }
    }
    return out;
}
}  // namespace

nb::object finish_top_words(nb::handle result, bool weights) {
    // Borrowing returns a new reference to the same object, not a copy.
    if (weights) return nb::borrow<nb::object>(result);
    return strip_weights(result);
}

}  // namespace morvel::python
