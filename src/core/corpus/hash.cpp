/*
 * Supplies the process-wide hash key, drawn once from std::random_device and then reused.
 */
#include "corpus/hash.h"

#include <random>

namespace morvel::corpus {

uint64_t hash_key() {
    static const uint64_t key = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    return key;
}

}  // namespace morvel::corpus
