#!/usr/bin/env python3
"""Prints, in deb822 form, the deb-src entry that matches the apt source an
installed binary package came from, taken from the machine's own apt sources
(deb822 .sources files or one-line .list files), so that `apt-get source` can
fetch the matching source package. Prints nothing when no source matches.
Run: deb_src_entry.py PACKAGE"""
import glob
import re
import subprocess
import sys

APT_DIR = "/etc/apt"


def installed_origins(package):
    """(uri, suite, component) of each repository offering the installed version."""
    policy = subprocess.run(["apt-cache", "policy", package], check=True, capture_output=True,
                            text=True, env={"LANG": "C", "LC_ALL": "C", "PATH": "/usr/bin:/bin"}).stdout
    origins, in_installed = [], False
    for line in policy.splitlines():
        version = re.match(r"^ (\*\*\*|   ) (\S+) -?\d+$", line)
        if version:
            in_installed = version.group(1) == "***"
            continue
        source = re.match(r"^ +-?\d+ (\S+) (\S+) \S+ Packages$", line)
        if in_installed and source:
            suite, _, component = source.group(2).rpartition("/")
            origins.append((source.group(1).rstrip("/"), suite, component))
    return origins


def deb822_stanzas(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if fields:
            yield fields


def one_line_entries(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^\s*(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
            if not match:
                continue
            options = dict(opt.split("=", 1) for opt in (match.group(2) or "").strip("[] \t").split() if "=" in opt)
            fields = {"types": match.group(1), "uris": match.group(3), "suites": match.group(4),
                      "components": match.group(5)}
            if "signed-by" in options:
                fields["signed-by"] = options["signed-by"]
            yield fields


def sources():
    for path in sorted(glob.glob(f"{APT_DIR}/sources.list.d/*.sources")):
        yield from deb822_stanzas(path)
    for path in [f"{APT_DIR}/sources.list"] + sorted(glob.glob(f"{APT_DIR}/sources.list.d/*.list")):
        try:
            yield from one_line_entries(path)
        except FileNotFoundError:
            pass


def matches(fields, uri, suite, component, kind):
    return (kind in fields.get("types", "").split()
            and uri in (u.rstrip("/") for u in fields.get("uris", "").split())
            and suite in fields.get("suites", "").split()
            and component in fields.get("components", "").split())


def main(package):
    entries = list(sources())
    for uri, suite, component in installed_origins(package):
        if any(matches(e, uri, suite, component, "deb-src") for e in entries):
            return 0
        for entry in entries:
            if matches(entry, uri, suite, component, "deb"):
                print(f"Types: deb-src\nURIs: {uri}\nSuites: {suite}\nComponents: {component}")
                if "signed-by" in entry:
                    print(f"Signed-By: {entry['signed-by']}")
                return 0
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
