"""Save a fitted model, load it back, and place new documents in its topics.

Fits LDA on part of this machine's manual pages, saves it, loads it, checks that the loaded model
is the same, then folds the held-out pages into the topics with `transform` and prints, for a few
of them, their strongest topic. The corpus is saved too, so new text can be mapped onto the same
vocabulary later.

    python examples/save_load_transform.py
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _data  # noqa: E402

import morvel  # noqa: E402


def main():
    names, texts = _data.manual_pages(1200, with_names=True)
    tokens = _data.tokens(texts)
    # Every fifth page is held out: the model never sees it.
    train = [i for i in range(len(texts)) if i % 5]
    held = [i for i in range(len(texts)) if i % 5 == 0]
    corpus = morvel.Corpus.from_documents([tokens[i] for i in train], doc_names=[names[i] for i in train],
                                          min_doc_freq=5, max_doc_fraction=0.3)
    model = morvel.LDA(15, seed=7, num_threads=2).fit(corpus, iters=150, progress=False)
    print(f"fitted {model.num_topics} topics on {corpus.num_docs} pages ({corpus.num_words} words)")

    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "manpages.lda")
        corpus_path = os.path.join(tmp, "manpages.corpus")
        model.save(model_path)
        corpus.save(corpus_path)
        print(f"saved model ({os.path.getsize(model_path) // 1024} KiB) and corpus "
              f"({os.path.getsize(corpus_path) // 1024} KiB)")

        loaded = morvel.LDA.load(model_path)
        same = np.array_equal(loaded.topic_word, model.topic_word) and loaded.settings == model.settings
        print(f"loaded: {loaded!r}; same topics and settings: {same}")
        # The settings rebuild an unfitted model with the same configuration.
        print(f"rebuilt from settings: {morvel.LDA(**loaded.settings)!r}")

        # New documents: map them onto the training vocabulary (unknown words drop out), then fold in.
        vocab_of = morvel.Corpus.load(corpus_path)
        new_docs = vocab_of.transform([tokens[i] for i in held])
        theta = loaded.transform(new_docs, iters=50, seed=1)
        print(f"\nheld-out pages: {theta.shape[0]}, topic proportions of shape {theta.shape}\n")

    labels = [" ".join(words) for words in loaded.top_words(5)]
    for row, i in list(zip(theta, held))[:8]:
        k = int(np.argmax(row))
        print(f"{names[i]:>22}: topic {k:2d} ({row[k]:.0%})  {labels[k]}")


if __name__ == "__main__":
    main()
