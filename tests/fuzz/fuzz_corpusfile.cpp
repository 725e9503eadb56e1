// Coverage-guided fuzzing of the binary corpus file reader and its metadata trailer. Beyond "no
// crash, no sanitizer report, no allocation past the malloc limit", it checks that a body that
// decodes satisfies the corpus invariants (every id below V, parallel lists, frequencies that
// match the documents), that it encodes back to the bytes it was read from, and that a trailer
// found lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/error.h"
#include "corpus/file.h"

using namespace morvel;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    const corpus::Trailer t = corpus::find_trailer(in);
    if (t.kind == corpus::Trailer::Kind::present) {
        require(t.bytes.data() >= data && t.bytes.data() + t.bytes.size() + 16 == data + size);
    }
    try {
        const corpus::Corpus c = corpus::decode_corpus_file(in);
        corpus::validate(c);
        std::vector<uint64_t> counts(c.vocabulary.size(), 0);
        for (const auto& doc : c.documents)
            for (uint32_t id : doc) ++counts[id];
        for (size_t w = 0; w < counts.size(); ++w) require(counts[w] == c.word_counts[w]);
        const std::vector<uint8_t> again = corpus::encode_corpus_file(c);
        require(again.size() <= size && std::memcmp(again.data(), data, again.size()) == 0);
    } catch (const IoError&) {
    } catch (const ValueError&) {
    }
    return 0;
}
