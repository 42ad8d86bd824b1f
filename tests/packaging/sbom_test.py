#!/usr/bin/env python3
"""What dist/ hands a security team, as ./scripts/package left it:

    sbom_test.py DIST VERSION SCHEMA_DIR        (exit 77: skipped)

- SHA256SUMS lists every other file in dist/ and `sha256sum -c` accepts it;
- each package has its bill of materials, <package>.cdx.json, valid under the
  CycloneDX 1.5 JSON schema, naming velora-helper at VERSION and the package's
  own hash;
- the .deb's names OpenSSL at the upstream version of the libssl-dev it was
  built with and Boost at boost/version.hpp's version, the MSI's names Boost
  and the C++ runtime; nothing is listed without a version.
"""
import hashlib
import json
import os
import re
import subprocess
import sys

import jsonschema

dist, version, schema_dir = sys.argv[1:4]
deb = f"velora-helper_{version}_amd64.deb"
msi = f"velora-helper-{version}-x64.msi"
failures = []


def check(ok: bool, what: str) -> None:
    if not ok:
        failures.append(what)


if not os.path.isfile(os.path.join(dist, "SHA256SUMS")):
    print(f"SKIP: no {dist}/SHA256SUMS: ./scripts/package builds it")
    sys.exit(77)

# ---- Checksums ----------------------------------------------------------------------
listed = {}
for line in open(os.path.join(dist, "SHA256SUMS")):
    digest, name = line.rstrip("\n").split("  ", 1)
    listed[name] = digest
others = sorted(f for f in os.listdir(dist) if f != "SHA256SUMS")
check(sorted(listed) == others, f"SHA256SUMS lists {sorted(listed)}, dist/ holds {others}")
r = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
check(r.returncode == 0, f"sha256sum -c: {r.stdout}{r.stderr}")

# ---- Bills of materials ----------------------------------------------------------------
store = {}
for f in os.listdir(schema_dir):
    if f.endswith(".schema.json"):
        s = json.load(open(os.path.join(schema_dir, f)))
        store[s["$id"]] = s
        # The schemas refer to each other by these file names, beside their $id.
        store["http://cyclonedx.org/schema/" + f] = s
schema = store["http://cyclonedx.org/schema/bom-1.5.SNAPSHOT.schema.json"]


def offline(uri: str) -> None:
    raise jsonschema.RefResolutionError(f"{uri} is not among the schemas in {schema_dir}")


resolver = jsonschema.RefResolver.from_schema(schema, store=store, handlers={"http": offline, "https": offline})
validator = jsonschema.Draft7Validator(schema, resolver=resolver)


def header_version(path: str, pattern: str) -> str:
    m = re.search(pattern, open(path).read())
    return m.group(1) if m else ""


boost = int(header_version("/usr/include/boost/version.hpp", r"#define BOOST_VERSION (\d+)"))
boost = f"{boost // 100000}.{boost // 100 % 1000}.{boost % 100}"
openssl = subprocess.run(["dpkg-query", "-W", "-f", "${source:Upstream-Version}", "libssl-dev"],
                         capture_output=True, text=True).stdout
# The header the build compiled against says the same.
check(openssl == header_version("/usr/include/openssl/opensslv.h",
                                r'# define OPENSSL_VERSION_STR "([^"]+)"'), f"libssl-dev {openssl} vs opensslv.h")

boms = {}
for package in (deb, msi):
    path = os.path.join(dist, package + ".cdx.json")
    if not os.path.isfile(path):
        check(False, f"no {path}")
        continue
    bom = json.load(open(path))
    boms[package] = bom
    for e in sorted(validator.iter_errors(bom), key=lambda e: list(e.path)):
        check(False, f"{package}.cdx.json: {'/'.join(map(str, e.path))}: {e.message}")
    c = bom.get("metadata", {}).get("component", {})
    check(c.get("name") == "velora-helper" and c.get("version") == version,
          f"{package}.cdx.json describes {c.get('name')} {c.get('version')}")
    digest = hashlib.sha256(open(os.path.join(dist, package), "rb").read()).hexdigest()
    check({"alg": "SHA-256", "content": digest} in c.get("hashes", []), f"{package}.cdx.json: not the package's hash")
    for comp in bom.get("components", []):
        check(bool(comp.get("version")), f"{package}.cdx.json: {comp.get('name')} has no version")
    refs = {comp["bom-ref"] for comp in bom.get("components", [])}
    deps = {d["ref"]: set(d.get("dependsOn", [])) for d in bom.get("dependencies", [])}
    check(deps.get("velora-helper") == refs, f"{package}.cdx.json: velora-helper does not depend on every component")


def components(package: str) -> dict:
    return {c["name"]: c for c in boms.get(package, {}).get("components", [])}


# (package, component, version it must have or None for any)
for package, name, want in [
    (deb, "openssl", openssl),
    (deb, "boost", boost),
    (deb, "glibc", None),
    (deb, "gcc", None),
    (msi, "boost", boost),
    (msi, "gcc", None),       # libstdc++ and libgcc, linked statically
    (msi, "mingw-w64", None),  # its C runtime start-up and winpthreads
]:
    got = components(package).get(name)
    if got is None:
        check(False, f"{package}.cdx.json names no {name}: {sorted(components(package))}")
    elif want is not None:
        check(got["version"] == want, f"{package}.cdx.json: {name} {got['version']}, built with {want}")
# The Windows build has its own crypto (CNG): no OpenSSL in it.
check("openssl" not in components(msi), f"{msi}.cdx.json names OpenSSL")

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print(f"dist: SHA256SUMS checks; {deb} and {msi} have valid SBOMs (OpenSSL {openssl}, Boost {boost})")
