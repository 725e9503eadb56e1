// Record codec, save container, corpus record form and load-time validation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "base/arrays.h"
#include "base/error.h"
#include "base/record.h"
#include "base/save.h"
#include "corpus/corpus.h"
#include "error_text.h"

using namespace morvel;
using Bytes = std::vector<uint8_t>;

namespace {

// The codec stores Mode as a 4-byte index; record_variant_count sets the bound of 3 that decoding
// checks.
enum class Mode : uint8_t { Plain, Fancy, Other };
constexpr uint32_t record_variant_count(Mode) { return 3; }

struct Inner {
    uint32_t id = 0;
    std::string name;
    // The codec encodes and decodes the fields in the order f is called on them.
    template <class F>
    void fields(F&& f) {
        f(id);
        f(name);
    }
    bool operator==(const Inner&) const = default;
};

// Every kind of the codec once.
struct AllKinds {
    bool flag = false;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    size_t size = 0;
    float f32 = 0;
    double f64 = 0;
    std::string text;
    std::vector<std::vector<uint32_t>> nested;
    std::vector<bool> bits;
    std::optional<double> maybe;
    std::optional<Inner> maybe_inner;
    std::array<int32_t, 3> triple{};
    std::pair<uint64_t, double> pair{};
    std::tuple<bool, std::string, float> tuple{};
    std::variant<std::monostate, Inner, double> choice;
    Mode mode = Mode::Plain;
    std::vector<Inner> inners;

    // The order of these calls is the byte order of the record, so reordering them changes the
    // format.
    template <class F>
    void fields(F&& f) {
        f(flag), f(u8), f(i8), f(u32), f(i32), f(u64), f(i64), f(size), f(f32), f(f64), f(text);
        f(nested), f(bits), f(maybe), f(maybe_inner), f(triple), f(pair), f(tuple), f(choice), f(mode);
        f(inners);
    }
    bool operator==(const AllKinds&) const = default;
};

AllKinds sample() {
    // Every field gets a value other than its default, so a field that is skipped or swapped
    // breaks the equality check.
    AllKinds a;
    a.flag = true;
    a.u8 = 250;
    a.i8 = -2;
    a.u32 = 0xDEADBEEF;
    a.i32 = -7;
    a.u64 = 1ULL << 40;
    a.i64 = -3;
    a.size = 12345;
    a.f32 = 1.5f;
    a.f64 = -0.25;
    // Non-ASCII text that is still valid UTF-8, since encoding refuses invalid UTF-8.
    a.text = "caf\xc3\xa9";
    a.nested = {{1, 2}, {}, {3}};
    a.bits = {true, false, true};
    a.maybe = 2.0;
    a.maybe_inner = Inner{9, "nine"};
    a.triple = {-1, 0, 1};
    a.pair = {7, 0.5};
    a.tuple = {true, "t", -1.0f};
    a.choice = Inner{4, "four"};
    a.mode = Mode::Other;
    a.inners = {Inner{1, "a"}, Inner{2, ""}};
    return a;
}

// Smallest consistent corpus: one word, one document holding it, one name and one label, and
// per-word arrays of length 1.
corpus::Corpus small_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a"};
    c.documents = {{0}};
    c.doc_names = {"doc_0"};
    c.doc_labels = {""};
    c.doc_freqs = {1};
    c.word_counts = {1};
    return c;
}

// Eight little-endian bytes, so le64(0x0102) gives {2, 1, 0, 0, 0, 0, 0, 0}.
Bytes le64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A string is encoded as its 8-byte length followed by its raw bytes.
Bytes str_bytes(std::string_view s) { return cat({le64(s.size()), Bytes(s.begin(), s.end())}); }

// Returns the DecodeError text, or "<decoded>" when decoding succeeds; any other exception
// propagates.
template <class T>
std::string decode_error(const Bytes& b) {
    try {
        record::decode<T>(b);
    } catch (const record::DecodeError& e) {
        return e.what();
    }
    return "<decoded>";
}

