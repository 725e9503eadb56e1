import math
import subprocess
import sys

import pytest

import _morvel
from _morvel import thread_tm_fit
from synth import planted_forest


@pytest.fixture(scope="module")
def forest():
    return planted_forest(threads=30, size=5, num_topics=3, per=8, length=30, seed=1)


def test_signature_and_result_shapes(forest):
    assert thread_tm_fit.__text_signature__ == (
        "(docs, parents, groups, num_groups, num_topics, num_types, em_iters=150, em_tol=1e-6, seed=13)")
    docs, parents, groups = forest
    out = thread_tm_fit(docs, parents, groups, 2, 3, 24, em_iters=18, em_tol=0.0)
    assert isinstance(out, tuple) and len(out) == 7
    topic_word, doc_eta, anchor, kappa, sigma2, p0, bounds = out
    assert len(topic_word) == 3 and all(len(r) == 24 and abs(sum(r) - 1) < 1e-9 for r in topic_word)
    assert len(doc_eta) == len(docs) and all(len(r) == 2 for r in doc_eta)
    assert len(anchor) == 2 and all(len(r) == 2 for r in anchor)
    assert all(isinstance(x, float) for x in (kappa, sigma2, p0))
    assert 0.001 <= kappa <= 1 and sigma2 > 0 and p0 > 0
    assert len(bounds) == 18 and all(isinstance(b, float) for b in bounds)
    # Everything by keyword gives the same bits.
    again = thread_tm_fit(docs=docs, parents=parents, groups=groups, num_groups=2, num_topics=3, num_types=24,
                          em_iters=18, em_tol=0.0, seed=13)
    assert repr(again) == repr(out)


