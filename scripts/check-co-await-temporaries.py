#!/usr/bin/env python3
"""Flags temporaries with destructors inside a `co_await` statement.

g++ 12 miscompiles a lambda with captures that sits in the same full
expression as a `co_await` (its destructor runs twice: a double free, or a
use after free of its captures); see docs/runtime.md. This check reads every
C++ source of the tree and flags, in each statement whose own text (nested
lambda bodies excluded) holds a `co_await`:

  - a lambda that captures anything but references and `this`
    (`[x]`, `[=]`, `[p = std::move(p)]`, `[self = shared_from_this()]` ...);
  - an explicitly built temporary of a type with a destructor:
    std::string, std::vector, std::function, std::make_shared/make_unique,
    fmt::format, std::to_string;
  - an `if` or `while` condition that is a bare `co_await` (or its negation):
    converting the awaited value in the condition (an optional or a result
    with a destructor) crashes the same way.

It also flags, anywhere, a `co_spawn` whose completion token is a plain
`use_awaitable`: Asio then forwards the awaiting coroutine's cancellation
to the spawned work's executor through a pointer to a signal that dies
with the work, so a cancellation still queued there when the work ends
runs on freed memory. `runtime::run_on` (common/runtime/run_on.h) does the
same hop with a signal that outlives the work.

Bind the value to a named local in a statement of its own and pass that:

    auto lookup = [host] { return system_lookup(host); };
    auto found = co_await runtime::run_blocking(std::move(lookup));

and test an awaited value through a named local (`auto got = co_await
recv(); if (!got) ...`, or `while (auto got = co_await recv())`).

A real false positive (say a capture of a plain int) is silenced with a
comment `co-await-temporary-ok: <why>` on any line of the statement.

Usage: check-co-await-temporaries.py [ROOT]   (exit 1 when anything is found)
"""

import os
import re
import sys

TREES = ("skarn-lib", "skarn-ffi", "skarn-cli", "skarn-netstack", "skarn-dns", "kit",
         "packet-tunnel", "transparent-proxy", "desktop", "bench", "fuzz")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
SILENCE = "co-await-temporary-ok"

TEMPORARY = re.compile(
    r"(?<![<,])(?<![<,] )\bstd::(?:string|vector\s*<[^;]*?>|function\s*<[^;]*?>)\s*[({]"
    r"|\bstd::make_(?:shared|unique)\s*<"
    r"|\bfmt::format\s*\("
    r"|\bstd::to_string\s*\(")
CO_AWAIT = re.compile(r"\bco_await\b")
CONDITION = re.compile(r"\b(?:if|while)\s*\(\s*!?\s*co_await\b")
CO_SPAWN = re.compile(r"\bco_spawn\s*\(")
PLAIN_USE_AWAITABLE = re.compile(r"(?:(?:boost::)?asio::)?use_awaitable")
# What may stand before the `[` of a lambda (an array subscript follows a
# name, `)` or `]` instead).
LAMBDA_LEAD = set("(,={};:?!&|<>+-*/%^~") | {""}
LEAD_WORDS = ("return", "co_await", "co_return", "co_yield")


