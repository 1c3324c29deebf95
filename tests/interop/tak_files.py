"""Byte builders of TAK metadata and APEv2 tags for the interoperability
scripts, the fuzz seeds and the scripted-run fixtures: metadata blocks closed
by their CRC-24 (the OpenPGP CRC-24: polynomial 0x864CFB, initial value
0xB704CE, no reflection, no final xor), and APEv2 items and tags.
"""

import struct


def crc24(data):
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x864CFB
    return crc & 0xFFFFFF


def tak_block(kind, data):
    """A metadata block: kind byte, 24-bit little-endian size, content and its CRC-24."""
    data = data + crc24(data).to_bytes(3, "little")
    return bytes([kind]) + len(data).to_bytes(3, "little") + data


def ape_items(items):
    """Item bytes of (key, value, flags) triples."""
    return b"".join(struct.pack("<II", len(value), flags) + key + b"\0" + value for key, value, flags in items)


def ape_tag(items, footer_flags=0x80000000, count=None):
    """An APEv2 tag of (key, value, flags) triples; with footer flag bit 31 it
    has a header too."""
    body = ape_items(items)
    size = len(body) + 32
    count = len(items) if count is None else count

    def footer(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, count, flags) + b"\0" * 8

    header = footer(footer_flags | 0x20000000) if footer_flags & 0x80000000 else b""
    return header + body + footer(footer_flags)
