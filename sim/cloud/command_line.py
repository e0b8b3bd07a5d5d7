"""The command line of every tool under sim/ (and bench/'s): argparse with the help's text laid out
as written, an option taken only as it is spelled, and a bad argument refused in one line on
standard error, "PROG: what is wrong (PROG --help shows the options)", with exit status 2. A word
that begins an option (--ou for --out) is a word the tool does not know, never that option (the
subcommands' parsers are Parsers too), and the line names it, also where argparse would blame what
follows it (a required option it stood for, a value it took for a subcommand). scripts/phone's
Parser (sim/phone/phone_cli.py) is one, raising its one-line failure instead."""
import argparse
import sys


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kw):
        kw.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        kw.setdefault("allow_abbrev", False)
        super().__init__(*args, **kw)
        self.words, self.not_a_choice = [], None

    def error(self, message):
        print("%s: %s" % (self.prog, self.line(message)), file=sys.stderr)
        sys.exit(2)

    def line(self, message):
        """The refusal's text. Words this parser does not know are the mistake where they come
        before what argparse blames: a value they stood before taken for a positional, a required
        option they were meant to be."""
        if not message.startswith("unrecognized arguments"):
            unknown = self.unknown()
            if unknown:
                message = "unrecognized arguments: %s" % " ".join(unknown)
        return "%s (%s --help shows the options)" % (message, self.prog)

    def parse_known_args(self, args=None, namespace=None):
        self.words, self.not_a_choice = list(sys.argv[1:] if args is None else args), None
        return super().parse_known_args(args, namespace)

    def parse_args(self, args=None, namespace=None):
        """As argparse's, but words no parser took are refused by the subcommand they follow,
        which the line then names ("air.py make: unrecognized arguments: --bogus")."""
        args, extra = self.parse_known_args(args, namespace)
        self.refuse_extra(args, extra)
        return args

    def refuse_extra(self, args, extra):
        if extra:
            self.chosen(args).error("unrecognized arguments: %s" % " ".join(extra))

    def chosen(self, args):
        """The (sub)command's parser that args came through: the deepest subcommand chosen."""
        for a in self._actions:
            if isinstance(a, argparse._SubParsersAction):
                sub = a.choices.get(getattr(args, a.dest, None) or "")
                if sub is not None:
                    return sub.chosen(args) if isinstance(sub, Parser) else sub
        return self

    def unknown(self):
        """The words that look like options this parser does not have, up to its subcommand (what
        follows is the subcommand's) or a word given for a choice that is none."""
        ends = {self.not_a_choice, "--"}
        for a in self._actions:
            if isinstance(a, argparse._SubParsersAction):
                ends.update(a.choices)
        found = []
        for w in self.words:
            if w in ends:
                break
            if w[:1] in self.prefix_chars and len(w) > 1 and w.split("=", 1)[0] not in self._option_string_actions \
                    and not (self._negative_number_matcher.match(w) and not self._has_negative_number_optionals):
                found.append(w)
        return found

    def _check_value(self, action, value):
        # Noted for line(): "--ho 127.0.0.1 discover" is refused for --ho, not for '127.0.0.1'.
        if action.choices is not None and value not in action.choices:
            self.not_a_choice = value
        super()._check_value(action, value)