def strip(src):
    """Blanks comments and literal contents, keeping offsets and newlines."""
    out = list(src)
    i, n = 0, len(src)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and src.startswith('"', i + 1) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', src[i:])
            if not m:
                i += 1
                continue
            end = src.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 2, end - 1)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and src[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(text, i, open_c, close_c):
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def previous_token(text, i):
    j = i - 1
    while j >= 0 and text[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if text[j].isalnum() or text[j] == "_":
        k = j
        while k >= 0 and (text[k].isalnum() or text[k] == "_"):
            k -= 1
        return text[k + 1:j + 1]
    return text[j]


def copying_captures(text, start, end):
    """The captures between `[` at start and `]` at end that copy a value."""
    body = text[start + 1:end]
    captures, depth, cur = [], 0, ""
    for c in body:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == "," and depth == 0:
            captures.append(cur.strip())
            cur = ""
        else:
            cur += c
    captures.append(cur.strip())
    return [c for c in captures
            if c and c != "this" and not re.fullmatch(r"&\s*(\w+(\s*\.\.\.)?)?", c)]


def lambda_copies(own, text):
    """Yields (offset, captures) for lambdas with copying captures in `own`."""
    for start in own:
        if text[start] != "[" or text.startswith("[[", start) or (start > 0 and text[start - 1] == "["):
            continue
        lead = previous_token(text, start)
        if lead not in LAMBDA_LEAD and lead not in LEAD_WORDS:
            continue
        end = matching(text, start, "[", "]")
        after = text[end + 1:end + 12].lstrip()
        if not after or not (after[0] in "({<" or after.startswith(("mutable", "->", "constexpr", "noexcept"))):
            continue
        copies = copying_captures(text, start, end)
        if copies:
            yield start, copies


def statements(text, lo, hi):
    """Yields (first, last, own offsets) of every statement in text[lo:hi].

    A statement ends at `;`, `{` or `}` outside parentheses; braces inside
    parentheses (lambda bodies, braced initialisers) are scanned as blocks of
    their own and left out of the enclosing statement's own text.
    """
    seg_start, own, depth, i = lo, [], 0, lo
    while i < hi:
        c = text[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        if c == "{":
            close = matching(text, i, "{", "}")
            if depth <= 0:
                yield seg_start, i, own
                own = []
            yield from statements(text, i + 1, close)
            i = close + 1
            if depth <= 0:
                seg_start = i
            continue
        if c == ";" and depth <= 0:
            yield seg_start, i, own
            seg_start, own = i + 1, []
        else:
            own.append(i)
        i += 1
    yield seg_start, hi, own


def check_file(path, rel):
    with open(path, encoding="utf-8", errors="replace") as f:
        return check_text(f.read(), rel)


def last_argument(text, open_paren):
    """The text of the last top-level argument of the call opened at `open_paren`."""
    close = matching(text, open_paren, "(", ")")
    depth, start = 0, open_paren + 1
    for k in range(open_paren + 1, close):
        c = text[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            start = k + 1
    return text[start:close].strip()


def check_text(src, rel):
    if "co_await" not in src and "co_spawn" not in src:
        return []
    text = strip(src)
    lines = src.split("\n")
    line_of = lambda off: text.count("\n", 0, off) + 1
    findings = []
    for m in CO_SPAWN.finditer(text):
        if not PLAIN_USE_AWAITABLE.fullmatch(last_argument(text, m.end() - 1)):
            continue
        line = line_of(m.start())
        if SILENCE in lines[line - 1]:
            continue
        findings.append(f"{rel}:{line}: co_spawn awaited through use_awaitable "
                        f"(its cancellation can outlive the work: use runtime::run_on)")
    for first, last, own in statements(text, 0, len(text)):
        if not own:
            continue
        chars = [" "] * (last - first)
        for k in own:
            chars[k - first] = text[k]
        own_text = "".join(chars)
        if not CO_AWAIT.search(own_text):
            continue
        first_line, last_line = line_of(first + (len(own_text) - len(own_text.lstrip()))), line_of(last)
        if any(SILENCE in lines[k - 1] for k in range(first_line, last_line + 1)):
            continue
        for start, copies in lambda_copies(own, text):
            findings.append(f"{rel}:{line_of(start)}: lambda capturing {', '.join(copies)} inside a co_await statement")
        for m in TEMPORARY.finditer(own_text):
            findings.append(f"{rel}:{line_of(first + m.start())}: temporary {m.group(0).strip()}... inside a co_await statement")
        for m in CONDITION.finditer(own_text):
            findings.append(f"{rel}:{line_of(first + m.start())}: co_await result converted in a condition "
                            f"(bind it to a named local)")
    return findings


# Statements the check must flag (and not flag): it runs them first, so a
# change to the scanner that stops finding the fault fails loudly.
SELF_TEST = (
    ("co_await run_blocking([host] { return lookup(host); });", 1),
    ("auto r = co_await f(x) + g([s] { return *s; });", 1),
    ("auto t = co_await\n  (h() || k([p = std::move(p)]() mutable { return p; }));", 1),
    ("co_await send(std::string(\"x\"), fmt::format(\"{}\", 1));", 2),
    ("co_await g(arr[i], [&] { return 1; }, [&x, this] { return 2; });", 0),
    ("auto lookup = [host] { return 1; };\nauto r = co_await run_blocking(std::move(lookup));", 0),
    ("co_spawn(ex, [self = shared_from_this()]() -> awaitable<void> { co_await self->run(); }, detached);", 0),
    ("auto item = co_await receive<std::pair<std::vector<int>, int>>(q);", 0),
    ("co_await f([n] { return n; });  // co-await-temporary-ok: an int", 0),
    ("auto s = \"co_await f([x] {})\"; // co_await g([y] {})", 0),
    ("while (co_await datagram->recv()) {\n  ++n;\n}", 1),
    ("if (!co_await send(q, 1)) return;", 1),
    ("while (auto p = co_await datagram->recv()) {\n  ++n;\n}", 0),
    ("auto sent = co_await send(q, 1);\nif (!sent) return;", 0),
    ("auto r = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);", 1),
    ("auto op = co_spawn(ex, f(a, b(c)),\n  use_awaitable);\nco_await std::move(op);", 1),
    ("co_await asio::co_spawn(loop, std::move(work), token);", 0),
    ("co_spawn(ex, run(), asio::bind_cancellation_slot(slot, asio::use_awaitable));", 0),
)


def self_test():
    failures = 0
    for snippet, expected in SELF_TEST:
        found = check_text("void f() {\n" + snippet + "\n}\n", "self-test")
        if len(found) != expected:
            print(f"self-test: expected {expected} finding(s), got {len(found)} in:\n{snippet}\n{found}")
            failures += 1
    return failures == 0


def main():
    if not self_test():
        return 2
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    findings = []
    for tree in TREES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, tree)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    path = os.path.join(dirpath, name)
                    findings += check_file(path, os.path.relpath(path, root))
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} findings: temporaries or converted results inside co_await statements "
              f"(bind them to named locals first), or co_spawn awaited through use_awaitable "
              f"(use runtime::run_on); see docs/runtime.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
