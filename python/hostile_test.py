"""What a careful but unlucky user, or somebody who hands over a map, can do to
Placetrace, the Python module and placefinder.cluster: a table of cases, each
with the files it must leave as they were compared by hash.

Run from CTest, which sets PYTHONPATH to the built package, PF_PLACETRACE to
the built Placetrace and PF_DATA_DIR to the sample videos.
"""

import hashlib
import os
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

import placefinder

DATA_DIR = os.environ.get("PF_DATA_DIR", os.path.join(os.path.dirname(__file__), "..", "data"))
PLACETRACE = os.environ.get("PF_PLACETRACE")
TESTDATA = os.path.join(os.path.dirname(__file__), "..", "placemap", "testdata")
TREE = os.path.abspath(os.path.join(DATA_DIR, "tree.avi"))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def listing(folder):
    return sorted(os.listdir(folder))


def placetrace(args, cwd, timeout=120):
    assert PLACETRACE, "PF_PLACETRACE is not set: run the tests through ctest"
    done = subprocess.run([PLACETRACE] + args, capture_output=True, timeout=timeout, cwd=cwd)
    return done.returncode, done.stdout, done.stderr.decode()


def cluster(args, cwd, timeout=300):
    env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(cwd / "dask"))
    done = subprocess.run([sys.executable, "-m", "placefinder.cluster"] + args,
                          capture_output=True, timeout=timeout, cwd=cwd, env=env)
    return done.returncode, done.stdout, done.stderr.decode()


@pytest.fixture
def made(tmp_path):
    """A map Placetrace made of tree.avi's first 20 frames, m.map in tmp_path."""
    status, _, err = placetrace(["--frames", "20", "--places", "m.map", TREE], tmp_path)
    assert status == 0, err
    return tmp_path / "m.map"


# --- Outputs that would destroy an input, or hang the run.

OUTPUT_CASES = {
    "a report over a map not made yet": (["--places", "nm.map", "--report", "nm.map"],
                                         "--report nm.map is --places nm.map"),
    "a sweep over a map not made yet": (["--places", "nm.map", "--truth", "truth", "--sweep",
                                         "nm.map"], "--sweep nm.map is --places nm.map"),
    "a plot over a map not made yet, another spelling": (
        ["--places", "nm.map", "--truth", "truth", "--plot", "./sub/../nm.map"],
        "is --places nm.map"),
    "a report over the map's log": (["--places", "m.map", "--report", "m.map-wal"],
                                    "--report m.map-wal is --places m.map"),
    "a report over the map's shared memory": (["--places", "m.map", "--report", "m.map-shm"],
                                              "is --places m.map"),
    "a report into a pipe nobody reads": (["--places", "m.map", "--report", "fifo"],
                                          "--report fifo"),
    "a report into a folder": (["--places", "m.map", "--report", "sub"], "--report sub"),
}


@pytest.mark.parametrize("program", ["Placetrace", "cluster"])
@pytest.mark.parametrize("case", OUTPUT_CASES)
def test_outputs_that_would_harm_an_input_or_hang_are_refused(case, program, made, tmp_path):
    args, words = OUTPUT_CASES[case]
    (tmp_path / "truth").write_text(f"{TREE}\t0\ttree\n")
    (tmp_path / "sub").mkdir()
    os.mkfifo(tmp_path / "fifo")
    before = digest(made), listing(tmp_path)
    run = placetrace if program == "Placetrace" else cluster
    status, out, err = run(args + ["--frames", "20", TREE], tmp_path, timeout=60)
    assert status == 2 and out == b"", err
    assert words in err.splitlines()[0], err
    assert (digest(made), listing(tmp_path)) == before, "a file changed or appeared"


def test_a_report_to_the_standard_streams_and_dev_null_is_written(made, tmp_path):
    for name in ("/dev/null", "/dev/stderr"):
        status, _, err = placetrace(["--places", "m.map", "--report", name, "--frames", "5", TREE],
                                    tmp_path)
        assert status == 0, err


# --- A picture in a map that decodes larger than its check allowed.

def restart_marker_hiding_a_huge_frame():
    """A JPEG whose first marker is a restart marker (no length) with two bytes
    after it: read as a length they lead into a comment holding a 160 x 120
    frame header; a decoder skips them and meets the real one, 30000 x 30000."""
    ok, encoded = cv2.imencode(".jpg", np.random.default_rng(1).integers(
        0, 255, (8, 8), dtype=np.uint8))
    jpeg = encoded.tobytes()
    at, headers = 2, []
    while jpeg[at + 1] != 0xDA:
        length = jpeg[at + 2] << 8 | jpeg[at + 3]
        headers.append(bytearray(jpeg[at:at + 2 + length]))
        at += 2 + length
    scans = jpeg[at:]

    def resized(frame, width, height):
        frame = bytearray(frame)
        frame[5:9] = bytes([height >> 8, height & 0xFF, width >> 8, width & 0xFF])
        return bytes(frame)

    sof = next(i for i, h in enumerate(headers) if h[1] == 0xC0)
    small = resized(headers[sof], 160, 120)
    headers[sof] = resized(headers[sof], 30000, 30000)
    comment = 2 + len(small)
    hiding = b"\xFF\xD0\x00\x06\xFF\xFE" + bytes([comment >> 8, comment & 0xFF]) + small
    return b"\xFF\xD8" + hiding + b"".join(bytes(h) for h in headers) + scans


