/*
 * Builds NumPy-style docstrings from a signature string and parameter descriptions. render_doc
 * splits the signature with split_params and signature_items and looks up each parameter first in
 * the caller's ArgDocs, then in the shared table kShared. It lays out the text with wrap_into,
 * leaves exactly one blank line between sections and returns the result without a trailing
 * newline.
 */
#include "python/frame/docs.h"

#include <array>

namespace morvel::python {

namespace {

// Settings and arguments that mean the same in every class that takes them.
constexpr std::array kShared = {
    ArgDoc{"num_topics", "int",
           "Number of topics K (at least 1)."},
    ArgDoc{"seed", "int",
           "Seed of the model's random generators. The same data, settings, seed and worker count give "
           "the same result, bit for bit."},
    ArgDoc{"num_threads", "int or None",
           "Number of worker threads. Whether the result depends on it is said in the class "
           "description; where it does, a fixed count still gives the same result on any machine."},
    ArgDoc{"progress", "bool, callable or None",
           "Progress reporting. None draws a tqdm bar when standard error is a terminal, True always, "
           "False never. A callable is called as callback(iteration, total, payload), payload being a "
           "dict of the fit's figures (such as \"ll\"); exceptions it raises are ignored, except "
           "KeyboardInterrupt and SystemExit, which stop the fit. Ctrl-C stops the call at its next "
           "report point, with or without a callback, and leaves the model as it was before the call."},
    ArgDoc{"data", "Corpus or list of list of str",
           "The documents: a Corpus, or one list of tokens per document (empty documents are kept)."},
    ArgDoc{"convergence_tol", "float",
           "Relative change of the objective below which the fit stops early (0 runs every "
           "iteration); `converged` then reports True."},
    ArgDoc{"path", "str",
           "Path of the file, as a str (a pathlib.Path is refused with TypeError). A file that cannot be "
           "read or written raises the matching OSError, for example FileNotFoundError (a missing file or "
           "folder) or IsADirectoryError (a folder)."},
    ArgDoc{"n", "int", "Number of words per topic."},
    ArgDoc{"topic", "int or None", "Only this topic (0-based); None gives every topic."},
    ArgDoc{"weights", "bool", "Return (word, weight) pairs instead of words alone."},
    ArgDoc{"coherence_type", "{'u_mass', 'c_v', 'c_uci', 'c_npmi'}",
           "The coherence measure: 'u_mass' counts co-occurrence in whole documents, the others in "
           "sliding windows, over `texts` (the training corpus when None)."},
    ArgDoc{"texts", "list of list of str or None",
           "Reference documents for co-occurrence counts; None uses the training corpus."},
};

// Appends `text` to `out` one input line at a time, breaking at spaces so each output line, indent
// included, stays within `width`. Leading spaces are kept, and a line whose text starts with "- "
// continues two columns further in, so under indent "    " a wrapped "- item" resumes at column 6.
// A single word longer than the room is never split: it starts its own line and overruns.
void wrap_into(std::string& out, std::string_view text, std::string_view indent, size_t width = 79) {
    size_t start = 0;
    // An empty `text` writes one "\n", and a trailing newline in `text` adds a final empty line.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        // A list item keeps its hanging indent on continuation lines.
        size_t lead = 0;
        while (lead < line.size() && line[lead] == ' ') ++lead;
        std::string hang(lead + (line.substr(lead, 2) == "- " ? 2 : 0), ' ');
        std::string cur = std::string(indent) + std::string(line.substr(0, lead));
        const size_t base = cur.size();
        size_t i = lead;
        bool first = true;
        if (line.size() == lead) {
            out += "\n";
        } else {
            while (i < line.size()) {
                // Runs of spaces give empty words, which are skipped, so inner runs collapse to
                // one space.
                size_t j = line.find(' ', i);
                if (j == std::string_view::npos) j = line.size();
                std::string_view word = line.substr(i, j - i);
                if (!word.empty()) {
                    // The first word of an output line is never moved, whatever its length.
                    if (!first && cur.size() + 1 + word.size() > width) {
                        out += cur + "\n";
                        cur = std::string(indent) + hang;
                        first = true;
                    }
                    if (!first || cur.size() > base) {
                        if (!first) cur += ' ';
                    }
                    cur += word;
                    first = false;
                }
                i = j + 1;
            }
            out += cur + "\n";
        }
        if (nl == text.size()) break;
        start = nl + 1;
    }
}

}  // namespace

