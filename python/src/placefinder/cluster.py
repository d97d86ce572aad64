"""placefinder.cluster: Placetrace's run over a Dask cluster.

    python3 -m placefinder.cluster [--scheduler ADDRESS] [--workers N] [--chunk FRAMES]
                                   [Placetrace's options] VIDEO...

Takes every option of Placetrace but --threads and gives what Placetrace
gives for the same videos, map and options, byte for byte: the lines, the
summary lines, the map (pictures included), the sweep's table, the plot, the
report and the recall lines. The run itself is the library's (placefinder.Run,
the one Placetrace runs); this tool only schedules. The analysis of the
frames (decoding, detection, identifier strings, the pictures a map or the
report keeps: nearly all the work) runs on the cluster's workers in chunks of
consecutive frames (chunks.py), with the map's width and grid; the
recognition, which must see the frames in order against one map, runs here,
consuming the chunks in order as they arrive. So where a chunk begins never
changes what --follow or --consistent decide: they look back on frames that
were recognised here, in order, whatever chunk analyzed them. At most a
window of chunks (three per worker thread, at least four) is asked for ahead
of the one being consumed.

With --query the map never changes, so the workers also search it: each
loads the map once, read-only, and searches its chunk's frames (the first or
best stored place and the ranking --top or recall@N needs); what --follow and
--consistent decide from frame to frame is still decided here, in order,
from those results.

A chunk after the first of its video is reached by seeking, which is checked
at each boundary: the chunk before it decodes the chunk's first frames in
order (its tail) and they must be the frames (pixels and positions) the
chunk found by seeking (its head). When they differ, the video's remaining
chunks are dropped and its frames from that boundary on are read in order
as one task. A video whose frame count is not known is one task from the
start; the last chunk of a video reads on to its end (or to --frames), so
that a count that is too low loses no frame.

Without --scheduler a local cluster of N worker processes (one thread each;
default: the cores this process may use) is started on 127.0.0.1 only, with
no dashboard, and closed at the end; with it, the run joins the scheduler at
ADDRESS, whose workers must be able to import placefinder and read the videos
under the names given. Joining a scheduler means trusting it and every client
of it: the cluster moves pickled code (README: "On a cluster"). A worker that
dies has its chunks recomputed by Dask. A scheduler that cannot be reached or
a cluster that fails during the run stops it with one line and status 1, the
map left as it was (removed again when the run created it).
"""

import argparse
import collections
import logging
import math
import os
import signal
import sys
import time
import uuid

import placefinder
from placefinder import chunks

PROGRAM = "placefinder.cluster"

USAGE = (
    "usage: python3 -m placefinder.cluster [--scheduler ADDRESS] [--workers N] [--chunk FRAMES]\n"
    "                  [--places FILE] [--query [--top K]] [--threshold T] [--frames N]\n"
    "                  [--best] [--min-detections N] [--width W] [--cells N] [--follow S]\n"
    "                  [--consistent K] [--precise]\n"
    "                  [--truth FILE [--sweep FILE] [--plot FILE.png]] [--report FILE.html]\n"
    "                  VIDEO...\n"
)

