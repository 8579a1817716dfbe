#!/usr/bin/python3
"""Holds COUNT TCP connections from SOURCE to 127.0.0.1:PORT that send nothing, opening a new
one for each the far end closes, until ended by a signal. Writes "held N" once N are open and
have stayed open for a tenth of a second, so that a test knows the crowd is in place."""
import select
import socket
import sys
import time

port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
reported = False


def open_one():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    held.append(s)


while True:
    while len(held) < count:
        try:
            open_one()
        except OSError:
            time.sleep(0.05)
            break
    readable, _, _ = select.select(held, [], [], 0.1)
    for s in readable:
        # Nothing is sent, so a readable connection is one the far end closed.
        held.remove(s)
        s.close()
    if not readable and len(held) == count and not reported:
        print("held", count, flush=True)
        reported = True
