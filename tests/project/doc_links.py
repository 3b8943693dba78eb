# SPDX-License-Identifier: GPL-3.0-or-later
"""Every relative link of README.md and the pages under docs/ resolves: the
file (or directory) it names exists, and a #fragment names a heading of the
Markdown page it points into, as GitHub makes the fragment of a heading.
Links in code (fenced blocks, `inline code`) are not links. Web links
(with a scheme) are not checked: the suite runs without a network.

    doc_links.py <source dir>
"""
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML = re.compile(r"<(?:a|img)\s[^>]*(?:href|src)=\"([^\"]+)\"")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """(line number, text) of each line outside fenced code, inline code removed."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = FENCE.match(line)
            if m:
                if fence is None:
                    fence = m.group(1)
                elif m.group(1) == fence:
                    fence = None
                continue
            if fence is None:
                yield number, re.sub(r"`[^`]*`", "``", line.rstrip("\n"))


def slug(heading):
    """GitHub's fragment of a heading: lower case, markup and punctuation
    dropped, spaces made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def fragments(path):
    found, seen = set(), {}
    fence = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = FENCE.match(line)
            if m:
                fence = m.group(1) if fence is None else (None if m.group(1) == fence else fence)
                continue
            h = HEADING.match(line) if fence is None else None
            if h:
                base = slug(h.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
    return found


def pages(root):
    yield os.path.join(root, "README.md")
    for directory, _, files in os.walk(os.path.join(root, "docs")):
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


def main():
    root = os.path.abspath(sys.argv[1])
    broken, checked = [], 0
    anchors = {}
    for page in pages(root):
        for number, line in prose_lines(page):
            targets = [m.group(1) for m in LINK.finditer(line)] + [m.group(1) for m in HTML.finditer(line)]
            m = REFERENCE.match(line)
            if m:
                targets.append(m.group(1))
            for target in targets:
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                checked += 1
                path, _, fragment = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                where = f"{os.path.relpath(page, root)}:{number}: {target}"
                if not os.path.exists(resolved):
                    broken.append(f"{where}: no {os.path.relpath(resolved, root)}")
                elif fragment and resolved.endswith(".md"):
                    if resolved not in anchors:
                        anchors[resolved] = fragments(resolved)
                    if fragment not in anchors[resolved]:
                        broken.append(f"{where}: no heading #{fragment} in {os.path.relpath(resolved, root)}")
    for line in broken:
        print(line)
    print(f"{checked} relative links, {len(broken)} broken")
    return 1 if broken or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