// Linear search; the pointer is into static storage and stays valid for the process.
const ArgDoc* shared_arg_doc(std::string_view name) {
    for (const ArgDoc& d : kShared)
        if (name == d.name) return &d;
    return nullptr;
}

// Splits at commas outside quotes and brackets; e.g. `k=(1, 2), s="a,b"` gives two items. Items
// are trimmed of spaces only, and empty ones, such as from a trailing comma, are dropped.
std::vector<std::string> split_params(std::string_view params) {
    std::vector<std::string> out;
    std::string item;
    int depth = 0;
    char quote = 0;
    auto flush = [&] {
        const size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
        if (a != std::string::npos) out.push_back(item.substr(a, b - a + 1));
        item.clear();
    };
    for (char c : params) {
        // Inside a quote only the same quote character ends it, so brackets and commas there are
        // plain text.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            flush();
            continue;
        }
        item += c;
    }
    flush();
    return out;
}

// Both "*" and "/" are dropped. The split is at the first '=', so "iters = 500" gives ("iters",
// "500") and a default containing '=' stays whole.
std::vector<std::pair<std::string, std::string>> signature_items(std::string_view params) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& t : split_params(params)) {
        if (t == "*" || t == "/") continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(t, "");
            continue;
        }
        std::string name = t.substr(0, eq), dflt = t.substr(eq + 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        const size_t d0 = dflt.find_first_not_of(' ');
        out.emplace_back(name, d0 == std::string::npos ? "" : dflt.substr(d0));
    }
    return out;
}

// Parameters follow signature order, not the order of `args`; one with no entry anywhere still
// gets its name line, with " : default X" when it has a default.
std::string render_doc(std::string_view summary, std::string_view params, const std::vector<ArgDoc>& args,
                       std::string_view returns, std::string_view notes) {
    std::string out(summary);
    const auto items = signature_items(params);
    if (!items.empty()) {
        out += "\n\nParameters\n----------\n";
        for (const auto& [name, dflt] : items) {
            const ArgDoc* d = nullptr;
            for (const ArgDoc& a : args)
                if (name == a.name) d = &a;
            // The last matching entry in `args` wins; one without text is replaced by the shared
            // entry as a whole, type included. E.g. "data, *, iters=500" with args {{"iters",
            // "int", ...}} renders `data` from the shared table and "iters : int, default 500".
            if (!d || !d->text) d = shared_arg_doc(name);
            out += name;
            if (d && d->type && *d->type) {
                out += " : ";
                out += d->type;
                if (!dflt.empty()) out += ", default " + dflt;
            } else if (!dflt.empty()) {
                out += " : default " + dflt;
            }
            out += "\n";
            if (d && d->text) wrap_into(out, d->text, "    ");
        }
    }
    if (!returns.empty()) {
        // One newline if the text already ends in one, two otherwise, giving exactly one blank
        // line.
        out += out.ends_with("\n") ? "\n" : "\n\n";
        out += "Returns\n-------\n";
        const size_t nl = returns.find('\n');
        // The first line of `returns` is the type, flush left; the rest is the indented
        // description.
        out += std::string(returns.substr(0, nl)) + "\n";
        if (nl != std::string_view::npos) wrap_into(out, returns.substr(nl + 1), "    ");
    }
    if (!notes.empty()) {
        out += out.ends_with("\n") ? "\n" : "\n\n";
        out += "Notes\n-----\n";
        wrap_into(out, notes, "");
    }
    while (out.ends_with("\n")) out.pop_back();
    return out;
}

}  // namespace morvel::python