# Placetrace's options with a value, and its flags, as this tool passes them
# on to the run (placefinder.RunOptions checks them).
RUN_OPTIONS = {
    "--places": ("FILE", "load the places from FILE first (created when missing) and save them "
                         "back to it at the end"),
    "--threshold": ("T", "the similarity a stored string needs to be recognised, in [0, 1]; "
                         "default 0.67, or the threshold FILE was made with"),
    "--frames": ("N", "read at most N frames of each video"),
    "--truth": ("FILE", "count the recognitions against FILE (lines video<TAB>frame<TAB>place) "
                        "and end with the evaluation line"),
    "--sweep": ("FILE", "also evaluate the thresholds 0.30 .. 0.99 and write their table to "
                        "FILE"),
    "--plot": ("FILE.png", "draw the sweep's precision-recall curve into FILE, a PNG image"),
    "--report": ("FILE.html", "write a page that shows the run to FILE, an HTML file"),
    "--min-detections": ("N", "a frame with fewer than N detections shows no place"),
    "--width": ("W", "resize every frame to W pixels wide before detection (a map keeps its "
                     "width)"),
    "--cells": ("N", "count each frame's boxes in every cell of an N x N grid, 1 to 6 (a map "
                     "keeps its grid)"),
    "--follow": ("S", "a frame right after one that went into a place is that place when its "
                      "similarity to it is at least S"),
    "--consistent": ("K", "accept a match only when the same place was the candidate of this "
                          "frame and the K-1 frames before it"),
    "--top": ("K", "with --query, add the column top: the K most similar places"),
}
RUN_FLAGS = {
    "--best": "recognise the most similar stored place at or over the threshold, not the first",
    "--precise": "the settings the revisit benchmark finds best for recall at 100%% precision",
    "--query": "only search the map of --places: it is never changed and not saved",
}


class UsageError(Exception):
    pass


class ClusterError(Exception):
    """The cluster cannot be reached or failed; the run stops without saving."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _whole(text, low, high, what):
    try:
        value = int(text, 10)
    except ValueError:
        value = None
    if value is None or not low <= value <= high or text.strip() != text:
        raise UsageError(what)
    return value


def parse_options(argv):
    """(options, help text or None); options.run is the run's placefinder.RunOptions."""
    parser = _Parser(prog=PROGRAM, usage=USAGE[len("usage: "):], add_help=False,
                     description=__doc__.split("\n\n")[2])
    parser.add_argument("-h", "--help", action="store_true", help="print this help and exit")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="join the Dask scheduler at ADDRESS (e.g. tls://host:8786) instead "
                             "of starting a local cluster; the scheduler and its clients are "
                             "trusted with code")
    parser.add_argument("--workers", metavar="N",
                        help="worker processes of the local cluster (default: the cores this "
                             "process may use)")
    parser.add_argument("--chunk", metavar="FRAMES",
                        help="frames a task analyzes (default 100)")
    for name, (metavar, text) in RUN_OPTIONS.items():
        parser.add_argument(name, metavar=metavar, help=text)
    for name, text in RUN_FLAGS.items():
        parser.add_argument(name, action="store_true", help=text)
    parser.add_argument("videos", nargs="*", metavar="VIDEO",
                        help="the videos, read one after the other")
    options = parser.parse_args(argv)
    if options.help:
        return options, parser.format_help()
    if options.version:
        return options, f"{PROGRAM} {placefinder.__version__}\n"
    if options.workers is not None:
        if options.scheduler is not None:
            raise UsageError("--workers is for the local cluster; the scheduler's workers are "
                             "started with it")
        options.workers = _whole(options.workers, 1, 256,
                                 "--workers needs a whole number from 1 to 256")
    else:
        options.workers = max(1, len(os.sched_getaffinity(0)))
    options.chunk = 100 if options.chunk is None else _whole(
        options.chunk, 1, 1 << 30, "--chunk needs a positive whole number")
    if options.scheduler is not None:
        if not options.scheduler or "://" not in options.scheduler and ":" not in options.scheduler:
            raise UsageError("--scheduler needs an address such as tcp://host:8786")
        if options.scheduler.startswith("inproc://"):
            raise UsageError("--scheduler needs the address of a scheduler in another process "
                             "(tcp:// or tls://), not " + options.scheduler)
    given = []
    for name in RUN_OPTIONS:
        value = getattr(options, name[2:].replace("-", "_"))
        if value is not None:
            given.append((name, value))
    for name in RUN_FLAGS:
        if getattr(options, name[2:]):
            given.append((name, ""))
    try:
        options.run = placefinder.RunOptions(given, options.videos, program=PROGRAM,
                                             command_line=" ".join(argv))
    except placefinder.UsageError as error:
        raise UsageError(str(error))
    options.frames = options.run.frames
    options.given = given
    return options, None


