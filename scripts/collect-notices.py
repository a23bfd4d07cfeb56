#!/usr/bin/env python3
"""Writes the open-source notice report of the desktop application.

Reads the runtime libraries the application links (the Debian packages
that scripts/install-deps.sh installs) from this machine's package
database and their machine-readable copyright files, and the NOTICE files
of the application's own icon sets, and writes one JSON report:

  scripts/collect-notices.py desktop/ui/settings/ThirdPartyLicenses.json

Run it after changing the runtime libraries; review and commit the result.

With --text it renders a committed report as the plain-text notice file
that the package installs (share/doc/corvane/copyright):

  scripts/collect-notices.py --text desktop/ui/settings/ThirdPartyLicenses.json OUT
"""
import json
import os
import re
import subprocess
import sys

# (shown name, runtime package, upstream repository)
RUNTIME = [
    ("Boost", "libboost1.81-dev", "https://github.com/boostorg/boost"),
    ("OpenSSL", "libssl3", "https://github.com/openssl/openssl"),
    ("libsodium", "libsodium23", "https://github.com/jedisct1/libsodium"),
    ("LibYAML", "libyaml-0-2", "https://github.com/yaml/libyaml"),
    ("JSON for Modern C++", "nlohmann-json3-dev", "https://github.com/nlohmann/json"),
    ("spdlog", "libspdlog1.10", "https://github.com/gabime/spdlog"),
    ("fmt", "libfmt9", "https://github.com/fmtlib/fmt"),
    ("CLI11", "libcli11-dev", "https://github.com/CLIUtils/CLI11"),
    ("libmaxminddb", "libmaxminddb0", "https://github.com/maxmind/libmaxminddb"),
    ("libarchive", "libarchive13", "https://github.com/libarchive/libarchive"),
    ("Zstandard", "libzstd1", "https://github.com/facebook/zstd"),
    ("RE2", "libre2-9", "https://github.com/google/re2"),
    ("libidn2", "libidn2-0", "https://gitlab.com/libidn/libidn2"),
    ("libpsl", "libpsl5", "https://github.com/rockdaboot/libpsl"),
    ("Protocol Buffers", "libprotobuf32", "https://github.com/protocolbuffers/protobuf"),
    ("nghttp2", "libnghttp2-14", "https://github.com/nghttp2/nghttp2"),
    ("libssh", "libssh-4", "https://git.libssh.org/projects/libssh.git"),
    ("libsecret", "libsecret-1-0", "https://gitlab.gnome.org/GNOME/libsecret"),
    ("curl", "libcurl4", "https://github.com/curl/curl"),
    ("zlib", "zlib1g", "https://github.com/madler/zlib"),
    ("ngtcp2", "libngtcp2-dev", "https://github.com/ngtcp2/ngtcp2"),
    ("nghttp3", "libnghttp3-3", "https://github.com/ngtcp2/nghttp3"),
    ("GnuTLS", "libgnutls30", "https://gitlab.com/gnutls/gnutls"),
    ("Qt Base", "libqt6core6", "https://code.qt.io/cgit/qt/qtbase.git"),
    ("Qt Declarative", "libqt6qml6", "https://code.qt.io/cgit/qt/qtdeclarative.git"),
    ("Qt SVG", "libqt6svg6", "https://code.qt.io/cgit/qt/qtsvg.git"),
    ("systemd (libsystemd)", "libsystemd0", "https://github.com/systemd/systemd"),
    ("ZXing-C++", "libzxing2", "https://github.com/zxing-cpp/zxing-cpp"),
    ("DejaVu Fonts", "fonts-dejavu-core", "https://github.com/dejavu-fonts/dejavu-fonts"),
]

# The application's own icon sets: (name, folder holding NOTICE.md).
ICON_SETS = [
    ("Corvane symbols", "desktop/ui/design/icons"),
    ("Corvane tray symbols", "desktop/ui/tray/symbols"),
]


def upstream_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    version = out.stdout.strip()
    version = re.sub(r"^\d+:", "", version)          # epoch
    version = re.sub(r"-[^-]*$", "", version)        # Debian revision
    version = re.sub(r"[+~.](ds|dfsg)\d*.*$", "", version)
    return version