def test_a_map_with_a_picture_that_hides_a_huge_frame_is_refused(made, tmp_path):
    db = sqlite3.connect(made)
    db.execute("UPDATE places SET thumbnail = ?", (restart_marker_hiding_a_huge_frame(),))
    db.commit()
    db.close()
    before = digest(made), listing(tmp_path)
    status, out, err = placetrace(["--places", "m.map", "--query", TREE], tmp_path)
    assert status == 1 and out == b"" and "picture" in err, err
    with pytest.raises(placefinder.PlaceMapError, match="picture"):
        placefinder.PlaceMap().open(str(made), read_only=True)
    assert (digest(made), listing(tmp_path)) == before


# --- A query never changes the map, needs no write permission and no lock.

def test_a_query_of_a_format_1_map_changes_no_byte(tmp_path):
    shutil.copy(os.path.join(TESTDATA, "format1.map"), tmp_path / "old.map")
    before = digest(tmp_path / "old.map"), listing(tmp_path)
    status, _, err = placetrace(["--places", "old.map", "--query", "--frames", "5", TREE],
                                tmp_path)
    assert status == 0, err
    recogniser = placefinder.Recogniser()
    recogniser.load(str(tmp_path / "old.map"))
    assert (digest(tmp_path / "old.map"), listing(tmp_path)) == before


def test_a_query_reads_at_once_while_a_run_writes_the_map(made, tmp_path):
    writer = sqlite3.connect(made, isolation_level=None, timeout=0)
    writer.execute("BEGIN IMMEDIATE")
    writer.execute("DELETE FROM places")
    try:
        started = time.monotonic()
        status, out, err = placetrace(["--places", "m.map", "--query", "--frames", "5", TREE],
                                      tmp_path)
        waited = time.monotonic() - started
        assert status == 0, err
        assert "was only searched (" in err and "(0 places)" not in err, err
        # A writer's lock makes a run wait 3 s and fail; the query waited for nothing.
        assert waited < 3, waited
    finally:
        writer.execute("ROLLBACK")
        writer.close()


def test_a_query_of_a_map_the_user_may_only_read(made):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the query as another user")
    import tempfile
    # A folder the other user can reach (pytest's own are the owner's only).
    folder = tempfile.mkdtemp(prefix="readonly-map-")
    try:
        shutil.copy(made, os.path.join(folder, "m.map"))
        shutil.copy(TREE, os.path.join(folder, "tree.avi"))
        os.chmod(os.path.join(folder, "m.map"), 0o444)
        os.chmod(os.path.join(folder, "tree.avi"), 0o444)
        os.chmod(folder, 0o555)
        before = digest(os.path.join(folder, "m.map")), listing(folder)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        done = subprocess.run(nobody + [PLACETRACE, "--places", "m.map", "--query",
                                        "--frames", "5", "tree.avi"],
                              capture_output=True, timeout=120, cwd=folder)
        assert done.returncode == 0, done.stderr.decode()
        assert (digest(os.path.join(folder, "m.map")), listing(folder)) == before
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


# --- The local cluster listens on 127.0.0.1 only.

