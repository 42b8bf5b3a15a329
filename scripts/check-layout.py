#!/usr/bin/python3
"""Checks that the includes between the source folders run one way: from a floor down.

Every #include "folder/..." of the tree names the folder of the header. A file may include a
header of its own unit or of a unit on a lower floor, never one on its own floor or above.
Tests, benchmarks, fuzz targets, the simulators and tools sit on top and may include anything.

Usage: check-layout.py [SOURCE_DIR]   (default: the folder above this script)
Exit status 1 lists every include against the direction (and any folder missing from FLOORS).
"""
import os
import re
import sys

# Bottom first. A unit is a top-level folder, or for drivers/ and opcua/ a subfolder of them
# (the files directly in drivers/ are the driver interface). "drivers/*" is every driver folder
# not named above it. Units on one floor may not include each other.
FLOORS = [
    ["base"],                                    # log, paths, metrics, Windows-1251, transliteration
    ["opcua/stack"],                             # our OPC UA stack
    ["opcua/server_lib", "opcua/client_lib"],    # the server and client libraries (C interfaces)
    ["journal"],                                 # the change journal
    ["config"],                                  # settings, cnf.ini, the tag table
    ["drivers"],                                 # the driver interface and the running driver table
    ["history"],                                 # historical reads
    ["opcua/publish"],                           # values and writes to and from the OPC UA server
    ["drivers/line"],                            # polling threads and transport
    ["drivers/meter_common"],                    # what the meter drivers share
    ["drivers/*"],                               # one folder per driver
    ["northbound"],                              # the Sparkplug B publisher
    ["registry"],                                # the driver table, the device walk, the check
    ["web"],                                     # the web interface
    ["service"],                                 # the program: main and its table of subsystems
    ["tests", "bench", "fuzz", "sim", "tools"],  # may include anything
]
TOP = len(FLOORS) - 1
# Folders of test code inside any folder, and simulators kept beside their driver.
TOP_SUBFOLDERS = {"tests", "fuzz"}
SIM_FILE = re.compile(r"^sim_.*\.(c|cc|cpp|h|hpp)$")
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIP_DIRS = {"node_modules", "CMakeFiles", "__pycache__"}


def floor_of(unit):
    for n, names in enumerate(FLOORS):
        if unit in names:
            return n
    if unit.startswith("drivers/"):
        return floor_of("drivers/*")
    return None


def unit_of(rel):
    """The unit of a path relative to the source folder, and whether it sits on top."""
    parts = rel.split("/")
    top = parts[0]
    if top in FLOORS[TOP]:
        return top, True
    if any(p in TOP_SUBFOLDERS for p in parts[1:-1]):
        return top, True
    if top == "drivers" and SIM_FILE.match(parts[-1]):
        return "sim", True
    if top in ("drivers", "opcua") and len(parts) > 2:
        return top + "/" + parts[1], False
    return top, False


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    known = {names.split("/")[0] for floor in FLOORS for names in floor}
    problems = []
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if (not os.path.isdir(path) or entry in known or entry.startswith(".")
                or os.path.exists(os.path.join(path, "CMakeCache.txt"))):
            continue
        if os.path.exists(os.path.join(path, "CMakeLists.txt")):
            problems.append(f"{entry}/: a source folder with no floor in FLOORS")

    checked = 0
    for top in sorted(known):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for name in sorted(filenames):
                if not SOURCE.search(name):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                unit, on_top = unit_of(rel)
                if on_top:
                    continue
                own = floor_of(unit)
                if own is None:
                    problems.append(f"{rel}: folder {unit} has no floor in FLOORS")
                    continue
                checked += 1
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for line_no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1)
                        if target.split("/")[0] not in known:
                            continue  # a library's header, or one relative to the file
                        to_unit, to_top = unit_of(target)
                        to = TOP if to_top else floor_of(to_unit)
                        if to_unit == unit:
                            continue
                        if to is None or to >= own:
                            problems.append(
                                f"{rel}:{line_no}: {unit} (floor {own}) includes \"{target}\" "
                                f"({to_unit}, floor {to}): against the direction")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the floors; see FLOORS in {__file__}")
        return 1
    print(f"{checked} files: every include runs down the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
