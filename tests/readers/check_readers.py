#!/usr/bin/python3
"""Reads every table DIR/*.DBF that has a DIR/NAME.json beside it with four independent readers,
dbfread, GDAL, LibreOffice Calc (headless, through CSV) and dbffile (under Node), and compares what
each finds with the expected code page mark, fields and values in the JSON, within what that
reader can show.

JSON: "table", "fields" ([name, type, length, decimals]), "records", and "code_page" (the host
code page the table was written under; 1252 when absent). Expected values: null (a blank field),
a string (C text or a text memo), {"ansi": "cff0"} (a text given as its bytes in the table's code
page), true/false (L), {"num": "-12.50"} (N, exact decimal), {"date": "YYYY-MM-DD"} (D),
{"hex": "00ff"} (binary memo).

What each reader cannot show, and so is compared within:
  dbfread      nothing left out.
  GDAL         no memo file: an M field shows its block number. Numbers through a double.
  LibreOffice  15 significant digits; dates before 1582-10-15 in the Julian calendar; CR LF in a
               memo as LF; a binary memo as "0x" and each byte as a signed hex number. It ignores
               the code page mark: it is told the code page through its import filter, and finds
               the memo file only as NAME.fpt, so it reads copies.
  dbffile      ignores the code page mark (it is told the encoding); a binary memo reads as "".
               Numbers through a double.

Usage: check_readers.py DIR --node NODE --node-modules DIR --soffice SOFFICE --profile DIR
Exit status 0 when every reader agrees.
"""
import argparse
import csv
import datetime
import decimal
import glob
import json
import os
import shutil
import subprocess
import sys

import dbfread

from osgeo import gdal

gdal.UseExceptions()

# The code pages the generators write under: the mark the table must carry (the table of code page
# marks of the DBF format), the Python codec, and LibreOffice's name of it for the dBase filter
# (its text encoding number where it has no name).
CODE_PAGES = {
    1252: (0x03, "cp1252", "ANSI"),
    1251: (0xC9, "cp1251", "34"),
}
READER_TIMEOUT = 180  # seconds, for each run of LibreOffice and Node
HERE = os.path.dirname(os.path.abspath(__file__))


def fail(errors, table, reader, where, want, got):
    errors.append(f"{table} [{reader}] {where}: expected {want!r}, read {got!r}")


class Table:
    """One generated table and what a reader must find in it."""

    def __init__(self, directory, expected):
        self.name = expected["table"]
        self.path = os.path.join(directory, self.name)
        self.fields = expected["fields"]
        self.code_page = expected.get("code_page", 1252)
        self.mark, self.codec, self.libreoffice_charset = CODE_PAGES[self.code_page]
        self.records = [[self.decoded(v) for v in row] for row in expected["records"]]
        # The local date the writing started on, as the header must say: the day the file was
        # last changed, or the day before for a conversion that ran over midnight.
        changed = datetime.date.fromtimestamp(os.path.getmtime(self.path))
        self.written = changed
        self.write_days = {changed.isoformat(), (changed - datetime.timedelta(days=1)).isoformat()}

    def written_on(self, day):
        """True when `day` (a date or YYYY-MM-DD) is a day the table may have been written on."""
        return str(day) in self.write_days

    def decoded(self, want):
        if isinstance(want, dict) and "ansi" in want:
            return bytes.fromhex(want["ansi"]).decode(self.codec)
        return want

    def memo_path(self):
        return self.path[:-3] + "FPT"

    def cells(self):
        """(record index, field index, field, expected value) for every cell."""
        for r, row in enumerate(self.records):
            for c, (field, want) in enumerate(zip(self.fields, row)):
                yield r, c, field, want


def check_header(table, errors):
    with open(table.path, "rb") as f:
        header = f.read(32)
    if header[29] != table.mark:
        fail(errors, table.name, "header", "code page mark", hex(table.mark), hex(header[29]))


def exact(want):
    return decimal.Decimal(want["num"])


