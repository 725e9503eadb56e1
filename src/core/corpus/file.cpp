/*
 * Writes and reads the binary corpus file. encode_corpus_file checks every size first, then writes
 * a little-endian body. save_corpus_file may append a metadata trailer after that body.
 * decode_corpus_file reads through a bounds-checked Reader, then recomputes each word's
 * frequencies from the documents and rejects a body that disagrees or repeats a word. find_trailer
 * works from the end of the file; with the body_end offset that decoding reports, it can tell a
 * cut-short trailer from no trailer.
 */
#include "corpus/file.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/unicode.h"
#include "corpus/hash.h"

namespace morvel::corpus {

namespace {

// Little-endian: low byte first, as the Reader reads it back.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The 16-bit cast keeps the length exact only because check_string has already limited every
// string to kMaxFileString bytes.
void put_str(std::vector<uint8_t>& out, const std::string& s) {
    put_u16(out, static_cast<uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void check_string(const std::string& s, const char* what, size_t index) {
    if (s.size() > kMaxFileString)
        throw ValueError(fmt::format(
            "cannot save corpus: {} {} is {} bytes long, but a corpus file stores at most {} bytes per string",
            what, index, s.size(), kMaxFileString));
}

void check_count(size_t n, const char* what) {
    if (n > UINT32_MAX)
        throw ValueError(fmt::format("cannot save corpus: {} {} exceed the corpus file's 32-bit counts", n, what));
}

// Bounded reader over the file bytes: every read past the end is the end-of-data error.
struct Reader {
    std::span<const uint8_t> data;
    size_t pos = 0;

    size_t remaining() const { return data.size() - pos; }
    const uint8_t* take(size_t n) {
        // Any shortfall, including a length field pointing past the data, raises IoError and
        // leaves pos unchanged.
        if (n > remaining()) throw IoError("failed to fill whole buffer");
        const uint8_t* p = data.data() + pos;
        pos += n;
        return p;
    }
    uint16_t u16() {
        const uint8_t* p = take(2);
        // Bytes 0x34 0x12 give 0x1234.
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        uint32_t v = 0;
        // Walks from the most significant byte down, so bytes 01 00 00 00 give 1.
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
};

// One length-prefixed string: 2 bytes of length, then that many bytes of UTF-8.
std::string read_str(Reader& r) {
    const uint16_t n = r.u16();
    const char* p = reinterpret_cast<const char*>(r.take(n));
    std::string_view s(p, n);
    // Invalid UTF-8 is rejected here, before the string is built.
    if (auto problem = unicode::utf8_problem(s)) throw IoError(*problem);
    return std::string(s);
}

}  // namespace

std::vector<uint8_t> encode_corpus_file(const Corpus& c) {
    const size_t V = c.vocabulary.size(), D = c.documents.size();
    // Unequal parallel lists come from code, not user data, so this panics; oversized strings and
    // counts below are user-facing ValueErrors.
    if (c.doc_freqs.size() != V || c.word_counts.size() != V || c.doc_names.size() != D || c.doc_labels.size() != D)
        panic("corpus record with mismatched list lengths");
    check_count(V, "words");
    check_count(D, "documents");
    // Every length is checked before a byte is produced.
    size_t total = 12;
    for (size_t w = 0; w < V; ++w) {
        check_string(c.vocabulary[w], "vocabulary word", w);
        // A word entry is a 2-byte length, the bytes, and two 4-byte counts.
        total += 10 + c.vocabulary[w].size();
    }
    for (size_t d = 0; d < D; ++d) {
        check_string(c.doc_names[d], "the name of document", d);
        check_string(c.doc_labels[d], "the label of document", d);
        if (c.documents[d].size() > UINT32_MAX)
            throw ValueError(fmt::format("cannot save corpus: document {} has more than 4294967295 tokens", d));
        // Two 2-byte lengths, a 4-byte token count and 4 bytes per token; a document named "a"
        // with no label and 3 tokens takes 8 + 1 + 0 + 12 = 21 bytes.
        total += 8 + c.doc_names[d].size() + c.doc_labels[d].size() + 4 * c.documents[d].size();
    }
    std::vector<uint8_t> out;
    // The exact size is known, so the buffer grows only once.
    out.reserve(total);
    for (char ch : kCorpusMagic) out.push_back(static_cast<uint8_t>(ch));
    put_u32(out, static_cast<uint32_t>(V));
    put_u32(out, static_cast<uint32_t>(D));
    for (size_t w = 0; w < V; ++w) {
        put_str(out, c.vocabulary[w]);
        put_u32(out, c.doc_freqs[w]);
        put_u32(out, c.word_counts[w]);
    }
    for (size_t d = 0; d < D; ++d) {
        put_str(out, c.doc_names[d]);
        put_str(out, c.doc_labels[d]);
        put_u32(out, static_cast<uint32_t>(c.documents[d].size()));
        for (uint32_t id : c.documents[d]) put_u32(out, id);
    }
    return out;
}

void append_trailer(std::vector<uint8_t>& file, std::span<const uint8_t> pickled) {
    file.insert(file.end(), pickled.begin(), pickled.end());
    // The length follows the pickled bytes and the tag comes last, so find_trailer can locate both
    // from the end without knowing where the body stops.
    put_u64(file, pickled.size());
    for (char ch : kTrailerTag) file.push_back(static_cast<uint8_t>(ch));
}

void save_corpus_file(const std::string& path, const Corpus& c, const std::vector<uint8_t>* pickled) {
    std::vector<uint8_t> bytes = encode_corpus_file(c);
    // A null pickled pointer means the file ends with the body.
    if (pickled) append_trailer(bytes, *pickled);
    fileio::write_file(path, bytes);
}

Corpus decode_corpus_file(std::span<const uint8_t> data, size_t* body_end) {
    Reader r{data};
    // A file shorter than 4 bytes fails here with the end-of-data error.
    const uint8_t* magic = r.take(4);
    const std::string_view got(reinterpret_cast<const char*>(magic), 4);
    if (got != kCorpusMagic) {
        // The found bytes are quoted only when they are valid UTF-8; otherwise "?" is shown.
        std::string shown = unicode::is_valid_utf8(got) ? std::string(got) : std::string("?");
        throw IoError(fmt::format(
            "unrecognised corpus format (got {}, expected {}). Build the corpus again from its texts "
            "(tokenize_many, then Corpus.from_documents) and save it.",
            quote(shown), quote(kCorpusMagic)));
    }
    const uint32_t V = r.u32();
    const uint32_t D = r.u32();
    Corpus c;
    // Stored counts are not trusted for allocation: reserve no more entries than the remaining
    // bytes could hold (a word entry takes at least 10 bytes, a document entry 8).
    c.vocabulary.reserve(std::min<size_t>(V, r.remaining() / 10));
    c.doc_freqs.reserve(std::min<size_t>(V, r.remaining() / 10));
    c.word_counts.reserve(std::min<size_t>(V, r.remaining() / 10));
    for (uint32_t w = 0; w < V; ++w) {
        c.vocabulary.push_back(read_str(r));
        c.doc_freqs.push_back(r.u32());
        c.word_counts.push_back(r.u32());
    }
    // Measured after the word entries are read, so only the bytes left for documents bound the
    // reservation.
    const size_t doc_cap = std::min<size_t>(D, r.remaining() / 8);
    c.documents.reserve(doc_cap);
    c.doc_names.reserve(doc_cap);
    c.doc_labels.reserve(doc_cap);
    for (uint32_t d = 0; d < D; ++d) {
        c.doc_names.push_back(read_str(r));
        c.doc_labels.push_back(read_str(r));
        const uint32_t n = r.u32();
        // Widened before multiplying so a count near UINT32_MAX is not cut down by 32-bit
        // arithmetic; take runs before doc is allocated, so a count the data cannot back fails
        // without the allocation.
        const uint8_t* p = r.take(size_t(n) * 4);
        std::vector<uint32_t> doc(n);
        for (uint32_t k = 0; k < n; ++k)
            doc[k] = uint32_t(p[4 * k]) | uint32_t(p[4 * k + 1]) << 8 | uint32_t(p[4 * k + 2]) << 16 |
                     uint32_t(p[4 * k + 3]) << 24;
        c.documents.push_back(std::move(doc));
    }
    // Recorded before the consistency checks, but written to body_end only when they all pass.
    const size_t end = r.pos;

    // The body must satisfy the corpus invariants before any object holds it: every later reader
    // indexes the vocabulary by these ids.
    std::vector<uint32_t> df(V, 0), cf(V, 0);
    // UINT32_MAX means not yet seen; d < D <= UINT32_MAX, so a document index never equals it.
    std::vector<uint32_t> last_doc(V, UINT32_MAX);
    for (uint32_t d = 0; d < D; ++d) {
        for (uint32_t id : c.documents[d]) {
            if (id >= V)
                throw IoError(fmt::format(
                    "corpus file is damaged: document {} holds word id {}, but the vocabulary has {} words", d, id, V));
            cf[id] += 1;
            // A word seen twice in document 0 and once in document 1 ends with cf 3 and df 2.
            if (last_doc[id] != d) {
                last_doc[id] = d;
                df[id] += 1;
            }
        }
    }
    WordMap<uint32_t> seen;
    seen.reserve(V);
    for (uint32_t w = 0; w < V; ++w) {
        if (c.doc_freqs[w] != df[w])
            throw IoError(fmt::format(
                "corpus file is damaged: word {} has a stored document frequency of {}, but occurs in {} documents", w,
                c.doc_freqs[w], df[w]));
        if (c.word_counts[w] != cf[w])
            throw IoError(fmt::format("corpus file is damaged: word {} has a stored count of {}, but occurs {} times",
                                      w, c.word_counts[w], cf[w]));
        // A repeated word is reported by its text rather than its position.
        if (!seen.emplace(c.vocabulary[w], w).second)
            throw IoError(fmt::format("corpus file is damaged: vocabulary word {} appears more than once",
                                      quote(c.vocabulary[w])));
    }
    if (body_end) *body_end = end;
    return c;
}

Trailer find_trailer(std::span<const uint8_t> data, std::optional<size_t> body_end) {
    Trailer t;
    const size_t size = data.size();
    if (size < 16 || std::memcmp(data.data() + size - 8, kTrailerTag.data(), 8) != 0) {
        // Only a save writes bytes after the body, and it writes a whole trailer: whatever else
        // follows the last document is what remains of one.
        if (body_end && *body_end < size) {
            t.kind = Trailer::Kind::unreadable;
            t.reason = fmt::format("the {} bytes after the last document do not end with a metadata trailer "
                                   "(the file was cut short?)", size - *body_end);
        }
        return t;
    }
    uint64_t m = 0;
    // The 8-byte little-endian length stored just before the tag.
    for (int i = 7; i >= 0; --i) m = (m << 8) | data[size - 16 + static_cast<size_t>(i)];
    // Comparing with size - 16 keeps size - 16 - m from wrapping: a 100-byte file allows m up to
    // 84.
    if (m > size - 16) {
        t.kind = Trailer::Kind::unreadable;
        t.reason = "metadata trailer length exceeds file size";
        return t;
    }
    t.kind = Trailer::Kind::present;
    // The pickled bytes end where the length field begins.
    t.bytes = data.subspan(size - 16 - m, m);
    return t;
}

}  // namespace morvel::corpus
