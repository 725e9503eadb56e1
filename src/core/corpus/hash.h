// Keyed string hashing for the corpus builders' word maps and stopword sets.
//
// The key is drawn once per process from the operating system, so an adversarial document set
// cannot be prepared in advance to collide; no output depends on iteration order, only on counts
// and explicitly sorted orders. Lookups take std::string_view (heterogeneous), so probing a
// token never allocates.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvel::corpus {

// Process-wide random key (read from the OS on first use).
uint64_t hash_key();

struct KeyedHash {
    using is_transparent = void;
    uint64_t key = hash_key();

    static uint64_t mix(uint64_t a, uint64_t b) {
        const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    }
    size_t operator()(std::string_view s) const {
        constexpr uint64_t k1 = 0xa0761d6478bd642fULL, k2 = 0xe7037ed1a0b428dbULL;
        uint64_t h = key ^ (s.size() * k1);
        const char* p = s.data();
        size_t n = s.size();
        while (n >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix(h ^ w, k2);
            p += 8;
            n -= 8;
        }
        // The last 0-7 bytes in at most two loads (overlapping when 5-7 are left; for 1-3 the first,
        // middle and last byte), never byte by byte: a bytewise copy read back as one word stalls on
        // store forwarding, and most words end here.
        uint64_t w = 0;
        if (n >= 4) {
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            w = lo | (static_cast<uint64_t>(hi) << 32);
        } else if (n > 0) {
            w = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
                (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
        }
        h = mix(h ^ w ^ (static_cast<uint64_t>(n) << 59), k1);
        return static_cast<size_t>(mix(h, key | 1));
    }
    size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
    size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }
};

// Equality of the first and the last sizeof(T) bytes of p and q (sizeof(T) <= n): together they
// cover every byte when n <= 2 sizeof(T).
template <class T>
inline bool ends_equal(const char* p, const char* q, size_t n) {
    T p0, p1, q0, q1;
    std::memcpy(&p0, p, sizeof(T));
    std::memcpy(&q0, q, sizeof(T));
    std::memcpy(&p1, p + n - sizeof(T), sizeof(T));
    std::memcpy(&q1, q + n - sizeof(T), sizeof(T));
    return ((p0 ^ q0) | (p1 ^ q1)) == 0;
}

// Byte equality of two strings, the short ones (most words) compared in at most two overlapping
// loads each rather than through a call to memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n > 16) return std::memcmp(p, q, n) == 0;
    if (n >= 8) return ends_equal<uint64_t>(p, q, n);
    if (n >= 4) return ends_equal<uint32_t>(p, q, n);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
    return true;
}

struct StrEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using StopwordSet = std::unordered_set<std::string, KeyedHash, StrEq>;

template <class V>
using WordMap = std::unordered_map<std::string, V, KeyedHash, StrEq>;

// Distinct strings numbered 0, 1, ... in first-seen order: an open-addressing table of (hash tag,
// id) pairs, probed linearly and doubled at half full, over the strings kept in `words()`. For the
// hot interning loops, where a node-based map pays a pointer chase and a division per probe.
class WordIds {
public:
    // The id of s, numbered next when new (the string then moved in).
    uint32_t intern(std::string&& s) { return find_or_add(s, [&] { return std::move(s); }); }
    uint32_t intern(std::string_view s) { return find_or_add(s, [&] { return std::string(s); }); }
    static constexpr uint32_t kNone = UINT32_MAX;
    // The id of s, or kNone when it was never interned. A plain value for the hot loops: an
    // optional returned through memory is written in two parts and read back as one, which
    // stalls every lookup.
    uint32_t index_of(std::string_view s) const {
        if (slots_.empty()) return kNone;
        const uint64_t h = hash_(s);
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.id == kEmpty) return kNone;
            if (slot.tag == tag && same_bytes(words_[slot.id], s)) return slot.id;
        }
    }
    // The id of s, or nullopt when it was never interned.
    std::optional<uint32_t> find(std::string_view s) const {
        const uint32_t id = index_of(s);
        if (id == kNone) return std::nullopt;
        return id;
    }
    const std::vector<std::string>& words() const { return words_; }
    std::vector<std::string> take_words() {
        slots_.clear();
        return std::move(words_);
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t tag;
        uint32_t id;
    };
    template <class Make>
    uint32_t find_or_add(std::string_view s, Make&& make) {
        if (2 * (words_.size() + 1) > slots_.size()) grow();
        const uint64_t h = hash_(s);
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.id == kEmpty) {
                MORVEL_ASSERT(words_.size() < kEmpty, "more distinct tokens than 32-bit ids");
                slot = Slot{tag, static_cast<uint32_t>(words_.size())};
                words_.push_back(make());
                return slot.id;
            }
            if (slot.tag == tag && same_bytes(words_[slot.id], s)) return slot.id;
        }
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{0, kEmpty});
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id == kEmpty) continue;
            size_t i = hash_(words_[slot.id]) & mask;
            while (slots_[i].id != kEmpty) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    KeyedHash hash_;
    std::vector<Slot> slots_;
    std::vector<std::string> words_;
};

}  // namespace morvel::corpus
