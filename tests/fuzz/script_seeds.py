#!/usr/bin/env python3
"""Writes the hand-made seeds of cluster_script_fuzzer: short scripts that
each show one kind of step (the encoding is described in the target), and,
with a second directory, the scripts that show faults not mended yet, which
stay out of the corpus until they pass.

    python3 tests/fuzz/script_seeds.py tests/fuzz/corpus/cluster_script_fuzzer [FINDINGS]

With --explain FILE it prints the steps of a script instead, e.g. of a crash
file the fuzzer saved.
"""
import os
import struct
import sys

ISSUE, MAP, ANSWER, SPLIT, RAW, OVERSIZED, CLOSE, TIMERS = range(8)
# Status indices of the target's table.
OK, NMVB, ENOENT, TMPFAIL = 0, 3, 5, 6
# Map indices of the target's list.
BASE, SPARE, REORDERED, NODE_REMOVED, MOVED, FOUR, NO_REPLICAS, BROKEN = range(8)


def stream(data):
    return struct.pack(">H", len(data)) + data


def issue(kind, size=0):
    return bytes([ISSUE, kind, size])


def answer(node, status=OK, value=b"value", kib=0):
    """An answer whose value is `value` padded to `kib` KiB."""
    return bytes([ANSWER, node, status, kib]) + stream(value)


def split(node, cut, status=OK, value=b"value"):
    return bytes([SPLIT, node, status, cut, 0]) + stream(value)


def answer_all(times, status=OK, value=b"value", kib=0):
    return b"".join(answer(node, status, value, kib) for _ in range(times) for node in range(4))


def every_kind():
    return b"".join(issue(kind, 2) for kind in range(10))


def script(io_knob, limits, *steps):
    return bytes([io_knob, limits]) + b"".join(steps)


# limits: bits 0-1 the value limit (64, 512, 4096, 65536), bits 2-3 the
# re-routes allowed.
SEEDS = {
    "every-kind-answered": script(0, 0x0E, every_kind(), answer_all(8)),
    "every-kind-timed-out": script(0x19, 0x0E, every_kind(), bytes([TIMERS, 0])),
    "split-answers-1-byte-reads": script(
        0x01, 0x0E, every_kind(), *[split(n, 13) for n in range(4) for _ in range(6)],
        answer_all(6)),
    "not-my-vbucket-then-answered": script(
        0x03, 0x0E, issue(0), issue(2, 1), issue(3), answer_all(1, NMVB), answer_all(4)),
    "close-then-timers": script(
        0x08, 0x0E, every_kind(), bytes([CLOSE, 0, CLOSE, 1]), answer(2),
        bytes([TIMERS, 0]), issue(0), answer_all(3)),
    "raw-garbage": script(0, 0x0E, issue(0), bytes([RAW, 0]) + stream(b"\x81" * 40),
                          bytes([RAW, 1]) + stream(b"HTTP/1.1 200 OK\r\n\r\n"), answer_all(3)),
    "large-values-below-limit": script(
        0x05, 0x0F, issue(0), issue(2, 255), issue(1),
        *[answer(n, OK, b"L" * 20000, kib=120) for n in range(3)], answer_all(4)),
    "map-between-batches": script(
        0, 0x0E, every_kind(), answer_all(16), bytes([MAP, NODE_REMOVED]), every_kind(),
        answer_all(16), bytes([MAP, BROKEN, MAP, BASE])),
}

FINDINGS = {
    "finding-spare-joins-in-flight": script(
        0, 0x0E, issue(3), issue(2, 1), issue(0), bytes([MAP, SPARE]), answer_all(4)),
    "finding-vbuckets-move-in-flight": script(
        0, 0x0E, every_kind(), bytes([MAP, MOVED]), answer_all(8)),
    "finding-not-my-vbucket-forever": script(
        0, 0x02, issue(0), answer_all(6, NMVB)),
    "finding-oversized-header": script(
        0, 0x0C, issue(0), bytes([OVERSIZED, 0, 0x7F, 0]) + stream(b"x" * 100),
        bytes([OVERSIZED, 1, 0x7F, 0]) + stream(b"x" * 100),
        bytes([OVERSIZED, 2, 0x7F, 0]) + stream(b"x" * 100)),
    "finding-value-above-limit": script(
        0, 0x0C, issue(0), answer_all(1, OK, kib=70)),
}


def write(out, scripts):
    os.makedirs(out, exist_ok=True)
    for name, data in scripts.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


STATUSES = [0, 0, 0, 7, 7, 1, 0x86, 0x81]
STEP_NAMES = ["issue", "map", "answer", "split", "raw", "oversized", "close", "timers"]


def explain(data):
    print("io knob %#x, value limit %d, re-routes %d"
          % (data[0], [64, 512, 4096, 65536][data[1] & 3], (data[1] >> 2) & 3))
    pos = 2

    def byte():
        nonlocal pos
        pos += 1
        return data[pos - 1] if pos - 1 < len(data) else 0

    def take():
        nonlocal pos
        n = (byte() << 8) | byte()
        piece = data[pos:pos + n]
        pos += len(piece)
        return piece

    while pos < len(data):
        op, arg = byte() % 8, byte()
        name, node = STEP_NAMES[op], "node %d" % (arg % 4)
        if op == ISSUE:
            print(name, "kind", arg % 10, "value size", byte() << 4)
        elif op == MAP:
            print(name, arg % 8)
        elif op in (ANSWER, SPLIT):
            status = STATUSES[byte() % 8]
            cut = " cut %d" % byte() if op == SPLIT else ""
            kib = byte()
            print(name, node, "status %#x%s, %d bytes padded to %d KiB"
                  % (status, cut, len(take()), kib))
        elif op == RAW:
            print(name, node, take()[:40])
        elif op == OVERSIZED:
            byte(), byte()
            print(name, node, "then %d bytes" % len(take()))
        elif op == CLOSE:
            print(name, node)
        else:
            print(name)


def main():
    if sys.argv[1] == "--explain":
        with open(sys.argv[2], "rb") as f:
            explain(f.read())
        return
    write(sys.argv[1], SEEDS)
    if len(sys.argv) > 2:
        write(sys.argv[2], FINDINGS)


if __name__ == "__main__":
    main()
