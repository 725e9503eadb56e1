import warnings

import numpy as np
import pytest

import _morvel
from _morvel import project
from ctrl_c import ctrl_c_during
from synth import unit_frame

UMAP_WARNING = ("method='umap' preserves local neighborhoods but distorts global geometry (between-cluster "
                "distances and cluster sizes are not meaningful). Use method='pca' for a distance-faithful "
                "projection.")
TSNE_WARNING = ("method='tsne' preserves local neighborhoods but distorts global geometry (between-cluster "
                "distances and cluster sizes are not meaningful) and is not reproducible across runs. Use "
                "method='pca' for a distance-faithful projection.")


def blobs(centres=3, per=30, dim=6, seed=0, scale=0.5):
    rng = np.random.default_rng(seed)
    means = rng.normal(0, 10, size=(centres, dim))
    x = np.concatenate([m + scale * rng.normal(size=(per, dim)) for m in means])
    return x, np.repeat(np.arange(centres), per)


def nearest_label_agreement(layout, labels):
    d = ((layout[:, None, :] - layout[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return float((labels[d.argmin(1)] == labels).mean())


def test_text_signature():
    assert project.__text_signature__ == (
        '(data, n_components=2, *, method="pca", n_neighbors=15, perplexity=30.0, min_dist=0.0, spread=1.0, '
        'n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, metric="cosine", seed=0)')


# ---- errors, in the order they are checked --------------------------------------------------------

X = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]


@pytest.mark.parametrize("kwargs, exc, message", [
    # argument conversion in signature order: the first bad argument is reported
    (dict(n_components=-1), OverflowError, None),
    (dict(n_components=1.5, method=3), TypeError, "^argument 'n_components': "),
    (dict(method=3, n_neighbors="x"), TypeError, "^argument 'method': "),
    (dict(perplexity="x", min_dist="y"), TypeError, "^argument 'perplexity': "),
    (dict(metric=1, seed=-1), TypeError, "^argument 'metric': "),
    (dict(seed=-1), OverflowError, None),
    # UMAP settings are validated for every method, in their own order
    (dict(min_dist=-1.0, metric="Cosine"), ValueError, r"^min_dist must be a non-negative finite number, got -1$"),
    (dict(min_dist=float("inf")), ValueError, r"^min_dist must be a non-negative finite number, got inf$"),
    (dict(spread=float("nan")), ValueError, r"^spread must be a positive finite number, got NaN$"),
    (dict(spread=0.0), ValueError, r"^spread must be a positive finite number, got 0$"),
    (dict(repulsion_strength=-0.5), ValueError, r"^repulsion_strength must be a positive finite number, got -0.5$"),
    (dict(negative_sample_rate=0, metric="x"), ValueError, r"^negative_sample_rate must be >= 1$"),
    (dict(metric="Cosine"), ValueError, r"""^unknown metric "Cosine"; expected 'cosine' or 'euclidean'$"""),
    (dict(method="PCA"), ValueError, r"""^unknown method "PCA"; expected 'pca', 'umap', or 'tsne'$"""),
    (dict(method="PCA", n_components=0), ValueError, r"^unknown method"),
    (dict(n_components=0), ValueError, r"^n_components must be >= 1$"),
    # left open by the interface: refused before computing, never truncated
    (dict(method="tsne", n_components=256), ValueError, r"^n_components must be <= 255 for method='tsne', got 256$"),
    (dict(method="tsne", perplexity=float("nan")), ValueError, r"^perplexity must be a number, got NaN$"),
])
def test_errors(kwargs, exc, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if message is None:
            with pytest.raises(exc):
                project(X, **kwargs)
        else:
            with pytest.raises(exc, match=message):
                project(X, **kwargs)


@pytest.mark.parametrize("data, exc", [("abc", ValueError), ([["a"]], ValueError), (np.zeros((2, 2, 2)), ValueError)])
def test_data_errors_propagate(data, exc):
    with pytest.raises(exc):
        project(data)


def test_positional_limit():
    with pytest.raises(TypeError):
        project(X, 2, "pca")


@pytest.mark.parametrize("method, text", [("umap", UMAP_WARNING), ("tsne", TSNE_WARNING)])
def test_one_warning_per_call(method, text):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        project(X, method=method)
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, text)]


def test_warning_comes_before_component_check():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="^n_components must be >= 1$"):
            project(X, 0, method="umap")
    assert len(seen) == 1


def test_warning_filter_error_stops_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^method='tsne'"):
            project(X, 0, method="tsne")
        # pca never warns
        project(X)


