#!/usr/bin/python3
"""Checks that the commands README.md and docs/*.md show still name what the tree has: every
scripts/NAME exists (and scripts/board's and scripts/phone's subcommands are theirs), every path of
the tree in a command or code span exists, and every build/<tree>/<folder>/<binary> is a target of
that folder; every link to a page and heading of the tree leads somewhere. Prints each stale
reference with its file and line; exit status 1 when there is one."""
import glob
import os
import re
import sys

TOP = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
FOLDERS = ("platform", "base", "core", "media", "cloud", "camera", "p2plib", "p2p", "netcfg", "app",
           "sim", "tests", "bench", "scripts", "cmake", "docs")


def read(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def board_words():
    # The usage lines of sim/board/board.py: "  scripts/board WORD ..."
    return set(re.findall(r"^  scripts/board ([a-z]+)", read("sim/board/board.py"), re.M))


def phone_words():
    # The case arms of scripts/phone: "  view | browser) exec ..."
    words = set()
    for arm in re.findall(r"^\s+([a-z| -]+)\)\s+exec", read("scripts/phone"), re.M):
        words.update(w.strip() for w in arm.split("|"))
    return words


SUBCOMMANDS = {"board": board_words(), "phone": phone_words()}


def build_trees():
    # The build trees the scripts make, and those the pages configure themselves.
    text = "".join(read(os.path.join("scripts", s)) for s in os.listdir(os.path.join(TOP, "scripts"))
                   if os.path.isfile(os.path.join(TOP, "scripts", s)))
    trees = set(re.findall(r"\bbuild/([\w.-]+)", text))
    for f in ["README.md"] + glob.glob(os.path.join(TOP, "docs", "*.md")):
        trees.update(re.findall(r"-B build/([\w.-]+)", read(f)))
    return trees


TREES = build_trees()


def code_spans(text):
    """(line number, text) of every indented or fenced code line and every `inline` span."""
    fenced = False
    for n, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            yield n, line.split("#", 1)[0] if not fenced or "scripts/" in line else line
            continue
        for span in re.findall(r"`([^`]+)`", line):
            yield n, span


def target_exists(folder, binary):
    if re.fullmatch(r"gw_\w+_tests", binary) and binary == "gw_%s_tests" % os.path.basename(folder):
        return os.path.isdir(os.path.join(TOP, folder, "tests"))
    if folder == "bench" and binary.startswith("bench_"):
        return os.path.exists(os.path.join(TOP, "bench", binary[len("bench_"):] + ".cpp"))
    cml = os.path.join(TOP, folder, "CMakeLists.txt")
    return os.path.exists(cml) and re.search(r"add_executable\(%s\b" % re.escape(binary), read(cml))


def check_span(span):
    problems = []
    for m in re.finditer(r"(?<![\w/.-])scripts/([\w-]+)(?![\w/-])(?:\s+([a-z][\w-]*))?", span):
        name, sub = m.group(1), m.group(2)
        if not os.path.isfile(os.path.join(TOP, "scripts", name)):
            problems.append("no script scripts/%s" % name)
        elif name in SUBCOMMANDS and sub and sub not in SUBCOMMANDS[name]:
            problems.append("scripts/%s has no subcommand %r" % (name, sub))
    for m in re.finditer(r"(?<![\w/.-])build/([\w.-]+)/([\w/.-]+)/([\w.-]+)", span):
        tree, folder, binary = m.group(1), m.group(2), m.group(3)
        if tree not in TREES:
            problems.append("no script or page makes the build tree build/%s" % tree)
            continue
        if "." in binary or folder.startswith(("run", "root", "phone", "double", "fuzz")):
            continue  # a file the run writes, not a target
        if not target_exists(folder, binary):
            problems.append("no target %s in %s/" % (binary, folder))
    for m in re.finditer(r"(?<![\w/.$-])((?:%s)/[\w./-]*)" % "|".join(FOLDERS), span):
        path = m.group(1).rstrip(".,:;")
        if any(c in span[m.end():m.end() + 1] for c in "*<{[") or path.endswith("-"):
            continue  # a pattern or a placeholder, not one file
        if not os.path.exists(os.path.join(TOP, path)):
            problems.append("no such path %s" % path)
    return problems


def slug(heading):
    # The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks to "-".
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def check_links(f, text):
    """Every link to a page of the tree, and to a heading in it, leads somewhere."""
    problems = []
    for n, line in enumerate(text.split("\n"), 1):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"\w+:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(f), path)) if path else f
            if not os.path.exists(os.path.join(TOP, dest)):
                problems.append((n, "link to a missing page %s" % target))
            elif anchor and dest.endswith(".md"):
                heads = re.findall(r"^#+ (.*)$", read(dest), re.M)
                if anchor not in {slug(h) for h in heads}:
                    problems.append((n, "no heading for the link %s" % target))
    return problems


def main():
    files = ["README.md"] + sorted(os.path.relpath(p, TOP) for p in glob.glob(os.path.join(TOP, "docs", "*.md")))
    bad = 0
    for f in files:
        for n, span in code_spans(read(f)):
            for p in check_span(span):
                print("%s:%d: %s" % (f, n, p))
                bad += 1
        for n, p in check_links(f, read(f)):
            print("%s:%d: %s" % (f, n, p))
            bad += 1
    print("%d files, %d stale references" % (len(files), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
