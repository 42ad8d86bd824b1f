#!/usr/bin/env python3
"""A pinentry stand-in speaking Assuan on standard input and output, for the
PIN prompt's tests. Started with no arguments, as the helper starts
pinentry; steered by the environment:

    FAKE_PINENTRY_ANSWERS  a file of answers, one a line, each GETPIN (of any
                           run) taking the first and removing it:
                             pin TEXT      D line with TEXT (percent-escaped), OK
                             cancel        ERR 83886179 Operation cancelled <Pinentry>
                             error         ERR 83886081 General error <Pinentry>
                             die           exits without a word
                             hang          answers nothing more, until killed
                           the first line "greet hang" or "greet die" instead
                           acts at the greeting.
    FAKE_PINENTRY_LOG      a file each received line is added to, raw, after
                           a line "pid N" per run.
"""

import os
import sys
import time


def take_answer():
    path = os.environ.get("FAKE_PINENTRY_ANSWERS")
    if not path:
        return "cancel"
    with open(path) as f:
        lines = f.read().splitlines()
    if not lines:
        return "cancel"
    with open(path + ".tmp", "w") as f:
        f.write("".join(line + "\n" for line in lines[1:]))
    os.replace(path + ".tmp", path)
    return lines[0]


def peek_answer():
    path = os.environ.get("FAKE_PINENTRY_ANSWERS")
    if not path or not os.path.exists(path):
        return ""
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[0] if lines else ""


def hang():
    while True:
        time.sleep(3600)


def escape(text):
    out = []
    for b in text.encode():
        out.append(f"%{b:02X}" if b in (0x25, 0x0A, 0x0D) else chr(b))
    return "".join(out)


def main():
    log_path = os.environ.get("FAKE_PINENTRY_LOG")
    log = open(log_path, "ab", buffering=0) if log_path else None
    if log:
        log.write(f"pid {os.getpid()}\n".encode())
    out = sys.stdout.buffer

    def say(line):
        out.write(line.encode() + b"\n")
        out.flush()

    first = peek_answer()
    if first in ("greet hang", "greet die"):
        take_answer()
        if first == "greet die":
            return
        hang()
    say("OK Pleased to meet you")
    for raw in sys.stdin.buffer:
        if log:
            log.write(raw if raw.endswith(b"\n") else raw + b"\n")
        line = raw.rstrip(b"\n").decode(errors="replace")
        command = line.split(" ", 1)[0]
        if command == "GETPIN":
            answer = take_answer()
            if answer.startswith("pin "):
                say("D " + escape(answer[4:]))
                say("OK")
            elif answer == "cancel":
                say("ERR 83886179 Operation cancelled <Pinentry>")
            elif answer == "error":
                say("ERR 83886081 General error <Pinentry>")
            elif answer == "die":
                return
            else:
                hang()
        elif command == "BYE":
            say("OK closing connection")
            return
        elif command in ("SETTITLE", "SETDESC", "SETPROMPT", "SETOK", "SETCANCEL", "SETERROR", "SETTIMEOUT",
                         "OPTION"):
            say("OK")
        else:
            say("ERR 536871187 Unknown IPC command <User defined source 1>")


if __name__ == "__main__":
    main()
