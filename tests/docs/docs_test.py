"""The man page and the bash completion against the command they describe.

    python3 docs_test.py --arcfilter PATH --man PAGE --completion SCRIPT --exit-codes HEADER --status HEADER

Every subcommand and option that `arcfilter --help` and each subcommand's
--help list must be in the man page (an item of the OPTIONS subsection that
names the subcommand, or of "Global options") and offered by the completion,
and neither may name one the command does not have; the man page's EXIT
STATUS lists exactly the codes of cli/exit_codes.h. The completion is also
run as bash runs it, on a table of command lines, and the page is rendered
by groff, which must not warn.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

options = None


# --- the command's own help -------------------------------------------------

def help_text(*words):
    done = subprocess.run([options.arcfilter, *words, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    assert done.returncode == 0, f"arcfilter {' '.join(words)} --help exited with {done.returncode}: {done.stderr}"
    return done.stdout


def help_section(text, title):
    """The lines of CLI11's section `title` ("Options:"), up to a blank line."""
    lines = text.splitlines()
    if f"{title}:" not in lines:
        return []
    start = lines.index(f"{title}:") + 1
    section = []
    for line in lines[start:]:
        if not line.strip():
            break
        section.append(line)
    return section


def help_options(*words):
    """The option names (short and long) that the help of `words` lists."""
    names = set()
    for line in help_section(help_text(*words), "Options"):
        # "  -o,--output TEXT Excludes: ..." names its option first;
        # continuation lines are indented further and start with no dash.
        match = re.match(r"^  (-[^\s]+)", line)
        if match:
            names.update(match.group(1).split(","))
    assert "--help" in names, f"read no options from arcfilter {' '.join(words)} --help: {sorted(names)}"
    return names


def subcommands():
    names = [line.split()[0] for line in help_section(help_text(), "Subcommands")]
    assert names, "read no subcommands from arcfilter --help"
    return names


def long_options(names):
    return {name for name in names if name.startswith("--")}


# --- the man page --------------------------------------------------------------

def plain(line):
    """A roff line with its escapes for dashes, fonts and spacing undone."""
    line = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", line)
    line = line.replace("\\-", "-").replace("\\~", " ").replace("\\ ", " ")
    line = line.replace("\\&", "").replace("\\%", "").replace("\\|", "")
    return line


def man_page():
    """The page as {section: {subsection: [tags of its .TP items]}}, and the
    text of each section. Text before the first .SS is under ""."""
    with open(options.man, encoding="utf-8") as page:
        lines = [plain(line.rstrip("\n")) for line in page if not line.startswith('.\\"')]
    tags, text = {}, {}
    section, subsection = "", ""
    for index, line in enumerate(lines):
        if line.startswith(".SH"):
            section, subsection = line[3:].strip().strip('"'), ""
            tags.setdefault(section, {}).setdefault("", [])
            text.setdefault(section, [])
        elif line.startswith(".SS"):
            subsection = line[3:].strip().strip('"')
            tags.setdefault(section, {}).setdefault(subsection, [])
        elif line.startswith(".TP") and index + 1 < len(lines):
            tags.setdefault(section, {}).setdefault(subsection, []).append(lines[index + 1])
        if section:
            text[section].append(line)
    return tags, {name: "\n".join(body) for name, body in text.items()}


def tag_options(tag):
    """The option names an item's tag shows: ".BR -o ", " --output " OUT"."""
    return set(re.findall(r"(?:^|[\s\"])(--?[a-z][a-z0-9-]*)", tag.split(None, 1)[1] if tag.startswith(".") else tag))


def tag_word(tag):
    """The one word of a tag: ".B list" or "12"."""
    words = tag.split()
    if words and words[0].startswith("."):
        words = words[1:]
    return words[0] if len(words) == 1 else None


def heading_names(heading, word):
    return re.search(rf"(^|[\s,]){re.escape(word)}([\s,:]|$)", heading) is not None


# --- the exit codes ----------------------------------------------------------------

