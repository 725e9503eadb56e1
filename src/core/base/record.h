// The binary record codec of model saves. A record type lists its fields once, in a visitor
//
//     template <class F> void fields(F&& f) { f(a); f(b); f(c); }
//
// and that one list drives the exact size computation, the encoding and the decoding. The visitor
// must hand `f` its members (or nothing else that it owns), one call per field, in file order; the
// encoder visits through a const_cast and never writes.
//
// Kinds and their bytes (fixed width, little-endian, no names, no type tags):
//   bool                 1 byte, 0 or 1
//   integers             1/2/4/8 bytes, two's complement when signed (size_t is 8)
//   float, double        the IEEE bit pattern, 4/8 bytes (NaN payloads kept)
//   std::string          u64 byte length, then the UTF-8 bytes
//   std::vector<T>       u64 count, then the elements
//   SavedAs<T, S>        as std::vector<S>: a sequence kept in memory as T, each value cast on the
//                        way out and back (single-precision values in a file of doubles, say)
//   std::array, pair, tuple   the elements, no count
//   std::optional<T>     1 presence byte (0 absent, 1 present), then the value if present
//   std::variant<...>    u32 variant index, then the alternative (std::monostate is empty)
//   enum / enum class    u32 variant index; declare `constexpr uint32_t record_variant_count(E)`
//                        beside the enum (enumerators must be 0..n-1 in declaration order)
//   a type with fields   its fields in order
//
// Decoding never trusts a stored count for allocation: a sequence reserves at most what the
// remaining bytes could hold and at most 1 MiB worth of elements, and grows only as elements are
// really decoded. Bytes after the record are left to the caller.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/unicode.h"

namespace morvel::record {

static_assert(std::endian::native == std::endian::little,
              "the record encoding is little-endian and this build copies bytes as they are");

// The decoder's error texts. Both are ValueErrors so that one escaping unwrapped still reads as bad
// input, never as a bug.
struct DecodeError : ValueError {
    using ValueError::ValueError;
};
struct EncodeError : ValueError {
    using ValueError::ValueError;
};

// Upper bound of the up-front reservation of one decoded sequence.
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;

[[noreturn]] void fail_eof();                         // "io error: unexpected end of file"
// "io error: a string of {} bytes runs past the end of the data ({} bytes left)"
[[noreturn]] void fail_string_past_end(uint64_t length, size_t remaining);
[[noreturn]] void fail_bool(uint8_t byte);            // "..., expected 0 or 1, found {}"
[[noreturn]] void fail_presence(uint8_t byte);        // "tag for enum is not valid, found {}"
[[noreturn]] void fail_variant(uint64_t index, uint64_t count);
[[noreturn]] void fail_utf8(std::string_view text);   // "string is not valid utf8: {}"

using unicode::utf8_problem;

// ---- kinds

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_std_array : std::false_type {};
template <class T, size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_tuple_like : std::false_type {};
template <class A, class B> struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... T> struct is_tuple_like<std::tuple<T...>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};
template <class> inline constexpr bool always_false = false;
}  // namespace detail

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
template <class T>
concept Real = std::is_same_v<T, float> || std::is_same_v<T, double>;
// Kinds whose every bit pattern is valid, so a sequence of them is copied in one block.
template <class T>
concept Plain = Integer<T> || Real<T>;
template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T e) {
    { record_variant_count(e) } -> std::convertible_to<uint32_t>;
};
template <class T>
concept Record = std::is_class_v<T> && requires(T& t) { t.fields([](auto&) {}); };

