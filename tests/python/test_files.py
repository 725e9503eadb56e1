"""Path handling shared by every save and load: NUL bytes, operating-system errors, symbolic
links, devices, FIFOs and files the user may not write."""
import errno
import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from _morvel import LDA, Corpus

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "e", "f"]]


@pytest.fixture(scope="module")
def model():
    return LDA(2, seed=1).fit(DOCS, iters=5, progress=False)


@pytest.fixture(scope="module")
def corpus():
    return Corpus.from_documents(DOCS)


def savers(model, corpus):
    return {
        "LDA.save": model.save,
        "LDA.save_state": model.save_state,
        "LDA.save_topic_word": model.save_topic_word,
        "LDA.save_doc_topic": model.save_doc_topic,
        "Corpus.save": corpus.save,
    }


LOADERS = {
    "LDA.load": LDA.load,
    "LDA.load_state": LDA.load_state,
    "Corpus.load": Corpus.load,
    "Corpus.from_text_file": Corpus.from_text_file,
}
SAVERS = ["LDA.save", "LDA.save_state", "LDA.save_topic_word", "LDA.save_doc_topic", "Corpus.save"]


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter (a fault there cannot take the test run with it)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---- paths the operating system cannot take whole


@pytest.mark.parametrize("name", list(LOADERS))
def test_loaders_refuse_a_nul_byte(tmp_path, model, name):
    # Cut at the NUL the path would name this existing, valid file.
    good = tmp_path / "f"
    model.save(str(good))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        LOADERS[name](str(good) + "\0.ignored")


@pytest.mark.parametrize("name", SAVERS)
def test_savers_refuse_a_nul_byte(tmp_path, model, corpus, name):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        savers(model, corpus)[name](str(tmp_path / "f") + "\0x")
    assert os.listdir(tmp_path) == []


# ---- operating-system errors keep errno and the file name


@pytest.mark.parametrize("name", list(LOADERS))
def test_load_errors_are_the_matching_oserror(tmp_path, name):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as e:
        LOADERS[name](missing)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, missing)
    assert e.value.strerror == "No such file or directory (os error 2)"
    with pytest.raises(IsADirectoryError) as e:
        LOADERS[name](str(tmp_path))
    assert (e.value.errno, e.value.filename) == (errno.EISDIR, str(tmp_path))


@pytest.mark.parametrize("name", SAVERS)
def test_save_errors_are_the_matching_oserror(tmp_path, model, corpus, name):
    save = savers(model, corpus)[name]
    target = str(tmp_path / "no" / "f")
    with pytest.raises(FileNotFoundError) as e:
        save(target)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, target)
    with pytest.raises(IsADirectoryError) as e:
        save(str(tmp_path))
    assert e.value.filename == str(tmp_path)


# ---- what a save replaces


@pytest.mark.parametrize("name", SAVERS)
def test_save_follows_symbolic_links(tmp_path, model, corpus, name):
    save = savers(model, corpus)[name]
    (tmp_path / "d").mkdir()
    real = tmp_path / "d" / "real"
    real.write_bytes(b"old")
    os.symlink("d/real", tmp_path / "link")  # relative to the link's own directory
    os.symlink("link", tmp_path / "chain")
    save(str(tmp_path / "chain"))
    assert os.path.islink(tmp_path / "link") and os.path.islink(tmp_path / "chain")
    assert real.read_bytes() != b"old"
    # A dangling link creates its target and stays a link.
    os.symlink("d/new", tmp_path / "dangling")
    save(str(tmp_path / "dangling"))
    assert os.path.islink(tmp_path / "dangling") and (tmp_path / "d" / "new").read_bytes() == real.read_bytes()
    assert sorted(os.listdir(tmp_path / "d")) == ["new", "real"]


def test_save_writes_a_fifo_in_place_and_fails_without_a_reader(tmp_path, model):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as e:  # no reader: refused at once instead of blocking
        model.save(str(fifo))
    assert e.value.errno == errno.ENXIO
    reference = tmp_path / "ref"
    model.save(str(reference))
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        # The pipe buffer takes a small model whole.
        model.save(str(fifo))
        got = os.read(fd, 1 << 20)
    finally:
        os.close(fd)
    assert got == reference.read_bytes()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_save_writes_a_device_in_place(tmp_path, model):
    # A private null device, so that a regression replaces nothing outside the test directory.
    dev = tmp_path / "null"
    try:
        os.mknod(dev, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges")
    model.save(str(dev))
    assert stat.S_ISCHR(os.lstat(dev).st_mode)
    assert os.listdir(tmp_path) == ["null"]


def test_save_refuses_a_file_the_user_cannot_write(model):
    # A read-only file in a writable directory: the rename would succeed, the save must not.
    # Root may write anything, so the save then runs as an unprivileged user in a child.
    d = tempfile.mkdtemp()
    try:
        os.chmod(d, 0o777)
        target = os.path.join(d, "ro.bin")
        with open(target, "wb") as f:
            f.write(b"keep")
        os.chmod(target, 0o444)
        src = os.path.join(d, "m.bin")
        model.save(src)
        os.chmod(src, 0o444)
        r = run_child(f"""
            import os
            from _morvel import LDA
            m = LDA.load({src!r})
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                m.save({target!r})
            except PermissionError as e:
                print("refused", e.errno, e.filename)
        """)
        assert r.stdout.strip() == f"refused {errno.EACCES} {target}", r.stderr
        with open(target, "rb") as f:
            assert f.read() == b"keep"
        assert sorted(os.listdir(d)) == ["m.bin", "ro.bin"]
    finally:
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        os.rmdir(d)


# ---- what a load reads


@pytest.mark.parametrize("name", list(LOADERS))
def test_loaders_refuse_files_that_are_not_regular(tmp_path, name):
    # /dev/zero would be read without end and a FIFO would block: both must fail at once. The
    # child keeps a regression from exhausting this process's memory or hanging the run.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    module, _, attr = name.partition(".")
    r = run_child(f"""
        import _morvel
        load = getattr(_morvel.{module}, {attr!r})
        for path in ("/dev/zero", {str(fifo)!r}):
            try:
                load(path)
            except OSError as e:
                print(type(e).__name__, e.errno, e.strerror, e.filename)
    """, timeout=120)
    assert r.stdout.splitlines() == [f"OSError {errno.EINVAL} not a regular file /dev/zero",
                                     f"OSError {errno.EINVAL} not a regular file {fifo}"], r.stderr
