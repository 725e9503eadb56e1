"""tokenize_many against Python's re + str.lower and scikit-learn's analyzer.

The texts are the machine's manual pages (section 1, decompressed, roff request lines removed),
one document per page. Prints documents per second for morvel on one worker (a subprocess pinned
to one CPU with taskset) and on all cores, for the peers on one core, and the ratios.

    python bench/bench_tokenize.py [--docs N] [--repeat R]
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import time

import _morvel


def load_texts(limit):
    paths = sorted(glob.glob("/usr/share/man/man1/*.gz")) + sorted(glob.glob("/usr/share/man/man8/*.gz"))
    texts = []
    for path in paths:
        try:
            raw = gzip.decompress(open(path, "rb").read()).decode("utf-8", errors="replace")
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        body = "\n".join(line for line in raw.splitlines() if not line.startswith("."))
        if body.strip():
            texts.append(body)
        if len(texts) >= limit:
            break
    return texts


def best_rate(fn, texts, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(texts)
        best = min(best, time.perf_counter() - t0)
    return len(texts) / best


def python_re():
    try:
        import regex  # noqa: F401

        pat = regex.compile(r"\p{L}[-'\u2019.\u00b7\p{L}]*\p{L}")
        name = "regex.findall + str.lower"
    except ImportError:
        letter = r"[^\W\d_]"
        pat = re.compile(letter + r"(?:" + letter + r"|[-'\u2019.\u00b7])*" + letter)
        name = "re.findall + str.lower"

    def run(texts):
        return [[t.lower() for t in pat.findall(x)] for x in texts]

    return name, run


def sklearn_analyzer():
    try:
        from sklearn.feature_extraction.text import CountVectorizer
    except ImportError:
        return None
    analyze = CountVectorizer().build_analyzer()

    def run(texts):
        return [analyze(x) for x in texts]

    return "sklearn CountVectorizer analyzer", run


def morvel_rate(texts, repeat, **kw):
    return best_rate(lambda t: _morvel.tokenize_many(t, **kw), texts, repeat)


# With an impossible min_length no token is kept, so no Python object is made: this measures
# the native phase alone, which runs without the interpreter lock.
NATIVE_ONLY = {"min_length": 10**9}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=6000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--morvel-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    texts = load_texts(args.docs)
    if args.morvel_only:
        print(morvel_rate(texts, args.repeat), morvel_rate(texts, args.repeat, **NATIVE_ONLY))
        return
    if not texts:
        print("no manual pages found under /usr/share/man; nothing to measure")
        return
    mb = sum(len(t.encode()) for t in texts) / 1e6
    print(f"{len(texts)} documents, {mb:.1f} MB of text, {os.cpu_count()} CPUs")

    # The same output as the Python peer up to the letter class, checked once.
    name, peer = python_re()
    ours = _morvel.tokenize_many(texts[:200])
    theirs = peer(texts[:200])
    same = sum(a == b for a, b in zip(ours, theirs))
    print(f"agreement with {name} on 200 documents: {same}/200 identical token lists")

    all_cores = morvel_rate(texts, args.repeat)
    native_all = morvel_rate(texts, args.repeat, **NATIVE_ONLY)
    one = native_one = None
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--morvel-only",
               "--docs", str(args.docs), "--repeat", str(args.repeat)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
        one, native_one = float(out[0]), float(out[1])

    peers = [(name, best_rate(peer, texts, args.repeat))]
    sk = sklearn_analyzer()
    if sk is not None:
        peers.append((sk[0], best_rate(sk[1], texts, args.repeat)))
    else:
        print("scikit-learn not installed: its analyzer is skipped")

    for pname, rate in peers:
        print(f"{pname:40s} {rate:10.0f} docs/s (1 core)")
    if one is not None:
        print(f"{'morvel tokenize_many, 1 worker':40s} {one:10.0f} docs/s")
    print(f"{'morvel tokenize_many, all cores':40s} {all_cores:10.0f} docs/s")
    fastest = max(rate for _, rate in peers)
    if one is not None:
        print(f"ratio 1 worker / fastest peer: {one / fastest:.2f}x")
        print(f"scaling all cores / 1 worker: {all_cores / one:.2f}x on {os.cpu_count()} CPUs")
    print(f"ratio all cores / fastest peer: {all_cores / fastest:.2f}x")
    # The token lists are Python objects, made under the interpreter lock one after another;
    # the native phase alone shows how the matching itself scales.
    if native_one is not None:
        print(f"native phase only (no tokens kept): 1 worker {native_one:.0f} docs/s, "
              f"all cores {native_all:.0f} docs/s, scaling {native_all / native_one:.2f}x")


if __name__ == "__main__":
    main()