def exit_codes():
    """{name: value} of the command's ExitCode enumeration. A value is a number
    or the code of one of the host's kinds of failure, read from its table."""
    with open(options.status, encoding="utf-8") as header:
        status = header.read()
    kinds = dict(re.findall(r"\{ErrorKind::(k\w+),[^}]*,\s*(\d+)\}", status))
    assert kinds, f"read no kinds of failure from {options.status}"
    with open(options.exit_codes, encoding="utf-8") as header:
        source = header.read()
    body = re.search(r"enum ExitCode[^{]*\{(.*?)\};", source, re.S)
    assert body, f"no enum ExitCode in {options.exit_codes}"
    codes = {}
    for name in re.findall(r"^\s*(kExit\w+)", body.group(1), re.M):
        value = re.search(rf"\b{name}\s*=\s*([^,]+),", body.group(1))
        assert value, f"{name} in {options.exit_codes} has no value this test can read"
        value = value.group(1).strip()
        kind = re.fullmatch(r"refhost::ExitCodeFor\(refhost::ErrorKind::(k\w+)\)", value)
        if re.fullmatch(r"\d+", value):
            codes[name] = int(value)
        elif kind and kind.group(1) in kinds:
            codes[name] = int(kinds[kind.group(1)])
        else:
            raise AssertionError(f"{name} = {value} in {options.exit_codes}: a value this test cannot read")
    assert codes, f"read no exit codes from {options.exit_codes}"
    return codes


# --- the completion -------------------------------------------------------------