def test_pca_default_has_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = project(np.arange(12.0).reshape(4, 3) ** 2)
    assert out.shape == (4, 2) and out.dtype == np.float64 and out.flags.c_contiguous


# ---- results ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["pca", "umap", "tsne"])
@pytest.mark.parametrize("k", [1, 3])
def test_empty_data(method, k):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = project(np.zeros((0, 4)), k, method=method)
    assert out.shape == (0, k)


def test_pca_matches_exact_svd_up_to_sign():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(60, 3)) @ rng.normal(size=(3, 20)) + 5.0  # rank 3 after centring
    out = project(x, 3, seed=4)
    xc = x - x.mean(0)
    u, s, _ = np.linalg.svd(xc, full_matrices=False)
    exact = u[:, :3] * s[:3]
    for j in range(3):
        sign = np.sign(out[:, j] @ exact[:, j])
        np.testing.assert_allclose(out[:, j], sign * exact[:, j], atol=1e-8)


@pytest.mark.parametrize("scale", [1e-30, 1e-10, 1e-4, 1e-3, 1.0, 1e3, 1e10, 1e30])
def test_pca_follows_the_data_scale(scale):
    # Singular values 5 .. 0.1: the trailing components vanished (or overflowed) away from unit scale.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(30, 6)) @ np.diag([5.0, 3.0, 2.0, 1.0, 0.5, 0.1]) * scale
    out = project(x, 3, seed=1)
    u, s, _ = np.linalg.svd(x - x.mean(0), full_matrices=False)
    exact = u[:, :3] * s[:3]
    for j in range(3):
        sign = np.sign(out[:, j] @ exact[:, j])
        np.testing.assert_allclose(out[:, j], sign * exact[:, j], rtol=0, atol=1e-6 * s[0])


def test_pca_unit_scale_data_keeps_its_bits():
    out = project(np.random.default_rng(0).normal(size=(60, 8)), 2, seed=3)
    assert [v.hex() for v in out[:2].ravel()] == [
        "0x1.acf986feb2c15p+0", "0x1.5095916cadec0p-1", "-0x1.7b0acc3fd8e89p+0", "-0x1.dd073826af7e1p-2"]


