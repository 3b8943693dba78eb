# SPDX-License-Identifier: GPL-3.0-or-later
"""The README's commands for a machine without a Pi work as written, in
order, in a fresh copy of the sources: every ```sh block that follows a
line "<!-- without a Pi -->" runs, in one bash with -e, in the top
directory of a copy of the sources without any build in it. The copy
stands for the clone, so the block's `git clone` and `cd` into it are
left out; so is `./run.sh test`, the suite this test is part of.

    readme_commands.py <source dir>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = "<!-- without a Pi -->"
LEFT_OUT = re.compile(r"^(git clone |cd ads1256\b|\./run\.sh test\b)")


def blocks(readme):
    """The lines of each marked block, with the README's line numbers."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER:
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        if j == len(lines) or lines[j].strip() not in ("```sh", "```bash"):
            raise SystemExit(f"README.md:{i + 1}: {MARKER} is not followed by a sh block")
        end = j + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        found.append((j + 2, lines[j + 1 : end]))
    return found


def main():
    source = os.path.abspath(sys.argv[1])
    script = ["set -euo pipefail"]
    for first, lines in blocks(os.path.join(source, "README.md")):
        script.append(f"echo '==> README.md:{first}'")
        joined = []
        for line in lines:
            if joined and joined[-1].endswith("\\"):
                joined[-1] += "\n" + line
            else:
                joined.append(line)
        for command in joined:
            if LEFT_OUT.match(command.strip()):
                print(f"left out: {command.strip()}")
            elif command.strip():
                script.append(command)
    if len(script) == 1:
        print("no command of the README is marked", MARKER)
        return 1
    work = tempfile.mkdtemp(prefix="ads1256-readme.")
    copy = os.path.join(work, "ads1256")
    shutil.copytree(
        source,
        copy,
        symlinks=True,
        ignore=lambda d, names: [
            n for n in names if d == source and (n.startswith(("build", "obj-")) or n == ".git")
        ],
    )
    print("\n".join(script))
    env = dict(os.environ, ADS1256_OTHER_RELEASE="skip")
    status = subprocess.run(["bash", "-c", "\n".join(script)], cwd=copy, env=env).returncode
    if status != 0:
        print(f"the README's commands ended with status {status}; kept for a look: {work}")
        return 1
    shutil.rmtree(work)
    print("ok: every marked command of the README ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