def complete(*words, folder=None):
    """COMPREPLY for a command line whose last word is being completed, as bash
    computes it from the completion script; run in `folder`."""
    array = " ".join("'" + word.replace("'", "'\\''") + "'" for word in words)
    script = (f"source {options.completion_quoted} || exit 97\n"
              f"[ \"$(complete -p arcfilter)\" = 'complete -F _arcfilter arcfilter' ] || exit 98\n"
              f"COMP_WORDS=({array}); COMP_CWORD={len(words) - 1}; COMPREPLY=()\n"
              "_arcfilter || exit 99\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, cwd=folder, timeout=60)
    assert done.returncode == 0, {97: "the completion script cannot be sourced",
                                  98: "the script does not register 'complete -F _arcfilter arcfilter'",
                                  99: "_arcfilter failed"}.get(done.returncode, done.stderr) + f": {done.stderr}"
    assert not done.stderr, f"completing {words}: {done.stderr}"
    return set(line for line in done.stdout.splitlines() if line)


class Drift(unittest.TestCase):
    """What the command has, against what the page and the completion name."""

    @classmethod
    def setUpClass(cls):
        cls.subcommands = subcommands()
        cls.global_options = help_options()
        cls.options = {sub: help_options(sub) for sub in cls.subcommands}
        cls.tags, cls.text = man_page()

    def test_man_page_documents_every_subcommand(self):
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"):
            self.assertIn(section, self.tags, f"the man page has no section {section}")
        items = {tag_word(tag) for tag in self.tags["COMMANDS"][""]}
        for sub in self.subcommands:
            self.assertIn(sub, items, f"the man page's COMMANDS has no item for {sub}")
            self.assertRegex(self.text["SYNOPSIS"], rf"\b{sub}\b", f"the man page's SYNOPSIS lacks {sub}")
        self.assertEqual(set(), items - set(self.subcommands),
                         "the man page's COMMANDS describes subcommands arcfilter --help does not list")

    def test_man_page_documents_every_option(self):
        subsections = self.tags["OPTIONS"]
        documented = {heading: set().union(*map(tag_options, tags)) if tags else set()
                      for heading, tags in subsections.items()}
        self.assertIn("Global options", documented, "the man page's OPTIONS has no subsection 'Global options'")
        problems = []
        for name in sorted(self.global_options - documented["Global options"]):
            problems.append(f"{name} (arcfilter --help) is not an item of 'Global options'")
        for name in sorted(documented["Global options"] - self.global_options):
            problems.append(f"'Global options' documents {name}, which arcfilter --help does not list")
        for sub, names in self.options.items():
            headings = [heading for heading in documented if heading_names(heading, sub)]
            if not headings and names - self.global_options:
                problems.append(f"no subsection of OPTIONS names {sub}")
            mine = documented["Global options"].union(*(documented[heading] for heading in headings))
            for name in sorted(names - mine):
                problems.append(f"{name} ({sub} --help) is not an item of a subsection of OPTIONS naming {sub}")
            for heading in headings:
                for name in sorted(documented[heading] - names):
                    problems.append(f"'{heading}' documents {name}, which {sub} --help does not list")
        self.assertEqual([], problems)

    def test_man_page_lists_every_exit_code(self):
        codes = exit_codes()
        listed = {tag_word(tag) for tag in self.tags["EXIT STATUS"][""]}
        problems = [f"{name} = {value} (exit_codes.h) is not an item of the man page's EXIT STATUS"
                    for name, value in sorted(codes.items()) if str(value) not in listed]
        problems += [f"EXIT STATUS lists {word}, which exit_codes.h does not have"
                     for word in sorted(listed - {str(value) for value in codes.values()}, key=str)]
        self.assertEqual([], problems)

    def test_completion_offers_every_subcommand_and_option(self):
        problems = []
        offered = complete("arcfilter", "")
        if offered != set(self.subcommands):
            problems.append(f"'arcfilter <TAB>' offers {sorted(offered)}, the subcommands are {self.subcommands}")
        lines = [(["arcfilter", "-"], self.global_options, "arcfilter --help")]
        for sub, names in self.options.items():
            lines.append((["arcfilter", sub, "--"], long_options(names), f"{sub} --help"))
            lines.append((["arcfilter", sub, "-"], names, f"{sub} --help"))
        for words, names, source in lines:
            offered = complete(*words)
            line = " ".join(words)
            problems += [f"'{line}<TAB>' does not offer {name}" for name in sorted(names - offered)]
            problems += [f"'{line}<TAB>' offers {name}, which {source} does not list"
                         for name in sorted(offered - names)]
        self.assertEqual([], problems)


class Completion(unittest.TestCase):
    """The completion as bash runs it, in a folder with a file and a folder."""

    def test_command_lines(self):
        folder = tempfile.mkdtemp(prefix="arcfilter-completion-")
        try:
            open(os.path.join(folder, "a.7z"), "w").close()
            open(os.path.join(folder, "a b.cab"), "w").close()
            os.mkdir(os.path.join(folder, "adir"))
            files = {"a.7z", "a b.cab", "adir"}
            cases = [
                (["arcfilter", "ex"], {"extract"}),
                (["arcfilter", "extract", "--fo"], {"--force"}),
                (["arcfilter", "list", "--j"], {"--json"}),
                (["arcfilter", "scan", "--j"], {"--jobs", "--json"}),
                (["arcfilter", "--filter-library", "x.so", "scan", "--v"], {"--verbose"}),
                (["arcfilter", "--ver"], {"--version"}),
                (["arcfilter", "list", "a"], files),
                (["arcfilter", "list", "a.7z", "a"], files),
                (["arcfilter", "extract", "a"], files),
                (["arcfilter", "extract", "a.7z", ""], set()),  # entry numbers
                (["arcfilter", "extract", "a.7z", "1", "-o", "a"], files),
                (["arcfilter", "extract", "a.7z", "1", "--output", "=", "a"], files),
                (["arcfilter", "extract", "a.7z", "--all", "-d", ""], {"adir"}),
                (["arcfilter", "extract", "a.7z", "--all", "--directory", "a"], {"adir"}),
                (["arcfilter", "extract", "-d", "adir", "a"], files),  # the archive, after -d's value
                (["arcfilter", "scan", ""], {"adir"}),
                (["arcfilter", "scan", "--jobs", "4", "a"], {"adir"}),
                (["arcfilter", "scan", "adir", ""], set()),
                (["arcfilter", "scan", "--files-from", "a"], files),
                (["arcfilter", "--filter-library", "a"], files),
                (["arcfilter", "list", "--file-id", ""], {"1820", "1826", "1827"}),
                (["arcfilter", "extract", "--jobs", ""], set()),
                (["arcfilter", "list", "--", "-"], set()),  # after --, a file name
                (["arcfilter", "info", "-"], {"-h", "--help"}),
            ]
            for words, expected in cases:
                with self.subTest(line=" ".join(words)):
                    self.assertEqual(expected, complete(*words, folder=folder))
        finally:
            shutil.rmtree(folder)


class Rendering(unittest.TestCase):
    def test_groff_renders_the_page_without_warnings(self):
        done = subprocess.run([options.groff, "-man", "-ww", "-z", options.man], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((0, ""), (done.returncode, done.stderr))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--arcfilter", "--man", "--completion", "--exit-codes", "--status", "--groff"):
        parser.add_argument(name, required=True)
    options, rest = parser.parse_known_args()
    for name in ("arcfilter", "man", "completion", "exit_codes", "status"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    options.completion_quoted = "'" + options.completion.replace("'", "'\\''") + "'"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
