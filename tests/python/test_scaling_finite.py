"""The text-scaling classes never store or return NaN or infinity from a fit: settings or inputs that
make the numbers overflow are refused with a ValueError naming what to change, and settings that
can only be finite are refused when given as NaN or infinity."""
import math

import numpy as np
import pytest

import _morvel
from patch_settings import save_with_setting
from synth import TINY_DOCS, TINY_VOCAB

DOCS = TINY_DOCS
CLASSES = ["a", "b", "a", "b", "a", "b"]
VOCAB = TINY_VOCAB
WORD_EMB = np.random.default_rng(0).normal(size=(7, 3))
SENT_EMB = np.random.default_rng(1).normal(size=(6, 3))
# Every embedding near the largest double: squared distances overflow.
HUGE_EMB = np.array([[1e308, 0, 0], [0, 1e308, 0], [0, 0, 1e308], [1e308, 1e308, 0], [0, 1e308, 1e308],
                     [1e308, 0, 1e308]])


@pytest.fixture(autouse=True)
def experimental(experimental_open):
    """The gate open for every test here (IdealPointTM, IdealPointSentenceTM)."""


def wordfish(m, **kw):
    return m.fit(DOCS, iters=20, **kw)


def wordshoal(m, **kw):
    return m.fit(DOCS, speakers=["a", "b", "a", "b", "a", "b"], domains=["x"] * 3 + ["y"] * 3, iters=20, **kw)


def tbip(m, **kw):
    return m.fit(DOCS, group=CLASSES, iters=20, batch_size=4, **kw)


def party(m, **kw):
    # Enough tokens for a large step to blow the vectors up.
    return m.fit(DOCS * 20, group=CLASSES * 20, iters=5, **kw)


def ideal_tm(m, word_embeddings=WORD_EMB):
    return m.fit(DOCS, word_embeddings=word_embeddings, vocabulary=VOCAB, group=CLASSES, iters=3)


def sentence(m, embeddings=SENT_EMB):
    return m.fit(embeddings, group=CLASSES, iters=5)


BUILD = {
    "Wordfish": lambda **kw: _morvel.Wordfish(**kw),
    "Wordshoal": lambda **kw: _morvel.Wordshoal(**kw),
    "TBIP": lambda **kw: _morvel.TBIP(2, **kw),
    "PartyEmbeddings": lambda **kw: _morvel.PartyEmbeddings(2, vector_size=8, window=2, min_count=1, **kw),
    "IdealPointTM": lambda **kw: _morvel.IdealPointTM(2, **kw),
    "IdealPointSentenceTM": lambda **kw: _morvel.IdealPointSentenceTM(2, **kw),
}


def saved(m, path):
    m.save(str(path))
    return path.read_bytes()


# ---- settings and inputs that overflow a fit


# (class, fit, setting: (name, distinctive good value, extreme value) or None, the failing fit's
#  keywords, the message's start)
EXTREME = [
    ("Wordfish", wordfish, ("beta_prior_sd", 3.25, 1e-300), {},
     "Wordfish fit diverged: author_positions is not finite (beta_prior_sd or theta_prior_sd too small?)"),
    ("Wordfish", wordfish, ("theta_prior_sd", 3.25, 1e-300), {},
     "Wordfish fit diverged: author_positions is not finite (beta_prior_sd or theta_prior_sd too small?)"),
    ("Wordshoal", wordshoal, ("theta_prior_sd", 3.25, 1e-300), {},
     "Wordshoal fit diverged: log_likelihood is not finite (theta_prior_sd, loading_prior_sd or "
     "intercept_prior_sd too small"),
    ("Wordshoal", wordshoal, ("loading_prior_sd", 3.25, 1e-300), {},
     "Wordshoal fit diverged: author_positions is not finite (theta_prior_sd, loading_prior_sd"),
    ("Wordshoal", wordshoal, ("intercept_prior_sd", 3.25, 1e-300), {},
     "Wordshoal fit diverged: author_positions is not finite (theta_prior_sd, loading_prior_sd"),
    ("Wordshoal", wordshoal, ("tau_prior", 3.25, 1.7e308), {},
     "Wordshoal fit diverged: log_likelihood is not finite (theta_prior_sd, loading_prior_sd or intercept_prior_sd "
     "too small, or tau_prior too large?)"),
    ("TBIP", tbip, ("learning_rate", 0.0325, 1e12), {},
     "TBIP fit diverged: topic_word is not finite (learning_rate, a_gamma or b_gamma too large?)"),
    ("TBIP", tbip, None, {"learning_rate": 1e12},
     "TBIP fit diverged: topic_word is not finite (learning_rate"),
    ("TBIP", tbip, ("a_gamma", 3.25, 1.7e308), {}, "TBIP fit diverged: ideal_points is not finite (learning_rate"),
    ("PartyEmbeddings", party, ("learning_rate", 0.0325, 1e300), {},
     "PartyEmbeddings fit diverged: word_vectors is not finite (learning_rate too large?)"),
    ("IdealPointTM", ideal_tm, None, {"word_embeddings": WORD_EMB * 1e150},
     "IdealPointTM fit diverged: doc_topic is not finite (word_embeddings too large?)"),
    ("IdealPointSentenceTM", sentence, None, {"embeddings": HUGE_EMB},
     "IdealPointSentenceTM fit diverged: topic_centroids is not finite (embeddings too large or x_prior_variance "
     "too small?)"),
    ("IdealPointSentenceTM", sentence, ("x_prior_variance", 3.25, 5e-324), {},
     "IdealPointSentenceTM fit diverged: fit_history is not finite (embeddings too large or x_prior_variance"),
]


