// Keyed string hashing for the corpus builders' word maps and stopword sets.
//
// The key is drawn once per process from the operating system, so an adversarial document set
// cannot be prepared in advance to collide; no output depends on iteration order, only on counts
// and explicitly sorted orders. Lookups take std::string_view (heterogeneous), so probing a
// token never allocates.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = mix(h ^ w ^ (static_cast<uint64_t>(n) << 59), k1);
        return static_cast<size_t>(mix(h, key | 1));
    }
    size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
    size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }
};

struct StrEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using StopwordSet = std::unordered_set<std::string, KeyedHash, StrEq>;

template <class V>
using WordMap = std::unordered_map<std::string, V, KeyedHash, StrEq>;

}  // namespace morvel::corpus
