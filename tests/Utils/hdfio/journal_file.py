"""A writer's rollback journal as the tests read and change it: its header, saved ranges and pieces, in the
layout the writer keeps them (a 120-byte header at 0, the saved ranges and the pieces from 4096)."""
import os
import struct

M = (1 << 64) - 1
HEADER = struct.Struct("<8sIIQQqIIQQQQQQQQQ")
FIELDS = ("magic", "state", "flags", "dev", "ino", "birth_sec", "birth_nsec", "unused", "old_len", "min_len",
          "max_len", "n_saved", "saved_bytes", "saved_hash", "n_pieces", "pieces_hash", "header_hash")
BODY = 4096
PIECE = struct.Struct("<QIIQQ")
EMPTY, ACTIVE, ROLLING_BACK = 0, 1, 2


class Hasher:
    """The journal's hash of `n` bytes, fed a part at a time."""

    def __init__(self, n):
        self.rest = b""
        self.h = (0x9E3779B97F4A7C15 ^ (n * 0xC2B2AE3D27D4EB4F)) & M

    @staticmethod
    def mix(h, w):
        h = ((h ^ w) * 0xFF51AFD7ED558CCD) & M
        return h ^ (h >> 29)

    def update(self, part):
        data = self.rest + part
        whole = len(data) - len(data) % 8
        h = self.h
        for i in range(0, whole, 8):
            h = self.mix(h, int.from_bytes(data[i:i + 8], "little"))
        self.h, self.rest = h, data[whole:]

    def done(self):
        h = self.mix(self.h, int.from_bytes(self.rest.ljust(8, b"\0"), "little") ^ ((len(self.rest) << 56) & M))
        h = (h * 0xC4CEB9FE1A85EC53) & M
        return h ^ (h >> 31)


def jhash(data):
    """The journal's hash of `data`."""
    hasher = Hasher(len(data))
    hasher.update(data)
    return hasher.done()


def read(path):
    """The header's fields, with "saved": [(address, old bytes)] and "pieces": [(address, length, was_new)]."""
    with open(path, "rb") as f:
        raw = f.read()
    head = dict(zip(FIELDS, HEADER.unpack_from(raw)))
    saved, at = [], BODY
    for _ in range(head["n_saved"]):
        addr, length = struct.unpack_from("<QQ", raw, at)
        saved.append((addr, raw[at + 16:at + 16 + length]))
        at += 16 + length
    pieces = [PIECE.unpack_from(raw, at + i * PIECE.size)[:3] for i in range(head["n_pieces"])]
    return dict(head, saved=saved, pieces=pieces)


def past_a_writers_reach(path, size):
    """What the journal at `path` claims past what a writer leaves beside its file, now `size` bytes long, from
    its commit until a roll-back cuts the file: a length past the file's, two pieces in one sector (but where the
    old end cuts one), saved ranges less than a sector apart. [] where nothing (or no journal is active)."""
    if not os.path.exists(path) or os.path.getsize(path) < HEADER.size or read_header(path)["state"] == EMPTY:
        return []
    head = read(path)
    found = []
    if max(head["max_len"], head["old_len"]) > size:
        found.append("a length of %d bytes, the file's %d" % (max(head["max_len"], head["old_len"]), size))
    for (a, _, _), (b, _, _) in zip(head["pieces"], head["pieces"][1:]):
        if a // 512 == b // 512 and b != head["old_len"]:
            found.append("pieces at %d and %d in one sector" % (a, b))
    for (a, old), (b, _) in zip(head["saved"], head["saved"][1:]):
        if b - (a + len(old)) < 512:
            found.append("saved ranges at %d and %d less than a sector apart" % (a, b))
    return found


def read_header(path):
    """The header's fields alone: nothing of the journal's body is read."""
    with open(path, "rb") as f:
        return dict(zip(FIELDS, HEADER.unpack(f.read(HEADER.size))))


def write_header(path, **changes):
    """Rewrites the header with `changes`, its hash made again (as the writer would have written it)."""
    with open(path, "r+b") as f:
        head = dict(zip(FIELDS, HEADER.unpack(f.read(HEADER.size))))
        head.update(changes)
        values = [head[k] for k in FIELDS]
        values[-1] = jhash(HEADER.pack(*values)[:HEADER.size - 8])
        f.seek(0)
        f.write(HEADER.pack(*values))


