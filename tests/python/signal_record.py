"""What became of a signal that a test sends to a child process of its own,
recorded in that child, so that a failure names its cause: the handler the
child had for the signal when it started (a child started by a shell's
background job, nohup or a service has SIGINT ignored, and Python then
leaves it ignored: no KeyboardInterrupt ever comes), the moments the
sender's kill was called and returned (or a timer was due), each run of the
handler and where the main thread was then (the phase the test last set:
"loading", "removing", "after the work"...; and the innermost functions),
the moment the exception was caught, and how a sending process ended; and
the main thread's CPU time right before each kill (read by the sender: a
thread of the child reads the main thread's clock, a sending process the
count the kernel keeps for it), at each run of the handler and where the
exception was caught. The CPU time the interrupted thread spends from the
signal to the exception (cpu_latency) is what a busy machine does not
stretch: the tests bound it by CPU_LATENCY, whatever the machine's load.
Children of child_cases start with SIGINT ignored, as such a starter leaves
them, so a test that sends a signal installs the handler it means here.

In the child:

    record = SignalRecord(signal.SIGINT, "keyboard")  # installs the handler
    record.phase("loading")
    record.kill_from_process(0.3)                      # or from a thread, or a timer
                                                       # (start_sender() before: the
                                                       # process is ready at once)
    try:
        load()
        record.wait_after()                            # in the phase AFTER
    except KeyboardInterrupt:
        record.caught()
    record.finish()
    print(json.dumps({..., "signal": record.report()}))

In the parent: explain(report, stderr) says in one line what happened, for
an assertion's message; sent_in(report) is the phase the signal was sent
in; cpu_latency(report) the main thread's CPU time from the signal to the
exception. Moments are seconds since the record was made, the clock being
time.monotonic(); CPU times are the main thread's (time.thread_time()).

A timer's signal has no sender to read the clock: tests that bound the CPU
time send from a thread or a process."""

import os
import signal
import subprocess
import sys
import threading
import time

# The phase a test sets once the work it tests has ended.
AFTER = "after the work"
# The phase from finish() on, when the handler only notes its runs.
FINISHED = "finished"

# A signal's exception (or a handler's run) must come within LATENCY seconds
# of the signal, the README's "about a second" for a long run, or within
# LATENCY_SHARE of the same work's uninterrupted length measured in the same
# child, where that is longer (latency_bound): on a slower or busier machine
# the work takes longer, and so do the work to the next look, the unwinding
# and the scheduler's turns that the latency is made of. On a quiet machine
# the work the tests time takes three seconds at most, and the bound is the
# second; work that looks for no signal for most of its length is late on
# any machine.
LATENCY = 1.0
LATENCY_SHARE = 1 / 3


def latency_bound(seconds, share=LATENCY_SHARE):
    """The bound on a signal's latency in work measured to take `seconds`
    uninterrupted (with `share` of it in place of LATENCY_SHARE: for work
    whose stretch without a look, such as the conversion of its arguments,
    is a larger part of it)."""
    return max(LATENCY, share * seconds)


# The CPU time the interrupted (main) thread may spend from a signal to the
# exception its handler raises, or to the run of a handler that returns:
# the work to the call's next look (the looks of a call that runs without
# the lock come 50 ms of wall time apart, at most that much work; those of a
# call that builds its result or reads a long argument under the lock a
# millisecond of work apart), the conversion of arguments before a call's
# first look, and the call letting go of what it had made. Wall time adds the
# waits for a core that a busy machine makes; CPU time does not. A call that
# does not look for signals on the way spends the rest of its work: the calls
# the tests interrupt take several times this bound.
CPU_LATENCY = 0.25


# How long a child waits, once the work is over, from the moment its signal
# went for the handler's exception (wait_after): three times the second of
# latency_bound, so that a late exception is told from a lost one on a slow
# machine too. (One due while the work ran comes before the wait.)
WAIT = 3.0

# Run by a process of its own (a thread of the child would wait for the
# interpreter lock while a load or a deallocation keeps it): prints "ready",
# reads the moment (of time.monotonic(), which is the system's) from its
# standard input, and at that moment sends the signal argv[3] to the process
# argv[1], whose thread argv[2] is the one whose CPU time it reads right
# before (the kernel's count, /proc/PID/task/TID/schedstat, which may lag by
# a scheduler tick), and prints "sent", the moments its kill was called and
# returned and that CPU time; with argv[4], once a file matches that pattern
# after that moment (never, when none does within a minute), having printed
# "watching" first. Ends without sending when its input ends first.
PROCESS_SENDER = """
import glob, os, sys, time
pid, tid, signum = (int(word) for word in sys.argv[1:4])
print("ready", flush=True)
line = sys.stdin.readline()
if not line.strip():
    sys.exit(0)
time.sleep(max(0.0, float(line) - time.monotonic()))
if len(sys.argv) > 4:
    print("watching", flush=True)
    deadline = time.monotonic() + 60.0
    while not glob.glob(sys.argv[4]):
        if time.monotonic() > deadline:
            sys.exit(0)
        time.sleep(0.0005)
with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
    cpu = int(stat.read().split()[0]) / 1e9
called = time.monotonic()
os.kill(pid, signum)
print("sent", called, time.monotonic(), cpu, flush=True)
"""


