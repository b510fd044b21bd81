#!/usr/bin/env python3
"""Checks every #include of src/ against the rooms' table in ARCHITECTURE.md.

    tools/check_layers.py [ROOT]        (default: the tree this script is in)

The table ("| room | holds | may include |") is the one place the layering is
written; a room includes its own headers and those of the rooms its row names
("every room" for the top). Besides, a room-internal header (*_internal.h) is
included only inside its room, and a Windows-only header (*_win32.h) only by
Windows files. Each breach is one line, file:line first; the exit code is 1
when there is any, 2 when the table or the tree cannot be read.
"""
import os
import re
import sys

PROGRAM = "check_layers"
EVERY_ROOM = "every room"
HEADER_ROW = re.compile(r"^\|\s*room\s*\|.*\|\s*may include\s*\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".h.in")


class TableError(Exception):
    pass


def read_table(architecture):
    """{room: set of rooms it may include, or None for every room}, in the table's order."""
    with open(architecture, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if HEADER_ROW.match(line)), None)
    if start is None:
        raise TableError("%s: no table with the columns room and may include" % architecture)
    table = {}
    for number, line in enumerate(lines[start + 2:], start + 3):
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        room = re.fullmatch(r"`([a-z0-9_]+)`", cells[0])
        if room is None:
            raise TableError("%s:%d: a row's first cell is not a room name in backticks" % (architecture, number))
        allowed = cells[-1]
        if allowed == EVERY_ROOM:
            table[room.group(1)] = None
        else:
            table[room.group(1)] = set(re.findall(r"`([a-z0-9_]+)`", allowed))
    if not table:
        raise TableError("%s: the rooms' table has no rows" % architecture)
    for room, allowed in table.items():
        for other in sorted(allowed or ()):
            if other not in table:
                raise TableError("%s: room %s may include %s, which has no row" % (architecture, room, other))
    return table


def sources(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def is_windows_file(name):
    stem = name[:-len(".in")] if name.endswith(".in") else name
    return os.path.splitext(stem)[0].endswith("_win32")


def breaches(root):
    """Lines describing each include that breaks the layering, in file order."""
    table = read_table(os.path.join(root, "ARCHITECTURE.md"))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        raise TableError("%s: no such folder" % src)
    found = []
    for room in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, room)) and room not in table:
            found.append("src/%s: a room without a row in ARCHITECTURE.md's table" % room)
    for path in sources(src):
        where = os.path.relpath(path, root).replace(os.sep, "/")
        parts = os.path.relpath(path, src).split(os.sep)
        if len(parts) != 2 or parts[0] not in table:
            if len(parts) == 1:
                found.append("%s: a file outside every room" % where)
            continue
        room, name = parts
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                head, _, file = target.rpartition("/")
                # A bare name is a header of the including file's own folder.
                target_room = head or room
                at = "%s:%d" % (where, number)
                if "/" in head or target_room not in table:
                    found.append("%s: includes \"%s\", which is in no room" % (at, target))
                    continue
                allowed = table[room]
                if target_room != room and allowed is not None and target_room not in allowed:
                    others = ", ".join(sorted(allowed | {room}))
                    found.append("%s: %s includes \"%s\" of %s; %s may include %s only"
                                 % (at, room, target, target_room, room, others))
                if file.endswith("_internal.h") and target_room != room:
                    found.append("%s: %s includes \"%s\", internal to %s" % (at, room, target, target_room))
                if is_windows_file(file) and not is_windows_file(name):
                    found.append("%s: includes the Windows-only \"%s\" from a file of both systems" % (at, target))
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        found = breaches(root)
    except (OSError, TableError) as error:
        print("%s: %s" % (PROGRAM, error), file=sys.stderr)
        return 2
    for line in found:
        print(line)
    if found:
        print("%s: %d include(s) against the layering of ARCHITECTURE.md" % (PROGRAM, len(found)), file=sys.stderr)
        return 1
    print("%s: every include of src/ keeps to ARCHITECTURE.md's table" % PROGRAM)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
