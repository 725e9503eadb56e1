"""KeyNMF speed and quality on precomputed embeddings, against NumPy + scikit-learn and turftopic.

Data sets (every side gets the same documents, vocabulary and embeddings):
  planted-D-K   planted 384-D data: V = 5,000 words in K groups, each group's embeddings near a
                random unit axis; a document draws 40 tokens mostly from one group and its
                embedding is the mean of its tokens' embeddings plus noise (D = 5,000 and 20,000,
                K = 10 and 50).
  manpages-K    the machine's manual pages (bench/_corpus.py) with 384-D LSA embeddings: documents
                are the rows of U diag(s), words the rows of V diag(s) (K = 10 and 50).

Sides, each measured in a process of its own with one BLAS thread:
  morvel        KeyNMF.fit; scoring = a fit with K = 1 and iters = 0 (scoring, the keyword matrix
                and a rank-1 NNDSVD), factorisation per iteration = (fit with `iters` - fit with
                iters = 0) / iters, on 1 and 4 workers.
  kernel        NumPy keyword scoring (cosine by matrix-vector products per document, argsort,
                top_n, positive only) and scikit-learn NMF(init="nndsvd", solver="mu",
                beta_loss="frobenius", tol=0) on that keyword matrix for the same iterations.
  turftopic     turftopic's KeyNMF with an encoder that returns the precomputed rows (skipped when
                turftopic or torch cannot be imported or installed).

Reported: scoring seconds, factorisation seconds per iteration (wall and CPU time), whole fit, peak MB, NPMI of the
top 10 words (document co-occurrence over the documents reduced to the vocabulary) and topic
diversity (distinct words among all topics' top 10 over 10 K).

    python bench/bench_keynmf.py [--iters 200] [--only planted-5000-10 ...] [--no-install]
    python bench/bench_keynmf.py --seeds 8 [--jobs 3] --only planted-20000-10   (NPMI over seeds only)
"""
import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
sys.path.insert(0, HERE)

import _corpus  # noqa: E402
import _runs  # noqa: E402

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

WIDTH, TOP_N = 384, 25
SETS = ["planted-5000-10", "planted-5000-50", "planted-20000-10", "planted-20000-50", "manpages-10",
        "manpages-50"]


# ---- data, written once as .npz


def data_path(name, seed=0):
    base = name.rsplit("-", 1)[0]
    # Seed 0 keeps the original file name; the manual pages are one data set whatever the seed.
    tail = f"-s{seed}" if seed and name.startswith("planted") else ""
    return os.path.join(OUT, f"keynmf_{base}{tail}.npz")


