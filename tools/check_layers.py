#!/usr/bin/env python3
"""Checks the files and every #include of src/ against ARCHITECTURE.md's rooms.

    tools/check_layers.py [ROOT]        (default: the tree this script is in)

The table ("| room | holds | may include |") is the one place the layering is
written; a room includes its own headers and those of the rooms its row names
("every room" for the top), always as "<room>/<file>" in quotes. Besides:
every file of src/ sits directly in a room's folder (src/<room>/<file>); a
room-internal header (*_internal.h) is included only inside its room; a
Windows-only header (*_win32.h) only by Windows files; base/wide.h only by
*_win32.cpp files and base/os_string.cpp, which defines it; and a file built on
both systems (any but *_posix.* / *_win32.*) holds no #if, #ifdef, #ifndef or
#elif: a system's code goes in its own file, picked by CMake. Each breach is
one line, file:line first; the exit code is 1 when there is any, 2 when the
table or the tree cannot be read.
"""
import os
import re
import sys

PROGRAM = "check_layers"
EVERY_ROOM = "every room"
HEADER_ROW = re.compile(r"^\|\s*room\s*\|.*\|\s*may include\s*\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# src/ is on the include path, so <room/x.h> would find a room's header too
# and slip past the quoted form's checks.
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<(([^/>]+)/[^>]*)>")
# Every conditional that opens or switches a branch; #else and #endif only
# follow one of these. The headers use #pragma once, so no guard is exempt.
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b")
# Windows text for system calls: wide.h's own rule, as its first line says.
WIDE = "base/wide.h"
WIDE_DEFINITION = "base/os_string.cpp"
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


def stem(name):
    name = name[:-len(".in")] if name.endswith(".in") else name
    return os.path.splitext(name)[0]


def is_windows_file(name):
    return stem(name).endswith("_win32")


def is_one_system_file(name):
    return stem(name).endswith(("_posix", "_win32"))


def is_guard(name, before, line, after):
    """Whether the line opens a header guard: a header's first directive is
    #ifndef NAME and the next line that is not blank #define NAME."""
    guard = re.match(r"^\s*#\s*ifndef\s+(\w+)\s*$", line)
    if guard is None or not name.endswith(".h") or any(other.lstrip().startswith("#") for other in before):
        return False
    following = next((other for other in after if other.strip()), "")
    return re.match(r"^\s*#\s*define\s+%s\s*$" % guard.group(1), following) is not None


def files_of(src):
    """Every file under src/, as its parts below src/."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            yield os.path.relpath(os.path.join(root, name), src).split(os.sep)


def include_breaches(at, room, path, target, table):
    """What is wrong with one #include "target" of src/<path>, in room."""
    name = path[-1]
    head, _, file = target.rpartition("/")
    if not head:
        return ["%s: includes \"%s\" without its room; a header is named as \"<room>/%s\"" % (at, target, file)]
    if "/" in head or head not in table:
        return ["%s: includes \"%s\", which is in no room" % (at, target)]
    found = []
    allowed = table[room]
    if head != room and allowed is not None and head not in allowed:
        others = ", ".join(sorted(allowed | {room}))
        found.append("%s: %s includes \"%s\" of %s; %s may include %s only" % (at, room, target, head, room, others))
    if file.endswith("_internal.h") and head != room:
        found.append("%s: %s includes \"%s\", internal to %s" % (at, room, target, head))
    if is_windows_file(file) and not is_windows_file(name):
        found.append("%s: includes the Windows-only \"%s\" from a file of both systems" % (at, target))
    if target == WIDE and "/".join(path) != WIDE_DEFINITION and not (is_windows_file(name) and name.endswith(".cpp")):
        found.append("%s: includes \"%s\", which only *_win32.cpp files and %s include" % (at, target, WIDE_DEFINITION))
    return found


def breaches(root):
    """Lines describing each breach of the layering, in file order."""
    table = read_table(os.path.join(root, "ARCHITECTURE.md"))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        raise TableError("%s: no such folder" % src)
    found = []
    rooms = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))} | set(table)
    for room in sorted(rooms - set(table)):
        found.append("src/%s: a room without a row in ARCHITECTURE.md's table" % room)
    for path in files_of(src):
        where = "src/" + "/".join(path)
        if len(path) == 1:
            found.append("%s: a file outside every room" % where)
            continue
        if len(path) > 2:
            found.append("%s: a file in a folder inside a room; a room's files sit in src/<room>/ itself" % where)
        room = path[0]
        if room not in table:
            continue
        if not path[-1].endswith(SOURCE_SUFFIXES):
            # A file the check does not read could hold any include or #if.
            found.append("%s: not a file of a room; a room holds %s files only" % (where, ", ".join(SOURCE_SUFFIXES)))
            continue
        one_system = is_one_system_file(path[-1])
        with open(os.path.join(src, *path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            at = "%s:%d" % (where, number)
            match = INCLUDE.match(line)
            system = SYSTEM_INCLUDE.match(line)
            if match:
                found.extend(include_breaches(at, room, path, match.group(1), table))
            elif system and system.group(2) in rooms:
                found.append("%s: includes <%s> of src/ as a system header; a room's header is included as \"%s\""
                             % (at, system.group(1), system.group(1)))
            elif not one_system and CONDITIONAL.match(line):
                if is_guard(path[-1], lines[:number - 1], line, lines[number:]):
                    found.append("%s: \"%s\" guards a header; the headers use #pragma once" % (at, line.strip()))
                else:
                    found.append("%s: \"%s\" in a file of both systems; a system's code goes in *_posix.cpp / "
                                 "*_win32.cpp" % (at, line.strip()))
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
        print("%s: %d breach(es) of the layering of ARCHITECTURE.md" % (PROGRAM, len(found)), file=sys.stderr)
        return 1
    print("%s: every file and include of src/ keeps to ARCHITECTURE.md's layering" % PROGRAM)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
