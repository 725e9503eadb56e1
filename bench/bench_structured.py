"""AuthorTopic against gensim's AuthorTopicModel, and PolylingualLDA alone, on planted data.

No author-labelled or aligned corpus is at hand, so both corpora are drawn from known structure:
  authors   --docs documents (20,000), --authors authors (200), each document written by 1 to 3 of
            them; every author mixes two of the K = 50 topics (70 / 30), every topic owns 40 words of
            its own; a token picks one of its document's authors, a topic from that author, then a
            word. Documents have --length tokens (50).
  tuples    --tuples aligned pairs (20,000) of two languages, 100 tokens each; a tuple mixes two of
            the K = 50 topics, every topic owning 40 words in each language.

AuthorTopic: seconds per sweep against gensim's seconds per pass (variational, one pass, its
default inner iterations), with each one's author recovery: fitted topics are matched to planted
ones by their word mass, and recovery is the mean over authors of 1 - TV(fitted mixture, planted
mixture). morvel's fit traces the log-likelihood every max(iters / 50, 1) sweeps, so its sweep is
(fit(2N) - fit(N)) / N with N = 50 (one trace point per sweep in both fits, 50 of them) taken as
part of the sweep; recovery is read after --at-iters sweeps.
PolylingualLDA: seconds per sweep = (fit(2N) - fit(N)) / N (no re-estimation within the burn-in)
and topic weights per second = tokens x K / sweep. Each library runs in its own process; peak
memory is that process's max RSS, data included.

    python bench/bench_structured.py [--docs 20000] [--authors 200] [--tuples 20000] [--skip gensim]
"""
import argparse
import json
import os
import sys
import time

import numpy as np

import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
K, PER, N = 50, 40, 10


def author_data(docs, authors, length, seed=0):
    rng = np.random.default_rng(seed)
    topics = rng.choice(K, size=(authors, 2), replace=True)
    mix = np.zeros((authors, K))
    for a, (t, u) in enumerate(topics):
        mix[a, t] += 0.7
        mix[a, u] += 0.3
    cum = np.cumsum(mix, axis=1)
    texts, lists = [], []
    for _ in range(docs):
        who = rng.choice(authors, size=int(rng.integers(1, 4)), replace=False)
        writer = rng.choice(who, size=length)
        ks = (cum[writer] < rng.random(length)[:, None]).sum(axis=1)
        words = rng.integers(PER, size=length)
        texts.append([f"w{k}_{w}" for k, w in zip(ks, words)])
        lists.append([f"author{a}" for a in who])
    return texts, lists, mix


def tuple_data(tuples, length=100, seed=1):
    rng = np.random.default_rng(seed)
    en, de = [], []
    for _ in range(tuples):
        t, u = rng.choice(K, size=2, replace=False)
        en.append([f"e{t if rng.random() < 0.7 else u}_{rng.integers(PER)}" for _ in range(length)])
        de.append([f"d{t if rng.random() < 0.7 else u}_{rng.integers(PER)}" for _ in range(length)])
    return en, de


def recovery(topic_word, vocab, author_rows, author_names, mix):
    """Mean over authors of 1 - total variation between the fitted mixture (topics mapped to the
    planted topic holding most of their word mass) and the planted one."""
    planted_of_word = np.array([int(w[1:].split("_")[0]) for w in vocab])
    mass = np.zeros((topic_word.shape[0], K))
    for k in range(K):
        mass[:, k] = topic_word[:, planted_of_word == k].sum(axis=1)
    mapping = mass.argmax(axis=1)
    score = 0.0
    for row, name in zip(author_rows, author_names):
        mapped = np.zeros(K)
        np.add.at(mapped, mapping, row)
        score += 1 - 0.5 * np.abs(mapped - mix[int(name[6:])]).sum()
    return score / len(author_names)