def test_runs_with_the_gate_closed():
    code = ("import _morvel; _morvel.set_experimental(False)\n"
            "r = _morvel.thread_tm_fit([[0, 1], [1, 2], [2, 0]], [-1, 0, 0], [0, 0, 0], 1, 2, 3, em_iters=2)\n"
            "print(len(r[6]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "2", out.stderr


@pytest.mark.parametrize("em_tol", [0.0, -1.0, math.nan])
def test_tolerance_off_runs_every_iteration(forest, em_tol):
    docs, parents, groups = forest
    bounds = thread_tm_fit(docs, parents, groups, 2, 3, 24, em_iters=20, em_tol=em_tol)[6]
    assert len(bounds) == 20


def test_zero_iterations_and_a_forest_without_edges(forest):
    docs, parents, groups = forest
    topic_word, doc_eta, anchor, kappa, sigma2, p0, bounds = thread_tm_fit(docs, parents, groups, 2, 3, 24, em_iters=0)
    assert bounds == [] and p0 == 1.0 and math.isnan(kappa) and math.isnan(sigma2)
    assert all(x == 0.0 for row in doc_eta + anchor for x in row)
    flat = thread_tm_fit(docs, [-1] * len(docs), groups, 2, 3, 24, em_iters=40, em_tol=1e-4)
    assert math.isnan(flat[3]) and math.isnan(flat[4])
    assert 2 <= len(flat[6]) < 40


@pytest.mark.parametrize("kwargs, message", [
    (dict(docs="abc"), "argument 'docs': "),
    (dict(docs=[[0, "x"]]), "argument 'docs': "),
    (dict(parents=[-1, 0.5, 0]), "argument 'parents': "),
    (dict(groups="000"), "argument 'groups': "),
    (dict(num_topics=2.0), "argument 'num_topics': "),
    (dict(em_tol="small"), "argument 'em_tol': "),
    (dict(seed=None), "argument 'seed': "),
])
def test_conversion_errors_name_the_argument(kwargs, message):
    args = dict(docs=[[0, 1], [1], [0]], parents=[-1, 0, 0], groups=[0, 0, 0], num_groups=1, num_topics=2,
                num_types=2)
    args.update(kwargs)
    with pytest.raises(TypeError) as e:
        thread_tm_fit(**args)
    assert str(e.value).startswith(message)


def test_call_errors():
    with pytest.raises(TypeError):
        thread_tm_fit([[0]], [-1], [0], 1, 2)
    with pytest.raises(TypeError):
        thread_tm_fit([[0]], [-1], [0], 1, 2, 1, bogus=1)
    with pytest.raises(OverflowError):
        thread_tm_fit([[0]], [-1], [0], 1, -2, 1)


# Each case runs in a child process: a refusal must be a ValueError, never a crash or a hang.
MALFORMED = [
    ("[[0, 5]], [-1], [0], 1, 2, 5", "docs[0][1] = 5 out of range; must be below num_types (5)"),
    ("[[0], [1], [0]], [-1, 2, 1], [0, 0, 0], 1, 2, 2",
     "parents contains a cycle reachable from document 1; the reply tree must be acyclic"),
    ("[[0], [1]], [-1, 1], [0, 0], 1, 2, 2", "parents[1] points at itself"),
    ("[[0], [1]], [-1, 2], [0, 0], 1, 2, 2", "parents[1] = 2 out of range; must be -1 or in [0, 2)"),
    ("[[0], [1]], [-1, 0], [0, 2], 2, 2, 2", "groups[1] = 2 out of range; must be below max(num_groups, 1) = 2"),
    ("[[0], [1]], [-1, 0], [0, 1], 0, 2, 2", "groups[1] = 1 out of range; must be below max(num_groups, 1) = 1"),
    ("[[0], [1]], [-1, 0], [0, 0], 1, 1, 2", "num_topics must be >= 2, got 1"),
    ("[[0], [1]], [-1], [0, 0], 1, 2, 2", "parents has 1 entries but there are 2 documents"),
    ("[[0], [1]], [-1, 0], [0], 1, 2, 2", "groups has 1 entries but there are 2 documents"),
    ("[[0]], [-1], [0], 2**63, 2**62, 1", "num_groups x (num_topics - 1) is too large"),
    ("[[0]], [-1], [0], 1, 2**40, 2**40", "num_topics x num_types is too large"),
    ("[[0]], [-1], [0], 1, 3, 10**12", "num_types must be at most 4294967296 (word ids are 32-bit), got 1000000000000"),
    ("[[0]], [-1], [0], 1, 2, 2**32 + 1",
     "num_types must be at most 4294967296 (word ids are 32-bit), got 4294967297"),
]


def test_malformed_input_is_refused_in_a_child_process():
    lines = [f"    (({args}), {msg!r})," for args, msg in MALFORMED]
    code = "\n".join([
        "import _morvel",
        "cases = [",
        *lines,
        "]",
        "for args, want in cases:",
        "    try:",
        "        _morvel.thread_tm_fit(*args, em_iters=3)",
        "        print('ran', args)",
        "    except ValueError as e:",
        "        print('ok' if str(e) == want else f'wrong: {e}')",
    ])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:-1] == ["ok"] * len(MALFORMED), out.stdout


def test_negative_parents_below_minus_one_are_roots():
    a = thread_tm_fit([[0, 1], [1, 1], [0]], [-1, 0, -1], [0, 0, 0], 1, 2, 2, em_iters=3)
    b = thread_tm_fit([[0, 1], [1, 1], [0]], [-7, 0, -1], [0, 0, 0], 1, 2, 2, em_iters=3)
    assert repr(a) == repr(b)


def test_same_bits_on_pinned_processes(outputs_on_1_and_4_cpus):
    script = (
        "import _morvel, sys\n"
        "sys.path.insert(0, 'tests/python')\n"
        "from synth import planted_forest\n"
        "docs, parents, groups = planted_forest(threads=40, size=6, num_topics=4, per=6, length=30, seed=3)\n"
        "print(repr(_morvel.thread_tm_fit(docs, parents, groups, 2, 4, 24, em_iters=20, em_tol=0.0)))\n"
    )
    assert len(outputs_on_1_and_4_cpus(script)) == 1
