"""Wordfish: place speakers on a left-right scale from their word use alone.

The script builds a small parliament: nine speakers of three parties, each with a planted position
between -1.5 (left) and +1.5 (right). Every speech mixes neutral procedural words with words of
the two camps, the share of each camp's words following the speaker's position. Wordfish sees only
the words and the speaker of each speech; anchors name one speaker of each side so that the axis
points the usual way. The script prints every speaker's estimated position next to the planted one
and the words that mark both ends of the scale.

    python examples/wordfish_scaling.py
"""
import math

import numpy as np

import morvel

LEFT = ["welfare", "union", "wages", "housing", "pension", "equality", "public", "climate", "nurses", "rent"]
RIGHT = ["tax", "market", "enterprise", "border", "police", "deficit", "business", "defence", "growth", "crime"]
NEUTRAL = ["motion", "member", "house", "minister", "bill", "committee", "debate", "amendment", "vote",
           "question", "clause", "report", "government", "budget", "session", "speaker"]

SPEAKERS = {  # name: (party, planted position)
    "Adams": ("Labour", -1.5), "Baker": ("Labour", -1.1), "Clark": ("Labour", -0.7),
    "Dunn": ("Centre", -0.2), "Evans": ("Centre", 0.0), "Fox": ("Centre", 0.3),
    "Grant": ("Conservative", 0.8), "Hill": ("Conservative", 1.2), "Irwin": ("Conservative", 1.5),
}


def speeches(rng, per_speaker=12, length=120):
    """Token lists and their speakers: a token is a camp word with probability 0.4, the camp drawn
    with the odds exp(+-position), else a neutral word."""
    docs, who = [], []
    for name, (_, x) in SPEAKERS.items():
        p_right = 1.0 / (1.0 + math.exp(-1.6 * x))
        for _ in range(per_speaker):
            doc = []
            for _ in range(length):
                u = rng.random()
                if u < 0.4 * p_right:
                    doc.append(RIGHT[rng.integers(len(RIGHT))])
                elif u < 0.4:
                    doc.append(LEFT[rng.integers(len(LEFT))])
                else:
                    doc.append(NEUTRAL[rng.integers(len(NEUTRAL))])
            docs.append(doc)
            who.append(name)
    return docs, who


def side(position):
    if position < -0.5:
        return "left"
    if position > 0.5:
        return "right"
    return "centre"


def main():
    rng = np.random.default_rng(7)
    docs, who = speeches(rng)
    print(f"{len(docs)} speeches by {len(SPEAKERS)} speakers, {sum(map(len, docs))} tokens\n")

    # One author per speaker; the anchors only fix the direction of the axis (left negative).
    model = morvel.Wordfish().fit(docs, group=who, anchors={"Adams": -1.0, "Irwin": 1.0}, progress=False)
    print(f"converged after {model.iters_run} iterations: {model.converged}\n")

    estimated = model.author_positions[:, 0]
    se = model.position_se
    print(f"{'speaker':8} {'party':13} {'planted':>8} {'estimated':>10} {'95% interval':>17}  reading")
    for i in np.argsort(estimated):
        name = model.author_names[i]
        party, planted = SPEAKERS[name]
        lo, hi = estimated[i] - 1.96 * se[i], estimated[i] + 1.96 * se[i]
        print(f"{name:8} {party:13} {planted:8.2f} {estimated[i]:10.2f} [{lo:6.2f}, {hi:6.2f}]  {side(estimated[i])}")
    planted = np.array([SPEAKERS[n][1] for n in model.author_names])
    print(f"\ncorrelation of estimated and planted positions: {np.corrcoef(estimated, planted)[0, 1]:.3f}")
    print("(positions are standardised to mean 0 and standard deviation 1, so only their order and spacing"
          " compare with the planted values)\n")

    right_words, left_words = model.discriminating_words(8)
    print("words of the right end (largest beta):", ", ".join(f"{w} {b:+.2f}" for w, b in right_words))
    print("words of the left end (most negative beta):", ", ".join(f"{w} {b:+.2f}" for w, b in left_words))
    neutral = [w for w, b in zip(model.vocabulary, model.word_discrimination) if abs(b) < 0.1]
    print("words that do not discriminate (|beta| < 0.1):", ", ".join(sorted(neutral)))


if __name__ == "__main__":
    main()