# --- dbfread ---------------------------------------------------------------------------------


def dbfread_matches(want, got):
    if want is None:
        return got in (None, "")
    if isinstance(want, bool):
        return got is want
    if isinstance(want, str):
        return got == want
    if "num" in want:
        numeric = isinstance(got, (int, float, decimal.Decimal))
        return numeric and decimal.Decimal(str(got)) == exact(want)
    if "date" in want:
        return got == datetime.date.fromisoformat(want["date"])
    if "hex" in want:
        return got == bytes.fromhex(want["hex"])
    return False


def check_dbfread(table, errors):
    # No encoding given: dbfread decodes the texts by the code page mark.
    dbf = dbfread.DBF(table.path, char_decode_errors="strict")
    if not table.written_on(dbf.date):
        fail(errors, table.name, "dbfread", "last update", table.written, dbf.date)
    got_fields = [[f.name, f.type, f.length, f.decimal_count] for f in dbf.fields]
    if got_fields != table.fields:
        fail(errors, table.name, "dbfread", "fields", table.fields, got_fields)
        return
    records = list(dbf)
    if len(records) != len(table.records):
        fail(errors, table.name, "dbfread", "record count", len(table.records), len(records))
        return
    for r, _, (name, _, _, _), want in table.cells():
        got = records[r][name]
        if not dbfread_matches(want, got):
            fail(errors, table.name, "dbfread", f"record {r + 1} {name}", want, got)


# --- GDAL ------------------------------------------------------------------------------------


def gdal_matches(want, got, ftype):
    if ftype == "M":
        # GDAL does not read memo files: it shows the field's block number, or nothing.
        return (got is None) if want is None else (isinstance(got, str) and got.strip().isdigit())
    if want is None:
        return got in (None, "")
    if isinstance(want, bool):
        return got == ("T" if want else "F")
    if isinstance(want, str):
        return got == want
    if "num" in want:
        # GDAL reads wide numbers through a double.
        expected = float(exact(want))
        return got is not None and abs(float(got) - expected) <= abs(expected) * 1e-15
    if "date" in want:
        return got == want["date"].replace("-", "/")
    return False


def check_gdal(table, errors):
    # GDAL recodes the texts to UTF-8 from the code page the mark names.
    source = gdal.OpenEx(table.path, gdal.OF_VECTOR)
    layer = source.GetLayer(0)
    date = layer.GetMetadataItem("DBF_DATE_LAST_UPDATE")
    if not table.written_on(date):
        fail(errors, table.name, "gdal", "last update", table.written.isoformat(), date)
    definition = layer.GetLayerDefn()
    names = [definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())]
    if names != [f[0] for f in table.fields]:
        fail(errors, table.name, "gdal", "field names", [f[0] for f in table.fields], names)
        return
    features = list(layer)
    if len(features) != len(table.records):
        fail(errors, table.name, "gdal", "record count", len(table.records), len(features))
        return
    for r, c, (name, ftype, _, _), want in table.cells():
        got = features[r].GetField(c) if features[r].IsFieldSetAndNotNull(c) else None
        if not gdal_matches(want, got, ftype):
            fail(errors, table.name, "gdal", f"record {r + 1} {name}", want, got)


# --- LibreOffice Calc ------------------------------------------------------------------------


def significant(value, digits=15):
    """`value` rounded to `digits` significant digits."""
    if value == 0:
        return value
    return round(value, digits - value.adjusted() - 1)


