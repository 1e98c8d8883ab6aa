#!/usr/bin/env python3
"""Checks the include graph against the layering: lower folders never include
higher ones, the controller never sees widgets, and the interface sees only the
controller's contract header. Exits non-zero and lists every violation."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"
ALLOWED = {
    "base": {"base"},
    "app": {"base", "app"},
    "engine": {"base", "app", "engine"},
    "planning": {"base", "app", "engine", "planning"},
    "live": {"base", "app", "engine", "live"},
    "updates": {"base", "app", "engine", "updates"},
    "controller": {"base", "app", "engine", "planning", "live", "updates", "controller"},
    "ui/i18n": {"base", "ui/i18n"},
    "ui": {"base", "app", "engine", "planning", "live", "updates", "controller", "ui", "ui/i18n"},
}
WIDGETS = re.compile(r"#\s*include\s*<(QtWidgets/|Q(Widget|MainWindow|Dialog|Application|PushButton|Label|LineEdit|"
                     r"ComboBox|TableView|HeaderView|Menu|SystemTrayIcon|MessageBox|FileDialog|Layout|"
                     r"[HV]BoxLayout|GridLayout|StyledItemDelegate|Style)\b)")
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')


def folder_of(path: pathlib.Path) -> str:
    rel = path.relative_to(ROOT).parts
    if len(rel) == 1:
        return ""  # process entry and start-up wire everything together
    if rel[0] == "ui" and len(rel) > 2 and rel[1] == "i18n":
        return "ui/i18n"
    return rel[0]


def target_folder(include: str) -> str:
    parts = include.split("/")
    if len(parts) < 2:
        return ""
    if parts[0] == "ui" and parts[1] == "i18n":
        return "ui/i18n"
    return parts[0]


def main() -> int:
    problems = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        own = folder_of(path)
        if not own:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.search(line)
            if m:
                target = target_folder(m.group(1))
                if target and target in ALLOWED and target not in ALLOWED[own]:
                    problems.append(f"{path.relative_to(ROOT)}:{number}: {own} must not include {m.group(1)}")
                if own == "ui" and target == "controller" and not m.group(1).endswith("window_contract.h"):
                    problems.append(f"{path.relative_to(ROOT)}:{number}: the interface sees only the contract header")
            if own != "ui" and WIDGETS.search(line):
                problems.append(f"{path.relative_to(ROOT)}:{number}: only the interface may use Qt Widgets")
    for p in problems:
        print(p)
    print(f"layering: {len(problems)} violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
