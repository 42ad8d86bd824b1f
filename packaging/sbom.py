#!/usr/bin/env python3
"""The bill of materials of a package, in CycloneDX JSON, from what its build used:

    sbom.py deb|msi PACKAGE BUILD_DIR VERSION OUT

It reads, in the build folder, how the shipped programs were linked (each
one's link.txt) and which headers their objects were compiled from (the
compiler's .d files); for the .deb also the libraries its programs load
(their DT_NEEDED entries); for the Windows build the runtime the linker put in
(libstdc++, libgcc, winpthreads and mingw-w64's CRT, linked statically). Each
file is traced to the Debian package that holds it (dpkg -S) and that
package's source and version (dpkg-query). One component per Debian source
package, named after the upstream project, with the upstream version; Boost's
from boost/version.hpp, which is what the code was compiled against.

Nothing in it depends on the time or the machine: the serial number is
derived from the package's hash and the timestamp is SOURCE_DATE_EPOCH.
"""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import uuid

PROGRAMS = ("velora-helper", "velora-keys", "velora-call")
# The Windows runtime that -static links into every program.
WINDOWS_RUNTIME = ("libstdc++.a", "libgcc.a", "libgcc_eh.a", "libwinpthread.a", "libmingw32.a", "libmingwex.a")
# Upstream names where Debian's source package carries a version or a flavour.
UPSTREAM_NAMES = {"boost1.74": "boost", "gcc-12": "gcc", "gcc-mingw-w64": "gcc", "mingw-w64": "mingw-w64"}
DESCRIPTIONS = {
    "openssl": "OpenSSL's libcrypto: the envelope cipher, hashes and signatures",
    "boost": "Boost (Asio and Beast, header-only): the HTTP server",
    "fmtlib": "{fmt}, header-only: log and message formatting",
    "nlohmann-json3": "JSON for Modern C++, header-only: JSON reading and writing",
    "p11-kit": "p11-kit's pkcs11.h: the PKCS#11 interface to the card middleware",
    "systemd": "libsystemd: sd-bus for the tray, loaded when there is a session bus",
    "glibc": "The GNU C library",
    "gcc": "The GNU C++ runtime (libstdc++, libgcc)",
    "mingw-w64": "mingw-w64's C runtime start-up, winpthreads and the Windows headers",
}


def run(*args: str, check: bool = True) -> str:
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def link_line(build: str, program: str) -> tuple[str, str]:
    """The folder a program was linked in and its link command, with a response file's contents inlined."""
    for root, dirs, files in os.walk(build):
        if root.endswith(f"/CMakeFiles/{program}.dir") and "link.txt" in files:
            folder = os.path.dirname(os.path.dirname(root))
            text = open(os.path.join(root, "link.txt")).read()
            for rsp in re.findall(r"@(\S+\.rsp)", text):
                text += " " + open(os.path.join(folder, rsp)).read()
            return folder, text
    sys.exit(f"sbom: no link.txt for {program} under {build}")


def used_files(build: str) -> tuple[set[str], set[str]]:
    """The headers compiled into the shipped programs and the libraries given on their link lines."""
    headers: set[str] = set()
    libraries: set[str] = set()
    object_dirs = set()
    for program in PROGRAMS:
        folder, line = link_line(build, program)
        object_dirs.add(os.path.join(folder, "CMakeFiles", f"{program}.dir"))
        for word in line.split():
            word = word.strip('"')
            if word.endswith(".a") and not os.path.isabs(word):
                # One of ours: ../base/libvelora_base.a was built in base/CMakeFiles/velora_base.dir.
                lib = os.path.normpath(os.path.join(folder, word))
                name = os.path.basename(lib)[3:-2]
                object_dirs.add(os.path.join(os.path.dirname(lib), "CMakeFiles", f"{name}.dir"))
            elif os.path.isabs(word) and re.search(r"\.(so|a)(\.\d+)*$", word):
                libraries.add(word)
    for d in object_dirs:
        for root, _, files in os.walk(d):
            for f in files:
                if f.endswith(".o.d") or f.endswith(".obj.d"):
                    text = open(os.path.join(root, f)).read().replace("\\\n", " ")
                    for path in text.split(":", 1)[1].split():
                        if path.endswith(":"):
                            continue
                        headers.add(os.path.realpath(path if os.path.isabs(path) else os.path.join(build, path)))
    return headers, libraries


def needed_libraries(deb: str) -> set[str]:
    """The shared libraries the .deb's programs load, as the dynamic loader finds them here."""
    found = {}
    for line in run("ldconfig", "-p").splitlines():
        m = re.match(r"\s*(\S+) \((libc6,x86-64)[^)]*\) => (\S+)", line)
        if m:
            found.setdefault(m.group(1), m.group(3))
    libs = set()
    with tempfile.TemporaryDirectory() as tmp:
        run("dpkg-deb", "-x", deb, tmp)
        for program in PROGRAMS:
            for line in run("objdump", "-p", os.path.join(tmp, "usr/bin", program)).splitlines():
                m = re.match(r"\s*NEEDED\s+(\S+)", line)
                if m:
                    if m.group(1) not in found:
                        sys.exit(f"sbom: {program} needs {m.group(1)}, which ldconfig does not know")
                    libs.add(found[m.group(1)])
    return libs


def windows_runtime(compiler: str) -> set[str]:
    return {os.path.realpath(run(compiler, f"-print-file-name={name}").strip()) for name in WINDOWS_RUNTIME}


