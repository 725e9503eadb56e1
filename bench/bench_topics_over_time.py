"""TopicsOverTime fit speed on the machine's manual pages, K = 50, one worker, beside tomotopy's LDA.

No peer library fits this model. With equal timestamps it is LDA, so tomotopy's LDAModel (same K,
alpha = 50 / K per topic, eta = beta = 0.1, no hyperparameter optimisation, one worker) is the
reference for the cost of a sweep. Our token step is dense, O(K) per token, since every topic's time
weight enters the conditional; tomotopy's LDA sampler is sparse.

Corpus: the manual pages of bench/_corpus.py (sections 1 and 8, words in 5 or more pages), document
order shuffled with a fixed seed; synthetic timestamps, one uniform draw in [1970, 2020) per page
(fixed seed). Both libraries run in this one process, on the same token lists, taking turns (a
round is one fit of each length per library); each timing is the best of --repeat rounds.

Timing: fits of 250 and of 50 sweeps. Each records about 25 history points (ours: the held-in
log-likelihood on its own schedule, 26 entries either way; tomotopy: ll_per_word after every 10th
resp. 2nd sweep), so (t250 - t50) / 200 is the cost of sampling alone. One history evaluation of
ours: (fit of 20 sweeps - fit of 0 sweeps - 20 sweeps) / 21 (20 entries and the recomputed last).
Peak memory: the largest rise of the peak resident size during any one fit of a library over the
resident size at its start.

    python bench/bench_topics_over_time.py [--docs N] [--repeat 2]
"""
import argparse
import random
import time

import _corpus
import _measure

K = 50
ALPHA = 50.0 / K
BETA = 0.1
LONG, SHORT = 250, 50


def morvel_fit(corpus, times):
    import _morvel

    def fit(n):
        m = _morvel.TopicsOverTime(K, alpha=ALPHA, beta=BETA, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, times=times, iters=n, progress=False)
        return time.perf_counter() - t0

    return fit


def tomotopy_fit(docs):
    import tomotopy as tp

    def fit(n):
        m = tp.LDAModel(k=K, alpha=ALPHA, eta=BETA, seed=1)
        for d in docs:
            m.add_doc(d)
        m.optim_interval = 0
        step = n // 25
        t0 = time.perf_counter()
        for _ in range(25):
            m.train(step, workers=1)
            m.ll_per_word
        return time.perf_counter() - t0

    return fit


class Runs:
    """Best time per sweep count, and the largest resident-set rise of any run."""

    def __init__(self, fit):
        self.fit, self.best, self.mb = fit, {}, 0.0

    def run(self, n):
        base = _measure.rss_mb()
        _measure.reset_peak()
        t = self.fit(n)
        self.best[n] = min(self.best.get(n, float("inf")), t)
        self.mb = max(self.mb, _measure.peak_mb() - base)

    def per_sweep(self):
        return (self.best[LONG] - self.best[SHORT]) / (LONG - SHORT)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0, help="first N shuffled pages (0: all)")
    ap.add_argument("--repeat", type=int, default=2, help="best of this many fits per timing")
    args = ap.parse_args()

    t0 = time.perf_counter()
    docs = _corpus.man_page_docs()
    random.Random(1).shuffle(docs)
    if args.docs:
        docs = docs[: args.docs]
    rng = random.Random(2)
    times = [rng.uniform(1970.0, 2020.0) for _ in docs]
    tokens = sum(map(len, docs))
    print(f"corpus: {len(docs)} manual pages, {len({w for d in docs for w in d})} words, {tokens} tokens "
          f"({time.perf_counter() - t0:.1f}s to build); K={K}, alpha={ALPHA:g}, beta={BETA:g}, 1 worker, "
          f"{LONG} - {SHORT} sweeps")

    import _morvel

    ours = Runs(morvel_fit(_morvel.Corpus.from_documents(docs), times))
    try:
        theirs = Runs(tomotopy_fit(docs))
    except ImportError:
        theirs = None
    # The two take turns, so a change in the machine's load falls on both.
    for _ in range(args.repeat):
        for n in (LONG, SHORT):
            ours.run(n)
            if theirs:
                theirs.run(n)
        ours.run(20)
        ours.run(0)
    per = ours.per_sweep()
    evaluation = (ours.best[20] - ours.best[0] - 20 * per) / 21
    print(f"{'library':20} {'s/sweep':>9} {'ns/token':>9} {'peak MB':>8}")
    print(f"{'morvel TopicsOverTime':20} {per:9.4f} {per / tokens * 1e9:9.1f} {ours.mb:8.0f}")
    if theirs:
        other = theirs.per_sweep()
        print(f"{'tomotopy LDAModel':20} {other:9.4f} {other / tokens * 1e9:9.1f} {theirs.mb:8.0f}")
    print(f"one history evaluation (held-in log-likelihood): {evaluation:.4f} s ({evaluation / per:.1f} sweeps)")
    if theirs:
        print(f"our sweep takes {per / other:.2f}x tomotopy's LDA sweep (target: within 2x)")
    else:
        print("tomotopy not installed; no reference")


if __name__ == "__main__":
    main()
