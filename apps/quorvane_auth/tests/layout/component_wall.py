"""The components below the command line never include one of its headers.

serve, the sessions, the store and what they stand on (the key sets, the
bounded reads) are linked by the front end in src/main, never the other way:
a header of src/main included from one of them would tie it to the command
line again. Their include folders already make such an include fail to
compile; this names the file and the header, and holds for a header that
happens to be reachable another way (a test's include folders, a copy).

An include is a reach when the path it names, read from src/main, is a
header there, and no folder the component may see (its own, the engine's
public one, those of the components below the command line) holds that
path. Usage: component_wall.py APP_FOLDER (apps/quorvane_auth).
"""

import pathlib
import re
import sys

COMPONENTS = ("serve", "sessions", "store", "key_sets", "safe_io")
# What a component may see besides its own folder: the engine's public
# headers and the public folders of the libraries below the command line.
SHARED_ROOTS = ("include", "src/store", "src/key_sets", "src/safe_io",
                "src/serve/include", "src/sessions", "src/sessions/include")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def reaches(app: pathlib.Path) -> list[str]:
    main = app / "src/main"
    found = []
    for component in COMPONENTS:
        folder = app / "src" / component
        if not folder.is_dir():
            continue
        roots = [folder, *(app / root for root in SHARED_ROOTS)]
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".hpp", ".cpp", ".h") or not source.is_file():
                continue
            for name in QUOTED_INCLUDE.findall(source.read_text(encoding="utf-8")):
                if not (main / name).is_file():
                    continue
                own = [source.parent, *roots]
                if any((root / name).is_file() for root in own):
                    continue
                found.append(f"{source.relative_to(app)} includes \"{name}\", a header of src/main")
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: component_wall.py APP_FOLDER", file=sys.stderr)
        return 2
    app = pathlib.Path(sys.argv[1])
    if not (app / "src/main").is_dir():
        print(f"{app}: no src/main here", file=sys.stderr)
        return 2
    found = reaches(app)
    for line in found:
        print(line)
    if found:
        print("The components below the command line include none of its headers: move what both need below it.")
        return 1
    print("No component includes a header of src/main.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
