"""Keeps references to outside documents out of the tree: code, comments, tests and docs
speak of the system itself."""
import re
import subprocess
import sys

PATTERNS = [
    re.compile(r"\bPart [0-9]\.[0-9]{3}\b|\bpiece-0[12]\b|\bspecification\b|\bthe spec\b", re.I),
    re.compile(r"\b[Tt]he Parts?\b|\bStep [0-9]+:|later parts"),
]


def main(top):
    files = subprocess.run(["git", "-C", top, "ls-files"], capture_output=True, text=True,
                           check=True).stdout.split()
    me = "tests/style/check_words.py"
    bad = 0
    for name in files:
        if name == me:
            continue
        try:
            with open(f"{top}/{name}", encoding="utf-8") as f:
                lines = f.readlines()
        except (UnicodeDecodeError, FileNotFoundError, IsADirectoryError):
            continue
        for no, line in enumerate(lines, 1):
            if any(p.search(line) for p in PATTERNS):
                print(f"{name}:{no}: {line.strip()}")
                bad += 1
    print(f"{bad} line(s) citing outside documents")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
