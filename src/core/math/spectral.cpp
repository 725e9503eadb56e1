#include "math/spectral.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/order.h"

namespace morvel::spectral {

namespace {

// Documents are turned into bags a block at a time, so the scratch stays bounded on any corpus.
constexpr size_t kDocBlock = 2048;
// Rows of Q (exact path) or projected dimensions (projected path) handled by one task.
constexpr size_t kRowsPerTask = 32;
constexpr size_t kDimsPerTask = 32;

// The projection must not depend on the model seed: the estimate is a function of the documents.
constexpr std::array<uint8_t, 32> kProjectionSeed = {
    'm', 'o', 'r', 'v', 'e', 'l', ' ', 's', 'p', 'e', 'c', 't', 'r', 'a', 'l', ' ',
    'p', 'r', 'o', 'j', 'e', 'c', 't', 'i', 'o', 'n', ' ', 's', 'e', 'e', 'd', '!'};

// A large matrix whose pages are first touched by the workers that zero it in parallel; a
// std::vector would zero hundreds of megabytes on the calling thread first.
class Matrix {
public:
    void zero(size_t n) {
        if (n != size_) {
            data_.reset();
            data_.reset(new double[n]);
            size_ = n;
        }
        par::for_each_chunk(n, size_t(1) << 16, [&](size_t b, size_t e) { std::fill(data_.get() + b, data_.get() + e, 0.0); });
    }
    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }
    size_t size() const { return size_; }
    std::span<double> span() { return {data_.get(), size_}; }

private:
    std::unique_ptr<double[]> data_;
    size_t size_ = 0;
};

struct Bag {
    std::vector<uint32_t> sorted;  // scratch
    std::vector<uint32_t> ids;     // distinct word ids, ascending
    std::vector<double> counts;
    size_t tokens = 0;
};

void fill_bag(std::span<const uint32_t> doc, Bag& bag) {
    bag.tokens = doc.size();
    bag.ids.clear();
    bag.counts.clear();
    if (doc.size() < 2) return;  // counts towards the frequencies only
    bag.sorted.assign(doc.begin(), doc.end());
    std::sort(bag.sorted.begin(), bag.sorted.end());
    for (size_t i = 0; i < bag.sorted.size();) {
        size_t j = i;
        while (j < bag.sorted.size() && bag.sorted[j] == bag.sorted[i]) ++j;
        bag.ids.push_back(bag.sorted[i]);
        bag.counts.push_back(static_cast<double>(j - i));
        i = j;
    }
}

// Calls body(bags, n) for consecutive blocks of documents; returns whether any document had two
// or more tokens.
template <class Body>
bool for_each_doc_block(std::span<const std::vector<uint32_t>> docs, Body&& body) {
    std::vector<Bag> bags(std::min(kDocBlock, docs.size()));
    bool any = false;
    for (size_t b = 0; b < docs.size(); b += kDocBlock) {
        const size_t n = std::min(kDocBlock, docs.size() - b);
        par::for_each_index(n, 16, [&](size_t i) { fill_bag(docs[b + i], bags[i]); });
        for (size_t i = 0; i < n; ++i) any = any || bags[i].tokens >= 2;
        body(std::span<const Bag>(bags.data(), n));
    }
    return any;
}

// Row-normalised exact co-occurrence matrix Q (V x V). Every element accumulates over documents
// in document order; tasks own disjoint row ranges, so the result does not depend on scheduling.
bool exact_rows(std::span<const std::vector<uint32_t>> docs, size_t v, Matrix& q) {
    q.zero(v * v);
    const bool any = for_each_doc_block(docs, [&](std::span<const Bag> bags) {
        par::for_each_chunk(v, kRowsPerTask, [&](size_t r0, size_t r1) {
            for (const Bag& bag : bags) {
                if (bag.tokens < 2) continue;
                const double n = static_cast<double>(bag.tokens);
                const double denom = n * (n - 1.0);
                const auto first = std::lower_bound(bag.ids.begin(), bag.ids.end(), r0);
                const auto last = std::lower_bound(first, bag.ids.end(), r1);
                for (auto it = first; it != last; ++it) {
                    const size_t a = static_cast<size_t>(it - bag.ids.begin());
                    const double ci = bag.counts[a];
                    double* row = q.data() + static_cast<size_t>(*it) * v;
                    for (size_t b = 0; b < bag.ids.size(); ++b) {
                        const double cj = b == a ? bag.counts[b] - 1.0 : bag.counts[b];
                        row[bag.ids[b]] += ci * cj / denom;
                    }
                }
            }
        });
    });
    par::for_each_index(v, 16, [&](size_t i) {
        double* row = q.data() + i * v;
        double s = 0.0;
        for (size_t j = 0; j < v; ++j) s += row[j];
        if (s > 0.0)
            for (size_t j = 0; j < v; ++j) row[j] /= s;
    });
    return any;
}

// Rows of Q projected on a fixed random sign matrix R (V x 1024, entries +-1/32), normalised by
// the row totals. Tasks own disjoint slices of the projected dimensions.
bool projected_rows(std::span<const std::vector<uint32_t>> docs, size_t v, Matrix& rows) {
    constexpr size_t dim = kProjectionDim;
    std::vector<double> r(v * dim);
    auto gen = rng::ChaCha8::from_bytes(kProjectionSeed);
    for (double& x : r) x = (gen.next_u32() >> 31) ? 1.0 / 32.0 : -1.0 / 32.0;

    rows.zero(v * dim);
    std::vector<double> totals(v, 0.0);
    const bool any = for_each_doc_block(docs, [&](std::span<const Bag> bags) {
        for (const Bag& bag : bags) {
            const double n = static_cast<double>(bag.tokens);
            for (size_t a = 0; a < bag.ids.size(); ++a) totals[bag.ids[a]] += bag.counts[a] / n;
        }
        par::for_each_chunk(dim, kDimsPerTask, [&](size_t d0, size_t d1) {
            std::array<double, kDimsPerTask> s{};
            const size_t w = d1 - d0;
            for (const Bag& bag : bags) {
                if (bag.tokens < 2) continue;
                const double n = static_cast<double>(bag.tokens);
                const double denom = n * (n - 1.0);
                std::fill(s.begin(), s.end(), 0.0);
                for (size_t b = 0; b < bag.ids.size(); ++b) {
                    const double cj = bag.counts[b];
                    const double* rj = r.data() + static_cast<size_t>(bag.ids[b]) * dim + d0;
                    for (size_t d = 0; d < w; ++d) s[d] += cj * rj[d];
                }
                for (size_t a = 0; a < bag.ids.size(); ++a) {
                    const double ci = bag.counts[a];
                    const size_t off = static_cast<size_t>(bag.ids[a]) * dim + d0;
                    const double* ri = r.data() + off;
                    double* row = rows.data() + off;
                    for (size_t d = 0; d < w; ++d) row[d] += ci * (s[d] - ri[d]) / denom;
                }
            }
        });
    });
    par::for_each_index(v, 64, [&](size_t i) {
        if (totals[i] > 0.0)
            for (size_t d = 0; d < dim; ++d) rows.data()[i * dim + d] /= totals[i];
    });
    return any;
}

double dot(const double* a, const double* b, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Dot products of N rows with the same vector x. Running them side by side gives the CPU N
// independent add chains; each sum still runs in index order, so the bits equal N dot() calls.
template <size_t N>
void dot_n(const double* const* a, const double* x, size_t n, double* out) {
    double s[N] = {};
    for (size_t j = 0; j < n; ++j) {
        const double xj = x[j];
#pragma GCC unroll 8
        for (size_t t = 0; t < N; ++t) s[t] += a[t][j] * xj;
    }
    for (size_t t = 0; t < N; ++t) out[t] = s[t];
}

// out[t] = sum_j at[j * stride + t] * x[j] for t < N, each sum over j in index order.
template <size_t N>
void dots_transposed_n(const double* at, size_t stride, const double* x, size_t n, double* out) {
    double s[N] = {};
    for (size_t j = 0; j < n; ++j) {
        const double xj = x[j];
        const double* col = at + j * stride;
#pragma GCC unroll 8
        for (size_t t = 0; t < N; ++t) s[t] += col[t] * xj;
    }
    for (size_t t = 0; t < N; ++t) out[t] = s[t];
}

// out[i] = sum_j at[j * count + i] * x[j] for i < count: the dot products of the rows of a
// matrix stored transposed (`at`, n x count) with x. Each sum runs over j in index order, exactly
// as a row-wise dot product would; groups of eight rows give independent, contiguous lanes.
void dots_transposed(const double* at, size_t count, const double* x, size_t n, double* out) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) dots_transposed_n<8>(at + i, count, x, n, out + i);
    for (; i + 4 <= count; i += 4) dots_transposed_n<4>(at + i, count, x, n, out + i);
    for (; i < count; ++i) dots_transposed_n<1>(at + i, count, x, n, out + i);
}

