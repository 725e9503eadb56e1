"""Every ```python block of the README and of docs/guide/ runs, so a change that breaks a page fails here.

A page's blocks run in order in one fresh interpreter, as a reader runs them in one session. The
working directory is a temporary one holding a link to examples/, so the pages' "run from the
repository root" imports work and the files they write land outside the repository.

A block preceded by `<!-- not run: reason -->` is skipped (the page gives the reason). An output
block preceded by `<!-- output checked -->` must equal what the python block before it printed:
pages mark only outputs that do not depend on the machine's manual pages or on the last digits of a
float.
"""
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs" / "guide").glob("*.md"))

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
SKIP = re.compile(r"<!--\s*not run:\s*\S.*?-->\s*$", re.S)
CHECKED = re.compile(r"<!--\s*output checked\s*-->\s*$", re.S)


def blocks(text):
    """(python blocks, checks) of a page. A python block is (line, code, skipped); a check is
    (index of the python block whose printout it shows, expected text)."""
    code, checks = [], []
    for m in FENCE.finditer(text):
        before = text[:m.start()]
        line = before.count("\n") + 1
        if m.group(1) == "python":
            code.append((line, m.group(2), bool(SKIP.search(before))))
        elif CHECKED.search(before):
            assert code, f"line {line}: a checked output with no python block before it"
            checks.append((len(code) - 1, m.group(2)))
    return code, checks


RUNNER = textwrap.dedent("""
    import contextlib, io, json, sys, traceback
    blocks = json.load(open(sys.argv[1]))
    printed, namespace = [], {"__name__": "__main__"}
    for i, (name, source) in enumerate(blocks):
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                exec(compile(source, name, "exec"), namespace)
        except BaseException:
            sys.stderr.write(out.getvalue())
            traceback.print_exc()
            sys.exit(10 + i)
        printed.append(out.getvalue())
    json.dump(printed, open(sys.argv[2], "w"))
""")


def test_blocks_parse():
    page = ("text\n```python\nprint(1)\n```\n<!-- output checked -->\n```text\n1\n```\n"
            "<!-- not run: needs a GPU -->\n```python\nraise SystemExit\n```\n")
    code, checks = blocks(page)
    assert [(c, s) for _, c, s in code] == [("print(1)\n", False), ("raise SystemExit\n", True)]
    assert checks == [(0, "1\n")]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_page_blocks_run(page, tmp_path):
    code, checks = blocks(page.read_text(encoding="utf-8"))
    if not code:
        pytest.skip("no python blocks")
    rel = page.relative_to(ROOT)
    run = [(f"{rel}, block {i + 1} (line {line})", src) for i, (line, src, skipped) in enumerate(code)]
    ran = [i for i, (_, _, skipped) in enumerate(code) if not skipped]
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "blocks.json").write_text(json.dumps([run[i] for i in ran]))
    (tmp_path / "runner.py").write_text(RUNNER)
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, "runner.py", "blocks.json", "printed.json"], cwd=tmp_path,
                          capture_output=True, text=True, env=env)
    if proc.returncode >= 10:
        name = run[ran[proc.returncode - 10]][0]
        pytest.fail(f"{name} failed:\n{proc.stderr[-4000:]}", pytrace=False)
    assert proc.returncode == 0, proc.stderr[-4000:]
    printed = dict(zip(ran, json.loads((tmp_path / "printed.json").read_text())))
    for index, expected in checks:
        assert index in printed, f"{run[index][0]}: its output is checked but the block is not run"
        got = "\n".join(line.rstrip() for line in printed[index].splitlines())
        want = "\n".join(line.rstrip() for line in expected.splitlines())
        assert got == want, f"{run[index][0]} printed\n{got}\nbut the page shows\n{want}"
