#!/usr/bin/env python3
"""Checks that both string tables of the desktop app hold every key the
views and the model look up.

Keys are the English texts themselves. They are collected from the sources:
- QML: the first argument of every lookup (qsTr, tr, trFormat, localized,
  localizedFormat, localizedCount, WindowText.get/format, VeskText.get/format/count) and of the files' own helpers
  that hand their first parameter straight to one; literal branches of a
  conditional argument count, compared literals do not;
- C++: the first argument of AppLanguageController::localized,
  localizedFormat and localizedCount, tr and the files' own helpers that hand a parameter to
  them, and the texts the model keeps as keys and shows through a lookup
  later (status lines, failure texts, error descriptions, the framework's
  whole-sentence error descriptions included).

Usage: check-language-tables.py <source root> [--list]
An entry is a text, or a counted text's forms by plural category
({"one": ..., "other": ...}; "other" always). Exits 1 and names each
missing key when a table lacks one; --list prints
the collected keys instead.
"""

import json
import os
import re
import sys

QML_LOOKUPS = {"qsTr", "tr", "trFormat", "localized", "localizedFormat", "localizedCount",
               # Marks a key that is looked up later, through a variable
               # (a validation text a function returns, a row's label).
               "QT_TR_NOOP", "qsTrNoOp"}
QML_QUALIFIED_LOOKUPS = {"WindowText.get", "WindowText.format", "VeskText.get", "VeskText.format", "VeskText.count",
                         "WindowText.count"}
CPP_LOOKUPS = {"localized", "localizedFormat", "localizedCount", "tr", "qsTr"}
# Plural categories a counted text's forms may be written for.
PLURAL_CATEGORIES = {"zero", "one", "two", "few", "many", "other"}
# Model texts kept as keys and looked up where they are shown: the first
# string argument of these calls.
CPP_KEY_SINKS = {
    "setMessage", "endProfileUpdate", "setKeyMessage", "setRoutingResourceMessage", "setNetworkEngineMessage",
    "setRoutingModeMessage", "beginProfileUpdate", "failed", "localizedConnectionError", "setBypassMessage",
    "setStatusMessage", "reportProfileError", "finish", "fail", "keyed_text", "generatedName",
}
# Desktop notifications: the title and the body of post(identifier,
# title, body), looked up when the notification goes out.
CPP_NOTIFICATION_POSTS = {"post"}
# A change of the custom rules: the line shown when it succeeds, its
# second argument.
CPP_OUTCOME_CHANGES = {"change"}
# Error descriptions: the second argument of make_error, when it is one
# whole literal.
CPP_ERROR_MAKERS = {"make_error"}

STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CALL = re.compile(r'(?<![\w$])((?:[A-Za-z_$][\w$]*(?:::|\.))*[A-Za-z_$][\w$]*)\s*\(')
COMPARISON = re.compile(r'(===|!==|==|!=|<|>|\+|\bcase)\s*$')
COMPARED = re.compile(r'^\s*(===|!==|==|!=|\?\?|\+|\.)')


def unescape(text):
    text = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)
    return text.replace('\\"', '"').replace("\\n", "\n").replace("\\t", "\t").replace("\\\\", "\\")