// Gram-Schmidt reduction of N rows against the unit vector v (q -= (q . v) v), returning each
// row's new squared norm. Side by side for the same reason as dot_n.
template <size_t N>
void reduce_n(double* const* q, const double* v, size_t n, double* norms_out) {
    double d[N];
    dot_n<N>(q, v, n, d);
    double s[N] = {};
    for (size_t j = 0; j < n; ++j) {
        const double vj = v[j];
#pragma GCC unroll 8
        for (size_t t = 0; t < N; ++t) {
            q[t][j] -= d[t] * vj;
            s[t] += q[t][j] * q[t][j];
        }
    }
    for (size_t t = 0; t < N; ++t) norms_out[t] = s[t];
}

// Index of the largest value by the total order, ties to the higher index, skipping `skip`.
size_t argmax_high(const std::vector<double>& values, const std::vector<char>& skip) {
    size_t best = values.size();
    for (size_t i = 0; i < values.size(); ++i) {
        if (skip[i]) continue;
        if (best == values.size() || !morvel::total_less(values[i], values[best])) best = i;
    }
    return best;
}

// Mixture recovery by exponentiated gradient against the anchors' original rows x, then the
// smoothed, normalised K x V output.
std::vector<double> recover(const Matrix& x, size_t v, size_t dim, const std::vector<uint64_t>& anchors,
                            const std::vector<double>& p) {
    const size_t k = anchors.size();
    std::vector<const double*> ax(k);
    for (size_t i = 0; i < k; ++i) ax[i] = x.data() + anchors[i] * dim;
    // G is symmetric bit for bit (a product commutes exactly and both sums run in index order),
    // so it is its own transpose for dots_transposed.
    std::vector<double> g(k * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j <= i; ++j) g[i * k + j] = g[j * k + i] = dot(ax[i], ax[j], dim);
    // Anchor rows transposed (dim x K), for all K products with a word's row in one pass.
    std::vector<double> axt(dim * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < dim; ++j) axt[j * k + i] = ax[i][j];
    double lip = 0.0;
    for (size_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < k; ++j) s += std::fabs(g[i * k + j]);
        lip = std::max(lip, s);
    }
    lip = std::max(lip, 1e-12);
    const double eta = 1.0 / (2.0 * lip);
    const double two_eta = 2.0 * eta;

    std::vector<size_t> anchor_of(v, k);
    for (size_t i = 0; i < k; ++i) anchor_of[anchors[i]] = i;

    std::vector<double> mix(v * k);  // A[w][k] = p_w c_k
    par::for_each_chunk(v, 32, [&](size_t w0, size_t w1) {
        std::vector<double> b(k), c(k), r(k), s(k);
        for (size_t w = w0; w < w1; ++w) {
            if (anchor_of[w] < k) {
                std::fill(c.begin(), c.end(), 0.0);
                c[anchor_of[w]] = 1.0;
            } else {
                const double* row = x.data() + w * dim;
                dots_transposed(axt.data(), k, row, dim, b.data());
                std::fill(c.begin(), c.end(), 1.0 / static_cast<double>(k));
                double e_prev = std::numeric_limits<double>::infinity();
                for (int it = 0; it < 500; ++it) {
                    dots_transposed(g.data(), k, c.data(), k, r.data());  // r = G c
                    double e = 0.0;
                    for (size_t a = 0; a < k; ++a) {
                        r[a] = b[a] - r[a];
                        e += r[a] * r[a];
                    }
                    double m = 0.0;
                    for (size_t a = 0; a < k; ++a) {
                        s[a] = two_eta * r[a];
                        if (a == 0 || s[a] > m) m = s[a];
                    }
                    double z = 0.0;
                    for (size_t a = 0; a < k; ++a) {
                        c[a] = c[a] * std::exp(s[a] - m);
                        z += c[a];
                    }
                    if (z > 0.0)
                        for (size_t a = 0; a < k; ++a) c[a] /= z;
                    if (std::fabs(std::sqrt(e_prev) - std::sqrt(e)) < 1e-8) break;
                    e_prev = e;
                }
            }
            for (size_t a = 0; a < k; ++a) mix[w * k + a] = p[w] * c[a];
        }
    });

    std::vector<double> out(k * v);
    const double smooth_total = static_cast<double>(v) * 1e-8;
    par::for_each_index(k, 1, [&](size_t a) {
        double t = 0.0;
        for (size_t w = 0; w < v; ++w) t += mix[w * k + a];
        double* row = out.data() + a * v;
        if (t <= 0.0) {
            std::fill(row, row + v, 1.0 / static_cast<double>(v));
        } else {
            for (size_t w = 0; w < v; ++w) row[w] = (mix[w * k + a] + 1e-8) / (t + smooth_total);
        }
    });
    return out;
}

}  // namespace

