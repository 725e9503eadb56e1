#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>
#include <zlib.h>

#include "base/error.h"
#include "models/lda/statefile.h"

using namespace morvel;
using lda::LoadedState;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

LoadedState parse(std::string_view text, const lda::StateLimits& limits = {}) {
    return lda::parse_state(bytes(text), limits);
}

template <class E>
std::string error_of(std::string_view text, const lda::StateLimits& limits = {}) {
    try {
        lda::parse_state(bytes(text), limits);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no error";
}

template <class E>
std::string gz_error_of(const std::vector<uint8_t>& gz, uint64_t max = UINT64_MAX) {
    try {
        lda::gzip_decode(gz, max);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no error";
}

// A model rebuilt from its own state text, for round trips.
LoadedState reload(const LoadedState& s) { return parse(lda::state_text(s.fit)); }

}  // namespace

// ---- gzip

TEST(LdaStateGzip, HeaderIsMinimalAndRoundTrips) {
    const std::string text = "#doc source pos typeindex type topic\n0 a 0 0 w 0\n";
    const auto gz = lda::gzip_encode(text);
    ASSERT_GE(gz.size(), 18u);
    // magic, deflate, no flags, mtime 0, extra flags 0 (level 6), OS unknown
    const std::vector<uint8_t> head{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
    EXPECT_EQ(std::vector<uint8_t>(gz.begin(), gz.begin() + 10), head);
    EXPECT_EQ(lda::gzip_decode(gz, UINT64_MAX), text);
    // Bytes after the last member are ignored; a further member is read too.
    auto tail = gz;
    tail.insert(tail.end(), {1, 2, 3});
    EXPECT_EQ(lda::gzip_decode(tail, UINT64_MAX), text);
    auto two = gz;
    const auto second = lda::gzip_encode("1 b 0 0 w 0\n");
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(lda::gzip_decode(two, UINT64_MAX), text + "1 b 0 0 w 0\n");
    two.insert(two.end(), {0x1f, 0x8b, 8});  // the start of a member that never comes
    EXPECT_EQ(gz_error_of<IoError>(two), "invalid gzip header");
    // The stream is the standard format: zlib's own gzip reader agrees.
    std::string back(text.size(), '\0');
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(back.data());
    zs.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    inflateEnd(&zs);
    EXPECT_EQ(back, text);
}

TEST(LdaStateGzip, OptionalHeaderFieldsAreSkipped) {
    const std::string text = "hello\n";
    const auto gz = lda::gzip_encode(text);
    // Same member with FEXTRA, FNAME, FCOMMENT and FHCRC set.
    std::vector<uint8_t> h(gz.begin(), gz.begin() + 10);
    h[3] = 4 | 8 | 16 | 2;
    h.insert(h.end(), {3, 0, 'x', 'y', 'z', 'n', 'a', 'm', 'e', 0, 'c', 0});
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, h.data(), h.size()));
    h.push_back(static_cast<uint8_t>(crc & 0xFF));
    h.push_back(static_cast<uint8_t>((crc >> 8) & 0xFF));
    h.insert(h.end(), gz.begin() + 10, gz.end());
    EXPECT_EQ(lda::gzip_decode(h, UINT64_MAX), text);
    h[h.size() - gz.size() + 10 - 2] ^= 1;  // header checksum off by one bit
    EXPECT_EQ(gz_error_of<IoError>(h), "invalid gzip header");
}

TEST(LdaStateGzip, DamagedStreams) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919 % 1013) + " word\n";
    const auto gz = lda::gzip_encode(text);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* message;
    };
    auto with = [&](size_t at, uint8_t x) {
        auto g = gz;
        g[at] ^= x;
        return g;
    };
    const std::vector<Case> cases{
        {"cut in the header", {gz.begin(), gz.begin() + 5}, "invalid gzip header"},
        {"bad method", with(2, 1), "invalid gzip header"},
        {"reserved flag", with(3, 0x80), "invalid gzip header"},
        {"cut in the data", {gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2)}, "unexpected end of file"},
        {"cut in the trailer", {gz.begin(), gz.end() - 3}, "unexpected end of file"},
        {"bad checksum", with(gz.size() - 8, 1), "corrupt gzip stream does not have a matching checksum"},
        {"bad size", with(gz.size() - 4, 1), "corrupt gzip stream does not have a matching size"},
        {"bad block type", with(10, 0x06), "corrupt deflate stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(gz_error_of<IoError>(c.data), c.message) << c.name;
}

