"""CSATM sweep speed against tomotopy's LDAModel on the machine's manual pages, K = 50.

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py), in a fixed shuffled order, with a
planted reply forest: each page replies to a random earlier page with probability 0.7. --docs cuts
it to the first pages (0 = all). Both libraries run on one thread in one process on the same token
lists.

  morvel    CSATM(50).fit(docs, parents, iters=22) minus fit(docs, parents, iters=2), divided by 20:
            one popularity-weighted sweep (every token weighs K topics with real-valued counts)
  tomotopy  LDAModel(k=50) (alpha 0.1, eta 0.01, no optimisation): train(2), then train(20) timed

Also reported: the peak resident memory of the morvel fit, and how far it rose above the loaded
token lists (tomotopy runs afterwards).

    python bench/bench_csatm.py [--docs 0] [--skip tomotopy]
"""
import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _corpus  # noqa: E402
import _measure  # noqa: E402

K, WARM, TIMED = 50, 2, 20


def reply_forest(n, seed=1):
    rng = random.Random(seed)
    return [rng.randrange(d) if d and rng.random() < 0.7 else -1 for d in range(n)]


def run_morvel(docs, parents):
    import morvel

    def fit(n):
        m = morvel.CSATM(K, seed=1)
        t0 = time.perf_counter()
        m.fit(docs, parents, iters=n)
        return time.perf_counter() - t0

    _measure.reset_peak()
    base = _measure.rss_mb()
    t_warm = fit(WARM)
    t_full = fit(WARM + TIMED)
    return dict(sweep=(t_full - t_warm) / TIMED, peak_mb=_measure.peak_mb(), base_mb=base)


def run_tomotopy(docs):
    return dict(sweep=_measure.tomotopy_lda_sweep(docs, K, WARM, TIMED))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0)
    ap.add_argument("--skip", nargs="*", default=[])
    a = ap.parse_args()
    docs = _corpus.man_page_docs()
    random.Random(1).shuffle(docs)
    if a.docs:
        docs = docs[: a.docs]
    parents = reply_forest(len(docs))
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} pages, {tokens} tokens, {sum(p >= 0 for p in parents)} replies, K = {K}")
    mine = run_morvel(docs, parents)
    print(f"morvel CSATM: {mine['sweep'] * 1e3:.1f} ms/sweep ({mine['sweep'] / tokens * 1e9:.1f} ns/token), "
          f"peak {mine['peak_mb']:.0f} MB ({mine['peak_mb'] - mine['base_mb']:.0f} MB above the token lists)")
    if "tomotopy" in a.skip:
        return
    try:
        peer = run_tomotopy(docs)
    except ImportError:
        print("tomotopy is not installed (make bench installs it)")
        return
    print(f"tomotopy LDAModel: {peer['sweep'] * 1e3:.1f} ms/sweep ({peer['sweep'] / tokens * 1e9:.1f} ns/token)")
    print(f"ratio morvel / tomotopy per sweep: {mine['sweep'] / peer['sweep']:.2f} (target <= 1)")


if __name__ == "__main__":
    main()
