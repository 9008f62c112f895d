#!/usr/bin/python3
"""The user guide, docs/guide.md, made into what the packages ship.

  render.py text GUIDE OUT                  README.txt: the guide with CRLF line ends
  render.py markdown GUIDE OUT              the guide as Markdown, for the Linux package
  render.py man GUIDE OUT --page P --version V --date YYYY-MM-DD
                                            a man page (roff) for program P
  render.py toc GUIDE                       the guide's table of contents

The guide keeps to a small part of Markdown so that this needs no converter beyond the
standard library: "#" headings, paragraphs, "- " and "1. " lists, code blocks indented
by four blanks, `code`, **strong**, and [text](target) links; whole lines of HTML
comments are notes to the tests and dropped. The page of the Show is the guide's section
headed "The command-line Show"; the agent's page is the rest.

A man page has only what applies on Linux: it leaves out a section whose title names
Windows, a list item that begins with "Windows:", and a paragraph that begins with
"Windows:" with what follows it up to the next paragraph that begins with "Linux". The
sections titled as a man page's own (Options, Exit status, Environment, Files) become
those; the others are subsections of the description, in the guide's order. The date
is given, so the page is the same whenever it is built from one commit.
"""

import argparse
import re
import sys

SHOW_SECTION = "The command-line Show"
PAGES = {
    "kestu8-deck": ("the KESTU8 Deck agent: lets a paired Show drive this computer",
                    "[-port N] [-name NAME] [-dir FOLDER] [-new-key] [-startup on|off] [-version]",
                    ["kestu8-deck-show(1)", "avahi-daemon(8)", "xdg-open(1)"]),
    "kestu8-deck-show": ("a command-line Show for the KESTU8 Deck agent",
                         "[options] HOST [OP [ARG]]\n.br\n\\fBkestu8-deck-show\\fR -browse",
                         ["kestu8-deck(1)", "avahi-browse(1)"]),
}
# The guide's sections that are a man page's own, and those in their usual order.
MAN_SECTIONS = {"Options": "OPTIONS", "Exit status": "EXIT STATUS", "Environment": "ENVIRONMENT",
                "Files": "FILES", "Where the files are": "FILES"}
MAN_ORDER = ["OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES"]
GUIDE = "/usr/share/doc/kestu8-deck/guide.md"


NOTE = re.compile(r"^\s*<!--.*-->\s*$")


def drop_notes(lines):
    """The guide without its notes to the tests: whole lines of HTML comments, each naming
    a text the guide quotes from a program and where the program says it."""
    return [line for line in lines if not NOTE.match(line)]


def sections(lines):
    """The guide as (level, title, body lines), the text before the first heading as
    level 0."""
    out = [(0, "", [])]
    for line in lines:
        m = re.match(r"^(#{1,3}) (.*)$", line)
        if m:
            out.append((len(m.group(1)), m.group(2).strip(), []))
        else:
            out[-1][2].append(line)
    return out


def escape(text):
    text = text.replace("\\", "\\e")
    return text.replace("-", "\\-")


