#include "corpus/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::corpus {

namespace {

// Limits that bound the work of one match attempt. The match limit is PCRE2's own default (a few
// tens of milliseconds of backtracking); the depth and heap limits stop deep recursion long
// before memory runs short.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 250'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr size_t kJitStackMax = size_t(1) << 20;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return fmt::format("regex engine error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string size_limit_message() {
    return fmt::format("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit);
}

// Per-thread scratch: the match data (one pair of offsets) and the JIT stack.
struct ThreadScratch {
    pcre2_match_data* md = nullptr;
    pcre2_jit_stack* jit = nullptr;
    ~ThreadScratch() {
        if (md) pcre2_match_data_free(md);
        if (jit) pcre2_jit_stack_free(jit);
    }
};

thread_local ThreadScratch tls_scratch;

ThreadScratch& scratch() {
    if (!tls_scratch.md) {
        tls_scratch.md = pcre2_match_data_create(1, nullptr);
        if (!tls_scratch.md) throw std::bad_alloc();
    }
    return tls_scratch;
}

// Called by the engine during a match: must not throw.
pcre2_jit_stack* jit_stack_callback(void*) noexcept {
    if (!tls_scratch.jit) tls_scratch.jit = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    return tls_scratch.jit;  // null falls back to the machine stack's 32 KiB
}

}  // namespace

std::string translate_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    bool quoted = false;
    size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (quoted) {
            if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'E') {
                out += "\\E";
                i += 2;
                quoted = false;
            } else {
                out.push_back(c);
                ++i;
            }
            continue;
        }
        if (c == '\\' && i + 1 < p.size()) {
            const char d = p[i + 1];
            if (d == 'Q') {
                quoted = true;
                out += "\\Q";
                i += 2;
            } else if (d == 'u' && i + 2 < p.size() && p[i + 2] == '{') {
                out += "\\x{";
                i += 3;
            } else {
                // Any other escape (an escaped backslash included) is copied whole, so the
                // character after it is never read as the start of an escape.
                out.push_back(c);
                out.push_back(d);
                i += 2;
            }
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    bool jit = false;
    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }
};

namespace {

// The Unicode version of the engine's tables. The scanner takes letters from ICU, whose tables
// may be newer; a letter the engine does not know yet is not a letter here either, so the
// scanner and the compiled pattern agree.
struct EngineUnicodeVersion {
    UVersionInfo v = {0, 0, 0, 0};
    EngineUnicodeVersion() {
        char buf[32] = {0};
        if (pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, buf) > 0) u_versionFromString(v, buf);
    }
};

bool known_to_engine(UChar32 c) {
    static const EngineUnicodeVersion engine;
    if (engine.v[0] == 0) return true;  // unknown version: trust ICU
    UVersionInfo age;
    u_charAge(c, age);
    return std::memcmp(age, engine.v, sizeof age) <= 0;
}

}  // namespace

Regex::Kind Regex::kind_non_ascii(const unsigned char* p, size_t& i, size_t n) {
    UChar32 c;
    int32_t k = 0;
    const int32_t len = static_cast<int32_t>(std::min<size_t>(n - i, 4));
    U8_NEXT(p + i, k, len, c);
    i += static_cast<size_t>(k);
    if (c < 0) return kOther;
    if (c == 0x2019 || c == 0x00B7) return kJoiner;
    return (U_GET_GC_MASK(c) & U_GC_L_MASK) && known_to_engine(c) ? kLetter : kOther;
}

Regex::Regex(std::string_view pattern, Syntax syntax) : impl_(std::make_unique<Impl>()) {
    default_ = syntax == Syntax::Tokens && pattern == kDefaultTokenRegex;
    const std::string translated = translate_pattern(pattern);
    int err = 0;
    PCRE2_SIZE off = 0;
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
    pcre2_compile_context* cctx = nullptr;
    if (syntax == Syntax::Words) {
        options |= PCRE2_DOLLAR_ENDONLY;
        cctx = pcre2_compile_context_create(nullptr);
        if (!cctx) throw std::bad_alloc();
        pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    }
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err,
                                &off, cctx);
    if (cctx) pcre2_compile_context_free(cctx);
    if (!impl_->code) {
        if (err == PCRE2_ERROR_PATTERN_TOO_LARGE)
            throw ValueError(size_limit_message());
        throw ValueError(fmt::format("regex parse error at offset {}: {}", off, pcre2_message(err)));
    }
    size_t size = 0;
    if (pcre2_pattern_info(impl_->code, PCRE2_INFO_SIZE, &size) == 0 && size > kRegexSizeLimit)
        throw ValueError(size_limit_message());
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
    impl_->mctx = pcre2_match_context_create(nullptr);
    if (!impl_->mctx) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->mctx, kMatchLimit);
    pcre2_set_depth_limit(impl_->mctx, kDepthLimit);
    pcre2_set_heap_limit(impl_->mctx, kHeapLimitKiB);
    if (impl_->jit) pcre2_jit_stack_assign(impl_->mctx, jit_stack_callback, nullptr);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::find(std::string_view text, size_t start, bool after_empty, bool checked, size_t& b,
                size_t& e) const {
    ThreadScratch& s = scratch();
    uint32_t opts = checked ? PCRE2_NO_UTF_CHECK : 0;
    if (after_empty) opts |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, opts,
                               s.md, impl_->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    if (rc < 0) {
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY)
            throw ValueError(fmt::format(
                "token_regex needs too much backtracking on this text ({}); simplify the pattern",
                pcre2_message(rc)));
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
            throw ValueError("text is not valid UTF-8");
        throw ValueError(pcre2_message(rc));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.md);
    b = ov[0];
    e = ov[1];
    // \K inside a lookahead can put the start after the end; such a match has no text.
    if (b > e) throw ValueError("token_regex produced a match that ends before it starts (\\K in a lookaround)");
    return 1;
}

