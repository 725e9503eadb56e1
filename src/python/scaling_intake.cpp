#include "python/scaling_intake.h"

#include <fmt/format.h>

#include "base/error.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

scaling::TokenDocs scaling_docs(nb::handle data) {
    // Not corpus_from_fit_arg: its builder drops empty tokens and refuses a collection without
    // words, where these classes count every string and report their own errors.
    if (const auto* c = as_corpus(data)) return scaling::intern_corpus(c->core);
    // The tokens are interned from views into the caller's strings, a block of documents at a
    // time: this thread keeps the interpreter lock (and runs no Python code) while a block is read
    // and interned, and Ctrl-C is checked between blocks. About 2^20 tokens a block: milliseconds
    // of work between two checks, and few enough blocks that merging their words costs little.
    constexpr size_t kBlockDocs = 16384, kBlockTokens = size_t{1} << 20;
    scaling::TokenInterner interner;
    const auto intern = [&](const TokenViews& v) { interner.add(v.tokens, v.starts); };
    if (!try_token_view_blocks(data, kBlockDocs, kBlockTokens, intern))
        throw ValueError("fit() expects a Corpus or a list of token lists");
    return std::move(interner).finish();
}

std::vector<std::pair<std::string, double>> to_anchor_map(const char* name, nb::handle h) {
    if (!PyDict_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'dict'", py_type_name(h)));
    // A snapshot of the items, so that a value's __float__ that changes the dict cannot break the walk.
    const nb::object items = checked(PyDict_Items(h.ptr()));
    std::vector<std::pair<std::string, double>> out;
    out.reserve(static_cast<size_t>(PyList_Size(items.ptr())));
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle key(PyTuple_GetItem(item.ptr(), 0)), value(PyTuple_GetItem(item.ptr(), 1));
        std::string label = to_str(name, key);
        out.emplace_back(std::move(label), to_f64(name, value));
    }
    return out;
}

}  // namespace morvel::python
