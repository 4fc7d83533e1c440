"""POSIX access lists (ACLs) as the tests write and read them: the extended attribute the kernel keeps them in."""
import errno
import os
import struct

import pytest

ACCESS_LIST = "system.posix_acl_access"
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def access_list(*entries):
    """A POSIX access list as the kernel takes it: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def entries_of(path):
    """The access list of `path` as {(tag, id): permissions}, or None where it has none."""
    try:
        text = os.getxattr(path, ACCESS_LIST)
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.EOPNOTSUPP):
            return None
        raise
    return {(tag, who): perm for tag, perm, who in struct.iter_unpack("<HHI", text[4:])}


def set_access_list(path, text):
    try:
        os.setxattr(path, ACCESS_LIST, text)
    except OSError as e:
        if e.errno != errno.EOPNOTSUPP:
            raise
        pytest.skip("this file system keeps no access lists")


# User 12345 (a colleague) may read and write, the owning group only read: the mode's group bits are the list's
# mask (rw), the most a named entry gets, not what the group gets.
COLLEAGUE_WRITES = access_list((USER_OBJ, 6, NO_ID), (USER, 6, 12345), (GROUP_OBJ, 4, NO_ID), (MASK, 6, NO_ID),
                               (OTHER, 4, NO_ID))
