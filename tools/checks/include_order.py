#!/usr/bin/env python3
"""Fails when a source file includes a header of a room it may not use.

The rooms and what each may include are the house rules in the README's layout section: lower rooms
never include higher ones, the Story-sources rooms go one way, ingestion -> processing -> work_notes,
and so do the recording rooms, signal -> transcription -> capture. Tests may also reach the shell's
dispatcher (to call their commands as the page does) and the companion (the store's tests run both
programs). bench/ and tools/ are not checked.

Usage: include_order.py [SOURCE_ROOT]
"""
import os
import re
import subprocess
import sys

ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "commands": {"base"},
    "stories": {"base", "platform", "commands"},
    "ingestion": {"base", "platform", "stories"},
    "processing": {"base", "platform", "commands", "stories", "ingestion"},
    "work_notes": {"base", "platform", "commands", "stories", "ingestion", "processing"},
    # The signal path (resampler, mixer, segmenters, outbox) sits below both; the capture engine
    # drives transcription, which never reaches back into capture.
    "signal": {"base", "platform"},
    "transcription": {"base", "platform", "commands", "signal"},
    "capture": {"base", "platform", "commands", "signal", "transcription"},
    "tray": {"base", "platform", "commands"},
    "updater": {"base", "platform", "commands", "frontend"},
    "frontend": {"base", "platform"},
    "shell": {"base", "platform", "commands", "stories", "ingestion", "processing", "work_notes",
              "signal", "capture", "transcription", "tray", "updater", "frontend"},
    "desktop": None,  # main.cpp and lib.cpp wire everything together
    "companion": {"base", "platform", "stories"},
}
TEST_EXTRA = {"desktop/shell/dispatcher.h"}
TEST_EXTRA_ROOMS = {"companion"}
UNCHECKED = {"bench", "tools"}
# The top folders of our own tree. An include in angle brackets that starts with one of them names
# our header just as the quoted form does (the source root is on the include path), so both forms
# are read; any other angle include is a system or library header and not ours to judge.
OWN_ROOTS = ("desktop", "base", "platform", "companion")
INCLUDE = re.compile(r'\s*#\s*include\s*(?:"([^"]+/[^"]+)"|<((?:%s)/[^>]+)>)' % "|".join(OWN_ROOTS))


def room(path):
    parts = path.split("/")
    if parts[0] == "desktop":
        return "desktop" if len(parts) == 2 else parts[1]
    return parts[0]


def is_test(path):
    name = os.path.basename(path)
    return (name.endswith("_test.cpp") or "/testing/" in path or "/testdata/" in path
            or "/e2e/" in path or "test_support" in name or "fixture" in name
            or "/fake/" in path)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                             "--exclude-standard", "*.cpp", "*.h"],
                            capture_output=True, text=True, check=True).stdout.split()
    faults = []
    for path in listed:
        own = room(path)
        if own in UNCHECKED or own not in ALLOWED:
            continue
        allowed = ALLOWED[own]
        full = os.path.join(root, path)
        if allowed is None or not os.path.exists(full):
            continue
        with open(full, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1) or match.group(2)
                other = room(header)
                if other == own or other in allowed:
                    continue
                if is_test(path) and (header in TEST_EXTRA or other in TEST_EXTRA_ROOMS):
                    continue
                faults.append(f"{path}:{number}: {own}/ may not include {header}")
    for fault in faults:
        print(fault)
    print(f"{len(listed)} files read, {len(faults)} includes against the house order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
