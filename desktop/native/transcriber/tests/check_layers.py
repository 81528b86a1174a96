#!/usr/bin/env python3
"""Fails when a source file of the transcriber core includes a header from a room above its own.

Rooms from the bottom up; a room may include its own headers and those of lower rooms only. Rooms
on one level (echo, recognition) stay apart. The backends (platform/linux, platform/fake) sit
above the interfaces they implement and are not checked here.
"""
import pathlib
import re
import sys

LEVELS = [["audio"], ["platform"], ["wire"], ["echo", "recognition"], ["capture"], ["run"]]
RANK = {room: level for level, rooms in enumerate(LEVELS) for room in rooms}
BACKENDS = ("platform/linux/", "platform/fake/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def room_of(relative):
    if relative.startswith(BACKENDS):
        return "backend"
    head = relative.split("/", 1)[0]
    return head if head in RANK else None


def main(root):
    root = pathlib.Path(root)
    faults = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(root).as_posix()
        room = room_of(relative)
        if room is None or room == "backend":
            continue
        checked += 1
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if "/" not in included:
                continue  # beside the file, in its own room
            target = room_of(included)
            if target is None or target == room:
                continue
            if target == "backend" or RANK[target] >= RANK[room]:
                faults.append(f"{relative}: includes {included} ({room} may not reach {target})")
    if checked == 0:
        print(f"no sources under {root}", file=sys.stderr)
        return 2
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{checked} files, {len(faults)} upward includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent))
