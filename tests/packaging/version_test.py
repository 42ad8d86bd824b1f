#!/usr/bin/env python3
"""One version everywhere: the project's (CMake's project(... VERSION ...)) is
what each place that shows a version says.

    version_test.py VERSION SOURCE_DIR HELPER DIST      (exit 77: skipped without dist/)

Checked: velora-helper --version, the examples of the README and docs/, the CHANGELOG's
section, and in the packages ./scripts/package built: the .deb's control
version, the MSI's ProductVersion, subject and File table, the version
resources of the programs inside it, and both bills of materials.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

version, source, helper, dist = sys.argv[1:5]
failures = []


def check(ok: bool, what: str) -> None:
    if not ok:
        failures.append(what)


def run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


# ---- The source tree and the program -------------------------------------------------
got = run(helper, "--version").strip()
check(got == f"velora-helper {version}", f"--version: {got!r}")

# The README and the guides under docs/ that it links to.
docs = os.path.join(source, "docs")
readme = "\n".join(
    open(path).read()
    for path in [os.path.join(source, "README.md")] + sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
)
for what, pattern in [
    ("/health example", r'"version":"([^"]+)"'),
    (".deb name", r"velora-helper_([0-9][^_ ]*)_amd64\.deb"),
    (".msi name", r"velora-helper-([0-9][^ ]*?)-x64\.msi"),
]:
    found = set(re.findall(pattern, readme))
    check(found == {version}, f"README.md and docs/: the {what} gives {sorted(found) or 'nothing'}")
changelog = open(os.path.join(source, "CHANGELOG.md")).read()
check(f"\n## [{version}] - " in changelog, f"CHANGELOG.md has no section for {version}")

# ---- The packages --------------------------------------------------------------------
deb = os.path.join(dist, f"velora-helper_{version}_amd64.deb")
msi = os.path.join(dist, f"velora-helper-{version}-x64.msi")
if not os.path.isfile(deb) or not os.path.isfile(msi):
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print(f"SKIP: no {deb} or {msi}: ./scripts/package builds them (--version, README, CHANGELOG agree)")
    sys.exit(77)

got = run("dpkg-deb", "-f", deb, "Version").strip()
check(got == version, f".deb control Version: {got}")


def msi_table(table: str) -> list[list[str]]:
    rows = run("msiinfo", "export", msi, table).splitlines()[3:]  # names, types, key
    return [r.split("\t") for r in rows]


props = dict(r[:2] for r in msi_table("Property"))
check(props.get("ProductVersion") == version, f"MSI ProductVersion: {props.get('ProductVersion')}")
subject = re.search(r"^Subject: (.*)$", run("msiinfo", "suminfo", msi), re.M)
check(subject is not None and subject.group(1) == f"Velora Helper {version}", f"MSI subject: {subject}")
for row in msi_table("File"):
    if row[1].endswith(".exe"):
        check(row[4] == f"{version}.0", f"MSI File table: {row[1]} has version {row[4]}")


def fixed_file_version(exe: str) -> str:
    """VS_FIXEDFILEINFO's file version, which Explorer and Windows Installer read."""
    data = open(exe, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return "no version resource"
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


with tempfile.TemporaryDirectory() as tmp:
    run("msiextract", "-C", tmp, msi)
    exes = [os.path.join(r, f) for r, _, fs in os.walk(tmp) for f in fs if f.endswith(".exe")]
    check(len(exes) == 4, f"MSI holds {len(exes)} programs")
    for exe in exes:
        got = fixed_file_version(exe)
        check(got == f"{version}.0", f"{os.path.basename(exe)} in the MSI: file version {got}")
        product = f"ProductVersion\0{version}\0".encode("utf-16-le")
        check(product in open(exe, "rb").read(), f"{os.path.basename(exe)}: no ProductVersion string {version}")

for package in (deb, msi):
    bom = json.load(open(package + ".cdx.json"))
    got = bom["metadata"]["component"]["version"]
    check(got == version, f"{os.path.basename(package)}.cdx.json: version {got}")

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print(f"version {version}: --version, README, CHANGELOG, .deb, MSI, its programs and the SBOMs agree")
