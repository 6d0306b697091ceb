#!/usr/bin/env python3
"""Captures seed inputs for the fuzz targets from a running tvk-devcluster.

The targets that drive a whole instance can write the bytes the library sent
to each peer (TVK_FUZZ_DUMP_SENT). This script replays those requests against
the devcluster and stores the real answers, framed as the target's input:

  datapath  KNOB_IO KNOB_CMD        node answers for datapath_fuzzer
  stream    MANAGER_PORT            the bucket stream for config_connection_fuzzer
  http      HOST_PORT PATH...       HTTP responses for http_response_fuzzer

Every mode writes one file into the corpus directory named by --out. See
README.md for the whole procedure.
"""
import argparse
import os
import socket
import struct
import subprocess
import tempfile
import time


def read_all(sock, quiet=0.5, limit=65000):
    """Reads until the peer is quiet for `quiet` seconds or closes."""
    sock.settimeout(quiet)
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data[:limit]


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(request)
        return read_all(sock)


def frame(knobs, streams):
    """Knob bytes, then every stream but the last with a 16-bit length."""
    out = bytes(knobs)
    for stream in streams[:-1]:
        out += struct.pack(">H", len(stream)) + stream
    return out + streams[-1]


def dump_sent(target, seed):
    """Runs `target` on `seed` and returns {port: bytes sent}."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input")
        with open(path, "wb") as f:
            f.write(seed)
        env = dict(os.environ, TVK_FUZZ_DUMP_SENT=tmp)
        subprocess.run([target, path], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        sent = {}
        for name in os.listdir(tmp):
            if name.startswith("sent-"):
                with open(os.path.join(tmp, name), "rb") as f:
                    sent[int(name[5:])] = f.read()
        return sent


def datapath(args):
    # The target's nodes listen on these ports in its map; the devcluster's
    # single node answers for both.
    ports = [5001, 5002]
    knobs = [args.knob_io, args.knob_cmd]
    answers = {p: b"" for p in ports}
    # Answers make the library send more (replica reads moving on, commands
    # queued from callbacks), so a few rounds let the exchange settle.
    for _ in range(3):
        sent = dump_sent(args.target, frame(knobs, [answers[p] for p in ports]))
        answers = {p: exchange(args.node, sent.get(p, b"")) if sent.get(p) else b""
                   for p in ports}
    return frame(knobs, [answers[p] for p in ports])


def stream(args):
    request = ("GET /pools/default/bucketsStreaming/default HTTP/1.1\r\n"
               "Host: 127.0.0.1:%d\r\nAccept: application/json\r\n\r\n" % args.manager)
    with socket.create_connection(("127.0.0.1", args.manager)) as sock:
        sock.sendall(request.encode())
        deadline = time.time() + args.seconds
        data = b""
        sock.settimeout(0.2)
        while time.time() < deadline:
            if args.control and args.control_command and len(data) > 0:
                with socket.create_connection(("127.0.0.1", args.control)) as control:
                    control.sendall((args.control_command + "\n").encode())
                    read_all(control, 0.3)
                args.control_command = None
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
    # The data nodes' streams stay empty: the target's commands then fail
    # with the connection, which the fuzzer goes on from.
    return frame([args.knob_io, args.knob_cmd], [data, b""])


def http(args):
    host, port = args.host_port.rsplit(":", 1)
    responses = []
    for path in args.paths:
        request = ("GET %s HTTP/1.1\r\nHost: %s:%s\r\nAccept: application/json\r\n\r\n"
                   % (path, host, port))
        with socket.create_connection((host, int(port))) as sock:
            sock.sendall(request.encode())
            responses.append(read_all(sock, 1.0))
    while len(responses) < 3:
        responses.append(b"")
    return frame([args.knob_io, args.knob_cmd], responses[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="file to write")
    sub = parser.add_subparsers(dest="mode", required=True)
    d = sub.add_parser("datapath")
    d.add_argument("--target", required=True, help="the datapath_fuzzer program")
    d.add_argument("--node", type=int, required=True, help="a devcluster data port")
    d.add_argument("knob_io", type=int)
    d.add_argument("knob_cmd", type=int)
    s = sub.add_parser("stream")
    s.add_argument("--manager", type=int, required=True)
    s.add_argument("--control", type=int)
    s.add_argument("--control-command", help="sent once the first bytes arrived")
    s.add_argument("--seconds", type=float, default=2.0)
    s.add_argument("knob_io", type=int)
    s.add_argument("knob_cmd", type=int)
    h = sub.add_parser("http")
    h.add_argument("host_port")
    h.add_argument("knob_io", type=int)
    h.add_argument("knob_cmd", type=int)
    h.add_argument("paths", nargs="+")
    args = parser.parse_args()
    seed = {"datapath": datapath, "stream": stream, "http": http}[args.mode](args)
    with open(args.out, "wb") as f:
        f.write(seed)
    print("%s: %d bytes" % (args.out, len(seed)))


if __name__ == "__main__":
    main()
