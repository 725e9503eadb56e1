"""LDA with the WarpLDA, LightLDA and CVB0 samplers: topic recovery, reproducibility and the
surface differences from the sparse sampler (draws, history, stop rule, mh_steps on load)."""
import random

import numpy as np
import pytest

import _morvel

TOPICS = 4
WORDS = 10


def disjoint_docs(n_docs=60, length=50, seed=1):
    """Documents from topics with disjoint vocabularies; document d leans on topic d % TOPICS."""
    rnd = random.Random(seed)
    docs = []
    for d in range(n_docs):
        doc = []
        for _ in range(length):
            t = d % TOPICS if rnd.random() < 0.85 else rnd.randrange(TOPICS)
            doc.append(f"t{t}w{rnd.randrange(WORDS)}")
        docs.append(doc)
    return docs


def assert_recovered(model):
    vocab = model.vocabulary
    block = np.array([int(w[1:w.index("w")]) for w in vocab])
    phi = model.topic_word
    matched = set()
    for k in range(TOPICS):
        mass = np.array([phi[k][block == b].sum() for b in range(TOPICS)]) / phi[k].sum()
        assert mass.max() >= 0.9, (k, mass)
        matched.add(int(mass.argmax()))
    assert len(matched) == TOPICS


SAMPLERS = ["warp", "lightlda", "cvb0"]


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_recovers_disjoint_topics(sampler):
    model = _morvel.LDA(TOPICS, sampler=sampler, alpha_sum=0.4, seed=3)
    assert model.fit(disjoint_docs(), iters=300, progress=False) is model
    assert_recovered(model)
    theta = model.doc_topic
    assert theta.shape == (60, TOPICS)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0, atol=1e-9)


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_same_seed_same_fit(sampler):
    docs = disjoint_docs(20, 20)

    def fit(seed, threads=1):
        m = _morvel.LDA(3, sampler=sampler, seed=seed, num_threads=threads)
        return m.fit(docs, iters=30, progress=False)

    a, b = fit(5), fit(5, threads=4)  # these loops are single-threaded: workers change nothing
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert not np.array_equal(a.doc_topic, fit(6).doc_topic)


@pytest.mark.parametrize(
    "given, canonical",
    [("warp", "warp"), ("warplda", "warp"), ("lightlda", "lightlda"), ("light", "lightlda"),
     ("alias", "lightlda"), ("cvb0", "cvb0"), ("cvb", "cvb0")],
)
def test_sampler_aliases(given, canonical):
    model = _morvel.LDA(3, sampler=given)
    assert model.settings["sampler"] == canonical
    again = _morvel.LDA(**model.settings)
    assert again.settings == model.settings


@pytest.mark.parametrize("given", ["lightlda", "light", "alias"])
def test_lightlda_needs_a_step(given):
    with pytest.raises(ValueError, match="^mh_steps must be >= 1 for the lightlda sampler$"):
        _morvel.LDA(3, sampler=given, mh_steps=0)


@pytest.mark.parametrize("sampler", ["warp", "cvb0"])
def test_other_samplers_accept_zero_steps(sampler):
    assert _morvel.LDA(3, sampler=sampler, mh_steps=0).settings["mh_steps"] == 0


def test_draws_history_and_converged_per_sampler():
    docs = disjoint_docs(20, 20)
    for sampler in ["warp", "lightlda"]:
        m = _morvel.LDA(3, sampler=sampler).fit(docs, iters=40, num_theta_draws=5, check_every=5,
                                               convergence_tol=1e-3, progress=False)
        draws = m.theta_draws
        assert draws.dtype == np.float32 and draws.shape == (5, 20, 3)
        assert m.fit_history == [] and m.log_likelihood_history == []
        assert m.converged is False and m.early_stopped is False
    cvb = _morvel.LDA(3, sampler="cvb0").fit(docs, iters=40, check_every=5, progress=False)
    assert cvb.theta_draws is None
    assert [it for it, _ in cvb.fit_history] == [5, 10, 15, 20, 25, 30, 35, 40]
    assert all(ll < 0 for _, ll in cvb.fit_history)
    assert cvb.converged is False


def test_cvb0_stops_on_the_mean_change():
    docs = disjoint_docs(20, 20)
    # Any sweep changes the responsibilities by less than 10 on average: stop after sweep 1,
    # which is still reported and traced.
    seen = []
    m = _morvel.LDA(3, sampler="cvb0").fit(docs, iters=50, convergence_tol=10.0, check_every=1,
                                          progress=lambda i, n, p: seen.append((i, n, sorted(p))),
                                          progress_interval=1)
    assert m.converged is True
    assert [it for it, _ in m.fit_history] == [1]
    assert seen == [(1, 50, ["ll"])]


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_reports_and_interrupt_keep_previous_fit(sampler):
    docs = disjoint_docs(20, 20)
    seen = []
    m = _morvel.LDA(3, sampler=sampler, seed=2)
    m.fit(docs, iters=12, progress=lambda i, n, p: seen.append((i, n, list(p))), progress_interval=5)
    assert [(i, n) for i, n, _ in seen] == [(5, 12), (10, 12), (12, 12)]
    assert all(keys == ["ll"] for _, _, keys in seen)
    before = m.topic_word.copy(), m.topic_names, m.theta_draws

    def interrupt(i, n, p):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(disjoint_docs(30, 10, seed=9), iters=20, progress=interrupt, progress_interval=5)
    np.testing.assert_array_equal(m.topic_word, before[0])
    assert m.topic_names == before[1]
    if before[2] is None:
        assert m.theta_draws is None
    else:
        np.testing.assert_array_equal(m.theta_draws, before[2])


def test_callback_exceptions_are_swallowed():
    def bad(i, n, p):
        raise ValueError("ignored")

    m = _morvel.LDA(3, sampler="warp").fit(disjoint_docs(20, 20), iters=10, progress=bad, progress_interval=2)
    assert m.topic_word.shape[0] == 3


@pytest.mark.parametrize("sampler", ["warp", "lightlda"])
def test_optimisation_moves_the_priors(sampler):
    docs = disjoint_docs(20, 20)
    m = _morvel.LDA(3, sampler=sampler, optimize_interval=10, burn_in=20).fit(docs, iters=40, progress=False)
    assert not np.allclose(m.alpha, 1.0)
    assert m.beta != 0.01
    frozen = _morvel.LDA(3, sampler=sampler, optimize_interval=0).fit(docs, iters=40, progress=False)
    np.testing.assert_array_equal(frozen.alpha, np.ones(3))
    assert frozen.beta == 0.01


def test_mh_steps_is_restored(tmp_path):
    path = str(tmp_path / "light.bin")
    m = _morvel.LDA(3, sampler="lightlda", mh_steps=5).fit(disjoint_docs(10, 10), iters=5, progress=False)
    m.save(path)
    loaded = _morvel.LDA.load(path)
    assert loaded.settings["sampler"] == "lightlda"
    assert loaded.settings["mh_steps"] == 5
    np.testing.assert_array_equal(loaded.topic_word, m.topic_word)
