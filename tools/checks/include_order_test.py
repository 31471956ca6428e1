#!/usr/bin/env python3
"""The include-order check on small source trees of its own: each case plants one include in a
fresh git repository and runs the check there, so a rule that lets a forbidden include through (or
stops an allowed one) fails here and not only in review."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_order  # noqa: E402

# (file, the header it includes, whether the check must refuse it)
CASES = [
    ("desktop/transcription/pipeline_state.h", "desktop/capture/capture.h", True),
    ("desktop/transcription/realtime_link.cpp", "desktop/capture/mix_tick.h", True),
    ("desktop/transcription/pipeline_state.h", "desktop/signal/outbox.h", False),
    ("desktop/signal/outbox.h", "desktop/transcription/capture_result.h", True),
    ("desktop/signal/mixer.cpp", "desktop/capture/capture.h", True),
    ("desktop/signal/spool.h", "platform/data_folders.h", False),
    ("desktop/capture/capture.h", "desktop/signal/segmenter.h", False),
    ("desktop/capture/capture.h", "desktop/transcription/session_config.h", False),
    ("desktop/shell/app.h", "desktop/signal/spool.h", False),
]

# The same rule for our headers named in angle brackets: (file, the include line, the header it
# names or None, whether the check must refuse it). Library and system headers in angle brackets
# are never judged, even when their first folder shares a name with one of our rooms.
ANGLE_CASES = [
    ("base/files.cpp", "#include <desktop/shell/app.h>", "desktop/shell/app.h", True),
    ("base/files.cpp", "#  include <platform/data_folders.h>", "platform/data_folders.h", True),
    ("platform/secrets.h", "#include <companion/lib.h>", "companion/lib.h", True),
    ("desktop/signal/mixer.cpp", "#include <desktop/capture/capture.h>", "desktop/capture/capture.h",
     True),
    ("desktop/tray/menu.cpp", "#include <base/files.h>", "base/files.h", False),
    ("desktop/capture/capture.h", "#include<desktop/signal/segmenter.h>",
     "desktop/signal/segmenter.h", False),
    ("base/files.cpp", "#include <boost/asio.hpp>", None, False),
    ("base/strict_json.cpp", "#include <nlohmann/json.hpp>", None, False),
    ("base/unicode_text.cpp", "#include <unicode/uchar.h>", None, False),
    ("base/files.cpp", "#include <sys/stat.h>", None, False),
]


def run_check(files):
    """Runs the check on a new repository holding `files` (path -> text); returns its exit code and
    output."""
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["git", "init", "-q", root], check=True)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        output = io.StringIO()
        with mock.patch.object(sys, "argv", ["include_order.py", root]), \
                contextlib.redirect_stdout(output):
            code = include_order.main()
        return code, output.getvalue()


class IncludeOrderTest(unittest.TestCase):
    def check_planted(self, source, line, header, refused):
        """Plants `line` as the first line of `source` (and `header`, when given, as an empty
        file) and checks the verdict."""
        files = {source: f"{line}\n"}
        if header:
            files[header] = ""
        code, output = run_check(files)
        if refused:
            self.assertEqual(code, 1, output)
            self.assertIn(f"{source}:1: ", output)
            self.assertIn(f"may not include {header}", output)
        else:
            self.assertEqual(code, 0, output)

    def test_planted_includes(self):
        for source, header, refused in CASES:
            with self.subTest(source=source, header=header):
                self.check_planted(source, f'#include "{header}"', header, refused)

    def test_planted_angle_includes(self):
        for source, line, header, refused in ANGLE_CASES:
            with self.subTest(source=source, line=line):
                self.check_planted(source, line, header, refused)


if __name__ == "__main__":
    unittest.main()
