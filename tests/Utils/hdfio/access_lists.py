"""POSIX access lists (ACLs) as the tests write and read them: the extended attribute the kernel keeps them in."""
import errno
import os
import pwd
import struct
import subprocess

import pytest

ACCESS_LIST = "system.posix_acl_access"
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def access_list(*entries):
    """A POSIX access list as the kernel takes it: (tag, permissions, id) entries, put in the kernel's order."""
    entries = sorted(entries, key=lambda entry: (entry[0], entry[2]))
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


def kernel_lets_write(uid, groups, *paths):
    """What access(2) says of each of `paths` for the user `uid` in `groups` (None: the groups the user database
    gives it), played by root with setpriv: [bool]."""
    if groups is None:
        ids = ["--regid=%d" % pwd.getpwuid(uid).pw_gid, "--init-groups"]
    else:
        ids = ["--regid=%d" % groups[0], "--groups=" + ",".join(map(str, groups))]
    script = 'for p in "$@"; do if test -w "$p"; then echo 1; else echo 0; fi; done'
    done = subprocess.run(["setpriv", "--reuid=%d" % uid, *ids, "--", "sh", "-c", script, "sh", *paths],
                          capture_output=True, text=True, timeout=60, check=True)
    return [line == "1" for line in done.stdout.split()]
