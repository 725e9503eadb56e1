"""Scholar beside our ProdLDA on the same corpus (no public peer implements this model).

Data: the manual pages (bench/_corpus.py) cut to the 5,000 most frequent words; K = 50, default
hidden width (100) and batch (200), learning rate 0.002. Metadata: C = 5 planted covariates (seeded
standard normals), the page's manual section (1 or 8) as a two-class label, and M = 3 content
columns (seeded 0/1 indicators). Configurations:

    prodlda     ProdLDA(50)
    cov+labels  Scholar with covariates and labels (target: at most 1.2x ProdLDA's epoch)
    +content    the same with the three content columns
    +interact   the same with interactions=True (the K x M x V term, reported on its own)

Each fit runs in a process of its own pinned to 1 or 4 CPUs; the table gives seconds per epoch, the
peak memory the fit adds over what the process held before it, and the speed of the encoder alone
(`transform` of every training document, documents per second), whose 4-CPU to 1-CPU ratio is
the pool's gain (target: at least 2.5x). Beside the wall ratio, the ratio idle CPUs would give is
estimated from CPU times (the transform's serial part is the calling thread's time that the pool
does not share), for machines too busy for the wall ratio to mean much.

    python bench/bench_scholar.py [--epochs 2] [--cpus 1 4]
"""
import argparse
import json
import os
import subprocess
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _corpus import man_page_docs  # noqa: E402
from _measure import peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json  # noqa: E402

K, VOCAB = 50, 5000
CONFIGS = ["prodlda", "cov+labels", "+content", "+interact"]


def data():
    import collections
    docs, sections = man_page_docs(with_sections=True)
    counts = collections.Counter(w for d in docs for w in d)
    keep = {w for w, _ in counts.most_common(VOCAB)}
    pairs = [([w for w in d if w in keep], s) for d, s in zip(docs, sections)]
    pairs = [(d, s) for d, s in pairs if d]
    docs = [d for d, _ in pairs]
    labels = [f"man{s}" for _, s in pairs]
    rng = np.random.default_rng(11)
    covariates = rng.standard_normal((len(docs), 5))
    content = (rng.random((len(docs), 3)) < 0.3).astype(float)
    return docs, covariates, labels, content


def pin(cpus):
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])


def child(config, cpus, epochs):
    import _morvel
    pin(cpus)
    docs, x, y, s = data()
    if config == "prodlda":
        m = _morvel.ProdLDA(K, seed=1)
        fit = lambda: m.fit(docs, iters=epochs, progress=False)  # noqa: E731
        enc = lambda: m.transform(docs)  # noqa: E731
    else:
        kw = dict(covariates=x, labels=y)
        if config != "cov+labels":
            kw["content"] = s
        m = _morvel.Scholar(K, seed=1, interactions=config == "+interact")
        fit = lambda: m.fit(docs, iters=epochs, progress=False, **kw)  # noqa: E731
        pred = {k: v for k, v in kw.items() if k != "labels"}
        enc = lambda: m.transform(docs, **pred)  # noqa: E731
    reset_peak()
    base = rss_mb()
    t = time.perf_counter()
    fit()
    per = (time.perf_counter() - t) / epochs
    fit_peak = peak_mb() - base
    t, cpu, main = time.perf_counter(), time.process_time(), time.thread_time()
    enc()
    answer_json({"per": per, "docs": len(docs), "vocab": len(m.vocabulary), "fit_peak": fit_peak,
                 "bound": m.bound, "encode": len(docs) / (time.perf_counter() - t),
                 "encode_cpu": time.process_time() - cpu, "encode_main": time.thread_time() - main})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--cpus", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--child", nargs=3)
    a = ap.parse_args()
    if a.child:
        child(a.child[0], int(a.child[1]), int(a.child[2]))
        return
    print(f"{'config':12} {'cpus':>4} {'s/epoch':>8} {'x prodlda':>9} {'fit MB':>7} {'enc doc/s':>9} {'bound':>12}")
    results = {}
    for cpus in a.cpus:
        for config in CONFIGS:
            out = subprocess.run([sys.executable, __file__, "--child", config, str(cpus), str(a.epochs)],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{config:12} {cpus:>4} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            results[config, cpus] = r
            base = results.get(("prodlda", cpus))
            ratio = r["per"] / base["per"] if base else float("nan")
            print(f"{config:12} {cpus:>4} {r['per']:8.2f} {ratio:9.2f} {r['fit_peak']:7.0f} {r['encode']:9.0f} "
                  f"{r['bound']:12.1f}")
    first = next(iter(results.values()), None)
    if first:
        print(f"corpus: {first['docs']} documents, V = {first['vocab']}")
    if len(a.cpus) >= 2:
        lo, hi = a.cpus[0], a.cpus[-1]
        for config in CONFIGS:
            if (config, lo) in results and (config, hi) in results:
                e = results[config, hi]["encode"] / results[config, lo]["encode"]
                f = results[config, lo]["per"] / results[config, hi]["per"]
                # On a loaded machine the wall ratio says little; the calling thread's CPU time
                # on hi CPUs (its serial part plus its share of the pool's work) gives the serial
                # part s, and so the ratio hi idle CPUs would give: T1 / (s + (T - s) / hi).
                r1, rh = results[config, lo], results[config, hi]
                serial = max(0.0, (hi * rh["encode_main"] - rh["encode_cpu"]) / (hi - 1))
                est = r1["encode_cpu"] / (serial + (rh["encode_cpu"] - serial) / hi)
                print(f"{config:12} {hi} vs {lo} CPUs: encoder {e:.2f}x (from CPU times, idle CPUs: {est:.2f}x; "
                      f"serial {serial:.2f} of {r1['encode_cpu']:.2f} CPU s), epoch {f:.2f}x")


if __name__ == "__main__":
    main()
