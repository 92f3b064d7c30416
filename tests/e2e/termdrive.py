#!/usr/bin/env python3
"""Runs ostrel on a pseudo-terminal with its text-terminal back end on and
no X display, as a user at a text console would: the guest's text screen is
read from what the program writes to the terminal (a small terminal model
of the cursor moves it uses), and a line typed on the terminal must reach
the guest's keyboard while it runs.

Usage: termdrive.py RUNDIR SERIAL LIMIT OSTREL ARGS...
Prints PASS or FAIL lines; exit status 0 on PASS.
"""
import os
import pty
import re
import select
import signal
import sys
import time

rundir, serial, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
command = sys.argv[4:]
TYPED = "hello, World!"


class Screen:
    """The 80 x 25 text screen the program draws with ESC [ r ; c H moves."""

    def __init__(self):
        self.rows = [[" "] * 80 for _ in range(26)]
        self.r = self.c = 0
        self.pending = b""

    def feed(self, data):
        data = self.pending + data
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                m = re.match(rb"\x1b\[(\??)([0-9;]*)([A-Za-z])", data[i:])
                if m is None:
                    if len(data) - i < 16:
                        break  # the rest of the sequence comes with the next read
                    i += 1
                    continue
                private, args, final = m.group(1), m.group(2), m.group(3)
                if final == b"H" and not private:
                    parts = [int(p) if p else 1 for p in args.split(b";")] if args else [1, 1]
                    self.r = max(parts[0] - 1, 0)
                    self.c = max((parts[1] if len(parts) > 1 else 1) - 1, 0)
                elif final == b"J":
                    self.rows = [[" "] * 80 for _ in range(26)]
                i += m.end()
                continue
            if 0x20 <= b < 0x7F and self.r < len(self.rows) and self.c < 80:
                self.rows[self.r][self.c] = chr(b)
            if b >= 0x20:
                self.c += 1
            i += 1
        self.pending = data[i:]

    def text(self):
        return ["".join(row).rstrip() for row in self.rows]


def serial_lines():
    """The serial log's whole lines: the last one may still be on its way."""
    try:
        with open(serial, "rb") as f:
            return f.read().decode("latin-1").replace("\r", "").split("\n")[:-1]
    except FileNotFoundError:
        return []


def main():
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(rundir)
        os.execvp(command[0], command)
    screen = Screen()
    log = open(os.path.join(rundir, "terminal.out"), "wb")
    state = "boot"
    start = time.time()
    verdict = None
    typed_at = None
    while verdict is None:
        if time.time() - start > limit:
            verdict = "FAIL: no %s within %ds" % ("READY" if state == "boot" else "typed line", limit)
            break
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                verdict = "FAIL: ostrel ended (%s)" % state
                break
            log.write(data)
            log.flush()
            screen.feed(data)
        lines = serial_lines()
        if state == "boot" and any(l.startswith("E2E kbd READY") for l in lines):
            # Typed as a user types: one character at a time, then Return.
            for ch in TYPED:
                os.write(fd, ch.encode())
                time.sleep(0.02)
            os.write(fd, b"\r")
            state = "typed"
            typed_at = time.time()
        elif state == "typed":
            got = [l for l in lines if l.startswith("E2E kbd line <")]
            if got:
                if got[0] != "E2E kbd line <%s>" % TYPED:
                    verdict = "FAIL: the guest read %r" % got[0]
                else:
                    state = "shown"
                    typed_at = time.time()
        elif state == "shown":
            # The guest's terminal echoed the line on its text screen.
            if any(TYPED in row for row in screen.text()):
                verdict = "PASS"
            elif time.time() - typed_at > 10:
                verdict = "FAIL: the typed line is not on the mirrored screen"
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 20
    while time.time() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        try:
            if select.select([fd], [], [], 0.1)[0]:
                os.read(fd, 4096)
        except OSError:
            pass
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    log.close()
    if verdict != "PASS":
        print(verdict)
        print("screen:\n" + "\n".join(r for r in screen.text() if r))
        print("serial tail:\n" + "\n".join(serial_lines()[-15:]))
        return 1
    print("PASS: the guest's text screen showed on the terminal and the typed line reached the guest")
    return 0


sys.exit(main())
