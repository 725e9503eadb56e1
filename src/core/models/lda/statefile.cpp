#include "models/lda/statefile.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <locale.h>
#include <map>
#include <memory>
#include <optional>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <zlib.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/record.h"
#include "base/unicode.h"
#include "models/gibbs/output.h"

namespace morvel::lda {

namespace {

constexpr std::string_view kHeader = "#doc source pos typeindex type topic\n";
// A document without tokens has no row; this comment line keeps it a document ("#empty doc source").
// Readers that know only rows skip it as a comment, as they always did.
constexpr std::string_view kEmpty = "#empty";
constexpr uInt kMaxChunk = std::numeric_limits<uInt>::max();

// ---- numbers

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional "+", then decimal digits only, no overflow past `max`.
std::optional<uint64_t> parse_uint(std::string_view s, uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// ---- messages

[[noreturn]] void malformed(std::string_view line) {
    throw ValueError("malformed state row: " + quote(line, Escape::unprintable));
}

// ---- priors

// The numbers after the keyword of an "#alpha" or "#beta" line: an optional ":" and then values
// separated by white space. Each must read as a prior the constructor would take (finite and
// > 0); nothing when one does not. `first_only` stops after the first value.
std::optional<std::vector<double>> parse_priors(std::string_view rest, bool first_only) {
    rest = rest.substr(unicode::skip_white(rest));
    if (rest.starts_with(':')) rest.remove_prefix(1);
    std::vector<double> out;
    bool ok = true;
    unicode::split_white(rest, [&](std::string_view piece) {
        const auto v = parse_real(piece);
        ok = v && checks::finite_positive(*v);
        if (ok) out.push_back(*v);
        return ok && !first_only;
    });
    if (!ok) return std::nullopt;
    return out;
}

// ---- parsed rows

struct Row {
    uint64_t pos;
    uint32_t word;
    uint32_t topic;
};

struct DocRows {
    std::string source;  // of the first row read for this doc number
    std::vector<Row> rows;
    // Positions seen, kept only once rows arrive out of order (in order, the last one suffices).
    std::unique_ptr<std::unordered_set<uint64_t>> positions;
    bool declared_empty = false;  // by an "#empty" line: no row may follow for it
};

// The model that the lines of a state file describe, built line by line, so that what it holds
// is the rows (and at most one line of text), never the whole decompressed file.
class StateBuilder {
public:
    explicit StateBuilder(const StateLimits& limits) : limits_(limits) {}

    // One line without its line feed (and without a CR before it). ValueError for a bad line.
    void line(std::string_view line);
    LoadedState finish();

private:
    // An "#empty doc source" line: a document without rows.
    void empty_document(std::string_view line);

    const StateLimits& limits_;
    std::vector<double> alpha_;
    double beta_ = 0.01;
    std::map<uint64_t, DocRows> docs_;
    std::map<uint64_t, DocRows>::iterator last_doc_ = docs_.end();
    // Text per word id; a map keeps a sparse or hostile id range from allocating anything.
    std::unordered_map<uint32_t, std::string> words_;
    uint64_t max_word_ = 0;
    uint64_t max_topic_ = 0;
    uint64_t num_rows_ = 0;
    uint64_t num_empty_ = 0;
};

void StateBuilder::empty_document(std::string_view line) {
    std::string_view f[2];
    size_t nf = 0;
    unicode::split_white(line.substr(kEmpty.size()), [&](std::string_view piece) {
        f[nf++] = piece;
        return nf < 2;
    });
    if (nf < 2) malformed(line);
    const auto doc = parse_uint(f[0], UINT64_MAX);
    if (!doc) malformed(line);
    // A document declared empty twice, or one that also has rows, contradicts itself.
    auto [it, fresh] = docs_.try_emplace(*doc);
    if (!fresh) malformed(line);
    it->second.source = std::string(f[1]);
    it->second.declared_empty = true;
    ++num_empty_;
}

void StateBuilder::line(std::string_view line) {
    if (line.starts_with("#alpha")) {
        auto values = parse_priors(line.substr(6), false);
        if (!values) malformed(line);
        alpha_ = std::move(*values);
        return;
    }
    if (line.starts_with("#beta")) {
        auto values = parse_priors(line.substr(5), true);
        if (!values || values->empty()) malformed(line);
        beta_ = values->front();
        return;
    }
    if (line.starts_with(kEmpty) &&
        (line.size() == kEmpty.size() || unicode::skip_white(line, kEmpty.size()) > kEmpty.size())) {
        empty_document(line);
        return;
    }
    if (line.starts_with("#")) return;
    const std::string_view trimmed = unicode::trim_white(line);
    if (trimmed.empty()) return;
    std::string_view f[6];
    size_t nf = 0;
    unicode::split_white(trimmed, [&](std::string_view piece) {
        f[nf++] = piece;
        return nf < 6;
    });
    if (nf < 6) malformed(line);
    const auto doc = parse_uint(f[0], UINT64_MAX);
    if (!doc) malformed(line);
    const auto pos = parse_uint(f[2], UINT64_MAX);
    if (!pos) malformed(line);
    // Word ids are 32-bit; a larger typeindex cannot name a word.
    const auto word = parse_uint(f[3], UINT32_MAX);
    if (!word) malformed(line);
    const auto topic = parse_uint(f[5], UINT32_MAX);
    if (!topic) malformed(line);

    // One word per type index: a second text for an id would silently rename the word.
    const auto [w, fresh_word] = words_.try_emplace(static_cast<uint32_t>(*word), f[4]);
    if (!fresh_word && w->second != f[4]) malformed(line);
    if (last_doc_ == docs_.end() || last_doc_->first != *doc) {
        auto [it, fresh] = docs_.try_emplace(*doc);
        if (fresh) it->second.source = std::string(f[1]);
        last_doc_ = it;
    }
    // One token per (document, position): a repeated position would make the order ambiguous.
    DocRows& d = last_doc_->second;
    if (d.declared_empty) malformed(line);
    const bool in_order = !d.positions && (d.rows.empty() || *pos > d.rows.back().pos);
    if (!in_order) {
        if (!d.positions) {
            d.positions = std::make_unique<std::unordered_set<uint64_t>>();
            d.positions->reserve(d.rows.size() + 1);
            for (const Row& r : d.rows) d.positions->insert(r.pos);
        }
        if (!d.positions->insert(*pos).second) malformed(line);
    }
    d.rows.push_back({*pos, static_cast<uint32_t>(*word), static_cast<uint32_t>(*topic)});
    max_word_ = std::max(max_word_, *word);
    max_topic_ = std::max(max_topic_, *topic);
    ++num_rows_;
}

LoadedState StateBuilder::finish() {
    if (num_rows_ == 0) throw ValueError("state file contains no token rows");
    const bool have_alpha = !alpha_.empty();
    const uint64_t K = have_alpha ? alpha_.size() : max_topic_ + 1;
    const uint64_t V = max_word_ + 1;
    const uint64_t D = docs_.size();
    {
        // What the rows justify: every row may bring dense_bytes_per_row of vocabulary and
        // topic-word / document-topic entries (the topic-word rows exist twice while phi is
        // built), above a floor that any small model fits in.
        using u128 = unsigned __int128;
        const u128 dense = u128{V} * (sizeof(std::string) + sizeof(gibbs::PackedList) + 2 * sizeof(uint64_t)) +
                           u128{K} * V * 2 * sizeof(double) + u128{D} * K * sizeof(double) + u128{K} * 16;
        const u128 budget =
            std::max<u128>(limits_.dense_floor_bytes, u128{limits_.dense_bytes_per_row} * (num_rows_ + num_empty_));
        if (K > (uint64_t{1} << 31) || dense > budget)
            throw ValueError(fmt::format(
                "state file too large to load: {} topics over {} words and {} documents need more memory than {} "
                "token rows can justify",
                K, V, D, num_rows_));
    }

    corpus::Corpus c;
    c.vocabulary.resize(V);
    for (auto& [w, s] : words_) c.vocabulary[w] = std::move(s);
    words_ = {};
    c.documents.reserve(D);
    c.doc_names.reserve(D);
    std::vector<std::vector<uint32_t>> topics;
    topics.reserve(D);
    std::vector<uint64_t> word_counts(V, 0), doc_freqs(V, 0);
    std::vector<uint64_t> seen(V, UINT64_MAX);  // last document that counted each word
    for (auto& [number, d] : docs_) {
        // Positions are distinct, so the order is fully determined.
        std::sort(d.rows.begin(), d.rows.end(), [](const Row& a, const Row& b) { return a.pos < b.pos; });
        std::vector<uint32_t> ids, ks;
        ids.reserve(d.rows.size());
        ks.reserve(d.rows.size());
        const uint64_t j = c.documents.size();
        for (const Row& r : d.rows) {
            ids.push_back(r.word);
            ks.push_back(r.topic);
            ++word_counts[r.word];
            if (seen[r.word] != j) {
                seen[r.word] = j;
                ++doc_freqs[r.word];
            }
        }
        d.rows = {};
        d.positions.reset();
        c.documents.push_back(std::move(ids));
        topics.push_back(std::move(ks));
        c.doc_names.push_back(d.source.empty() || d.source == "NA" ? fmt::format("doc_{}", number)
                                                                   : std::move(d.source));
    }
    docs_.clear();
    seen = {};
    c.doc_labels.assign(D, std::string());

    double alpha_sum = static_cast<double>(K);
    if (have_alpha) {
        alpha_sum = 0.0;
        for (double a : alpha_) alpha_sum += a;
    }
    gibbs::TopicModel m(K, V, alpha_sum, beta_);
    if (auto err = m.initialize_from_assignments(c.documents, std::move(topics))) throw ValueError(*err);
    if (have_alpha) {
        m.alpha = alpha_;
        m.alpha_sum = alpha_sum;
    }
    // The packed-count check above bounds every word's total, so the corpus's 32-bit counts hold.
    c.word_counts.resize(V);
    c.doc_freqs.resize(V);
    for (uint64_t w = 0; w < V; ++w) {
        c.word_counts[w] = static_cast<uint32_t>(word_counts[w]);
        c.doc_freqs[w] = static_cast<uint32_t>(doc_freqs[w]);
    }

    arrays::Arr2 phi{K, V, {}};
    phi.data.reserve(K * V);
    for (auto& row : m.topic_word()) phi.data.insert(phi.data.end(), row.begin(), row.end());
    arrays::Arr2 theta{D, K, std::vector<double>(D * K, 0.0)};
    gibbs::accumulate_theta(m, theta.data);

    LoadedState out;
    out.settings.num_topics = K;
    out.settings.alpha_sum = m.alpha_sum;
    out.settings.beta = beta_;
    out.fit.topic_names.reserve(K);
    for (uint64_t k = 0; k < K; ++k) out.fit.topic_names.push_back(fmt::format("topic_{}", k));
    out.fit.model = std::move(m);
    out.fit.corpus = std::move(c);
    out.fit.phi = std::move(phi);
    out.fit.theta = std::move(theta);
    out.fit.fitted = true;
    return out;
}

// Cuts text that arrives in pieces into lines: LF ends a line and a CR just before it is dropped;
// a last line without LF keeps a final CR. A line longer than `max` is reported once, through
// on_long(), and skipped instead of buffered.
class LineSplitter {
public:
    explicit LineSplitter(uint64_t max) : max_(max) {}

    template <class OnLine, class OnLong>
    void feed(std::string_view chunk, OnLine&& on_line, OnLong&& on_long) {
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!skipping_) {
                if (carry_.size() + piece.size() > max_) {
                    skipping_ = true;
                    carry_.clear();
                    carry_.shrink_to_fit();
                    on_long();
                } else if (nl != std::string_view::npos && carry_.empty()) {
                    emit(piece, true, on_line);  // the common case: no copy
                } else {
                    carry_.append(piece);
                    if (nl != std::string_view::npos) {
                        emit(carry_, true, on_line);
                        carry_.clear();
                    }
                }
            }
            if (nl == std::string_view::npos) return;
            skipping_ = false;
            chunk.remove_prefix(nl + 1);
        }
    }

