/*
 * Tests corpus building, the binary corpus file with its metadata trailer, held-out mapping, the
 * text loader and WordIds interning. build and build_error wrap build_corpus, and build_error
 * turns a thrown ValueError into its message so table cases can compare exact text. decode_error
 * and load_error do the same for IoError. TempDir gives each file test a fresh directory under
 * /tmp, which its destructor deletes. Error messages are compared in full, so any change in their
 * wording fails these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "corpus/build.h"
#include "corpus/file.h"
#include "corpus/hash.h"
#include "corpus/textload.h"

using namespace morvel;
using namespace morvel::corpus;

namespace {

using Docs = std::vector<std::vector<std::string>>;
using Strs = std::vector<std::string>;
using Ids = std::vector<std::vector<uint32_t>>;

BuildResult build(Docs docs, BuildOptions o = {}, StopwordSet stop = {}) {
    // Passes no names or labels, so build_corpus generates doc_i names and empty labels.
    return build_corpus(std::move(docs), std::nullopt, std::nullopt, stop, o);
}

// Returns "no error" when building succeeds, so a success shows up as a mismatched message rather
// than an uncaught result.
std::string build_error(Docs docs, BuildOptions o = {}, std::optional<Strs> names = std::nullopt,
                        std::optional<Strs> labels = std::nullopt) {
    try {
        build_corpus(std::move(docs), std::move(names), std::move(labels), {}, o);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no error";
}

// Messages shared by the Errors and FixedVocabulary tables.
const char* kNoWords = "corpus has no words after tokenization (all documents are empty)";
const char* kPruned = "corpus has no words after frequency filtering (min_doc_freq / rm_top too aggressive)";
const char* kNoFixed = "no documents survived: none of the tokens matched the fixed vocabulary";

// A temporary directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/morvel-corpus-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = path + "/" + name;
        // Binary mode writes "\r\n" and raw bytes exactly as given, which the CRLF and UTF-8 tests
        // rely on.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

}  // namespace

TEST(CorpusBuild, DefaultsKeepEveryDocument) {
    // Ids follow first appearance, so "b" is 0. The empty document stays because no filter is set.
    // doc_freqs and word_counts agree here because no word repeats within a document.
    const auto r = build({{"b", "a"}, {}, {"a"}});
    EXPECT_EQ(r.corpus.vocabulary, (Strs{"b", "a"}));
    EXPECT_EQ(r.corpus.documents, (Ids{{0, 1}, {}, {1}}));
    EXPECT_EQ(r.corpus.doc_freqs, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(r.corpus.word_counts, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(r.corpus.doc_names, (Strs{"doc_0", "doc_1", "doc_2"}));
    EXPECT_EQ(r.corpus.doc_labels, (Strs{"", "", ""}));
    EXPECT_EQ(r.kept_indices, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(CorpusBuild, PruningDropsEmptyDocumentsAndKeepsNames) {
    BuildOptions o;
    o.min_doc_freq = 2;
    // The third argument fills doc_labels. min_doc_freq 2 removes "b", which is in one document,
    // and drops the empty document 1. Survivors keep names from their original positions (doc_0,
    // doc_2) along with their own labels.
    const auto r = build_corpus({{"b", "a"}, {}, {"a"}}, std::nullopt, Strs{"x", "y", "z"}, {}, o);
    EXPECT_EQ(r.corpus.vocabulary, Strs{"a"});
    EXPECT_EQ(r.corpus.documents, (Ids{{0}, {0}}));
    EXPECT_EQ(r.corpus.doc_names, (Strs{"doc_0", "doc_2"}));
    EXPECT_EQ(r.corpus.doc_labels, (Strs{"x", "z"}));
    EXPECT_EQ(r.corpus.doc_freqs, std::vector<uint32_t>{2});
    EXPECT_EQ(r.corpus.word_counts, std::vector<uint32_t>{2});
    EXPECT_EQ(r.kept_indices, (std::vector<uint64_t>{0, 2}));
}

TEST(CorpusBuild, TopWordsAndFeatureCapBreakTiesByFirstAppearance) {
    // Counts: x 2, y 2, z 1, w 2; x appears first.
    const Docs docs = {{"x", "y", "z"}, {"w", "x", "y", "w"}};
    BuildOptions top;
    top.rm_top = 2;
    // rm_top 2 removes the two most frequent words. x, y and w tie at 2, and x and y go because
    // they appear first, leaving z and w in first-seen order.
    auto r = build(docs, top);
    EXPECT_EQ(r.corpus.vocabulary, (Strs{"z", "w"}));
    BuildOptions cap;
    cap.max_features = 2;
    // max_features 2 keeps those same tied words x and y. The second document's w tokens vanish,
    // leaving ids 0 and 1.
    r = build(docs, cap);
    EXPECT_EQ(r.corpus.vocabulary, (Strs{"x", "y"}));
    EXPECT_EQ(r.corpus.documents, (Ids{{0, 1}, {0, 1}}));
}

TEST(CorpusBuild, DocFrequencyCeiling) {
    // Half of 3 documents gives a ceiling of 2. Zero, negative and NaN fractions give 0, and an
    // overflowing product saturates at UINT32_MAX.
    EXPECT_EQ(doc_freq_ceiling(0.5, 3), 2u);
    EXPECT_EQ(doc_freq_ceiling(0.0, 3), 0u);
    EXPECT_EQ(doc_freq_ceiling(-1.0, 3), 0u);
    EXPECT_EQ(doc_freq_ceiling(std::nan(""), 3), 0u);
    EXPECT_EQ(doc_freq_ceiling(1e300, 3), UINT32_MAX);
    BuildOptions half;
    half.max_doc_fraction = 0.5;
    // "a" is in all three documents (above the ceiling of 2), "b" in two.
    const auto r = build({{"a", "b"}, {"a", "b"}, {"a"}}, half);
    EXPECT_EQ(r.corpus.vocabulary, Strs{"b"});
    // The third document held only "a", so it is dropped and kept_indices is 0, 1.
    EXPECT_EQ(r.kept_indices, (std::vector<uint64_t>{0, 1}));
}

TEST(CorpusBuild, Errors) {
    BuildOptions zero, nan, top, min_cf;
    zero.max_doc_fraction = 0.0;
    nan.max_doc_fraction = std::nan("");
    top.rm_top = 5;
    min_cf.min_cf = 3;
    struct Case {
        Docs docs;
        BuildOptions o;
        std::optional<Strs> names, labels;
        std::string want;
    };
    // Each option set empties the vocabulary. A zero or NaN fraction gives a ceiling of 0, rm_top
    // 5 exceeds the two words, and min_cf 3 exceeds the counts 2 and 1. Names and labels must
    // match the document count exactly.
    const Case cases[] = {
        {{}, {}, {}, {}, kNoWords},
        {{{""}, {}}, {}, {}, {}, kNoWords},  // empty-string tokens never become words
        {{{"a"}}, zero, {}, {}, kPruned},
        {{{"a"}}, nan, {}, {}, kPruned},
        {{{"a", "b"}}, top, {}, {}, kPruned},
        {{{"a", "b", "a"}}, min_cf, {}, {}, kPruned},
        {{{"a"}}, {}, Strs{"x", "y"}, {}, "doc_names has 2 entries but there are 1 documents"},
        {{{"a"}}, {}, {}, Strs{}, "doc_labels has 0 entries but there are 1 documents"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_error(c.docs, c.o, c.names, c.labels), c.want);
}

TEST(CorpusBuild, StopwordsAreExact) {
    // Stopwords match exact strings: "The" goes but "the" stays, since build_corpus keeps token
    // case as given.
    const auto r = build({{"The", "the", "cat"}}, {}, StopwordSet{"The"});
    EXPECT_EQ(r.corpus.vocabulary, (Strs{"the", "cat"}));
}

TEST(CorpusBuild, FixedVocabulary) {
    BuildOptions o;
    o.vocabulary = Strs{"x", "y"};
    // A fixed vocabulary keeps its order, including the unseen x, whose doc_freqs and word_counts
    // are 0. z is not in it, so document 1 ends with no tokens and is dropped.
    const auto r = build({{"y", "z"}, {"z"}}, o);
    EXPECT_EQ(r.corpus.vocabulary, (Strs{"x", "y"}));
    EXPECT_EQ(r.corpus.documents, Ids{{1}});
    EXPECT_EQ(r.corpus.doc_names, Strs{"doc_0"});
    EXPECT_EQ(r.kept_indices, std::vector<uint64_t>{0});
    EXPECT_EQ(r.corpus.doc_freqs, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(r.corpus.word_counts, (std::vector<uint32_t>{0, 1}));

    struct Case {
        Strs vocab;
        Docs docs;
        std::string want;
    };
    // An empty document list also gives kNoFixed, not kNoWords. The duplicate message quotes the
    // term with its inner quote escaped.
    const Case cases[] = {
        {{}, {{"a"}}, "vocabulary must not be empty"},
        {{"a", "", "a"}, {{"a"}}, "vocabulary contains an empty-string term"},
        {{"a", "b\"q", "b\"q"}, {{"a"}}, "vocabulary contains a duplicate term: \"b\\\"q\""},
        {{"a"}, {{"b"}, {}}, kNoFixed},
        {{"a"}, {}, kNoFixed},
    };
    for (const auto& c : cases) {
        BuildOptions f;
        f.vocabulary = c.vocab;
        EXPECT_EQ(build_error(c.docs, f), c.want);
    }
    // Name checks come first.
    BuildOptions bad;
    bad.vocabulary = Strs{};
    // The names mismatch is reported even though the empty vocabulary would also fail.
    EXPECT_EQ(build_error({{"a"}}, bad, Strs{}), "doc_names has 0 entries but there are 1 documents");
}

TEST(HeldOut, ExactFirstThenLowercased) {
    // "Apple" has no exact match but matches "apple" after lowercasing, "fig" is dropped, and the
    // empty document stays as an empty row. In the next call "Nasa" lowercases to "nasa" (id 1),
    // while "APPLE" becomes the absent "apple" and is dropped.
    EXPECT_EQ(map_to_vocabulary({"apple", "pear"}, Docs{{"Apple", "fig"}, {}}), (Ids{{0}, {}}));
    // A vocabulary term with upper-case letters is matched as it is.
    EXPECT_EQ(map_to_vocabulary({"NASA", "nasa", "Apple"}, Docs{{"NASA", "Nasa", "Apple", "APPLE"}}),
              (Ids{{0, 1, 2}}));
    // A repeated term maps to its later position.
    EXPECT_EQ(map_to_vocabulary({"a", "b", "a"}, Docs{{"a"}}), Ids{{2}});
    // The Corpus overload maps words by their ids: "Pear", "kiwi", "Pear" give "pear" twice after
    // lowercasing, and kiwi is dropped, so the result is 1, 1.
    Corpus held;
    held.vocabulary = {"Pear", "kiwi"};
    held.documents = {{0, 1, 0}, {}};
    EXPECT_EQ(map_to_vocabulary({"apple", "pear"}, held), (Ids{{1, 1}, {}}));
}

// ---- binary corpus file

namespace {

Corpus sample_corpus() {
    Corpus c;
    // The second word is five bytes of multi-byte UTF-8, so the round trip and the size sum cover
    // non-ASCII text.
    c.vocabulary = {"alpha", "\xc3\xa9t\xc3\xa9"};
    c.documents = {{0, 1, 0}, {}, {1}};
    c.doc_names = {"d0", "d1", "d2"};
    c.doc_labels = {"", "lab", ""};
    // These counts agree with documents, and the decoder checks that; HostileBodies breaks them
    // one at a time.
    c.doc_freqs = {1, 2};
    c.word_counts = {2, 2};
    return c;
}

void expect_same(const Corpus& a, const Corpus& b) {
    EXPECT_EQ(a.vocabulary, b.vocabulary);
    EXPECT_EQ(a.documents, b.documents);
    EXPECT_EQ(a.doc_names, b.doc_names);
    EXPECT_EQ(a.doc_labels, b.doc_labels);
    EXPECT_EQ(a.doc_freqs, b.doc_freqs);
    EXPECT_EQ(a.word_counts, b.word_counts);
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
    try {
        decode_corpus_file(bytes);
    } catch (const IoError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(CorpusFile, RoundTripAndSize) {
    const Corpus c = sample_corpus();
    // Worked size: 12 + 15 + 15 + 22 + 13 + 14 = 91 bytes.
    const auto bytes = encode_corpus_file(c);
    // 12 + sum(10 + word) + sum(8 + name + label + 4 * tokens)
    EXPECT_EQ(bytes.size(), 12u + (10 + 5) + (10 + 5) + (8 + 2 + 12) + (8 + 2 + 3) + (8 + 2 + 4));
    expect_same(decode_corpus_file(bytes), c);
    // An empty corpus encodes to the magic "CRP2" followed by eight zero bytes.
    EXPECT_EQ(encode_corpus_file(Corpus{}), (std::vector<uint8_t>{'C', 'R', 'P', '2', 0, 0, 0, 0, 0, 0, 0, 0}));
    expect_same(decode_corpus_file(encode_corpus_file(Corpus{})), Corpus{});
}

TEST(CorpusFile, EveryTruncationFailsCleanly) {
    const auto bytes = encode_corpus_file(sample_corpus());
    // Every proper prefix, from zero bytes to one short of the end, must throw the same
    // end-of-data IoError.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_EQ(decode_error(cut), "failed to fill whole buffer") << n;
    }
}

TEST(CorpusFile, HostileBodies) {
    // A foreign header is echoed with its control bytes escaped. One that is not valid UTF-8 is
    // shown as "?".
    EXPECT_EQ(decode_error({'P', 'K', 3, 4, 0, 0}),
              "unrecognised corpus format (got \"PK\\u{3}\\u{4}\", expected \"CRP2\"). Build the corpus again "
              "from its texts (tokenize_many, then Corpus.from_documents) and save it.");
    EXPECT_EQ(decode_error({0xff, 'R', 'P', '2'}),
              "unrecognised corpus format (got \"?\", expected \"CRP2\"). Build the corpus again from its texts "
              "(tokenize_many, then Corpus.from_documents) and save it.");
    // Huge stored counts end in the end-of-data error, not in an allocation failure.
    EXPECT_EQ(decode_error({'C', 'R', 'P', '2', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
              "failed to fill whole buffer");

    // Each case changes one field of a consistent corpus. The decoder's cross-check must name the
    // document or word and give both numbers.
    Corpus c = sample_corpus();
    c.documents[2] = {7};
    EXPECT_EQ(decode_error(encode_corpus_file(c)),
              "corpus file is damaged: document 2 holds word id 7, but the vocabulary has 2 words");
    c = sample_corpus();
    c.doc_freqs[0] = 5;
    EXPECT_EQ(decode_error(encode_corpus_file(c)),
              "corpus file is damaged: word 0 has a stored document frequency of 5, but occurs in 1 documents");
    c = sample_corpus();
    c.word_counts[1] = 9;
    EXPECT_EQ(decode_error(encode_corpus_file(c)),
              "corpus file is damaged: word 1 has a stored count of 9, but occurs 2 times");
    c = sample_corpus();
    c.vocabulary[1] = "alpha";
    EXPECT_EQ(decode_error(encode_corpus_file(c)),
              "corpus file is damaged: vocabulary word \"alpha\" appears more than once");
    // A word that is not UTF-8.
    c = sample_corpus();
    // The UTF-8 errors give the sequence length and the byte offset within the word: 0xff at
    // offset 2, and an unfinished lead byte at offset 4, the word's last byte.
    c.vocabulary[0] = "al\xffha";
    EXPECT_EQ(decode_error(encode_corpus_file(c)), "invalid utf-8 sequence of 1 bytes from index 2");
    c.vocabulary[0] = "alph\xc3";
    EXPECT_EQ(decode_error(encode_corpus_file(c)), "incomplete utf-8 byte sequence from index 4");
}

TEST(CorpusFile, LongStringsAreRefusedBeforeWriting) {
    TempDir dir;
    const std::string path = dir.path + "/c.crp";
    Corpus c = sample_corpus();
    // Labels up to 65535 bytes are written. One byte more throws ValueError before any file is
    // created, as the access check confirms.
    c.doc_labels[1] = std::string(65536, 'x');
    EXPECT_THROW(save_corpus_file(path, c, nullptr), ValueError);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    c.doc_labels[1] = std::string(65535, 'x');
    save_corpus_file(path, c, nullptr);
    expect_same(decode_corpus_file(fileio::read_file(path)), c);
}

TEST(CorpusFile, Trailer) {
    auto bytes = encode_corpus_file(sample_corpus());
    const size_t body = bytes.size();
    EXPECT_EQ(find_trailer(bytes).kind, Trailer::Kind::absent);
    const std::vector<uint8_t> meta = {1, 2, 3};
    // This adds the 3 metadata bytes plus 16 more, as the last check shows. decode_corpus_file
    // still reads only the body.
    append_trailer(bytes, meta);
    auto t = find_trailer(bytes);
    ASSERT_EQ(t.kind, Trailer::Kind::present);
    EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin(), t.bytes.end()), meta);
    expect_same(decode_corpus_file(bytes), sample_corpus());  // the body reader ignores it
    size_t body_end = 0;
    // body_end receives where the body stops, so find_trailer can judge only the bytes after it.
    decode_corpus_file(bytes, &body_end);
    EXPECT_EQ(body_end, body);
    EXPECT_EQ(find_trailer(bytes, body_end).kind, Trailer::Kind::present);
    // Truncating the last byte hides the tag: what follows the body is a trailer cut short.
    auto cut = bytes;
    cut.pop_back();
    EXPECT_EQ(find_trailer(cut).kind, Trailer::Kind::absent);
    // With body_end known, any partial trailer, from 1 byte up to all but one, is unreadable, and
    // the reason gives the byte count after the body.
    for (size_t keep : {body + 1, body + 3, body + 10, bytes.size() - 1}) {
        const std::span<const uint8_t> part(bytes.data(), keep);
        t = find_trailer(part, body_end);
        EXPECT_EQ(t.kind, Trailer::Kind::unreadable) << keep;
        EXPECT_EQ(t.reason, fmt::format("the {} bytes after the last document do not end with a metadata trailer "
                                        "(the file was cut short?)", keep - body));
    }
    // Nothing after the body: no trailer, whether or not the body's end is known.
    EXPECT_EQ(find_trailer(std::span<const uint8_t>(bytes.data(), body), body_end).kind, Trailer::Kind::absent);
    // A length larger than the file, including one that would overflow an addition.
    for (uint64_t m : {uint64_t(bytes.size()), ~uint64_t(0), ~uint64_t(0) - 10}) {
        auto bad = bytes;
        // Overwrites the 8 bytes at size-16 with m in little-endian order. A length equal to the
        // file size, or one near the top of uint64_t, must be refused.
        for (int i = 0; i < 8; ++i) bad[bad.size() - 16 + i] = static_cast<uint8_t>(m >> (8 * i));
        t = find_trailer(bad);
        EXPECT_EQ(t.kind, Trailer::Kind::unreadable);
        EXPECT_EQ(t.reason, "metadata trailer length exceeds file size");
    }
    EXPECT_EQ(bytes.size(), body + 3 + 16);
}

// ---- text loader

namespace {

Corpus load(const std::string& path, LoadOptions o = {}) { return load_text_file(path, o); }

std::string load_error(const std::string& path, LoadOptions o = {}) {
    try {
        load_text_file(path, o);
    } catch (const IoError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(TextLoad, PlainLines) {
    TempDir dir;
    // Each line is a document named by its line number, so text after two blank lines is doc_2.
    // Tokens are lowercased.
    auto c = load(dir.file("a.txt", "\n\nHello hello world"));
    EXPECT_EQ(c.vocabulary, (Strs{"hello", "world"}));
    EXPECT_EQ(c.documents, (Ids{{0, 0, 1}}));
    EXPECT_EQ(c.doc_names, Strs{"doc_2"});
    EXPECT_EQ(c.doc_labels, Strs{""});
    EXPECT_EQ(c.word_counts, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(c.doc_freqs, (std::vector<uint32_t>{1, 1}));

    // The digits-only line yields no token and no document, and the final newline adds none. LF
    // and CRLF must give identical corpora.
    const auto lf = load(dir.file("lf.txt", "ab cd\n12 34\nef ab\n"));
    const auto crlf = load(dir.file("crlf.txt", "ab cd\r\n12 34\r\nef ab"));
    expect_same(lf, crlf);
    EXPECT_EQ(lf.doc_names, (Strs{"doc_0", "doc_2"}));  // the digits-only line used up number 1

    LoadOptions id;
    id.id_field = true;
    // With id_field the first field names the document. The one-field line keeps "gamma" as text
    // and takes its line-number name.
    c = load(dir.file("id.txt", "d7 alpha beta\ngamma\n"), id);
    EXPECT_EQ(c.doc_names, (Strs{"d7", "doc_1"}));
    EXPECT_EQ(c.documents, (Ids{{0, 1}, {2}}));

    // An empty file loads as an empty corpus, where build_corpus with no words throws kNoWords.
    c = load(dir.file("empty.txt", ""));
    EXPECT_EQ(c.num_docs(), 0u);
    EXPECT_EQ(c.num_words(), 0u);
}

TEST(TextLoad, TsvColumns) {
    TempDir dir;
    LoadOptions o;
    o.format = LoadOptions::Format::tsv;
    o.label_column = 1;
    testing::internal::CaptureStderr();
    // The two-column line lacks the three fields needed with a label column, so it is skipped with
    // a single warning. Fields are trimmed, so " n3 " becomes "n3".
    auto c = load(dir.file("a.tsv", "n1\tL1\tSome words\nonly\ttwo\n n3 \t L3 \tMore words here\n"), o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: skipped 1 lines with too few columns\n");
    EXPECT_EQ(c.doc_names, (Strs{"n1", "n3"}));
    EXPECT_EQ(c.doc_labels, (Strs{"L1", "L3"}));
    EXPECT_EQ(c.vocabulary, (Strs{"some", "words", "more", "here"}));

    o.label_column.reset();
    testing::internal::CaptureStderr();
    c = load(dir.file("b.tsv", "n1\tx\tSome words\nn2\tx\t12\n"), o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Without a label column only max(id, text) + 1 = 3 fields are needed; the second line has
    // them but no token, so it yields no document.
    EXPECT_EQ(c.doc_names, Strs{"n1"});
    EXPECT_EQ(c.doc_labels, Strs{""});
}

TEST(TextLoad, PruningAndStopwords) {
    TempDir dir;
    const std::string path = dir.file("a.txt", "common alpha\ncommon beta\ncommon\n");
    LoadOptions half;
    half.max_doc_fraction = 0.5;
    // A fraction of 0.5 over 3 documents allows 2, so "common", in all 3, goes. The third line,
    // now empty, is dropped.
    auto c = load(path, half);
    EXPECT_EQ(c.vocabulary, (Strs{"alpha", "beta"}));
    EXPECT_EQ(c.doc_names, (Strs{"doc_0", "doc_1"}));
    LoadOptions two;
    two.min_doc_freq = 2;
    // Filtering away every word returns an empty corpus here, where build_corpus throws kPruned.
    c = load(dir.file("b.txt", "alpha\nbeta\n"), two);
    EXPECT_EQ(c.num_docs(), 0u);
    EXPECT_EQ(c.num_words(), 0u);
    LoadOptions stop;
    stop.stopwords = {"common"};
    c = load(path, stop);
    EXPECT_EQ(c.vocabulary, (Strs{"alpha", "beta"}));
    EXPECT_EQ(c.num_docs(), 2u);
}

TEST(TextLoad, Errors) {
    TempDir dir;
    LoadOptions bad;
    bad.token_regex = "(";
    // The pattern is checked before the file is opened.
    EXPECT_EQ(load_error(dir.path + "/missing.txt", bad), "regex parse error at offset 1: missing closing parenthesis");
    EXPECT_EQ(load_error(dir.path + "/missing.txt"), "No such file or directory (os error 2)");
    // One bad byte on the second line fails the whole load, even though the first line is fine.
    EXPECT_EQ(load_error(dir.file("bad.txt", "fine line\nbad \xff line\n")), "stream did not contain valid UTF-8");
    LoadOptions slow;
    slow.token_regex = "(a+)+$";
    // Sixty 'a's and a final 'b' make this pattern backtrack heavily. The test requires only that
    // some error is raised.
    EXPECT_NE(load_error(dir.file("slow.txt", std::string(60, 'a') + "b\n"), slow), "no error");
}

TEST(WordIds, FirstSeenNumberingThroughGrowth) {
    // Ids in first-seen order across many doublings, repeats (moved-in or viewed) keep their id,
    // the empty string is a word, and prefixes and long strings stay apart.
    WordIds ids;
    std::vector<std::string> want;
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < 3000; ++k) {
            // Every fifth word is k%40 copies of 'x' followed by k, giving long and prefixed keys;
            // the others are "w" followed by k. Rounds 1 and 2 re-intern by view and by move and
            // must get the same ids.
            std::string w = k % 5 == 0 ? std::string(k % 40, 'x') + std::to_string(k) : "w" + std::to_string(k);
            if (round == 0) want.push_back(w);
            const uint32_t id = round == 1 ? ids.intern(std::string_view(w)) : ids.intern(std::move(w));
            ASSERT_EQ(id, static_cast<uint32_t>(k)) << round;
        }
    // The empty string is an ordinary word and takes the next id, 3000. "w", a prefix of every
    // "wN", is still new.
    EXPECT_EQ(ids.intern(std::string_view("")), 3000u);
    EXPECT_EQ(ids.intern(std::string("w1")), 1u);
    EXPECT_EQ(ids.intern(std::string_view("w")), 3001u);
    want.push_back("");
    want.push_back("w");
    EXPECT_EQ(ids.words(), want);
    // take_words must return the same first-seen list as words.
    EXPECT_EQ(ids.take_words(), want);
}

TEST(WordIds, StringsDifferingInOneByteAtAnyPlaceStayApart) {
    // Short words are hashed and compared a few bytes at a time with overlapping reads: a change in
    // any one byte, at every length up to past the longest short form, must still be a new word.
    WordIds ids;
    std::vector<std::string> want;
    // For each length from 0 to 24, the run of 'a' and every copy with one byte set to 0, 'b' or
    // 0xff must get its own id, in order.
    for (size_t n = 0; n <= 24; ++n) {
        const std::string base(n, 'a');
        want.push_back(base);
        for (size_t i = 0; i < n; ++i)
            for (char c : {'\0', 'b', '\xff'}) {
                std::string w = base;
                w[i] = c;
                want.push_back(w);
            }
    }
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(ids.intern(std::string_view(want[k])), k) << k;
    // find must return each interned id, and nullopt for a 25-byte run that was never interned.
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(ids.find(want[k]), std::optional<uint32_t>(k)) << k;
    EXPECT_EQ(ids.find(std::string(25, 'a')), std::nullopt);
    EXPECT_EQ(ids.words(), want);
}