def say(text):
    say_line(f"{PROGRAM}: {text}")


def say_line(line):
    """A message line of this program's or of the run's."""
    sys.stdout.flush()
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


class Task:
    """One submitted chunk: frames [start, stop) of a video."""

    __slots__ = ("video", "start", "stop", "future", "seek")

    def __init__(self, video, start, stop, future, seek=True):
        self.video = video
        self.start = start
        self.stop = stop
        self.future = future
        self.seek = seek and start > 0  # reached by seeking, so checked at its boundary


class Video:
    """A video of the run and the chunks still to be submitted for it."""

    def __init__(self, index, name, probe):
        self.index = index
        self.name = name
        self.probe = probe  # future of chunks.probe()
        self.opened = None
        self.reported = 0.0
        self.plan = None  # (start, stop) of each chunk, made once the probe is in
        self.next = 0     # the next chunk of the plan to submit


class Run:
    """Drives the library's run (`run`, a placefinder.Run) with frames the cluster analyzes."""

    def __init__(self, client, options, run, out):
        self.client = client
        self.options = options
        self.run_ = run
        self.width, self.cells = run.layout
        self.pictures = run.wants_pictures
        # A map that is only searched is searched on the workers too, each
        # opening it once by its full name.
        given = [(name, os.path.abspath(value) if name in ("--places", "--truth") else value)
                 for name, value in options.given]
        self.search = (given, run.map_size) if options.run.query else None
        self.out = out
        self.token = uuid.uuid4().hex[:8]
        self.sequence = 0
        threads = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values())
        self.window = max(4, 3 * threads)
        self.pending = collections.deque()
        self.videos = [
            Video(i, name, self.submit(chunks.probe, name, key=f"probe-{i}", priority=1))
            for i, name in enumerate(options.videos)
        ]
        self.submitting = 0  # the video whose chunks are being submitted
        self.progress = sys.stderr.isatty()

    def submit(self, function, *args, key, priority=None):
        # Earlier chunks first; keys name the run so that runs sharing a
        # scheduler never share results.
        self.sequence += 1
        return self.client.submit(function, *args, key=f"{key}-{self.token}", pure=False,
                                  priority=-self.sequence if priority is None else priority)

    def result(self, future):
        """The future's result, failing when the cluster cannot give it."""
        idle_since = None
        limit = _connect_timeout()
        while True:
            try:
                return future.result(timeout=2)
            except TimeoutError:
                if future.done():
                    continue
            except Exception as error:
                if self.client.status != "running" or type(error).__name__ == "CancelledError":
                    raise ClusterError("lost the scheduler: the cluster ended the run's tasks "
                                       f"({type(error).__name__})")
                raise ClusterError(
                    f"a task failed on the cluster: {type(error).__name__}: {error}")
            if self.client.status != "running":
                raise ClusterError("lost the connection to the scheduler")
            if self.client.scheduler_info()["workers"]:
                idle_since = None
            elif idle_since is None:
                idle_since = time.monotonic()
            elif time.monotonic() - idle_since > limit:
                raise ClusterError(f"no worker has been left on the scheduler for {limit:g} s")

    def make_plan(self, video):
        video.opened, video.reported = self.result(video.probe)
        video.probe = None
        video.plan = []
        if not video.opened:
            return
        limit = self.options.frames
        reported = video.reported
        count = int(reported) if 1 <= reported < 1e12 else 0
        if count == 0:
            video.plan = [(0, limit)]  # no count to split by: read in order
            return
        end = count if limit is None else min(count, limit)
        size = self.options.chunk
        starts = list(range(0, end, size))
        video.plan = [(s, s + size) for s in starts[:-1]] + [(starts[-1], limit)]

    def tail_of(self, video, index):
        if index + 1 >= len(video.plan):
            return 0
        start, stop = video.plan[index + 1]
        return chunks.BOUNDARY if stop is None else min(chunks.BOUNDARY, stop - start)

    def refill(self):
        while len(self.pending) < self.window and self.submitting < len(self.videos):
            video = self.videos[self.submitting]
            if video.plan is None:
                if self.pending and not video.probe.done():
                    return  # not worth waiting for while chunks are under way
                self.make_plan(video)
            if video.next >= len(video.plan):
                self.submitting += 1
                continue
            start, stop = video.plan[video.next]
            tail = self.tail_of(video, video.next)
            future = self.submit(chunks.analyze_chunk, video.name, start, stop, tail, True,
                                 self.width, self.cells, self.pictures, self.search,
                                 key=f"chunk-{video.index}-{start}")
            self.pending.append(Task(video, start, stop, future))
            video.next += 1

    def drop_rest(self, video):
        """Drops the chunks of `video` still to come."""
        if video.plan is not None:
            video.next = len(video.plan)
        while self.pending and self.pending[0].video is video:
            self.pending.popleft().future.cancel()

    def trace(self, video):
        """Consumes the chunks of `video`, printing its lines; the run is told how it ended."""
        self.trace_chunks(video)
        self.drop_rest(video)  # whatever ended the video, its chunks are not wanted

    def trace_chunks(self, video):
        if video.plan is None:
            self.make_plan(video)
        name = video.name
        if not video.opened:
            self.run_.video_not_opened(name)
            return
        total = int(video.reported) if 1 <= video.reported < 1e12 else 0
        limit = self.options.frames
        if limit is not None and (total == 0 or limit < total):
            total = limit
        begun = False
        start_time = time.monotonic()
        expected = None  # the tail of the chunk before: what the next must begin with
        take = self.run_.take
        take_searched = self.run_.take_searched
        while True:
            self.refill()
            if not self.pending or self.pending[0].video is not video:
                break
            task = self.pending.popleft()
            chunk = self.result(task.future)
            task.future.release()
            if not chunk.opened and task.start == 0:
                self.run_.video_not_opened(name)
                return
            if not begun:
                self.run_.begin_video(name, video.reported, time.monotonic() - start_time)
                begun = True
            if task.seek and (not chunk.opened or expected is not None and chunk.head != expected):
                # Seeking did not give the frames reading in order gives.
                self.drop_rest(video)
                say(f"{name} cannot be read exactly from frame {task.start} on by seeking; "
                    "its frames from there on are read in order as one task")
                future = self.submit(chunks.analyze_chunk, name, task.start, self.options.frames,
                                     0, False, self.width, self.cells, self.pictures, self.search,
                                     key=f"in-order-{video.index}-{task.start}")
                self.pending.appendleft(Task(video, task.start, self.options.frames, future,
                                             seek=False))
                continue
            if self.search is None:
                lines = [take(analyzed, position, picture)
                         for position, analyzed, picture in chunk.frames]
            else:
                lines = [take_searched(analyzed, position, picture, searched)
                         for position, analyzed, picture, searched in chunk.frames]
            self.write(lines)
            if self.progress:
                frame = self.run_.video_frames
                seconds = time.monotonic() - start_time
                sys.stderr.write(f"\r{name}: frame {frame} of {total}, "
                                 f"{frame / seconds if seconds > 0 else 0.0:.1f} frames per second ")
                sys.stderr.flush()
            if self.run_.stopped:
                break
            if chunk.error is not None:
                self.clear_progress()
                self.out.flush()
                self.run_.end_video(chunk.error[1])
                return
            if chunk.ended or not chunk.opened:
                self.drop_rest(video)
                break
            expected = chunk.tail
        self.clear_progress()
        self.out.flush()
        if not begun:
            self.run_.begin_video(name, video.reported, time.monotonic() - start_time)
        self.run_.end_video()

    def write(self, lines):
        if lines and lines[-1] == "":  # the run stopped at a frame it refused
            lines = [line for line in lines if line]
        if lines:
            self.out.write("".join(lines).encode("utf-8", "surrogateescape"))

    def clear_progress(self):
        if self.progress:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def run(self):
        """Traces every video; returns the exit status (the map is saved by finish())."""
        self.out.write(self.run_.header().encode())
        for video in self.videos:
            self.trace(video)
            self.out.flush()
            if self.run_.stopped:
                for task in self.pending:
                    task.future.cancel()
                self.pending.clear()
                break
        self.out.flush()
        return self.run_.finish()