def paragraphs(text):
    return [p for p in re.split(r"\n\s*\n", text) if p.strip()]


def field(paragraph, name):
    lines = paragraph.split("\n")
    for i, line in enumerate(lines):
        if line.lower().startswith(name.lower() + ":"):
            value = [line.split(":", 1)[1].strip()]
            for rest in lines[i + 1:]:
                if rest.startswith(" ") or rest.startswith("\t"):
                    value.append(rest.strip())
                else:
                    break
            return value
    return None


def copyright_notice(package):
    """The licence of the package's main files and the notice text."""
    path = f"/usr/share/doc/{package}/copyright"
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    paras = paragraphs(text)
    main_license = None
    main_copyright = []
    texts = {}
    for p in paras:
        files = field(p, "Files")
        lic = field(p, "License")
        if files and lic and main_license is None and files[0].split()[0] == "*":
            main_license = lic[0]
            main_copyright = field(p, "Copyright") or []
            if len(lic) > 1:
                texts.setdefault(lic[0], "\n".join(l if l != "." else "" for l in lic[1:]))
        elif lic and not files and len(lic) > 1:
            texts.setdefault(lic[0], "\n".join(l if l != "." else "" for l in lic[1:]))
    if main_license is None:  # not machine-readable: the whole file
        return "See the notice", text.strip()
    parts = []
    if main_copyright:
        parts.append("Copyright:\n" + "\n".join(main_copyright))
    names = [n.strip() for n in re.split(r"\s+or\s+|\s+and\s+|\s*,\s*", main_license, flags=re.I) if n.strip()]
    for name in names:
        body = texts.get(name)
        if body:
            parts.append(f"License: {name}\n{body}")
    common = {"GPL-2": "GPL-2", "GPL-2+": "GPL-2", "GPL-3": "GPL-3", "GPL-3+": "GPL-3", "LGPL-2.1": "LGPL-2.1",
              "LGPL-2.1+": "LGPL-2.1", "LGPL-3": "LGPL-3", "LGPL-3+": "LGPL-3", "Apache-2.0": "Apache-2.0"}
    for name in names:
        if name in common and not texts.get(name):
            parts.append(f"License: {name}\nThe complete text is in /usr/share/common-licenses/{common[name]}.")
    return main_license, "\n\n".join(parts)


def render_text(report):
    lines = [
        "Corvane and skarn",
        "",
        "The programs of this package (corvane, corvane-model, skarn, the two",
        "providers and their install step), the application's views, icons and",
        "emblem were written for this project and are covered by its own licence.",
        "",
        "They use the libraries below, each under its own licence.",
        "",
    ]
    for c in report["components"]:
        where = f" <{c['repository']}>" if c.get("repository") else ""
        lines.append(f"- {c['name']} {c['version']}: {c['license']}{where}")
    for entry in report["licenses"]:
        lines += ["", "-" * 72, entry["name"], "", entry["text"].rstrip()]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--text":
        with open(sys.argv[2], encoding="utf-8") as f:
            report = json.load(f)
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write(render_text(report))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else "desktop/ui/settings/ThirdPartyLicenses.json"
    components, licenses = [], []
    for name, package, repository in RUNTIME:
        version = upstream_version(package)
        license_expression, notice = copyright_notice(package)
        components.append({"name": name, "version": version, "license": license_expression,
                           "repository": repository})
        licenses.append({"id": package, "name": f"{name} {version}", "text": notice,
                         "components": [f"{name}@{version}"]})
    for name, folder in ICON_SETS:
        notice_path = os.path.join(folder, "NOTICE.md")
        if not os.path.exists(notice_path):
            continue
        with open(notice_path, encoding="utf-8") as f:
            notice = f.read().strip()
        components.append({"name": name, "version": "1.0", "license": "LicenseRef-Corvane", "repository": ""})
        licenses.append({"id": folder, "name": name, "text": notice, "components": [f"{name}@1.0"]})
    report = {"schemaVersion": 1, "surface": "desktop",
              "coreArtifacts": {"transparentProxy": "corvane-transparent-proxy", "packetTunnel": "corvane-packet-tunnel"},
              "components": components, "licenses": licenses}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(report, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
