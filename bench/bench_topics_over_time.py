"""TopicsOverTime fit speed on the machine's manual pages, K = 50, one worker, beside tomotopy's LDA.

No peer library fits this model. With equal timestamps it is LDA, so tomotopy's LDAModel (same K,
alpha = 50 / K per topic, eta = beta = 0.1, no hyperparameter optimisation, one worker) is the
reference for the cost of a sweep. Our token step is dense, O(K) per token, since every topic's time
weight enters the conditional; tomotopy's LDA sampler is sparse.

Corpus: the manual pages of bench/_corpus.py (sections 1 and 8, words in 5 or more pages), document
order shuffled with a fixed seed; synthetic timestamps, one uniform draw in [1970, 2020) per page
(fixed seed). Both libraries run in this one process, on the same token lists.

Timing: fits of 250 and of 50 sweeps. Each records about 25 history points (ours: the held-in
log-likelihood on its own schedule, 26 entries either way; tomotopy: ll_per_word after every 10th
resp. 2nd sweep), so (t250 - t50) / 200 is the cost of sampling alone. One history evaluation of
ours: (fit of 20 sweeps - fit of 0 sweeps - 20 sweeps) / 21 (20 entries and the recomputed last).
Peak memory: the largest resident set seen during a library's fits (sampled every 5 ms) above the
resident set before them.

    python bench/bench_topics_over_time.py [--docs N] [--repeat 2]
"""
import argparse
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
K = 50
ALPHA = 50.0 / K
BETA = 0.1
LONG, SHORT = 250, 50


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class PeakRss:
    """The largest resident set seen while the block runs, above the one at its start."""

    def __enter__(self):
        self.base = self.peak = rss_mb()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def watch(self):
        while not self.stop.wait(0.005):
            self.peak = max(self.peak, rss_mb())

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, rss_mb())
        self.mb = self.peak - self.base


def best_of(repeat, fn):
    return min(fn() for _ in range(repeat))


def bench_morvel(docs, times, repeat):
    import _morvel

    corpus = _morvel.Corpus.from_documents(docs)

    def fit(n):
        m = _morvel.TopicsOverTime(K, alpha=ALPHA, beta=BETA, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, times=times, iters=n, progress=False)
        return time.perf_counter() - t0

    with PeakRss() as mem:
        per = (best_of(repeat, lambda: fit(LONG)) - best_of(repeat, lambda: fit(SHORT))) / (LONG - SHORT)
        evaluation = (best_of(repeat, lambda: fit(20)) - best_of(repeat, lambda: fit(0)) - 20 * per) / 21
    return per, evaluation, mem.mb


def bench_tomotopy(docs, repeat):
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

    with PeakRss() as mem:
        per = (best_of(repeat, lambda: fit(LONG)) - best_of(repeat, lambda: fit(SHORT))) / (LONG - SHORT)
    return per, mem.mb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0, help="first N shuffled pages (0: all)")
    ap.add_argument("--repeat", type=int, default=2, help="best of this many fits per timing")
    args = ap.parse_args()

    sys.path.insert(0, HERE)
    import _corpus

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

    ours, evaluation, ours_mb = bench_morvel(docs, times, args.repeat)
    print(f"{'library':20} {'s/sweep':>9} {'ns/token':>9} {'peak MB':>8}")
    print(f"{'morvel TopicsOverTime':20} {ours:9.4f} {ours / tokens * 1e9:9.1f} {ours_mb:8.0f}")
    print(f"one history evaluation (held-in log-likelihood): {evaluation:.4f} s "
          f"({evaluation / ours:.1f} sweeps)")
    try:
        import tomotopy  # noqa: F401
    except ImportError:
        print("tomotopy not installed; no reference")
        return
    theirs, theirs_mb = bench_tomotopy(docs, args.repeat)
    print(f"{'tomotopy LDAModel':20} {theirs:9.4f} {theirs / tokens * 1e9:9.1f} {theirs_mb:8.0f}")
    print(f"our sweep takes {ours / theirs:.2f}x tomotopy's LDA sweep (target: within 2x)")


if __name__ == "__main__":
    main()
