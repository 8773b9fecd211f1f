"""Model items and the two model file formats the engine reads: npz archives and the binary ".bin" format.

An item is (name, element type code, shape, bytes). Element type codes: int8 257, int32 260,
uint32 516, float32 1028, float64 1032, ridgemul8 16641.
"""

import struct
import zlib

import numpy as np

INT8 = 257
INT32 = 260
UINT32 = 516
FLOAT32 = 1028
FLOAT64 = 1032
RIDGEMUL8 = 16641

CONFIG_ITEM = "special:model.yml"


class Item:
    def __init__(self, name, type_code, shape, data):
        self.name = name
        self.type = type_code
        self.shape = tuple(int(d) for d in shape)
        self.data = bytes(data)

    def __repr__(self):
        return "Item(%r, %d, %r, %d bytes)" % (self.name, self.type, self.shape, len(self.data))


def float_item(name, array):
    a = np.ascontiguousarray(array, dtype="<f4")
    return Item(name, FLOAT32, a.shape, a.tobytes())


def text_item(name, text):
    """A text as an int8 item of shape [length + 1]: its bytes and a terminating zero byte."""
    b = text.encode("utf-8") + b"\0"
    return Item(name, INT8, (len(b),), b)


# --- npz ---------------------------------------------------------------------------------------

_NPZ_KINDS = {INT8: ("i", 1), INT32: ("i", 4), UINT32: ("u", 4), FLOAT32: ("f", 4), FLOAT64: ("f", 8)}


def npy_header(kind, word_size, shape):
    dims = ", ".join(str(d) for d in shape)
    if len(shape) == 1:
        dims += ","
    text = "{'descr': '<%s%d', 'fortran_order': False, 'shape': (%s), }" % (kind, word_size, dims)
    pad = 16 - ((10 + len(text)) % 16)
    text = text + " " * (pad - 1) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("ascii")


def npz_bytes(items):
    """The archive image: stored members, no extras, one central directory, the end record."""
    out = bytearray()
    directory = bytearray()
    for it in items:
        if it.type not in _NPZ_KINDS:
            raise ValueError("item %s: type %d cannot be stored in npz" % (it.name, it.type))
        kind, size = _NPZ_KINDS[it.type]
        if not it.shape:
            raise ValueError("item %s has no dimensions" % it.name)
        header = npy_header(kind, size, it.shape)
        count = int(np.prod(it.shape))
        if len(it.data) != count * size:
            raise ValueError("item %s: %d bytes for shape %r" % (it.name, len(it.data), it.shape))
        member = header + it.data
        name = (it.name + ".npy").encode("utf-8")
        crc = zlib.crc32(member) & 0xFFFFFFFF
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(member), len(member), len(name), 0)
        offset = len(out)
        out += local + name + member
        directory += struct.pack("<IH", 0x02014B50, 20) + local[4:30] + struct.pack("<HHHII", 0, 0, 0, 0, offset)
        directory += name
    dir_offset = len(out)
    out += directory
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(directory), dir_offset, 0)
    return bytes(out)


def read_npz(data):
    """Members of an npz image written as above, as (name, kind, word size, shape, bytes), in stored order."""
    pos = 0
    members = []
    while True:
        if pos + 30 > len(data):
            raise ValueError("npz: cut short at %d" % pos)
        if data[pos + 2 : pos + 4] != b"\x03\x04":
            return members
        name_len, extra_len = struct.unpack_from("<HH", data, pos + 26)
        size = struct.unpack_from("<I", data, pos + 18)[0]
        name = data[pos + 30 : pos + 30 + name_len].decode("utf-8")[:-4]
        start = pos + 30 + name_len + extra_len
        header_len = struct.unpack_from("<H", data, start + 8)[0]
        header = data[start + 10 : start + 10 + header_len].decode("ascii")
        descr = header.split("'descr': '")[1].split("'")[0]
        shape_text = header.split("(")[1].split(")")[0]
        shape = tuple(int(s) for s in shape_text.split(",") if s.strip())
        body = data[start + 10 + header_len : start + size]
        members.append((name, descr[1], int(descr[2:]), shape, body))
        pos = start + size


# --- binary format ---------------------------------------------------------------------------


def bin_bytes(items):
    """Version 1 image: header, names, shapes, padding to a 256-byte boundary, then every item's data."""
    head = bytearray(struct.pack("<QQ", 1, len(items)))
    for it in items:
        head += struct.pack("<QQQQ", len(it.name.encode("utf-8")) + 1, it.type, len(it.shape), len(it.data))
    for it in items:
        head += it.name.encode("utf-8") + b"\0"
    for it in items:
        head += struct.pack("<%di" % len(it.shape), *it.shape)
    pad = 256 - ((len(head) + 8) % 256)
    head += struct.pack("<Q", pad) + b"\0" * pad
    return bytes(head) + b"".join(it.data for it in items)


def read_bin(data):
    """Items of a binary image, checked against the image size; ridgemul8 data is returned as stored."""

    def need(end, what):
        if end > len(data):
            raise ValueError("binary model: %s ends at %d, past the image end %d" % (what, end, len(data)))

    need(16, "header")
    version, count = struct.unpack_from("<QQ", data, 0)
    if version != 1:
        raise ValueError("binary model: version %d" % version)
    need(16 + 32 * count, "item headers")
    headers = [struct.unpack_from("<QQQQ", data, 16 + 32 * i) for i in range(count)]
    pos = 16 + 32 * count
    names = []
    for name_len, _, _, _ in headers:
        need(pos + name_len, "names")
        names.append(data[pos : pos + name_len - 1].decode("utf-8"))
        pos += name_len
    shapes = []
    for _, _, shape_len, _ in headers:
        need(pos + 4 * shape_len, "shapes")
        shapes.append(struct.unpack_from("<%di" % shape_len, data, pos))
        pos += 4 * shape_len
    need(pos + 8, "padding length")
    pad = struct.unpack_from("<Q", data, pos)[0]
    pos += 8 + pad
    if pos % 256:
        raise ValueError("binary model: data block at %d is not 256-aligned" % pos)
    items = []
    for (_, type_code, _, length), name, shape in zip(headers, names, shapes):
        need(pos + length, "data of " + name)
        items.append(Item(name, type_code, shape, data[pos : pos + length]))
        pos += length
    return items