void expect_corpus_eq(const corpus::Corpus& a, const corpus::Corpus& b) {
    EXPECT_EQ(a.vocabulary, b.vocabulary);
    EXPECT_EQ(a.documents, b.documents);
    EXPECT_EQ(a.doc_names, b.doc_names);
    EXPECT_EQ(a.doc_labels, b.doc_labels);
    EXPECT_EQ(a.doc_freqs, b.doc_freqs);
    EXPECT_EQ(a.word_counts, b.word_counts);
}

}  // namespace

// ---- record codec

TEST(Record, RoundTripOfEveryKindAndExactSize) {
    const AllKinds a = sample();
    const Bytes b = record::encode(a);
    // encoded_size must predict the exact byte count without encoding.
    EXPECT_EQ(b.size(), record::encoded_size(a));
    size_t used = 0;
    // used equal to the size means decoding consumed every byte.
    EXPECT_EQ(record::decode<AllKinds>(b, &used), a);
    EXPECT_EQ(used, b.size());
    // Other alternatives of the variant.
    for (auto choice : {decltype(a.choice){}, decltype(a.choice){3.5}}) {
        AllKinds x = a;
        x.choice = choice;
        EXPECT_EQ(record::decode<AllKinds>(record::encode(x)), x);
    }
}

TEST(Record, ScalarLayouts) {
    // Two's complement, little-endian.
    EXPECT_EQ(record::encode(int32_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(record::encode(uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    // size_t takes the same 8 bytes as uint64_t.
    EXPECT_EQ(record::encode(size_t{1}), le64(1));
    EXPECT_EQ(record::encode(int8_t{-1}), Bytes{0xFF});
    EXPECT_EQ(record::encode(true), Bytes{1});
    // A double is stored as its IEEE bit pattern in little-endian order.
    EXPECT_EQ(record::encode(1.0), le64(0x3FF0000000000000));
    EXPECT_EQ(record::encode(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(record::encode(std::string("ab")), str_bytes("ab"));
    // An optional is a presence byte, 0 or 1, followed by the value when present.
    EXPECT_EQ(record::encode(std::optional<uint8_t>{}), Bytes{0});
    EXPECT_EQ(record::encode(std::optional<uint8_t>{5}), (Bytes{1, 5}));
    // Fixed-size arrays carry no length prefix.
    EXPECT_EQ(record::encode(std::array<uint8_t, 2>{3, 4}), (Bytes{3, 4}));
    EXPECT_EQ(record::encode(std::pair<uint64_t, double>{2, 0.0}), cat({le64(2), le64(0)}));
    // A variant is its 4-byte index followed by the chosen alternative.
    EXPECT_EQ(record::encode(std::variant<uint8_t, uint64_t>{uint64_t{9}}), cat({{1, 0, 0, 0}, le64(9)}));
    EXPECT_EQ(record::encode(Mode::Fancy), (Bytes{1, 0, 0, 0}));
    // Each level of nesting has its own 8-byte count.
    EXPECT_EQ(record::encode(std::vector<std::vector<uint32_t>>{{7}}), cat({le64(1), le64(1), {7, 0, 0, 0}}));
    // An empty block sequence has no storage; the sanitizer builds flag a copy through its null pointer.
    EXPECT_EQ(record::encode(std::vector<double>{}), le64(0));
    EXPECT_TRUE(record::decode<std::vector<double>>(le64(0)).empty());
}

TEST(Record, FloatBitPatternsSurvive) {
    // Every pattern must come back bit for bit through vectors, scalars and a 3-D array, so the
    // codec has to copy raw bits rather than convert values.
    const uint64_t payloads64[] = {0x7FF8000000000001, 0xFFF0000000000ABC, 0x7FF4000000000000,
                                   0x8000000000000000, 0x7FF0000000000000, 0x0000000000000001};
    const uint32_t payloads32[] = {0x7FC00001, 0xFF800123, 0x7FA00000, 0x80000000, 0x00000001};
    std::vector<double> d;
    std::vector<float> f;
    for (uint64_t p : payloads64) d.push_back(std::bit_cast<double>(p));
    for (uint32_t p : payloads32) f.push_back(std::bit_cast<float>(p));
    using T = std::tuple<std::vector<double>, std::vector<float>, double, float, arrays::Arr3f32>;
    // A 1 x 1 x n array over the same floats, so array storage is checked as well.
    T t{d, f, d[0], f[0], arrays::Arr3f32{1, 1, f.size(), f}};
    const T back = record::decode<T>(record::encode(t));
    for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(std::bit_cast<uint64_t>(std::get<0>(back)[i]), payloads64[i]);
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(std::get<1>(back)[i]), payloads32[i]);
        EXPECT_EQ(std::bit_cast<uint32_t>(std::get<4>(back).data[i]), payloads32[i]);
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<2>(back)), payloads64[0]);
    EXPECT_EQ(std::bit_cast<uint32_t>(std::get<3>(back)), payloads32[0]);
}

TEST(Record, DecoderErrorTexts) {
    using OptU8 = std::optional<uint8_t>;
    using Var2 = std::variant<uint8_t, double>;
    const std::string eof = "io error: unexpected end of file";
    // Only the bytes 0 and 1 are accepted as a bool.
    EXPECT_EQ(decode_error<bool>({2}), "invalid byte for a bool, expected 0 or 1, found 2");
    EXPECT_EQ(decode_error<bool>({}), eof);
    // An optional's presence byte is reported like an enum tag when it is neither 0 nor 1.
    EXPECT_EQ(decode_error<OptU8>({2}), "tag for enum is not valid, found 2");
    EXPECT_EQ(decode_error<OptU8>({1}), eof);
    // An index out of range reports both the value and the bound; Mode's bound is the 3 from
    // record_variant_count.
    EXPECT_EQ(decode_error<Var2>({2, 0, 0, 0}), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(decode_error<Mode>({0xFF, 0xFF, 0xFF, 0xFF}),
              "invalid value: integer `4294967295`, expected variant index 0 <= i < 3");
    // Three bytes cannot hold the 4-byte variant index.
    EXPECT_EQ(decode_error<Var2>({0, 0, 0}), eof);
    EXPECT_EQ(decode_error<uint64_t>({1, 2, 3, 4, 5, 6, 7}), eof);
    // A string's length is checked against the bytes left before anything is read, and the message
    // gives both counts.
    EXPECT_EQ(decode_error<std::string>(cat({le64(3), {'a', 'b'}})),
              "io error: a string of 3 bytes runs past the end of the data (2 bytes left)");
    // The largest possible length still gives the string error rather than an allocation.
    EXPECT_EQ(decode_error<std::string>(le64(~0ULL)),
              "io error: a string of 18446744073709551615 bytes runs past the end of the data (0 bytes left)");
    // Each element byte of a bool vector is checked on its own.
    EXPECT_EQ(decode_error<std::vector<bool>>(cat({le64(2), {1, 3}})),
              "invalid byte for a bool, expected 0 or 1, found 3");
}

TEST(Record, InvalidUtf8Descriptions) {
    struct Case { std::string bytes; const char* want; };
    // The index is the byte offset where the bad sequence starts; a sequence cut off at the end of
    // the string reads as incomplete rather than invalid.
    const Case cases[] = {
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong lead
        {"x\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},    // overlong 3-byte
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // above U+10FFFF
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error<std::string>(str_bytes(c.bytes)), std::string("string is not valid utf8: ") + c.want)
            << c.want;
    }
    // utf8_problem returns nullopt for valid text that mixes 4-, 3- and 2-byte sequences.
    EXPECT_EQ(record::utf8_problem("\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9"), std::nullopt);
}

TEST(Record, HugeCountsEndInEofWithoutHugeAllocation) {
    // Counts far beyond the data: each must end in the end-of-file error (the fuzz target checks
    // the allocation bound under a malloc limit).
    const Bytes huge = cat({le64(1ULL << 62), {1, 2, 3}});
    const std::string eof = "io error: unexpected end of file";
    EXPECT_EQ(decode_error<std::vector<double>>(huge), eof);
    EXPECT_EQ(decode_error<std::vector<std::string>>(huge), eof);
    EXPECT_EQ(decode_error<std::vector<corpus::Corpus>>(huge), eof);
    EXPECT_EQ(decode_error<std::vector<std::vector<uint32_t>>>(huge), eof);
    // The bool vector reads element bytes first: 1 is valid and 2 is not, so the bool error comes
    // before the end of the data.
    EXPECT_EQ(decode_error<std::vector<bool>>(huge), "invalid byte for a bool, expected 0 or 1, found 2");
}

TEST(Record, EncodingRefusesInvalidUtf8) {
    // Encoding checks UTF-8 and throws EncodeError.
    EXPECT_THROW(record::encode(std::string("a\xFF")), record::EncodeError);
}

// ---- corpus record form

TEST(CorpusRecord, GoldenBytes) {
    const corpus::Corpus c = small_corpus();
    // Fields in order: vocabulary, documents, names, labels, freqs, counts. Every vector carries
    // an 8-byte count, which gives 17 + 8 + 8 + 4 + 8 + 13 + 8 + 8 + 8 + 4 + 8 + 4 = 98 bytes.
    const Bytes want = cat({le64(1), str_bytes("a"), le64(1), le64(1), {0, 0, 0, 0}, le64(1), str_bytes("doc_0"),
                            le64(1), str_bytes(""), le64(1), {1, 0, 0, 0}, le64(1), {1, 0, 0, 0}});
    ASSERT_EQ(want.size(), 98u);
    EXPECT_EQ(record::encode(c), want);
    expect_corpus_eq(record::decode<corpus::Corpus>(want), c);

    const Bytes opt = record::encode(std::optional<corpus::Corpus>(c));
    EXPECT_EQ(opt, cat({{1}, want}));
    expect_corpus_eq(*record::decode<std::optional<corpus::Corpus>>(opt), c);

    // An empty corpus is six zero counts, 48 bytes.
    EXPECT_EQ(record::encode(corpus::Corpus{}), Bytes(48, 0));
    EXPECT_EQ(record::encode(std::vector<corpus::Corpus>{}), Bytes(8, 0));
    const auto two = record::decode<std::vector<corpus::Corpus>>(cat({le64(2), want, want}));
    ASSERT_EQ(two.size(), 2u);
    expect_corpus_eq(two[1], c);

    size_t used = 0;
    // An absent optional consumes only its presence byte, and the bytes after it are left unread.
    EXPECT_FALSE(record::decode<std::optional<corpus::Corpus>>(Bytes{0, 9, 9}, &used));
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(decode_error<std::optional<corpus::Corpus>>({2}), "tag for enum is not valid, found 2");
}

TEST(CorpusRecord, EveryTruncationFails) {
    const Bytes full = record::encode(small_corpus());
    // Cuts inside string bytes report the string error; every other cut the end-of-file error.
    auto inside_string = [](size_t len) { return len == 16 || (len >= 53 && len < 58); };
    for (size_t len = 0; len < full.size(); ++len) {
        const Bytes cut(full.begin(), full.begin() + len);
        const std::string msg = decode_error<corpus::Corpus>(cut);
        if (inside_string(len))
            EXPECT_TRUE(msg.starts_with("io error: a string of ")) << "length " << len << ": " << msg;
        else
            EXPECT_EQ(msg, "io error: unexpected end of file") << "length " << len;
    }
}

TEST(CorpusRecord, DecodingKeepsValuesUnchecked) {
    corpus::Corpus c = small_corpus();
    // Decoding does not run validation, so inconsistent values load as stored.
    c.doc_freqs = {7};  // disagrees with the documents: accepted as stored
    expect_corpus_eq(record::decode<corpus::Corpus>(record::encode(c)), c);
}

TEST(CorpusRecord, Validate) {
    struct Case { const char* name; void (*breakit)(corpus::Corpus&); const char* want; };
    // Per-document arrays must match the document count and per-word arrays the vocabulary size,
    // and every id must be below the vocabulary size.
    const Case cases[] = {
        {"names", [](corpus::Corpus& c) { c.doc_names.clear(); }, "corpus has 1 documents but 0 document names"},
        {"labels", [](corpus::Corpus& c) { c.doc_labels.push_back("x"); }, "corpus has 1 documents but 2 document labels"},
        {"freqs", [](corpus::Corpus& c) { c.doc_freqs.clear(); }, "corpus has 1 words but 0 document frequencies"},
        {"counts", [](corpus::Corpus& c) { c.word_counts.push_back(0); }, "corpus has 1 words but 2 word counts"},
        {"id", [](corpus::Corpus& c) { c.documents[0].push_back(1); },
         "corpus document 0 holds word id 1, but the vocabulary has 1 words"},
    };
    EXPECT_NO_THROW(corpus::validate(small_corpus()));
    // An empty corpus passes, since all its lengths agree at zero.
    EXPECT_NO_THROW(corpus::validate(corpus::Corpus{}));
    for (const auto& k : cases) {
        corpus::Corpus c = small_corpus();
        k.breakit(c);
        EXPECT_EQ(error_text([&] { corpus::validate(c); }), k.want) << k.name;
        // require_valid reports the same text with the model-file prefix.
        EXPECT_EQ(error_text([&] { corpus::require_valid(std::optional(c)); }),
                  std::string("not a valid morvel model file: ") + k.want);
    }
}

// ---- container

namespace {
struct TinyState {
    uint64_t num_topics = 0;
    std::optional<arrays::Arr2> phi;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(phi);
        f(corpus);
        f(topic_names);
    }
    // The checks run in this order, so the first failing one is the error reported.
    void validate() const {
        save::require_present("phi", phi);
        corpus::require_valid(corpus);
        // The expected shape is num_topics x number of corpus words, or zero columns when there is
        // no corpus.
        save::require_shape("phi", phi, num_topics, corpus ? corpus->num_words() : 0);
        save::require_len("topic_names", topic_names.size(), num_topics);
    }
};

TinyState tiny() {
    TinyState s;
    s.num_topics = 2;
    s.phi = arrays::Arr2{2, 1, {0.25, 0.75}};
    s.corpus = small_corpus();
    s.topic_names = {"topic_0", "mine"};
    return s;
}

// mkdtemp fills in the XXXXXX and creates the directory; the destructor removes it and everything
// in it.
struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        char tmpl[] = "/tmp/morvel-record-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
};

Bytes slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(SaveContainer, ModelTagNames) {
    struct Case { unsigned tag; const char* name; };
    // Tags with no model report "unknown", and more than one tag can map to the same name.
    const Case cases[] = {{0, "unknown"},  {1, "LDA"},           {5, "CTM"},       {26, "DETM"},
                          {27, "unknown"}, {30, "unknown"},      {31, "IdealPointTM"}, {32, "Wordfish"},
                          {33, "IdealPointTM"}, {46, "FactorialLDA"}, {57, "ThreadTM"}, {58, "unknown"},
                          {255, "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(save::model_tag_name(uint8_t(c.tag)), c.name) << c.tag;
    EXPECT_EQ(save::model_tag_name(save::tag::CombinedTM), "CombinedTM");
    EXPECT_EQ(save::model_tag_name(save::tag::IdealPointTMCounts), "IdealPointTM");
}

TEST(SaveContainer, HeaderAndRecord) {
    const TinyState s = tiny();
    const Bytes image = save::encode_state(save::tag::LDA, s);
    // Six magic letters, then the format version at byte 6 and the model tag at byte 7.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{'M', 'O', 'R', 'V', 'E', 'L', 1, 1}));
    // The 8-byte header is followed directly by the record encoding of the state.
    EXPECT_EQ(image.size(), 8 + record::encoded_size(s));
    EXPECT_EQ(Bytes(image.begin() + 8, image.end()), record::encode(s));

    // Trailing bytes are ignored.
    Bytes longer = image;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    // decode_state ignores bytes after the record.
    const TinyState back = save::decode_state<TinyState>(longer, save::tag::LDA);
    EXPECT_EQ(back.phi, s.phi);
    EXPECT_EQ(back.topic_names, s.topic_names);
}

TEST(SaveContainer, TrailingBytesAreHandedBack) {
    const Bytes image = save::encode_state(save::tag::LDA, tiny());
    const Bytes extra{9, 8, 7};
    Bytes longer = image;
    longer.insert(longer.end(), extra.begin(), extra.end());
    size_t consumed = 0;
    // consumed reports the header plus record length, not the length of the input.
    save::decode_state<TinyState>(longer, save::tag::LDA, &consumed);
    EXPECT_EQ(consumed, image.size());

    TempDir t;
    const std::string p = t.path("m.morvel");
    fileio::write_file(p, longer);
    // tail starts non-empty to show that load_state replaces it with the trailing bytes.
    Bytes tail{1};
    EXPECT_EQ(save::load_state<TinyState>(p, save::tag::LDA, &tail).phi, tiny().phi);
    EXPECT_EQ(tail, extra);
    save::write_state(p, save::tag::LDA, tiny());
    save::read_state<TinyState>(p, save::tag::LDA, &tail);
    // After a clean write, read_state leaves tail empty.
    EXPECT_TRUE(tail.empty());
}

TEST(SaveContainer, HeaderErrorsInOrder) {
    // Header checks run in this order: length and magic, then version, then tag, and only then the
    // record.
    const std::string header_msg =
        "not a morvel model file (unrecognized header; file may be corrupt or saved by an older version)";
    const Bytes good = save::encode_state(save::tag::LDA, tiny());
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    struct Case { const char* name; Bytes file; std::string want; };
    const Case cases[] = {
        {"empty", {}, header_msg},
        {"seven bytes", Bytes(good.begin(), good.begin() + 7), header_msg},
        {"one letter off", with(3, 'W'), header_msg},
        {"version 2", with(6, 2), "unsupported save-format version 2 (this build supports version 1)"},
        {"version before tag", [&] { Bytes b = with(6, 0); b[7] = 5; return b; }(),
         "unsupported save-format version 0 (this build supports version 1)"},
        {"tag of CTM", with(7, save::tag::CTM), "file was saved by model CTM but you are trying to load it as LDA"},
        {"unknown tag", with(7, 28), "file was saved by model unknown but you are trying to load it as LDA"},
        {"header only", Bytes(good.begin(), good.begin() + 8),
         "not a valid morvel model file: io error: unexpected end of file"},
        {"bad presence", [&] { Bytes b = good; b[16] = 7; return b; }(),
         "not a valid morvel model file: tag for enum is not valid, found 7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { save::decode_state<TinyState>(c.file, save::tag::LDA); }), c.want) << c.name;
    EXPECT_EQ(error_text([&] { save::decode_state<TinyState>(good, save::tag::FactorialLDA); }),
              "file was saved by model LDA but you are trying to load it as FactorialLDA");
}

TEST(SaveContainer, EveryTruncationFailsAsInvalidFile) {
    const Bytes good = save::encode_state(save::tag::LDA, tiny());
    // Starts at 8 because shorter cuts fail the header check instead.
    for (size_t len = 8; len < good.size(); ++len) {
        const Bytes cut(good.begin(), good.begin() + len);
        const std::string msg = error_text([&] { save::decode_state<TinyState>(cut, save::tag::LDA); });
        EXPECT_TRUE(msg == "not a valid morvel model file: io error: unexpected end of file" ||
                    msg.starts_with("not a valid morvel model file: io error: a string of "))
            << len << ": " << msg;
    }
}

TEST(SaveContainer, FilesRoundTripAndFailedSaveKeepsOldFile) {
    TempDir t;
    const std::string p = t.path("m.morvel");
    save::write_state(p, save::tag::LDA, tiny());
    const Bytes first = slurp(p);
    EXPECT_EQ(first, save::encode_state(save::tag::LDA, tiny()));
    const TinyState back = save::load_state<TinyState>(p, save::tag::LDA);
    EXPECT_EQ(back.phi, tiny().phi);

    // Encoding fails: nothing is written, the old file stays, no temporary is left behind.
    TinyState bad = tiny();
    bad.topic_names[0] = "\xFF";
    EXPECT_EQ(error_text([&] { save::write_state(p, save::tag::LDA, bad); }),
              "serialization failed: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(slurp(p), first);
    // The directory still holds only the original file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir), {}), 1);

    // File-system failures are IoError with the system's text.
    try {
        save::read_state<TinyState>(t.path("missing"), save::tag::LDA);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    // Writing into a directory that does not exist throws IoError.
    EXPECT_THROW(save::write_state(t.path("no/such/dir"), save::tag::LDA, tiny()), IoError);
}

TEST(SaveContainer, SaveWritesThroughASymbolicLink) {
    TempDir t;
    const std::string target = t.path("real.morvel"), link = t.path("link.morvel");
    save::write_state(target, save::tag::LDA, tiny());
    std::filesystem::create_symlink(target, link);
    TinyState other = tiny();
    other.topic_names[0] = "renamed";
    // Writing through the link replaces the target's contents and leaves the link itself in place.
    save::write_state(link, save::tag::LDA, other);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(target), save::encode_state(save::tag::LDA, other));
}

TEST(SaveContainer, LoadRunsValidation) {
    TempDir t;
    const std::string p = t.path("m.morvel");
    struct Case { const char* name; void (*breakit)(TinyState&); const char* want; };
    const Case cases[] = {
        {"missing phi", [](TinyState& s) { s.phi.reset(); }, "not a valid morvel model file: phi is missing"},
        {"phi shape", [](TinyState& s) { s.phi = arrays::Arr2{1, 2, {0, 0}}; },
         "not a valid morvel model file: phi has shape 1 x 2, expected 2 x 1"},
        {"phi corrupt", [](TinyState& s) { s.phi->data.pop_back(); },
         "corrupt saved 2-D array: ShapeError/OutOfBounds: out of bounds indexing"},
        {"corpus id", [](TinyState& s) { s.corpus->documents[0][0] = 5; },
         "not a valid morvel model file: corpus document 0 holds word id 5, but the vocabulary has 1 words"},
        {"names", [](TinyState& s) { s.topic_names.pop_back(); },
         "not a valid morvel model file: topic_names has 1 entries, expected 2"},
    };
    for (const auto& c : cases) {
        TinyState s = tiny();
        c.breakit(s);
        save::write_state(p, save::tag::LDA, s);
        // read_state decodes without running validate(), so every broken state still reads.
        EXPECT_NO_THROW(save::read_state<TinyState>(p, save::tag::LDA)) << c.name;
        // load_state runs validate(); only the corrupt phi is rejected with the array's own text
        // and without the model-file prefix.
        EXPECT_EQ(error_text([&] { save::load_state<TinyState>(p, save::tag::LDA); }), c.want) << c.name;
    }
}

TEST(SaveContainer, RequireIdsBelow) {
    // Works on signed and unsigned id vectors; a negative id fails and its position is reported.
    EXPECT_NO_THROW(save::require_ids_below("labels", std::vector<int64_t>{0, 2}, 3));
    EXPECT_EQ(error_text([] { save::require_ids_below("labels", std::vector<int64_t>{0, -1}, 3); }),
              "not a valid morvel model file: labels holds -1 at position 1, expected values below 3");
    EXPECT_EQ(error_text([] { save::require_ids_below("z", std::vector<uint32_t>{3}, 3); }),
              "not a valid morvel model file: z holds 3 at position 0, expected values below 3");
}
