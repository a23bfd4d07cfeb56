#!/usr/bin/env python3
"""The language check's own cases: small source trees, each with the fault
it must find (or the form it must accept), checked with the real tables
layout. Usage: check-language-tables-test.py"""

import importlib.util
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check", os.path.join(HERE, "check-language-tables.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

ROW = """import QtQuick
Item {
    id: row
    property string label
    Text { text: row.label }
}
"""
SHEET_HEAD = """import QtQuick
Item {
    id: sheet
    function tr(key) { return VeskText.get(key) }
    component TextRow: Row {
        label: sheet.tr(label)
    }
"""

CASES = [
    # (name, files {path: text}, table keys, expected problem fragments; empty: none)
    ("a literal over a lookup binding",
     {"ui/Sheet.qml": SHEET_HEAD + '    TextRow { label: "Node name" }\n}\n', "ui/Row.qml": ROW},
     ["Node name"], ["over its lookup binding"]),
    ("a literal looked up where it is assigned",
     {"ui/Sheet.qml": SHEET_HEAD + '    Row { label: sheet.tr("Node name") }\n}\n', "ui/Row.qml": ROW},
     ["Node name"], []),
    ("a literal a type shows as it is",
     {"ui/Page.qml": 'import QtQuick\nItem {\n    Row { label: "Server" }\n}\n', "ui/Row.qml": ROW},
     ["Server"], ["without a lookup"]),
    ("a validation text returned for a later lookup",
     {"ui/Rules.qml": 'import QtQuick\nQtObject {\n    function problem(n) {\n'
                      '        if (n.length === 0)\n            return "Enter a node name."\n        return ""\n    }\n}\n'},
     ["Enter a node name."], ["wrap it in QT_TR_NOOP"]),
    ("a marked validation text the tables lack",
     {"ui/Rules.qml": 'import QtQuick\nQtObject {\n    function problem(n) {\n'
                      '        return QT_TR_NOOP("Enter a server address.")\n    }\n}\n'},
     [], ["lacks \"Enter a server address.\""]),
    ("an error kept in a message field",
     {"ui/Sheet.qml": 'import QtQuick\nItem {\n    property string errorMessage\n'
                      '    function fail() { errorMessage = "Could not read the key." }\n}\n'},
     ["Could not read the key."], ["wrap it in QT_TR_NOOP"]),
    ("an error text built before the lookup",
     {"model/Archives.cpp": 'auto e = kit::make_error("archiveTooLarge",\n'
                            '    "The archive is too large (" + std::to_string(size) + " bytes).");\n'},
     [], ["builds its text before the lookup"]),
    ("a status line built before the lookup",
     {"model/Status.cpp": 'void f() { setMessage("Imported " + name + " from the link.", false); }\n'},
     [], ["builds its text before the lookup"]),
    ("a size passed after the lookup",
     {"model/Archives.cpp": 'auto e = kit::make_error("archiveTooLarge",\n'
                            '    keyed_text("The archive is too large (%lld bytes).", {std::to_string(size)}));\n'},
     ["The archive is too large (%lld bytes)."], []),
]


def run(files, keys):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "desktop", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        tables = os.path.join(root, "desktop", "model", "language", "tables")
        os.makedirs(tables)
        for table in ("en.json", "zh-Hans.json"):
            with open(os.path.join(tables, table), "w", encoding="utf-8") as f:
                json.dump({k: k for k in keys}, f)
        os.makedirs(os.path.join(root, "kit"))
        from io import StringIO
        out, saved = StringIO(), sys.stdout
        sys.argv = ["check", root]
        sys.stdout = out
        try:
            code = check.main()
        finally:
            sys.stdout = saved
        return code, out.getvalue()


def main():
    failures = 0
    for name, files, keys, expected in CASES:
        code, out = run(files, keys)
        ok = (code == 0) if not expected else (code == 1 and all(e in out for e in expected))
        if not ok:
            failures += 1
            print("FAIL: %s (exit %d)\n%s" % (name, code, out))
        else:
            print("ok: %s" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