std::optional<std::vector<uint64_t>> fast_anchor_words(std::span<double> rows, size_t n_rows, size_t dim,
                                                       size_t k) {
    MORVEL_ASSERT(rows.size() == n_rows * dim, "fast_anchor_words: row storage does not match its shape");
    if (k > n_rows) return std::nullopt;
    std::vector<double> norms(n_rows);
    par::for_each_index(n_rows, 64, [&](size_t i) {
        const double* q = rows.data() + i * dim;
        norms[i] = dot(q, q, dim);
    });
    std::vector<char> chosen(n_rows, 0);
    std::vector<uint64_t> anchors;
    anchors.reserve(k);
    std::vector<double> v(dim);
    for (size_t t = 0; t < k; ++t) {
        const size_t a = argmax_high(norms, chosen);
        if (t > 0 && norms[a] < 1e-12) return std::nullopt;
        anchors.push_back(a);
        chosen[a] = 1;
        if (t + 1 == k) break;  // nothing reads the residuals after the last anchor

        // Gram-Schmidt step. Rows already chosen are never read again, so they are not reduced.
        std::copy(rows.begin() + a * dim, rows.begin() + (a + 1) * dim, v.begin());
        const double n = std::sqrt(dot(v.data(), v.data(), dim));
        if (n <= 1e-12) continue;
        for (double& x : v) x /= n;
        par::for_each_chunk(n_rows, 32, [&](size_t r0, size_t r1) {
            // Rows still in the running, reduced eight at a time.
            double* q[8];
            size_t idx[8];
            double out[8];
            size_t m = 0;
            auto flush = [&] {
                if (m == 8) {
                    reduce_n<8>(q, v.data(), dim, out);
                } else {
                    for (size_t t = 0; t < m; ++t) reduce_n<1>(q + t, v.data(), dim, out + t);
                }
                for (size_t t = 0; t < m; ++t) norms[idx[t]] = out[t];
                m = 0;
            };
            for (size_t i = r0; i < r1; ++i) {
                if (chosen[i]) continue;
                q[m] = rows.data() + i * dim;
                idx[m] = i;
                if (++m == 8) flush();
            }
            flush();
        });
    }
    return anchors;
}

