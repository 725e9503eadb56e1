"""Stopword lists by language, for the `stopwords=` argument of the tokenizer and corpus builders."""
import functools
import os

# Language name -> ISO 639-1 codes that also select it.
_LANGUAGES = {
    "danish": ("da",),
    "dutch": ("nl",),
    "english": ("en",),
    "finnish": ("fi",),
    "french": ("fr",),
    "german": ("de",),
    "italian": ("it",),
    "norwegian": ("no", "nb", "nn"),
    "polish": ("pl",),
    "portuguese": ("pt",),
    "russian": ("ru",),
    "spanish": ("es",),
    "swedish": ("sv",),
}
_BY_KEY = {name: name for name in _LANGUAGES}
_BY_KEY.update({code: name for name, codes in _LANGUAGES.items() for code in codes})

_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stopwords")


@functools.lru_cache(maxsize=None)
def _load(name):
    with open(os.path.join(_DIR, name + ".txt"), encoding="utf-8") as fh:
        return tuple(line.strip() for line in fh if line.strip())


def stopwords(language):
    """The stopword list of a language, as a new list of lower-case str.

    Parameters
    ----------
    language : str
        A language name ("english", "English") or its ISO 639-1 code ("en"). Lists exist for
        Danish, Dutch, English, Finnish, French, German, Italian, Norwegian, Polish, Portuguese,
        Russian, Spanish and Swedish. An unknown language raises ValueError naming them.

    Returns
    -------
    list of str
        The stopwords; pass them to ``tokenize_many(..., stopwords=...)`` or
        ``Corpus.from_documents(..., stopwords=...)``.
    """
    if not isinstance(language, str):
        raise TypeError(f"language must be a str, got {type(language).__name__}")
    name = _BY_KEY.get(language.strip().lower())
    if name is None:
        known = ", ".join(f"{n} ({'/'.join(c)})" for n, c in sorted(_LANGUAGES.items()))
        raise ValueError(f"no stopword list for language {language!r}; available: {known}")
    return list(_load(name))