def strip_comments(text, qml):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or (qml and c in "'`"):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            out.append(" " * 0)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def after_string(text, i):
    """Where the quoted string that opens at text[i] ends (one past it)."""
    j, n = i + 1, len(text)
    while j < n and text[j] != text[i]:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def call_arguments(text, open_paren):
    """The argument text of the call whose '(' is at open_paren, split at
    its top-level commas."""
    depth, i, start, args = 0, open_paren, open_paren + 1, []
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'`":
            i = after_string(text, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                return args
        elif c == "," and depth == 1:
            args.append(text[start:i])
            start = i + 1
        i += 1
    return args


def literal_keys(argument, cpp):
    """The literals an argument can evaluate to: itself, or the branches
    of a conditional; literals inside nested calls or compared with
    something are not keys. Adjacent C++ literals are joined."""
    keys = []
    depth = 0
    i, n = 0, len(argument)
    pending = None
    while i < n:
        c = argument[i]
        if c == '"':
            m = STRING.match(argument, i)
            if not m:
                break
            before = argument[:i]
            after = argument[m.end():]
            if depth == 0 and not COMPARISON.search(before) and not COMPARED.match(after):
                text = unescape(m.group(1))
                if cpp and pending is not None and argument[pending[1]:i].strip() == "":
                    keys[-1] += text
                else:
                    keys.append(text)
                pending = (i, m.end())
            i = m.end()
            continue
        if c == "'" and not cpp:
            j = i + 1
            while j < n and argument[j] != "'":
                j += 2 if argument[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            # QStringLiteral("...") and friends wrap the literal itself.
            head = argument[:i].rstrip()
            if cpp and re.search(r'(QStringLiteral|QLatin1String|fromUtf8|QString|std::string|std::string_view)$', head):
                i += 1
                continue
            depth += 1
        elif c in ")]}":
            if depth > 0:
                depth -= 1
        i += 1
    return [k for k in keys if re.search(r"[A-Za-z]", k)]


def string_spans(text, qml):
    """Where the string literals of a text are, so that a call-like text
    inside one is not taken for a call."""
    spans, i, n = [], 0, len(text)
    quotes = "\"'`" if qml else "\""
    while i < n:
        c = text[i]
        if c in quotes or (not qml and c == "'"):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            if c in quotes:
                spans.append((i, j))
            i = j + 1
        else:
            i += 1
    return spans


def inside(spans, position):
    lo, hi = 0, len(spans)
    while lo < hi:
        mid = (lo + hi) // 2
        if spans[mid][1] < position:
            lo = mid + 1
        else:
            hi = mid
    return lo < len(spans) and spans[lo][0] < position <= spans[lo][1]


def helper_names(text, lookups, qml):
    """Functions of a file that pass their first parameter straight to a
    lookup: calls of them are lookups too."""
    names = set()
    if qml:
        pattern = re.compile(r'function\s+(\w+)\s*\(\s*(\w+)[^)]*\)\s*\{')
    else:
        pattern = re.compile(r'\b(\w+)\s*\(\s*(?:const\s+)?[\w:<>]+\s*[*&]?\s*(\w+)[^)]*\)\s*(?:const\s*)?\{')
    for m in pattern.finditer(text):
        body = text[m.end():m.end() + 400]
        end = body.find("\n}")
        if end >= 0:
            body = body[:end]
        names_alt = "|".join(re.escape(x) for x in sorted(lookups))
        if re.search(r'(?:^|[^\w])(?:[\w.:]*(?:\.|::))?(?:%s)\s*\(\s*(?:QString::fromStdString\(|QString::fromUtf8\(|QString\(|QLatin1String\()?\s*%s\s*\)*\s*[,)]'
                     % (names_alt, re.escape(m.group(2))), body):
            names.add(m.group(1))
    return names


def qml_texts(root):
    """Every view's text without its comments, by path."""
    texts = {}
    for base, dirs, files in os.walk(os.path.join(root, "desktop")):
        dirs[:] = [d for d in dirs if d not in ("tests", "testdata", "fixtures")]
        for f in files:
            if f.endswith(".qml"):
                path = os.path.join(base, f)
                texts[path] = strip_comments(open(path, encoding="utf-8").read(), True)
    return texts


def collect(root):
    keys = {}
    qml_files, cpp_files = [], []
    for base, dirs, files in os.walk(os.path.join(root, "desktop")):
        dirs[:] = [d for d in dirs if d not in ("tests", "testdata", "fixtures")]
        for f in files:
            path = os.path.join(base, f)
            if f.endswith(".qml"):
                qml_files.append(path)
            elif f.endswith((".cpp", ".h")) and "test" not in f and not f.startswith("fake_"):
                cpp_files.append(path)

    # The framework's error descriptions reach the pages through the
    # model: its whole-sentence ones are keys too.
    kit_files = []
    for base, dirs, files in os.walk(os.path.join(root, "kit")):
        dirs[:] = [d for d in dirs if d not in ("testing", "testdata")]
        kit_files += [os.path.join(base, f) for f in files if f.endswith(".cpp") and "test" not in f]
    texts = {p: strip_comments(open(p, encoding="utf-8").read(), p.endswith(".qml"))
             for p in qml_files + cpp_files + kit_files}

    def add(key, where):
        keys.setdefault(key, where)

    for p in qml_files:
        text = texts[p]
        qml_helpers = helper_names(text, QML_LOOKUPS | QML_QUALIFIED_LOOKUPS, True)
        spans = string_spans(text, True)
        for m in CALL.finditer(text):
            if inside(spans, m.start()):
                continue
            name = m.group(1)
            last = name.split(".")[-1]
            if not (name in QML_QUALIFIED_LOOKUPS or last in QML_LOOKUPS or last in qml_helpers):
                continue
            if last in ("get", "format", "count") and name not in QML_QUALIFIED_LOOKUPS and last not in qml_helpers:
                continue
            args = call_arguments(text, m.end() - 1)
            if args:
                for k in literal_keys(args[0], False):
                    add(k, os.path.relpath(p, root))
    for p in cpp_files:
        text = texts[p]
        cpp_helpers = helper_names(text, CPP_LOOKUPS, False)
        spans = string_spans(text, False)
        for m in CALL.finditer(text):
            if inside(spans, m.start()):
                continue
            name = m.group(1)
            last = re.split(r"::|\.", name)[-1]
            args = None
            if last in CPP_LOOKUPS or last in cpp_helpers or last in CPP_KEY_SINKS:
                args = call_arguments(text, m.end() - 1)
                candidates = args[:1]
            elif last in CPP_OUTCOME_CHANGES:
                # change(operation, outcome line): the line shown after it.
                args = call_arguments(text, m.end() - 1)
                candidates = args[1:2]
            elif last in CPP_NOTIFICATION_POSTS:
                # post(identifier, title, body): the title and the body.
                args = call_arguments(text, m.end() - 1)
                candidates = args[1:3]
            elif last in CPP_ERROR_MAKERS:
                args = call_arguments(text, m.end() - 1)
                candidates = args[1:2]
                # Only one whole literal: a built text is no key.
                if candidates and not re.fullmatch(r'\s*"(?:[^"\\]|\\.)*"\s*', candidates[0]):
                    candidates = []
            else:
                continue
            for a in candidates:
                for k in literal_keys(a, True):
                    add(k, os.path.relpath(p, root))
    # Notification titles kept by kind: the text of each AutomationAlertKind.
    alert_kind = re.compile(r'AutomationAlertKind\{\s*"[^"]*"\s*,\s*"((?:[^"\\]|\\.)*)"\s*\}')
    for p in cpp_files:
        for m in alert_kind.finditer(texts[p]):
            add(unescape(m.group(1)), os.path.relpath(p, root))
    # Status lines kept as keys: a literal (or a conditional's literals)
    # assigned to a message field.
    assignment = re.compile(r'\b\w*[Mm]essage\w*\s*=(?!=)\s*')
    for p in cpp_files:
        text = texts[p]
        spans = string_spans(text, False)
        for m in assignment.finditer(text):
            if inside(spans, m.start()):
                continue
            end = text.find(";", m.end())
            value = text[m.end():end if end >= 0 else len(text)]
            if '"' not in value or re.match(r'\s*(AppLanguageController|QString|tr\b)', value):
                continue
            for k in literal_keys(value, True):
                add(k, os.path.relpath(p, root))
    for p in kit_files:
        text = texts[p]
        spans = string_spans(text, False)
        for m in CALL.finditer(text):
            if inside(spans, m.start()) or re.split(r"::|\.", m.group(1))[-1] not in CPP_ERROR_MAKERS:
                continue
            args = call_arguments(text, m.end() - 1)
            if len(args) < 2 or not re.fullmatch(r'\s*"(?:[^"\\]|\\.)*"\s*', args[1]):
                continue
            for k in literal_keys(args[1], True):
                if re.match(r"[A-Z]", k) and k.endswith("."):
                    add(k, os.path.relpath(p, root))
    return keys


# Built error texts that are still to be moved behind the lookup: named
# (without counting as problems) so none is forgotten and no new one joins
# them. Each is the file and the sentence's first literal.
KNOWN_BUILT_TEXTS = {
    ("desktop/model/provider/json_provider_preferences.cpp", "The provider configuration could not be "),
    ("desktop/model/provider/provider_supervisor.cpp", "The provider "),
    ("desktop/model/provider/provider_supervisor.cpp", "The provider program "),
    ("desktop/model/tunnel/runtime_resources.cpp", "The custom rule GEOSITE,"),
    ("desktop/model/tunnel/network_engine_reconnect_coordinator.cpp", "Neither network engine could connect: "),
    ("desktop/platform/desktop_entry.cpp", "Cannot write "),
    ("desktop/platform/xdg_autostart.cpp", "The autostart folder "),
    ("desktop/platform/xdg_autostart.cpp", "The autostart entry cannot be written in "),
    ("desktop/platform/xdg_autostart.cpp", "The autostart entry "),
}


def check_built_texts(root):
    """A shown text built from a sentence and a value before it is looked
    up ("The archive is too large (" + size + " bytes).") has no entry in
    any table: the value belongs after the lookup (keyed_text, a format
    with %lld or %@). Reports each such argument of a key sink or of an
    error maker in the desktop's C++."""
    problems = []
    for base, dirs, files in os.walk(os.path.join(root, "desktop")):
        dirs[:] = [d for d in dirs if d not in ("tests", "testdata", "fixtures")]
        for f in files:
            if not f.endswith((".cpp", ".h")) or "test" in f or f.startswith("fake_"):
                continue
            path = os.path.join(base, f)
            text = strip_comments(open(path, encoding="utf-8").read(), False)
            spans = string_spans(text, False)
            for m in CALL.finditer(text):
                if inside(spans, m.start()):
                    continue
                last = re.split(r"::|\.", m.group(1))[-1]
                if last in CPP_KEY_SINKS:
                    index = 0
                elif last in CPP_ERROR_MAKERS:
                    index = 1
                else:
                    continue
                args = call_arguments(text, m.end() - 1)
                if len(args) <= index:
                    continue
                argument = args[index]
                literals = [unescape(x) for x in STRING.findall(argument)]
                # A sentence glued to a value with "+" outside the literals.
                outside = STRING.sub('""', argument)
                # (A label glued to a figure for a log, "HTTP " + status, is
                # no sentence.)
                words = sum(len(re.findall(r"[A-Za-z]+", x)) for x in literals)
                if "+" in outside and literals and re.match(r"[A-Z]", literals[0]) and words > 1:
                    line = text.count("\n", 0, m.start()) + 1
                    where = os.path.relpath(path, root)
                    if (where, literals[0]) in KNOWN_BUILT_TEXTS:
                        print("note: %s:%d: %s is still built before the lookup"
                              % (where, line, json.dumps(literals[0], ensure_ascii=False)), file=sys.stderr)
                        continue
                    problems.append("%s:%d: %s builds its text before the lookup (%s); pass the values after it"
                                    % (os.path.relpath(path, root), line, last, json.dumps(literals[0], ensure_ascii=False)))
    return problems


# QML properties whose value a view shows as a text.
QML_TEXT_PROPERTIES = {"text", "label", "title", "subtitle", "header", "placeholderText", "message", "detail",
                       "caption", "hint", "explanation", "Accessible.name", "Accessible.description", "ToolTip.text"}
QML_TEXT_SUFFIXES = ("Title", "Text", "Label", "Message", "Subtitle", "Caption")
# Literals a view may show as they are: names that are the same in every
# language, and signs.
SHOWN_AS_TYPED = {"Corvane", "REALITY", "X", "no-resolve", "English"}
# Example links ("vless://…") are the same in every language.
LINK_EXAMPLE = re.compile(r"^[a-z][a-z0-9+]*://")
# The components' catalogue is a design tool, not part of the application.
UNCHECKED_QML = {"ComponentGallery.qml"}
# A text that reads as a sentence or a label: a capitalised word.
SENTENCE = re.compile(r"^[A-Z][a-z]+\b|^[A-Z][^\n]*\s\S")
QML_LITERAL = r'"((?:[^"\\\n]|\\.)*)"'


def is_text_property(name):
    return name in QML_TEXT_PROPERTIES or name.endswith(QML_TEXT_SUFFIXES)


def matching_brace(text, open_brace):
    depth, i, n = 0, open_brace, len(text)
    while i < n:
        c = text[i]
        if c in "\"'`":
            i = after_string(text, i)
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return n


def qml_definitions(texts):
    """Each QML type of the tree by name: the text of its definition and
    the type it builds on (a file's root object, or an inline component)."""
    definitions = {}
    root_object = re.compile(r'^\s*((?:[A-Za-z]\w*\.)?[A-Z]\w*)\s*\{', re.M)
    inline = re.compile(r'\bcomponent\s+([A-Z]\w*)\s*:\s*((?:[A-Za-z]\w*\.)?[A-Z]\w*)\s*\{')
    for path, text in texts.items():
        name = os.path.splitext(os.path.basename(path))[0]
        m = root_object.search(text)
        if m:
            definitions.setdefault(name, {})[path] = (text, m.group(1))
        for m in inline.finditer(text):
            body = text[m.end() - 1:matching_brace(text, m.end() - 1) + 1]
            definitions.setdefault(m.group(1), {})[path] = (body, m.group(2))
    return definitions


def lookup_of(prop):
    """A lookup whose key is the property itself (`tr(label)`,
    `VeskText.get(row.title)`)."""
    names = "|".join(re.escape(x.split(".")[-1]) for x in sorted(QML_LOOKUPS | QML_QUALIFIED_LOOKUPS))
    return re.compile(r'(?:^|[^\w])(?:[\w.]*\.)?(?:%s)\s*\(\s*(?:\w+\.)?%s\s*[,)]' % (names, re.escape(prop)))


def how_type_shows(definitions, type_name, prop, where, depth=0):
    """'binding' when the type binds the property to a lookup of itself
    (an assigned literal replaces that binding, so nothing looks it up),
    'looked-up' when the type looks the property's value up, else None."""
    candidates = definitions.get(type_name.split(".")[-1], {})
    if not candidates or depth > 3:
        return None
    body, base = candidates.get(where) or next(iter(candidates.values()))
    last = prop.split(".")[-1]
    if re.search(r'(?:^|[\n;{])\s*%s\s*:\s*[^\n;]*' % re.escape(prop), body) and \
            re.search(r'(?:^|[\n;{])\s*%s\s*:[^\n;]*%s' % (re.escape(prop), lookup_of(last).pattern[len("(?:^|[^\\w])"):]),
                      body):
        return "binding"
    if lookup_of(last).search(body):
        return "looked-up"
    if not re.search(r'\bproperty\s+[\w<>]+\s+%s\b' % re.escape(last), body) and base != type_name:
        return how_type_shows(definitions, base, prop, where, depth + 1)
    return None


def check_shown_literals(root, texts, keys):
    """The texts a view shows that no lookup reaches: a literal assigned to
    a text property of a type that shows it as it is, or over a binding
    that would have looked it up; a sentence a function returns or keeps
    for a later lookup through a variable, unmarked (so no table holds it
    and a state that shows it, an invalid field or an error, goes
    unchecked). The literals a type looks up itself are keys."""
    problems = []
    qml = {p: t for p, t in texts.items() if p.endswith(".qml")}
    definitions = qml_definitions(qml)
    statement = re.compile(r'\s*([A-Za-z_][\w.]*)\s*:\s*' + QML_LITERAL + r'[ \t]*(?=;|\n|\}|$)')
    object_head = re.compile(r'(?:^|[\s:;{\[,(])((?:[A-Za-z]\w*\.)?[A-Z]\w*)\s*$')
    kept_for_lookup = re.compile(r'(?:\breturn\s+|\b\w*(?:[Mm]essage|[Ee]rror|[Pp]roblem|[Hh]int|[Ll]abel|[Tt]itle)\s*(?::|=(?!=))\s*)'
                                 + QML_LITERAL)
    for path, text in sorted(qml.items()):
        if os.path.basename(path) in UNCHECKED_QML:
            continue
        rel = os.path.relpath(path, root)

        def report(position, message):
            line = text.count("\n", 0, position) + 1
            problems.append("%s:%d: %s" % (rel, line, message))

        stack = []  # per open brace: the QML type it opens, or None (code)
        looked_at = set()  # the literals of text properties, checked above
        i, n = 0, len(text)
        at_statement = True
        while i < n:
            c = text[i]
            if at_statement and stack and stack[-1] is not None:
                m = statement.match(text, i)
                if m and is_text_property(m.group(1)):
                    literal = unescape(m.group(2))
                    looked_at.add(m.start(2))
                    if re.search(r"[A-Za-z]", literal) and literal not in SHOWN_AS_TYPED and \
                            not LINK_EXAMPLE.match(literal):
                        shows = how_type_shows(definitions, stack[-1], m.group(1), path)
                        if shows == "looked-up":
                            keys.setdefault(literal, rel)
                        elif shows == "binding":
                            report(m.start(2), '%s is assigned to %s.%s over its lookup binding, so it shows '
                                   'untranslated: look it up where it is assigned'
                                   % (json.dumps(literal), stack[-1], m.group(1)))
                        else:
                            report(m.start(2), '%s is shown by %s.%s without a lookup'
                                   % (json.dumps(literal), stack[-1], m.group(1)))
            at_statement = False
            if c in "\"'`":
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                i = j + 1
                continue
            if c == "{":
                head = object_head.search(text, max(0, i - 120), i)
                before = text[max(0, i - 120):i]
                is_object = head is not None and head.end() == i and not re.search(r'\)\s*$', before)
                stack.append(head.group(1) if is_object else None)
                at_statement = True
            elif c == "}":
                if stack:
                    stack.pop()
            elif c in ";\n":
                at_statement = True
            i += 1
        # Sentences kept for a lookup through a variable.
        spans = string_spans(text, True)
        for m in kept_for_lookup.finditer(text):
            if inside(spans, m.start()) or m.start(1) in looked_at:
                continue
            literal = unescape(m.group(1))
            if SENTENCE.match(literal) and literal not in SHOWN_AS_TYPED:
                report(m.start(1), '%s is kept for a later lookup unmarked: wrap it in QT_TR_NOOP() so the tables '
                       'hold it' % json.dumps(literal))
    return problems


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    root = sys.argv[1]
    keys = collect(root)
    shown = check_shown_literals(root, qml_texts(root), keys) + check_built_texts(root)
    if "--list" in sys.argv:
        for k in sorted(keys):
            print(json.dumps(k, ensure_ascii=False), keys[k])
        return 0
    tables_dir = os.path.join(root, "desktop", "model", "language", "tables")
    missing = 0
    for table in ("en.json", "zh-Hans.json"):
        with open(os.path.join(tables_dir, table), encoding="utf-8") as f:
            entries = json.load(f)
        for k in sorted(keys):
            if k not in entries:
                print("%s lacks %s (%s)" % (table, json.dumps(k, ensure_ascii=False), keys[k]))
                missing += 1
        for k, v in entries.items():
            # A counted text carries one form per plural category, "other"
            # always among them.
            if isinstance(v, dict):
                if "other" not in v or not set(v) <= PLURAL_CATEGORIES or \
                        not all(isinstance(f, str) for f in v.values()):
                    print("%s: the forms of %s are not plural categories with \"other\" among them"
                          % (table, json.dumps(k, ensure_ascii=False)))
                    missing += 1
                    continue
                forms = list(v.values())
            elif isinstance(v, str):
                forms = [v]
            else:
                print("%s: %s is neither a text nor counted forms" % (table, json.dumps(k, ensure_ascii=False)))
                missing += 1
                continue
            for form in forms:
                for placeholder in ("%@", "%lld"):
                    if k.count(placeholder) != form.count(placeholder):
                        print("%s: %s changes the placeholders of %s" % (table, json.dumps(form, ensure_ascii=False),
                                                                       json.dumps(k, ensure_ascii=False)))
                        missing += 1
    for problem in shown:
        print(problem)
        missing += 1
    print("%d keys collected, %d problems" % (len(keys), missing))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