def _connect_timeout():
    import dask
    from dask.utils import parse_timedelta

    return parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="s")


class Cluster:
    """The client of the scheduler at `address`, or of a local cluster."""

    def __init__(self, address, workers):
        self.address = address
        self.workers = workers
        self.local = None
        self.client = None

    def __enter__(self):
        from distributed import Client, Nanny, Scheduler, SpecCluster

        timeout = _connect_timeout()
        try:
            if self.address is None:
                # Everything on 127.0.0.1 only, HTTP servers included, and no
                # dashboard: a local cluster runs code for whoever reaches it.
                local = dict(host="127.0.0.1", dashboard=False, dashboard_address="127.0.0.1:0")
                scheduler = {"cls": Scheduler, "options": dict(local, port=0)}
                worker = {"cls": Nanny, "options": dict(local, nthreads=1,
                                                        silence_logs=logging.ERROR)}
                self.local = SpecCluster(scheduler=scheduler,
                                         workers={i: worker for i in range(self.workers)},
                                         silence_logs=logging.ERROR)
                self.client = Client(self.local, set_as_default=False)
            else:
                self.client = Client(self.address, timeout=timeout, set_as_default=False)
        except Exception as error:
            self.__exit__(None, None, None)
            where = "a local cluster" if self.address is None else f"the scheduler {self.address}"
            raise ClusterError(f"cannot reach {where}: {error}")
        try:
            self.client.wait_for_workers(1, timeout=timeout)
        except Exception:
            self.__exit__(None, None, None)
            raise ClusterError(f"the scheduler {self.address} has no worker (waited {timeout:g} s)")
        return self.client

    def __exit__(self, *exc):
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.local is not None:
            self.local.close()
            self.local = None
        return False


