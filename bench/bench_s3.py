"""SemanticSignalSeparation speed and quality on precomputed embeddings, against scikit-learn's
FastICA with a NumPy word projection, and turftopic.

Data sets (the KeyNMF benchmark's data, bench_keynmf.py: every side gets the same documents,
vocabulary and embeddings):
  planted-D-K   planted 384-D data, V = 5,000 words in groups near random unit axes, documents
                the means of their tokens' embeddings plus noise (D = 20,000 and 100,000, K = 10
                and 50).
  manpages-K    the machine's manual pages with 384-D LSA embeddings (K = 10 and 50).

Sides, each measured in a process of its own with one BLAS thread:
  morvel        SemanticSignalSeparation.fit with a tolerance no iteration meets, so every side runs
                the same iteration count; whitening = a fit with iters = 1 less one iteration,
                per iteration = (fit with `iters` - fit with iters = 1) / (iters - 1).
  kernel        FastICA(n_components=K, whiten="unit-variance", algorithm="parallel",
                fun="logcosh", tol=0) with the same cap, then the word projection
                components_ @ (words - document mean)ᵀ in NumPy; split the same way.
  turftopic     turftopic's SemanticSignalSeparation with an encoder that returns the precomputed
                rows (skipped when turftopic or torch cannot be imported or installed).

Reported: whitening seconds, milliseconds per FastICA iteration, whole fit, peak MB, NPMI of the
top 10 positive-pole words (for morvel also its mean over five seeds at the default tolerance, since
the random start moves it) and topic diversity.

    python bench/bench_s3.py [--iters 200] [--only planted-20000-10 ...] [--no-install]
    python bench/bench_s3.py --seeds 20 [--jobs 3] --only planted-20000-10   (NPMI over seeds only)

The --seeds mode also separates the written orientation from the rest of the fit: every side reports
the NPMI of its lighter poles (`npmi_lighter`: the pole the written rule turns away from; turftopic does
not orient, so for it the pole opposite the written one), and turftopic the NPMI its own fit gets
under the written orientation (`npmi_written`: each axis turned to the pole with the larger summed
word projection).
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import _corpus  # noqa: E402
import _runs  # noqa: E402
import bench_keynmf as data  # noqa: E402  (the shared data sets and peer install)

SETS = ["planted-20000-10", "planted-20000-50", "planted-100000-10", "planted-100000-50", "manpages-10",
        "manpages-50"]
NEVER = 1e-300  # a tolerance no FastICA iteration meets


def child(side, path, K, iters, seed=None):
    import numpy as np

    from _measure import peak_mb

    texts, doc, word, vocab = data.read_data(path)
    r = {}
    if seed is not None and side != "turftopic":
        # Quality only: one fit at the default tolerance from this seed.
        if side == "morvel":
            import morvel

            m = morvel.SemanticSignalSeparation(K, iters=iters, seed=seed).fit(texts, doc, word, vocabulary=vocab)
            top = m.top_words(10)
            r["npmi_lighter"] = _corpus.npmi_and_diversity(m.top_words(10, pole="negative"), texts)[0]
        else:
            top, _, _, lighter = kernel_top(doc, word, vocab, K, iters, 1e-4, seed, lighter=True)
            r["npmi_lighter"] = _corpus.npmi_and_diversity(lighter, texts)[0]
    elif side == "morvel":
        import morvel

        def run(n):
            m = morvel.SemanticSignalSeparation(K, iters=n, convergence_tol=NEVER)
            t = time.perf_counter()
            m.fit(texts, doc, word, vocabulary=vocab)
            return m, time.perf_counter() - t

        morvel.SemanticSignalSeparation(1, iters=1).fit(texts[:50], doc[:50], word, vocabulary=vocab)
        _, one = run(1)
        m, r["fit"] = run(iters)
        r["iters"] = len(m.fit_history)
        r["per_iter"] = (r["fit"] - one) / max(iters - 1, 1)
        r["whitening"] = one - r["per_iter"]
        top = m.top_words(10)
        # NPMI moves with the random start: its mean over five seeds at the default tolerance.
        r["npmi_seeds"] = float(np.mean([_corpus.npmi_and_diversity(
            morvel.SemanticSignalSeparation(K, seed=s).fit(texts, doc, word, vocabulary=vocab).top_words(10),
            texts)[0] for s in range(1, 6)]))
    elif side == "kernel":
        _, _, one = kernel_top(doc, word, vocab, K, 1, 0.0, 0)
        top, ica, r["fit"] = kernel_top(doc, word, vocab, K, iters, 0.0, 0)
        r["iters"] = int(ica.n_iter_)
        r["per_iter"] = (r["fit"] - one) / max(iters - 1, 1)
        r["whitening"] = one - r["per_iter"]
    else:
        from turftopic import SemanticSignalSeparation

        encoder, vectorizer = data.turftopic_inputs(vocab, word)
        model = SemanticSignalSeparation(K, encoder=encoder, vectorizer=vectorizer, max_iter=iters, random_state=seed)
        t = time.perf_counter()
        model.fit([" ".join(d) for d in texts], embeddings=doc)
        r["fit"] = time.perf_counter() - t
        names = model.get_vocab()
        top = [[names[i] for i in np.argsort(-row, kind="stable")[:10]] for row in model.components_]
        if seed is not None:
            # The written orientation applied to turftopic's fit: each axis turned to the pole with
            # the larger summed word projection (the sign turftopic's FastICA left is kept otherwise).
            heavier, lighter = [], []
            for a, row in zip(model.axial_components_, model.components_):
                flip = -a[a <= 0].sum() > a[a > 0].sum()
                for pole, sign in ((heavier, -1 if flip else 1), (lighter, 1 if flip else -1)):
                    pole.append([names[i] for i in np.argsort(-sign * row, kind="stable")[:10]])
            r["npmi_written"] = _corpus.npmi_and_diversity(heavier, texts)[0]
            r["npmi_lighter"] = _corpus.npmi_and_diversity(lighter, texts)[0]
    r["npmi"], r["diversity"] = _corpus.npmi_and_diversity(top, texts)
    r["peak_mb"] = peak_mb()
    print(json.dumps(r))


def kernel_top(doc, word, vocab, K, iters, tol, seed, lighter=False):
    """scikit-learn's FastICA, the NumPy word projection, and the heavier pole's top 10 words by the cubed-projection
    importance; returns (top words, the estimator, seconds), and with `lighter` also the other pole's top words."""
    import warnings

    import numpy as np
    from sklearn.decomposition import FastICA

    ica = FastICA(n_components=K, whiten="unit-variance", algorithm="parallel", fun="logcosh", max_iter=iters,
                  tol=tol, random_state=seed)
    t = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ica.fit(doc)
    comp = ica.components_ @ (word - doc.mean(axis=0)).T
    took = time.perf_counter() - t
    norm = np.sqrt((comp ** 2).sum(axis=0))
    imp = np.where(norm > 0, comp / np.where(norm > 0, norm, 1), 0) * comp * comp
    top, other = [], []
    for a, row in zip(comp, imp):
        if -a[a <= 0].sum() > a[a > 0].sum():
            row = -row
        top.append([vocab[i] for i in np.argsort(-row, kind="stable")[:10]])
        other.append([vocab[i] for i in np.argsort(row, kind="stable")[:10]])
    return (top, ica, took, other) if lighter else (top, ica, took)


