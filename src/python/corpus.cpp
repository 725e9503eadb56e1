// Module functions `tokenize` / `tokenize_many`, the `Corpus` class, and the corpus conversions
// shared by the model families.
#include "python/corpus.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <span>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/parallel.h"
#include "corpus/file.h"
#include "corpus/textload.h"
#include "corpus/tokenizer.h"
#include "python/frame/args.h"
#include "python/frame/methods.h"
#include "python/frame/pyobj.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"

namespace morvel::py_corpus {

// Builds the stopword set from None, a language name or an iterable of str; a str is passed to the
// Python-side morvel.stopwords, whose result is then iterated like any other iterable.
corpus::StopwordSet stopwords_set(nb::handle stopwords) {
    corpus::StopwordSet out;
    // An absent argument and None both give an empty set, which drops no token.
    if (!stopwords.is_valid() || stopwords.is_none()) return out;
    nb::object source = nb::borrow(stopwords);
    if (PyUnicode_Check(stopwords.ptr())) {
        // A language name: the companion package owns the lists.
        nb::object fn = nb::module_::import_("morvel").attr("stopwords");
        // Whatever morvel.stopwords raises for an unknown name propagates unchanged.
        source = fn(stopwords);
    }
    // For a non-iterable, PyObject_GetIter fails with Python's own TypeError, which is raised as
    // is.
    nb::object it = nb::steal(PyObject_GetIter(source.ptr()));
    if (!it) throw nb::python_error();
    // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
    // two apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // Owned at once, so the item is released on every path, including the throw below.
        nb::object item = nb::steal(raw);
        // Every item must be a str; any other raises TypeError naming its type, e.g. 'int' object
        // cannot be converted to 'str'.
        if (!PyUnicode_Check(raw)) {
            const std::string why = fmt::format("'{}' object cannot be converted to 'str'", python::py_type_name(item));
            PyErr_SetString(PyExc_TypeError, why.c_str());
            throw nb::python_error();
        }
        Py_ssize_t n = 0;
        // Fails, with the Python error set, for a str that cannot be encoded as UTF-8, such as one
        // holding a lone surrogate.
        const char* s = PyUnicode_AsUTF8AndSize(raw, &n);
        if (!s) throw nb::python_error();
        // A set, so a word listed twice is stored once.
        out.emplace(s, static_cast<size_t>(n));
    }
    // An exception raised inside the iterator's own code ends the loop just as exhaustion does; it
    // is raised here instead of returning a partial set.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

void warn(const std::string& message) {
    try {
        nb::module_::import_("warnings").attr("warn")(python::py_str(message));
    } catch (nb::python_error& e) {
        // Warnings configured as errors must not fail a corpus file operation; Ctrl-C still does.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace morvel::py_corpus

namespace morvel::python {

namespace {

// A str is itself a sequence of one-character strings; refusing it keeps a single text from being
// read as a list of tokens.
constexpr const char* kNotSeq = "a str cannot be taken as a sequence of strings";

// Reads a sequence (not a str) item by item.
template <class Fn>
void for_each_seq_item(const char* name, nb::handle h, Fn&& fn) {
    // The str check comes first, so its message, not the generic one, names the usual mistake.
    if (PyUnicode_Check(h.ptr())) raise_arg_type_error(name, kNotSeq);
    // Dicts are refused along with non-sequences, so their keys are never taken as items.
    if (!PySequence_Check(h.ptr()) || PyDict_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'Sequence'", py_type_name(h)));
    // The items are copied into a tuple through the object's own methods, which may run Python
    // code; any error is re-raised under the argument's name.
    PyObject* items = PySequence_Tuple(h.ptr());
    if (!items) reraise_arg_error(name);
    // The tuple holds a reference to each item while fn reads it.
    for_each_item(nb::steal(items), fn);
}

// The UTF-8 bytes of a str, or nullptr with the Python error set (a lone surrogate). A compact
// ASCII str is its own UTF-8 and is read in place; any other goes through the UTF-8 form that
// CPython caches in the object.
inline const char* utf8_data(PyObject* s, Py_ssize_t& n) {
#ifndef Py_LIMITED_API
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        // For a compact ASCII str, the character count equals the byte count, and the stored
        // characters are already UTF-8.
        n = PyUnicode_GET_LENGTH(s);
        return static_cast<const char*>(PyUnicode_DATA(s));
    }
#endif
    // The cached UTF-8 buffer lives as long as the str object, so the caller must keep the str
    // alive while it reads.
    return PyUnicode_AsUTF8AndSize(s, &n);
}

// The returned view points into the str's own storage and is valid only while that str lives;
// callers either copy it at once or hold the object.
std::string_view utf8_view(const char* name, nb::handle s) {
    // A non-str raises TypeError under the argument's name, naming the object's type.
    if (!PyUnicode_Check(s.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'str'", py_type_name(s)));
    Py_ssize_t n = 0;
    const char* p = utf8_data(s.ptr(), n);
    // A str that cannot be encoded raises under the argument's name.
    if (!p) reraise_arg_error(name);
    return std::string_view(p, static_cast<size_t>(n));
}

// Python str objects of the tokens seen so far in one call. Token lists repeat words heavily,
// so sharing one immutable str per distinct token saves most of the object creation (the serial
// part of a parallel call) and memory. Open addressing with the hashes kept beside the slots:
// a lookup is one probe sequence and one compare.
class StrCache {
public:
    // The slot count stays a power of two, so h & mask_ picks a slot in range: 4096 slots, mask
    // 4095.
    StrCache() : slots_(4096), mask_(4095) {}
    StrCache(const StrCache&) = delete;
    StrCache& operator=(const StrCache&) = delete;
    // Releases the one reference the cache took for each stored str; references handed out by get
    // stay with their owners.
    ~StrCache() {
        for (Slot& sl : slots_) Py_XDECREF(sl.obj);
    }

    // New reference.
    PyObject* get(std::string_view s) {
        // The keyed hash picks the start slot and is stored for comparisons and regrowth.
        const uint64_t h = hasher_(s);
        size_t i = h & mask_;
        for (;;) {
            const Slot& sl = slots_[i];
            // An empty slot ends the probe; it is also the slot a new entry takes.
            if (!sl.obj) break;
            // Hash, then length, then the bytes in the arena: most mismatches stop at the cheap
            // comparisons.
            if (sl.hash == h && sl.len == s.size() && std::memcmp(arena_.data() + sl.off, s.data(), s.size()) == 0) {
                // A hit returns a new reference to the shared object, which the caller then owns.
                Py_INCREF(sl.obj);
                return sl.obj;
            }
            i = (i + 1) & mask_;
        }
        // On a miss a new str is made; if the cap below stops it from being cached, the caller is
        // still its only owner.
        PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (!o) throw nb::python_error();
        // Bounded, so that a stream of distinct tokens cannot grow it without limit.
        if (used_ < kMaxEntries && arena_.size() + s.size() <= kMaxArena) {
            // Offsets and lengths fit in 32 bits because the arena is capped at 64 MiB.
            slots_[i] = Slot{h, o, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(s.size())};
            arena_.append(s);
            // A second reference, kept by the cache; the first one is returned to the caller.
            Py_INCREF(o);
            // The load factor stays at most one half: the 2049th entry in 4096 slots doubles the
            // table to 8192, so the probe loop above always finds an empty slot, even once the
            // caps stop insertions.
            if (++used_ * 2 > slots_.size()) grow();
        }
        return o;
    }

private:
    // A null obj marks an empty slot; off and len locate the token's bytes in arena_.
    struct Slot {
        uint64_t hash = 0;
        PyObject* obj = nullptr;
        uint32_t off = 0, len = 0;
    };
    // At most 2^20 cached strings.
    static constexpr size_t kMaxEntries = size_t(1) << 20;
    // At most 64 MiB of cached token bytes.
    static constexpr size_t kMaxArena = size_t(64) << 20;

    // Rehashes from the stored hashes, so no token is hashed again; each entry keeps its object
    // and its reference, and only its slot changes.
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& sl : old) {
            if (!sl.obj) continue;
            // Linear probing from the entry's hash under the new mask, as get does.
            size_t i = sl.hash & mask_;
            while (slots_[i].obj) i = (i + 1) & mask_;
            slots_[i] = sl;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_;
    size_t used_ = 0;
    std::string arena_;
    corpus::KeyedHash hasher_;
};

// Disables the cyclic garbage collector for a scope, restoring its previous state.
class GcPause {
public:
    // PyGC_Disable returns the previous state: 1 when collection was enabled.
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        // Re-enables only what this object turned off, so a pause nested inside another, or inside
        // code that had already disabled the collector, leaves it off.
        if (was_enabled_ == 1) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// Views into the items of held lists stay valid only while no Python code runs. Before code may
// run (a document that is neither a list nor a tuple converts through its own methods), the lists
// held from `from` on are swapped for tuples of the same items, so that the code cannot change a
// list and free the strings its views point into. Returns the new end of the frozen part.
size_t freeze_lists(std::vector<nb::object>& held, size_t from) {
    const GcPause pause;  // no collection (and so no finalizer) between the swaps
    for (; from < held.size(); ++from) {
        // Tuples cannot change, so only exact lists need swapping.
        if (!PyList_CheckExact(held[from].ptr())) continue;
        // The new tuple references the same str objects, so the strings the views point into stay
        // alive whatever Python code later does to the list.
        PyObject* t = PyList_AsTuple(held[from].ptr());
        if (!t) throw nb::python_error();
        // The list reference is dropped; held now owns the tuple.
        held[from] = nb::steal(t);
    }
    // Returns held.size(), so the next call converts only the lists added since.
    return from;
}

corpus::Regex compile_pattern(const std::optional<std::string>& token_regex) {
    // None selects the default token pattern; the pattern is compiled anew on every call.
    return corpus::Regex(token_regex ? std::string_view(*token_regex) : corpus::kDefaultTokenRegex);
}

}  // namespace

// Returns owned copies of the strings, so nothing depends on the caller's objects after return.
std::vector<std::string> to_str_seq(const char* name, nb::handle h) {
    std::vector<std::string> out;
    // A list or tuple is read in place: reading its strings runs no Python code, so nothing can
    // change it meanwhile, and no copy means no garbage-collector passes over the caller's data.
    if (PyList_CheckExact(h.ptr()) || PyTuple_CheckExact(h.ptr())) {
        // An extra reference keeps the list or tuple alive while its item array is read.
        const nb::object held = nb::borrow(h);
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(held.ptr());
        PyObject** items = PySequence_Fast_ITEMS(held.ptr());
        out.reserve(static_cast<size_t>(len));
        // Items are checked and copied in order; the first non-str raises TypeError under the
        // argument's name.
        for (Py_ssize_t i = 0; i < len; ++i) out.emplace_back(utf8_view(name, items[i]));
        return out;
    }
    // Any other sequence goes through a tuple copy, as for_each_seq_item describes.
    for_each_seq_item(name, h, [&](nb::handle item) { out.emplace_back(utf8_view(name, item)); });
    return out;
}

namespace {

// The documents of a token-list argument as a tuple. With token_doc and each_token below, the
// checks and their order are to_str_seq's for every document, so the errors are the same.
nb::object token_docs(const char* name, nb::handle h) {
    // The same str, sequence and dict checks as for_each_seq_item, in the same order, so both
    // report the same error text.
    if (PyUnicode_Check(h.ptr())) raise_arg_type_error(name, kNotSeq);
    if (!PySequence_Check(h.ptr()) || PyDict_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'Sequence'", py_type_name(h)));
    // A tuple is kept, rather than iterated once, because callers index the documents by position.
    nb::object docs = nb::steal(PySequence_Tuple(h.ptr()));
    if (!docs.is_valid()) reraise_arg_error(name);
    return docs;
}

// One document: a list or tuple as it is, any other sequence converted to a tuple through its own
// methods, after before_code() (that conversion runs Python code).
template <class BeforeCode>
nb::object token_doc(const char* name, PyObject* doc, BeforeCode&& before_code) {
    // Lists and tuples are borrowed as they are: no copy is made and no Python code runs.
    if (PyList_CheckExact(doc) || PyTuple_CheckExact(doc)) return nb::borrow(doc);
    if (PyUnicode_Check(doc)) raise_arg_type_error(name, kNotSeq);
    if (!PySequence_Check(doc) || PyDict_Check(doc))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'Sequence'", py_type_name(doc)));
    // Runs just before PySequence_Tuple, the only step here that can run the caller's code.
    before_code();
    nb::object seq = nb::steal(PySequence_Tuple(doc));
    if (!seq.is_valid()) reraise_arg_error(name);
    return seq;
}

// each(data, size) for the UTF-8 text of every token of a document that token_doc gave.
template <class Each>
void each_token(const char* name, const nb::object& seq, Each&& each) {
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < len; ++i) {
        // utf8_view raises the same TypeError that to_str_seq would, so both paths give the same
        // error text.
        if (!PyUnicode_Check(items[i])) utf8_view(name, items[i]);  // raises
        Py_ssize_t n = 0;
        // The pointer stays valid only as long as the item, which seq holds.
        const char* p = utf8_data(items[i], n);
        if (!p) reraise_arg_error(name);
        each(p, static_cast<size_t>(n));
    }
}

}  // namespace

// Hands each block of documents to each as views into the caller's str objects, holding every
// document of the block; false means the argument is not a sequence of sequences of str.
bool try_token_view_blocks(nb::handle h, size_t block_docs, size_t block_tokens,
                           const std::function<void(const TokenViews&)>& each) {
    // A wrong argument reads as false; Ctrl-C, and whatever `each` throws, propagate.
    const auto reading = [](auto&& read) {
        try {
            read();
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C is not a wrong argument
            return false;                            // the caller reports its own message
        }
    };
    nb::object docs;
    // A top-level argument that is not a sequence fails here, before any block is built.
    if (!reading([&] { docs = token_docs("data", h); })) return false;
    const Py_ssize_t D = PyTuple_GET_SIZE(docs.ptr());
    TokenViews v;
    // starts always holds one more entry than the block has documents: document i's tokens are
    // tokens[starts[i]] up to tokens[starts[i+1]].
    v.starts.push_back(0);
    // The entries of held before frozen have already been turned into tuples in this block.
    size_t frozen = 0;
    for (Py_ssize_t d = 0; d < D; ++d) {
        const bool read = reading([&] {
            nb::object seq =
                token_doc("data", PyTuple_GET_ITEM(docs.ptr(), d), [&] { frozen = freeze_lists(v.held, frozen); });
            each_token("data", seq, [&](const char* p, size_t n) { v.tokens.emplace_back(p, n); });
            v.starts.push_back(v.tokens.size());
            // Holding seq keeps its str objects, and so the views just taken, alive until the
            // block is handed on.
            v.held.push_back(std::move(seq));
        });
        // A bad document anywhere fails the whole call; blocks already handed to each are not
        // undone.
        if (!read) return false;
        // A block closes when it reaches block_docs documents or block_tokens tokens, or at the
        // last document: with block_docs 4096 and 10000 documents, each sees 4096, 4096 and 1808.
        // With no documents, each is never called and the result is true.
        if (v.held.size() < block_docs && v.tokens.size() < block_tokens && d + 1 < D) continue;
        // No Python code may run during each, or the views could be invalidated; docs_to_ids keeps
        // the lock and runs none.
        each(v);
        v.held.clear();
        v.tokens.clear();
        v.starts.assign(1, 0);
        // held is empty again, so no list is left to freeze.
        frozen = 0;
        // No view is alive between blocks: Ctrl-C (its handler may run Python code) is checked here.
        if (d + 1 < D && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return true;
}

std::vector<std::vector<std::string>> to_token_lists(const char* name, nb::handle h) {
    // Each document's strings are copied as it is read, so no view into the caller's strings
    // outlives its document: Ctrl-C, whose handler may run any Python code, is checked between
    // blocks of documents.
    const nb::object docs = token_docs(name, h);
    const Py_ssize_t D = PyTuple_GET_SIZE(docs.ptr());
    std::vector<std::vector<std::string>> out(static_cast<size_t>(D));
    for (Py_ssize_t d = 0; d < D; ++d) {
        // Signals are checked between documents, when no view is live.
        check_signals_every_block(static_cast<size_t>(d));
        // No view is kept across documents, so nothing needs freezing before a conversion runs
        // code.
        const nb::object seq = token_doc(name, PyTuple_GET_ITEM(docs.ptr(), d), [] {});
        std::vector<std::string>& tokens = out[static_cast<size_t>(d)];
        // Sized by the document's item count before any item is checked.
        tokens.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
        each_token(name, seq, [&](const char* p, size_t n) { tokens.emplace_back(p, n); });
    }
    return out;
}

// Any Exception subclass, such as a TypeError or an error raised by a failing __iter__, means the
// argument is not token lists; BaseExceptions such as KeyboardInterrupt and SystemExit propagate.
std::optional<std::vector<std::vector<std::string>>> try_token_lists(nb::handle h) {
    try {
        return to_token_lists("data", h);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C is not a wrong argument
        return std::nullopt;                     // the caller reports its own message
    }
}

const py_corpus::Corpus* as_corpus(nb::handle h) {
    // An invalid handle, another type, or a Corpus whose C++ value is not yet constructed all
    // count as not a Corpus.
    if (!h.is_valid() || !nb::isinstance<py_corpus::Corpus>(h) || !nb::inst_ready(h)) return nullptr;
    return nb::inst_ptr<py_corpus::Corpus>(h);
}

std::optional<corpus::Corpus> try_copy_corpus(nb::handle h) {
    // Copies the core, so a fit never changes the caller's Corpus.
    if (const auto* c = as_corpus(h)) return c->core;
    return std::nullopt;
}

std::pair<corpus::Corpus, std::vector<uint64_t>> build_corpus_from_docs_ext(
    std::vector<std::vector<std::string>> documents, std::optional<std::vector<std::string>> doc_names,
    std::optional<std::vector<std::string>> doc_labels, const corpus::StopwordSet& stopwords, uint32_t min_doc_freq,
    double max_doc_fraction, uint32_t min_cf, uint64_t rm_top, std::optional<uint64_t> max_features,
    std::optional<std::vector<std::string>> vocabulary) {
    // Only the pruning options are set; the other BuildOptions fields keep their defaults.
    corpus::BuildOptions o;
    o.min_doc_freq = min_doc_freq;
    o.max_doc_fraction = max_doc_fraction;
    o.min_cf = min_cf;
    o.rm_top = rm_top;
    o.max_features = max_features;
    o.vocabulary = std::move(vocabulary);
    // Ctrl-C reaches the counting of a large input too (the check runs under the lock held here).
    std::optional<corpus::BuildResult> r = corpus::build_corpus(std::move(documents), std::move(doc_names),
                                                                std::move(doc_labels), stopwords, o, interrupt_hook());
    // An empty result means the build was interrupted; the pending exception is raised here.
    if (!r) raise_if_pending();
    // Reached with no result only if the build stopped without setting an exception, which the
    // assertion reports.
    MORVEL_ASSERT(r.has_value(), "corpus build stopped without a pending exception");
    // kept_indices gives each surviving document's position among the inputs.
    return {std::move(r->corpus), std::move(r->kept_indices)};
}

corpus::Corpus corpus_from_fit_arg(nb::handle data, std::string_view error, uint32_t min_cf) {
    // A Corpus is used as it is, with no pruning, and keeps its own empty documents.
    if (auto c = try_copy_corpus(data)) return std::move(*c);
    auto lists = try_token_lists(data);
    // Neither a Corpus nor token lists: the caller's message is raised as ValueError.
    if (!lists) throw ValueError(std::string(error));
    // No stopwords and no document-frequency pruning (min_doc_freq 1, fraction 1.0); only min_cf
    // applies, and kept_indices are discarded.
    return build_corpus_from_docs_ext(std::move(*lists), std::nullopt, std::nullopt, corpus::StopwordSet{}, 1, 1.0,
                                      min_cf, 0, std::nullopt, std::nullopt)
        .first;
}

FitCorpus fit_corpus_dropping_empty(nb::handle data, std::string_view error) {
    FitCorpus f;
    // A Corpus keeps all its documents, empty ones included, so kept is 0 to n - 1.
    if (auto c = try_copy_corpus(data)) {
        f.corpus = std::move(*c);
        f.inputs = f.corpus.documents.size();
        f.kept.resize(f.inputs);
        std::iota(f.kept.begin(), f.kept.end(), uint64_t{0});
        return f;
    }
    auto lists = try_token_lists(data);
    if (!lists) throw ValueError(std::string(error));
    // inputs counts the token lists given, before any document is dropped.
    f.inputs = lists->size();
    // Built without any pruning, so empty documents survive the build and are removed just below.
    f.corpus = build_corpus_from_docs_ext(std::move(*lists), std::nullopt, std::nullopt, corpus::StopwordSet{}, 1, 1.0,
                                          0, 0, std::nullopt, std::nullopt)
                   .first;
    // Every word stays; only the documents without one go.
    f.kept = corpus::apply_keep_flags(f.corpus, std::vector<uint8_t>(f.corpus.vocabulary.size(), 1));
    return f;
}

std::vector<std::vector<uint32_t>> docs_to_ids(const std::vector<std::string>& vocabulary, nb::handle docs,
                                               corpus::TokenMatch match, std::string_view error) {
    // A Corpus is mapped through its words; token lists go through the views below.
    if (const auto* c = as_corpus(docs)) return corpus::map_to_vocabulary(vocabulary, c->core, match);
    // Token lists in blocks of documents: their tokens read as views into the str objects on the
    // calling thread (the serial part of every transform), then looked up on the pool, one task per
    // run of documents. The views stay valid: the block's sequences are held, and this thread keeps
    // the interpreter lock throughout, so no Python code runs while the pool reads them.
    const corpus::VocabularyIndex index(vocabulary, match);
    std::vector<std::vector<uint32_t>> out;
    // 4096 documents per block and 64 per pool task, so a full block is split into 64 tasks.
    constexpr size_t kBlock = 4096, kRun = 64;
    const auto look_up = [&](const TokenViews& v) {
        // out is grown before the pool starts, so each task writes only its own rows and no task
        // resizes the vector.
        const size_t first = out.size(), n = v.held.size();
        out.resize(first + n);
        par::for_each_chunk(n, kRun, [&](size_t b, size_t e) {
            // One scratch buffer per task, reused for every token that task looks up.
            std::string scratch;
            for (size_t d = b; d < e; ++d) {
                std::vector<uint32_t>& ids = out[first + d];
                ids.reserve(v.starts[d + 1] - v.starts[d]);
                // Unknown tokens are skipped, so a document with no known token gets an empty id
                // list rather than being dropped; the result keeps one row per input document.
                for (size_t t = v.starts[d]; t < v.starts[d + 1]; ++t)
                    if (const uint32_t id = index.id_of(v.tokens[t], scratch); id != index.kUnknown) ids.push_back(id);
            }
        });
    };
    // Blocks are bounded by document count only; a false result from the reader becomes the
    // caller's ValueError.
    if (!try_token_view_blocks(docs, kBlock, SIZE_MAX, look_up)) throw ValueError(std::string(error));
    return out;
}

// metadata may be a null object, which the metadata property shows as None.
nb::object make_corpus(corpus::Corpus core, std::vector<uint64_t> kept_indices,
                       std::optional<py_corpus::Preprocessing> preprocessing, nb::object metadata) {
    py_corpus::Corpus value;
    value.core = std::move(core);
    value.kept_indices = std::move(kept_indices);
    value.preprocessing = preprocessing;
    value.metadata = std::move(metadata);
    // The value is moved into a new Python Corpus object.
    return nb::cast(std::move(value), nb::rv_policy::move);
}

// ---------------------------------------------------------------------------------------------
// tokenize / tokenize_many

std::vector<std::string> tokenize_one(const corpus::Regex& re, const corpus::StopwordSet& stopwords,
                                      std::string_view text, bool lowercase, uint64_t min_length) {
    return corpus::tokenize(re, stopwords, text, corpus::TokenizeOptions{lowercase, min_length});
}

std::vector<std::string> tokenize(std::string_view text, bool lowercase, nb::handle stopwords,
                                  const std::optional<std::string>& token_regex, uint64_t min_length) {
    // The pattern and the stopword set are built on every call; tokenize_many builds them once for
    // all its texts.
    const corpus::Regex re = compile_pattern(token_regex);
    const corpus::StopwordSet stop = py_corpus::stopwords_set(stopwords);
    return tokenize_one(re, stop, text, lowercase, min_length);
}

namespace {

// Tokens of a run of texts numbered by their distinct strings, so that building the Python lists
// (the only part that holds the interpreter lock) does one string lookup per distinct token and
// per run rather than one per token.
struct NumberedRun {
    size_t begin = 0, end = 0;                // texts of the run, indices into the slots
    std::vector<std::string_view> distinct;  // views into the slots' characters
    std::vector<uint32_t> ids;               // the run's tokens in order, as indices into distinct
};

// 256 texts per run: 600 texts give runs [0, 256), [256, 512) and [512, 600).
constexpr size_t kRunLength = 256;

void number_runs(std::span<const corpus::TokenList> slots, std::vector<NumberedRun>& runs) {
    // Ceiling division, so a partial last run is kept.
    runs.resize((slots.size() + kRunLength - 1) / kRunLength);
    const corpus::KeyedHash hasher;
    // One pool task per run; each run has its own table, so tasks share only the read-only slots
    // and the hasher.
    par::for_each_index(runs.size(), 1, [&](size_t r) {
        NumberedRun& run = runs[r];
        run.begin = r * kRunLength;
        run.end = std::min(slots.size(), run.begin + kRunLength);
        // runs is reused across chunks, so whatever an earlier chunk left in it is cleared.
        run.distinct.clear();
        run.ids.clear();
        // Open addressing over the run's distinct tokens: slot -> index + 1 (0 = empty).
        std::vector<uint32_t> table(4096, 0);
        // Each distinct token's hash, kept beside distinct so the table can be rebuilt without
        // hashing the strings again.
        std::vector<uint64_t> hashes;
        size_t mask = table.size() - 1;
        for (size_t i = run.begin; i < run.end; ++i)
            for (size_t j = 0; j < slots[i].size(); ++j) {
                const std::string_view tok = slots[i][j];
                const uint64_t h = hasher(tok);
                // Probe until reaching an empty slot or the slot that holds this token.
                size_t at = h & mask;
                while (table[at] != 0 && run.distinct[table[at] - 1] != tok) at = (at + 1) & mask;
                if (table[at] == 0) {
                    run.distinct.push_back(tok);
                    hashes.push_back(h);
                    table[at] = static_cast<uint32_t>(run.distinct.size());
                    // The table is kept at most half full, so probing always ends; when it
                    // doubles, it is refilled from the saved hashes.
                    if (run.distinct.size() * 2 > table.size()) {
                        table.assign(table.size() * 2, 0);
                        mask = table.size() - 1;
                        for (size_t d = 0; d < hashes.size(); ++d) {
                            size_t k = hashes[d] & mask;
                            while (table[k] != 0) k = (k + 1) & mask;
                            table[k] = static_cast<uint32_t>(d + 1);
                        }
                        // The old slot index is stale after the rebuild, so the token's new slot
                        // is found again.
                        at = h & mask;
                        while (run.distinct[table[at] - 1] != tok) at = (at + 1) & mask;
                    }
                }
                // The token's 0-based index into distinct.
                run.ids.push_back(table[at] - 1);
            }
    });
}

// The lists of one run, appended to `out` in text order.
void emit_run(const NumberedRun& run, std::span<const corpus::TokenList> slots, StrCache& cache, PyObject* out) {
    // One new reference per distinct token of the run, released at scope exit even when a step
    // throws.
    std::vector<PyObject*> objs;
    objs.reserve(run.distinct.size());
    struct Release {
        std::vector<PyObject*>& o;
        ~Release() {
            for (PyObject* x : o) Py_DECREF(x);
        }
    } release{objs};
    // One cache lookup per distinct token rather than per token.
    for (std::string_view tok : run.distinct) objs.push_back(cache.get(tok));
    size_t at = 0;
    for (size_t i = run.begin; i < run.end; ++i) {
        const size_t n = slots[i].size();
        // A list of exactly n slots, all filled below before the list is appended anywhere Python
        // can see it.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) throw nb::python_error();
        for (size_t j = 0; j < n; ++j) {
            // ids were pushed in text and token order, so one running index walks them in step
            // with this loop.
            PyObject* o = objs[run.ids[at++]];
            // PyList_SetItem steals a reference; the INCREF keeps objs' own reference for later
            // uses.
            Py_INCREF(o);
            PyList_SetItem(list, static_cast<Py_ssize_t>(j), o);
        }
        // PyList_Append adds its own reference, so the local one is dropped whatever the outcome,
        // and only then is a failure raised.
        const int rc = PyList_Append(out, list);
        Py_DECREF(list);
        if (rc != 0) throw nb::python_error();
    }
}

// holders keep each text's str alive, so the UTF-8 views in texts stay valid while the lock is
// released.
struct ManyArgs {
    std::vector<nb::object> holders;
    std::vector<std::string_view> texts;
};

nb::object run_tokenize_many(const ManyArgs& in, bool lowercase, nb::handle stopwords,
                             const std::optional<std::string>& token_regex, uint64_t min_length,
                             nb::handle progress) {
    const corpus::Regex re = compile_pattern(token_regex);
    const corpus::StopwordSet stop = py_corpus::stopwords_set(stopwords);
    const size_t n = in.texts.size();
    // Grown by appending, never preallocated: the progress callback runs Python code that can
    // reach this list (through the collector), and a list with unset slots crashes when read.
    nb::object out = nb::steal(PyList_New(0));
    if (!out) throw nb::python_error();
    if (n == 0) return out;
    // Texts are tokenised one chunk at a time; the slots, the runs and the cache are reused across
    // chunks.
    const size_t chunk = corpus::tokenize_chunk_length(n);
    // Never larger than one chunk.
    std::vector<corpus::TokenList> slots(std::min(chunk, n));
    const corpus::TokenizeOptions opt{lowercase, min_length};
    // An absent argument and None both mean no progress calls.
    const bool report = progress.is_valid() && !progress.is_none();
    // Shared by all chunks, so a word's str object made in one chunk is reused in later ones.
    StrCache cache;
    std::vector<NumberedRun> runs;
    for (size_t b = 0; b < n; b += chunk) {
        const size_t e = std::min(n, b + chunk);
        // The last chunk may be shorter, so only its first e - b slots are used.
        const auto block = std::span(slots).first(e - b);
        {
            // Tokenising and numbering touch no Python object, and the texts they read are kept
            // alive by holders.
            nb::gil_scoped_release unlocked;
            corpus::tokenize_parallel(re, stop, std::span(in.texts).subspan(b, e - b), opt, block);
            number_runs(block, runs);
        }
        {
            // Lists of str cannot form cycles; pausing the cyclic collector while they are made
            // saves it from traversing every list built so far, again and again.
            GcPause pause;
            // Runs are emitted in order, so lists are appended in text order.
            for (const NumberedRun& run : runs) emit_run(run, block, cache, out.ptr());
        }
        // Called as progress(done, total, {}), with done the number of texts finished so far.
        if (report) progress(nb::int_(e), nb::int_(n), new_dict());
        // Ctrl-C stops the call between chunks, with or without a callback.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return out;
}

nb::object tokenize_impl(PyObject* args, PyObject* kwargs) {
    // text is the one required argument; each of the other four may be omitted, and an omitted one
    // reads as an invalid handle.
    FnArgs a("tokenize",
             {{"text", true}, {"lowercase", false, true}, {"stopwords", false, true}, {"token_regex", false, true},
              {"min_length", false, true}},
             args, kwargs);
    const std::string text = to_str("text", a[0]);
    // Defaults: lowercase True, min_length 1, and token_regex and stopwords None.
    const bool lowercase = a[1].is_valid() ? to_bool("lowercase", a[1]) : true;
    const auto token_regex = opt("token_regex", a[3], to_str);
    const uint64_t min_length = a[4].is_valid() ? to_u64("min_length", a[4]) : 1;
    return py_str_list(tokenize(text, lowercase, a[2], token_regex, min_length));
}

nb::object tokenize_many_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("tokenize_many",
             {{"texts", true}, {"lowercase", false, true}, {"stopwords", false, true}, {"token_regex", false, true},
              {"min_length", false, true}, {"progress", false, true}},
             args, kwargs);
    ManyArgs in;
    // View and holder are pushed together: once the tuple built by for_each_seq_item is gone,
    // holders alone keep each str alive.
    for_each_seq_item("texts", a[0], [&](nb::handle item) {
        in.texts.push_back(utf8_view("texts", item));
        in.holders.push_back(nb::borrow(item));
    });
    const bool lowercase = a[1].is_valid() ? to_bool("lowercase", a[1]) : true;
    const auto token_regex = opt("token_regex", a[3], to_str);
    const uint64_t min_length = a[4].is_valid() ? to_u64("min_length", a[4]) : 1;
    return run_tokenize_many(in, lowercase, a[2], token_regex, min_length, a[5]);
}

}  // namespace

MORVEL_FUNCTION(tokenize,
                "tokenize(text, *, lowercase=True, stopwords=None, token_regex=None, min_length=1)\n--\n\n"
                "Split one string into tokens.\n\n"
                "Every match of `token_regex` (default DEFAULT_TOKEN_REGEX) in `text`, in order, becomes a\n"
                "token; with `lowercase` it is lowercased by the full Unicode mapping after matching.\n"
                "Tokens with fewer than `min_length` characters (code points, counted after lowercasing)\n"
                "are dropped, and so are tokens found in `stopwords` (None, a language name passed to\n"
                "morvel.stopwords, or an iterable of str; compared exactly with the final token).\n"
                "An invalid pattern raises ValueError.\n\n"
                "Parameters\n----------\n"
                "text : str\n"
                "    The text to split.\n"
                "lowercase : bool, default True\n"
                "    Lowercase every token (full Unicode mapping) after matching.\n"
                "stopwords : str, iterable of str or None, default None\n"
                "    Tokens to drop: a language name or code for morvel.stopwords (\"en\", \"german\"),\n"
                "    or your own words, compared exactly with the final (lowercased) token. None keeps all.\n"
                "token_regex : str or None, default None\n"
                "    Regular expression (PCRE2, Unicode-aware) whose matches are the tokens. None uses\n"
                "    DEFAULT_TOKEN_REGEX: words of two or more letters, inner hyphens, apostrophes and\n"
                "    periods allowed (\"x-ray\", \"don't\"); digits and single letters are not tokens.\n"
                "min_length : int, default 1\n"
                "    Shortest token kept, in code points after lowercasing.\n\n"
                "Returns\n-------\n"
                "list of str\n"
                "    The tokens, in text order.",
                tokenize_impl);

MORVEL_FUNCTION(tokenize_many,
                "tokenize_many(texts, *, lowercase=True, stopwords=None, token_regex=None, min_length=1, "
                "progress=None)\n--\n\n"
                "Tokenize many strings in parallel.\n\n"
                "`texts` is a sequence of str; the other arguments are those of tokenize(), and the\n"
                "result, one token list per text in input order, is identical to calling tokenize() on\n"
                "each text. Texts are processed in chunks on the shared worker pool; after each chunk,\n"
                "`progress` (when not None) is called as progress(done, total, {}).\n\n"
                "Parameters\n----------\n"
                "texts : sequence of str\n"
                "    The texts, one per document.\n"
                "lowercase : bool, default True\n"
                "    Lowercase every token (full Unicode mapping) after matching.\n"
                "stopwords : str, iterable of str or None, default None\n"
                "    Tokens to drop: a language name or code for morvel.stopwords (\"en\", \"german\"),\n"
                "    or your own words, compared exactly with the final (lowercased) token. None keeps all.\n"
                "token_regex : str or None, default None\n"
                "    Regular expression whose matches are the tokens; None uses DEFAULT_TOKEN_REGEX (words\n"
                "    of two or more letters). For example r\"[^\\W\\d_]{3,}\" keeps words of 3+ letters.\n"
                "min_length : int, default 1\n"
                "    Shortest token kept, in code points after lowercasing.\n"
                "progress : callable or None, default None\n"
                "    Called as progress(done, total, {}) after each chunk of texts. Ctrl-C stops the call\n"
                "    between chunks.\n\n"
                "Returns\n-------\n"
                "list of list of str\n"
                "    One token list per text, in input order.",
                tokenize_many_impl);


// ---------------------------------------------------------------------------------------------
// The Corpus class

namespace {

using py_corpus::Corpus;
using py_corpus::Preprocessing;

constexpr const char* kCorpusDoc =
    "A preprocessed, integer-encoded document collection.\n\n"
    "Made by Corpus.from_documents (token lists), Corpus.from_text_file (a raw text file),\n"
    "Corpus.load (a binary corpus file) and corpus.transform(...) (new documents on this\n"
    "vocabulary); there is no constructor, and no from_dataframe alias either (build the token\n"
    "lists first). Every model's fit() accepts a Corpus in place of token lists and works on a\n"
    "copy of it.\n\n"
    "Facts about the corpus are read-only properties, read without parentheses: num_docs,\n"
    "num_words, total_tokens, doc_lengths, vocabulary, word_counts, doc_names, doc_labels,\n"
    "kept_indices, preprocessing, metadata. Operations that do work or make a new object are\n"
    "methods: documents(), transform(...), save(path).";

// GC traversal: the heap type and the attached metadata are the only Python references a Corpus
// holds.
int corpus_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // A Corpus not yet constructed has no metadata to visit.
    if (!nb::inst_ready(self)) return 0;
    const Corpus* c = nb::inst_ptr<Corpus>(self);
    Py_VISIT(c->metadata.ptr());
    return 0;
}

int corpus_clear(PyObject* self) {
    // Dropping metadata is what breaks a cycle through it, e.g. metadata that refers back to the
    // corpus.
    if (nb::inst_ready(self)) nb::inst_ptr<Corpus>(self)->metadata.reset();
    return 0;
}

// Installed on the type so that the collector can see and clear metadata.
PyType_Slot corpus_slots[] = {{Py_tp_traverse, (void*)corpus_traverse},
                              {Py_tp_clear, (void*)corpus_clear},
                              {0, nullptr}};

// 0, 1, ..., n - 1: the kept_indices of a corpus that dropped none of its inputs.
std::vector<uint64_t> iota_u64(size_t n) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

std::optional<std::vector<std::string>> opt_str_seq(const char* name, nb::handle h) {
    // An absent argument and None both mean not given.
    if (!h.is_valid() || h.is_none()) return std::nullopt;
    return to_str_seq(name, h);
}

// "TypeName: message" of the pending Python error, which is cleared.
std::string error_text(nb::python_error& e) {
    std::string type = "Exception";
    try {
        // If the type's name cannot be read, 'Exception' stands.
        type = nb::cast<std::string>(e.type().attr("__name__"));
    } catch (...) {
    }
    std::string msg;
    try {
        msg = nb::cast<std::string>(nb::str(e.value()));
    } catch (...) {
    }
    // Gives e.g. 'ValueError: bad value', or just 'ValueError' when str(value) is empty or cannot
    // be read.
    return msg.empty() ? type : type + ": " + msg;
}

nb::object from_documents(nb::handle documents, nb::handle doc_names, nb::handle doc_labels, nb::handle stopwords,
                          nb::handle min_doc_freq, nb::handle max_doc_fraction, nb::handle min_cf, nb::handle rm_top,
                          nb::handle max_features, nb::handle vocabulary) {
    // Every argument is converted before any combination of them is checked.
    auto docs = to_token_lists("documents", documents);
    auto names = opt_str_seq("doc_names", doc_names);
    auto labels = opt_str_seq("doc_labels", doc_labels);
    const uint32_t mdf = to_u32("min_doc_freq", min_doc_freq);
    const double frac = to_f64("max_doc_fraction", max_doc_fraction);
    const uint32_t mcf = to_u32("min_cf", min_cf);
    const uint64_t top = to_u64("rm_top", rm_top);
    const auto maxf = opt("max_features", max_features, to_u64);
    auto vocab = opt_str_seq("vocabulary", vocabulary);
    // max_features=0 would keep no word and is refused; None means no cap.
    if (maxf && *maxf == 0) throw ValueError("max_features must be a positive integer");
    // Written as !(frac == 1.0) so that a NaN max_doc_fraction also counts as non-default.
    if (vocab && (maxf || mdf > 1 || !(frac == 1.0) || mcf != 0 || top != 0))
        throw ValueError(
            "vocabulary= pins a fixed vocabulary and cannot be combined with frequency pruning (a non-default "
            "min_doc_freq, max_doc_fraction, min_cf, rm_top, or max_features); drop those arguments or prune first "
            "and pass the resulting corpus.vocabulary");
    const corpus::StopwordSet stop = py_corpus::stopwords_set(stopwords);
    // Recorded so that preprocessing reports whether a fixed vocabulary was used.
    const bool fixed = vocab.has_value();
    auto [core, kept] = build_corpus_from_docs_ext(std::move(docs), std::move(names), std::move(labels), stop, mdf,
                                                   frac, mcf, top, maxf, std::move(vocab));
    return make_corpus(std::move(core), std::move(kept), Preprocessing{mdf, frac, mcf, top, maxf, fixed});
}

nb::object from_text_file(nb::handle path_h, nb::handle format_h, nb::handle id_field_h, nb::handle id_column_h,
                          nb::handle label_column_h, nb::handle text_column_h, nb::handle token_regex_h,
                          nb::handle stopwords_h, nb::handle min_doc_freq_h, nb::handle max_doc_fraction_h) {
    const std::string path = to_str("path", path_h);
    const std::string format = to_str("format", format_h);
    const bool id_field = to_bool("id_field", id_field_h);
    const uint64_t id_column = to_u64("id_column", id_column_h);
    const auto label_column = opt("label_column", label_column_h, to_u64);
    const uint64_t text_column = to_u64("text_column", text_column_h);
    const auto token_regex = opt("token_regex", token_regex_h, to_str);
    const uint32_t min_doc_freq = to_u32("min_doc_freq", min_doc_freq_h);
    const double max_doc_fraction = to_f64("max_doc_fraction", max_doc_fraction_h);

    corpus::LoadOptions o;
    // Format names are matched exactly, in lower case.
    if (format == "tsv")
        o.format = corpus::LoadOptions::Format::tsv;
    else if (format == "plain")
        o.format = corpus::LoadOptions::Format::plain;
    else
        throw ValueError(fmt::format("unknown format {} (use 'plain' or 'tsv')", quote(format)));
    o.id_field = id_field;
    o.label_column = label_column;
    o.id_column = id_column;
    o.text_column = text_column;
    // None selects the default pattern, as tokenize does.
    o.token_regex = token_regex ? *token_regex : std::string(corpus::kDefaultTokenRegex);
    o.stopwords = py_corpus::stopwords_set(stopwords_h);
    o.max_doc_fraction = max_doc_fraction;
    o.min_doc_freq = min_doc_freq;
    // Text files are always lowercased, and stopwords are compared after that.
    o.lowercase = true;
    corpus::Corpus core = corpus::load_text_file(path, o);
    // kept_indices count the loaded documents from 0.
    const size_t D = core.documents.size();
    return make_corpus(std::move(core), iota_u64(D),
                       Preprocessing{min_doc_freq, max_doc_fraction, 0, 0, std::nullopt, false});
}

nb::object load(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    const std::vector<uint8_t> bytes = fileio::read_file(path);
    size_t body_end = 0;
    // body_end receives the offset where the documents end; any bytes after it are examined as a
    // metadata trailer.
    corpus::Corpus core = corpus::decode_corpus_file(bytes, &body_end);
    nb::object metadata;
    // Three outcomes: no trailer, which leaves metadata unset; a trailer that cannot be read,
    // which warns; and a present one, unpickled below.
    const corpus::Trailer t = corpus::find_trailer(bytes, body_end);
    if (t.kind == corpus::Trailer::Kind::unreadable) {
        py_corpus::warn(fmt::format(
            "corpus {} has a metadata trailer that could not be read; corpus.metadata is None: {}", quote(path),
            t.reason));
    } else if (t.kind == corpus::Trailer::Kind::present) {
        // Only plain data and NumPy arrays are admitted: a corpus file must never run code.
        try {
            nb::object data = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(t.bytes.data()),
                                                                  static_cast<Py_ssize_t>(t.bytes.size())));
            if (!data) throw nb::python_error();
            // Unpickled through morvel._safe_pickle rather than pickle; anything it refuses raises
            // an Exception, handled below.
            metadata = nb::module_::import_("morvel._safe_pickle").attr("loads")(data);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C, SystemExit: not a damaged trailer
            const std::string why = error_text(e);
            py_corpus::warn(fmt::format(
                "corpus {} metadata trailer could not be unpickled and was skipped; corpus.metadata is None: {}",
                quote(path), why));
            // An unpickling failure leaves metadata unset, which reads as None.
            metadata = nb::object();
        }
    }
    const size_t D = core.documents.size();
    // preprocessing is None for a loaded corpus.
    return make_corpus(std::move(core), iota_u64(D), std::nullopt, std::move(metadata));
}

void save(const Corpus& self, nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    // Validates every string length before anything is written.
    std::vector<uint8_t> bytes = corpus::encode_corpus_file(self.core);
    // Unset or None metadata adds no trailer.
    if (self.metadata.is_valid() && !self.metadata.is_none()) {
        std::optional<std::vector<uint8_t>> pickled;
        try {
            nb::object r = nb::module_::import_("pickle").attr("dumps")(self.metadata);
            char* p = nullptr;
            Py_ssize_t n = 0;
            // A bytes result is read in place and a bytearray is accepted too; any other result
            // becomes a TypeError, handled below.
            if (PyBytes_Check(r.ptr())) {
                if (PyBytes_AsStringAndSize(r.ptr(), &p, &n) != 0) throw nb::python_error();
            } else if (PyByteArray_Check(r.ptr())) {
                p = PyByteArray_AsString(r.ptr());
                n = PyByteArray_Size(r.ptr());
            } else {
                PyErr_SetString(PyExc_TypeError,
                                fmt::format("pickle.dumps returned '{}', not bytes", py_type_name(r)).c_str());
                throw nb::python_error();
            }
            // Copied out before r is released at the end of the try block.
            pickled.emplace(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C, SystemExit: not unpicklable metadata
            const std::string why = error_text(e);
            py_corpus::warn(fmt::format(
                "corpus.metadata could not be pickled, so it was not saved with the corpus and will be missing after "
                "load: {}",
                why));
        }
        // When the metadata could not be pickled, the file holds the documents only.
        if (pickled) corpus::append_trailer(bytes, *pickled);
    }
    fileio::write_file(path, bytes);
}

nb::object transform(const Corpus& self, nb::handle documents, nb::handle doc_names, nb::handle doc_labels) {
    auto docs = to_token_lists("documents", documents);
    auto names = opt_str_seq("doc_names", doc_names);
    auto labels = opt_str_seq("doc_labels", doc_labels);
    // No stopwords and no pruning, with this corpus's vocabulary fixed, so word ids stay the same
    // and unknown tokens are dropped.
    auto [core, kept] = build_corpus_from_docs_ext(std::move(docs), std::move(names), std::move(labels),
                                                   corpus::StopwordSet{}, 1, 1.0, 0, 0, std::nullopt,
                                                   self.core.vocabulary);
    // preprocessing reports the fixed vocabulary.
    return make_corpus(std::move(core), std::move(kept), Preprocessing{1, 1.0, 0, 0, std::nullopt, true});
}

nb::object documents(const Corpus& self) {
    const auto& c = self.core;
    // Sized up front and filled in order; every slot is set before the list is returned.
    nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(c.documents.size())));
    if (!out) throw nb::python_error();
    // The word strings are made once; documents share them.
    std::vector<nb::object> words;
    words.reserve(c.vocabulary.size());
    // One str per vocabulary word, shared by every occurrence.
    for (const auto& w : c.vocabulary) words.push_back(py_str(w));
    for (size_t d = 0; d < c.documents.size(); ++d) {
        const auto& doc = c.documents[d];
        nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(doc.size())));
        if (!list) throw nb::python_error();
        // at_checked refuses an id outside the vocabulary; the new reference from the copy is
        // handed to PyList_SetItem, which steals it.
        for (size_t k = 0; k < doc.size(); ++k)
            PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(k),
                           nb::object(at_checked(words, doc[k])).release().ptr());
        // release() hands ownership of the document list to the outer list.
        PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(d), list.release().ptr());
    }
    return out;
}

nb::object preprocessing_dict(const Corpus& self) {
    // None for a loaded corpus.
    if (!self.preprocessing) return nb::none();
    const Preprocessing& p = *self.preprocessing;
    nb::dict d = new_dict();
    d["min_doc_freq"] = nb::int_(p.min_doc_freq);
    d["max_doc_fraction"] = nb::float_(p.max_doc_fraction);
    d["min_cf"] = nb::int_(p.min_cf);
    d["rm_top"] = nb::int_(p.rm_top);
    d["max_features"] = p.max_features ? nb::object(nb::int_(*p.max_features)) : nb::none();
    d["vocabulary"] = nb::bool_(p.vocabulary);
    return d;
}

nb::object u64_list(const std::vector<uint64_t>& v) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) throw nb::python_error();
    for (size_t i = 0; i < v.size(); ++i) {
        // PyLong_FromUnsignedLongLong keeps the full 64-bit range.
        PyObject* o = PyLong_FromUnsignedLongLong(v[i]);
        if (!o) throw nb::python_error();
        PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

}  // namespace

void bind_Corpus(nb::module_& m) {
    nb::class_<Corpus> cls(m, "Corpus", kCorpusDoc, nb::type_slots(corpus_slots));
    // Any call of Corpus(...) raises TypeError; instances come only from the static constructors.
    cls.def("__init__", [](Corpus*, nb::args, nb::kwargs) { throw TypeError("No constructor defined for Corpus"); });
    def_static(cls, "from_documents",
               "documents, *, doc_names=None, doc_labels=None, stopwords=None, min_doc_freq=1, "
               "max_doc_fraction=1.0, min_cf=0, rm_top=0, max_features=None, vocabulary=None",
               &from_documents,
               MethodDoc{"Build a corpus from pre-tokenised documents. Word ids follow first appearance; "
                         "words are then pruned by frequency, and documents that pruning leaves without words are "
                         "dropped (`kept_indices` tells which inputs survived). Without pruning every document is "
                         "kept, empty ones included.",
                         {{"documents", "sequence of sequence of str", "The documents, one token list each."},
                          {"doc_names", "sequence of str or None",
                           "One name per document (default \"doc_0\", \"doc_1\", ...); most models report them "
                           "in `doc_names` (GaussianLDA names its documents \"doc_0\", ... whatever they are called "
                           "here, and some classes have no `doc_names`)."},
                          {"doc_labels", "sequence of str or None",
                           "One label per document (default the empty string), e.g. a class or a source."},
                          {"stopwords", "str, iterable of str or None",
                           "Tokens to drop before counting: a language name or code for morvel.stopwords, or your "
                           "own words, compared exactly as given (no lowercasing here)."},
                          {"min_doc_freq", "int", "Fewest documents a word must occur in to be kept."},
                          {"max_doc_fraction", "float",
                           "Keep a word only when it occurs in at most ceil(max_doc_fraction x number of "
                           "documents) documents; 1.0 keeps all, 0.5 drops words in more than half of them."},
                          {"min_cf", "int", "Fewest occurrences (collection frequency) a word must have."},
                          {"rm_top", "int", "Remove this many of the most frequent words."},
                          {"max_features", "int or None",
                           "Keep at most this many of the most frequent surviving words (None: no cap)."},
                          {"vocabulary", "sequence of str or None",
                           "A fixed, ordered vocabulary to map onto instead: other tokens are dropped. Cannot be "
                           "combined with the pruning arguments."}},
                         "Corpus\nThe new corpus."});
    def_static(cls, "from_text_file",
               "path, *, format='plain', id_field=False, id_column=0, label_column=1, text_column=2, "
               "token_regex=None, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0",
               &from_text_file,
               MethodDoc{"Load and tokenise a raw text file with one document per line: tokens are matched by "
                         "token_regex, lowercased, stopwords removed, and words pruned by min_doc_freq and "
                         "max_doc_fraction. Any loading failure raises OSError.",
                         {{"path", "str", "The text file (UTF-8)."},
                          {"format", "{'plain', 'tsv'}",
                           "'plain': each line is a document. 'tsv': tab-separated columns, of which id_column, "
                           "label_column and text_column are used; lines with too few columns are skipped."},
                          {"id_field", "bool",
                           "With format='plain': the first white-space-separated word of each line is the "
                           "document name, not text."},
                          {"id_column", "int", "With format='tsv': the column of the document names (0-based)."},
                          {"label_column", "int or None",
                           "With format='tsv': the column of the document labels; None for no labels."},
                          {"text_column", "int", "With format='tsv': the column of the text."},
                          {"token_regex", "str or None",
                           "Regular expression whose matches are the tokens; None uses DEFAULT_TOKEN_REGEX (as in "
                           "tokenize)."},
                          {"stopwords", "str, iterable of str or None",
                           "Tokens to drop after lowercasing: a language name or code for morvel.stopwords, or "
                           "your own words."},
                          {"min_doc_freq", "int", "Fewest documents a word must occur in to be kept."},
                          {"max_doc_fraction", "float",
                           "Keep a word only when it occurs in at most ceil(max_doc_fraction x number of "
                           "documents) documents."}},
                         "Corpus\nThe new corpus."});
    def_static(cls, "load", "path", &load,
               MethodDoc{"Read a binary corpus file written by save(). The metadata stored with it is restored "
                         "when it holds only plain data and NumPy arrays; otherwise metadata is None and a warning "
                         "says why. Bytes after the last document that do not form a metadata trailer (a file cut "
                         "inside it, say) are skipped the same way: the documents load, metadata is None and a "
                         "warning says so. A file without a trailer loads silently, metadata None. A file damaged "
                         "before its last document raises OSError.",
                         {}, "Corpus\nThe corpus as it was saved, except `preprocessing`, which is None, and "
                             "`kept_indices`, which count the saved documents from 0."});
    def_method(cls, "save", "path", &save,
               MethodDoc{"Write the binary corpus file (atomically: a failed save leaves an existing file intact). "
                         "`metadata`, when set, travels inside the file if it can be pickled; otherwise a warning "
                         "is issued and the corpus is saved without it.",
                         {}, "None"});
    def_method(cls, "transform", "documents, *, doc_names=None, doc_labels=None", &transform,
               MethodDoc{"Map new token lists onto exactly this corpus's vocabulary: unknown tokens are dropped, "
                         "documents left empty are dropped (see kept_indices), frequencies are recounted.",
                         {{"documents", "sequence of sequence of str", "The new documents, one token list each."},
                          {"doc_names", "sequence of str or None", "One name per new document."},
                          {"doc_labels", "sequence of str or None", "One label per new document."}},
                         "Corpus\nA corpus on this corpus's vocabulary (same word ids)."});
    def_method(cls, "documents", "", &documents,
               MethodDoc{"The documents as lists of word strings.", {}, "list of list of str\nOne list per document."});
    cls.def("__repr__", [](const Corpus& self) {
        return fmt::format("Corpus(num_docs={}, num_words={}, total_tokens={})", self.core.num_docs(),
                           self.core.num_words(), self.core.total_tokens());
    });
    cls.def_prop_ro("num_docs", [](const Corpus& self) { return self.core.num_docs(); }, "int: number of documents.");
    cls.def_prop_ro("num_words", [](const Corpus& self) { return self.core.num_words(); },
                    "int: number of vocabulary words.");
    cls.def_prop_ro("total_tokens", [](const Corpus& self) { return self.core.total_tokens(); },
                    "int: total number of tokens over all documents.");
    cls.def_prop_ro(
        "doc_lengths",
        [](const Corpus& self) {
            std::vector<int64_t> v;
            v.reserve(self.core.documents.size());
            for (const auto& d : self.core.documents) v.push_back(static_cast<int64_t>(d.size()));
            return arrays::numpy_i64_1d(std::move(v));
        },
        "ndarray of shape (D,), int64: the number of tokens of each document.");
    cls.def_prop_ro("vocabulary", [](const Corpus& self) { return py_str_list(self.core.vocabulary); },
                    "list of str: the words, indexed by word id.");
    cls.def_prop_ro(
        "word_counts",
        [](const Corpus& self) {
            // Counts are converted to int64 for the NumPy array.
            std::vector<int64_t> v(self.core.word_counts.begin(), self.core.word_counts.end());
            return arrays::numpy_i64_1d(std::move(v));
        },
        "ndarray of shape (V,), int64: the number of tokens of each word.");
    cls.def_prop_ro("doc_names", [](const Corpus& self) { return py_str_list(self.core.doc_names); },
                    "list of str: one name per document.");
    cls.def_prop_ro("doc_labels", [](const Corpus& self) { return py_str_list(self.core.doc_labels); },
                    "list of str: one label per document (empty string for none).");
    cls.def_prop_ro("kept_indices", [](const Corpus& self) { return u64_list(self.kept_indices); },
                    "list of int: for each document, its position among the inputs it was built from; use it to\n"
                    "realign external per-document data after pruning dropped documents. A loaded corpus counts\n"
                    "its own documents from 0 (the file does not keep the original positions).");
    cls.def_prop_ro("preprocessing", &preprocessing_dict,
                    "dict or None: the vocabulary-filtering settings that built this corpus; None when loaded from a file.");
    // A plain property, so that deleting it gives the usual AttributeError text.
    nb::object getter = nb::cpp_function([](const Corpus& self) -> nb::object {
        // Unset metadata reads as None.
        return self.metadata.is_valid() ? self.metadata : nb::none();
    });
    nb::object setter = nb::cpp_function(
        [](Corpus& self, nb::handle value) { self.metadata = value.is_none() ? nb::object() : nb::borrow(value); },
        nb::arg("self"), nb::arg("value").none());
    // Deletion is refused with AttributeError.
    nb::object deleter = nb::cpp_function([](Corpus&) { throw AttributeError("can't delete attribute"); });
    // Installed through builtins.property with the getter, setter, deleter and docstring.
    cls.attr("metadata") = nb::module_::import_("builtins").attr("property")(
        getter, setter, deleter,
        "Any object you attach (typically per-document covariates aligned with the documents);\n"
        "None when unset. It travels inside the corpus file written by save().");
}

}  // namespace morvel::python