    template <class OnLine>
    void end(OnLine&& on_line) {
        if (!skipping_ && !carry_.empty()) emit(carry_, false, on_line);
        carry_.clear();
    }

private:
    uint64_t max_;
    std::string carry_;
    bool skipping_ = false;

    template <class OnLine>
    static void emit(std::string_view line, bool had_lf, OnLine& on_line) {
        if (had_lf && line.ends_with('\r')) line.remove_suffix(1);
        on_line(line);
    }
};

std::string long_line_message(uint64_t max) {
    return fmt::format("state file has a line longer than {} bytes", max);
}

// ---- gzip members

struct Inflater {
    z_stream zs{};
    Inflater() {
        if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&zs); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Parses one member header at data[p...]; returns the position of the deflate data.
size_t gzip_header(std::span<const uint8_t> data, size_t p) {
    const size_t n = data.size();
    auto header_error = [] { return IoError("invalid gzip header"); };
    const size_t start = p;
    if (n - p < 10 || data[p] != 0x1f || data[p + 1] != 0x8b || data[p + 2] != 8 || (data[p + 3] & 0xE0) != 0)
        throw header_error();
    const uint8_t flags = data[p + 3];
    p += 10;
    if (flags & 4) {  // extra field
        if (n - p < 2) throw header_error();
        const size_t len = size_t{data[p]} | size_t{data[p + 1]} << 8;
        p += 2;
        if (n - p < len) throw header_error();
        p += len;
    }
    for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {  // file name, comment: zero-terminated
        if (!(flags & bit)) continue;
        while (p < n && data[p] != 0) ++p;
        if (p == n) throw header_error();
        ++p;
    }
    if (flags & 2) {  // header checksum
        if (n - p < 2) throw header_error();
        const uint32_t want = uint32_t{data[p]} | uint32_t{data[p + 1]} << 8;
        if ((crc32_z(0, data.data() + start, p - start) & 0xFFFF) != want) throw header_error();
        p += 2;
    }
    return p;
}

// Inflates every gzip member of `data` in turn (a member ends with its CRC-32 and size, checked
// here); bytes after the last member that do not start another member are ignored. Calls
// on_chunk(text) with the decompressed text piece by piece, never holding more than one buffer.
// IoError with the decoder's text on any failure, and when the text would exceed `max_bytes`.
template <class OnChunk>
void gzip_inflate(std::span<const uint8_t> data, uint64_t max_bytes, OnChunk&& on_chunk) {
    const size_t n = data.size();
    std::vector<char> buf(size_t{1} << 16);
    uint64_t total = 0;
    size_t p = 0;
    do {
        p = gzip_header(data, p);
        Inflater inf;
        z_stream& zs = inf.zs;
        uLong crc = crc32_z(0, nullptr, 0);
        uint64_t member_size = 0;
        size_t in_off = p;
        for (;;) {
            if (zs.avail_in == 0 && in_off < n) {
                const size_t now = std::min<size_t>(n - in_off, kMaxChunk);
                zs.next_in = const_cast<Bytef*>(data.data() + in_off);
                zs.avail_in = static_cast<uInt>(now);
                in_off += now;
            }
            zs.next_out = reinterpret_cast<Bytef*>(buf.data());
            zs.avail_out = static_cast<uInt>(buf.size());
            const int r = inflate(&zs, Z_NO_FLUSH);
            const size_t got = buf.size() - zs.avail_out;
            total += got;
            if (total > max_bytes)
                throw IoError(fmt::format("decompressed state file exceeds the limit of {} bytes", max_bytes));
            if (got > 0) {
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), got);
                member_size += got;
                on_chunk(std::string_view(buf.data(), got));
            }
            if (r == Z_STREAM_END) break;
            if (r == Z_DATA_ERROR || r == Z_NEED_DICT) throw IoError("corrupt deflate stream");
            if (r == Z_MEM_ERROR) throw std::bad_alloc();
            if (r == Z_BUF_ERROR && zs.avail_in == 0 && in_off == n) throw IoError("unexpected end of file");
            if (r != Z_OK && r != Z_BUF_ERROR) throw IoError("corrupt deflate stream");
        }
        const size_t trailer = in_off - zs.avail_in;
        if (n - trailer < 8) throw IoError("unexpected end of file");
        if (le32(data.data() + trailer) != static_cast<uint32_t>(crc))
            throw IoError("corrupt gzip stream does not have a matching checksum");
        if (le32(data.data() + trailer + 4) != static_cast<uint32_t>(member_size))
            throw IoError("corrupt gzip stream does not have a matching size");
        p = trailer + 8;
    } while (n - p >= 2 && data[p] == 0x1f && data[p + 1] == 0x8b);
}

}  // namespace

