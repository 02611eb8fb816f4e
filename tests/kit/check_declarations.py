#!/usr/bin/env python3
"""Checks the kit's Pascal and Visual Basic declarations against the .def: every export is
declared with its exact name, the Windows Pascal import carries its ordinal and stdcall, and each
declaration takes as many 32-bit arguments as the .def's @N says. Usage: DEF PAS BAS."""
import re
import sys


def exports(def_text):
    found = re.findall(r"^\s*(\w+)@(\d+)\s+@(\d+)\s*$", def_text, re.M)
    return [(name, int(size) // 4, int(ordinal)) for name, size, ordinal in found]


def pascal_windows_part(text):
    match = re.search(r"\{\$IFDEF MSWINDOWS\}\s*function(.*?)\{\$ELSE\}", text, re.S)
    return "function" + match.group(1) if match else ""


def pascal_arguments(params):
    # "A: LongInt; B, C: PAnsiChar" -> 3
    return sum(len(group.split(":")[0].split(",")) for group in params.split(";") if group.strip())


def check(def_path, pas_path, bas_path):
    with open(def_path) as f:
        table = exports(f.read())
    with open(pas_path) as f:
        pas = pascal_windows_part(f.read())
    with open(bas_path) as f:
        bas = re.sub(r" _\n\s*", " ", f.read())  # join continued lines
    failures = []
    if len(table) != 8:
        failures.append(f"{def_path}: expected 8 exports, found {len(table)}")
    for name, arguments, ordinal in table:
        decl = re.search(r"function\s+%s\b\s*(\((.*?)\))?\s*:\s*\w+;(.*?)(?=function|$)" % name,
                         pas, re.S)
        if not decl:
            failures.append(f"{pas_path}: no Windows declaration of {name}")
        else:
            if pascal_arguments(decl.group(2) or "") != arguments:
                failures.append(f"{pas_path}: {name} does not take {arguments} arguments")
            tail = " ".join(decl.group(3).split())
            if f"name '{name}' index {ordinal}" not in tail or "stdcall" not in tail:
                failures.append(f"{pas_path}: {name} is not stdcall, name '{name}' index {ordinal}")
        line = re.search(r'^Public Declare Function (\w+) Lib "quilbrexAds.dll" Alias "%s" '
                         r"\((.*?)\) As Long$" % name, bas, re.M)
        if not line:
            failures.append(f"{bas_path}: no Declare of {name} with Alias \"{name}\" As Long")
        else:
            params = [p for p in line.group(2).split(",") if p.strip()]
            if len(params) != arguments or any(not p.strip().startswith("ByVal") for p in params):
                failures.append(f"{bas_path}: {name} does not take {arguments} ByVal arguments")
    for failure in failures:
        print("FAIL " + failure)
    print(f"declarations: {len(table)} exports checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: check_declarations.py DEF PAS BAS")
    sys.exit(check(*sys.argv[1:]))
