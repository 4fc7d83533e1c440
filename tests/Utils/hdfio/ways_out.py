"""The ways out that hdfio names beside a journal it does not apply, as a user reads them. Each says who runs a
command line to copy, if any, and who then opens the file once (that open rolls it back):

    run: CMD, then open the file once                                   the reader runs, the reader opens
    ask LOGIN, ROLE, to run: CMD, then to open the file once themselves LOGIN runs, LOGIN opens
    ask LOGIN, ROLE, to open the file once                              LOGIN opens (no command)
    ask LOGIN, ROLE, to run: CMD, then open the file once yourself      LOGIN runs, the reader opens
    ask an administrator to run as root: CMD, then to open the file once as root    root runs, root opens
    ask an administrator to run as root: CMD, then open the file once yourself      root runs, the reader opens

joined by "; or ". ROLE says why LOGIN ("the journal's owner", "the file's owner", "the folder's owner"); CMD may
hold quoted paths and "&&". A way that asks someone to run CMD and then says "open the file once" alone (as
earlier versions put it) leaves who opens unsaid: ways_in takes it to be whoever ran it, and unsaid_openers names
it."""
import re

# Who runs CMD: the reader ("run"), a login, or root; then the command and who opens.
WAY = re.compile(
    r"(?:(?P<mine>run)"
    r"|ask an administrator to run as (?P<root>root)"
    r"|ask (?P<login>[^\s,;]+), [^,;]+, to (?:(?P<asked>run)|(?=open the file once)))"
    r"(?:: (?P<command>.+?), then (?P<to>to )?)?"
    r"open the file once(?: (?P<who_opens>yourself|themselves|as root))?"
    r"\b")


def ways_in(message):
    """[(runner, command, opener)] of each way `message` names, in its order: runner and opener None for the
    reader, a login (or a number, where the reader's databases have no name for the id), or "root"; command None
    where the way is an open alone."""
    found = []
    for m in WAY.finditer(message):
        runner = None if m["mine"] else m["root"] or m["login"]
        command = m["command"]
        if m["login"] and not m["asked"]:  # "ask LOGIN, ROLE, to open the file once"
            opener = m["login"]
        elif m["who_opens"] == "yourself" or runner is None:
            opener = None
        else:  # "themselves", "as root", or run and open by whoever ran it
            opener = runner
        found.append((runner, command, opener))
    return found


def unsaid_openers(message):
    """[(runner, command)] of each way `message` names that asks another to run a command and leaves unsaid who
    opens the file then (the asked, or the reader)."""
    return [(m["root"] or m["login"], m["command"]) for m in WAY.finditer(message)
            if (m["root"] or m["asked"]) and not m["who_opens"]]
