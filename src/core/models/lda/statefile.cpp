#include "models/lda/statefile.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <locale.h>
#include <map>
#include <new>
#include <unordered_map>

#include <zlib.h>

#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/record.h"
#include "base/unicode.h"
#include "models/gibbs/output.h"

namespace morvel::lda {

namespace {

constexpr std::string_view kHeader = "#doc source pos typeindex type topic\n";
constexpr uInt kMaxChunk = std::numeric_limits<uInt>::max();

// ---- numbers

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal notation with optional sign, fraction and exponent, or inf / infinity / nan in any
// case (optionally signed). Out-of-range values round to infinity or zero.
std::optional<double> parse_real(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const std::string_view body = s.substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    size_t j = 0, digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    // The syntax is settled above; strtod in the C locale does the correctly rounded conversion.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(s.substr(neg || s[0] != '+' ? 0 : 1));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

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

// ---- parsed rows

struct Row {
    uint64_t pos;
    uint32_t word;
    uint32_t topic;
};

struct DocRows {
    std::string_view source;  // of the first row read for this doc number
    std::vector<Row> rows;
};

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

LoadedState build_state(std::string_view text, const StateLimits& limits) {
    std::vector<double> alpha;
    bool have_alpha = false;
    double beta = 0.01;
    std::map<uint64_t, DocRows> docs;
    // Last text per word id; a map keeps a sparse or hostile id range from allocating anything.
    std::unordered_map<uint32_t, std::string_view> words;
    uint64_t max_word = 0;
    uint64_t max_topic = 0;
    uint64_t num_rows = 0;
    auto last_doc = docs.end();

    auto take_line = [&](std::string_view line) {
        if (line.starts_with("#alpha")) {
            alpha.clear();
            have_alpha = false;
            unicode::split_white(line.substr(6), [&](std::string_view piece) {
                if (auto v = parse_real(piece)) alpha.push_back(*v);
                return true;
            });
            have_alpha = !alpha.empty();
            return;
        }
        if (line.starts_with("#beta")) {
            unicode::split_white(line.substr(5), [&](std::string_view piece) {
                if (auto v = parse_real(piece)) {
                    beta = *v;
                    return false;
                }
                return true;
            });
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
        words[static_cast<uint32_t>(*word)] = f[4];
        max_word = std::max(max_word, *word);
        max_topic = std::max(max_topic, *topic);
        if (last_doc == docs.end() || last_doc->first != *doc) {
            auto [it, fresh] = docs.try_emplace(*doc);
            if (fresh) it->second.source = f[1];
            last_doc = it;
        }
        last_doc->second.rows.push_back({*pos, static_cast<uint32_t>(*word), static_cast<uint32_t>(*topic)});
        ++num_rows;
    };

    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        take_line(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (num_rows == 0) throw ValueError("state file contains no token rows");

    const uint64_t K = have_alpha ? alpha.size() : max_topic + 1;
    const uint64_t V = max_word + 1;
    const uint64_t D = docs.size();
    {
        using u128 = unsigned __int128;
        const u128 dense = u128{V} * (sizeof(std::string) + sizeof(gibbs::PackedList) + 2 * sizeof(uint32_t)) +
                           u128{K} * V * sizeof(double) + u128{D} * K * sizeof(double) + u128{K} * 16;
        const u128 budget =
            std::max<u128>(limits.dense_floor_bytes, u128{limits.dense_bytes_per_text_byte} * text.size());
        if (K > (uint64_t{1} << 31) || dense > budget)
            throw ValueError(fmt::format(
                "state file too large to load: {} topics over {} words and {} documents need more memory than {} "
                "bytes of state text can justify",
                K, V, D, text.size()));
    }

    corpus::Corpus c;
    c.vocabulary.resize(V);
    for (const auto& [w, s] : words) c.vocabulary[w] = std::string(s);
    words = {};
    c.documents.reserve(D);
    c.doc_names.reserve(D);
    std::vector<std::vector<uint32_t>> topics;
    topics.reserve(D);
    std::vector<uint64_t> word_counts(V, 0), doc_freqs(V, 0);
    std::vector<uint64_t> seen(V, UINT64_MAX);  // last document that counted each word
    for (auto& [number, d] : docs) {
        std::stable_sort(d.rows.begin(), d.rows.end(), [](const Row& a, const Row& b) { return a.pos < b.pos; });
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
        c.documents.push_back(std::move(ids));
        topics.push_back(std::move(ks));
        c.doc_names.push_back(d.source.empty() || d.source == "NA" ? fmt::format("doc_{}", number)
                                                                   : std::string(d.source));
    }
    docs.clear();
    seen = {};
    c.doc_labels.assign(D, std::string());

    double alpha_sum = static_cast<double>(K);
    if (have_alpha) {
        alpha_sum = 0.0;
        for (double a : alpha) alpha_sum += a;
    }
    gibbs::TopicModel m(K, V, alpha_sum, beta);
    if (auto err = m.initialize_from_assignments(c.documents, std::move(topics))) throw ValueError(*err);
    if (have_alpha) {
        m.alpha = alpha;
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
    out.settings.beta = beta;
    out.fit.topic_names.reserve(K);
    for (uint64_t k = 0; k < K; ++k) out.fit.topic_names.push_back(fmt::format("topic_{}", k));
    out.fit.model = std::move(m);
    out.fit.corpus = std::move(c);
    out.fit.phi = std::move(phi);
    out.fit.theta = std::move(theta);
    out.fit.fitted = true;
    return out;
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
        if (doc.empty()) continue;
        tokens += doc.size();
        if (j < c.doc_names.size() && unicode::has_white(c.doc_names[j]))
            throw ValueError(fmt::format(
                "cannot write the token state: the name of document {} ({}) contains white space", j,
                quote(c.doc_names[j])));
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
    const size_t n = data.size();
    size_t p = 10;
    auto header_error = [] { return IoError("invalid gzip header"); };
    if (n < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xE0) != 0) throw header_error();
    const uint8_t flags = data[3];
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
        if ((crc32_z(0, data.data(), p) & 0xFFFF) != want) throw header_error();
        p += 2;
    }

    Inflater inf;
    z_stream& zs = inf.zs;
    std::string out;
    size_t produced = 0;
    size_t in_off = p;
    const uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;  // one byte over shows the excess
    for (;;) {
        if (zs.avail_in == 0 && in_off < n) {
            const size_t now = std::min<size_t>(n - in_off, kMaxChunk);
            zs.next_in = const_cast<Bytef*>(data.data() + in_off);
            zs.avail_in = static_cast<uInt>(now);
            in_off += now;
        }
        if (produced == out.size()) {
            const uint64_t grow = std::min<uint64_t>(cap, std::max<uint64_t>(out.size() * 2, uint64_t{1} << 16));
            if (grow == out.size())
                throw IoError(fmt::format("decompressed state file exceeds the limit of {} bytes", max_bytes));
            out.resize(grow);
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, kMaxChunk));
        const uInt before = zs.avail_out;
        const int r = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (produced > max_bytes)
            throw IoError(fmt::format("decompressed state file exceeds the limit of {} bytes", max_bytes));
        if (r == Z_STREAM_END) break;
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) throw IoError("corrupt deflate stream");
        if (r == Z_MEM_ERROR) throw std::bad_alloc();
        if (r == Z_BUF_ERROR && zs.avail_in == 0 && in_off == n) throw IoError("unexpected end of file");
        if (r != Z_OK && r != Z_BUF_ERROR) throw IoError("corrupt deflate stream");
    }
    out.resize(produced);
    const size_t trailer = in_off - zs.avail_in;
    if (n - trailer < 8) throw IoError("unexpected end of file");
    if (le32(data.data() + trailer) != static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size())))
        throw IoError("corrupt gzip stream does not have a matching checksum");
    if (le32(data.data() + trailer + 4) != static_cast<uint32_t>(out.size()))
        throw IoError("corrupt gzip stream does not have a matching size");
    return out;
}

LoadedState parse_state(std::span<const uint8_t> bytes, const StateLimits& limits) {
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        const std::string text = gzip_decode(bytes, limits.max_text_bytes);
        if (!unicode::is_valid_utf8(text)) throw IoError("stream did not contain valid UTF-8");
        return build_state(text, limits);
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto problem = unicode::utf8_problem(text)) throw ValueError(*problem);
    return build_state(text, limits);
}

void save_state(const LdaFit& fit, const std::string& path) {
    const std::vector<uint8_t> gz = gzip_encode(state_text(fit));
    fileio::write_file_atomic(path, gz);
}

LoadedState load_state(const std::string& path, const StateLimits& limits) {
    return parse_state(fileio::read_file(path), limits);
}

}  // namespace morvel::lda