def disposition(handler):
    """A handler as signal.getsignal gives it, by name."""
    if handler == signal.SIG_IGN:
        return "ignored"
    if handler == signal.SIG_DFL:
        return "default action"
    if handler is None:
        return "not set from Python"
    if handler is signal.default_int_handler:
        return "KeyboardInterrupt"
    return getattr(handler, "__qualname__", repr(handler))


class SignalError(Exception):
    """What a "custom" handler raises."""


def main_thread_cpu():
    """The main thread's CPU time (seconds), read from any thread."""
    return time.clock_gettime(time.pthread_getcpuclockid(threading.main_thread().ident))


class SignalRecord:
    """Installs a handler of `signum` that notes each of its runs and then
    acts as `action` says: "keyboard" raises KeyboardInterrupt (for SIGINT,
    as Python's own handler does), "default" calls Python's own handler of
    SIGINT, "custom" raises `error`, "count" returns. With `watch`, each run
    also notes what watch(frame) returns then (plain values), `frame` being
    the innermost frame the handler interrupted."""

    def __init__(self, signum=signal.SIGINT, action="keyboard", error=SignalError, watch=None):
        self.signum, self.action, self.error, self.watch = signum, action, error, watch
        self.start = time.monotonic()
        # (The clock of files' times, for moments told by a file's mtime.)
        self.wall = time.time() - self.start
        self.place = "started"
        self.phases = [(0.0, self.place)]
        self.sends = []  # [called, returned] of each kill, or [due, due] of a timer
        self.handled = []  # [moment, phase, innermost functions] of each run
        self.raised = None  # [moment, phase, class] of the exception caught
        # The main thread's CPU time at each kill (None for a timer), at each
        # run of the handler and where the exception was caught.
        self.cpu = {"sends": [], "handled": [], "raised": None}
        self.watched = []  # what watch() gave at each run
        self.sender = None  # how a sending process ended
        self._process = None
        self._told = False  # whether the sending process has its moment
        self._thread = None
        self.how = None  # "thread", "process" or "timer"
        self.inherited = disposition(signal.signal(signum, self._handle))

    def _handle(self, signum, frame):
        cpu = time.thread_time()
        names, files, up = [], [], frame
        while up is not None and len(names) < 4:
            names.append(up.f_code.co_name)
            files.append(up.f_code.co_filename)
            up = up.f_back
        self.handled.append([self.now(), self.place, names, files])
        self.cpu["handled"].append(cpu)
        if self.watch is not None:
            self.watched.append(self.watch(frame))
        if self.place == FINISHED:
            return
        if self.action == "default":
            signal.default_int_handler(signum, frame)
        if self.action == "keyboard":
            raise KeyboardInterrupt
        if self.action == "custom":
            raise self.error(f"signal {signum}")

    def now(self):
        return time.monotonic() - self.start

    def phase(self, name):
        """The main thread enters phase `name`."""
        self.place = name
        self.phases.append((self.now(), name))

    def mark(self, name):
        """Notes the moment the main thread enters phase `name`, which it
        enters itself with `record.place = name`: a statement that runs no
        look for signals, so that one that follows it (a `del`) runs in the
        phase, with no handler run between them."""
        self.phases.append((self.now(), name))

    def kill_from_thread(self, delay, when=None, to_main_thread=False):
        """Sends the signal to this process (os.kill; with `to_main_thread`,
        to the main thread, signal.pthread_kill) from a thread of its own
        `delay` seconds from the moment that thread runs, or, with `when`,
        once when() is true after that (polled every millisecond; never, when
        it is not true within a minute). (Starting a thread takes up to a
        millisecond, during which this thread waits: a delay counted from
        the call would send a short one before the caller's next statement,
        the call the signal is meant for.)"""
        self.how = "thread"
        main = threading.main_thread().ident

        def send():
            due = time.monotonic() + delay
            while (left := due - time.monotonic()) > 0:
                time.sleep(min(left, 0.001))
            if when is not None:
                deadline = time.monotonic() + 60.0
                while not when():
                    if time.monotonic() > deadline:
                        return
                    time.sleep(0.001)
            cpu = main_thread_cpu()
            called = self.now()
            if to_main_thread:
                signal.pthread_kill(main, self.signum)
            else:
                os.kill(os.getpid(), self.signum)
            self.sends.append([called, self.now()])
            self.cpu["sends"].append(cpu)

        self._thread = threading.Thread(target=send, daemon=True)
        self._thread.start()

    def start_sender(self, when_exists=None):
        """Starts the process that kill_from_process() tells when to send,
        and waits until it is ready (a process takes some tens of
        milliseconds to start); see there for `when_exists`."""
        self.how = "process"
        self._process = subprocess.Popen(
            [sys.executable, "-c", PROCESS_SENDER, str(os.getpid()),
             str(threading.main_thread().native_id), str(int(self.signum)),
             *([when_exists] if when_exists else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._process.stdout.readline()  # "ready"

    def kill_from_process(self, delay, when_exists=None):
        """Sends the signal to this process from a process of its own `delay`
        seconds from now (the process start_sender() started, or one started
        now), or, with `when_exists` (a glob pattern), once a file matches it
        after that: the process watches for it without waiting for this
        one's interpreter lock, which a load keeps."""
        if self._process is None:
            self.start_sender(when_exists)
        self._process.stdin.write(f"{time.monotonic() + delay!r}\n")
        self._process.stdin.flush()
        self._told = True

    def wait_watching(self):
        """Waits until a process sending `when_exists` watches."""
        self._process.stdout.readline()

    def timer(self, delay):
        """Sets off the signal by the interval timer `delay` seconds from
        now (SIGALRM)."""
        due = self.now() + max(delay, 1e-6)
        self.how = "timer"
        self.sends.append([due, due])
        self.cpu["sends"].append(None)
        signal.setitimer(signal.ITIMER_REAL, max(delay, 1e-6))

    def sent(self):
        """The moment the first signal went (its kill returned; a timer's
        due moment), or None."""
        self._collect()
        return self.sends[0][1] if self.sends else None

    def _sending(self):
        """Whether a sender has yet to send."""
        if self._thread is not None:
            return self._thread.is_alive()
        return self._process is not None and self._told and self._process.poll() is None

    def _collect(self):
        """Takes in the moments of a sending process that has ended."""
        if self._process is None or self._process.poll() is None or self.sender is not None:
            return
        # (Its output is small: the pipes never filled.)
        if not self._process.stdin.closed:
            self._process.stdin.close()
        out, err = self._process.stdout.read(), self._process.stderr.read()
        self._process.stdout.close()
        self._process.stderr.close()
        self.sender = {"status": self._process.returncode, "stderr": err[-1000:]}
        for line in out.splitlines():
            words = line.split()
            if words and words[0] == "sent":
                called, returned, cpu = (float(word) for word in words[1:])
                self.sends.append([called - self.start, returned - self.start])
                self.cpu["sends"].append(cpu)

    def wait_after(self, seconds=WAIT):
        """Waits, in the phase AFTER, until `seconds` after the signal went
        (a sender not done yet: after the kill, however late), or until the
        handler has run for an action that returns. Sleeps a millisecond at a
        time: the signal may reach another thread, whose handler does not cut
        a sleep of the main thread short, and the main thread runs the
        handler between two sleeps."""
        self.phase(AFTER)
        while not (self.handled and self.action == "count"):
            sent = self.sent()
            if sent is None and not self._sending():
                return  # (never sent: explain() says so)
            if sent is not None and self.now() > sent + seconds:
                return
            time.sleep(0.001)

    def caught(self, error=None):
        """Notes the exception caught now (by default the one being
        handled)."""
        cpu = time.thread_time()
        error = error if error is not None else sys.exc_info()[1]
        self.raised = [self.now(), self.place, type(error).__name__]
        self.cpu["raised"] = cpu

    def finish(self):
        """Stops the timer, waits for the sender and takes in its moments;
        from then on the handler only notes its runs (in the phase
        "finished"), until another record replaces it."""
        signal.setitimer(signal.ITIMER_REAL, 0)
        if self._thread is not None:
            self._thread.join()
        if self._process is not None:
            # (A process never told its moment ends without sending.)
            self._process.stdin.close()
            self._process.wait()
            self._collect()
        self.phase(FINISHED)

    def report(self, **moments):
        """What happened, as plain values; `moments` adds named moments of
        the test's own (time.monotonic())."""
        report = {"signal": signal.Signals(self.signum).name, "action": self.action, "sender": self.how,
                  "inherited": self.inherited, "sends": self.sends, "handled": self.handled,
                  "raised": self.raised, "phases": self.phases, "cpu": self.cpu,
                  "watched": self.watched,
                  **{name: None if moment is None else moment - self.start
                     for name, moment in moments.items()}}
        if self.sender is not None:
            report["process"] = self.sender
        return report


def sent_at(report):
    """The moment the first signal of `report` went (its kill returned, or
    its timer was due), or None when it was never sent."""
    return report["sends"][0][1] if report["sends"] else None


def sent_in(report):
    """The phase the signal of `report` was sent in, or None when it was
    never sent."""
    sent = sent_at(report)
    if sent is None:
        return None
    return [name for moment, name in report["phases"] if moment <= sent][-1]


def handler_runs(report):
    """The handler's runs ([moment, phase, functions, files]) before the
    record finished."""
    return [run for run in report["handled"] if run[1] != FINISHED]


def latency(report, since=None):
    """Seconds from the signal (or from `since`, if later) to the exception
    caught, or None."""
    sent = sent_at(report)
    if report["raised"] is None or sent is None:
        return None
    return report["raised"][0] - max(sent, since if since is not None else sent)


def cpu_latency(report):
    """The main thread's CPU time (seconds) from right before the first kill
    to the exception caught, or, for a handler that returns
    ("count"), to its first run before the record finished; None when the
    signal was never sent, its sender read no clock (a timer) or nothing
    came."""
    sent = report["cpu"]["sends"][0] if report["cpu"]["sends"] else None
    if report["action"] == "count":
        runs = [cpu for cpu, run in zip(report["cpu"]["handled"], report["handled"]) if run[1] != FINISHED]
        came = runs[0] if runs else None
    else:
        came = report["cpu"]["raised"]
    if sent is None or came is None:
        return None
    return came - sent


def check_statement_signal(report, removing=("removing", "releasing")):
    """Checks a signal sent to a test whose main thread loads a package or
    lets go of an object that removes its folder, in the phases named
    `removing` (entered by `record.place = name` right before the `del`,
    with no look for signals between the two, after mark(name); the handler
    watches the listing of the folder's directory): one sent during a load or
    a removal raises in that statement (a load's look) or right after it,
    before the test's next statement (the phase AFTER); no handler runs
    inside a removal, so one that runs in a removing phase runs once the
    removal is over and finds the folder gone. One sent after the work
    raises within CPU_LATENCY of CPU time."""
    assert report["raised"], "no exception"
    if sent_in(report) == AFTER:
        assert cpu_latency(report) < CPU_LATENCY, "late after the work"
        return
    assert report["raised"][1] != AFTER, "not raised right after the statement"
    runs = handler_runs(report)
    if runs and runs[0][1] in removing:
        assert report["watched"][0] == [], "a handler ran inside the removal"


def explain(report, stderr=""):
    """What happened to the signal, in words, for an assertion's message."""
    name, parts = report["signal"], []
    parts.append(f"{name} (inherited: {report['inherited']}; handler: {report['action']})")
    if not report["sends"]:
        parts.append(f"never sent (by a {report['sender']})")
    elif report["sender"] == "timer":
        parts.append(f"timer due at {report['sends'][0][0]:.3f} s, in phase {sent_in(report)!r}")
    else:
        called, returned = report["sends"][0]
        parts.append(f"kill by a {report['sender']} called at {called:.3f} s, returned at "
                     f"{returned:.3f} s, in phase {sent_in(report)!r}")
    if "process" in report and report["process"]["status"] != 0:
        parts.append(f"sending process ended with {report['process']['status']}: "
                     f"{report['process']['stderr'][-300:]!r}")
    if report["handled"]:
        parts.append("handler ran at " + ", ".join(
            f"{moment:.3f} s in {phase!r} ({'<'.join(names)})"
            for moment, phase, names, _ in report["handled"][:3]))
    else:
        parts.append("handler never ran")
    if report["raised"] is not None:
        moment, phase, kind = report["raised"]
        parts.append(f"{kind} caught at {moment:.3f} s in {phase!r}")
    else:
        parts.append("no exception caught")
    cpu = report.get("cpu")
    if cpu and cpu["sends"] and cpu["sends"][0] is not None:
        spent = cpu_latency(report)
        parts.append(f"main thread's CPU time {cpu['sends'][0]:.3f} s at the kill"
                     + (f", {spent * 1000:.1f} ms more at the {'handler' if report['action'] == 'count' else 'exception'}"
                        if spent is not None else ""))
    if report.get("watched"):
        parts.append(f"the handler saw {report['watched'][:3]!r}")
    parts.append("phases " + ", ".join(f"{name!r} at {moment:.3f}" for moment, name in report["phases"]))
    if stderr and ("Exception ignored" in stderr or "Traceback" in stderr):
        parts.append(f"child's stderr: {stderr[-1500:]!r}")
    return "; ".join(parts)
