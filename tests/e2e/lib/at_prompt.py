#!/usr/bin/env python3
"""Runs a command on a terminal and types an answer once a prompt shows.

    at_prompt.py PROMPT ANSWER COMMAND [ARG...]

Prints what the command wrote to the terminal and exits with its status. Typing
only once the prompt shows is what a person does; a program that sets up its
terminal on start may otherwise read the answer in the wrong mode.
"""
import os
import pty
import select
import sys
import time

TIME_LIMIT = 60


def main():
    prompt, answer, command = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen, answered = b"", False
    deadline = time.monotonic() + TIME_LIMIT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal closes when the command ends
            break
        if not data:
            break
        seen += data
        if not answered and prompt in seen:
            os.write(fd, answer)
            answered = True
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(seen)
    sys.exit(os.waitstatus_to_exitcode(status))


main()
