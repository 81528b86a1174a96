#!/usr/bin/env python3
"""Fails when a source file includes a header it must not reach.

Core rooms from the bottom up; a room may include its own headers and those of lower rooms only.
Rooms on one level (echo, recognition) stay apart. A backend or an engine (backends/*, engines/*)
implements the interfaces: it may include its own folder's headers, the interfaces (ports/) and the
audio types (audio/), nothing of the core's policy and nothing of another backend or engine. The
product's main (linux/), the tools and the tests assemble everything and are not checked.
"""
import pathlib
import re
import sys

LEVELS = [["audio"], ["ports"], ["wire"], ["voices"], ["echo", "recognition"], ["capture"], ["run"]]
RANK = {room: level for level, rooms in enumerate(LEVELS) for room in rooms}
IMPLEMENTERS = ("backends", "engines")
BACKEND_MAY_REACH = ("ports", "audio")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def room_of(relative):
    parts = relative.split("/")
    if parts[0] in IMPLEMENTERS and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if parts[0] in RANK else None


def fault_of(relative, room, included):
    if "/" not in included:
        return None  # beside the file, in its own folder
    target = room_of(included)
    if target == room:
        return None
    if room.startswith(IMPLEMENTERS):
        if included.split("/", 1)[0] in BACKEND_MAY_REACH:
            return None
        return f"{relative}: includes {included} (a backend or engine reaches only ports/ and audio/)"
    if target is None:
        return None
    if target.startswith(IMPLEMENTERS) or RANK[target] >= RANK[room]:
        return f"{relative}: includes {included} ({room} may not reach {target})"
    return None


def main(root):
    root = pathlib.Path(root)
    faults = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(root).as_posix()
        room = room_of(relative)
        if room is None or "/tests/" in relative:
            continue
        checked += 1
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            fault = fault_of(relative, room, included)
            if fault:
                faults.append(fault)
    if checked == 0:
        print(f"no sources under {root}", file=sys.stderr)
        return 2
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{checked} files, {len(faults)} includes out of bounds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent))
