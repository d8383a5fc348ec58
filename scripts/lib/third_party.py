"""What went into a program from Debian packages, and their licence notices.

    python3 third_party.py packages BUILD_DIR LINK_MAP
        One "package version" line for each Debian package that a file compiled
        into the program came from: every header the compiler read (ninja's
        dependency log of BUILD_DIR) and every object file and archive member the
        linker took (its map, -Wl,-Map=LINK_MAP). Shared libraries are left out:
        the program only names them. Files of the source and build folders are
        the program's own; any other file that no package owns is an error.

    python3 third_party.py notices TABLE PACKAGES
        The notices of the packages listed in the file PACKAGES (the output
        above), in the order of TABLE, which names each package's notice (see
        packaging/third-party.txt). A package that TABLE does not name is an
        error: a new dependency gets its licence read before it ships.
"""
import os
import re
import subprocess
import sys


def fail(message):
    sys.exit(f"third_party.py: {message}")


def header_files(build_dir):
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("    "):
            yield os.path.join(build_dir, line.strip())


# Archive members are named "ARCHIVE(MEMBER)" at the start of a line of the map's
# first section; LOAD lines name every input the linker opened.
MEMBER = re.compile(r"^(/\S+?\.a)\(")
LOAD = re.compile(r"^LOAD (\S+)$")


def linked_files(build_dir, link_map):
    archives_used = set()
    loaded = []
    with open(link_map, encoding="utf-8", errors="replace") as f:
        for line in f:
            if m := MEMBER.match(line):
                archives_used.add(os.path.normpath(m.group(1)))
            elif m := LOAD.match(line.rstrip("\n")):
                loaded.append(m.group(1))
    for path in loaded:
        path = os.path.normpath(os.path.join(build_dir, path))
        if path.endswith(".o") or path.endswith(".obj") or path in archives_used:
            yield path


def candidates(path):
    """The names dpkg may know a file by: as written, resolved, and on both sides
    of the merged /usr."""
    seen = []
    for p in (os.path.normpath(path), os.path.realpath(path)):
        for q in (p, p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p):
            if q not in seen:
                seen.append(q)
    return seen


def owners(paths):
    """{path: package} for the paths dpkg knows."""
    found = {}
    if not paths:
        return found
    out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("diversion "):
            continue
        packages, _, path = line.partition(": ")
        found[path] = packages.split(", ")[0]
    return found


def inside(path, folder):
    return path.startswith(folder + "/")


def packages(build_dir, link_map):
    build_dir = os.path.realpath(build_dir)
    source_dir = os.path.realpath(read_cache(build_dir, "CMAKE_HOME_DIRECTORY"))
    # The Windows build reaches the host's header-only libraries through links.
    host_include = os.path.join(build_dir, "host-include")
    outside = set()
    for path in [*header_files(build_dir), *linked_files(build_dir, link_map)]:
        path = os.path.normpath(path)
        if inside(path, host_include):
            outside.add(os.path.realpath(path))
        elif not inside(path, source_dir) and not inside(path, build_dir):
            outside.add(path)
    names = {path: candidates(path) for path in outside}
    known = owners(sorted({c for cs in names.values() for c in cs}))
    result = set()
    for path, cs in sorted(names.items()):
        package = next((known[c] for c in cs if c in known), None)
        if package is None:
            fail(f"{path} went into the program, and no Debian package owns it")
        result.add(package)
    for package in sorted(result):
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True, capture_output=True,
                                 text=True).stdout
        print(package.split(":")[0], version)


def read_cache(build_dir, key):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    fail(f"{build_dir}/CMakeCache.txt has no {key}")


def read_table(path):
    """[(package, heading, how)] from lines "package | heading [| how]", where how
    is "license NAME", "header PATH" or empty; # starts a comment."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split("|")] + [""]
            how = fields[2].split(" ", 1)
            if len(fields) > 4 or not fields[1] or (fields[2] and (len(how) != 2 or how[0] not in ("license", "header"))):
                fail(f"{path}:{number}: want 'package | heading [| license NAME | header PATH]'")
            rows.append((fields[0], fields[1], fields[2]))
    return rows


def licence_paragraph(copyright_path, name):
    """A stand-alone licence paragraph of a machine-readable copyright file: those
    start with their License field, while a Files paragraph's follows its Files
    and Copyright fields."""
    with open(copyright_path, encoding="utf-8") as f:
        for paragraph in f.read().split("\n\n"):
            if paragraph.startswith("License: " + name + "\n"):
                return paragraph + "\n"
    fail(f"{copyright_path}: no licence paragraph {name}")


def header_notice(path):
    """The comment that opens a header, without its comment marks."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("//"):
                break
            lines.append(line[2:].strip())
    if not lines:
        fail(f"{path} opens with no notice")
    return "\n".join(lines) + "\n"


def notice(package, how):
    copyright_path = f"/usr/share/doc/{package}/copyright"
    kind, _, argument = how.partition(" ")
    if kind == "license":
        return licence_paragraph(copyright_path, argument)
    with open(copyright_path, encoding="utf-8") as f:
        text = f.read()
    if kind == "header":
        # Newer than the Debian package's copyright file, which the headers went in with.
        return f"The notice in {argument}:\n\n{header_notice(argument)}\nThe Debian package's copyright file:\n\n{text}"
    return text


def notices(table_path, packages_path):
    with open(packages_path, encoding="utf-8") as f:
        used = dict(line.split(" ", 1) for line in f.read().splitlines() if line)
    table = read_table(table_path)
    missing = sorted(set(used) - {row[0] for row in table})
    if missing:
        fail(f"no notice in {table_path} for {', '.join(missing)}: read its licence and add it there")
    for package, heading, how in table:
        if package in used:
            print(f"\n\n==== {heading} (Debian package {package} {used[package].strip()}) ====\n")
            print(notice(package, how), end="")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "packages":
        packages(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "notices":
        notices(sys.argv[2], sys.argv[3])
    else:
        fail("usage: third_party.py packages BUILD_DIR LINK_MAP | notices TABLE PACKAGES")


main()
