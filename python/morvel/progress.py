"""Default progress reporter of the fits: a tqdm bar.

The native fits call ``callback(iteration, total, payload)`` after their iterations, where
``payload`` is a dict of numbers such as ``{"ll": -7.31}``. ``progress(label=...)`` builds such a
callback; the native module asks for one (``morvel.progress(label="LDA")``) when ``progress=True``,
or when ``progress`` is left at None and standard error is a terminal.
"""
import numbers


class _BarReporter:
    def __init__(self, label, file):
        self._label = label
        self._file = file
        self._bar = None

    def __call__(self, iteration, total, payload):
        from tqdm import tqdm

        if self._bar is None:
            self._bar = tqdm(total=total, desc=self._label, file=self._file, leave=True, dynamic_ncols=True)
        bar = self._bar
        if bar.total != total:
            bar.total = total
        postfix = {k: v for k, v in (payload or {}).items() if isinstance(v, numbers.Real)}
        if postfix:
            bar.set_postfix(postfix, refresh=False)
        if iteration >= bar.n:
            bar.update(iteration - bar.n)
        else:
            bar.n = iteration
            bar.refresh()
        if iteration >= total:
            self.close()

    def close(self):
        """Close the bar (a fit that stops early never reaches its total)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def progress(label=None, *, file=None):
    """A progress callback that draws a tqdm bar.

    The fits call it as ``callback(iteration, total, payload)``; ``progress=True`` on a fit uses
    one of these, labelled with the class name. Any callable of that form can be passed instead.

    Parameters
    ----------
    label : str or None, default None
        Text shown before the bar.
    file : file-like or None, default None
        Stream to draw on; None is standard error.

    Returns
    -------
    callable
        The callback. The bar follows ``iteration`` out of ``total``, shows the payload's numbers
        (log-likelihood, perplexity) after it, and closes when ``iteration`` reaches ``total``; a
        later report opens a new bar.
    """
    import tqdm  # noqa: F401  # fail here, not in the middle of a fit, when tqdm is missing

    return _BarReporter(label, file)
