"""RTM fit speed against tomotopy's LDA sweep on the machine's manual pages, K = 50, one thread.

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py's tokens: lower-cased letter runs of
three or more letters, words in 5 or more pages). Two pages are linked when one names the other under
SEE ALSO (as `name(section)`, either section); self-references and pages outside the corpus drop.

Everything runs in one process, so the libraries see the same token lists and the same machine
state; the peak memory printed is that process's, corpus and both libraries included.
  Gibbs sweep      RTM(inference="gibbs").fit(iters=1): (e_sweeps 21 - e_sweeps 1) / 20
  E-step round     RTM().fit(iters=1, e_sweeps=1): (e_inner 6 - e_inner 0) / 6, one round over all bags
  tomotopy sweep   LDAModel(k=50).train(10), then train(50) timed / 50, workers=1
  logistic M-step  share of one default EM iteration (e_sweeps 3, e_inner 5, logistic link): the
                   M-step is the difference of two first iterations with one sweep of one round, the
                   logistic link minus the exponential one (eta starts at 0, so both E-steps do the same
                   work, and the exponential M-step is a closed form)
Each timing is the best of --repeat runs. Targets: the Gibbs sweep at least as fast as tomotopy's
sweep; the E-step round within 2x of it.

    python bench/bench_rtm.py [--repeat 3] [--skip tomotopy]
"""
import argparse
import collections
import glob
import gzip
import os
import re
import time

import _corpus
from _measure import best_of as best, peak_mb

K = 50
_REF = re.compile(r"(?:\\fB)?([A-Za-z0-9_.+-]+)(?:\\fR|\\fP)?\s*\(([18])\)")


def pages():
    """(name, tokens, SEE ALSO names) of every readable page of sections 1 and 8."""
    out = []
    for sec in (1, 8):
        for path in sorted(glob.glob(f"/usr/share/man/man{sec}/*.gz")):
            try:
                with open(path, "rb") as f:
                    raw = gzip.decompress(f.read()).decode("utf-8", errors="replace")
            except (OSError, EOFError, gzip.BadGzipFile):
                continue
            name = os.path.basename(path)[: -len(f".{sec}.gz")] if path.endswith(f".{sec}.gz") else None
            refs, in_see_also = [], False
            for line in raw.splitlines():
                if line.startswith(".SH"):
                    in_see_also = "SEE ALSO" in line.upper()
                elif in_see_also:
                    refs += [m.group(1) for m in _REF.finditer(line.replace("\\-", "-"))]
            body = "\n".join(line for line in raw.splitlines() if not line.startswith("."))
            out.append((name, _corpus._WORD.findall(body.lower()), refs))
    return out


def corpus_and_links():
    raw = pages()
    df = collections.Counter()
    for _, toks, _ in raw:
        df.update(set(toks))
    docs, names, refs = [], {}, []
    for name, toks, r in raw:
        kept = [w for w in toks if df[w] >= 5]
        if kept and name and name not in names:
            names[name] = len(docs)
            docs.append(kept)
            refs.append(r)
    links = sorted({(min(i, names[n]), max(i, names[n])) for i, r in enumerate(refs) for n in r
                    if n in names and names[n] != i})
    return docs, links


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip", nargs="*", default=[])
    args = ap.parse_args()

    import morvel

    t0 = time.perf_counter()
    docs, links = corpus_and_links()
    corpus = morvel.Corpus.from_documents(docs)
    print(f"corpus: {len(docs)} pages, {len(corpus.vocabulary)} words, {corpus.total_tokens} tokens, "
          f"{len(links)} SEE ALSO links, K={K} ({time.perf_counter() - t0:.1f}s to build)")

    def gibbs(sweeps):
        return lambda: morvel.RTM(K, inference="gibbs", seed=1).fit(corpus, links, iters=1, e_sweeps=sweeps,
                                                                    progress=False)

    def variational(inner, link="logistic", sweeps=1):
        return lambda: morvel.RTM(K, link=link, seed=1).fit(corpus, links, iters=1, e_sweeps=sweeps,
                                                            e_inner=inner, progress=False)

    r = args.repeat
    gibbs_sweep = (best(r, gibbs(21)) - best(r, gibbs(1))) / 20
    e_round = (best(r, variational(6)) - best(r, variational(0))) / 6
    logistic, exponential = best(r, variational(1, "logistic")), best(r, variational(1, "exponential"))
    iteration = best(r, variational(5, "logistic", 3))
    print(f"morvel Gibbs sweep        {gibbs_sweep:8.4f} s")
    print(f"morvel E-step round       {e_round:8.4f} s")
    mstep = max(logistic - exponential, 0.0)
    print(f"logistic M-step           {mstep:8.4f} s, {mstep / iteration:.1%} of an EM iteration ({iteration:.3f} s)")

    if "tomotopy" not in args.skip:
        try:
            import tomotopy as tp
        except ImportError:
            tp = None
            print("tomotopy   skipped (not installed)")
        if tp is not None:
            def lda():
                m = tp.LDAModel(k=K, alpha=1.0 / K, eta=0.1, seed=1)
                for d in docs:
                    m.add_doc(d)
                m.train(10, workers=1)
                t = time.perf_counter()
                m.train(50, workers=1)
                return (time.perf_counter() - t) / 50

            sweep = min(lda() for _ in range(r))
            print(f"tomotopy LDA sweep        {sweep:8.4f} s")
            print(f"Gibbs sweep: {sweep / gibbs_sweep:.2f}x tomotopy's speed (target >= 1)")
            print(f"E-step round: {e_round / sweep:.2f}x tomotopy's sweep time (target <= 2)")
    print(f"peak memory               {peak_mb():8.0f} MB")


if __name__ == "__main__":
    main()
