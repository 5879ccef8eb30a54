"""Shared pieces of the loader tests: made-up group look-ups, so the rule on who may write a
loader file is tested the same way whatever groups the machine has."""

import os


def made_up_groups(monkeypatch):
    """Group look-ups made up by the test: `members` of every group and the users whose
    primary group it is (`primary_of`); `known` False makes every group unknown. By default
    every group is the user's alone."""
    import grp
    import pwd

    state = type("Groups", (), {"members": [], "primary_of": [], "known": True})()

    def getgrgid(gid):
        if not state.known:
            raise KeyError(gid)
        return grp.struct_group(("team", "x", gid, list(state.members)))

    def getpwall():
        return [
            pwd.struct_passwd((name, "x", os.getuid() + 1000 + i, os.getgid(), "", "/", "/bin/sh"))
            for i, name in enumerate(state.primary_of)
        ]

    monkeypatch.setattr(grp, "getgrgid", getgrgid)
    monkeypatch.setattr(pwd, "getpwall", getpwall)
    return state
