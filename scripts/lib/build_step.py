"""Runs one step of scripts/run's build (cmake's configure or build) in a session of its own and
passes its output on as it comes: to a terminal through a pseudo-terminal of its own, so that
ninja shows its progress there as on any terminal; else through pipes, standard output and error
apart. A Ctrl-C at the terminal reaches this program and the run, not the build. On a stop signal
(INT, TERM, HUP, QUIT) it stops the build with the same signal and passes nothing more on: all the
build says then is that it was interrupted ("ninja: build stopped: interrupted by user."), and
the run says it stops, in one line. It ends, with status 128 + the signal's number, once every
process of the step has let go of its output. A step that ends by itself has its output passed on
whole, and its status is this program's.

    env --block-signal=INT,TERM,HUP,QUIT /usr/bin/python3 build_step.py COMMAND [ARG...]

Started with the stop signals blocked: one that comes while Python loads waits until the handlers
are set, rather than ending it in a traceback (or, ignored, being lost while the build goes on).
"""
import errno
import fcntl
import os
import select
import signal
import struct
import sys
import termios

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
stopped = []  # the first stop signal taken
build = []  # the step's pid once started


def on_stop(sig, frame):
    if stopped:
        return
    stopped.append(sig)
    if build:
        try:
            os.killpg(build[0], sig)
        except ProcessLookupError:
            pass


def copy_size(tty, pty):
    try:
        fcntl.ioctl(pty, termios.TIOCSWINSZ, fcntl.ioctl(tty, termios.TIOCGWINSZ, struct.pack("4H", 0, 0, 0, 0)))
    except OSError:
        pass


def start(argv, outs):
    """Forks the step into a session of its own with outs[1] and outs[2] as its standard output
    and error (a pseudo-terminal's side becomes its controlling terminal); its pid."""
    pid = os.fork()
    if pid:
        return pid
    try:
        os.setsid()
        for fd in (1, 2):
            if os.isatty(outs[fd]):
                fcntl.ioctl(outs[fd], termios.TIOCSCTTY, 0)
                break
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(outs[1], 1)
        os.dup2(outs[2], 2)
        # Python ignores SIGPIPE and SIGXFSZ; the step gets every signal at its default.
        for s in STOPS + (signal.SIGWINCH, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(s, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        os.execvp(argv[0], argv)
    except OSError as e:
        os.write(2, ("build_step: %s: %s\n" % (argv[0], e.strerror)).encode())
    os._exit(127)


def main(argv):
    if not argv:
        print("build_step: give the command to run", file=sys.stderr)
        return 2
    held = STOPS + (signal.SIGWINCH,)
    signal.pthread_sigmask(signal.SIG_BLOCK, held)  # as env --block-signal has them, also when run alone
    for s in STOPS:
        signal.signal(s, on_stop)
    # The step's outputs, and where what comes on each goes: {read end: this program's fd}.
    outs, sources = {}, {}
    tty = next((fd for fd in (1, 2) if os.isatty(fd)), None)
    if tty is not None:
        try:
            master, slave = os.openpty()
        except OSError:  # none to be had: pipes, and the build shows a line for each step
            tty = None
    if tty is not None:
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # passed on byte for byte: the terminal itself makes "\n" a new line
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        copy_size(tty, master)
        signal.signal(signal.SIGWINCH, lambda s, f: copy_size(tty, master))
        sources[master] = tty
    for fd in (1, 2):
        if tty is not None and os.isatty(fd):
            outs[fd] = slave
        else:
            r, w = os.pipe()
            outs[fd] = w
            sources[r] = fd
    pending = set(STOPS) & signal.sigpending()
    if pending:  # came while Python loaded: nothing is started
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
        return 128 + (stopped or sorted(pending))[0]
    build.append(start(argv, outs))
    for w in set(outs.values()):
        os.close(w)
    # Held until the step's pid was known: a stop taken from now on reaches the step.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
    line_open = {}  # fd -> whether the last bytes passed on there left a line open
    while sources:
        ready = select.select(list(sources), [], [])[0]
        if stopped and line_open:
            end_lines(line_open)
        for r in ready:
            try:
                data = os.read(r, 65536)
            except OSError as e:
                if e.errno != errno.EIO:  # EIO: every process of the step let go of the terminal
                    raise
                data = b""
            if not data:
                os.close(r)
                del sources[r]
            elif not stopped and write(sources[r], data):
                line_open[sources[r]] = not data.endswith(b"\n")
    _, status = os.waitpid(build[0], 0)
    if stopped:
        end_lines(line_open)
        return 128 + stopped[0]
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def end_lines(line_open):
    """Ends a line the build left open (its progress on a terminal): the run's line that it stops
    comes on one of its own."""
    for fd, open_ in line_open.items():
        if open_:
            write(fd, b"\n")
    line_open.clear()


def write(fd, data):
    """Passes data on to fd; False when nobody reads there any more (the rest is then dropped)."""
    try:
        while data:
            data = data[os.write(fd, data):]
        return True
    except OSError as e:
        if e.errno in (errno.EPIPE, errno.EIO):
            return False
        raise


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