def inline(text):
    """`code` bold, **strong** bold, links by their text; the rest escaped."""
    out = []
    pattern = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\([^)]*\)")
    pos = 0
    for m in pattern.finditer(text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + escape(m.group(1)) + "\\fR")
        elif m.group(2) is not None:
            out.append("\\fB" + escape(m.group(2)) + "\\fR")
        else:
            out.append(escape(m.group(3)))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def roff_line(text):
    """A text line that roff will not take for a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def is_item(line):
    return re.match(r"^\s*(- |\d+\. )", line) is not None


def for_linux(body):
    """The body without its parts for Windows."""
    out = []
    windows = False
    i = 0
    while i < len(body):
        line = body[i]
        starts_paragraph = line.strip() and not line.startswith(" ") and not is_item(line) and \
            (i == 0 or body[i - 1] == "")
        if starts_paragraph:
            if line.startswith("Windows:"):
                windows = True
            elif line.startswith("Linux"):
                windows = False
        m = re.match(r"^(\s*)- Windows:", line)
        if m and not windows:
            i += 1
            while i < len(body) and body[i].startswith(m.group(1) + "  ") and not is_item(body[i]):
                i += 1
            continue
        if not windows:
            out.append(line)
        i += 1
    return out


def body_to_roff(body):
    out = []
    para = []

    def flush():
        if para:
            out.append(roff_line(inline(" ".join(para))))
            para.clear()

    i = 0
    while i < len(body):
        line = body[i]
        if line.startswith("    "):
            flush()
            block = []
            while i < len(body) and (body[i].startswith("    ") or body[i] == ""):
                block.append(body[i][4:])
                i += 1
            while block and block[-1] == "":
                block.pop()
            out += [".PP", ".RS 4", ".nf"] + [roff_line(escape(b)) for b in block] + [".fi", ".RE", ".PP"]
            continue
        m = re.match(r"^(\s*)(- |\d+\. )(.*)$", line)
        if m:
            flush()
            indent = len(m.group(1))
            mark = "\\(bu" if m.group(2) == "- " else m.group(2).strip()
            item = [m.group(3)]
            i += 1
            while i < len(body) and body[i].startswith(" " * (indent + 2)) and \
                    not re.match(r"^\s*(- |\d+\. )", body[i]):
                item.append(body[i].strip())
                i += 1
            if indent:
                out.append(".RS 4")
            out += [".IP %s 4" % mark, roff_line(inline(" ".join(item)))]
            if indent:
                out.append(".RE")
            continue
        if line.strip() == "":
            flush()
            if out and out[-1] != ".PP":
                out.append(".PP")
        else:
            para.append(line.strip())
        i += 1
    flush()
    while out and out[0] == ".PP":
        out.pop(0)
    while out and out[-1] == ".PP":
        out.pop()
    return out


def man(lines, page, version, date):
    summary, synopsis, see_also = PAGES[page]
    out = ['.TH %s 1 "%s" "kestu8-deck %s" "KESTU8 Deck"' % (escape(page.upper()), date, version),
           ".SH NAME", "%s \\- %s" % (escape(page), escape(summary)),
           ".SH SYNOPSIS", "\\fB%s\\fR %s" % (escape(page), escape(synopsis).replace("\\e", "\\"))]
    secs = sections(lines)
    if page == "kestu8-deck-show":
        start = next(i for i, s in enumerate(secs) if s[1] == SHOW_SECTION)
        level = secs[start][0]
        intro = secs[start][2]
        rest = []
        for s in secs[start + 1:]:
            if s[0] <= level:
                break
            rest.append(s)
    else:
        intro = [line for s in secs if s[0] <= 1 for line in s[2] + [""]]
        rest, skipping = [], None
        for s in secs:
            if skipping is not None and s[0] > skipping:
                continue
            skipping = None
            if s[1] == SHOW_SECTION:
                skipping = s[0]
                continue
            if s[0] >= 2 and s[1] != "Contents":
                rest.append(s)
    described, own = [], {}
    skipping = None
    for level, title, body in rest:
        if skipping is not None and level > skipping:
            continue
        skipping = None
        if re.search(r"\bWindows\b", title):
            skipping = level
            continue
        body = for_linux(body)
        if title in MAN_SECTIONS:
            own.setdefault(MAN_SECTIONS[title], []).extend(body + [""])
        else:
            described.append((title, body))
    out.append(".SH DESCRIPTION")
    out += body_to_roff(for_linux(intro))
    for title, body in described:
        out.append('.SS "%s"' % escape(title))
        out += body_to_roff(body)
    for name in MAN_ORDER:
        if name in own:
            out.append('.SH "%s"' % name)
            out += body_to_roff(own[name])
    out.append('.SH "SEE ALSO"')
    out.append(", ".join("\\fB%s\\fR(%s)" % (escape(p[:-3]), p[-2]) for p in see_also) + ".")
    out.append(".PP")
    out.append("The whole guide, for Windows too: \\fI%s\\fR." % escape(GUIDE))
    return "\n".join(out) + "\n"


def toc(lines):
    return "".join("  " * (s[0] - 2) + "- " + s[1] + "\n"
                   for s in sections(lines) if s[0] >= 2 and s[1] != "Contents")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["text", "markdown", "man", "toc"])
    ap.add_argument("guide")
    ap.add_argument("out", nargs="?")
    ap.add_argument("--page", choices=sorted(PAGES))
    ap.add_argument("--version", default="")
    ap.add_argument("--date", default="")
    a = ap.parse_args()
    with open(a.guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = drop_notes(lines)
    if a.kind == "toc":
        sys.stdout.write(toc(lines))
        return
    if a.kind in ("text", "markdown"):
        end = "\r\n" if a.kind == "text" else "\n"
        data = "".join(line + end for line in lines)
    else:
        data = man(lines, a.page, a.version, a.date)
    with open(a.out, "w", encoding="utf-8", newline="") as f:
        f.write(data)


if __name__ == "__main__":
    main()
