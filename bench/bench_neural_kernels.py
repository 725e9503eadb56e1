"""Neural primitives against NumPy float64 on one thread.

The native program bench_neural_kernels (built by `make bench` into build-bench/) times beta_row
(V = 20,000, L = 300), softmax of 20,000 values, one Adam step over 10^7 doubles and kaiming of
10^7 values. This script times the same operations in NumPy (`rho @ a` plus a log-sum-exp, the
max-shifted softmax, the elementwise Adam update, uniform draws scaled to [-c, c)) and prints
wall and processor seconds (each the least of its runs) and the NumPy / native ratios (above 1:
native is faster); on a loaded machine the processor-time ratio is the steadier one.

    python bench/bench_neural_kernels.py [--bin build-bench/bench_neural_kernels]
"""
import argparse
import json
import os
import subprocess
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _measure import best_of_clocks, peak_mb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_neural_kernels")
V, L, BIG = 20_000, 300, 10_000_000


def numpy_times():
    rng = np.random.default_rng(1)
    rho = rng.uniform(-1, 1, (V, L)) / np.sqrt(L)
    a = rng.uniform(-1, 1, L)
    x = rng.uniform(-1, 1, V)
    param = rng.uniform(-1, 1, BIG)
    grad = rng.uniform(-1, 1, BIG)
    m = np.zeros(BIG)
    v = np.zeros(BIG)
    state = {"t": 0}

    def beta_row():
        z = rho @ a
        b = z.max()
        return np.exp(z - (b + np.log(np.exp(z - b).sum())))

    def softmax():
        e = np.exp(x - x.max())
        return e / e.sum()

    def adam():
        state["t"] += 1
        t = state["t"]
        b1, b2 = 1 - 0.9**t, 1 - 0.999**t
        g = 1e-4 * param + grad
        m[:] = g * (1 - 0.9) + m * 0.9
        v[:] = g * (1 - 0.999) * g + v * 0.999
        param[:] = param - ((m / b1) * 1e-3) / (np.sqrt(v / b2) + 1e-8)

    def kaiming():
        return (rng.random(BIG) * 2 - 1) * (1 / np.sqrt(300))

    out = {}
    for key, reps, fn in (("beta_row", 10, beta_row), ("softmax", 50, softmax), ("adam_step", 5, adam),
                          ("kaiming", 5, kaiming)):
        out[key + "_s"], out[key + "_cpu"] = best_of_clocks(reps, fn)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=DEFAULT_BIN)
    args = ap.parse_args()
    if not os.path.exists(args.bin):
        print(f"{args.bin} not built (run `make bench`); skipped")
        return
    out = subprocess.run([args.bin], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{args.bin} failed:\n{out.stderr}")
    ours = json.loads(out.stdout.strip().splitlines()[-1])
    peer = numpy_times()
    print(f"{'operation':<12} {'native s':>9} {'numpy s':>9} {'ratio':>6} {'native cpu':>11} {'numpy cpu':>10} {'ratio':>6}")
    for key in ("beta_row", "softmax", "adam_step", "kaiming"):
        w, c = key + "_s", key + "_cpu"
        print(f"{key:<12} {ours[w]:>9.6f} {peer[w]:>9.6f} {peer[w] / ours[w]:>6.2f} "
              f"{ours[c]:>11.6f} {peer[c]:>10.6f} {peer[c] / ours[c]:>6.2f}")
    print(f"peak memory: native {ours['peak_rss_mb']} MB, numpy {peak_mb():.0f} MB")


if __name__ == "__main__":
    main()
