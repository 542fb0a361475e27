#!/usr/bin/env python3
# Watches the loopback interface of a network namespace for the sample's
# system-link datagrams (magic "VXSL") and counts them per destination, as
# the other loopback instances would receive them. A raw socket sees each
# datagram without binding its port, which the instance under test holds.
#
#   loopback_capture.py <port> <seconds>
# Prints "capture: ready", then, after the seconds or a SIGTERM, one
# "capture: A.B.C.D N" line per destination.
import signal
import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.settimeout(0.2)
print("capture: ready", flush=True)
counts = {}
end = time.time() + seconds


def stop(signum, frame):
    global end
    end = 0


signal.signal(signal.SIGTERM, stop)
while time.time() < end:
    try:
        packet = raw.recv(65535)
    except socket.timeout:
        continue
    header = (packet[0] & 15) * 4
    destination = socket.inet_ntoa(packet[16:20])
    if int.from_bytes(packet[header + 2:header + 4], "big") == port and packet[header + 8:header + 12] == b"VXSL":
        counts[destination] = counts.get(destination, 0) + 1
for destination in sorted(counts):
    print(f"capture: {destination} {counts[destination]}", flush=True)
