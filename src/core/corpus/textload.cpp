/*
 * Reads a text file line by line and builds a Corpus in one pass. LineReader hands out lines from
 * a fixed buffer. load_text_file checks that each line is UTF-8 and splits it into a name, an
 * optional label and text, in plain or tab-separated form. It tokenises the text with the compiled
 * pattern and feeds every token to a VocabularyCounter, which returns its word id. Documents left
 * with no tokens are dropped. After the last line, words whose document frequency lies outside
 * [min_doc_freq, the ceiling from max_doc_fraction] are removed with apply_keep_flags.
 */
#include "corpus/textload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/unicode.h"
#include "corpus/build.h"

namespace morvel::corpus {

namespace {

// Buffered line reader over a regular file; lines lose their "\n" and a "\r" before it.
class LineReader {
public:
    explicit LineReader(const std::string& path) : file_(path) {}

    // False at the end of the file. The last line needs no line feed.
    bool next(std::string& line) {
        line.clear();
        // `any` separates a final empty read from a last line without a line feed: "a\nb" yields
        // "a", then "b", then false.
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                // eof_ is set only after fill read zero bytes.
                if (eof_) {
                    if (!any) return false;
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return true;
                }
                // Text already copied into `line` survives the refill, so a line may span several
                // buffers.
                fill();
                continue;
            }
            any = true;
            const char* b = buf_ + pos_;
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', len_ - pos_));
            if (nl) {
                line.append(b, nl);
                // Resumes just past the line feed on the next call.
                pos_ = static_cast<size_t>(nl - buf_) + 1;
                // Only one carriage return right before the line feed goes: "a\r\r\n" gives "a\r".
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            // No line feed in what is left: take it all and refill.
            line.append(b, len_ - pos_);
            pos_ = len_;
        }
    }

private:
    fileio::InputFile file_;
    // The buffer lives inside the object, making each LineReader over 8 KiB.
    char buf_[8192];
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;

    void fill() {
        pos_ = 0;
        len_ = file_.read(buf_, sizeof buf_);
        // Only a read of zero bytes counts as the end; a short read does not.
        eof_ = len_ == 0;
    }
};

}  // namespace

Corpus load_text_file(const std::string& path, const LoadOptions& opt) {
    // Corpus building refuses these through its empty-vocabulary error; here no word could survive
    // either, so the value is refused up front rather than answered with an empty corpus.
    if (!(opt.max_doc_fraction > 0.0))
        throw ValueError(fmt::format("max_doc_fraction must be > 0 (got {}): it would prune every word",
                                     fmt_real(opt.max_doc_fraction)));
    std::optional<Regex> re;
    try {
        re.emplace(opt.token_regex);
    } catch (const ValueError& e) {
        // Pattern errors are reported as IoError, like every later failure of the load.
        throw IoError(e.what());
    }
    LineReader reader(path);
    const TokenizeOptions topt{opt.lowercase, 0};
    const bool tsv = opt.format == LoadOptions::Format::tsv;
    // need is the largest column index used: id 0, text 2 and label 5 give 5, so a line needs six
    // fields.
    uint64_t need = std::max(opt.id_column, opt.text_column);
    if (opt.label_column) need = std::max(need, *opt.label_column);

    Corpus c;
    VocabularyCounter counter(c);
    std::string line;
    std::vector<std::string_view> fields;
    TokenList tokens;
    std::vector<uint32_t> doc;
    uint64_t line_no = 0, skipped = 0;
    while (reader.next(line)) {
        // i counts blank and skipped lines too, so fallback names follow file line numbers from 0,
        // with gaps.
        const uint64_t i = line_no++;
        // The check comes before trimming, so one bad byte ends the load even on a line that would
        // be skipped.
        if (!unicode::is_valid_utf8(line)) throw IoError("stream did not contain valid UTF-8");
        const std::string_view trimmed = unicode::trim_white(line);
        if (trimmed.empty()) continue;
        std::string name, label;
        std::string_view text;
        if (!tsv) {
            text = trimmed;
            bool named = false;
            if (opt.id_field) {
                size_t after = 0;
                // A trimmed line with no white space gets the fallback name and is tokenised
                // whole.
                const size_t ws = unicode::find_white(trimmed, after);
                if (ws != std::string_view::npos) {
                    name.assign(trimmed.substr(0, ws));
                    text = unicode::trim_white(trimmed.substr(after));
                    named = true;
                }
            }
            if (!named) name = fmt::format("doc_{}", i);
        } else {
            fields.clear();
            size_t b = 0;
            for (;;) {
                const size_t t = trimmed.find('\t', b);
                // Fields view `line` and are valid only until the next read. Empty fields are
                // kept, so "a\t\tb" has three.
                fields.push_back(trimmed.substr(b, t == std::string_view::npos ? std::string_view::npos : t - b));
                if (t == std::string_view::npos) break;
                b = t + 1;
            }
            // A short line is counted and skipped, not an error.
            if (fields.size() <= need) {
                ++skipped;
                continue;
            }
            name.assign(unicode::trim_white(fields[opt.id_column]));
            if (opt.label_column) label.assign(unicode::trim_white(fields[*opt.label_column]));
            // Name and label are trimmed; the text field is passed as is.
            text = fields[opt.text_column];
        }
        tokens.clear();
        try {
            tokenize_into(*re, opt.stopwords, text, topt, tokens);
        } catch (const ValueError& e) {
            throw IoError(e.what());
        }
        // A document with no tokens left gets no entry at all, so documents, names and labels stay
        // parallel and d counts kept documents only.
        if (tokens.empty()) continue;
        const size_t d = c.documents.size();
        doc.clear();
        doc.reserve(tokens.size());
        for (size_t k = 0; k < tokens.size(); ++k) {
            // d is the index this document will get; an empty result means the id space is used
            // up.
            const auto w = counter.add(std::string_view(tokens[k]), d);
            if (!w) throw IoError("corpus has more than 4294967294 word types");
            doc.push_back(*w);
        }
        // doc is copied, so the same buffer and its capacity are reused for the next line.
        c.documents.push_back(doc);
        c.doc_names.push_back(std::move(name));
        // In plain format every label is an empty string.
        c.doc_labels.push_back(std::move(label));
    }
    if (skipped != 0) {
        // One summary line after the loop rather than one warning per line.
        std::fprintf(stderr, "Warning: skipped %llu lines with too few columns\n",
                     static_cast<unsigned long long>(skipped));
        std::fflush(stderr);
    }
    // The ceiling depends on kept documents, not on lines read.
    const uint32_t hi = doc_freq_ceiling(opt.max_doc_fraction, c.documents.size());
    const size_t V = c.vocabulary.size();
    std::vector<uint8_t> keep(V);
    bool all = true;
    for (size_t w = 0; w < V; ++w) {
        // With min_doc_freq 2, a word seen in one document is dropped, as is any word above hi.
        keep[w] = opt.min_doc_freq <= c.doc_freqs[w] && c.doc_freqs[w] <= hi;
        all = all && keep[w];
    }
    // The corpus is rewritten only when at least one word goes.
    if (!all) apply_keep_flags(c, keep);
    return c;
}

}  // namespace morvel::corpus
