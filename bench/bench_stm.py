"""STM speed on a corpus drawn from the model with planted covariates (no peer library fits this
model; the figures stand against the targets below).

The native program bench_stm_steps (built by `make bench` into build-bench/) draws the corpus:
D = 5,000, V = 5,000, 150 tokens a document, 20 true topics, 3 prevalence covariates moving the
log-odds of their topics, and content groups that double the weight of their own words. For each
number of topics K, worker count and design it runs in a process of its own:
  prevalence   the 3 covariates only
  content4     the covariates and content of 4 levels
  time2x5      the covariates and content of 2 levels x 5 periods with the random walk
and reports seconds per EM iteration (a fit of 1 + N iterations minus a fit of 1, over N; N = 3
unless --iters says otherwise) with its CPU seconds, of the whole process and of the calling thread
alone, and, on the model so fitted, one E-step over every document (with the number of workers it
kept busy: CPU seconds over wall seconds, which shows a machine too loaded to give the workers their
cores), the prevalence M-step pooled and "l1", and the content M-step as the fit runs it (into the
matrices and with the buffers of an earlier M-step; with its CPU seconds); the peak memory of that
process.
Then the whole default fit (STM(K).fit(docs, prevalence=X, content=..., iters=500,
convergence_tol=1e-5, num_threads=W)) of each design from Python, one process each: seconds,
iterations and peak memory.

Targets: four workers at least 3x one per EM iteration for a prevalence-only fit; at K = 20 the
content M-step under half of an iteration. On a shared machine the wall-clock ratio says little,
so the scaling is also judged by CPU time: with W workers the part of an iteration that ran on the
calling thread alone is about S = (W * caller - process) / (W - 1), and Amdahl's law then gives
the ratio the pool allows, one worker's CPU seconds over S + (process - S) / W.

    python bench/bench_stm.py [--bin build-bench/bench_stm_steps] [--topics 20 100] [--workers 1 4]
                              [--iters 3] [--fit-workers 4] [--skip-fit]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _measure import peak_mb  # noqa: E402

OUT = os.path.join(HERE, "out")
DEFAULT_BIN = os.environ.get("MORVEL_BENCH_STM",
                             os.path.join(os.path.dirname(HERE), "build-bench", "bench_stm_steps"))
DESIGNS = ["prevalence", "content4", "time2x5"]
DOCS, LENGTH = 5000, 150


def native(binary, *args):
    out = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{binary} {' '.join(map(str, args))} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def design_args(design, x):
    kw = dict(prevalence=x)
    d = np.arange(DOCS)
    if design == "content4":
        kw["content"] = (d % 4).tolist()
    elif design == "time2x5":
        kw["content"] = (d % 2).tolist()
        kw["content_time"] = ((d // 2) % 5).tolist()
    return kw


def child(k, workers, design):
    from _morvel import STM

    ids = np.fromfile(os.path.join(OUT, "stm_docs.u32"), dtype=np.uint32).reshape(DOCS, LENGTH)
    x = np.fromfile(os.path.join(OUT, "stm_x.f64")).reshape(DOCS, -1)
    docs = [[f"w{w}" for w in row] for row in ids]
    start = time.perf_counter()
    m = STM(k, seed=1).fit(docs, num_threads=workers, progress=False, **design_args(design, x))
    secs = time.perf_counter() - start
    print(json.dumps({"fit_s": secs, "iterations": len(m.bound_history), "converged": m.converged,
                      "peak_mb": peak_mb()}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=DEFAULT_BIN)
    ap.add_argument("--topics", type=int, nargs="+", default=[20, 100])
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--iters", type=int, default=3, help="iterations timed per configuration (more: less noise)")
    ap.add_argument("--fit-workers", type=int, default=4)
    ap.add_argument("--skip-fit", action="store_true")
    ap.add_argument("--child", nargs=3)
    a = ap.parse_args()
    if a.child:
        child(int(a.child[0]), int(a.child[1]), a.child[2])
        return
    if not os.path.exists(a.bin):
        sys.exit(f"{a.bin} not found: build it with `make bench`")
    os.makedirs(OUT, exist_ok=True)
    native(a.bin, "data", OUT)

    print(f"{'K':>4} {'design':10} {'workers':>7} {'iter s':>8} {'CPU s':>7} {'caller':>7} {'E-step':>8} {'busy':>5} "
          f"{'pooled':>8} {'l1':>8} {'content':>8} {'peak MB':>8}")
    steps = {}
    for k in a.topics:
        for design in DESIGNS:
            for w in a.workers:
                r = native(a.bin, "steps", k, w, design, a.iters)
                steps[k, design, w] = r
                print(f"{k:>4} {design:10} {w:>7} {r['iteration_s']:8.3f} {r['iteration_cpu_s']:7.3f} "
                      f"{r['iteration_caller_cpu_s']:7.3f} {r['estep_s']:8.3f} "
                      f"{r['estep_busy_workers']:5.2f} "
                      f"{r['prevalence_pooled_s']:8.3f} {r['prevalence_l1_s']:8.3f} {r['content_s']:8.3f} "
                      f"{r['peak_rss_mb']:8d}")

    print()
    lo, hi = min(a.workers), max(a.workers)
    for k in a.topics:
        if lo != hi:
            ratio = steps[k, "prevalence", lo]["iteration_s"] / steps[k, "prevalence", hi]["iteration_s"]
            print(f"K={k}: prevalence-only EM iteration, {hi} workers vs {lo}: {ratio:.2f}x (target >= 3)")
            one, many = steps[k, "prevalence", lo], steps[k, "prevalence", hi]
            total, caller = many["iteration_cpu_s"], many["iteration_caller_cpu_s"]
            serial = max(hi * caller - total, 0.0) / (hi - 1)
            amdahl = one["iteration_cpu_s"] / (serial + (total - serial) / hi)
            print(f"K={k}: on {hi} workers {serial:.4f} of {total:.3f} CPU s on the calling thread alone; "
                  f"by CPU time {amdahl:.2f}x")
    if 20 in a.topics:
        for design in DESIGNS[1:]:
            for w in a.workers:
                r = steps[20, design, w]
                print(f"K=20 {design} on {w}: content M-step {r['content_s'] / r['iteration_s']:.2f} of an "
                      f"iteration (target < 0.5); by CPU time {r['content_cpu_s'] / r['iteration_cpu_s']:.2f}")
                if w > 1:
                    # The same Amdahl estimate as for the iteration, on the content M-step alone.
                    total, caller = r["content_cpu_s"], r["content_caller_cpu_s"]
                    serial = max(w * caller - total, 0.0) / (w - 1)
                    print(f"K=20 {design} on {w}: content M-step {serial:.3f} of {total:.3f} CPU s on the calling "
                          f"thread alone")

    if a.skip_fit:
        return
    print(f"\n{'K':>4} {'design':10} {'workers':>7} {'fit s':>8} {'iters':>6} {'peak MB':>8}")
    for k in a.topics:
        for design in DESIGNS:
            out = subprocess.run([sys.executable, __file__, "--child", str(k), str(a.fit_workers), design],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{k:>4} {design:10} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{k:>4} {design:10} {a.fit_workers:>7} {r['fit_s']:8.1f} {r['iterations']:>6} {r['peak_mb']:8.0f}")


if __name__ == "__main__":
    main()
