"""Checks every model class must pass. Each family adds one row to MODELS: how to build the class
unfitted and how to fit a small instance (the fit takes a `progress` callback, used by the borrow
check). Family-specific behaviour is tested in the family's own file."""

import inspect
import re
import threading
import warnings

import numpy as np
import pytest

import _morvel
from synth import TINY_DOCS

DOCS = TINY_DOCS


TIMES = [0, 0, 1, 1, 2, 2]
LABELS = [["a"], ["b"], ["a", "b"], [], ["b"], ["a"]]
CLASSES = ["a", "b", "a", "b", "a", "b"]
RTM_LINKS = [(0, 1), (2, 3), (4, 5), (1, 4)]
AUTHOR_LISTS = [["a"], ["b", "a"], ["c"], ["b"], ["a", "c"], ["c"]]
DOCS_DE = [[w[::-1] for w in d] for d in DOCS]


class Row:
    def __init__(self, name, build, fit, getters=("topic_word", "doc_topic"), fit_args=(), ctor_args=(),
                 saves_unfitted=False, ctor_kwargs=None, reprs=None):
        self.name = name
        self.cls = getattr(_morvel, name)
        self.build = build  # () -> unfitted model
        self.fit = fit  # (model, progress) -> fitted model
        # Results that need a fit: attribute names, or functions of the model for results that
        # come from methods.
        self.getters = getters
        self.fit_args = fit_args  # what fit() needs after DOCS besides keywords
        self.ctor_args = ctor_args  # what the constructor needs besides its reported settings
        self.ctor_kwargs = ctor_kwargs or {}  # the same, by keyword (after a positional reported setting)
        self.saves_unfitted = saves_unfitted  # save() works before a fit (and load gives it back unfitted)
        # Patterns of the unfitted and fitted repr, for a class with repr forms of its own.
        self.reprs = reprs or (rf"{name}\(.*fitted=false\)", rf"{name}\(.*fitted=true\)")

    def __repr__(self):
        return self.name


def read(model, getter):
    return getter(model) if callable(getter) else getattr(model, getter)


def dtm_tables(m):
    return np.stack([m.topic_word(t) for t in range(m.num_times)])


def fit_hdp(m, progress):
    # HDP's fit takes no progress callback; the deprecation warning of `report_interval` is its one
    # call into Python while the fit holds the object, so the callback runs from there.
    if not progress:
        return m.fit(DOCS, iters=20)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda *_, **__: progress()
        return m.fit(DOCS, iters=20, report_interval=1)


class CallingDocs:
    """DOCS as a sequence whose items call `progress`: a fit without a progress argument reads its
    data while it holds the object, so that is where the borrow check gets in."""

    def __init__(self, progress):
        self.progress = progress

    def __len__(self):
        return len(DOCS)

    def __getitem__(self, i):
        self.progress()
        return DOCS[i]


def experimental(build):
    """Opens the experimental gate (for the whole process) before building a gated class."""
    _morvel.set_experimental(True)
    return build()


def fit_reading(*args, **kwargs):
    return lambda m, p: m.fit(CallingDocs(p) if p else DOCS, *args, **kwargs)


CSATM_PARENTS = [-1, 0, 0, 1, -1, 4]
GAUSS_VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]
GAUSS_EMB = [[1.0, 0.0], [0.9, 0.2], [1.1, -0.1], [-1.0, 0.1], [-0.9, -0.2], [-1.1, 0.0], [0.0, 1.0]]
ETM_VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]
ETM_EMB = [[np.cos(i), np.sin(i), 0.1 * i] for i in range(len(ETM_VOCAB))]
SHOAL_DOMAINS = ["x", "x", "x", "y", "y", "y"]


def fit_wordshoal(m, progress):
    # Wordshoal's fit takes no progress callback; the warning about a disconnected speaker-domain
    # graph is its one call into Python while the fit holds the object, so the callback runs from there.
    if not progress:
        return m.fit(DOCS, speakers=["a", "b", "a", "b", "a", "b"], domains=SHOAL_DOMAINS, iters=20)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda *_, **__: progress()
        return m.fit(DOCS, speakers=["a", "b", "a", "c", "d", "c"], domains=SHOAL_DOMAINS, iters=20)


