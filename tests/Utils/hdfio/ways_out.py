"""The ways out that hdfio names beside a journal it does not apply, as a user reads them: each a command line to
copy, run by the reader ("run: …"), by a named user ("ask <login>, <role>, to run: …") or by root ("ask an
administrator to run as root: …"), each ending in "then open the file once"."""
import re

WAY = re.compile(r"(run|ask (\S+), [^,;]+, to run|ask an administrator to run as root): (.+?), then open the file once")


def ways_in(message):
    """[(who, command)]: who is None for the reader, a login, or "root"."""
    found = []
    for m in WAY.finditer(message):
        kind, login, command = m.groups()
        who = None if kind == "run" else "root" if kind.startswith("ask an administrator") else login
        found.append((who, command))
    return found
