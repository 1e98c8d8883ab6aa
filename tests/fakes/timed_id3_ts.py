#!/usr/bin/env python3
"""Writes an MPEG-TS that holds only a timed ID3 metadata stream.

Usage: timed_id3_ts.py OUTPUT [SECONDS]

One ID3 tag a second, as a broadcast's timed metadata comes. ffmpeg cannot
make such a stream itself, but copies it from this file into what it
publishes, so a test stream carries the data stream a live broadcast has.
"""
import struct
import sys

PMT_PID = 0x1000
ID3_PID = 0x0100


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def section(table_id, extension, body):
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF]) + struct.pack(">H", extension) + b"\xc1\x00\x00"
    data = head + body
    return data + struct.pack(">I", crc32_mpeg(data))


def packet(pid, counter, payload, start):
    header = bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF])
    if len(payload) >= 184:
        return header + bytes([0x10 | counter]) + payload[:184]
    # Adaptation-field stuffing, so nothing after the payload counts as data.
    stuffing = 183 - len(payload)
    field = bytes([stuffing]) + (b"\x00" + b"\xff" * (stuffing - 1) if stuffing else b"")
    return header + bytes([0x30 | counter]) + field + payload


def pts_bytes(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE), (pts >> 7) & 0xFF,
                  0x01 | ((pts << 1) & 0xFE)])


def id3_tag(text):
    frame_body = b"\x03" + text.encode()
    frame = b"TIT2" + struct.pack(">I", len(frame_body)) + b"\x00\x00" + frame_body
    size = len(frame)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x04\x00\x00" + syncsafe + frame


def main():
    output = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    pat = b"\x00" + section(0x00, 1, struct.pack(">HH", 1, 0xE000 | PMT_PID))
    metadata_descriptor = bytes([0x26, 13]) + b"\xff\xff" + b"ID3 " + b"\xff" + b"ID3 " + b"\x00\x0f"
    stream = bytes([0x15]) + struct.pack(">HH", 0xE000 | ID3_PID, 0xF000 | len(metadata_descriptor))
    pmt = b"\x00" + section(0x02, 1, struct.pack(">HH", 0xE000 | ID3_PID, 0xF000) + stream + metadata_descriptor)
    counters = {0: 0, PMT_PID: 0, ID3_PID: 0}
    with open(output, "wb") as handle:
        for second in range(seconds):
            for pid, payload in ((0, pat), (PMT_PID, pmt)):
                handle.write(packet(pid, counters[pid], payload, True))
                counters[pid] = (counters[pid] + 1) % 16
            tag = id3_tag(f"second {second}")
            pes = b"\x00\x00\x01\xbd" + struct.pack(">H", 8 + len(tag)) + b"\x84\x80\x05"
            pes += pts_bytes(90000 + second * 90000) + tag
            handle.write(packet(ID3_PID, counters[ID3_PID], pes, True))
            counters[ID3_PID] = (counters[ID3_PID] + 1) % 16


if __name__ == "__main__":
    main()