# KeyNMF's embeddings for DOCS: one row per document and per word of KEY_VOCAB.
KEY_VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]
KEY_WORDS = np.array([[1.0, 0.1, 0.2], [0.9, 0.3, 0.1], [0.2, 1.0, 0.1], [0.1, 0.8, 0.4], [0.3, 0.2, 1.0],
                      [0.1, 0.4, 0.9], [0.5, 0.5, 0.5]])
KEY_DOCS = np.array([[1.0, 0.2, 0.1], [0.2, 1.0, 0.3], [0.4, 0.1, 1.0], [0.1, 0.3, 0.9], [0.8, 0.6, 0.2],
                     [0.3, 0.9, 0.4]])


SCHOLAR_X = [[float(i % 2)] for i in range(len(DOCS))]
SCHOLAR_S = [[float(i % 3 == 0)] for i in range(len(DOCS))]


def fit_keynmf(m, progress):
    return m.fit(CallingDocs(progress) if progress else DOCS, KEY_DOCS, word_embeddings=KEY_WORDS,
                 vocabulary=KEY_VOCAB, iters=20)


def thread_tm():
    _morvel.set_experimental(True)  # an experimental class: the gate opens for the suite
    return _morvel.ThreadTM(2, em_iters=3, seed=5)


def fit_s3(m, progress):
    return m.fit(CallingDocs(progress) if progress else DOCS, KEY_DOCS, KEY_WORDS, vocabulary=KEY_VOCAB)


SENT_EMB = [[np.cos(i), np.sin(i), 0.2 * i] for i in range(len(DOCS))]


class CallingRows(CallingDocs):
    """SENT_EMB as a sequence whose rows call `progress` (the sentence model's fit reads no documents)."""

    def __getitem__(self, i):
        self.progress()
        return SENT_EMB[i]


def fit_sentence(m, progress):
    return m.fit(CallingRows(progress) if progress else SENT_EMB, group=CLASSES, iters=5)