def julian_calendar(day):
    """The date of the proleptic Gregorian `day` in the Julian calendar, as month, day, year."""
    # Julian day number, then the Julian calendar's year, month and day of it.
    c = day.toordinal() + 1721425 + 32082
    d = (4 * c + 3) // 1461
    e = c - 1461 * d // 4
    m = (5 * e + 2) // 153
    return m + 3 - 12 * (m // 10), e - (153 * m + 2) // 5 + 1, d - 4800 + m // 10


def libreoffice_date(iso):
    day = datetime.date.fromisoformat(iso)
    if day < datetime.date(1582, 10, 15):
        month, mday, year = julian_calendar(day)
    else:
        month, mday, year = day.month, day.day, day.year
    return f"{month:02d}/{mday:02d}/{year:04d}"


def libreoffice_field(name, ftype, length, decimals):
    """A field as the first CSV row shows it: NAME,N,11,2 / NAME,C,10 / NAME,D."""
    if ftype == "N":
        return f"{name},N,{length},{decimals}"
    if ftype == "C":
        return f"{name},C,{length}"
    return f"{name},{ftype}"


def libreoffice_matches(want, got):
    if want is None:
        return got == ""
    if isinstance(want, bool):
        return got == ("TRUE" if want else "FALSE")
    if isinstance(want, str):
        return got == want.replace("\r\n", "\n")
    if "num" in want:
        try:
            return significant(decimal.Decimal(got)) == significant(exact(want))
        except decimal.InvalidOperation:
            return False
    if "date" in want:
        return got == libreoffice_date(want["date"])
    if "hex" in want:
        data = bytes.fromhex(want["hex"])
        return got == ("0x" + "".join(format(b - 256 if b >= 128 else b, "x") for b in data)
                       if data else "")
    return False


def run_reader(command, **options):
    """Runs a reader to its end and returns its CompletedProcess; raises CalledProcessError when it
    fails. A reader that a signal ended (exit status -N, or 128+N through a shell wrapper) died of
    the machine's load, not of our files: its log is printed and it runs once more."""
    for attempt in (1, 2):
        result = subprocess.run(command, timeout=READER_TIMEOUT, stdin=subprocess.DEVNULL,
                                capture_output=True, **options)
        if result.returncode == 0:
            return result
        log = result.stderr.decode("utf-8", errors="replace")
        signal_death = result.returncode < 0 or result.returncode > 128
        print(f"{os.path.basename(command[0])} ended with status {result.returncode}"
              f"{' (a signal): running it once more' if signal_death and attempt == 1 else ''};"
              f" its log:\n{log}", file=sys.stderr)
        if not signal_death:
            break
    raise subprocess.CalledProcessError(result.returncode, command, result.stdout, result.stderr)


def run_libreoffice(soffice, profile, charset, tables, work):
    """Converts `tables` to CSV in one run of LibreOffice; returns the folder of the CSV files."""
    source = os.path.join(work, "tables")
    out = os.path.join(work, "csv")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(source)
    os.makedirs(out)
    for table in tables:
        shutil.copyfile(table.path, os.path.join(source, table.name))
        if os.path.exists(table.memo_path()):
            # LibreOffice looks for the memo file under the extension in lower case only.
            shutil.copyfile(table.memo_path(), os.path.join(source, table.name[:-3] + "fpt"))
    # Comma, double quotes, UTF-8, from line 1; cells as values, not as formatted.
    csv_filter = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,false,false,false"
    command = [soffice, f"-env:UserInstallation=file://{os.path.abspath(profile)}", "--headless",
               "--norestore", f"--infilter=dBase:{charset}", "--convert-to", csv_filter,
               "--outdir", out] + [os.path.join(source, t.name) for t in tables]
    environment = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    environment.pop("DISPLAY", None)
    run_reader(command, env=environment)
    return out


def check_libreoffice(tables, soffice, profile, work, errors):
    by_charset = {}
    for table in tables:
        by_charset.setdefault(table.libreoffice_charset, []).append(table)
    for charset, group in sorted(by_charset.items()):
        try:
            out = run_libreoffice(soffice, profile, charset, group, os.path.join(work, charset))
        except (OSError, subprocess.SubprocessError) as e:
            errors.append(f"[libreoffice] converting {[t.name for t in group]}: {e}")
            continue
        for table in group:
            csv_path = os.path.join(out, table.name[:-4] + ".csv")
            if not os.path.exists(csv_path):
                errors.append(f"{table.name} [libreoffice] no CSV was written")
                continue
            with open(csv_path, encoding="utf-8", newline="") as f:
                rows = list(csv.reader(f))
            want_fields = [libreoffice_field(*f) for f in table.fields]
            if rows[0] != want_fields:
                fail(errors, table.name, "libreoffice", "fields", want_fields, rows[0])
                continue
            if len(rows) - 1 != len(table.records):
                fail(errors, table.name, "libreoffice", "record count", len(table.records),
                     len(rows) - 1)
                continue
            for r, c, (name, _, _, _), want in table.cells():
                got = rows[r + 1][c]
                if not libreoffice_matches(want, got):
                    fail(errors, table.name, "libreoffice", f"record {r + 1} {name}", want, got)


# --- dbffile ---------------------------------------------------------------------------------


def dbffile_matches(want, got, ftype):
    if want is None:
        return got in (None, "")
    if isinstance(want, bool):
        return got is want
    if isinstance(want, str):
        return got == want
    if "num" in want:
        # A JavaScript number: the double nearest to the decimal.
        return isinstance(got, (int, float)) and float(got) == float(exact(want))
    if "date" in want:
        return got == want["date"]
    if "hex" in want:
        # dbffile hands back only text memos.
        return ftype == "M" and got == ""
    return False


def check_dbffile(tables, node, node_modules, errors):
    command = [node, os.path.join(HERE, "read_dbffile.js")]
    command += [f"windows-{t.code_page}:{t.path}" for t in tables]
    try:
        result = run_reader(command, env=dict(os.environ, NODE_PATH=node_modules))
        found = json.loads(result.stdout)
    except (OSError, subprocess.SubprocessError, ValueError) as e:
        errors.append(f"[dbffile] reading the tables: {e}")
        return
    for table in tables:
        got = found[table.path]
        if "error" in got:
            errors.append(f"{table.name} [dbffile] refused the table: {got['error']}")
            continue
        if not table.written_on(got["date"]):
            fail(errors, table.name, "dbffile", "last update", table.written.isoformat(),
                 got["date"])
        if got["fields"] != table.fields:
            fail(errors, table.name, "dbffile", "fields", table.fields, got["fields"])
            continue
        if len(got["records"]) != len(table.records):
            fail(errors, table.name, "dbffile", "record count", len(table.records),
                 len(got["records"]))
            continue
        for r, c, (name, ftype, _, _), want in table.cells():
            value = got["records"][r][c]
            if not dbffile_matches(want, value, ftype):
                fail(errors, table.name, "dbffile", f"record {r + 1} {name}", want, value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("directory")
    parser.add_argument("--node", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--soffice", required=True)
    parser.add_argument("--profile", required=True, help="LibreOffice's private profile folder")
    args = parser.parse_args()

    tables = []
    for expected_path in sorted(glob.glob(os.path.join(args.directory, "*.json"))):
        with open(expected_path, encoding="utf-8") as f:
            tables.append(Table(args.directory, json.load(f)))
    if not tables:
        print(f"check_readers: no expected values in {args.directory}", file=sys.stderr)
        return 1
    errors = []
    for table in tables:
        check_header(table, errors)
        for reader, check in (("dbfread", check_dbfread), ("gdal", check_gdal)):
            try:
                check(table, errors)
            except Exception as e:  # a reader that fails on a table is a difference too
                errors.append(f"{table.name} [{reader}] cannot read the table: {e!r}")
    check_libreoffice(tables, args.soffice, args.profile,
                      os.path.join(args.directory, "libreoffice"), errors)
    check_dbffile(tables, args.node, args.node_modules, errors)
    for error in errors:
        print(error, file=sys.stderr)
    print(f"check_readers: {len(tables)} tables, dbfread, GDAL, LibreOffice and dbffile: "
          f"{'all values agree' if not errors else str(len(errors)) + ' differences'}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
