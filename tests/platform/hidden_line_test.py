#!/usr/bin/env python3
"""Types at the hidden-line probe through a pseudo-terminal.

    hidden_line_test.py [--check-echo] [--settle SECONDS] PROGRAM [ARGUMENT...]

PROGRAM (with its ARGUMENTs: a Windows probe runs under Wine, whose
console is then the pseudo-terminal) is started twice. First a line with a
character beyond ASCII is typed: the prompt shows, the typing does not, and
the probe reads the line whole. Then Ctrl-C is typed at the prompt: the
process ends, as it would without the prompt. --check-echo (POSIX systems)
also checks that the terminal's echo is on again after each. --settle waits
that long after the prompt before typing: Wine's console takes the terminal
over only when the program first reads, and until then the terminal itself
echoes what is typed.
"""
import os
import pty
import re
import select
import sys
import termios
import time

SECRET = "s\u00e9cret \u65e5\u672c".encode()
TIMEOUT = 60  # a first start of Wine in a fresh prefix takes a while


class Probe:
    """The program on a pseudo-terminal of its own."""

    def __init__(self, command):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(command[0], command)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def ended(self):
        if self.status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
        return self.status is not None

    def read_until(self, marker):
        """Reads until `marker` is in the output, with the terminal's
        control sequences taken out, or the process ends."""
        end = time.time() + TIMEOUT
        while time.time() < end and marker not in self.text():
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    return
                if not data:
                    return
                self.output += data
            elif self.ended():
                return

    def text(self):
        # Wine's console draws with control sequences, a space among them.
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", self.output)

    def finish(self):
        """The exit status, None when the process does not end."""
        end = time.time() + TIMEOUT
        while time.time() < end and not self.ended():
            time.sleep(0.1)
        if not self.ended():
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        return self.status


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    args = sys.argv[1:]
    check_echo = False
    settle = 0.0
    while args and args[0].startswith("--"):
        if args[0] == "--check-echo":
            check_echo = True
            args = args[1:]
        elif args[0] == "--settle":
            settle = float(args[1])
            args = args[2:]
        else:
            print("unknown option " + args[0], file=sys.stderr)
            return 2
    failures = []

    # A line typed and read.
    probe = Probe(args)
    probe.read_until(b"probe password:")
    if b"probe password:" not in probe.text():
        failures.append("no prompt: %r" % probe.output)
    time.sleep(settle)
    os.write(probe.fd, SECRET + b"\r")
    probe.read_until(b".\n")
    expected = "asked=1,line=%s." % SECRET.hex()
    if expected.encode() not in probe.text():
        failures.append("expected %r in %r" % (expected, probe.output))
    typed = probe.text().split(b"probe password:")[-1].split(b"asked=")[0]
    if b"cret" in typed or SECRET[:3] in typed:
        failures.append("the typing was echoed: %r" % typed)
    if check_echo and not echo_on(probe.fd):
        failures.append("echo is off after the line was read")
    probe.finish()
    os.close(probe.fd)

    # Ctrl-C at the prompt ends the process.
    probe = Probe(args)
    probe.read_until(b"probe password:")
    time.sleep(settle)
    os.write(probe.fd, b"\x03")
    probe.read_until(b"asked=")
    if probe.finish() is None:
        failures.append("Ctrl-C at the prompt did not end the process")
    elif b"asked=" in probe.text():
        failures.append("the process went on after Ctrl-C: %r" % probe.output)
    if check_echo and not echo_on(probe.fd):
        failures.append("echo is off after Ctrl-C")
    os.close(probe.fd)

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