def owners(paths: set[str]) -> dict[str, str]:
    """Debian package of each path that belongs to one; paths of this source tree and build have none."""
    candidates = {}
    for p in paths:
        if not p.startswith("/usr/") and not p.startswith("/lib"):
            continue
        candidates[p] = p
        # Merged /usr: dpkg knows a file by the one name its package gave it.
        if p.startswith("/usr/lib/"):
            candidates[p[4:]] = p
        elif p.startswith("/lib/"):
            candidates["/usr" + p] = p
    result = {}
    names = sorted(candidates)
    for i in range(0, len(names), 500):
        out = subprocess.run(["dpkg", "-S", *names[i : i + 500]], capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"([^:,\s]+)(?::\w+)?: (/\S+)$", line)
            if m and m.group(2) in candidates:
                result[candidates[m.group(2)]] = m.group(1)
    return result


def package_info(packages: set[str]) -> dict[str, dict]:
    fmt = "${Package}\t${Version}\t${source:Package}\t${source:Version}\t${source:Upstream-Version}\n"
    info = {}
    for line in run("dpkg-query", "-W", "-f", fmt, *sorted(packages)).splitlines():
        pkg, version, source, source_version, upstream = line.split("\t")
        info[pkg] = {"version": version, "source": source, "source_version": source_version, "upstream": upstream}
    return info


def boost_version(headers: set[str]) -> str | None:
    for h in headers:
        if h.endswith("/boost/version.hpp"):
            m = re.search(r"#define BOOST_VERSION (\d+)", open(h).read())
            if m:
                v = int(m.group(1))
                return f"{v // 100000}.{v // 100 % 1000}.{v % 100}"
    # Some Boost header was used, so version.hpp is beside it.
    for h in headers:
        m = re.match(r"(.*/boost)/", h)
        if m and os.path.exists(os.path.join(m.group(1), "version.hpp")):
            return boost_version({os.path.join(m.group(1), "version.hpp")})
    return None


def components(uses: dict[str, set[str]], headers: set[str]) -> list[dict]:
    """uses: Debian package -> how the build used it ("headers", "linked", "loaded", "static runtime")."""
    info = package_info(set(uses))
    by_source: dict[str, dict] = {}
    for pkg in sorted(uses):
        i = info[pkg]
        c = by_source.setdefault(i["source"], {"source": i["source"], "source_version": i["source_version"],
                                               "upstream": i["upstream"], "packages": [], "uses": set()})
        c["packages"].append(f"{pkg} {i['version']}")
        c["uses"] |= uses[pkg]
    result = []
    for source in sorted(by_source):
        c = by_source[source]
        name = UPSTREAM_NAMES.get(source, source)
        version = c["upstream"]
        if source == "gcc-mingw-w64":
            # The source package's own version is its packaging's; the GCC it builds leads the binaries' version.
            version = re.match(r"[\d.]+", c["packages"][0].split(" ")[1]).group(0)
        if name == "boost":
            version = boost_version(headers) or version
        # Debian's repacking suffixes (+ds1, +dfsg) are not part of the upstream version.
        version = re.sub(r"\+(ds|dfsg|repack)\d*$", "", version)
        component = {
            "type": "library",
            "bom-ref": f"debian-source:{source}",
            "name": name,
            "version": version,
            "purl": f"pkg:deb/debian/{source}@{c['source_version']}?arch=source",
            "properties": [
                {"name": "velora:debian-source", "value": f"{source} {c['source_version']}"},
                {"name": "velora:debian-packages", "value": ", ".join(c["packages"])},
                {"name": "velora:used-as", "value": ", ".join(sorted(c["uses"]))},
            ],
        }
        if name in DESCRIPTIONS:
            component["description"] = DESCRIPTIONS[name]
        result.append(component)
    return result


def main() -> None:
    kind, package, build, version, out = sys.argv[1:6]
    headers, libraries = used_files(build)
    uses: dict[str, set[str]] = {}

    def add(paths: set[str], how: str) -> None:
        for pkg in set(owners(paths).values()):
            uses.setdefault(pkg, set()).add(how)

    add(headers, "compiled in (headers)")
    add(libraries, "linked")
    if kind == "deb":
        add(needed_libraries(package), "loaded at run time")
    else:
        compiler = re.search(r"(\S*g\+\+\S*)", link_line(build, PROGRAMS[0])[1]).group(1)
        add(windows_runtime(compiler), "linked statically (runtime)")
    comps = components(uses, headers)

    digest = hashlib.sha256(open(package, "rb").read()).hexdigest()
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0") or 0)
    stamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    name = os.path.basename(package)
    purl = (f"pkg:deb/velora/velora-helper@{version}?arch=amd64" if kind == "deb"
            else f"pkg:generic/velora-helper@{version}?arch=x64&type=msi")
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": uuid.uuid5(uuid.NAMESPACE_URL, f"velora-helper:{name}:{digest}").urn,
        "version": 1,
        "metadata": {
            "timestamp": stamp,
            "tools": {"components": [{"type": "application", "name": "velora-helper packaging/sbom.py",
                                      "version": version}]},
            "component": {
                "type": "application",
                "bom-ref": "velora-helper",
                "name": "velora-helper",
                "version": version,
                "description": f"Velora Helper, as packaged in {name}",
                "licenses": [{"license": {"id": "MIT"}}],
                "purl": purl,
                "hashes": [{"alg": "SHA-256", "content": digest}],
            },
        },
        "components": comps,
        "dependencies": [{"ref": "velora-helper", "dependsOn": [c["bom-ref"] for c in comps]}],
    }
    with open(out, "w") as f:
        json.dump(bom, f, indent=2, sort_keys=False)
        f.write("\n")


if __name__ == "__main__":
    main()