def make_planted(D, V=5000, groups=50, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    axes = rng.normal(size=(groups, WIDTH))
    axes /= np.linalg.norm(axes, axis=1, keepdims=True)
    group = np.arange(V) % groups
    words = axes[group] + 0.6 * rng.normal(size=(V, WIDTH)) / np.sqrt(WIDTH)
    docs, emb = [], np.empty((D, WIDTH))
    members = [np.flatnonzero(group == g) for g in range(groups)]
    for d in range(D):
        g = rng.integers(groups)
        own = rng.choice(members[g], size=32)
        other = rng.integers(V, size=8)
        ids = np.concatenate([own, other])
        docs.append(ids.astype(np.int32))
        emb[d] = words[ids].mean(axis=0) + 0.1 * rng.normal(size=WIDTH) / np.sqrt(WIDTH)
    vocab = np.array([f"w{v}" for v in range(V)])
    return docs, emb, words, vocab


def make_manpages():
    return _corpus.lsa_manual_pages(WIDTH)


def write_data(name, seed=0):
    import numpy as np

    path = data_path(name, seed)
    if os.path.exists(path):
        return path
    os.makedirs(OUT, exist_ok=True)
    if name.startswith("planted"):
        docs, emb, words, vocab = make_planted(int(name.split("-")[1]), seed=seed)
    else:
        docs, emb, words, vocab = make_manpages()
    lengths = np.array([len(d) for d in docs])
    np.savez(path, ids=np.concatenate(docs), lengths=lengths, doc=emb, word=words, vocab=vocab)
    return path


def read_data(path):
    import numpy as np

    z = np.load(path)
    texts, vocab = _corpus.npz_texts(z)
    return texts, z["doc"], z["word"], vocab


# ---- quality


# ---- one side per process


def morvel_keynmf(K):
    import morvel

    return morvel.KeyNMF(K, top_n=TOP_N)


def numpy_keywords(texts, doc, word, vocab):
    """The keyword matrix as CSR (scipy), scored like KeyNMF's cosine metric."""
    import numpy as np
    import scipy.sparse as sp

    index = {w: i for i, w in enumerate(vocab)}
    wn = np.linalg.norm(word, axis=1)
    dn = np.linalg.norm(doc, axis=1)
    rows, cols, vals = [], [], []
    for d, tokens in enumerate(texts):
        cand = np.unique(np.fromiter((index[t] for t in tokens if t in index), dtype=np.int64))
        if cand.size == 0:
            continue
        s = word[cand] @ doc[d]
        denom = wn[cand] * dn[d]
        s = np.divide(s, denom, out=np.zeros_like(s), where=denom > 0)
        order = np.argsort(-s, kind="stable")[:TOP_N]
        keep = order[s[order] > 0]
        rows.extend([d] * keep.size)
        cols.extend(cand[keep])
        vals.extend(s[keep])
    return sp.csr_matrix((vals, (rows, cols)), shape=(len(texts), len(vocab)))


def turftopic_inputs(vocab, word):
    """An encoder that hands turftopic the stored word rows, and a vectorizer over the fixed vocabulary.

    Documents come in as precomputed embeddings, so the encoder is only ever asked for words.
    """
    import numpy as np
    from sklearn.feature_extraction.text import CountVectorizer

    rows = {w: word[i] for i, w in enumerate(vocab)}
    try:
        from turftopic.encoders.base import ExternalEncoder as Encoder
    except ImportError:
        Encoder = object

    class Precomputed(Encoder):
        def __init__(self):
            pass

        def encode(self, sentences, **_):
            return np.stack([rows[s] for s in sentences])

    vectorizer = CountVectorizer(vocabulary=vocab, tokenizer=str.split, lowercase=False, token_pattern=None)
    return Precomputed(), vectorizer


def child(side, workers, path, K, iters, seed=None):
    # The worker pool sizes itself by the CPUs this process may run on.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    import numpy as np

    from _measure import peak_mb

    texts, doc, word, vocab = read_data(path)
    r = {}
    if side == "morvel" and seed is not None:
        # Quality only: the fit the user gets (the NNDSVD start takes no seed).
        m = morvel_keynmf(K)
        m.fit(texts, doc, word_embeddings=word, vocabulary=vocab, iters=iters, convergence_tol=0.0)
        top = m.top_words(10)
    elif side == "morvel":
        import morvel

        def run(k, n):
            m = morvel.KeyNMF(k, top_n=TOP_N)
            t, c = time.perf_counter(), time.process_time()
            m.fit(texts, doc, word_embeddings=word, vocabulary=vocab, iters=n, convergence_tol=0.0)
            return m, time.perf_counter() - t, time.process_time() - c

        def go():
            # A small fit first: the pool and the first-touch costs stay off the clock.
            morvel.KeyNMF(1).fit(texts[:50], doc[:50], word_embeddings=word, vocabulary=vocab, iters=1)
            _, r["scoring"], _ = run(1, 0)
            _, start, start_cpu = run(K, 0)
            m, r["fit"], fit_cpu = run(K, iters)
            r["per_iter"] = (r["fit"] - start) / iters
            r["per_iter_cpu"] = (fit_cpu - start_cpu) / iters
            return m.top_words(10)

        top = go()
    elif side == "kernel":
        import warnings

        from sklearn.decomposition import NMF

        t = time.perf_counter()
        X = numpy_keywords(texts, doc, word, vocab)
        r["scoring"] = time.perf_counter() - t
        nmf = NMF(K, init="nndsvd", solver="mu", beta_loss="frobenius", max_iter=iters, tol=0.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t, c = time.perf_counter(), time.process_time()
            nmf.fit(X)
            fit = time.perf_counter() - t
            r["per_iter_cpu"] = (time.process_time() - c) / iters
        r["per_iter"] = fit / iters
        r["fit"] = r["scoring"] + fit
        top = [[vocab[i] for i in np.argsort(-row, kind="stable")[:10]] for row in nmf.components_]
    else:
        from turftopic import KeyNMF

        encoder, vectorizer = turftopic_inputs(vocab, word)
        model = KeyNMF(K, encoder=encoder, vectorizer=vectorizer, top_n=TOP_N, random_state=seed)
        t = time.perf_counter()
        model.fit([" ".join(d) for d in texts], embeddings=doc)
        r["fit"] = time.perf_counter() - t
        names = model.get_vocab()
        top = [[names[i] for i in np.argsort(-row, kind="stable")[:10]] for row in model.components_]
    r["npmi"], r["diversity"] = _corpus.npmi_and_diversity(top, texts)
    r["peak_mb"] = peak_mb()
    print(json.dumps(r))


# ---- driver


def ensure_turftopic(install):
    probe = subprocess.run([sys.executable, "-c", "import turftopic"], capture_output=True)
    if probe.returncode == 0 or not install:
        return probe.returncode == 0
    pip = [sys.executable, "-m", "pip", "install", "-q"]
    subprocess.run(pip + ["torch", "--index-url", "https://download.pytorch.org/whl/cpu"], capture_output=True)
    subprocess.run(pip + ["turftopic"], capture_output=True)
    return subprocess.run([sys.executable, "-c", "import turftopic"], capture_output=True).returncode == 0


def run(side, workers, path, K, iters, label, seed=None):
    extra = [] if seed is None else [str(seed)]
    out = subprocess.run([sys.executable, __file__, "--child", side, str(workers), path, str(K), str(iters)] + extra,
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{label:18} {side:9} {workers:>2} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(out.stdout.strip().splitlines()[-1])
    score = f"{r['scoring']:8.3f}" if "scoring" in r else "       -"
    per = f"{r['per_iter'] * 1000:8.2f}" if "per_iter" in r else "       -"
    cpu = f"{r['per_iter_cpu'] * 1000:8.2f}" if "per_iter_cpu" in r else "       -"
    print(f"{label:18} {side:9} {workers:>2} {score} {per} {cpu} {r['fit']:8.2f} {r['peak_mb']:7.0f} "
          f"{r['npmi']:+7.3f} {r['diversity']:6.3f}")
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        side, workers, path, K, iters = sys.argv[2:7]
        child(side, int(workers), path, int(K), int(iters), int(sys.argv[7]) if len(sys.argv) > 7 else None)
        return
    p = argparse.ArgumentParser()
    p.add_argument("--iters", type=int, default=200)
    p.add_argument("--only", nargs="*", default=SETS, choices=SETS)
    p.add_argument("--no-install", action="store_true", help="never pip-install turftopic and torch")
    p.add_argument("--seeds", type=int, default=0,
                   help="quality only: NPMI over this many seeds (planted data drawn anew per seed; turftopic's "
                        "random_state = the seed)")
    p.add_argument("--jobs", type=int, default=1, help="children run at once in the --seeds mode")
    args = p.parse_args()
    turf = ensure_turftopic(not args.no_install)
    if not turf:
        print("turftopic (or torch) is not available: its side is skipped")
    if args.seeds:
        quality(args, turf)
        return
    print(f"{'data':18} {'side':9} {'w':>2} {'score s':>8} {'ms/iter':>8} {'cpu ms/i':>8} {'fit s':>8} {'peak MB':>7} "
          f"{'NPMI':>7} {'divers':>6}")
    for name in args.only:
        path = write_data(name)
        K = int(name.rsplit("-", 1)[1])
        res = {}
        sides = [("morvel", 1), ("morvel", 4), ("kernel", 1)] + ([("turftopic", 1)] if turf else [])
        for side, workers in sides:
            res[(side, workers)] = run(side, workers, path, K, args.iters, name)
        mine, kernel, turf_r = res[("morvel", 1)], res[("kernel", 1)], res.get(("turftopic", 1))
        if mine and kernel:
            print(f"  {name}: scoring {kernel['scoring'] / mine['scoring']:.1f}x NumPy; factorisation per iteration "
                  f"{kernel['per_iter'] / mine['per_iter']:.2f}x scikit-learn (1 worker; CPU time "
                  f"{kernel['per_iter_cpu'] / mine['per_iter_cpu']:.2f}x)")
        if mine and turf_r:
            print(f"  {name}: NPMI {mine['npmi'] - turf_r['npmi']:+.3f} vs turftopic; whole fit "
                  f"{turf_r['fit'] / mine['fit']:.1f}x turftopic's speed")


def quality(args, turf):
    """NPMI as a distribution: a single start is one draw from a lottery of local optima (the start's sketch
    of near-equal singular directions decides which planted groups merge), so each side is run over seeds."""
    import numpy as np

    print(f"{'data':18} {'side':9} {'seed':>4} {'NPMI':>7} {'divers':>6}")
    for name in args.only:
        K = int(name.rsplit("-", 1)[1])
        got = {"morvel": {}, "turftopic": {}}
        jobs = [(side, seed, write_data(name, seed)) for seed in range(args.seeds)
                for side in ["morvel"] + (["turftopic"] if turf else [])]

        cpus = sorted(os.sched_getaffinity(0))

        def one(indexed):
            # A child pins itself to the first CPUs it may use: give each its own.
            i, job = indexed
            side, seed, path = job
            return job, subprocess.run([sys.executable, __file__, "--child", side, "1", path, str(K), str(args.iters),
                                        str(seed)], capture_output=True, text=True,
                                       preexec_fn=lambda: os.sched_setaffinity(0, {cpus[i % len(cpus)]}))

        with ThreadPoolExecutor(args.jobs) as pool:
            for (side, seed, _), out in pool.map(one, enumerate(jobs)):
                _runs.record_npmi(name, side, seed, out, got)
        got = {side: [v[s] for s in sorted(v)] for side, v in got.items()}
        for side, v in got.items():
            if v:
                print(f"  {name}: {side} NPMI mean {np.mean(v):+.4f} sd {np.std(v, ddof=1) if len(v) > 1 else 0:.4f} "
                      f"min {min(v):+.3f} max {max(v):+.3f} over {len(v)} seeds")
        if got["morvel"] and len(got["morvel"]) == len(got["turftopic"]):
            diff = np.array(got["morvel"]) - np.array(got["turftopic"])
            print(f"  {name}: mean difference {diff.mean():+.4f} (sd of the paired differences "
                  f"{diff.std(ddof=1) if len(diff) > 1 else 0:.4f})")


if __name__ == "__main__":
    main()