@pytest.mark.parametrize("method", ["pca", "umap", "tsne"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_data_is_refused(method, bad):
    x = np.ones((6, 3))
    x[4, 2] = bad
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"^data contains non-finite values \(NaN or inf\) at row 4, col 2$"):
            project(x, 2, method=method)


@pytest.mark.parametrize("method", ["pca", "umap"])
@pytest.mark.parametrize("rows", [0, 5])
def test_impossible_result_size_is_memory_error(method, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(MemoryError, match=r"^n_components 18446744073709551615 is too large"):
            project(np.ones((rows, 3)), 2**64 - 1, method=method)


@pytest.mark.parametrize("spread, min_dist", [(3.0, 0.8), (5.0, 0.25), (6.0, 0.0), (8.0, 1.5)])
def test_umap_wide_spreads_give_a_finite_layout(spread, min_dist):
    x = np.vstack([np.random.default_rng(2).normal(c, 0.1, size=(10, 4)) for c in (0.0, 3.0)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = project(x, method="umap", metric="euclidean", spread=spread, min_dist=min_dist, n_epochs=50)
    assert np.isfinite(out).all()
    # the two planted groups stay apart
    a, b = out[:10].mean(0), out[10:].mean(0)
    assert np.linalg.norm(a - b) > np.ptp(out[:10], axis=0).max()


def test_pca_more_components_than_columns_pads_centred_data():
    out = project([[1.0, 2.0], [3.0, 6.0]], 3)
    np.testing.assert_array_equal(out, [[-1, -2, 0], [1, 2, 0]])


def test_ragged_rows_read_against_first_row():
    out = project([[2.0, 4.0], [0.0], [1.0, 2.0, 99.0]], 2)
    np.testing.assert_allclose(out, [[1, 2], [-1, -2], [0, 0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for method in ("umap", "tsne"):
            out = project([[2.0, 4.0], [0.0], [1.0, 2.0, 99.0], [1.0], [3.0, 1.0, 1.0], [0.5, 0.5]], 2,
                          method=method, metric="euclidean")
            assert out.shape == (6, 2) and np.isfinite(out).all()


@pytest.mark.parametrize("method", ["pca", "umap"])
def test_same_seed_same_array(method):
    x, _ = blobs()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = project(x, method=method, seed=7, n_epochs=50)
        b = project(x, method=method, seed=7, n_epochs=50)
    assert a.tobytes() == b.tobytes()


def test_umap_small_inputs_give_zeros():
    with pytest.warns(UserWarning):
        out = project([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]], 2, method="umap")
    np.testing.assert_array_equal(out, np.zeros((3, 2)))


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_umap_separates_planted_clusters(metric):
    x, labels = blobs(centres=4, per=40, dim=8, seed=3)
    with pytest.warns(UserWarning):
        out = project(x, method="umap", metric=metric, n_epochs=200, seed=1)
    assert nearest_label_agreement(out, labels) == 1.0


def test_tsne_tiny_inputs_are_the_pca_result():
    for n in (1, 2, 3):
        x = np.arange(4.0 * n).reshape(n, 4) ** 1.5
        with pytest.warns(UserWarning):
            out = project(x, 2, method="tsne", seed=5)
        np.testing.assert_array_equal(out, project(x, 2, seed=5))


def test_tsne_four_rows_clamps_perplexity():
    x = [[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [5.0, 6.0]]
    with pytest.warns(UserWarning):
        out = project(x, method="tsne", perplexity=30.0)
    assert out.shape == (4, 2) and np.isfinite(out).all()


def test_tsne_separates_planted_clusters():
    x, labels = blobs(centres=3, per=40, dim=8, seed=5)
    with pytest.warns(UserWarning):
        out = project(x, method="tsne", perplexity=10.0)
    assert nearest_label_agreement(out, labels) == 1.0


def test_umap_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = ("import warnings, hashlib, numpy as np, _morvel\n"
              "warnings.simplefilter('ignore')\n"
              "x = np.random.default_rng(0).normal(size=(150, 10))\n"
              "out = _morvel.project(x, method='umap', n_epochs=60, seed=3)\n"
              "out2 = _morvel.project(x, 4, seed=3)\n"
              "print(hashlib.sha256(out.tobytes() + out2.tobytes()).hexdigest())\n")
    assert len(outputs_on_1_and_4_cpus(script)) == 1


def test_registered():
    assert "project" in _morvel.__all__


def test_ctrl_c_stops_a_umap_layout():
    x = np.random.default_rng(0).normal(size=(40, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
            project(x, method="umap", n_epochs=10**9)


# ---- data near the ends of the double range ---------------------------------------------------------

@pytest.mark.parametrize("k", [3, 8])
@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e200, 1e300, 1e306])
def test_pca_at_the_ends_of_the_double_range(scale, k):
    # Offset rows: at 1e306 their column sums pass the largest double (the scores came back as zeros).
    rng = np.random.default_rng(1)
    x = rng.normal(size=(30, 6)) @ np.diag([5.0, 3.0, 2.0, 1.0, 0.5, 0.1]) + 20.0
    out = project(x * scale, k, seed=1) / scale
    u, s, _ = np.linalg.svd(x - x.mean(0), full_matrices=False)
    exact = np.pad(x - x.mean(0), ((0, 0), (0, 2))) if k == 8 else u[:, :3] * s[:3]
    for j in range(k):
        sign = np.sign(out[:, j] @ exact[:, j]) or 1.0
        np.testing.assert_allclose(out[:, j], sign * exact[:, j], rtol=0, atol=1e-6 * s[0])


@pytest.mark.parametrize("k", [1, 2])
def test_pca_scores_past_the_largest_double_are_refused(k):
    x = np.array([[1, -1, 1], [-1, 1, 1], [1, 1, -1], [-1, -1, -1]]) * 1.7e308
    with pytest.raises(ValueError, match=r"^data is too large to project: .* rescale data, e\.g\. divide it by "):
        project(x, k)


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-30, 1e30, 1e200, 1e300])
def test_umap_reads_far_scaled_data_in_the_unit_frame(metric, scale):
    # Squared distances overflowed (zeros) or vanished (one clump), and Euclidean bandwidths were
    # searched from 1: far from unit scale the planted clusters merged.
    x, labels = blobs(centres=3, per=30, dim=6, seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = project(x * scale, method="umap", metric=metric, n_epochs=100, seed=1)
        same = project(unit_frame(x * scale), method="umap", metric=metric, n_epochs=100, seed=1)
    np.testing.assert_array_equal(out, same)
    assert nearest_label_agreement(out, labels) == 1.0


@pytest.mark.parametrize("scale", [1e-300, 1e-40, 1e20, 1e300])
def test_tsne_reads_far_scaled_data_in_the_unit_frame(scale):
    # Its embedder reads floats: the rows overflowed to inf or vanished to zeros, and the clusters merged.
    x, labels = blobs(centres=3, per=30, dim=6, seed=2)
    with pytest.warns(UserWarning):
        out = project(x * scale, method="tsne")
    assert nearest_label_agreement(out, labels) == 1.0
