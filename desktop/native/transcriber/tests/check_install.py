#!/usr/bin/env python3
"""Installs the transcriber component of a build into a scratch prefix and checks what a user's
machine gets: the binary, which runs from there, and the events' schema.

Usage: check_install.py BUILD_DIR
"""
import json
import pathlib
import subprocess
import sys
import tempfile


def main(build):
    with tempfile.TemporaryDirectory(prefix="kv-install-") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "transcriber"],
                       check=True, stdout=subprocess.DEVNULL)
        root = pathlib.Path(prefix)
        binary = root / "bin" / "KestravaTranscriber"
        version = subprocess.run([binary, "--version"], capture_output=True, text=True, check=True)
        expected = (pathlib.Path(__file__).resolve().parents[4] / "VERSION").read_text().strip()
        if version.stdout.strip() != f"KestravaTranscriber {expected}":
            sys.exit(f"--version said {version.stdout!r}, VERSION says {expected}")
        schemas = list(root.glob("share/*/events.schema.json"))
        if len(schemas) != 1:
            sys.exit(f"installed schemas: {schemas}")
        json.loads(schemas[0].read_text())
        print("installed:", sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()))


if __name__ == "__main__":
    main(sys.argv[1])
