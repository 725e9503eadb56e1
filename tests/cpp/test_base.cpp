#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "base/fast_mod.h"
#include "base/progress.h"
#include "base/rng.h"
#include "base/unicode.h"

using namespace morvel;

TEST(Format, RealShortestWithoutExponent) {
    struct Case { double x; const char* want; };
    const Case cases[] = {
        {1.0, "1"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {1e20, "100000000000000000000"},
        {-3.25, "-3.25"}, {0.1, "0.1"}, {123456.789, "123456.789"}, {-0.0, "-0"}, {0.0, "0"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {1e-6, "0.000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_real(c.x), c.want) << c.want;
    EXPECT_EQ(fmt_real(5e-324), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(fmt_real(0.1f), "0.1");
    EXPECT_EQ(fmt_real(0.8333333f), "0.8333333");
}

TEST(Format, QuoteEscapesDebugForm) {
    EXPECT_EQ(quote("abc"), "\"abc\"");
    EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
    EXPECT_EQ(quote(std::string("a\0b\x1b", 4)), "\"a\\0b\\u{1b}\"");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // C1 control characters (U+0080..U+009F) are control characters too; U+00A0 is not.
    EXPECT_EQ(quote("a\xc2\x85" "b\xc2\x80\xc2\x9f\xc2\xa0"), "\"a\\u{85}b\\u{80}\\u{9f}\xc2\xa0\"");
    // Ill-formed UTF-8 passes as it is; a control after it is still escaped.
    EXPECT_EQ(quote("\xe2\x82\n\xff"), "\"\xe2\x82\\n\xff\"");
}

TEST(Format, QuoteUnprintable) {
    // Besides the controls: separators other than the ASCII space, format characters, private
    // use, unassigned code points and combining marks; printable text and ' stay as they are.
    struct Case { const char* in; const char* want; };
    const Case cases[] = {
        {"a b'c", "\"a b'c\""},
        {"\t\x1b\x7f\xc2\x85", "\"\\t\\u{1b}\\u{7f}\\u{85}\""},
        {"x\xc2\xa0y\xe3\x80\x80", "\"x\\u{a0}y\\u{3000}\""},      // U+00A0, U+3000
        {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{200b}\\u{2028}\\u{2029}\""},
        {"\xee\x80\x80\xef\xbf\xbf", "\"\\u{e000}\\u{ffff}\""},          // private use, noncharacter
        {"e\xcc\x81 caf\xc3\xa9 \xf0\x9f\x98\x80", "\"e\\u{301} caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in, Escape::unprintable), c.want) << c.in;
    EXPECT_EQ(quote("\xc2\xa0"), "\"\xc2\xa0\"");  // the default form keeps them
}

TEST(Rng, ModelGeneratorSeedingAndDraws) {
    auto a = rng::Pcg64Mcg::from_seed(13), b = rng::Pcg64Mcg::from_seed(13);
    auto c = rng::Pcg64Mcg::from_seed(0), d = rng::Pcg64Mcg::from_seed(1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
    EXPECT_NE(c.next_u64(), d.next_u64());
    for (uint64_t s : {0ULL, 1ULL, 2ULL, 13ULL, ~0ULL})
        EXPECT_EQ(rng::Pcg64Mcg::from_seed(s).state() & 1, 1u);
    auto before = a.state();
    EXPECT_EQ(a.index(1), 0u);
    EXPECT_NE(a.state(), before);  // consumed an output
    for (int i = 0; i < 1000; ++i) {
        double u = a.uniform();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        EXPECT_LT(a.index(7), 7u);
    }
    EXPECT_THROW(a.index(0), Panic);
}

TEST(Rng, ModelGeneratorGoldenStream) {
    // Seed expansion and multiplier computed by hand from the definition (128-bit arithmetic).
    auto w = rng::seed_words<4>(0);
    rng::u128 s = 0;
    for (int i = 3; i >= 0; --i) s = (s << 32) | w[i];
    s |= 1;
    rng::u128 s1 = s * rng::Pcg64Mcg::kMul;
    uint64_t x = uint64_t(s1 >> 64) ^ uint64_t(s1);
    uint64_t want = (x >> int(s1 >> 122)) | (x << ((64 - int(s1 >> 122)) & 63));
    EXPECT_EQ(rng::Pcg64Mcg::from_seed(0).next_u64(), want);
}

TEST(Rng, ChaCha8KnownKeystream) {
    // ChaCha8, all-zero key and nonce: first key-stream bytes 3e 00 ef 2f 89 5f 40 d6 ...
    rng::ChaCha8 g(std::array<uint32_t, 8>{});
    EXPECT_EQ(g.next_u32(), 0x2fef003eu);
    EXPECT_EQ(g.next_u32(), 0xd6405f89u);
}

TEST(Rng, ChaCha8BlockFillsContinueTheStream) {
    // From any position in a block (odd ones split a 64-bit output across blocks), runs shorter
    // than a block, across sixteen-, eight- and four-block runs and their tails; the single draws go
    // on after them.
    for (size_t skip : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{37}}) {
        for (size_t n : {size_t{0}, size_t{3}, size_t{64}, size_t{129}, size_t{200}, size_t{700}}) {
            auto a = rng::ChaCha8::from_u64(9), b = rng::ChaCha8::from_u64(9);
            for (size_t i = 0; i < skip; ++i) a.next_u32(), b.next_u32();
            std::vector<uint32_t> words(n);
            a.fill_u32(words.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(words[i], b.next_u32()) << skip << " " << n << " " << i;
            std::vector<uint64_t> wide(n);
            a.fill_u64(wide.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(wide[i], b.next_u64()) << skip << " " << n << " " << i;
            EXPECT_EQ(a.next_u64(), b.next_u64());
        }
    }
}

TEST(Rng, ChaCha8BlockFillsCarryTheCounterPastItsLowWord) {
    // Runs that start five blocks before block 2^32, so the carry into the counter's high word
    // falls inside a sixteen-block run (an eight-block one on a machine without AVX-512).
    auto a = rng::ChaCha8::from_u64(9), b = rng::ChaCha8::from_u64(9);
    a.discard_u64((rng::u128{1} << 35) - 40);
    b.discard_u64((rng::u128{1} << 35) - 40);
    std::vector<uint32_t> words(300);
    a.fill_u32(words.data(), words.size());
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], b.next_u32()) << i;
}

TEST(Rng, ChaCha8DiscardLandsWhereDrawsWould) {
    // From inside a block or on its edge, by nothing, less than a block, across several blocks.
    for (size_t skip : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{37}}) {
        for (size_t n : {size_t{0}, size_t{3}, size_t{8}, size_t{64}, size_t{129}}) {
            auto a = rng::ChaCha8::from_u64(9), b = rng::ChaCha8::from_u64(9);
            for (size_t i = 0; i < skip; ++i) a.next_u32(), b.next_u32();
            a.discard_u64(n);
            for (size_t i = 0; i < n; ++i) b.next_u64();
            for (size_t i = 0; i < 20; ++i) ASSERT_EQ(a.next_u32(), b.next_u32()) << skip << " " << n << " " << i;
        }
    }
}

TEST(Rng, ChaCha8DrawnAheadGivesTheSameStreamAndGivesBackTheRest) {
    // From any position in a block (odd ones never realign), across several runs and at a run's
    // end; mixed draws take the same outputs, and the generator afterwards goes on where single
    // calls would have left it, on a block boundary or not.
    for (size_t skip : {size_t{0}, size_t{1}, size_t{6}, size_t{16}, size_t{37}}) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{64}, size_t{72}, size_t{300}}) {
            auto a = rng::ChaCha8::from_u64(4), b = rng::ChaCha8::from_u64(4);
            for (size_t i = 0; i < skip; ++i) a.next_u32(), b.next_u32();
            {
                rng::ChaChaAhead ahead(a);
                for (size_t i = 0; i < n; ++i) {
                    if (i % 7 == 3)
                        ASSERT_EQ(ahead.index(1000), b.index(1000)) << skip << " " << n << " " << i;
                    else
                        ASSERT_EQ(ahead.next_u64(), b.next_u64()) << skip << " " << n << " " << i;
                }
            }
            EXPECT_EQ(a.words_taken(), b.words_taken());
            for (int i = 0; i < 40; ++i) ASSERT_EQ(a.next_u32(), b.next_u32()) << skip << " " << n << " " << i;
        }
    }
}

TEST(Unicode, TrimAndValidate) {
    EXPECT_EQ(unicode::trim_white(" \t TRUE \n"), "TRUE");
    EXPECT_EQ(unicode::trim_white("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0, U+3000
    EXPECT_EQ(unicode::trim_white("   "), "");
    EXPECT_TRUE(unicode::is_valid_utf8("h\xc3\xa9"));
    EXPECT_FALSE(unicode::is_valid_utf8("\xff"));
    EXPECT_FALSE(unicode::is_valid_utf8("\xc3"));
}

TEST(Unicode, WhiteSpaceScanning) {
    // Fields split at runs of White_Space code points (U+00A0, U+3000 and U+1680 among them).
    struct Case { const char* in; std::vector<std::string> fields; bool white; };
    const Case cases[] = {
        {"", {}, false},
        {" \t ", {}, true},
        {"a", {"a"}, false},
        {"\xe2\x80\x8b" "a", {"\xe2\x80\x8b" "a"}, false},  // U+200B is not white space
        {"  a\tb  c\n", {"a", "b", "c"}, true},
        {"x\xc2\xa0y\xe3\x80\x80z\xe1\x9a\x80", {"x", "y", "z"}, true},
        {"caf\xc3\xa9\xe2\x80\xa8w", {"caf\xc3\xa9", "w"}, true},  // U+2028
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        unicode::split_white(c.in, [&](std::string_view p) {
            got.emplace_back(p);
            return true;
        });
        EXPECT_EQ(got, c.fields) << c.in;
        EXPECT_EQ(unicode::has_white(c.in), c.white) << c.in;
    }
    // The callback stops the split.
    std::vector<std::string_view> first;
    unicode::split_white("a b c", [&](std::string_view p) {
        first.push_back(p);
        return false;
    });
    EXPECT_EQ(first, std::vector<std::string_view>{"a"});
    size_t after = 0;
    EXPECT_EQ(unicode::find_white("ab\xe3\x80\x80" "cd", after), 2u);
    EXPECT_EQ(after, 5u);
    EXPECT_EQ(unicode::find_white("ab cd ef", after, 4), 5u);
    EXPECT_EQ(unicode::find_white("abc", after), std::string_view::npos);
    EXPECT_EQ(unicode::skip_white(" \xc2\xa0 x "), 4u);
    EXPECT_EQ(unicode::skip_white("   "), 3u);
}

TEST(Error, IoErrorText) {
    EXPECT_STREQ(IoError::from_errno(2).what(), "No such file or directory (os error 2)");
}

TEST(Loop, EventsAndReportCadence) {
    // (prev, done] chunks of a 10-sweep loop with interval 4: events after sweeps 4 and 8 only;
    // reports there and after the last sweep; interval 0 never.
    struct Case { uint64_t prev, done, interval; bool fires, report; };
    const Case cases[] = {
        {0, 1, 4, false, false}, {3, 4, 4, true, true},   {4, 5, 4, false, false}, {6, 9, 4, true, true},
        {8, 10, 4, false, true}, {9, 10, 4, false, true}, {0, 10, 0, false, false}, {9, 10, 1, true, true},
        {0, 3, 4, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loop::fires(c.prev, c.done, c.interval), c.fires) << c.prev << ".." << c.done;
        EXPECT_EQ(loop::report_due(c.prev, c.done, 10, c.interval), c.report) << c.prev << ".." << c.done;
        if (c.done == c.prev + 1) {
            EXPECT_EQ(loop::fires(c.done, c.interval), c.fires) << c.done;
            EXPECT_EQ(loop::report_due(c.done, 10, c.interval), c.report) << c.done;
        }
    }
    // Nobody listening: never due, whatever the cadence says.
    EXPECT_FALSE(ProgressFn{}.due(4, 10, 4));
    const ProgressFn listening([](uint64_t, uint64_t, const ProgressPayload&) { return true; });
    EXPECT_TRUE(listening.due(10, 10, 4));
    EXPECT_TRUE(listening.due(3, 5, 10, 4));
    EXPECT_FALSE(listening.due(5, 10, 0));
}

TEST(Loop, RelativeChangeConvergence) {
    EXPECT_DOUBLE_EQ(loop::relative_change(-200.0, -199.0), 1.0 / (200.0 + 1e-12));
    EXPECT_TRUE(loop::converged(-200.0, -199.9, 1e-3));
    EXPECT_FALSE(loop::converged(-200.0, -199.0, 1e-3));
    EXPECT_FALSE(loop::converged(-200.0, -200.0, 0.0));  // 0 disables, even with no change
    // A previous value of 0: the change is measured against 1e-12, not divided by zero.
    EXPECT_FALSE(loop::converged(0.0, 1e-6, 1e-3));
    EXPECT_TRUE(loop::converged(0.0, 0.0, 1e-3));
    // With a floor: |prev| above it counts as it is, below it the floor does.
    EXPECT_EQ(loop::relative_change_floored(-200.0, -199.0, 1e-10), 1.0 / 200.0);
    EXPECT_EQ(loop::relative_change_floored(1e-12, 2e-12, 1e-10), 1e-12 / 1e-10);
    EXPECT_EQ(loop::relative_change_floored(-0.5, 0.5, 1.0), 1.0);
}

TEST(Checks, DeprecatedAliasOnlyWhileTheDefaultStands) {
    struct Case { double value; std::optional<double> alias; double want; };
    const Case cases[] = {
        {1e-5, 1e-3, 1e-3},            // default kept: the alias counts
        {1e-5 + 0x1p-53, 1e-3, 1e-3},  // within 2^-52 of it
        {1e-4, 1e-3, 1e-4},            // given explicitly: it wins
        {1e-5, std::nullopt, 1e-5},
    };
    for (const auto& c : cases) EXPECT_EQ(checks::fold_alias(c.value, 1e-5, c.alias), c.want) << c.value;
    EXPECT_TRUE(std::isnan(checks::fold_alias(std::nan(""), 1e-5, 1e-3)));  // an invalid value is not replaced
}

TEST(Parallel, ArenasThatCannotBeBuiltRunOnTheCallingPool) {
    const size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    EXPECT_TRUE(par::arena_possible(1));
    EXPECT_TRUE(par::arena_possible(limit));
    EXPECT_FALSE(par::arena_possible(0));
    EXPECT_FALSE(par::arena_possible(limit + 1));
    for (size_t threads : {size_t{0}, limit + 1, size_t{1} << 31, SIZE_MAX}) {
        const int seen = par::with_workers(threads, [] { return tbb::this_task_arena::max_concurrency(); });
        EXPECT_EQ(seen, static_cast<int>(par::pool_size())) << threads;
    }
    EXPECT_EQ(par::with_workers(1, [] { return tbb::this_task_arena::max_concurrency(); }), 1);
}

TEST(Parallel, InOrderVisitsEveryItemOnceAndStartsThemInListOrder) {
    // The first item of the list starts before the last; every item once, with nested loops
    // inside, on pools of 1 and 4; and an empty list does nothing.
    for (size_t workers : {size_t{1}, size_t{4}}) {
        std::vector<uint32_t> order(37);
        for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>((k * 17) % order.size());
        std::vector<int> seen(order.size(), 0);
        std::vector<uint64_t> inner(order.size(), 0);
        std::vector<size_t> started(order.size());
        std::atomic<size_t> clock{0};
        par::with_workers(workers, [&] {
            par::for_each_in_order(order, [&](size_t item) {
                started[item] = clock.fetch_add(1);
                ++seen[item];
                std::vector<uint64_t> part(8, 0);
                par::for_each_index(part.size(), 1, [&](size_t j) { part[j] = item * 10 + j; });
                for (uint64_t x : part) inner[item] += x;
            });
            return 0;
        });
        for (size_t item = 0; item < order.size(); ++item) {
            EXPECT_EQ(seen[item], 1) << workers;
            EXPECT_EQ(inner[item], item * 80 + 28) << workers;
        }
        if (workers == 1) {
            for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(started[order[k]], k);
        }
        EXPECT_LT(started[order.front()], started[order.back()]) << workers;
    }
    par::for_each_in_order({}, [](size_t) { FAIL(); });
}

TEST(FastMod, MatchesRemainder) {
    const uint64_t divisors[] = {2, 3, 7, 10000, 65536, 99991, 0x80000000ULL, 0xFFFFFFFFULL};
    auto g = rng::ChaCha8::from_u64(5);
    for (uint64_t n : divisors) {
        const FastMod mod(n);
        const uint64_t edges[] = {0, 1, n - 1, n, n + 1, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - n,
                                  (UINT64_MAX / n) * n, (UINT64_MAX / n) * n - 1};
        for (uint64_t z : edges) EXPECT_EQ(mod(z), z % n) << n << " " << z;
        for (int i = 0; i < 100000; ++i) {
            const uint64_t z = g.next_u64();
            ASSERT_EQ(mod(z), z % n) << n << " " << z;
        }
    }
}