def quality(args, turf):
    """NPMI as a distribution over seeds: the random start moves it by 0.1-0.3 on these sets, so one seed per side
    says little. turftopic takes random_state = the seed; morvel and the kernel peer take the same seed."""
    import numpy as np

    from concurrent.futures import ThreadPoolExecutor

    sides = ["morvel", "kernel"] + (["turftopic"] if turf else [])
    print(f"{'data':18} {'side':9} {'seed':>4} {'NPMI':>7} {'divers':>6}")
    for name in args.only:
        path = data.write_data(name)
        K = int(name.rsplit("-", 1)[1])
        jobs = [(side, seed) for seed in range(args.seeds) for side in sides]

        def one(job):
            side, seed = job
            return job, subprocess.run([sys.executable, __file__, "--child", side, path, str(K), str(args.iters),
                                        str(seed)], capture_output=True, text=True)

        got = {side: {} for side in sides}
        with ThreadPoolExecutor(args.jobs) as pool:
            for (side, seed), out in pool.map(one, jobs):
                _runs.record_npmi(name, side, seed, out, got, extra=("npmi_written", "npmi_lighter"))
        for side in got:
            v = list(got[side].values())
            if v:
                sd = np.std(v, ddof=1) if len(v) > 1 else 0.0
                print(f"  {name}: {side:9} NPMI mean {np.mean(v):+.4f} sd {sd:.4f} (standard error "
                      f"{sd / np.sqrt(len(v)):.4f}) min {min(v):+.3f} max {max(v):+.3f} over {len(v)} seeds")


