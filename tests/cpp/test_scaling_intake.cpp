/*
 * Checks the intake steps that turn labels and token lists into numbered words and per-document
 * ids, then into count vocabularies, sparse count rows, author groupings and anchors. Token lists
 * are interned into words (ids in order of first sighting), docs and names. count_vocabulary
 * filters and reorders those words and gives id_of, from interned id to vocabulary position, which
 * sparse_counts and kept_ids read documents through. Several tests rerun the same work under
 * par::with_workers with different pool sizes and require identical results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "error_text.h"
#include "models/scaling/intake.h"

using namespace morvel;
using scaling::CountVocabulary;

TEST(ScalingIntake, LabelsNumberedByBytes) {
    // Names come out sorted by raw bytes, so "10" precedes "9", "B" precedes "a", and the escaped
    // non-ASCII bytes sort last; both copies of "a" share index 3.
    const auto n = scaling::number_labels({"9", "a", "10", "B", "a", "\xc3\xa9"});
    EXPECT_EQ(n.names, (std::vector<std::string>{"10", "9", "B", "a", "\xc3\xa9"}));
    EXPECT_EQ(n.index, (std::vector<uint32_t>{1, 3, 0, 2, 3, 4}));
}

TEST(ScalingIntake, TokenListsKeepEveryStringAndEmptyDocuments) {
    // Ids follow first sighting: "b" is 0, the empty string is a real word with id 1, and "a" is
    // 2. The empty second document stays as an empty row, and names default to doc_ plus the
    // position.
    const auto d = scaling::intern_token_lists({{"b", "", "a", "b"}, {}, {"a"}});
    EXPECT_EQ(d.words, (std::vector<std::string>{"b", "", "a"}));
    EXPECT_EQ(d.docs, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 0}, {}, {2}}));
    EXPECT_EQ(d.names, (std::vector<std::string>{"doc_0", "doc_1", "doc_2"}));
}

TEST(ScalingIntake, ManyDocumentsSameIdsAndCountsForAnyPoolSize) {
    // Enough documents for several interning blocks; ids must still follow the first sighting
    // over the whole input, and the counts must not depend on the workers.
    std::vector<std::vector<std::string>> lists(101);
    // Document lengths cycle through (d * 7) % 13, so document 0 and every thirteenth one are
    // empty, and tokens range over at most 97 strings.
    for (size_t d = 0; d < lists.size(); ++d)
        for (size_t k = 0; k < (d * 7) % 13; ++k) lists[d].push_back("t" + std::to_string((d * 31 + k * 17) % 97));
    // Brute-force reference for the word order: each string in order of its first appearance
    // across all documents.
    std::vector<std::string> first_seen;
    for (const auto& doc : lists)
        for (const auto& t : doc)
            if (std::find(first_seen.begin(), first_seen.end(), t) == first_seen.end()) first_seen.push_back(t);
    // Identity map from document to row, so each sparse row is one document's counts.
    std::vector<uint32_t> each(lists.size());
    for (size_t d = 0; d < each.size(); ++d) each[d] = static_cast<uint32_t>(d);
    // Filled on the first worker count and compared against on the later ones.
    std::optional<scaling::TokenDocs> ref;
    std::optional<std::vector<scaling::SparseRow>> ref_rows;
    for (size_t workers : {1, 3, 4}) {
        par::with_workers(workers, [&] {
            const auto d = scaling::intern_token_lists(lists);
            EXPECT_EQ(d.words, first_seen);
            // The same documents given as views into their strings.
            std::vector<std::string_view> views;
            // starts holds D + 1 offsets into views; document d is views[starts[d], starts[d +
            // 1]).
            std::vector<size_t> starts{0};
            for (const auto& doc : lists) {
                views.insert(views.end(), doc.begin(), doc.end());
                starts.push_back(views.size());
            }
            scaling::TokenInterner whole;
            whole.add(views, starts);
            // finish is called on an rvalue, so the interner is consumed once all documents are
            // added.
            const auto v = std::move(whole).finish();
            EXPECT_EQ(v.words, d.words);
            EXPECT_EQ(v.docs, d.docs);
            EXPECT_EQ(v.names, d.names);
            // And block by block, as the binding reads them (blocks of 1, 10 and 64 documents).
            for (size_t block : {1, 10, 64}) {
                scaling::TokenInterner interner;
                for (size_t b = 0; b < lists.size(); b += block) {
                    // The last block is shorter: with blocks of 64 the second covers documents 64
                    // to 100.
                    const size_t e = std::min(lists.size(), b + block);
                    // Offsets for documents b to e - 1, copied with the closing offset, so a block
                    // carries one more entry than it has documents.
                    std::vector<size_t> part(starts.begin() + b, starts.begin() + e + 1);
                    // Rebased to zero because each add receives only its block's views, not the
                    // whole array.
                    for (size_t& x : part) x -= starts[b];
                    interner.add(std::span(views).subspan(starts[b], starts[e] - starts[b]), part);
                }
                const auto blocks = std::move(interner).finish();
                EXPECT_EQ(blocks.words, d.words) << block;
                EXPECT_EQ(blocks.docs, d.docs) << block;
                EXPECT_EQ(blocks.names, d.names) << block;
            }
            // Round trip: each stored id must name the original string at the same place.
            for (size_t i = 0; i < lists.size(); ++i)
                for (size_t k = 0; k < lists[i].size(); ++k) EXPECT_EQ(d.words[d.docs[i][k]], lists[i][k]);
            // min_count 2 drops words seen once; the rows must not change with the pool size.
            const auto rows = scaling::sparse_counts(d, scaling::count_vocabulary(d, 2), each, each.size());
            if (!ref) {
                ref = d;
                ref_rows = rows;
            }
            EXPECT_EQ(d.docs, ref->docs);
            EXPECT_EQ(rows, *ref_rows);
        });
    }
}

TEST(ScalingIntake, CountVocabularyTalliesEveryTokenOnceForAnyPoolSize) {
    // Many tokens over few words, so the documents are counted in several blocks.
    std::vector<std::vector<std::string>> lists(64);
    for (size_t d = 0; d < lists.size(); ++d)
        for (size_t k = 0; k < 20 + d % 50; ++k) lists[d].push_back("w" + std::to_string((d * 13 + k * k) % 23));
    const auto d = scaling::intern_token_lists(lists);
    // Reference count of each interned word over all documents.
    std::vector<uint64_t> tally(d.words.size(), 0);
    for (const auto& doc : d.docs)
        for (uint32_t w : doc) ++tally[w];
    for (size_t workers : {1, 4}) {
        // min_count 1 keeps every word, so the vocabulary must be as large as the interned list.
        const CountVocabulary v = par::with_workers(workers, [&] { return scaling::count_vocabulary(d, 1); });
        ASSERT_EQ(v.words.size(), d.words.size());
        for (size_t i = 0; i < v.words.size(); ++i) {
            // Vocabulary order differs from interning order, so each word is found back by its
            // string to reach its tally.
            const size_t w = std::find(d.words.begin(), d.words.end(), v.words[i]) - d.words.begin();
            EXPECT_EQ(v.counts[i], tally[w]) << v.words[i] << " on " << workers;
            // id_of is indexed by interned id and gives the vocabulary position.
            EXPECT_EQ(v.id_of[w], i);
        }
    }
}

TEST(ScalingIntake, CorpusReadBackThroughItsVocabulary) {
    corpus::Corpus c;
    c.vocabulary = {"x", "y", "x"};  // a repeated string is one word
    c.documents = {{0, 2, 1}, {2}};
    c.doc_names = {"first", "second"};
    // The duplicate third entry merges into the first, so document ids 0, 2, 1 become 0, 0, 1, and
    // the names pass through unchanged.
    const auto d = scaling::intern_corpus(c);
    EXPECT_EQ(d.words, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(d.docs, (std::vector<std::vector<uint32_t>>{{0, 0, 1}, {0}}));
    EXPECT_EQ(d.names, c.doc_names);
}

TEST(ScalingIntake, CountVocabularyOrder) {
    // Counts are c:3, a:2, b:2, d:1, zz:1.
    const auto d = scaling::intern_token_lists({{"b", "c", "a", "c", "zz"}, {"a", "d", "c", "b"}});
    struct Case {
        uint64_t min_count;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {1, {"c", "a", "b", "d", "zz"}},  // count descending, ties by bytes
        {2, {"c", "a", "b"}},
        {3, {"c"}},
        {4, {}},
    };
    for (const Case& c : cases) {
        // Raising min_count only trims the tail of the same order: 2 keeps c, a, b; 3 keeps c; and
        // 4 keeps nothing.
        const CountVocabulary v = scaling::count_vocabulary(d, c.min_count);
        EXPECT_EQ(v.words, c.words) << c.min_count;
        for (size_t t = 0; t < d.words.size(); ++t) {
            const uint32_t id = v.id_of[t];
            // Words below the threshold map to kDropped rather than to a position.
            if (id == CountVocabulary::kDropped) continue;
            EXPECT_EQ(v.words[id], d.words[t]);
        }
    }
}

TEST(ScalingIntake, SparseCountsPerRow) {
    const auto d = scaling::intern_token_lists({{"a", "b", "a"}, {"c"}, {"b", "b", "rare"}, {"rare"}});
    const CountVocabulary v = scaling::count_vocabulary(d, 2);  // b:3 a:2 rare:2; c dropped
    ASSERT_EQ(v.words, (std::vector<std::string>{"b", "a", "rare"}));
    // Documents 0 and 2 share row 1, document 3 goes to row 0, document 1 to row 2, and row 3
    // receives none.
    const std::vector<uint32_t> row_of_doc = {1, 2, 1, 0};
    const auto rows = scaling::sparse_counts(d, v, row_of_doc, 4);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (scaling::SparseRow{{2, 1.0}}));
    // Row 1 sums a, b, a with b, b, rare: b 3, a 2, rare 1, listed by ascending vocabulary id.
    EXPECT_EQ(rows[1], (scaling::SparseRow{{0, 3.0}, {1, 2.0}, {2, 1.0}}));
    EXPECT_TRUE(rows[2].empty());  // its only token fell outside the vocabulary
    EXPECT_TRUE(rows[3].empty());  // no documents
}

TEST(ScalingIntake, DocumentAuthorsAndKeptIds) {
    const std::vector<std::string> docs = {"d0", "d1", "d2"};
    // With no grouping, each document is its own author, named and numbered as the documents are.
    const auto own = scaling::document_authors(std::nullopt, docs);
    EXPECT_EQ(own.names, docs);
    EXPECT_EQ(own.index, (std::vector<uint32_t>{0, 1, 2}));
    // Group labels are sorted, so a is 0 and b is 1, and equal labels share an index.
    const auto grouped = scaling::document_authors(std::vector<std::string>{"b", "a", "b"}, docs);
    EXPECT_EQ(grouped.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(grouped.index, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(error_text([&] { scaling::document_authors(std::vector<std::string>{"a"}, docs); }),
              "group must have length num_docs (3), got 1");

    const auto d = scaling::intern_token_lists({{"a", "rare", "b", "a"}, {"c"}, {"b"}});
    const CountVocabulary v = scaling::count_vocabulary(d, 2);  // a:2 b:2
    // Interned ids are a 0, rare 1, b 2, c 3; kept_ids rewrites each token to its vocabulary
    // position and drops rare and c, leaving the second document empty.
    EXPECT_EQ(scaling::kept_ids(d, v), (std::vector<std::vector<uint32_t>>{{0, 1, 0}, {}, {1}}));
}

TEST(ScalingIntake, Anchors) {
    const std::vector<std::string> names = {"x", "dup", "y", "dup"};
    // The name "dup" appears twice; the third argument only fills the error text.
    const auto a = scaling::resolve_anchors(names, {{"y", 2.0}, {"dup", -1.0}}, "an author label");
    EXPECT_EQ(a, (std::vector<std::pair<uint32_t, double>>{{1, -1.0}, {2, 2.0}}));  // first equal name, by index
    EXPECT_TRUE(scaling::resolve_anchors(names, {}, "an author label").empty());
    // The message escapes the quote inside the label and uses the caller's description of what a
    // label should be.
    EXPECT_EQ(error_text([&] { scaling::resolve_anchors(names, {{"q\"", 1.0}}, "a speaker label"); }),
              "anchor label \"q\\\"\" is not a speaker label");
}
