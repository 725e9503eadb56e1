"""morvel: native topic models and text-scaling models.

Everything of the native module `_morvel` is re-exported here, together with the
companion helpers written in Python (progress reporting, stopword lists, experimental gate).
"""
import _morvel
from _morvel import *  # noqa: F401,F403
from _morvel import PanicException, __version__  # noqa: F401

from ._stopwords import stopwords
from .coherence import coherence
from .progress import progress

__all__ = list(_morvel.__all__) + ["enable_experimental", "coherence", "progress", "stopwords"]


def enable_experimental():
    """Allow the experimental model classes in this process.

    ThreadTM, TensorLDA, IdealPointTM and IdealPointSentenceTM refuse to be built until this is
    called (or the environment variable MORVEL_EXPERIMENTAL=1 is set). They may change or be
    removed without a deprecation cycle.
    """
    _morvel.set_experimental(True)
