"""The machine around a run: its load, and a process's memory."""

import os
import subprocess
import sys


def rss(pid):
    """Resident memory of a process in bytes, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Load:
    """Busy processes, two per processor, while the block runs."""

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(2 * (os.cpu_count() or 1))]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
