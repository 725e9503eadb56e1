"""HDP fit speed against peer libraries on the machine's manual pages, one worker.

Corpus: the manual pages of bench/_corpus.py (sections 1 and 8, words in 5 or more pages), document
order shuffled with a fixed seed; every library sees the same token lists. --docs takes the first
N shuffled pages instead of all of them.

Priors: alpha = 1 (document level), gamma = 1 (corpus level), eta = 0.01 (topic-word), held fixed
(morvel resample_conc=False, tomotopy optim_interval=0), so both chains sample the same model for
the whole run. With the class defaults (alpha = gamma = 0.1, resampled) the direct-assignment chain
on this corpus keeps a single topic: the mass left for new topics falls to about 1e-7, so no token
ever opens one, and a per-topic speed would say nothing.

Each library runs in its own process (peak memory = that process's max RSS, corpus included).
Timing: 20 sweeps of warm-up, then 100 timed sweeps.
  morvel   HDP(...).fit: (fit with 120 sweeps - fit with 20 sweeps) / 100, so corpus copy, the
           sequential start and the final estimates cancel out; the sampler is serial by design
  tomotopy HDPModel: train(20), then train(100, workers=1) timed
  gensim   HdpModel (online variational, truncated at T = 150 topics): one pass over the corpus,
           for reference only (a different algorithm; its "live topics" are the truncation T)
Live topics = the mean of the topic count after the warm-up and after the last sweep (a sweep costs
about tokens x live topics). Reported: seconds per sweep, live topics, nanoseconds per sweep per
token per live topic, peak memory.

    python bench/bench_hdp.py [--docs N] [--sweeps 100] [--warmup 20] [--skip gensim]
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "hdp_corpus.json")
ALPHA, GAMMA, ETA = 1.0, 1.0, 0.01


def build_corpus(limit):
    sys.path.insert(0, HERE)
    import _corpus

    docs = _corpus.man_page_docs()
    random.Random(1).shuffle(docs)
    if limit:
        docs = docs[:limit]
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump(docs, f)
    return len(docs), len({w for d in docs for w in d}), sum(map(len, docs))


# ---- one library per process


def run_morvel(docs, warmup, sweeps):
    import _morvel

    corpus = _morvel.Corpus.from_documents(docs)

    def fit(n):
        m = _morvel.HDP(alpha=ALPHA, gamma=GAMMA, beta=ETA, resample_conc=False, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, progress_interval=n, keep_theta_draws=False)
        return time.perf_counter() - t0, m

    base, start = fit(warmup)
    full, end = fit(warmup + sweeps)
    live = (start.num_topics + end.num_topics) / 2
    return (full - base) / sweeps, corpus.total_tokens, live, end.fit_history[-1][1]


def run_tomotopy(docs, warmup, sweeps):
    import tomotopy as tp

    m = tp.HDPModel(alpha=ALPHA, gamma=GAMMA, eta=ETA, seed=1)
    for d in docs:
        m.add_doc(d)
    m.optim_interval = 0
    m.train(warmup, workers=1)
    start = m.live_k
    t0 = time.perf_counter()
    m.train(sweeps, workers=1)
    per = (time.perf_counter() - t0) / sweeps
    return per, sum(map(len, docs)), (start + m.live_k) / 2, m.ll_per_word


def run_gensim(docs, warmup, sweeps):
    from gensim.corpora import Dictionary
    from gensim.models import HdpModel

    d = Dictionary(docs)
    bow = [d.doc2bow(x) for x in docs]
    t0 = time.perf_counter()
    HdpModel(bow, id2word=d, alpha=ALPHA, gamma=GAMMA, eta=ETA, random_state=1)
    return time.perf_counter() - t0, sum(map(len, docs)), 150, float("nan")


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy, "gensim": run_gensim}


def child(lib, warmup, sweeps):
    with open(CORPUS) as f:
        docs = json.load(f)
    per, tokens, live, ll = RUNNERS[lib](docs, warmup, sweeps)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"per": per, "tokens": tokens, "live": live, "ll": ll, "peak_mb": peak_mb}))


def available(lib):
    if lib == "morvel":
        return True
    probe = subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True)
    return probe.returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0, help="first N shuffled pages (0: all)")
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--sweeps", type=int, default=100, help="timed sweeps after the warm-up")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    ap.add_argument("--build", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    if args.build:
        print(json.dumps(build_corpus(args.docs)))
        return

    # The corpus is built in a process of its own: a child's peak RSS on Linux starts from its
    # parent's, so the parent stays small.
    t0 = time.perf_counter()
    built = subprocess.run([sys.executable, __file__, "--build", "--docs", str(args.docs)], capture_output=True,
                           text=True, check=True)
    D, V, N = json.loads(built.stdout.strip().splitlines()[-1])
    print(f"corpus: {D} manual pages, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build); "
          f"alpha={ALPHA:g} gamma={GAMMA:g} eta={ETA:g} fixed, {args.warmup} + {args.sweeps} sweeps, 1 worker")
    print(f"{'library':10} {'s/sweep':>9} {'live K':>7} {'ns/tok/K':>9} {'peak MB':>8} {'ll/token':>9}")
    results = {}
    for lib in ["morvel", "tomotopy", "gensim"]:
        if lib in args.skip or not available(lib):
            print(f"{lib:10} skipped")
            continue
        out = subprocess.run([sys.executable, __file__, "--child", lib, str(args.warmup), str(args.sweeps)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{lib:10} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[lib] = r
        r["ns"] = r["per"] / (r["tokens"] * r["live"]) * 1e9
        print(f"{lib:10} {r['per']:9.3f} {r['live']:7.1f} {r['ns']:9.2f} {r['peak_mb']:8.0f} {r['ll']:9.4f}"
              + ("  (one variational pass; reference)" if lib == "gensim" else ""))
    print("ll/token: morvel's is the mixture log-likelihood of its trace, tomotopy's ll_per_word; not comparable.")
    if "morvel" in results and "tomotopy" in results:
        ratio = results["tomotopy"]["ns"] / results["morvel"]["ns"]
        print(f"per sweep, token and live topic morvel is {ratio:.2f}x the speed of tomotopy")


if __name__ == "__main__":
    main()
