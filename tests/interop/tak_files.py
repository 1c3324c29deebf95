"""Byte builders of TAK metadata for the interoperability scripts and the
fuzz seeds: metadata blocks closed by their CRC-24 (the OpenPGP CRC-24:
polynomial 0x864CFB, initial value 0xB704CE, no reflection, no final xor).
"""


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