def run(side, path, K, iters, label):
    out = subprocess.run([sys.executable, __file__, "--child", side, path, str(K), str(iters)], capture_output=True,
                         text=True)
    if out.returncode != 0:
        print(f"{label:18} {side:9} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(out.stdout.strip().splitlines()[-1])
    white = f"{r['whitening']:8.3f}" if "whitening" in r else "       -"
    per = f"{r['per_iter'] * 1000:8.2f}" if "per_iter" in r else "       -"
    its = f"{r['iters']:5d}" if "iters" in r else "    -"
    print(f"{label:18} {side:9} {its} {white} {per} {r['fit']:8.2f} {r['peak_mb']:7.0f} {r['npmi']:+7.3f} "
          f"{r['diversity']:6.3f}")
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        side, path, K, iters = sys.argv[2:6]
        child(side, path, int(K), int(iters), int(sys.argv[6]) if len(sys.argv) > 6 else None)
        return
    p = argparse.ArgumentParser()
    p.add_argument("--iters", type=int, default=200)
    p.add_argument("--only", nargs="*", default=SETS, choices=SETS)
    p.add_argument("--no-install", action="store_true", help="never pip-install turftopic and torch")
    p.add_argument("--seeds", type=int, default=0, help="quality only: NPMI of every side over this many seeds")
    p.add_argument("--jobs", type=int, default=1, help="children run at once in the --seeds mode")
    args = p.parse_args()
    turf = data.ensure_turftopic(not args.no_install)
    if not turf:
        print("turftopic (or torch) is not available: its side is skipped")
    if args.seeds:
        quality(args, turf)
        return
    print(f"{'data':18} {'side':9} {'iters':>5} {'white s':>8} {'ms/iter':>8} {'fit s':>8} {'peak MB':>7} "
          f"{'NPMI':>7} {'divers':>6}")
    for name in args.only:
        path = data.write_data(name)
        K = int(name.rsplit("-", 1)[1])
        res = {side: run(side, path, K, args.iters, name) for side in ["morvel", "kernel"] + (["turftopic"] * turf)}
        mine, kernel, turf_r = res["morvel"], res["kernel"], res.get("turftopic")
        if mine and kernel:
            print(f"  {name}: whole fit {kernel['fit'] / mine['fit']:.2f}x scikit-learn's speed; per iteration "
                  f"{kernel['per_iter'] / mine['per_iter']:.2f}x")
        if mine and turf_r:
            print(f"  {name}: NPMI {mine['npmi'] - turf_r['npmi']:+.3f} vs turftopic (mean of five seeds "
                  f"{mine['npmi_seeds'] - turf_r['npmi']:+.3f}); whole fit "
                  f"{turf_r['fit'] / mine['fit']:.1f}x turftopic's speed")


if __name__ == "__main__":
    main()