TEST(LdaStateGzip, DecompressedSizeIsBounded) {
    const std::string text(100000, 'a');  // compresses to a few hundred bytes
    const auto gz = lda::gzip_encode(text);
    EXPECT_EQ(lda::gzip_decode(gz, text.size()), text);
    EXPECT_EQ(gz_error_of<IoError>(gz, text.size() - 1), "decompressed state file exceeds the limit of 99999 bytes");
    lda::StateLimits small;
    small.max_text_bytes = 1000;
    EXPECT_THROW(lda::parse_state(gz, small), IoError);
}

// ---- reading

TEST(LdaStateRead, ModelFromHandWrittenRows) {
    // Documents 5 and 2 (renumbered 0 and 1 in ascending doc number), rows out of position order,
    // CRLF line ends, comments, blank lines, a seventh field and a "+" sign.
    const LoadedState s = parse(
        "#doc source pos typeindex type topic\r\n"
        "# a comment\r\n"
        "#alpha : 0.5 0.5 0.5\r\n"
        "\r\n"
        "5 NA 1 1 bb 1\r\n"
        "5 NA 0 0 aa 0 extra\r\n"
        "2 second 0 3 dd +1\r\n"
        "  2 ignored 1 0 aa 0  \r\n");
    const auto& c = *s.fit.corpus;
    EXPECT_EQ(c.vocabulary, (std::vector<std::string>{"aa", "bb", "", "dd"}));
    EXPECT_EQ(c.documents, (std::vector<std::vector<uint32_t>>{{3, 0}, {0, 1}}));
    EXPECT_EQ(c.doc_names, (std::vector<std::string>{"second", "doc_5"}));
    EXPECT_EQ(c.doc_labels, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(c.word_counts, (std::vector<uint32_t>{2, 1, 0, 1}));
    EXPECT_EQ(c.doc_freqs, (std::vector<uint32_t>{2, 1, 0, 1}));
    const auto& m = *s.fit.model;
    EXPECT_EQ(m.num_topics, 3u);  // from the alpha line, though rows use only 0 and 1
    EXPECT_EQ(m.doc_topics, (std::vector<std::vector<uint32_t>>{{1, 0}, {0, 1}}));
    EXPECT_EQ(m.alpha, (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_DOUBLE_EQ(m.alpha_sum, 1.5);
    EXPECT_DOUBLE_EQ(m.beta, 0.01);  // no beta line
    EXPECT_FALSE(m.validate(c.documents).has_value());
    EXPECT_EQ(s.settings.num_topics, 3u);
    EXPECT_EQ(s.settings.alpha_sum, 1.5);
    EXPECT_EQ(s.settings.seed, 13u);
    EXPECT_EQ(s.fit.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    EXPECT_TRUE(s.fit.fitted);
    EXPECT_FALSE(s.fit.converged);
    // phi from the counts: topic 0 holds aa twice; theta from the per-document counts.
    const auto& phi = *s.fit.phi;
    ASSERT_EQ(phi.rows, 3u);
    ASSERT_EQ(phi.cols, 4u);
    EXPECT_DOUBLE_EQ(phi.data[0], (2 + 0.01) / (2 + 4 * 0.01));
    EXPECT_DOUBLE_EQ(phi.data[2 * 4 + 3], 0.01 / (0 + 4 * 0.01));
    const auto& theta = *s.fit.theta;
    ASSERT_EQ(theta.rows, 2u);
    EXPECT_DOUBLE_EQ(theta.data[0 * 3 + 1], (1 + 0.5) / (2 + 1.5));
    EXPECT_DOUBLE_EQ(theta.data[1 * 3 + 2], 0.5 / (2 + 1.5));
}

TEST(LdaStateRead, PriorsAndTopicCount) {
    struct Case {
        const char* header;
        uint64_t K;
        std::vector<double> alpha;
        double beta;
    };
    const std::vector<Case> cases{
        {"", 2, {1, 1}, 0.01},                                   // K from the largest topic, alpha 1 each
        {"#alpha : \n", 2, {1, 1}, 0.01},                        // an empty alpha line changes nothing
        {"#alpha : 9\n#alpha : 0.25 +2e-1 3\n", 3, {0.25, 0.2, 3}, 0.01},  // last line wins
        {"#alpha:2 3\n#beta:0.5 junk\n", 2, {2, 3}, 0.5},         // ":" optional; beta ignores the rest
        {"#beta : 1E-3\n#beta : 0.7\n", 2, {1, 1}, 0.7},
        {"#alpha : 1. .5\n", 2, {1, 0.5}, 0.01},
        {"#alpha : 4.9e-324 1\n", 2, {4.9e-324, 1}, 0.01},      // a subnormal is > 0, as for the constructor
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.header) + "0 d 0 0 w 0\n0 d 1 1 v 1\n";
        const LoadedState s = parse(text);
        const auto& m = *s.fit.model;
        EXPECT_EQ(m.num_topics, c.K) << c.header;
        EXPECT_EQ(m.alpha, c.alpha) << c.header;
        EXPECT_EQ(m.beta, c.beta) << c.header;
    }
}

TEST(LdaStateRead, PriorsTheConstructorRefusesAreRefused) {
    // A negative beta once made the sparse sampler index outside its lists; every loader now
    // takes only what LDA(...) would.
    for (const char* header : {"#beta : 0", "#beta : -0.001", "#beta : -0", "#beta : nan", "#beta : inf",
                               "#beta : junk 0.5", "#beta", "#beta :", "#alpha : 1 0", "#alpha : 1 x 2",
                               "#alpha : -inf", "#alpha : NaN", "#alpha : 1e999", "#alphabet soup"}) {
        const std::string text = std::string(header) + "\n0 d 0 0 w 0\n";
        EXPECT_EQ(error_of<ValueError>(text), "malformed state row: \"" + std::string(header) + "\"") << header;
    }
}

TEST(LdaStateRead, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases{
        {"", "state file contains no token rows"},
        {"#doc source pos typeindex type topic\n#alpha : 1\n\n  \n", "state file contains no token rows"},
        {"0 d 0 0 w\n", "malformed state row: \"0 d 0 0 w\""},
        {"x d 0 0 w 0\n", "malformed state row: \"x d 0 0 w 0\""},
        {"0 d -1 0 w 0\n", "malformed state row: \"0 d -1 0 w 0\""},
        {"0 d 0 4294967296 w 0\n", "malformed state row: \"0 d 0 4294967296 w 0\""},
        {"0 d 0 0 w -1\n", "malformed state row: \"0 d 0 0 w -1\""},
        {"0 d 0 0 w 4294967296\n", "malformed state row: \"0 d 0 0 w 4294967296\""},
        {"18446744073709551616 d 0 0 w 0\n", "malformed state row: \"18446744073709551616 d 0 0 w 0\""},
        {"0 d 0 0 w 1.0\n", "malformed state row: \"0 d 0 0 w 1.0\""},
        {"0 d 0 0 w ++1\n", "malformed state row: \"0 d 0 0 w ++1\""},
        // Untrimmed line in the message, with its escapes; the CR before LF is dropped first.
        {"\t0 \"q\\ 0 0 w x\r\n", "malformed state row: \"\\t0 \\\"q\\\\ 0 0 w x\""},
        {"0 d\xc2\xa0" "0 0 w x 'a'\n", "malformed state row: \"0 d\\u{a0}0 0 w x 'a'\""},
        // Combining marks and other non-printing characters are escaped too.
        {"0 d 0 0 w x\xcc\x81\x7f\xe2\x80\x8b\n", "malformed state row: \"0 d 0 0 w x\\u{301}\\u{7f}\\u{200b}\""},
        // A blank before the column header makes it a row.
        {" #doc source pos typeindex type topic\n", "malformed state row: \" #doc source pos typeindex type topic\""},
        // A byte-order mark is not white space.
        {"\xef\xbb\xbf#doc source pos typeindex type topic\n0 d 0 0 w 0\n",
         "malformed state row: \"\\u{feff}#doc source pos typeindex type topic\""},
        {"#alpha : 1 1\n0 d 0 0 w 0\n1 e 0 0 w 2\n", "document 1 has topic id 2 but the model has only 2 topics"},
        // One token per (document, position), in order or not, also when documents interleave.
        {"0 d 0 0 w 0\n0 d 0 1 v 0\n", "malformed state row: \"0 d 0 1 v 0\""},
        {"0 d 2 0 w 0\n0 d 1 0 w 0\n0 d 2 1 v 1\n", "malformed state row: \"0 d 2 1 v 1\""},
        {"0 d 0 0 w 0\n1 e 0 0 w 0\n0 x 0 0 w 0\n", "malformed state row: \"0 x 0 0 w 0\""},
        // One word per type index.
        {"0 d 0 0 w 0\n0 d 1 0 v 0\n", "malformed state row: \"0 d 1 0 v 0\""},
        {"0 d 0 0 w 0\n\xff", "invalid utf-8 sequence of 1 bytes from index 12"},
        {"0 d 0 0 w\xc3", "incomplete utf-8 byte sequence from index 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<ValueError>(c.text), c.message) << c.text;
}

TEST(LdaStateRead, GzipContentMustBeUtf8) {
    const auto gz = lda::gzip_encode("0 d 0 0 w\xff 0\n");
    try {
        lda::parse_state(gz);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
    }
}

TEST(LdaStateRead, SizesTheRowsCannotJustifyAreRefused) {
    lda::StateLimits tight;
    tight.dense_floor_bytes = 4096;
    tight.dense_bytes_per_row = 16;
    // One row naming word 2^32 - 1: a vocabulary of 2^32 entries.
    EXPECT_EQ(error_of<ValueError>("0 d 0 4294967295 w 0\n").rfind("state file too large to load: 1 topics over "
                                                                    "4294967296 words",
                                                                    0),
              0u);
    // One row with topic 2^32 - 1 and no alpha line: 2^32 topics.
    EXPECT_EQ(error_of<ValueError>("0 d 0 0 w 4294967295\n").rfind("state file too large to load: 4294967296 topics",
                                                                   0),
              0u);
    // A 17-byte row asking for 8.4 million topics.
    EXPECT_EQ(error_of<ValueError>("0 d 0 0 w 8388607").rfind("state file too large to load: 8388608 topics over 1 "
                                                              "words and 1 documents need more memory than 1 token rows",
                                                              0),
              0u);
    // An alpha line of a million topics compresses to a few kilobytes, but one row cannot justify it.
    std::string bomb = "#alpha :";
    for (int k = 0; k < 1000000; ++k) bomb += " 1";
    bomb += "\n0 d 0 0 w 0\n";
    const auto gz = lda::gzip_encode(bomb);
    ASSERT_LT(gz.size(), 20000u);
    try {
        lda::parse_state(gz);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("state file too large to load: 1000000 topics", 0), 0u) << e.what();
    }
    // Within the default floor these are ordinary; a tight budget refuses them, more rows justify them.
    EXPECT_NO_THROW(parse("0 d 0 300 w 0\n"));
    EXPECT_EQ(error_of<ValueError>("0 d 0 300 w 0\n", tight).rfind("state file too large to load", 0), 0u);
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "0 d " + std::to_string(i) + " " + std::to_string(i % 301) + " w" +
                                          std::to_string(i % 301) + " 0\n";
    EXPECT_NO_THROW(parse(rows, tight));
    EXPECT_NO_THROW(parse("0 d 0 3 w 0\n", tight));
}

TEST(LdaStateRead, LinesAreBounded) {
    lda::StateLimits small;
    small.max_line_bytes = 16;
    const std::string ok = "0 d 0 0 w 0\n";
    const std::string long_comment = "# " + std::string(40, 'x') + "\n";
    EXPECT_EQ(error_of<ValueError>(ok + long_comment, small), "state file has a line longer than 16 bytes");
    try {
        lda::parse_state(lda::gzip_encode(long_comment + ok), small);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "state file has a line longer than 16 bytes");
    }
    EXPECT_NO_THROW(lda::parse_state(lda::gzip_encode(ok + "0 d 1 0 w 0    \r\n"), small));  // 16 bytes with the CR
}

TEST(LdaStateRead, GzipTextIsReadPieceByPieceWithTheSameErrors) {
    // Rows spread over many decoder buffers, lines split across buffer boundaries, CRLF.
    std::string text = "#alpha : 0.5 0.5\r\n";
    for (int i = 0; i < 20000; ++i) text += "3 name" + std::to_string(i % 7) + " " + std::to_string(i) + " " +
                                           std::to_string(i % 50) + " w" + std::to_string(i % 50) + " " +
                                           std::to_string(i % 2) + "\r\n";
    const LoadedState plain = parse(text);
    const LoadedState gz = lda::parse_state(lda::gzip_encode(text));
    EXPECT_EQ(gz.fit.corpus->documents, plain.fit.corpus->documents);
    EXPECT_EQ(gz.fit.corpus->vocabulary, plain.fit.corpus->vocabulary);
    EXPECT_EQ(gz.fit.corpus->doc_names, (std::vector<std::string>{"name0"}));
    EXPECT_EQ(gz.fit.model->doc_topics, plain.fit.model->doc_topics);

    // A damaged stream outranks text that is not UTF-8, which outranks a bad row, wherever each is.
    auto gz_error = [](const std::vector<uint8_t>& data) -> std::string {
        try {
            lda::parse_state(data);
        } catch (const IoError& e) {
            return std::string("IoError: ") + e.what();
        } catch (const ValueError& e) {
            return std::string("ValueError: ") + e.what();
        }
        return "no error";
    };
    const std::string bad_row = "0 d 0 0 w\n";
    auto damaged = lda::gzip_encode(bad_row + text);
    damaged[damaged.size() - 8] ^= 1;
    EXPECT_EQ(gz_error(damaged), "IoError: corrupt gzip stream does not have a matching checksum");
    EXPECT_EQ(gz_error(lda::gzip_encode(bad_row + text + "\xff\n")), "IoError: stream did not contain valid UTF-8");
    EXPECT_EQ(gz_error(lda::gzip_encode(text + bad_row)), "ValueError: malformed state row: \"0 d 0 0 w\"");
}

TEST(LdaStateRead, CountLimitComesFromTheCountState) {
    // Topic 65536 makes K = 65537 (17 topic bits), so a word may occur at most 2^15 - 1 times.
    auto rows = [](int n) {
        std::string text = "0 d 0 1 v 65536\n";
        for (int i = 0; i < n; ++i) text += "0 d " + std::to_string(i + 1) + " 0 w 0\n";
        return text;
    };
    EXPECT_NO_THROW(parse(rows(32767)));
    EXPECT_EQ(error_of<ValueError>(rows(32768)),
              "morvel: a word occurs 32768 times, but the packed (count, topic) table for num_topics=65537 can "
              "represent at most 32767 occurrences of a single word in one topic (32-bit packing). Reduce "
              "num_topics or split the corpus.");
}

// ---- writing

TEST(LdaStateWrite, TextLayoutAndRoundTrip) {
    const LoadedState s = parse(
        "#alpha : 0.1 2.5 1\n#beta : 0.0000001\n"
        "7 NA 0 2 zz 2\n7 NA 1 0 aa 1\n3 named 4 1 bb 0\n3 named 2 2 zz 1\n");
    const std::string text = lda::state_text(s.fit);
    EXPECT_EQ(text,
              "#doc source pos typeindex type topic\n"
              "#alpha : 0.1 2.5 1\n"
              "#beta : 0.0000001\n"
              "0 named 0 2 zz 1\n"
              "0 named 1 1 bb 0\n"
              "1 doc_7 0 2 zz 2\n"
              "1 doc_7 1 0 aa 1\n");
    // A second trip changes nothing.
    const LoadedState t = reload(s);
    EXPECT_EQ(lda::state_text(t.fit), text);
    EXPECT_EQ(t.fit.corpus->vocabulary, s.fit.corpus->vocabulary);
    EXPECT_EQ(t.fit.model->doc_topics, s.fit.model->doc_topics);
    EXPECT_EQ(t.fit.phi->data, s.fit.phi->data);
}

TEST(LdaStateWrite, EmptyDocumentsAndMissingNames) {
    LoadedState s = parse("0 a 0 0 w 0\n1 b 0 1 v 1\n");
    auto& c = *s.fit.corpus;
    // An empty document between the two, and names that are empty or missing.
    c.documents.insert(c.documents.begin() + 1, std::vector<uint32_t>{});
    s.fit.model->doc_topics.insert(s.fit.model->doc_topics.begin() + 1, std::vector<uint32_t>{});
    c.doc_names = {""};
    EXPECT_EQ(lda::state_text(s.fit),
              "#doc source pos typeindex type topic\n#alpha : 1 1\n#beta : 0.01\n"
              "0 NA 0 0 w 0\n#empty 1 NA\n2 NA 0 1 v 1\n");
    // The empty document stays a document, in its place, with the prior as its proportions.
    const LoadedState back = reload(s);
    EXPECT_EQ(back.fit.corpus->doc_names, (std::vector<std::string>{"doc_0", "doc_1", "doc_2"}));
    EXPECT_EQ(back.fit.corpus->documents, c.documents);
    EXPECT_EQ(back.fit.model->doc_topics, s.fit.model->doc_topics);
    EXPECT_EQ(back.fit.theta->rows, 3u);
    EXPECT_EQ(back.fit.theta->data[2], 0.5);
    EXPECT_EQ(back.fit.theta->data[3], 0.5);
    EXPECT_EQ(lda::state_text(back.fit),
              "#doc source pos typeindex type topic\n#alpha : 1 1\n#beta : 0.01\n"
              "0 doc_0 0 0 w 0\n#empty 1 doc_1\n2 doc_2 0 1 v 1\n");
    // Trailing empty documents too; a named one keeps its name.
    c.documents.push_back({});
    s.fit.model->doc_topics.push_back({});
    c.doc_names = {"", "", "", "last"};
    EXPECT_EQ(reload(s).fit.corpus->doc_names, (std::vector<std::string>{"doc_0", "doc_1", "doc_2", "last"}));
    // A name with white space on an empty document is refused like any other.
    c.doc_names = {"", "", "", "la st"};
    EXPECT_THROW(lda::state_text(s.fit), ValueError);
}

TEST(LdaStateRead, EmptyDocumentLines) {
    const LoadedState s = parse("#empty 4 e\n1 a 0 0 w 0\n#empty\t0  NA extra\n#emptiness is a comment\n");
    EXPECT_EQ(s.fit.corpus->doc_names, (std::vector<std::string>{"doc_0", "a", "e"}));
    EXPECT_EQ(s.fit.corpus->documents, (std::vector<std::vector<uint32_t>>{{}, {0}, {}}));
    // Files without "#empty" lines read as they always did.
    EXPECT_EQ(parse("0 a 0 0 w 0\n2 b 0 0 w 0\n").fit.corpus->documents.size(), 2u);
    const std::vector<std::pair<const char*, const char*>> cases{
        {"#empty\n0 a 0 0 w 0\n", "malformed state row: \"#empty\""},
        {"#empty 3\n0 a 0 0 w 0\n", "malformed state row: \"#empty 3\""},
        {"#empty x a\n0 a 0 0 w 0\n", "malformed state row: \"#empty x a\""},
        {"#empty 0 a\n0 a 0 0 w 0\n", "malformed state row: \"0 a 0 0 w 0\""},
        {"0 a 0 0 w 0\n#empty 0 a\n", "malformed state row: \"#empty 0 a\""},
        {"#empty 1 a\n#empty 1 a\n0 a 0 0 w 0\n", "malformed state row: \"#empty 1 a\""},
        {"#empty 0 a\n", "state file contains no token rows"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of<ValueError>(text), message) << text;
}

TEST(LdaStateWrite, RefusesFieldsTheRowsCannotCarry) {
    struct Case {
        const char* what;
        std::string name, word;
        const char* message;
    };
    const std::vector<Case> cases{
        {"blank in a name", "my doc", "w",
         "cannot write the token state: the name of document 0 (\"my doc\") contains white space"},
        {"no-break space in a word", "d", "a\xc2\xa0" "b",
         "cannot write the token state: word id 0 (\"a\xc2\xa0" "b\") is empty or contains white space"},
        {"empty word", "d", "", "cannot write the token state: word id 0 (\"\") is empty or contains white space"},
        {"newline in a word", "d", "a\nb",
         "cannot write the token state: word id 0 (\"a\\nb\") is empty or contains white space"},
    };
    for (const auto& c : cases) {
        LoadedState s = parse("0 d 0 0 w 0\n");
        s.fit.corpus->doc_names[0] = c.name;
        s.fit.corpus->vocabulary[0] = c.word;
        try {
            lda::state_text(s.fit);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
    // Empty words that no token uses (the gaps of a sparse vocabulary) are never written.
    const LoadedState sparse = parse("0 d 0 3 w 0\n");
    EXPECT_NO_THROW(lda::state_text(sparse.fit));
}
