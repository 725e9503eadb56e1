/*
 * Builds a document's bag by pairing doc_sparse's parallel id and count arrays, one entry each.
 */
#include "models/slda/bag.h"

#include "math/variational.h"

namespace morvel::slda {

Bag to_bag(std::span<const uint32_t> tokens) {
    const auto [ids, counts] = variational::sparse::doc_sparse(tokens);
    Bag bag;
    bag.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) bag.emplace_back(ids[i], counts[i]);
    return bag;
}

}  // namespace morvel::slda