def write_active(path, st, **changes):
    """Writes an active header over the start of the journal `path` (made, 0600, where there is none) for the data
    file `st` (its os.stat), naming no birth time: by default one of a write that saved nothing and changed no
    byte, with `changes` over its fields (its hash made again). The rest of the journal stays as it is."""
    head = dict.fromkeys(FIELDS, 0)
    head.update(magic=b"VXJOURN2", state=ACTIVE, dev=st.st_dev, ino=st.st_ino, old_len=st.st_size,
                min_len=st.st_size, max_len=st.st_size, saved_hash=jhash(b""), pieces_hash=jhash(b""))
    head.update(changes)
    values = [head[k] for k in FIELDS]
    values[-1] = jhash(HEADER.pack(*values)[:HEADER.size - 8])
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    with open(fd, "wb") as f:
        f.write(HEADER.pack(*values))


def write_pieces(path, st, n, piece, **changes):
    """An active journal at `path` (made anew, 0600) for the data file `st` that saved nothing and holds `n`
    pieces on the disk, the i-th being `piece(i)` (address, length, was_new, old hash, new hash), with `changes`
    over its header's fields. Made a few pieces at a time: the test's own memory stays small."""
    if os.path.lexists(path):
        os.remove(path)
    write_active(path, st, n_pieces=n, **changes)
    hasher = Hasher(n * PIECE.size)
    with open(path, "r+b") as f:
        f.seek(BODY)
        for start in range(0, n, 4096):
            part = b"".join(PIECE.pack(*piece(i)) for i in range(start, min(n, start + 4096)))
            hasher.update(part)
            f.write(part)
    write_header(path, pieces_hash=hasher.done())


def write_journal(path, st, saved, pieces, **changes):
    """An active journal at `path` (made anew, 0600) for the data file `st`, naming no birth time, whose body
    holds `saved` [(address, old bytes)] and `pieces` [(address, length, was_new, old hash, new hash)], with
    `changes` over its header's fields (its hashes made from the body unless given)."""
    body = b"".join(struct.pack("<QQ", addr, len(old)) + old for addr, old in saved)
    table = b"".join(PIECE.pack(*p) for p in pieces)
    if os.path.lexists(path):
        os.remove(path)
    fields = dict(n_saved=len(saved), saved_bytes=len(body), saved_hash=jhash(body), n_pieces=len(pieces),
                  pieces_hash=jhash(table))
    write_active(path, st, **dict(fields, **changes))
    with open(path, "r+b") as f:
        f.seek(BODY)
        f.write(body + table)


def as_first_layout(path):
    """Rewrites an active journal's header in the first layout ("VXJOURN1": 96 bytes, no birth time, no
    smallest length), as an older writer left it; the body stays, as it was the same."""
    head = read(path)
    v1 = struct.Struct("<8sIIQQQQQQQQQQ")
    values = [b"VXJOURN1", head["state"], head["flags"] & 1, head["dev"], head["ino"], head["old_len"],
              head["max_len"], head["n_saved"], head["saved_bytes"], head["saved_hash"], head["n_pieces"],
              head["pieces_hash"], 0]
    values[-1] = jhash(v1.pack(*values)[:v1.size - 8])
    with open(path, "r+b") as f:
        f.write(v1.pack(*values) + bytes(HEADER.size - v1.size))


def write_first_layout(path, dev, ino, old_len, max_len, saved, emptied, pieces=()):
    """An active journal in the first layout, made from nothing: `saved` [(address, old bytes)] and `pieces`
    [(address, length, was_new, old hash, new hash)]."""
    body = b"".join(struct.pack("<QQ", addr, len(old)) + old for addr, old in saved)
    table = b"".join(PIECE.pack(*p) for p in pieces)
    v1 = struct.Struct("<8sIIQQQQQQQQQQ")
    values = [b"VXJOURN1", ACTIVE, int(emptied), dev, ino, old_len, max_len, len(saved), len(body), jhash(body),
              len(pieces), jhash(table), 0]
    values[-1] = jhash(v1.pack(*values)[:v1.size - 8])
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with open(fd, "wb") as f:
        f.write(v1.pack(*values).ljust(BODY, b"\0") + body + table)
