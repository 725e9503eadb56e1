"""The harness the fit benchmarks share: each configuration in a process of its own (so peak
memory is that configuration's), one table row per run, and the ratios against the peer measured
in the same run."""
import argparse
import json
import subprocess
import sys

from _measure import peak_mb

HEADER = f"{'library':10} {'workers':>7} {'s/sweep':>9} {'Mtok/s':>8} {'peak MB':>8} {'ll/token':>9}"


def available(module):
    if module == "morvel":
        return True
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def answer(per, tokens, ll):
    """A child's result: seconds per sweep, tokens, its library's log-likelihood and its peak memory."""
    print(json.dumps({"per": per, "tokens": tokens, "ll": ll, "peak_mb": peak_mb()}))


def run(script, lib, workers, *args, note=""):
    """Runs `script --child lib workers args...`, prints its row and returns its result (None on failure)."""
    out = subprocess.run([sys.executable, script, "--child", lib, str(workers), *map(str, args)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{lib:10} {workers:>7} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{lib:10} {workers:>7} {r['per']:9.3f} {r['tokens'] / r['per'] / 1e6:8.2f} {r['peak_mb']:8.0f} "
          f"{r['ll']:9.4f}{note}")
    return r


def answer_json(result):
    """A child's result of any shape, with its peak memory added, as the parent reads it."""
    result["peak_mb"] = peak_mb()
    print(json.dumps(result))


def run_child(script, label, *args):
    """Runs `script --child args...` and returns its answer_json result; None (with `label` and the
    error's last line printed) on failure."""
    out = subprocess.run([sys.executable, script, "--child", *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{label} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def print_ratios(results, workers, peer="tomotopy"):
    """morvel against the peer for each worker count, and morvel's own scaling over the counts."""
    print()
    for w in workers:
        if ("morvel", w) in results and (peer, w) in results:
            ratio = results[(peer, w)]["per"] / results[("morvel", w)]["per"]
            print(f"{w} worker(s): morvel sweep is {ratio:.2f}x the speed of {peer}'s")
    lo, hi = min(workers), max(workers)
    if lo != hi and ("morvel", lo) in results and ("morvel", hi) in results:
        print(f"morvel scaling {lo} -> {hi} workers: {results[('morvel', lo)]['per'] / results[('morvel', hi)]['per']:.2f}x")


def sampler_args(skip_help):
    """The command line of a benchmark whose runs take (library, K, sampler, workers, sweeps, repeat)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--sweeps", type=int, default=100, help="timed sweeps per fit")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=2, help="best of this many fits")
    ap.add_argument("--skip", nargs="*", default=[], help=skip_help)
    ap.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    return ap.parse_args()


def answer_sampler_child(args, runners):
    """In a child process: runs the configuration `--child` names with `runners[library]` and answers;
    False in the parent."""
    if not args.child:
        return False
    lib, K, sampler, w, n, rep = args.child
    answer_json(runners[lib](int(K), sampler, int(w), int(n), int(rep)))
    return True


def run_sampler(script, lib, K, sampler, workers, sweeps, repeat):
    """The parent's side: one configuration in a child process of `script`."""
    return run_child(script, f"{lib:9} K={K} {sampler} {workers} workers", lib, K, sampler, workers, sweeps, repeat)


def record_npmi(name, side, seed, out, got, extra=()):
    """One seeded quality child: prints its NPMI line and keeps the value in got[side][seed], or prints
    its failure. Each key of `extra` the child answers (another NPMI of the same fit) is kept in
    got[f"{side} {key}"][seed] and printed after it."""
    if out.returncode != 0:
        print(f"{name:18} {side:9} {seed:4d} failed: {out.stderr.strip().splitlines()[-1:]}")
        return
    r = json.loads(out.stdout.strip().splitlines()[-1])
    got[side][seed] = r["npmi"]
    more = ""
    for key in extra:
        if key in r:
            got.setdefault(f"{side} {key}", {})[seed] = r[key]
            more += f"  {key} {r[key]:+7.3f}"
    print(f"{name:18} {side:9} {seed:4d} {r['npmi']:+7.3f} {r['diversity']:6.3f}{more}", flush=True)