def listening_sockets(pids):
    """(address, port) of every listening TCP socket of the processes `pids`."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    address, port = fields[1].split(":")
                    found.append((address, int(port, 16)))
    return found


def test_the_local_cluster_listens_on_loopback_only(tmp_path):
    env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask"))
    tool = subprocess.Popen([sys.executable, "-m", "placefinder.cluster", "--workers", "1",
                             TREE, TREE, TREE], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd=tmp_path,
                            start_new_session=True)
    try:
        tool.stdout.readline()
        tool.stdout.readline()  # the run is under way: every server is up
        members = [int(p) for p in os.listdir("/proc") if p.isdigit()
                   and os.getsid(int(p)) == tool.pid]
        sockets = listening_sockets(members)
        assert sockets, "found no listening socket of the run"
        loopback = {"0100007F", "0000000000000000FFFF00000100007F",
                    "00000000000000000000000001000000"}
        assert [s for s in sockets if s[0] not in loopback] == []
    finally:
        tool.stdout.read()
        tool.wait(timeout=300)


# --- Options that cannot be run are usage errors, the same for both programs.

USAGE_CASES = {
    "a tab in a video name": (["a\tb.avi"], "holds a tab or a line break"),
    "a width past any frame": (["--width", "65536", "a.avi"],
                               "--width needs a whole number from 1 to 8192"),
    "a huge minimum": (["--min-detections", "999999999999", "a.avi"],
                       "--min-detections needs a whole number from 0 to 2147483647"),
}


@pytest.mark.parametrize("program", ["Placetrace", "cluster"])
@pytest.mark.parametrize("case", USAGE_CASES)
def test_options_that_cannot_be_run(case, program, tmp_path):
    args, words = USAGE_CASES[case]
    run = placetrace if program == "Placetrace" else cluster
    status, out, err = run(args, tmp_path, timeout=60)
    assert (status, out) == (2, b"")
    assert words in err.splitlines()[0], err
    assert listing(tmp_path) == [], "a file was left"


@pytest.mark.parametrize("address", ["notanaddress", "inproc://x"])
def test_a_malformed_scheduler_is_a_usage_error(address, tmp_path):
    started = time.monotonic()
    status, out, err = cluster(["--scheduler", address, TREE], tmp_path, timeout=60)
    assert (status, out) == (2, b"")
    assert err.startswith("placefinder.cluster: --scheduler needs") and "Traceback" not in err
    assert time.monotonic() - started < 30


def test_a_map_of_other_settings_names_the_option_that_asked(made, tmp_path):
    before = digest(made)
    status, _, err = placetrace(["--places", "m.map", "--precise", TREE], tmp_path)
    assert status == 1
    assert err.splitlines() == ["Placetrace: the place map m.map was made with the threshold "
                                "0.67, not 0.63 (leave out --precise to use the map's)"]
    assert digest(made) == before


# --- The Python module.

def test_one_map_opened_twice_in_one_program_is_refused_at_once(made):
    first = placefinder.PlaceMap()
    first.open(str(made))
    try:
        started = time.monotonic()
        with pytest.raises(placefinder.PlaceMapError, match="already open in this program"):
            placefinder.PlaceMap().open(str(made))
        assert time.monotonic() - started < 1
    finally:
        first.release()


def test_thumbnail_of_an_impossible_place_says_so(made):
    places = placefinder.PlaceMap()
    places.open(str(made), read_only=True)
    assert places.thumbnail(0) is not None
    for location in (-1, 2**32):
        with pytest.raises(ValueError, match="a location index is from 0 to"):
            places.thumbnail(location)


def test_a_thread_waiting_for_a_map_holds_no_other_thread(made, tmp_path):
    # One thread opens a map that another program holds (it waits up to 3 s
    # for the lock), a second asks the same object for a picture meanwhile:
    # neither holds Python's lock while it waits.
    holder = sqlite3.connect(made, isolation_level=None, timeout=0)
    holder.execute("BEGIN IMMEDIATE")
    places = placefinder.PlaceMap()
    waits = [threading.Thread(target=lambda: pytest.raises(placefinder.PlaceMapError,
                                                            places.open, str(made))),
             threading.Thread(target=lambda: places.thumbnail(0))]
    counted = 0
    for t in waits:
        t.start()
    started = time.monotonic()
    while any(t.is_alive() for t in waits) and time.monotonic() - started < 10:
        counted += 1
        time.sleep(0.001)
    for t in waits:
        t.join()
    holder.execute("ROLLBACK")
    holder.close()
    # About one count a millisecond while the others wait 3 s.
    assert counted > 500, counted


def test_python_cannot_extend_a_map_with_strings_of_another_layout(tmp_path):
    status, _, err = placetrace(["--precise", "--frames", "10", "--places", "p.map", TREE],
                                tmp_path)
    assert status == 0, err
    before = digest(tmp_path / "p.map")
    places = placefinder.PlaceMap()
    places.open(str(tmp_path / "p.map"))
    assert places.identity == (0.63, 400, 6)
    capture = cv2.VideoCapture(TREE)
    ok, frame = capture.read()
    capture.release()
    for other in (placefinder.analyze(frame), placefinder.analyze(frame, 400, 1),
                  placefinder.analyze(frame, 320, 6)):
        with pytest.raises(placefinder.PlaceMapError, match="made with"):
            places.recognise(other.frame_string, "tree.avi", 99)
    assert len(places) == places.loaded_places
    own = places.analyze(frame)
    assert (own.frame_string.width, own.frame_string.cells) == (400, 6)
    assert places.recognise(own.frame_string, "tree.avi", 99).location is not None
    places.release()
    assert digest(tmp_path / "p.map") == before
