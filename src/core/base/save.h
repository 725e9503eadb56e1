// The model save container: an 8-byte header ("MORVEL", format version 1, the model tag) followed
// by the model's state record in the record encoding (base/record.h). Readers ignore bytes after
// the record, so a file may carry an extension there that older builds skip (the Python frame
// keeps settings the record lacks there, python/frame/save.h).
//
// A model declares its state once:
//
//     struct LdaState {
//         uint64_t num_topics = 0;
//         std::optional<arrays::Arr2> phi;
//         std::optional<corpus::Corpus> corpus;
//         ...
//         template <class F> void fields(F&& f) { f(num_topics); f(phi); f(corpus); ... }
//         // Runs on every load after decoding, before any object exists.
//         void validate() const {
//             save::require_shape("phi", phi, num_topics, vocabulary_size);
//             corpus::require_valid(corpus);
//         }
//     };
//
// and saves with write_state(path, save::tag::LDA, state), loads with
// load_state<LdaState>(path, save::tag::LDA).
#pragma once
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/arrays.h"
#include "base/error.h"
#include "base/fileio.h"
#include "base/record.h"

namespace morvel::save {

inline constexpr char kMagic[6] = {'M', 'O', 'R', 'V', 'E', 'L'};
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 8;

// Model tags of the container header.
namespace tag {
inline constexpr uint8_t LDA = 1, DMR = 2, LabeledLDA = 3, SAGE = 4, CTM = 5, STM = 6, STS = 7, HDP = 8,
                         DTM = 9, SupervisedLDA = 10, PT = 11, GSDMM = 12, SeededLDA = 13, Top2Vec = 14,
                         BERTopic = 15, ETM = 16, ProdLDA = 17, FASTopic = 18, KeyATM = 19, PA = 20,
                         HLDA = 21, NMF = 22, LSA = 23, CombinedTM = 24, ZeroShotTM = 25, DETM = 26,
                         IdealPointTMEmbedding = 31, Wordfish = 32, IdealPointTMCounts = 33,
                         IdealPointSentenceTM = 34, TBIP = 35, PartyEmbeddings = 36, TensorLDA = 37,
                         BTM = 38, PolylingualLDA = 39, DiscLDA = 40, Scholar = 41, RTM = 42, InfoCTM = 43,
                         OnlineLDA = 44, SemanticSignalSeparation = 45, FactorialLDA = 46, GuidedNMF = 47,
                         CorEx = 48, AuthorTopic = 49, MGLDA = 50, TopicsOverTime = 51, GaussianLDA = 52,
                         Wordshoal = 53, TopicalNGrams = 54, KeyNMF = 55, CSATM = 56, ThreadTM = 57;
}  // namespace tag

// The class name saved under `tag`, or "unknown" (0, 27-30, above 57).
std::string_view model_tag_name(uint8_t tag);

// ---- the container in memory

// Header followed by the record, in one buffer sized exactly in advance.
// ValueError "serialization failed: {}" when the record cannot be encoded.
template <class T>
std::vector<uint8_t> encode_state(uint8_t model_tag, const T& state) {
    const size_t n = kHeaderSize + record::encoded_size(state);
    std::vector<uint8_t> image;
    image.reserve(n);
    image.insert(image.end(), std::begin(kMagic), std::end(kMagic));
    image.push_back(kFormatVersion);
    image.push_back(model_tag);
    try {
        record::encode_into(image, state);
    } catch (const record::EncodeError& e) {
        throw ValueError(fmt::format("serialization failed: {}", e.what()));
    }
    MORVEL_ASSERT(image.size() == n, "encoded size differs from the computed size");
    return image;
}

// Checks, in this order, the size and magic, the format version and the model tag (ValueError).
void check_header(std::span<const uint8_t> file, uint8_t expected_tag);

// Header checks, then the record from byte 8; trailing bytes are ignored (`consumed`, when given,
// receives where they start: the header and the record's length).
// ValueError "not a valid morvel model file: {}" with the decoder's text.
template <class T>
T decode_state(std::span<const uint8_t> file, uint8_t expected_tag, size_t* consumed = nullptr) {
    check_header(file, expected_tag);
    try {
        size_t n = 0;
        T state = record::decode<T>(file.subspan(kHeaderSize), &n);
        if (consumed) *consumed = kHeaderSize + n;
        return state;
    } catch (const record::DecodeError& e) {
        throw ValueError(fmt::format("not a valid morvel model file: {}", e.what()));
    }
}

// ---- files

// Encodes, then replaces `path` atomically: a failed save leaves an existing file as it was.
// IoError on a file-system failure, ValueError when encoding fails (nothing is written then).
template <class T>
void write_state(const std::string& path, uint8_t model_tag, const T& state) {
    const std::vector<uint8_t> image = encode_state(model_tag, state);
    fileio::write_file(path, image);
}

// Reads the whole file and decodes it (IoError, then the ValueErrors of decode_state); `tail`,
// when given, receives the bytes after the record.
template <class T>
T read_state(const std::string& path, uint8_t expected_tag, std::vector<uint8_t>* tail = nullptr) {
    const std::vector<uint8_t> file = fileio::read_file(path);
    size_t consumed = 0;
    T state = decode_state<T>(file, expected_tag, &consumed);
    if (tail) tail->assign(file.begin() + static_cast<std::ptrdiff_t>(consumed), file.end());
    return state;
}

// A state type's load-time checks: shapes against its sizes, ids below their bounds, lengths of
// parallel lists. Every state must have one, so that no load forgets to check.
template <class T>
concept Validated = requires(const T& s) { s.validate(); };

// read_state followed by the state's validate(); what comes back is safe to index.
template <class T>
T load_state(const std::string& path, uint8_t expected_tag, std::vector<uint8_t>* tail = nullptr) {
    static_assert(Validated<T>, "a saved-state record needs `void validate() const`");
    T state = read_state<T>(path, expected_tag, tail);
    state.validate();
    return state;
}

// ---- checks for validate(). Each failure is ValueError "not a valid morvel model file: {}".

[[noreturn]] void invalid(std::string_view problem);

// `what` has `got` entries where `want` were expected.
void require_len(std::string_view what, size_t got, size_t want);

// A field that a fitted state must carry.
template <class T>
void require_present(std::string_view what, const std::optional<T>& v) {
    if (!v) invalid(fmt::format("{} is missing", what));
}

// a * b, the length of a saved a x b table, or the load refused ("{what} has an impossible size")
// when the product overflows.
uint64_t record_cells(std::string_view what, uint64_t a, uint64_t b);

// A saved array that must be present with `want` values.
template <class T>
void require_tensor(std::string_view what, const std::optional<std::vector<T>>& t, uint64_t want) {
    require_present(what, t);
    require_len(what, t->size(), want);
}

// A result a call needs from a state whose file may leave it out: ValueError (at the call, not at
// load) "{what} is absent from this model file" when it is not there.
template <class T>
const T& loaded_result(const std::optional<T>& v, std::string_view what) {
    if (!v) throw ValueError(fmt::format("{} is absent from this model file", what));
    return *v;
}

// Every id in `ids` is below `bound`.
template <class Int>
void require_ids_below(std::string_view what, std::span<const Int> ids, uint64_t bound) {
    for (size_t i = 0; i < ids.size(); ++i) {
        bool below = true;
        if constexpr (std::is_signed_v<Int>) below = ids[i] >= 0;
        if (!below || static_cast<uint64_t>(ids[i]) >= bound)
            invalid(fmt::format("{} holds {} at position {}, expected values below {}", what, ids[i], i, bound));
    }
}
template <class Int>
void require_ids_below(std::string_view what, const std::vector<Int>& ids, uint64_t bound) {
    require_ids_below(what, std::span<const Int>(ids), bound);
}

// `rows` holds `count` rows of `width` values each (a matrix saved as a sequence of rows).
template <class E>
void require_rows(std::string_view what, const std::vector<std::vector<E>>& rows, uint64_t count, uint64_t width) {
    require_len(what, rows.size(), count);
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r].size() != width)
            invalid(fmt::format("{} row {} has {} values, expected {}", what, r, rows[r].size(), width));
}
template <class T>
void require_rows(std::string_view what, const std::optional<T>& rows, uint64_t count, uint64_t width) {
    if (rows) require_rows(what, *rows, count, width);
}

// A form that is itself consistent (the corrupt-array error) and has the expected dimensions.
// The optional overloads accept an absent array; pair them with require_present where needed.
void require_shape(std::string_view what, const arrays::Arr2& a, uint64_t rows, uint64_t cols);
void require_shape(std::string_view what, const arrays::Arr3& a, uint64_t d0, uint64_t d1, uint64_t d2);
void require_shape(std::string_view what, const arrays::Arr3f32& a, uint64_t d0, uint64_t d1, uint64_t d2);
void require_shape(std::string_view what, const arrays::Arr3f32Wide& a, uint64_t d0, uint64_t d1, uint64_t d2);
template <class A, class... D>
void require_shape(std::string_view what, const std::optional<A>& a, D... dims) {
    if (a) require_shape(what, *a, static_cast<uint64_t>(dims)...);
}

}  // namespace morvel::save