MODELS = [
    Row("LDA", lambda: _morvel.LDA(2, seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p, progress_interval=1)),
    Row(
        "DTM",
        lambda: _morvel.DTM(2, seed=5),
        lambda m, p: m.fit(DOCS, TIMES, iters=3, progress=p),
        getters=("doc_topic", "bound", "num_times", "vocabulary", dtm_tables),
        fit_args=(TIMES,),
    ),
    Row("HDP", lambda: _morvel.HDP(seed=5), fit_hdp),
    Row("CTM", lambda: _morvel.CTM(2, seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "topic_correlation", "eta_mean", "eta_cov")),
    Row("STM", lambda: _morvel.STM(2, seed=5),
        lambda m, p: m.fit(DOCS, [[i % 3] for i in range(len(DOCS))], content=CLASSES, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "eta_mean", "prevalence_effects", "topic_word_by_group"),
        fit_args=([[i % 3] for i in range(len(DOCS))],)),
    Row("STS", lambda: _morvel.STS(2, seed=5),
        lambda m, p: m.fit(DOCS, [float(i % 2) for i in range(len(DOCS))], iters=5, progress=p),
        getters=("topic_word", "doc_topic", "sentiment", "eta_mean", "eta_cov", lambda m: m.topic_word_at(0.5)),
        fit_args=([float(i % 2) for i in range(len(DOCS))],)),
    Row("DMR", lambda: _morvel.DMR(2, seed=5),
        lambda m, p: m.fit(DOCS, [[i % 2] for i in range(len(DOCS))], iters=20, progress=p, progress_interval=1)),
    Row("LabeledLDA", lambda: _morvel.LabeledLDA(seed=5),
        lambda m, p: m.fit(DOCS, LABELS, iters=20, progress=p, progress_interval=1), fit_args=(LABELS,)),
    Row("SAGE", lambda: _morvel.SAGE(2, seed=5, burn_in=4, optimize_interval=4, lbfgs_iters=5),
        lambda m, p: m.fit(DOCS, ["a", "b", "a", "b", "a", "b"], iters=20, progress=p, progress_interval=1)),
    Row("HLDA", lambda: _morvel.HLDA(seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("topic_word", "node_levels", "node_parents", "doc_paths")),
    Row("PA", lambda: _morvel.PA(2, 3, seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "super_sub", "doc_super", "alpha")),
    Row("TopicsOverTime", lambda: _morvel.TopicsOverTime(2, seed=5),
        lambda m, p: m.fit(DOCS, TIMES, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "topic_time"), fit_args=(TIMES,)),
    Row("GSDMM", lambda: _morvel.GSDMM(3, seed=5),
        lambda m, p: m.fit(DOCS, iters=20, progress=p, progress_interval=1),
        getters=("topic_word", "doc_topic", "doc_cluster")),
    Row("BTM", lambda: _morvel.BTM(2, seed=5, iters=20), lambda m, p: m.fit(DOCS, progress=p),
        getters=("topic_word", "doc_topic", "theta")),
    Row("PT", lambda: _morvel.PT(2, num_pseudo=3, seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "alpha", "fit_history")),
    Row("DiscLDA", lambda: _morvel.DiscLDA(1, 1, seed=5), lambda m, p: m.fit(DOCS, CLASSES, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "class_prior", "classes", lambda m: m.predict_proba(DOCS)),
        fit_args=(CLASSES,)),
    Row("SupervisedLDA", lambda: _morvel.SupervisedLDA(2, seed=5),
        lambda m, p: m.fit(DOCS, [float(i) for i in range(len(DOCS))], iters=5, progress=p),
        getters=("topic_word", "doc_topic", "coefficients", "coefficient_se", "sigma2",
                 lambda m: m.predict(DOCS, return_std=True)),
        fit_args=([0.0] * len(DOCS),)),
    Row("MGLDA", lambda: _morvel.MGLDA(2, 2, seed=5),
        lambda m, p: m.fit([[d[:2], d[2:]] for d in DOCS], iters=20, progress=p),
        getters=("topic_word", "doc_topic", "global_doc_topic", "local_topic_word", "global_fraction")),
    Row("AuthorTopic", lambda: _morvel.AuthorTopic(2, seed=5),
        lambda m, p: m.fit(DOCS, AUTHOR_LISTS, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "author_topic", "author_doc_counts"), fit_args=(AUTHOR_LISTS,)),
    Row("PolylingualLDA", lambda: _morvel.PolylingualLDA(2, iters=20, seed=5),
        lambda m, p: m.fit({"en": DOCS, "de": DOCS_DE}, progress=p),
        getters=("doc_topic", "alpha", lambda m: m.topic_word("de"), lambda m: m.transform([DOCS, DOCS_DE]))),
    Row("SeededLDA", lambda: _morvel.SeededLDA({"fruit": ["apple", "fig"]}, residual=1, seed=5),
        lambda m, p: m.fit(DOCS, iters=20, check_every=1, progress=p),
        getters=("topic_word", "doc_topic", "seed_prior_matrix"), ctor_args=({"fruit": ["apple", "fig"]},)),
    Row("KeyATM", lambda: _morvel.KeyATM({"fruit": ["apple", "fig"]}, num_topics=2, seed=5),
        lambda m, p: m.fit(DOCS, iters=20, progress_interval=1, progress=p),
        getters=("topic_word", "doc_topic", "keyword_rate", "alpha")),
    Row("TopicalNGrams", lambda: _morvel.TopicalNGrams(2, seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("topic_word", "doc_topic", "vocabulary", "num_phrases", lambda m: m.top_phrases(50)),
        saves_unfitted=True),
    Row("Wordfish", lambda: _morvel.Wordfish(seed=5), lambda m, p: m.fit(DOCS, iters=20, progress=p),
        getters=("author_positions", "position_se", "word_discrimination", "word_intercept", "control_word_offsets",
                 lambda m: m.discriminating_words(3)),
        saves_unfitted=True),
    Row("TBIP", lambda: _morvel.TBIP(2, seed=5),
        lambda m, p: m.fit(DOCS, group=CLASSES, iters=20, batch_size=4, progress=p),
        getters=("topic_word", "doc_topic", "ideal_points", "position_se", "ideological_topics", "fit_history",
                 lambda m: m.top_words(3, weights=True)),
        saves_unfitted=True),
    Row("RTM", lambda: _morvel.RTM(2, seed=5), lambda m, p: m.fit(DOCS, RTM_LINKS, iters=5, progress=p),
        getters=("topic_word", "doc_topic", "phi_bar", "eta"), fit_args=(RTM_LINKS,), saves_unfitted=True),
    Row("FactorialLDA", lambda: _morvel.FactorialLDA([2, 2], weight_burnin=2, seed=5),
        lambda m, p: m.fit(DOCS, iters=8, samples=3, progress=p),
        getters=("topic_word", "doc_topic", "tuples", "tuple_activity", "omega_word", "omega_background",
                 "fit_history", lambda m: m.factor_word(1), lambda m: m.factor_top_words(0, 1, 3))),
    Row("NMF", lambda: _morvel.NMF(2, seed=5), fit_reading(iters=20),
        getters=("topic_word", "doc_topic", "error_history", "iters_run")),
    Row("LSA", lambda: _morvel.LSA(2, seed=5), fit_reading(), getters=("topic_word", "doc_topic", "singular_values")),
    Row("GuidedNMF", lambda: _morvel.GuidedNMF(2, {"fruit": ["apple", "fig"]}, seed=5), fit_reading(iters=20),
        getters=("topic_word", "doc_topic", "factor_b", "seed_topic_indices", "error_history"),
        ctor_kwargs={"seed_words": {"fruit": ["apple", "fig"]}}),
    Row("CorEx", lambda: _morvel.CorEx(2, seed=5), fit_reading(iters=20),
        getters=("topic_word", "doc_topic", "mis", "alpha", "labels", "clusters", "topic_tc")),
    Row("Wordshoal", lambda: _morvel.Wordshoal(seed=5), fit_wordshoal,
        getters=("author_positions", "position_se", "author_precision", "domain_scales", "author_components",
                 lambda m: m.word_scores("x")),
        saves_unfitted=True),
    Row("ProdLDA", lambda: _morvel.ProdLDA(2, hidden_size=8, batch_size=4, seed=5),
        lambda m, p: m.fit(DOCS, iters=5, progress=p), getters=("topic_word", "doc_topic", "bound_history")),
    Row("CSATM", lambda: _morvel.CSATM(2, seed=5), fit_reading(CSATM_PARENTS, iters=20),
        getters=("topic_word", "doc_topic", "doc_topic_raw", "popularity", "vocabulary"), fit_args=(CSATM_PARENTS,)),
    Row("OnlineLDA", lambda: _morvel.OnlineLDA(2, seed=5), lambda m, p: m.fit(DOCS, iters=5, progress=p),
        getters=("topic_word", "doc_topic", "alpha", "updates", "fit_history", lambda m: m.transform(DOCS))),
    Row("PartyEmbeddings", lambda: _morvel.PartyEmbeddings(2, vector_size=8, window=2, min_count=1, seed=5),
        fit_reading(group=CLASSES, iters=3),
        getters=("author_positions", "author_vectors", "word_vectors", "fit_history",
                 lambda m: m.nearest_words("a", 3), lambda m: m.guided_positions(["apple"], ["fig"]),
                 lambda m: m.distance("a", "b")),
        saves_unfitted=True),
    Row("TensorLDA", lambda: experimental(lambda: _morvel.TensorLDA(2, seed=5)),
        lambda m, p: m.fit(DOCS, iters=5, progress=p),
        getters=("topic_word", "doc_topic", "weights", "unwhitened_raw", "fit_history",
                 lambda m: m.transform(DOCS))),
    Row("IdealPointTM", lambda: experimental(lambda: _morvel.IdealPointTM(2, seed=5)),
        fit_reading(group=CLASSES, iters=3),
        getters=("topic_word", "doc_topic", "author_positions", "position_se", "loadings", "fit_history",
                 lambda m: m.position_shift(0, n=3)),
        saves_unfitted=True),
    Row("KeyNMF", lambda: _morvel.KeyNMF(2, seed=5), fit_keynmf,
        getters=("topic_word", "doc_topic", "fit_history", lambda m: m.keywords(0)), fit_args=(KEY_DOCS,),
        saves_unfitted=True),
    Row("GaussianLDA", lambda: _morvel.GaussianLDA(2, seed=5),
        lambda m, p: m.fit(DOCS, GAUSS_EMB, GAUSS_VOCAB, iters=5, progress=p),
        getters=("topic_word", "doc_topic", "topic_means", "topic_scale_matrices", "topic_counts",
                 lambda m: m.transform(DOCS)), fit_args=(GAUSS_EMB, GAUSS_VOCAB)),
    Row("ETM", lambda: _morvel.ETM(2, seed=5), fit_reading(ETM_EMB, ETM_VOCAB, iters=3),
        getters=("topic_word", "doc_topic", "topic_embeddings", "bound", lambda m: m.transform(DOCS)),
        fit_args=(ETM_EMB, ETM_VOCAB)),
    Row("CombinedTM", lambda: _morvel.CombinedTM(2, hidden_size=8, batch_size=4, seed=5),
        fit_reading(KEY_DOCS, iters=5),
        getters=("topic_word", "doc_topic", "bound_history", lambda m: m.transform(DOCS, KEY_DOCS)),
        fit_args=(KEY_DOCS,)),
    Row("Scholar", lambda: _morvel.Scholar(2, covariate_names=["x"], content_names=["s"], hidden_size=8,
                                           batch_size=4, seed=5),
        lambda m, p: m.fit(DOCS, covariates=SCHOLAR_X, labels=CLASSES, content=SCHOLAR_S, iters=5, progress=p),
        getters=("topic_word", "doc_topic", "bound_history", "covariate_effects", "content_effects",
                 lambda m: m.predict_proba(DOCS, covariates=SCHOLAR_X, content=SCHOLAR_S))),
    Row("ZeroShotTM", lambda: _morvel.ZeroShotTM(2, hidden_size=8, batch_size=4, seed=5),
        fit_reading(KEY_DOCS, iters=5),
        getters=("topic_word", "doc_topic", "bound_history", lambda m: m.transform(DOCS, KEY_DOCS)),
        fit_args=(KEY_DOCS,)),
    Row("BERTopic", lambda: _morvel.BERTopic(n_components=0, clusterer="kmeans", num_clusters=2, seed=5),
        fit_reading(KEY_DOCS), getters=("topic_word", "doc_topic", "labels", lambda m: m.transform(DOCS)),
        fit_args=(KEY_DOCS,),
        reprs=(r"BERTopic\(fitted=false, num_topics=\d+\)", r"BERTopic\(fitted=true, num_topics=\d+\)")),
    Row("Top2Vec", lambda: _morvel.Top2Vec(n_components=0, clusterer="kmeans", num_clusters=2, seed=5),
        fit_reading(KEY_DOCS, word_embeddings=KEY_WORDS, vocabulary=KEY_VOCAB),
        getters=("topic_word", "doc_topic", "topic_vectors", "labels", lambda m: m.similar_words(["apple"])),
        fit_args=(KEY_DOCS,),
        reprs=(r"Top2Vec\(fitted=false, num_topics=\d+\)", r"Top2Vec\(fitted=true, num_topics=\d+\)")),
    Row("FASTopic", lambda: _morvel.FASTopic(2, sinkhorn_iters=50, seed=5), fit_reading(KEY_DOCS, iters=5),
        getters=("topic_word", "doc_topic", "topic_embeddings", "word_embeddings", "loss_history",
                 lambda m: m.transform(doc_embeddings=KEY_DOCS)),
        fit_args=(KEY_DOCS,)),
    Row("ThreadTM", thread_tm, fit_reading(CSATM_PARENTS),
        getters=("topic_word", "doc_topic", "doc_eta", "group_prevalence", "prevalence_se", "fit_history",
                 lambda m: m.posterior_doc_topic(n_samples=5)),
        fit_args=(CSATM_PARENTS,),
        reprs=(r'ThreadTM\(num_topics=2, coupling="parent", unfitted\)',
               r'ThreadTM\(num_topics=2, coupling="parent", fitted, kappa=NaN, sigma2=NaN\)')),
    Row("InfoCTM", lambda: _morvel.InfoCTM(2, hidden_size=8, seed=5),
        lambda m, p: m.fit(DOCS, DOCS_DE, dictionary=[("apple", "elppa"), ("fig", "gif")], iters=5, batch_size=4,
                           progress=p),
        getters=(lambda m: m.doc_topic(), lambda m: m.topic_word("b"), lambda m: m.transform(DOCS_DE, lang="b")),
        fit_args=(DOCS_DE,), reprs=(r"InfoCTM\(.*, unfitted\)", r"InfoCTM\(.*, fitted\)")),
    Row("SemanticSignalSeparation", lambda: _morvel.SemanticSignalSeparation(2, seed=5), fit_s3,
        getters=("topic_word", "doc_topic", "components", "axial_components", "source_scores", "fit_history"),
        fit_args=(KEY_DOCS, KEY_WORDS)),
    Row("IdealPointSentenceTM", lambda: experimental(lambda: _morvel.IdealPointSentenceTM(2, seed=5)), fit_sentence,
        getters=("author_positions", "position_se", "doc_topic", "topic_centroids", "topic_discrimination",
                 "fit_history", lambda m: m.position_centroid(1, [0.5])),
        saves_unfitted=True),
    Row("DETM", lambda: _morvel.DETM(2, hidden_size=8, eta_hidden_size=4, eta_nlayers=2, batch_size=4, seed=5),
        lambda m, p: m.fit(DOCS, ETM_EMB, ETM_VOCAB, times=TIMES, iters=3, progress=p),
        getters=("topic_word", "doc_topic", "beta_over_time", "alpha", "eta", "bound", lambda m: m.topic_word_at(1)),
        fit_args=(ETM_EMB, ETM_VOCAB)),
]


@pytest.fixture(params=MODELS, ids=repr)
def row(request):
    return request.param


@pytest.fixture
def fitted(row):
    return row.fit(row.build(), False)


def public_methods(cls):
    return [n for n, v in vars(cls).items() if not n.startswith("_") and callable(getattr(cls, n))]


def test_signatures_present(row):
    assert str(inspect.signature(row.cls)).startswith("(")
    for name in public_methods(row.cls) + ["__init__"]:
        f = getattr(row.cls, name)
        assert f.__text_signature__, name
        inspect.signature(f)


def test_unknown_keyword_refused(row, fitted):
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_argument'"):
        row.cls(*row.ctor_args, **row.ctor_kwargs, **row.build().settings, no_such_argument=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_argument'"):
        row.fit(row.build(), False).fit(DOCS, *row.fit_args, no_such_argument=1)


def test_not_fitted(row, tmp_path):
    m = row.build()
    for getter in row.getters:
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            read(m, getter)
    if row.saves_unfitted:
        m.save(str(tmp_path / "x.morvel"))
        back = row.cls.load(str(tmp_path / "x.morvel"))
        assert back.settings == m.settings and repr(back) == repr(m)
        for getter in row.getters:
            with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
                read(back, getter)
        return
    with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
        m.save(str(tmp_path / "x.morvel"))
    assert not (tmp_path / "x.morvel").exists()


def test_repr(row, fitted):
    assert re.fullmatch(row.reprs[0], repr(row.build()))
    assert re.fullmatch(row.reprs[1], repr(fitted))


def test_settings_round_trip(row):
    settings = row.build().settings
    assert row.cls(*row.ctor_args, **row.ctor_kwargs, **settings).settings == settings


def test_save_load_equal(row, fitted, tmp_path):
    path = tmp_path / "m.morvel"
    fitted.save(str(path))
    back = row.cls.load(str(path))
    assert back.settings == fitted.settings
    # What a file holds, the constructor accepts.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert row.cls(*row.ctor_args, **row.ctor_kwargs, **back.settings).settings == back.settings
    for getter in row.getters:
        assert np.array_equal(read(back, getter), read(fitted, getter))
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def test_damaged_and_foreign_files_refused(row, fitted, tmp_path):
    path = tmp_path / "m.morvel"
    fitted.save(str(path))
    data = path.read_bytes()
    cut = tmp_path / "cut.morvel"
    cut.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        row.cls.load(str(cut))
    foreign = tmp_path / "foreign.morvel"
    other_tag = 3 if data[7] != 3 else 1
    foreign.write_bytes(data[:7] + bytes([other_tag]) + data[8:])
    with pytest.raises(ValueError, match=rf"you are trying to load it as {row.name}$"):
        row.cls.load(str(foreign))


def test_borrow_guard_during_fit(row):
    m = row.build()
    inside, release = threading.Event(), threading.Event()
    errors = []

    def progress(*_):
        inside.set()
        release.wait(10)

    def run():
        try:
            row.fit(m, progress)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    try:
        assert inside.wait(10)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            m.settings
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            row.fit(m, None)
    finally:
        release.set()
        t.join()
    assert not errors
    assert m.settings == row.build().settings


def test_same_seed_same_result(row):
    a, b = row.fit(row.build(), False), row.fit(row.build(), False)
    for getter in row.getters:
        assert np.array_equal(read(a, getter), read(b, getter))

