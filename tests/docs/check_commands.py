#!/usr/bin/python3
"""Checks that the commands README.md and docs/*.md show still name what the tree has: every
scripts/NAME exists (and scripts/board's and scripts/phone's subcommands are theirs), every path of
the tree in a command or code span exists, every file of the tree a command runs directly (in a
command's place, not through an interpreter) has its run bit, and every
build/<tree>/<folder>/<binary> is a target of that folder; every link to a page and heading of the tree leads somewhere. Figures the pages give
for what the code fixes (the talk's mute, the talk-back pre-roll, the main stream's group of
pictures, the cable's switch-over, where playback starts) must be the code's, and given the built gateway, the exports command of docs/app.md must
print exactly the export list. Prints each stale reference with its file and line; exit status 1
when there is one.

Usage: check_commands.py [TOP [GATEWAY]]"""
import glob
import os
import re
import shlex
import subprocess
import sys

TOP = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
GATEWAY = sys.argv[2] if len(sys.argv) > 2 else None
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


def code_spans(text, with_kind=False):
    """(line number, text) of every indented or fenced code line and every `inline` span; with
    with_kind, (line number, text, True for a code line)."""
    fenced = False
    for n, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            line = line.split("#", 1)[0] if not fenced or "scripts/" in line else line
            yield (n, line, True) if with_kind else (n, line)
            continue
        for span in re.findall(r"`([^`]+)`", line):
            yield (n, span, False) if with_kind else (n, span)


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


# Where a command begins in a shell line: at its start, or after a pipe, a list operator, a subshell
# or a command substitution. Assignments and the wrappers that run the next word come before it.
COMMAND_BREAK = re.compile(r"\|\||&&|[|;&`(]|\$\(")
RUN_PREFIX = re.compile(r"(?:\s*(?:[A-Za-z_]\w*=\S*|sudo|exec|time|nice|env|chrt\s+-\w+\s+\d+"
                        r"|timeout\s+\S+)(?=\s))*\s*")


def direct_runs(span, code_line):
    """The paths of the tree a shell line runs directly, which the kernel runs only with their run
    bit. In an `inline` span a path alone names a file; words after it make it a command."""
    span = re.sub(r"(^|\s)#.*", "", span)
    runs = []
    for command in COMMAND_BREAK.split(span):
        command = command[RUN_PREFIX.match(command).end():]
        m = re.match(r"(?:\./)?((?:%s)/[\w./-]*)(\s+\S)?" % "|".join(FOLDERS), command)
        if m and (code_line or m.group(2)):
            runs.append(m.group(1))
    return runs


def check_runs(span, code_line, top=None):
    """A problem for every file the line runs directly that has no run bit."""
    top = top or TOP
    problems = []
    for path in direct_runs(span, code_line):
        full = os.path.join(top, path)
        if os.path.isfile(full) and not os.stat(full).st_mode & 0o111:
            problems.append("%s is run directly but has no run bit (git update-index --chmod=+x %s)"
                            % (path, path))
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


def code_figure(path, pattern):
    """The integers a pattern's groups find in a source file of the tree."""
    m = re.search(pattern, read(path))
    if not m:
        sys.exit("check_commands: %s no longer matches %r; say here where that figure is now" % (path, pattern))
    return [int(g) for g in m.groups()]


