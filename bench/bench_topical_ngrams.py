"""TopicalNGrams sweep speed against tomotopy's LDAModel on the machine's manual pages, K = 50.

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py) in their word order (letter runs of
three or more letters, lower-cased, words in fewer than 5 pages removed); --docs cuts it to the
first pages (0 = all). Both libraries run on one thread in one process on the same token lists.

  morvel    TopicalNGrams(50).fit(docs, iters=22) minus fit(docs, iters=2), divided by 20: one sweep,
            each linked token weighing 2K (topic, indicator) candidates; wall and CPU time (the CPU
            time is the figure that holds on a loaded machine)
  tomotopy  LDAModel(k=50) (alpha 0.1, eta 0.01, no optimisation): train(2), then train(20) timed

Also reported: B (distinct linked word pairs), the time of phrase extraction (a fit with iters 0,
which is preparation, initialisation and extraction), the time of top_phrases(100) and the peak
resident memory of the morvel fit (tomotopy runs afterwards).

    python bench/bench_topical_ngrams.py [--docs 0] [--skip tomotopy]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _corpus  # noqa: E402
import _measure  # noqa: E402

K, WARM, TIMED = 50, 2, 20


def bigram_count(docs):
    return len({(a, b) for d in docs for a, b in zip(d, d[1:])})


def run_morvel(docs):
    import morvel

    def fit(n):
        m = morvel.TopicalNGrams(K, seed=1)
        t0, c0 = time.perf_counter(), time.process_time()
        m.fit(docs, iters=n, progress=False)
        return time.perf_counter() - t0, time.process_time() - c0, m

    _measure.reset_peak()
    t_zero, _, _ = fit(0)
    t_warm, c_warm, _ = fit(WARM)
    t_full, c_full, m = fit(WARM + TIMED)
    peak = _measure.peak_mb()
    t0 = time.perf_counter()
    top = m.top_phrases(100)
    t_top = time.perf_counter() - t0
    return dict(sweep=(t_full - t_warm) / TIMED, sweep_cpu=(c_full - c_warm) / TIMED, zero_sweeps=t_zero, top_phrases=t_top, peak_mb=peak,
                num_phrases=m.num_phrases, top=[t for t, _ in top[:8]])


def run_tomotopy(docs):
    wall, cpu = _measure.tomotopy_lda_sweep(docs, K, WARM, TIMED, with_cpu=True)
    return dict(sweep=wall, sweep_cpu=cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0)
    ap.add_argument("--skip", nargs="*", default=[])
    a = ap.parse_args()
    docs = _corpus.man_page_docs()
    if a.docs:
        docs = docs[: a.docs]
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} pages, {tokens} tokens, B = {bigram_count(docs)} linked word pairs, K = {K}")
    mine = run_morvel(docs)
    print(f"morvel TopicalNGrams: {mine['sweep'] * 1e3:.1f} ms/sweep, CPU {mine['sweep_cpu'] * 1e3:.1f} ms "
          f"({mine['sweep_cpu'] / tokens * 1e9:.1f} ns/token), fit with 0 sweeps (prepare, start, extract) "
          f"{mine['zero_sweeps'] * 1e3:.1f} ms, top_phrases(100) {mine['top_phrases'] * 1e3:.2f} ms, "
          f"{mine['num_phrases']} phrases, peak {mine['peak_mb']:.0f} MB")
    print("  top phrases:", ", ".join(mine["top"]))
    if "tomotopy" in a.skip:
        return
    try:
        peer = run_tomotopy(docs)
    except ImportError:
        print("tomotopy is not installed (make bench installs it)")
        return
    print(f"tomotopy LDAModel: {peer['sweep'] * 1e3:.1f} ms/sweep, CPU {peer['sweep_cpu'] * 1e3:.1f} ms "
          f"({peer['sweep_cpu'] / tokens * 1e9:.1f} ns/token)")
    print(f"ratio morvel / tomotopy per sweep: wall {mine['sweep'] / peer['sweep']:.2f}, "
          f"CPU {mine['sweep_cpu'] / peer['sweep_cpu']:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