@pytest.mark.parametrize("cls, fit, setting, bad_fit, message", EXTREME)
def test_a_fit_that_overflows_is_refused_and_leaves_the_object(tmp_path, cls, fit, setting, bad_fit, message):
    path = tmp_path / "m.morvel"
    if setting:
        # A fitted object carrying the extreme setting: a good fit saved, the setting patched in.
        name, good, bad = setting
        save_with_setting(path, fit(BUILD[cls](**{name: good})), good, bad)
        m = getattr(_morvel, cls).load(str(path))
        assert m.settings[name] == bad
    else:
        m = fit(BUILD[cls]())
    before = saved(m, path)
    with pytest.raises(ValueError) as e:
        fit(m, **bad_fit)
    assert str(e.value).startswith(message)
    assert saved(m, path) == before
    if setting:  # a new object with the setting is refused the same way
        with pytest.raises(ValueError, match="^" + message.split(" (")[0]):
            fit(BUILD[cls](**{name: bad}))


@pytest.mark.parametrize("cls, fit, getter, expected", [
    # Not computed: no iteration ran.
    ("Wordfish", lambda m: m.fit(DOCS, iters=0), "log_likelihood", -math.inf),
    ("IdealPointTM", lambda m: m.fit(DOCS, group=CLASSES, iters=0), "bound", math.nan),
])
def test_the_documented_not_computed_values_stay(cls, fit, getter, expected):
    value = getattr(fit(BUILD[cls]()), getter)
    assert value == expected or (math.isnan(expected) and math.isnan(value))


# ---- settings that can only be finite


FLOAT_SETTINGS = [
    ("Wordfish", "beta_prior_sd", 3.25), ("Wordfish", "theta_prior_sd", 3.25),
    ("Wordfish", "convergence_tol", 0.0325),
    ("Wordshoal", "theta_prior_sd", 3.25), ("Wordshoal", "loading_prior_sd", 3.25),
    ("Wordshoal", "intercept_prior_sd", 3.25), ("Wordshoal", "tau_prior", 3.25), ("Wordshoal", "convergence_tol", 0.0325),
    ("TBIP", "a_gamma", 3.25), ("TBIP", "b_gamma", 3.25), ("TBIP", "learning_rate", 0.0325),
    ("PartyEmbeddings", "sample", 0.0325), ("PartyEmbeddings", "learning_rate", 0.0325),
    ("IdealPointTM", "convergence_tol", 0.0325), ("IdealPointTM", "sigma_shrink", 0.325),
    ("IdealPointTM", "prior_variance", 3.25), ("IdealPointTM", "w_prior_variance", 3.25),
    ("IdealPointTM", "x_prior_variance", 3.25),
    ("IdealPointSentenceTM", "convergence_tol", 0.0325), ("IdealPointSentenceTM", "x_prior_variance", 3.25),
]
FITS = {"Wordfish": wordfish, "Wordshoal": wordshoal, "TBIP": tbip, "PartyEmbeddings": party,
        "IdealPointTM": lambda m: m.fit(DOCS, group=CLASSES, iters=3), "IdealPointSentenceTM": sentence}
# +inf is Wordfish's flat prior, the same as 0 (test_wordfish): only NaN and -inf are refused there.
FLAT_PRIORS = {("Wordfish", "beta_prior_sd"), ("Wordfish", "theta_prior_sd")}
NON_FINITE = [pytest.param(*row, value, id=f"{row[0]}-{row[1]}-{value}")
              for value in (math.nan, math.inf, -math.inf) for row in FLOAT_SETTINGS
              if not (value == math.inf and row[:2] in FLAT_PRIORS)]


@pytest.mark.parametrize("cls, name, good, value", NON_FINITE)
def test_a_non_finite_setting_is_refused_by_the_constructor_and_the_loader(tmp_path, cls, name, good, value):
    with pytest.raises(ValueError) as e:
        BUILD[cls](**{name: value})
    message = str(e.value)
    assert name in message
    # A fitted object is kept as it was; its file with the value patched in is refused alike.
    path = tmp_path / "m.morvel"
    m = FITS[cls](BUILD[cls](**{name: good}))
    before = saved(m, path)
    save_with_setting(path, m, good, value)
    with pytest.raises(ValueError) as e:
        getattr(_morvel, cls).load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
    assert saved(m, path) == before
