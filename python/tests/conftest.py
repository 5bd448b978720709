"""What the module's tests share: the vessand binary, the library's own
answers (libvessand called through ctypes, beside the module), and snapshot
files written byte by byte in the snapshot format (store/format.h).

ctest sets PYTHONPATH to the module's build directory, VESSAND_BIN to the
vessand binary and VESSAND_LIBRARY to libvessand.so.
"""

import ctypes
import os
import struct
import subprocess
import zlib

import pytest

# --- snapshot files, byte by byte ---------------------------------------------

MAGIC = b"OPCSJV02"
HEADER_SIZE = 72
RECORD_SIZE = 44


def header(count, record_start, tenant=b"default", magic=MAGIC, version=2,
           blob_start=HEADER_SIZE):
    return struct.pack("<8sIIQQQ32s", magic, version, 0, count, blob_start, record_start, tenant)


def record(sku, blob_offset, blob_length):
    return struct.pack("<32sQI", sku, blob_offset, blob_length)


def snapshot_bytes(items, tenant=b"default"):
    """A snapshot of items, (sku, json) byte pairs: blobs in the given order,
    records sorted by SKU, as vessand's writer lays them out."""
    blobs = b""
    records = []
    for sku, text in items:
        records.append((sku, HEADER_SIZE + len(blobs), len(text)))
        blobs += text
    records.sort(key=lambda r: r[0])
    return (header(len(records), HEADER_SIZE + len(blobs), tenant) + blobs
            + b"".join(record(*r) for r in records))


FRAME_MAGIC = b"OPCSDF01"
TRAILER_MAGIC = b"OPCSDT01"


def base_bytes(items, delta_seq, tenant=b"default"):
    """A snapshot of items as the base of a delta: the trailer after its
    records names delta_seq, the last delta frame it holds."""
    return snapshot_bytes(items, tenant) + struct.pack("<8sQ", TRAILER_MAGIC, delta_seq)


def delta_frame(seq, changes, tenant=b"default"):
    """Delta frame seq: an image of changes, (sku, json) byte pairs, where an
    empty json is the SKU's deletion; the CRC covers seq, the image's length
    and the image."""
    image = snapshot_bytes(changes, tenant)
    numbers = struct.pack("<QQ", seq, len(image))
    return FRAME_MAGIC + numbers + struct.pack("<II", zlib.crc32(numbers + image), 0) + image


def publish(path, data):
    """Puts data at path the way vessand does: a new file renamed over it."""
    tmp = f"{path}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


# --- the library's own answers --------------------------------------------------

OK, NOTFOUND, ERANGE = 0, 1, -5


class LibError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Lib:
    """The calls of libvessand the tests compare the module against."""

    def __init__(self, path):
        c = ctypes.CDLL(path)
        vp, sz, cp = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p
        c.vessand_errmsg.restype = cp
        c.vessand_snapshot_open.argtypes = [cp, ctypes.POINTER(vp)]
        c.vessand_snapshot_close.argtypes = [vp]
        c.vessand_snapshot_tenant.argtypes = [vp]
        c.vessand_snapshot_tenant.restype = cp
        c.vessand_snapshot_count.argtypes = [vp]
        c.vessand_snapshot_count.restype = ctypes.c_uint64
        c.vessand_snapshot_get.argtypes = [vp, cp, sz, ctypes.POINTER(vp), ctypes.POINTER(sz)]
        c.vessand_snapshot_next.argtypes = [vp, ctypes.POINTER(ctypes.c_uint64),
                                            ctypes.POINTER(vp), ctypes.POINTER(sz),
                                            ctypes.POINTER(vp), ctypes.POINTER(sz)]
        c.vessand_follower_open.argtypes = [cp, ctypes.c_uint32, ctypes.POINTER(vp)]
        c.vessand_follower_close.argtypes = [vp]
        c.vessand_follower_copy.argtypes = [vp, cp, sz, cp, sz, ctypes.POINTER(sz)]
        self.c = c

    def _check(self, status):
        if status < 0:
            raise LibError(status, self.c.vessand_errmsg().decode("utf-8", "backslashreplace"))
        return status

    def open(self, path):
        h = ctypes.c_void_p()
        self._check(self.c.vessand_snapshot_open(os.fsencode(path), ctypes.byref(h)))
        return h

    def close(self, h):
        self.c.vessand_snapshot_close(h)

    def get(self, h, sku):
        json, n = ctypes.c_void_p(), ctypes.c_size_t()
        st = self._check(self.c.vessand_snapshot_get(h, sku, len(sku), ctypes.byref(json),
                                                     ctypes.byref(n)))
        return None if st == NOTFOUND else ctypes.string_at(json, n.value)

    def items(self, h):
        cur = ctypes.c_uint64(0)
        sku, sn, json, jn = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_void_p(), ctypes.c_size_t()
        out = []
        while self._check(self.c.vessand_snapshot_next(h, ctypes.byref(cur), ctypes.byref(sku),
                                                       ctypes.byref(sn), ctypes.byref(json),
                                                       ctypes.byref(jn))) == OK:
            out.append((ctypes.string_at(sku, sn.value), ctypes.string_at(json, jn.value)))
        return out

    def tenant(self, h):
        return self.c.vessand_snapshot_tenant(h)

    def count(self, h):
        return self.c.vessand_snapshot_count(h)

    def open_error(self, path):
        """The message opening path fails with."""
        with pytest.raises(LibError) as e:
            self.close(self.open(path))
        return e.value.message

    def follower_open(self, path, grace_ms=0):
        h = ctypes.c_void_p()
        self._check(self.c.vessand_follower_open(os.fsencode(path), grace_ms, ctypes.byref(h)))
        return h

    def follower_copy(self, h, sku):
        buf = ctypes.create_string_buffer(1 << 16)
        n = ctypes.c_size_t()
        st = self._check(self.c.vessand_follower_copy(h, sku, len(sku), buf, len(buf),
                                                      ctypes.byref(n)))
        return None if st == NOTFOUND else buf.raw[:n.value]


def _env(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through ctest, or set it "
                    "(VESSAND_BIN: the vessand binary, VESSAND_LIBRARY: libvessand.so)")
    return value


@pytest.fixture(scope="session")
def lib():
    return Lib(_env("VESSAND_LIBRARY"))


@pytest.fixture(scope="session")
def synthetic(tmp_path_factory):
    """A snapshot of 1000 synthetic items written by the vessand binary."""
    out = tmp_path_factory.mktemp("synthetic")
    subprocess.run([_env("VESSAND_BIN"), "-schemas", "/nonexistent", "-n", "1000", "-sample", "0",
                    "-out-dir", str(out)], check=True, stdout=subprocess.DEVNULL)
    return out / "default.bin"