std::string state_text(const LdaFit& fit) {
    MORVEL_ASSERT(fit.model && fit.corpus, "token state of an LDA without its count state");
    const gibbs::TopicModel& m = *fit.model;
    const corpus::Corpus& c = *fit.corpus;
    const size_t D = c.documents.size();
    MORVEL_ASSERT(m.doc_topics.size() == D, "count state and corpus disagree on the documents");

    // Refuse fields the row format cannot carry before building anything.
    std::vector<uint8_t> word_ok(c.vocabulary.size(), 0);
    uint64_t tokens = 0;
    for (size_t j = 0; j < D; ++j) {
        const auto& doc = c.documents[j];
        MORVEL_ASSERT(m.doc_topics[j].size() == doc.size(), "count state and corpus disagree on a document");
        // Empty documents write their name too (on their "#empty" line).
        if (j < c.doc_names.size() && unicode::has_white(c.doc_names[j]))
            throw ValueError(fmt::format(
                "cannot write the token state: the name of document {} ({}) contains white space", j,
                quote(c.doc_names[j])));
        if (doc.empty()) continue;
        tokens += doc.size();
        for (uint32_t w : doc) {
            if (at_checked(word_ok, w)) continue;
            const std::string& s = c.vocabulary[w];
            if (s.empty() || unicode::has_white(s))
                throw ValueError(fmt::format(
                    "cannot write the token state: word id {} ({}) is empty or contains white space", w, quote(s)));
            word_ok[w] = 1;
        }
    }

    std::string out;
    out.reserve(static_cast<size_t>(tokens) * 24 + 64 + m.alpha.size() * 8);
    out += kHeader;
    out += "#alpha : ";
    for (size_t k = 0; k < m.alpha.size(); ++k) {
        if (k > 0) out += ' ';
        out += fmt_real(m.alpha[k]);
    }
    out += '\n';
    out += "#beta : ";
    out += fmt_real(m.beta);
    out += '\n';
    auto it = std::back_inserter(out);
    for (size_t j = 0; j < D; ++j) {
        const auto& doc = c.documents[j];
        const std::string_view name =
            j < c.doc_names.size() && !c.doc_names[j].empty() ? std::string_view(c.doc_names[j]) : "NA";
        if (doc.empty()) fmt::format_to(it, "{} {} {}\n", kEmpty, j, name);
        for (size_t k = 0; k < doc.size(); ++k)
            fmt::format_to(it, "{} {} {} {} {} {}\n", j, name, k, doc[k], c.vocabulary[doc[k]], m.doc_topics[j][k]);
    }
    return out;
}