// A sequence kept in memory with elements of type T and saved with elements of type S: its bytes
// are those of std::vector<S>. Widening on save and narrowing back on load restores every value
// exactly; a value that was never narrowed rounds to nearest on load. It is a std::vector<T> in
// every other use.
template <Plain T, Plain S>
struct SavedAs : std::vector<T> {
    using std::vector<T>::vector;
    SavedAs() = default;
    SavedAs(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

namespace detail {
template <class T> struct is_saved_as : std::false_type {};
template <class T, class S> struct is_saved_as<SavedAs<T, S>> : std::true_type {
    using memory = T;
    using stored = S;
};
}  // namespace detail

// Calls f(member) for each field of a const record (the visitor only reads).
template <class T, class F>
void visit_fields(const T& x, F&& f) {
    const_cast<T&>(x).fields([&](auto& m) { f(std::as_const(m)); });
}

// ---- exact encoded size

template <class T>
size_t encoded_size(const T& x);

namespace detail {
template <class T>
size_t size_of(const T& x) {
    if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (Plain<T>) {
        return sizeof(T);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(Enumeration<T>, "declare constexpr uint32_t record_variant_count(E) beside the enum");
        return 4;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return 8 + x.size();
    } else if constexpr (is_saved_as<T>::value) {
        return 8 + x.size() * sizeof(typename is_saved_as<T>::stored);
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        if constexpr (Plain<E> || std::is_same_v<E, bool>) {
            return 8 + x.size() * sizeof(E);
        } else {
            size_t n = 8;
            for (const auto& e : x) n += size_of<E>(e);
            return n;
        }
    } else if constexpr (is_optional<T>::value) {
        return x ? 1 + size_of(*x) : 1;
    } else if constexpr (is_std_array<T>::value) {
        size_t n = 0;
        for (const auto& e : x) n += size_of(e);
        return n;
    } else if constexpr (is_tuple_like<T>::value) {
        return std::apply([](const auto&... e) { return (size_t{0} + ... + size_of(e)); }, x);
    } else if constexpr (is_variant<T>::value) {
        return 4 + std::visit([](const auto& a) { return size_of(a); }, x);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return 0;
    } else if constexpr (Record<T>) {
        size_t n = 0;
        visit_fields(x, [&](const auto& m) { n += size_of(m); });
        return n;
    } else {
        static_assert(always_false<T>, "type has no record encoding");
    }
}

// Fewest bytes any value of T encodes to; bounds the reservation of a decoded sequence.
template <class T>
size_t min_size() {
    if constexpr (std::is_same_v<T, bool> || Plain<T>) {
        return sizeof(T);
    } else if constexpr (std::is_enum_v<T>) {
        return 4;
    } else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value || is_saved_as<T>::value) {
        return 8;
    } else if constexpr (is_optional<T>::value) {
        return 1;
    } else if constexpr (is_std_array<T>::value) {
        return std::tuple_size_v<T> * min_size<typename T::value_type>();
    } else if constexpr (is_tuple_like<T>::value) {
        return []<size_t... I>(std::index_sequence<I...>) {
            return (size_t{0} + ... + min_size<std::tuple_element_t<I, T>>());
        }(std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr (is_variant<T>::value) {
        return []<size_t... I>(std::index_sequence<I...>) {
            return 4 + std::min({min_size<std::variant_alternative_t<I, T>>()...});
        }(std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return 0;
    } else if constexpr (Record<T>) {
        static const size_t n = [] {
            T t{};
            size_t s = 0;
            t.fields([&](auto& m) { s += min_size<std::remove_cvref_t<decltype(m)>>(); });
            return s;
        }();
        return n;
    } else {
        static_assert(always_false<T>, "type has no record encoding");
    }
}
}  // namespace detail

template <class T>
size_t encoded_size(const T& x) {
    return detail::size_of(x);
}

// ---- encoding

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void byte(uint8_t b) { out_.push_back(b); }
    template <class T>
    void scalar(T v) {
        bytes(&v, sizeof v);
    }

private:
    std::vector<uint8_t>& out_;
};

namespace detail {
template <class T>
void put(Writer& w, const T& x) {
    if constexpr (std::is_same_v<T, bool>) {
        w.byte(x ? 1 : 0);
    } else if constexpr (Plain<T>) {
        w.scalar(x);
    } else if constexpr (std::is_enum_v<T>) {
        const auto index = static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(x));
        MORVEL_ASSERT(index < record_variant_count(x), "enumeration value outside its declared variants");
        w.scalar(static_cast<uint32_t>(index));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A string the decoder would refuse must not reach a file: that save could never load.
        if (auto problem = utf8_problem(x)) throw EncodeError("string is not valid utf8: " + *problem);
        w.scalar(static_cast<uint64_t>(x.size()));
        w.bytes(x.data(), x.size());
    } else if constexpr (is_saved_as<T>::value) {
        using S = typename is_saved_as<T>::stored;
        w.scalar(static_cast<uint64_t>(x.size()));
        // Converted a block at a time: no second copy of a large sequence.
        constexpr size_t kBlock = 4096;
        S buf[kBlock];
        for (size_t i = 0; i < x.size(); i += kBlock) {
            const size_t m = std::min(kBlock, x.size() - i);
            for (size_t j = 0; j < m; ++j) buf[j] = static_cast<S>(x[i + j]);
            w.bytes(buf, m * sizeof(S));
        }
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        w.scalar(static_cast<uint64_t>(x.size()));
        if constexpr (Plain<E>) {
            w.bytes(x.data(), x.size() * sizeof(E));
        } else {
            for (const auto& e : x) put<E>(w, e);
        }
    } else if constexpr (is_optional<T>::value) {
        w.byte(x ? 1 : 0);
        if (x) put(w, *x);
    } else if constexpr (is_std_array<T>::value) {
        for (const auto& e : x) put(w, e);
    } else if constexpr (is_tuple_like<T>::value) {
        std::apply([&](const auto&... e) { (put(w, e), ...); }, x);
    } else if constexpr (is_variant<T>::value) {
        MORVEL_ASSERT(!x.valueless_by_exception(), "variant without a value");
        w.scalar(static_cast<uint32_t>(x.index()));
        std::visit([&](const auto& a) { put(w, a); }, x);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
    } else if constexpr (Record<T>) {
        visit_fields(x, [&](const auto& m) { put(w, m); });
    } else {
        static_assert(always_false<T>, "type has no record encoding");
    }
}
}  // namespace detail

// Appends the encoding of `x` to `out` (reserve encoded_size(x) first to allocate once).
// Throws EncodeError for a string that is not UTF-8.
template <class T>
void encode_into(std::vector<uint8_t>& out, const T& x) {
    Writer w(out);
    detail::put(w, x);
}

// The encoding of `x` in one buffer of exactly encoded_size(x) bytes.
template <class T>
std::vector<uint8_t> encode(const T& x) {
    const size_t n = encoded_size(x);
    std::vector<uint8_t> out;
    out.reserve(n);
    encode_into(out, x);
    MORVEL_ASSERT(out.size() == n, "encoded size differs from the computed size");
    return out;
}

// ---- decoding

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    // The next n bytes; the end-of-file error when fewer remain.
    const uint8_t* take(size_t n) {
        if (n > remaining()) fail_eof();
        const uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint8_t byte() { return *take(1); }
    template <class T>
    T scalar() {
        T v;
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

namespace detail {
template <class T>
void get(Reader& r, T& x) {
    if constexpr (std::is_same_v<T, bool>) {
        const uint8_t b = r.byte();
        if (b > 1) fail_bool(b);
        x = b == 1;
    } else if constexpr (Plain<T>) {
        x = r.scalar<T>();
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(Enumeration<T>, "declare constexpr uint32_t record_variant_count(E) beside the enum");
        const uint32_t index = r.scalar<uint32_t>();
        const uint32_t count = record_variant_count(T{});
        if (index >= count) fail_variant(index, count);
        x = static_cast<T>(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        const uint64_t n = r.scalar<uint64_t>();
        if (n > r.remaining()) fail_string_past_end(n, r.remaining());
        const auto* p = reinterpret_cast<const char*>(r.take(static_cast<size_t>(n)));
        const std::string_view s(p, static_cast<size_t>(n));
        if (auto problem = utf8_problem(s)) fail_utf8(*problem);
        x.assign(s);
    } else if constexpr (is_saved_as<T>::value) {
        using S = typename is_saved_as<T>::stored;
        using M = typename is_saved_as<T>::memory;
        const uint64_t n = r.scalar<uint64_t>();
        if (n > r.remaining() / sizeof(S)) fail_eof();
        x.resize(static_cast<size_t>(n));
        const uint8_t* p = n > 0 ? r.take(x.size() * sizeof(S)) : nullptr;
        for (size_t i = 0; i < x.size(); ++i) {
            S v;
            std::memcpy(&v, p + i * sizeof(S), sizeof(S));
            x[i] = static_cast<M>(v);
        }
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        const uint64_t n = r.scalar<uint64_t>();
        x.clear();
        if constexpr (Plain<E>) {
            // Every bit pattern is valid, so the only possible failure is running out of data.
            if (n > r.remaining() / sizeof(E)) fail_eof();
            x.resize(static_cast<size_t>(n));
            // An empty vector may have no storage at all: memcpy must not see its null pointer.
            if (n > 0) std::memcpy(x.data(), r.take(x.size() * sizeof(E)), x.size() * sizeof(E));
        } else {
            const size_t m = min_size<E>();
            static_assert(sizeof(E) > 0);
            MORVEL_ASSERT(m > 0, "sequence elements that encode to no bytes cannot be decoded safely");
            const uint64_t cap = std::min<uint64_t>(
                {n, r.remaining() / m, std::max<size_t>(1, kMaxReserveBytes / sizeof(E))});
            x.reserve(static_cast<size_t>(cap));
            for (uint64_t i = 0; i < n; ++i) {
                if constexpr (std::is_same_v<E, bool>) {
                    bool b;
                    get(r, b);
                    x.push_back(b);
                } else {
                    get(r, x.emplace_back());
                }
            }
        }
    } else if constexpr (is_optional<T>::value) {
        const uint8_t b = r.byte();
        if (b == 0) {
            x.reset();
        } else if (b == 1) {
            get(r, x.emplace());
        } else {
            fail_presence(b);
        }
    } else if constexpr (is_std_array<T>::value) {
        for (auto& e : x) get(r, e);
    } else if constexpr (is_tuple_like<T>::value) {
        std::apply([&](auto&... e) { (get(r, e), ...); }, x);
    } else if constexpr (is_variant<T>::value) {
        constexpr size_t N = std::variant_size_v<T>;
        const uint32_t index = r.scalar<uint32_t>();
        if (index >= N) fail_variant(index, N);
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((index == I ? get(r, x.template emplace<I>()) : void()), ...);
        }(std::make_index_sequence<N>{});
    } else if constexpr (std::is_same_v<T, std::monostate>) {
    } else if constexpr (Record<T>) {
        x.fields([&](auto& m) { get(r, m); });
    } else {
        static_assert(always_false<T>, "type has no record encoding");
    }
}
}  // namespace detail

// Decodes one value of T from the reader's position, overwriting every field of `x`.
// Throws DecodeError with the decoder's text.
template <class T>
void decode_from(Reader& r, T& x) {
    detail::get(r, x);
}

// Decodes one value of T from the start of `bytes`; trailing bytes are ignored (`consumed`, when
// given, receives the record's length).
template <class T>
T decode(std::span<const uint8_t> bytes, size_t* consumed = nullptr) {
    Reader r(bytes);
    T x{};
    detail::get(r, x);
    if (consumed) *consumed = r.position();
    return x;
}

}  // namespace morvel::record
