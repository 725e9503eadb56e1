"""InfoCTM: seconds per epoch split into the two language steps and the alignment, against a ProdLDA
epoch on the larger language; the alignment of one minibatch pair against NumPy; peak memory.

Fit: two planted "languages" with disjoint vocabularies (5,000 and 4,000 words, 3,000 and 2,000
documents of 80 tokens, each from two of K planted word blocks) and a 3,000-pair dictionary
between the same positions of the same blocks; K = 50, hidden width 100, batch 128, one thread.
No installable CPU peer does this job, so the reference is morvel's own ProdLDA epoch on the larger
language (same sizes) and, for the alignment term, a NumPy float64 version of the same formulas
(dense masks, one BLAS thread) on random decoders: scores and gradient per minibatch pair (both
directions), compared value for value. The fit and the alignment run again with a pool of 4
workers (same bits; the machine's load shows in the wall-clock figures, so CPU seconds are given
beside them). Memory: two minibatch pairs of two languages of 50,000 words each (K = 50,
H = 100, 3,000 pairs) in the fit's order, the process's peak against the parameter bytes (the
weights and the optimiser's two moments alone are 3x).

The native side is bench_infoctm_steps, built by `make bench` into build-bench/.

    python bench/bench_infoctm.py [--epochs 50] [--workers 1,4] [--bin build-bench/bench_infoctm_steps]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_infoctm_steps")
VA, VB, DA, DB, PAIRS, K, H, BATCH, TAU = 5000, 4000, 3000, 2000, 3000, 50, 100, 128, 0.2


def native(binary, *args):
    out = subprocess.run([binary, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def norm_grad(g, normed, inv):
    x = (normed * g).sum(axis=1, keepdims=True)
    return (g - normed * x) * inv[:, None]


def features(beta):
    raw = beta.T
    inv = 1.0 / np.maximum(np.sqrt((raw * raw).sum(axis=1)), 1e-12)
    return raw * inv[:, None], inv


def mutual_info(s_feat, o_feat, pos, tau):
    (sn, sinv), (on, oinv) = s_feat, o_feat
    s = sn @ on.T / tau
    m = s.max(axis=1, keepdims=True)
    e = np.exp(s - m)
    neg = ~pos
    z = (e * neg).sum(axis=1, keepdims=True)
    r = e + z + 1e-10
    loss = np.where(pos, np.log(r) - (s - m), 0.0).sum()
    pr = np.where(pos, 1.0 / r, 0.0)
    q = ((pr + neg * pr.sum(axis=1, keepdims=True)) * e - pos) / tau
    return loss, norm_grad(q @ on, sn, sinv), norm_grad(q.T @ sn, on, oinv)


def numpy_alignment(ba, bb, pos):
    fa, fb = features(ba), features(bb)
    lab, ga1, gb1 = mutual_info(fa, fb, pos, TAU)
    lba, gb2, ga2 = mutual_info(fb, fa, pos.T, TAU)
    return lab + lba, ga1 + ga2, gb1 + gb2


def compare_alignment(binary, workers):
    rng = np.random.default_rng(3)
    ba = rng.normal(0.0, 0.3, (K, VA))
    bb = rng.normal(0.0, 0.3, (K, VB))
    pairs = np.stack([np.arange(PAIRS) * VA // PAIRS, (np.arange(PAIRS) * VA // PAIRS) * VB // VA], axis=1)
    pos = np.zeros((VA, VB), dtype=bool)
    pos[pairs[:, 0], pairs[:, 1]] = True
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.bin"), os.path.join(d, "out.bin")
        with open(src, "wb") as f:
            f.write(np.array([K, VA, VB, PAIRS], dtype="<u8").tobytes())
            f.write(np.array([TAU], dtype="<f8").tobytes())
            f.write(ba.astype("<f8").tobytes() + bb.astype("<f8").tobytes())
            f.write(pairs.astype("<u4").tobytes())
        runs = {w: native(binary, "align", src, dst, 3, w) for w in workers}
        out = np.fromfile(dst, dtype="<f8")
    loss, ga, gb = out[0], out[1:1 + VA * K].reshape(VA, K), out[1 + VA * K:].reshape(VB, K)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        want = numpy_alignment(ba, bb, pos)
        best = min(best, time.perf_counter() - t0)
    grad_err = max(np.abs(ga - want[1]).max(), np.abs(gb - want[2]).max())
    grad_scale = max(np.abs(want[1]).max(), np.abs(want[2]).max())
    return runs, best, abs(loss - want[0]) / abs(want[0]), grad_err / grad_scale


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--epochs", type=int, default=50)
    p.add_argument("--workers", default="1,4", help="pool sizes to run, comma-separated")
    p.add_argument("--bin", default=DEFAULT_BIN)
    a = p.parse_args()
    workers = [int(w) for w in a.workers.split(",")]
    if not os.path.exists(a.bin):
        sys.exit(f"{a.bin} is missing: run `make bench` first")

    print(f"load average before the runs: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for w in workers:
        fit = native(a.bin, "fit", VA, VB, DA, DB, PAIRS, K, H, a.epochs, BATCH, w)
        print(f"InfoCTM fit: V {VA}/{VB}, D {DA}/{DB}, {PAIRS} pairs, K {K}, H {H}, batch {BATCH}, "
              f"{fit['epochs']} epochs, {fit['pairs'] // fit['epochs']} minibatch pairs per epoch, {w} worker(s)")
        print(f"  seconds per epoch: total {fit['total']:.3f} (CPU {fit['cpu']:.3f}) = language A {fit['step_a']:.3f} "
              f"+ language B {fit['step_b']:.3f} (each with its optimiser step) + alignment {fit['align']:.3f} "
              f"(+ shuffle)")
        print(f"  ProdLDA epoch on language A (one thread): {fit['prodlda_epoch']:.3f} s (CPU "
              f"{fit['prodlda_cpu']:.3f}) -> ratio {fit['total'] / fit['prodlda_epoch']:.2f}, in CPU seconds "
              f"{fit['cpu'] / fit['prodlda_cpu']:.2f} (target <= 2.5)")

    runs, theirs, loss_err, grad_err = compare_alignment(a.bin, workers)
    print(f"Alignment of one minibatch pair (both directions, features and gradients), V {VA} x {VB}, K {K}:")
    for w, r in runs.items():
        print(f"  native, {w} worker(s): {r['seconds']:.3f} s (CPU {r['cpu']:.3f}); NumPy float64, one BLAS thread: "
              f"{theirs:.3f} s -> {theirs / r['seconds']:.2f}x (target >= 1)")
    print(f"  relative difference: loss {loss_err:.2e}, gradient (max abs / max) {grad_err:.2e}")

    mem = native(a.bin, "memory", 50000, K, H, PAIRS)
    used = mem["peak_mb"] - mem["base_mb"]
    align = mem["after_align_mb"] - mem["before_align_mb"]
    print(f"Memory, V = 50,000 per language, K {K}, H {H}: parameters {mem['param_mb']:.0f} MB; a training step "
          f"peaks at {used:.0f} MB over the process base ({used / mem['param_mb']:.2f}x the parameters, "
          f"optimiser moments and gradients included); the alignment adds {align:.0f} MB "
          f"({align / mem['param_mb']:.2f}x)")


if __name__ == "__main__":
    main()
