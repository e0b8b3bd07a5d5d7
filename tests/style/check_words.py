"""Keeps references to outside documents out of the tree: code, comments, tests and docs
speak of the system itself."""
import re
import subprocess
import sys

# Each word is written with a character class so that this file does not cite what it forbids.
PATTERNS = [
    re.compile(r"\bPar[t] [0-9]\.[0-9]{3}\b|\bpiec[e]-0[12]\b|\bspecificatio[n]\b|\bth[e] spe[c]\b",
               re.I),
    re.compile(r"\b[Tt]h[e] Par[t]s?\b|\bSte[p] [0-9]+:|later par[t]s"),
]


def main(top):
    files = subprocess.run(["git", "-C", top, "ls-files"], capture_output=True, text=True,
                           check=True).stdout.split()
    bad = 0
    for name in files:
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