def child_morvel_author(args):
    import morvel

    texts, lists, mix = author_data(args.docs, args.authors, args.length)

    def fit(n):
        t0 = time.perf_counter()
        m = morvel.AuthorTopic(K, alpha=0.1, seed=1).fit(texts, lists, iters=n, progress=False)
        return time.perf_counter() - t0, m

    f1, _ = fit(N)
    f2, _ = fit(2 * N)
    _, m = fit(args.at_iters)
    rec = recovery(m.topic_word, m.vocabulary, m.author_topic, m.authors, mix)
    return dict(per=(f2 - f1) / N, recovery=rec, tokens=sum(map(len, texts)))


def child_gensim_author(args):
    from gensim.corpora import Dictionary
    from gensim.models import AuthorTopicModel

    texts, lists, mix = author_data(args.docs, args.authors, args.length)
    dictionary = Dictionary(texts)
    bow = [dictionary.doc2bow(t) for t in texts]
    author2doc = {}
    for d, who in enumerate(lists):
        for a in who:
            author2doc.setdefault(a, []).append(d)
    t0 = time.perf_counter()
    m = AuthorTopicModel(corpus=bow, num_topics=K, id2word=dictionary, author2doc=author2doc, passes=1,
                         random_state=1)
    per = time.perf_counter() - t0
    vocab = [dictionary[i] for i in range(len(dictionary))]
    topic_word = m.get_topics()
    names = sorted(author2doc)
    gamma = m.state.gamma
    rows = [gamma[m.author2id[a]] / gamma[m.author2id[a]].sum() for a in names]
    return dict(per=per, recovery=recovery(topic_word, vocab, rows, names, mix), tokens=sum(map(len, texts)))


def child_morvel_tuples(args):
    import morvel

    en, de = tuple_data(args.tuples)

    def fit(n):
        t0 = time.perf_counter()
        morvel.PolylingualLDA(K, seed=1).fit({"en": en, "de": de}, iters=n, progress=False)
        return time.perf_counter() - t0

    f1, f2 = fit(N), fit(2 * N)
    return dict(per=(f2 - f1) / N, tokens=sum(map(len, en)) + sum(map(len, de)))


CHILDREN = {"morvel-at": child_morvel_author, "gensim-at": child_gensim_author, "morvel-pltm": child_morvel_tuples}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--authors", type=int, default=200)
    ap.add_argument("--length", type=int, default=50)
    ap.add_argument("--tuples", type=int, default=20000)
    ap.add_argument("--at-iters", type=int, default=200, help="AuthorTopic sweeps before recovery is read")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        _runs.answer_json(CHILDREN[args.child](args))
        return

    common = ["--docs", args.docs, "--authors", args.authors, "--length", args.length, "--tuples", args.tuples,
              "--at-iters", args.at_iters]
    print(f"AuthorTopic: {args.docs} documents of {args.length} tokens, {args.authors} authors (1-3 each), K={K}")
    print(f"{'library':10} {'s/sweep':>9} {'recovery':>9} {'peak MB':>8}")
    at = {}
    for lib in ("morvel", "gensim"):
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        r = _runs.run_child(__file__, lib, f"{lib}-at", *common)
        if r:
            at[lib] = r
            print(f"{lib:10} {r['per']:9.3f} {r['recovery']:9.3f} {r['peak_mb']:8.0f}")
    if len(at) == 2:
        print(f"morvel sweep is {at['gensim']['per'] / at['morvel']['per']:.2f}x the speed of gensim's pass")

    print(f"\nPolylingualLDA: {args.tuples} two-language tuples of 100 tokens each, K={K}")
    r = _runs.run_child(__file__, "morvel", "morvel-pltm", *common)
    if r:
        print(f"s/sweep {r['per']:.3f}, {r['tokens'] * K / r['per'] / 1e6:.0f} million topic weights/s "
              f"(target 150), peak {r['peak_mb']:.0f} MB")


if __name__ == "__main__":
    sys.exit(main())