def code_figures():
    (tick_ms,) = code_figure("core/timer/time_task.cpp", r"TickOnce\(\);\s*AppSleepMs\((\d+)\)")
    (mute,) = code_figure("app/p2p/p2p_events.cpp", r"kAudioMuteTicks = (\d+);")
    (preroll,) = code_figure("app/system/talk_playout.h", r"kPrerollMs = (\d+);")
    (grow,) = code_figure("app/system/talk_playout.h", r"kGrowMs = (\d+);")
    (most,) = code_figure("app/system/talk_playout.h", r"kMaxPrerollMs = (\d+) \* kPrerollMs;")
    # The main stream's rate-control row: mode, GOP, frame rate (numerator, denominator).
    gop, num, den = code_figure("media/video/video_pipeline.cpp",
                                r"width == 1280\) \{\s*rc = \{\w+, (\d+), (\d+), (\d+),")
    # The cable's supervision: first look after a start, period, looks in a row before a switch,
    # and the wait before the reboot onto Wi-Fi.
    net = "core/net/net_manager.cpp"
    (passes,) = code_figure(net, r"kPassesBeforeSwitch = (\d+);")
    (first_ms,) = code_figure(net, r"sleep_unless_stopped\((\d+)\);\s*while \(!s\.stop")
    (period_ms,) = code_figure(net, r"NetStatusPass\(\);\s*\}\s*sleep_unless_stopped\((\d+)\)")
    (settle_ms,) = code_figure(net, r"killall\", \"wpa_supplicant\"\}\);\s*AppSleepMs\((\d+)\)")
    # Playback goes back this many frame rates' worth of frames (seconds) before the time asked.
    back = len(re.findall(r"i -= r\.frame_rate;", read("app/sdcard/sd_playback.cpp")))
    return {"mute_s": mute * tick_ms / 1000, "prerolls_ms": {preroll, grow, most * preroll},
            "gop": gop, "gop_s": gop * den / num, "switch_look": passes + 1,
            "switch_s": (passes + 1) * period_ms / 1000, "settle_s": settle_ms / 1000,
            "first_look_s": first_ms / 1000, "playback_back_s": back}


NUM = r"(\d+(?:\.\d+)?)"
WORDS = {"a": 1, "one": 1, "two": 2, "three": 3}


def same(figure, value):
    return abs(float(figure) - value) < 1e-6


def figures(m, unit):
    """The figures of a match given in a unit ("frames", "s"), in digits or words; a rate ("25
    frames a second") is none of them."""
    said = re.sub(r"\d+ frames a second", "", m.group())
    found = re.findall(r"\b(\d+(?:\.\d+)?|%s) %s\b" % ("|".join(WORDS), unit), said)
    return [WORDS.get(f) or float(f) for f in found]


# What the pages say, as a pattern over a page's text, and the check of the match against the code.
CLAIMS = [
    (r"first %s s of every talk" % NUM, lambda m, c: same(m[1], c["mute_s"]), "the talk's mute is {mute_s:g} s"),
    (r"plays for %s s, not %s\b" % (NUM, NUM), lambda m, c: same(float(m[2]) - float(m[1]), c["mute_s"]),
     "a talk loses its first {mute_s:g} s"),
    (r"group of pictures \([^)]*\)",
     lambda m, c: figures(m, "frames") in ([], [c["gop"]]) and figures(m, "s(?:econds?)?") in ([], [c["gop_s"]]),
     "the main stream's group of pictures is {gop} frames, {gop_s:g} s"),
    (r"I frame every %s frames" % NUM, lambda m, c: same(m[1], c["gop"]),
     "the main stream's I frame comes every {gop} frames"),
    # "eth plug ... # 9 s later "Change to Wired"": the look that switches.
    (r'eth (?:un)?plug # %s s later "Change to Wi' % NUM, lambda m, c: same(m[1], c["switch_s"]),
     "the {switch_look}th look, a second apart, switches: {switch_s:g} s"),
    # "eth unplug ... # 13-25 s": never sooner than the looks and the wait before the reboot allow,
    # and up to the first look's delay more for a cable pulled just after a start.
    (r"eth unplug #[^#\n]*?\b%s-%s s\b" % (NUM, NUM),
     lambda m, c: float(m[1]) >= c["switch_s"] - 1 + c["settle_s"]
     and float(m[2]) - float(m[1]) >= c["first_look_s"],
     "the reboot comes {switch_s:g} s (one less at best) and {settle_s:g} s after the cable goes, "
     "and up to {first_look_s:g} s later after a start"),
    # "sd play DAY HHMMSS 3 # from 2 s in": playback starts the code's seconds earlier.
    (r"sd play \d{8} \d{6} %s # from %s s in" % (NUM, NUM),
     lambda m, c: same(float(m[1]) - float(m[2]), c["playback_back_s"]),
     "playback starts {playback_back_s} s before the time asked for"),
]