class Terminated(BaseException):
    """SIGTERM, raised so that the cluster is closed on the way out."""


def _terminate(signum, frame):
    raise Terminated()


def main(argv=None):
    try:
        options, help_text = parse_options(sys.argv[1:] if argv is None else argv)
    except UsageError as error:
        sys.stderr.write(f"{PROGRAM}: {error}\n{USAGE}(--help lists every option)\n")
        return 2
    if help_text is not None:
        sys.stdout.write(help_text)
        return 0
    # Dask logs to standard error; only this program's own lines belong there.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    chunks.quiet()
    signal.signal(signal.SIGTERM, _terminate)

    # The truth and the map are opened (the map locked and read) before
    # anything else, so that a run that cannot be done costs nothing and
    # leaves the map as it was.
    try:
        run = placefinder.Run(options.run, say_line)
    except placefinder.UsageError as error:
        say(str(error))
        return 2
    except placefinder.RunError as error:
        say(str(error))
        return 1

    try:
        with Cluster(options.scheduler, options.workers) as client:
            return Run(client, options, run, sys.stdout.buffer).run()
    except ClusterError as error:
        sys.stdout.flush()
        say(str(error))
        run.abandon()
        return 1
    except KeyboardInterrupt:
        run.abandon()
        return 128 + signal.SIGINT
    except Terminated:
        run.abandon()
        return 128 + signal.SIGTERM
    except BrokenPipeError:
        run.abandon()
        return 1


if __name__ == "__main__":
    sys.exit(main())