std::optional<std::vector<double>> spectral_init_with_threshold(std::span<const std::vector<uint32_t>> documents,
                                                                uint64_t k, uint64_t v, uint64_t threshold) {
    if (v < k) return std::nullopt;
    MORVEL_ASSERT(v <= (uint64_t(1) << 32), "spectral: vocabulary larger than the word id range");
    const size_t nv = static_cast<size_t>(v), nk = static_cast<size_t>(k);

    std::vector<uint64_t> counts(nv, 0);
    uint64_t total = 0;
    for (const auto& doc : documents) {
        for (uint32_t w : doc) {
            MORVEL_ASSERT(w < v, "spectral: word id outside the vocabulary");
            ++counts[w];
        }
        total += doc.size();
    }

    if (k == 0) {
        // No anchors to choose: the estimate has no rows, but only a corpus with co-occurrence
        // has one at all. Skip building statistics nothing would read.
        const bool any = std::any_of(documents.begin(), documents.end(), [](const auto& d) { return d.size() >= 2; });
        return any ? std::optional<std::vector<double>>(std::vector<double>{}) : std::nullopt;
    }

    const bool exact = v <= threshold;
    const size_t dim = exact ? nv : kProjectionDim;
    Matrix rows;
    const bool any = exact ? exact_rows(documents, nv, rows) : projected_rows(documents, nv, rows);
    if (!any || total == 0) return std::nullopt;

    std::vector<double> p(nv);
    for (size_t w = 0; w < nv; ++w) p[w] = static_cast<double>(counts[w]) / static_cast<double>(total);

    std::optional<std::vector<uint64_t>> anchors;
    if (exact) {
        // Anchor selection consumes the V x V rows in place; rebuilding them afterwards (the
        // same bits) is cheaper than holding a second V x V copy at the largest exact sizes.
        anchors = fast_anchor_words(rows.span(), nv, dim, nk);
        if (!anchors) return std::nullopt;
        exact_rows(documents, nv, rows);
    } else {
        std::vector<double> work(rows.data(), rows.data() + rows.size());
        anchors = fast_anchor_words(work, nv, dim, nk);
        if (!anchors) return std::nullopt;
    }
    return recover(rows, nv, dim, *anchors, p);
}

}  // namespace morvel::spectral
