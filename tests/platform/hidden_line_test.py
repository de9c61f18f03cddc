#!/usr/bin/env python3
"""Types at the hidden-line probe through a pseudo-terminal.

    hidden_line_test.py [--check-echo] [--erase-keys] [--settle SECONDS] PROGRAM [ARGUMENT...]

PROGRAM (with its ARGUMENTs: a Windows probe runs under Wine, whose
console is then the pseudo-terminal) is started twice. First a line with a
character beyond ASCII is typed: the prompt shows, the typing does not, and
the probe reads the line whole. Lines at the probe's limit of 64 bytes
are read whole, and lines past it are refused, not cut. Then Ctrl-C is
typed at the prompt: the process ends, as it would without the prompt.
--check-echo (POSIX systems) also checks that the terminal's echo is on
again after each; --erase-keys (POSIX systems) that the terminal's erase
and kill keys correct the line. --settle waits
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
        self.read_until_match(re.escape(marker))

    def read_until_match(self, pattern):
        """Reads until the output, with the terminal's control sequences
        taken out, matches `pattern`, or the process ends."""
        end = time.time() + TIMEOUT
        while time.time() < end and not re.search(pattern, self.text()):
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
    erase_keys = False
    settle = 0.0
    while args and args[0].startswith("--"):
        if args[0] == "--check-echo":
            check_echo = True
            args = args[1:]
        elif args[0] == "--erase-keys":
            erase_keys = True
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

    # Lines typed, and what the probe makes of them.
    cases = [
        ("64 bytes", b"x" * 64, "asked=1,line=%s." % ("78" * 64)),
        ("62 bytes and a character of 2", b"x" * 62 + "\u00e9".encode(),
         "asked=1,line=%s." % ("78" * 62 + "c3a9")),
        ("65 bytes", b"x" * 65, "asked=too-long,line=."),
        ("63 bytes and a character of 2", b"x" * 63 + "\u00e9".encode(), "asked=too-long,line=."),
        # Past what the kernel's line buffer holds.
        ("5000 bytes", b"x" * 5000, "asked=too-long,line=."),
    ]
    if erase_keys:
        cases += [
            ("erased", b"ab\x7fc", "asked=1,line=%s." % b"ac".hex()),
            ("a character of 2 erased", "a\u00e9\x7fb".encode(), "asked=1,line=%s." % b"ab".hex()),
            ("killed", b"ab\x15cd", "asked=1,line=%s." % b"cd".hex()),
            ("past the limit, then erased to it", b"x" * 66 + b"\x7f\x7f", "asked=too-long,line=."),
            # The terminal's other line keys (the pty's defaults): a word
            # erased, a key taken literally, the line reprinted, and the
            # end-of-input key in the middle of a line.
            ("a word erased", b"ab cd  \x17ef", "asked=1,line=%s." % b"ab ef".hex()),
            ("a key taken literally", b"a\x16\x17b\x16\x7f", "asked=1,line=%s." % b"a\x17b\x7f".hex()),
            ("the line reprinted", b"ab\x12c", "asked=1,line=%s." % b"abc".hex()),
            ("end of input inside the line", b"ab\x04c", "asked=1,line=%s." % b"abc".hex()),
        ]
    # One probe reads them all, one line after another.
    probe = Probe(args + [str(len(cases))])
    for number, (name, typed, expected) in enumerate(cases):
        probe.read_until(b"probe password:")
        if number == 0:
            time.sleep(settle)
        for at in range(0, len(typed), 512):
            os.write(probe.fd, typed[at:at + 512])
        os.write(probe.fd, b"\r")
        probe.read_until_match(rb"asked=[^.]*\.")
        # A console wraps a long answer at its width.
        if expected.encode() not in re.sub(rb"[\r\n]", b"", probe.text()):
            failures.append("%s: expected %r in %r" % (name, expected, probe.output[-300:]))
            break
        # The next prompt is looked for after this answer.
        answer = re.search(rb"asked=[^.]*\.", probe.text())
        probe.output = probe.text()[answer.end():] if answer else b""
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