bool Regex::contains(std::string_view text) const {
    ThreadScratch& s = scratch();
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, s.md,
                               impl_->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc >= 0) return true;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) throw ValueError("text is not valid UTF-8");
    throw RegexLimitError(pcre2_message(rc));
}

size_t Regex::next_code_point(std::string_view text, size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void append_lowercase(std::string_view s, std::string& out) {
    // ASCII in one pass; the first byte outside ASCII hands the whole text to ICU.
    const size_t base = out.size();
    out.resize(base + s.size());
    char* dst = out.data() + base;
    bool ascii = true;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (ascii) return;
    out.resize(base);
    // The root locale: no Turkish or Lithuanian tailoring, whatever the process locale is.
    struct CaseMap {
        UCaseMap* map = nullptr;
        CaseMap() {
            UErrorCode st = U_ZERO_ERROR;
            map = ucasemap_open("", 0, &st);
            if (U_FAILURE(st)) map = nullptr;
        }
        ~CaseMap() {
            if (map) ucasemap_close(map);
        }
    };
    if (s.size() > static_cast<size_t>(INT32_MAX / 3 - 4)) throw ValueError("token too long to lowercase");
    thread_local CaseMap cm;
    if (!cm.map) panic("could not open the Unicode case map");
    // Lowercasing grows UTF-8 text by at most a factor of three (U+0130 -> i + U+0307).
    size_t cap = s.size() * 3 + 4;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(base + cap);
        UErrorCode st = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(cm.map, out.data() + base, static_cast<int32_t>(cap), s.data(),
                                               static_cast<int32_t>(s.size()), &st);
        if (st == U_BUFFER_OVERFLOW_ERROR) {
            cap = static_cast<size_t>(n);
            continue;
        }
        if (U_FAILURE(st)) panic(fmt::format("Unicode lowercasing failed: {}", u_errorName(st)));
        out.resize(base + static_cast<size_t>(n));
        return;
    }
    panic("Unicode lowercasing did not fit its buffer");
}

std::string lowercase(std::string_view s) {
    std::string out;
    append_lowercase(s, out);
    return out;
}

std::vector<std::string> TokenList::to_vector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

void tokenize_into(const Regex& re, const StopwordSet& stopwords, std::string_view text,
                   const TokenizeOptions& opt, TokenList& out) {
    const bool check_stop = !stopwords.empty();
    re.for_each_match(text, [&](size_t b, size_t e) {
        const size_t start = out.chars.size();
        const std::string_view m = text.substr(b, e - b);
        if (opt.lowercase)
            append_lowercase(m, out.chars);
        else
            out.chars.append(m);
        const std::string_view tok = std::string_view(out.chars).substr(start);
        // Code points never outnumber bytes, so counting is needed only for a token that has
        // enough bytes but might have too few code points.
        const bool too_short =
            tok.size() < opt.min_length || (opt.min_length > 1 && count_code_points(tok) < opt.min_length);
        if (too_short ||
            (check_stop && stopwords.find(tok) != stopwords.end())) {
            out.chars.resize(start);
            return;
        }
        out.ends.push_back(out.chars.size());
    });
}

std::vector<std::string> tokenize(const Regex& re, const StopwordSet& stopwords, std::string_view text,
                                  const TokenizeOptions& opt) {
    TokenList list;
    tokenize_into(re, stopwords, text, opt, list);
    return list.to_vector();
}

void tokenize_parallel(const Regex& re, const StopwordSet& stopwords, std::span<const std::string_view> texts,
                       const TokenizeOptions& opt, std::span<TokenList> out) {
    MORVEL_ASSERT(out.size() >= texts.size(), "tokenize_parallel: output shorter than input");
    // Texts vary in length by orders of magnitude (one long text can outweigh thousands of short
    // ones), so every text is its own task.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, texts.size(), 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                out[i].clear();
                tokenize_into(re, stopwords, texts[i], opt, out[i]);
            }
        },
        tbb::simple_partitioner());
}

}  // namespace morvel::corpus
