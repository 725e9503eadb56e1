"""How topics depend on document metadata: a structural topic model with a prevalence covariate.

The documents are this machine's manual pages. The covariate says whether a page documents a
subcommand of a larger tool (its name holds "-" or "_": git-commit, systemd-analyze, ...) or a
standalone program. STM regresses every page's topic log-odds on it, so the fit says which topics
subcommand pages use more, and by how much.

    python examples/stm_covariate.py [max_pages]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _data  # noqa: E402

import morvel  # noqa: E402

MAX_PAGES = 1500  # default; the first command-line argument overrides it
K = 8


def main(max_pages=MAX_PAGES):
    corpus = _data.manual_corpus(max_pages)
    names = corpus.doc_names
    subcommand = np.array([[1.0 if ("-" in n or "_" in n) else 0.0] for n in names])
    print(f"{corpus.num_docs} pages ({int(subcommand.sum())} subcommand pages), {corpus.num_words} words")

    t0 = time.perf_counter()
    model = morvel.STM(K, seed=13).fit(corpus, prevalence=subcommand, prevalence_names=["subcommand"],
                                       iters=100, num_threads=2, progress=False)
    print(f"fitted {K} topics in {time.perf_counter() - t0:.1f}s "
          f"({len(model.bound_history)} EM iterations, converged={model.converged})\n")

    # Row 0 is the intercept, row 1 the covariate; column k is topic k's log-odds against the last.
    gamma = model.prevalence_effects
    rng = np.random.default_rng(0)

    def shares(x):
        """Expected topic proportions of a page with covariate x: the average over the fitted prior
        N(gamma' [1, x], topic_covariance) of the softmax of the log-odds."""
        eta = rng.multivariate_normal(gamma[0] + x * gamma[1], model.topic_covariance, size=4000)
        eta = np.hstack([eta, np.zeros((len(eta), 1))])
        p = np.exp(eta - eta.max(axis=1, keepdims=True))
        return (p / p.sum(axis=1, keepdims=True)).mean(axis=0)

    standalone, sub = shares(0.0), shares(1.0)
    print("expected topic share of a page, standalone vs subcommand (from the prevalence regression):")
    print(f"{'topic':<6}{'standalone':>11}{'subcmd':>8}{'change':>8}   top words")
    for k in np.argsort(standalone - sub):
        words = ", ".join(model.top_words(8, topic=int(k)))
        print(f"{k:<6}{standalone[k]:>11.1%}{sub[k]:>8.1%}{sub[k] - standalone[k]:>+8.1%}   {words}")

    print("\nsubcommand effect on each topic's log-odds against the last topic "
          f"(topic {K - 1}):")
    print("  " + "  ".join(f"{k}: {g:+.2f}" for k, g in enumerate(gamma[1])))

    # The same contrast read from the fitted documents themselves, as a check on the regression.
    theta = model.doc_topic
    is_sub = subcommand[:, 0] == 1.0
    print("\nmean fitted share, standalone vs subcommand pages:")
    print("  " + "  ".join(f"{k}: {theta[~is_sub, k].mean():.0%}/{theta[is_sub, k].mean():.0%}"
                           for k in range(K)))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
