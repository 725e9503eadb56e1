"""Reply-thread estimator speed: `thread_tm_fit` on a planted reply forest, beside tomotopy's CTModel.

Corpus: a planted forest (default 2,000 threads of 10 documents, D = 20,000, about 60 tokens a
document, V = 5,000, K = 20): a root's topic log-odds are N(0, 1) per coordinate, a reply's 0.7
times those of a random earlier document of its thread plus N(0, 0.3), so the planted reversion
strength kappa is 0.3; topics are sparse Dirichlet rows over the vocabulary.

Every run is a process of its own, pinned to 1 or 4 CPUs (peak memory = that process's peak):
  morvel   seconds per EM iteration before the coupling is estimated, (fit(10) - fit(0)) / 10, and
           after, (fit(15 + n) - fit(15)) / n (em_tol = 0); the tree step per iteration as the
           difference of the two; a default fit (em_iters = 150, em_tol = 1e-6) with its iterations
           and the kappa it finds
  tomotopy CTModel(k=K) on the same documents (every parent -1 is the logistic-normal baseline):
           train(0), then train(T, workers=w) timed; seconds per iteration
  scipy    Nelder-Mead (scipy.optimize.minimize) on the tree log-likelihood written in NumPy
           (the same upward pass, vectorised by depth) over the planted field, against the
           persistence fit of the estimator's own tree step above

Targets: an EM iteration on one worker no slower than a CTModel iteration; 4 workers at least 3x
one; the tree step under half an iteration.

The class (`--skip class` leaves it out), one worker each:
  front end  `ThreadTM.fit` up to the core (documents, vocabulary, forest checks, groups, coupling
             and supervision) on the manual pages (bench/_corpus.py) with a planted forest (threads of
             ten pages, each reply answering a random earlier page) and two groups, timed by letting
             the last prevalence-anchor entry fail: everything before the core runs, the core does
             not. Beside it `Corpus.from_documents` on the same pages.
  save/load  `save` and `ThreadTM.load` of a ThreadTM fitted (two EM iterations) on the planted
             forest above as word strings (D = 20,000, K = 20), with the file size.
Targets: the front end within 1.5x `Corpus.from_documents`; save and load each under one second.

The analyses (`--skip analyses` leaves them out), on 1 and 4 workers: a default `ThreadTM` fit of the
planted forest (word strings), then `kappa_ci`, `persistence()` (400 bootstrap replicates),
`transform` of a fresh planted forest of 2,000 documents and `posterior_doc_topic(n_samples=400)`,
with the process's peak memory; beside them one E-step per document, (fit(5) - fit(0)) / 5 / D.
Targets: `kappa_ci` at least 3x faster on 4 workers than on 1; `persistence()` within 1.2x the
default fit; `transform` per document no slower than the E-step per document.

    python bench/bench_thread_tm.py [--threads 2000] [--size 10] [--workers 1 4] [--iters 5]
                                    [--skip-default] [--skip morvel tomotopy scipy class analyses]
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
from _measure import best_of, peak_mb  # noqa: E402
from _runs import available  # noqa: E402

K, V, LENGTH, PERSISTENCE, STEP = 20, 5000, 60, 0.7, 0.3


def planted(threads, size, seed=0):
    rng = np.random.default_rng(seed)
    beta = rng.dirichlet(np.full(V, 0.05), size=K)
    cum = np.cumsum(beta, axis=1)
    docs, parents, etas = [], [], []
    for _ in range(threads):
        first = len(parents)
        for i in range(size):
            if i == 0:
                parents.append(-1)
                eta = rng.normal(size=K - 1)
            else:
                p = first + int(rng.integers(i))
                parents.append(p)
                eta = PERSISTENCE * etas[p] + np.sqrt(STEP) * rng.normal(size=K - 1)
            etas.append(eta)
            theta = np.exp(np.append(eta, 0.0))
            theta /= theta.sum()
            n = int(rng.poisson(LENGTH)) or 1
            topics = rng.choice(K, size=n, p=theta)
            words = [int(np.searchsorted(cum[k], rng.random() * cum[k][-1])) for k in topics]
            docs.append([min(w, V - 1) for w in words])
    return docs, parents, np.array(etas)


def fit_seconds(docs, parents, iters, tol=0.0, cpu=None, own=None):
    """Wall seconds of a fit (its process and calling-thread CPU seconds appended to `cpu` and
    `own` when given) and the fit."""
    import _morvel
    start, start_cpu, start_own = time.perf_counter(), time.process_time(), time.thread_time()
    out = _morvel.thread_tm_fit(docs, parents, [0] * len(docs), 1, K, V, em_iters=iters, em_tol=tol)
    if cpu is not None:
        cpu.append(time.process_time() - start_cpu)
    if own is not None:
        own.append(time.thread_time() - start_own)
    return time.perf_counter() - start, out


def run_morvel(docs, parents, iters, skip_default):
    cpu, own = [], []
    t0, _ = fit_seconds(docs, parents, 0, cpu=cpu, own=own)
    t10, _ = fit_seconds(docs, parents, 10, cpu=cpu, own=own)
    t15, _ = fit_seconds(docs, parents, 15, cpu=cpu, own=own)
    t_after, _ = fit_seconds(docs, parents, 15 + iters, cpu=cpu, own=own)
    before = (t10 - t0) / 10
    after = (t_after - t15) / iters
    result = {"before": before, "after": after, "tree": after - before,
              "before_cpu": (cpu[1] - cpu[0]) / 10, "after_cpu": (cpu[3] - cpu[2]) / iters,
              "after_own": (own[3] - own[2]) / iters}
    if not skip_default:
        seconds, out = fit_seconds(docs, parents, 150, 1e-6)
        result.update(default=seconds, default_iters=len(out[6]), kappa=out[3])
    return result


def run_tomotopy(docs, iters):
    import tomotopy as tp
    mdl = tp.CTModel(k=K, seed=1)
    for d in docs:
        if d:
            mdl.add_doc([f"w{w}" for w in d])
    mdl.train(0)
    workers = len(os.sched_getaffinity(0))
    start, start_cpu = time.perf_counter(), time.process_time()
    mdl.train(iters, workers=workers)
    return {"per": (time.perf_counter() - start) / iters, "per_cpu": (time.process_time() - start_cpu) / iters}


def tree_loglik(parents, depth, y, v, a, s, p0):
    """The upward pass of the estimator in NumPy: nodes of one depth at a time, deepest first."""
    n = len(parents)
    h = y / v
    prec = 1.0 / v
    ll = -0.5 * (y * y / v + np.log(2 * np.pi * v)).sum()
    msg_h = np.zeros(n)
    msg_p = np.zeros(n)
    for level in range(depth.max(), -1, -1):
        nodes = np.nonzero(depth == level)[0]
        hh = h[nodes] + msg_h[nodes]
        pp = prec[nodes] + msg_p[nodes]
        if level > 0:
            q = 1.0 / s + pp
            d = 1.0 + s * pp
            np.add.at(msg_p, parents[nodes], a * a * pp / d)
            np.add.at(msg_h, parents[nodes], a * hh / d)
            ll += (0.5 * hh * hh / q - 0.5 * np.log(s) - 0.5 * np.log(q)).sum()
        else:
            r = pp + 1.0 / p0
            ll += (0.5 * hh * hh / r + 0.5 * np.log(2 * np.pi) - 0.5 * np.log(r)).sum() - len(nodes) * 0.5 * np.log(
                2 * np.pi * p0)
    return ll


def run_scipy(parents, etas):
    from scipy.optimize import minimize
    parents = np.array(parents)
    depth = np.zeros(len(parents), dtype=int)
    for i, p in enumerate(parents):
        depth[i] = 0 if p < 0 else depth[p] + 1
    v = np.full(len(parents), 0.05)
    fields = [etas[:, j] for j in range(etas.shape[1])]

    def objective(x):
        a = 1 / (1 + np.exp(-x[0]))
        s, p0 = np.exp(x[1]), np.exp(x[2])
        return -sum(tree_loglik(parents, depth, y, v, a, s, p0) for y in fields)

    start = time.perf_counter()
    r = minimize(objective, [np.log(0.7 / 0.3), 0.0, 0.0], method="Nelder-Mead",
                 options={"maxiter": 400, "xatol": 1e-9, "fatol": 1e-9})
    return {"seconds": time.perf_counter() - start, "evaluations": int(r.nfev),
            "kappa": float(1 - 1 / (1 + np.exp(-r.x[0])))}


def run_frontend():
    import _morvel
    from _corpus import man_page_docs
    _morvel.set_experimental(True)
    docs = man_page_docs()
    rng = np.random.default_rng(0)
    parents = [-1 if i % 10 == 0 else i - i % 10 + int(rng.integers(i % 10)) for i in range(len(docs))]
    groups = [i // 10 % 2 for i in range(len(docs))]
    anchors = {0: [1.0] * K, "no such group": [1.0] * K}

    def front_end():
        try:
            _morvel.ThreadTM(K).fit(docs, parents, groups, prevalence_anchor=anchors)
        except ValueError:
            return
        raise AssertionError("the front end ran the core")

    tokens = sum(len(d) for d in docs)
    return {"docs": len(docs), "tokens": tokens, "front_end": best_of(3, front_end),
            "from_documents": best_of(3, lambda: _morvel.Corpus.from_documents(docs))}


def run_saveload(docs, parents):
    import tempfile
    import _morvel
    _morvel.set_experimental(True)
    words = [[f"w{w}" for w in d] for d in docs]
    m = _morvel.ThreadTM(K, em_iters=2).fit(words, parents)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.morvel")
        save = best_of(3, lambda: m.save(path))
        load = best_of(3, lambda: _morvel.ThreadTM.load(path))
        size = os.path.getsize(path)
    return {"save": save, "load": load, "file_mb": size / 2**20}


def run_analyses(docs, parents):
    """Wall seconds of each analysis, with the process's CPU seconds beside them (on a loaded
    machine the wall figures of pinned runs show the share of the CPUs the run got)."""
    import warnings
    import _morvel
    _morvel.set_experimental(True)
    words = [[f"w{w}" for w in d] for d in docs]
    out = {}

    def timed(name, fn):
        wall, cpu, own = time.perf_counter(), time.process_time(), time.thread_time()
        value = fn()
        out[name] = time.perf_counter() - wall
        out[name + "_cpu"] = time.process_time() - cpu
        out[name + "_own"] = time.thread_time() - own
        return value

    timed("fit0", lambda: fit_seconds(docs, parents, 0))
    timed("fit5", lambda: fit_seconds(docs, parents, 5))
    out["estep_per_doc"] = (out["fit5"] - out["fit0"]) / 5 / len(docs)
    out["estep_per_doc_cpu"] = (out["fit5_cpu"] - out["fit0_cpu"]) / 5 / len(docs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = timed("fit", lambda: _morvel.ThreadTM(K).fit(words, parents))
        out["kappa_ci_value"] = list(timed("kappa_ci", lambda: m.kappa_ci))
    out["structural_kappa"] = timed("persistence", lambda: m.persistence())["structural_kappa"]
    new_docs, new_parents, _ = planted(200, 10, seed=1)
    new_words = [[f"w{w}" for w in d] for d in new_docs]
    timed("transform", lambda: m.transform(new_words, new_parents))
    out["transform_per_doc"] = out["transform"] / len(new_docs)
    out["transform_per_doc_cpu"] = out["transform_cpu"] / len(new_docs)
    timed("posterior", lambda: m.posterior_doc_topic(n_samples=400))
    return out


def serial_fraction(own, cpu, workers):
    """The share of a run's CPU time only the calling thread could do, from the calling thread's
    CPU seconds `own` and the process's `cpu` on `workers` threads: with serial work S on the caller
    and parallel work Q spread evenly, own = S + Q / w and cpu = S + Q. Spinning workers add to
    `cpu`, so on an idle machine this errs low; under load it is close."""
    if cpu <= 0 or workers < 2:
        return float("nan")
    return max(0.0, (workers * own - cpu) / (workers - 1)) / cpu


def child(args):
    if args.child == "frontend":
        result = run_frontend()
        result["peak_mb"] = peak_mb()
        print(json.dumps(result))
        return
    docs, parents, etas = planted(args.threads, args.size)
    if args.child == "saveload":
        result = run_saveload(docs, parents)
    elif args.child == "morvel":
        result = run_morvel(docs, parents, args.iters, args.skip_default)
    elif args.child == "analyses":
        result = run_analyses(docs, parents)
    elif args.child == "tomotopy":
        result = run_tomotopy(docs, args.iters)
    else:
        result = run_scipy(parents, etas)
    result["peak_mb"] = peak_mb()
    print(json.dumps(result))


def spawn(lib, workers, args):
    cpus = sorted(os.sched_getaffinity(0))[:workers]
    cmd = [sys.executable, __file__, "--child", lib, "--threads", str(args.threads), "--size", str(args.size),
           "--iters", str(args.iters)] + (["--skip-default"] if args.skip_default else [])
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if out.returncode != 0:
        print(f"{lib} on {workers} worker(s) failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--threads", type=int, default=2000)
    ap.add_argument("--size", type=int, default=10)
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--iters", type=int, default=5)
    ap.add_argument("--skip-default", action="store_true")
    ap.add_argument("--skip", nargs="*", default=[])
    args = ap.parse_args()
    if args.child:
        return child(args)

    print(f"planted forest: {args.threads} threads x {args.size} documents, V={V}, K={K}, "
          f"kappa planted {1 - PERSISTENCE:.2f}")
    print(f"{'run':10} {'workers':>7} {'s/it <15':>9} {'s/it >=15':>9} {'tree s':>8} {'default s':>9} "
          f"{'iters':>5} {'kappa':>6} {'peak MB':>8}")
    mine = {}
    for w in args.workers if "morvel" not in args.skip else []:
        r = spawn("morvel", w, args)
        if not r:
            continue
        mine[w] = r
        print(f"{'morvel':10} {w:>7} {r['before']:9.3f} {r['after']:9.3f} {r['tree']:8.3f} "
              f"{r.get('default', float('nan')):9.1f} {r.get('default_iters', 0):>5} "
              f"{r.get('kappa', float('nan')):6.3f} {r['peak_mb']:8.0f}")
    for w, r in mine.items():
        print(f"  CPU seconds per iteration on {w} worker(s): {r['before_cpu']:.3f} before iteration 15, "
              f"{r['after_cpu']:.3f} from it (tree step {r['after_cpu'] - r['before_cpu']:.3f})")
        if w > 1:
            f = serial_fraction(r["after_own"], r["after_cpu"], w)
            print(f"    calling thread {r['after_own']:.3f} CPU s per iteration: serial fraction {f:.3f}, "
                  f"Amdahl bound at {w} workers {1 / (f + (1 - f) / w):.2f}x")
    tomo = {}
    if "tomotopy" not in args.skip and available("tomotopy"):
        for w in args.workers:
            r = spawn("tomotopy", w, args)
            if r:
                tomo[w] = r
                print(f"{'tomotopy':10} {w:>7} {r['per']:9.3f} {'':>9} {'':>8} {'':>9} {'':>5} {'':>6} "
                      f"{r['peak_mb']:8.0f}   ({r['per_cpu']:.3f} CPU s per iteration)")
    if "scipy" not in args.skip and available("scipy"):
        r = spawn("scipy", 1, args)
        if r:
            print(f"scipy Nelder-Mead on the planted field (NumPy likelihood): {r['seconds']:.2f} s, "
                  f"{r['evaluations']} evaluations, kappa {r['kappa']:.3f}")
    cls = {}
    if "class" not in args.skip:
        for lib in ("frontend", "saveload"):
            r = spawn(lib, 1, args)
            if r:
                cls[lib] = r
        if "frontend" in cls:
            r = cls["frontend"]
            print(f"front end on {r['docs']} manual pages ({r['tokens']} tokens): {r['front_end']:.3f} s; "
                  f"Corpus.from_documents {r['from_documents']:.3f} s; peak {r['peak_mb']:.0f} MB")
        if "saveload" in cls:
            r = cls["saveload"]
            print(f"save {r['save']:.3f} s, load {r['load']:.3f} s of a {r['file_mb']:.1f} MB file "
                  f"(D={args.threads * args.size}, K={K}); peak {r['peak_mb']:.0f} MB")
    ana = {}
    if "analyses" not in args.skip:
        print(f"{'analyses':10} {'workers':>7} {'fit s':>11} {'kappa_ci s':>11} {'persist s':>11} "
              f"{'transform':>11} {'E-step':>11} {'posterior s':>11} {'peak MB':>8}   (wall/CPU)")
        for w in args.workers:
            r = spawn("analyses", w, args)
            if not r:
                continue
            ana[w] = r

            def pair(name, scale=1.0, unit=""):
                return f"{r[name] * scale:.1f}/{r[name + '_cpu'] * scale:.1f}{unit}".rjust(11)

            print(f"{'':10} {w:>7} {pair('fit')} {pair('kappa_ci')} {pair('persistence')} "
                  f"{pair('transform_per_doc', 1e6, 'us')} {pair('estep_per_doc', 1e6, 'us')} {pair('posterior')} "
                  f"{r['peak_mb']:8.0f}")
        for w, r in ana.items():
            print(f"  kappa_ci on {w} worker(s): {r['kappa_ci_value']}; structural kappa {r['structural_kappa']:.3f}")
        for w, r in ana.items():
            if w < 2:
                continue
            for name in ("fit", "kappa_ci", "persistence", "transform", "posterior"):
                f = serial_fraction(r[name + "_own"], r[name + "_cpu"], w)
                print(f"  {name} on {w} workers: calling thread {r[name + '_own']:.1f} of {r[name + '_cpu']:.1f} CPU s;"
                      f" serial fraction {f:.3f}, Amdahl bound at {w} workers {1 / (f + (1 - f) / w):.2f}x")
    print("ratios:")
    if 1 in mine and 1 in tomo:
        print(f"  EM iteration / CTModel iteration on 1 worker: {mine[1]['after'] / tomo[1]['per']:.2f} (target <= 1)")
    if 1 in mine and 4 in mine:
        print(f"  speed-up 4 workers vs 1: {mine[1]['after'] / mine[4]['after']:.2f}x (target >= 3)")
    for w, r in mine.items():
        print(f"  tree step / iteration on {w} worker(s): {r['tree'] / r['after']:.2f} (target < 0.5)")
    if 1 in ana and 4 in ana:
        print(f"  kappa_ci speed-up 4 workers vs 1: {ana[1]['kappa_ci'] / ana[4]['kappa_ci']:.2f}x (target >= 3)")
    for w, r in ana.items():
        print(f"  persistence() / default fit on {w} worker(s): {r['persistence'] / r['fit']:.2f} (target <= 1.2)")
        print(f"  transform / E-step per document on {w} worker(s): "
              f"{r['transform_per_doc'] / r['estep_per_doc']:.2f} (target <= 1)")
    if "frontend" in cls:
        r = cls["frontend"]
        print(f"  front end / Corpus.from_documents: {r['front_end'] / r['from_documents']:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
