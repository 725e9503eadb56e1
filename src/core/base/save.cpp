/*
 * Holds the out-of-line parts of the save container: tag names for messages, the header check, and
 * the shape and size checks that a state's validate() calls. check_header runs on every decode
 * before any record bytes are read. The require_* helpers run afterwards and report through
 * invalid().
 */
#include "base/save.h"

#include <algorithm>
#include <cstring>

namespace morvel::save {

// Tag 0, tags 27-30 (empty entries) and tags past the table's end all give "unknown", so a message
// can name any byte read from a file. Tags 31 and 33 both read IdealPointTM.
std::string_view model_tag_name(uint8_t tag) {
    // Index = tag; "" marks tags that belong to no class.
    static constexpr std::string_view kNames[] = {
        "",
        "LDA", "DMR", "LabeledLDA", "SAGE", "CTM", "STM", "STS", "HDP", "DTM", "SupervisedLDA",
        "PT", "GSDMM", "SeededLDA", "Top2Vec", "BERTopic", "ETM", "ProdLDA", "FASTopic", "KeyATM", "PA",
        "HLDA", "NMF", "LSA", "CombinedTM", "ZeroShotTM", "DETM", "", "", "", "",
        "IdealPointTM", "Wordfish", "IdealPointTM", "IdealPointSentenceTM", "TBIP", "PartyEmbeddings",
        "TensorLDA", "BTM", "PolylingualLDA", "DiscLDA",
        "Scholar", "RTM", "InfoCTM", "OnlineLDA", "SemanticSignalSeparation", "FactorialLDA",
        "GuidedNMF", "CorEx", "AuthorTopic", "MGLDA",
        "TopicsOverTime", "GaussianLDA", "Wordshoal", "TopicalNGrams", "KeyNMF", "CSATM", "ThreadTM",
    };
    // 58 entries cover tags 0 through ThreadTM = 57.
    static_assert(std::size(kNames) == 58);
    if (tag >= std::size(kNames) || kNames[tag].empty()) return "unknown";
    return kNames[tag];
}

void check_header(std::span<const uint8_t> file, uint8_t expected_tag) {
    // The size test comes first, so memcmp and the reads of bytes 6 and 7 never run past a short
    // file.
    if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        throw ValueError(
            "not a morvel model file (unrecognized header; file may be corrupt or saved by an older version)");
    // Byte 6, after the six magic bytes, is the version; byte 7 is the tag.
    if (file[6] != kFormatVersion)
        throw ValueError(fmt::format("unsupported save-format version {} (this build supports version {})",
                                     file[6], kFormatVersion));
    if (file[7] != expected_tag)
        throw ValueError(fmt::format("file was saved by model {} but you are trying to load it as {}",
                                     model_tag_name(file[7]), model_tag_name(expected_tag)));
}

void invalid(std::string_view problem) {
    throw ValueError(fmt::format("not a valid morvel model file: {}", problem));
}

void require_len(std::string_view what, size_t got, size_t want) {
    if (got != want) invalid(fmt::format("{} has {} entries, expected {}", what, got, want));
}

uint64_t record_cells(std::string_view what, uint64_t a, uint64_t b) {
    uint64_t n = 0;
    // For example, 2^32 x 2^32 wraps 64 bits, so the load is refused instead of accepting a
    // wrapped length.
    if (__builtin_mul_overflow(a, b, &n)) invalid(fmt::format("{} has an impossible size", what));
    return n;
}

void require_shape(std::string_view what, const arrays::Arr2& a, uint64_t rows, uint64_t cols) {
    arrays::check(a);
    if (a.rows != rows || a.cols != cols)
        invalid(fmt::format("{} has shape {} x {}, expected {} x {}", what, a.rows, a.cols, rows, cols));
}

namespace {
// One body serves the three 3-D overloads below. arrays::check runs before the dimensions are
// compared.
template <class A>
void require_shape3(std::string_view what, const A& a, uint64_t d0, uint64_t d1, uint64_t d2) {
    arrays::check(a);
    if (a.d0 != d0 || a.d1 != d1 || a.d2 != d2)
        invalid(fmt::format("{} has shape {} x {} x {}, expected {} x {} x {}", what, a.d0, a.d1, a.d2, d0, d1, d2));
}
}  // namespace

void require_shape(std::string_view what, const arrays::Arr3& a, uint64_t d0, uint64_t d1, uint64_t d2) {
    require_shape3(what, a, d0, d1, d2);
}

void require_shape(std::string_view what, const arrays::Arr3f32& a, uint64_t d0, uint64_t d1, uint64_t d2) {
    require_shape3(what, a, d0, d1, d2);
}

void require_shape(std::string_view what, const arrays::Arr3f32Wide& a, uint64_t d0, uint64_t d1, uint64_t d2) {
    require_shape3(what, a, d0, d1, d2);
}

}  // namespace morvel::save