std::vector<uint8_t> gzip_encode(std::string_view text) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};
    gz_header head{};  // no name, comment or extra field; mtime 0
    head.os = 255;
    if (deflateSetHeader(&zs, &head) != Z_OK) panic("gzip header rejected by the encoder");
    std::vector<uint8_t> out;
    out.reserve(deflateBound(&zs, text.size()));
    uint8_t buf[1 << 16];
    size_t off = 0;
    int flush = Z_NO_FLUSH;
    do {
        const size_t now = std::min<size_t>(text.size() - off, kMaxChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + off));
        zs.avail_in = static_cast<uInt>(now);
        off += now;
        flush = off == text.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            if (deflate(&zs, flush) == Z_STREAM_ERROR) panic("gzip encoder state broken");
            out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    return out;
}

std::string gzip_decode(std::span<const uint8_t> data, uint64_t max_bytes) {
    std::string out;
    gzip_inflate(data, max_bytes, [&](std::string_view chunk) { out.append(chunk); });
    return out;
}

LoadedState parse_state(std::span<const uint8_t> bytes, const StateLimits& limits) {
    StateBuilder builder(limits);
    LineSplitter lines(limits.max_line_bytes);
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        // Decoded piece by piece. A damaged stream outranks text that is not UTF-8, which outranks
        // a bad line, wherever each occurs: after the first bad line the rest is only checked.
        bool bad_utf8 = false;
        std::optional<ValueError> bad_line;
        auto on_line = [&](std::string_view line) {
            if (bad_utf8) return;
            if (!unicode::is_valid_utf8(line)) {
                bad_utf8 = true;
                return;
            }
            if (bad_line) return;
            try {
                builder.line(line);
            } catch (const ValueError& e) {
                bad_line = e;
            }
        };
        auto on_long = [&] {
            if (!bad_line) bad_line = ValueError(long_line_message(limits.max_line_bytes));
        };
        gzip_inflate(bytes, limits.max_text_bytes,
                     [&](std::string_view chunk) { lines.feed(chunk, on_line, on_long); });
        lines.end(on_line);
        if (bad_utf8) throw IoError("stream did not contain valid UTF-8");
        if (bad_line) throw *bad_line;
        return builder.finish();
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto problem = unicode::utf8_problem(text)) throw ValueError(*problem);
    auto on_line = [&](std::string_view line) { builder.line(line); };
    lines.feed(text, on_line, [&] { throw ValueError(long_line_message(limits.max_line_bytes)); });
    lines.end(on_line);
    return builder.finish();
}

void save_state(const LdaFit& fit, const std::string& path) {
    const std::vector<uint8_t> gz = gzip_encode(state_text(fit));
    fileio::write_file(path, gz);
}

LoadedState load_state(const std::string& path, const StateLimits& limits) {
    return parse_state(fileio::read_file(path), limits);
}

}  // namespace morvel::lda