def check_figures(text, code):
    """(line, problem) of every figure of the page that the code contradicts. The page is read with
    its line breaks as blanks, since a claim may wrap."""
    at = lambda pos: text.count("\n", 0, pos) + 1
    problems = []
    squeezed, where = squeeze(text)
    for pattern, holds, truth in CLAIMS:
        for m in re.finditer(pattern, squeezed):
            if not holds(m, code):
                problems.append((at(where[m.start()]), "%r: %s" % (m.group(), truth.format(**code))))
    # A figure in ms just before "pre-roll", or after it in its sentence (quoted log texts aside),
    # is one of the playout's.
    for m in re.finditer(r"pre-roll", squeezed):
        start = max(m.start() - 16, squeezed.rfind(".", 0, m.start()) + 1)
        end = squeezed.find(".", m.end())
        said = re.sub(r'"[^"]*"', "", squeezed[start:end if end >= 0 else len(squeezed)])
        for ms in re.findall(r"(\d+) ?ms\b", said):
            if int(ms) not in code["prerolls_ms"]:
                problems.append((at(where[m.start()]), "a pre-roll of %s ms: the playout's are %s ms" % (
                    ms, ", ".join(str(v) for v in sorted(code["prerolls_ms"])))))
    return problems


def squeeze(text):
    """The text with every run of blanks as one blank, and each character's position in the text."""
    out, where = [], []
    for m in re.finditer(r"\s+|\S+", text):
        piece = " " if m.group()[0].isspace() else m.group()
        out.append(piece)
        where.extend(range(m.start(), m.start() + len(piece)))
    return "".join(out), where


SANITIZER_NAMES = ("__asan_", "__ubsan_", "__tsan_", "__lsan_", "__sanitizer_")


def check_exports_command(gateway):
    """(line, problem) when the exports command of docs/app.md does not print exactly the names of
    app/gateway_exports.list (a sanitizer build's runtime names aside)."""
    sys.path.insert(0, os.path.join(TOP, "tests", "layers"))
    from check_exports import listed
    commands = [(n, s.strip()) for n, s in code_spans(read("docs/app.md")) if s.strip().startswith("nm -D")]
    if not commands:
        return [(0, "no nm -D command for the gateway's exports")]
    n, command = commands[0]
    if not os.path.isfile(gateway):
        return [(n, "no gateway at %s to run the command on: build the target gateway" % gateway)]
    run = subprocess.run(["bash", "-c", command.replace("build/run/app/gateway", shlex.quote(gateway))],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return [(n, "the exports command failed: %s" % run.stderr.strip())]
    shown = {line.split()[-1] for line in run.stdout.splitlines() if line.strip()}
    shown = {s for s in shown if not s.startswith(SANITIZER_NAMES)}
    wanted = set(listed(os.path.join(TOP, "app", "gateway_exports.list")))
    problems = [(n, "the exports command prints %s, not in the export list" % s) for s in sorted(shown - wanted)]
    problems += [(n, "the exports command misses %s of the export list" % s) for s in sorted(wanted - shown)]
    return problems


def main():
    files = ["README.md"] + sorted(os.path.relpath(p, TOP) for p in glob.glob(os.path.join(TOP, "docs", "*.md")))
    code = code_figures()
    bad = 0
    for f in files:
        found = [(n, p) for n, span, code_line in code_spans(read(f), with_kind=True)
                 for p in check_span(span) + check_runs(span, code_line)]
        found += check_links(f, read(f)) + check_figures(read(f), code)
        if f == "docs/app.md" and GATEWAY:
            found += check_exports_command(GATEWAY)
        for n, p in sorted(found):
            print("%s:%d: %s" % (f, n, p))
            bad += 1
    if not GATEWAY:
        print("no gateway given: the exports command is not run")
    print("%d files, %d stale references" % (len(files), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
