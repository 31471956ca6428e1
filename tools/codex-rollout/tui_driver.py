"""Drives Codex's interactive terminal interface through a pseudo-terminal.

    python3 tui_driver.py CODEX [ASK...]

Starts CODEX with the first ask, answers the terminal queries a real terminal would (cursor
position, colours, device attributes), types each further ask once the previous turn is done (the
interface reports its state in an OSC 7501 sequence), and leaves with two Ctrl+C after the last.
Exits non-zero when a turn does not end within 60 seconds.
"""

import os
import pty
import select
import sys
import time

REPLIES = {
    b"\x1b[6n": b"\x1b[1;1R",
    b"\x1b[c": b"\x1b[?62;c",
    b"\x1b]10;?": b"\x1b]10;rgb:ffff/ffff/ffff\x1b\\",
    b"\x1b]11;?": b"\x1b]11;rgb:0000/0000/0000\x1b\\",
}
DONE = b"state=done"


def main():
    program, asks = sys.argv[1], sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execvp(program, [program, asks[0]])
    seen = b""
    turns = 0
    deadline = time.time() + 60
    while turns < len(asks):
        if time.time() > deadline:
            os.kill(pid, 9)
            sys.exit(f"turn {turns + 1} did not end")
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        for query, reply in REPLIES.items():
            for _ in range(data.count(query)):
                os.write(fd, reply)
        seen += data
        while DONE in seen:
            seen = seen[seen.index(DONE) + len(DONE):]
            turns += 1
            deadline = time.time() + 60
            if turns < len(asks):
                time.sleep(0.5)
                os.write(fd, asks[turns].encode())
                time.sleep(0.3)
                os.write(fd, b"\r")
    for _ in range(2):
        os.write(fd, b"\x03")
        time.sleep(0.5)
    os.kill(pid, 9)
    os.waitpid(pid, 0)


main()
