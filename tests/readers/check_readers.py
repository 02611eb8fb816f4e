#!/usr/bin/python3
"""Reads every table DIR/*.DBF that has a DIR/NAME.json beside it with two independent readers,
dbfread and GDAL, and compares what they find with the expected fields and values in the JSON.

Expected values: null (a blank field), a string (C text or a text memo), true/false (L),
{"num": "-12.50"} (N, exact decimal), {"date": "YYYY-MM-DD"} (D), {"hex": "00ff"} (binary memo).
Usage: check_readers.py DIR            exit status 0 when every reader agrees
"""
import datetime
import decimal
import glob
import json
import os
import sys

import dbfread

from osgeo import gdal, ogr

gdal.UseExceptions()


def fail(errors, table, reader, where, want, got):
    errors.append(f"{table} [{reader}] {where}: expected {want!r}, read {got!r}")


def dbfread_matches(want, got, field_type):
    if want is None:
        return got in (None, "")
    if isinstance(want, bool):
        return got is want
    if isinstance(want, str):
        return got == want
    if "num" in want:
        return got is not None and decimal.Decimal(str(got)) == decimal.Decimal(want["num"])
    if "date" in want:
        return got == datetime.date.fromisoformat(want["date"])
    if "hex" in want:
        return got == bytes.fromhex(want["hex"])
    return False


def check_dbfread(expected, path, errors):
    table = expected["table"]
    dbf = dbfread.DBF(path, encoding="cp1252", char_decode_errors="strict")
    got_fields = [[f.name, f.type, f.length, f.decimal_count] for f in dbf.fields]
    if got_fields != expected["fields"]:
        fail(errors, table, "dbfread", "fields", expected["fields"], got_fields)
        return
    records = list(dbf)
    if len(records) != len(expected["records"]):
        fail(errors, table, "dbfread", "record count", len(expected["records"]), len(records))
    for r, (want_row, got_row) in enumerate(zip(expected["records"], records)):
        for (name, ftype, _, _), want in zip(expected["fields"], want_row):
            got = got_row[name]
            if not dbfread_matches(want, got, ftype):
                fail(errors, table, "dbfread", f"record {r + 1} {name}", want, got)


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
        expected = float(decimal.Decimal(want["num"]))
        return got is not None and abs(float(got) - expected) <= abs(expected) * 1e-15
    if "date" in want:
        return got == want["date"].replace("-", "/")
    return False


def check_gdal(expected, path, errors):
    table = expected["table"]
    source = ogr.Open(path)
    layer = source.GetLayer(0)
    definition = layer.GetLayerDefn()
    names = [definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())]
    if names != [f[0] for f in expected["fields"]]:
        fail(errors, table, "gdal", "field names", [f[0] for f in expected["fields"]], names)
        return
    features = list(layer)
    if len(features) != len(expected["records"]):
        fail(errors, table, "gdal", "record count", len(expected["records"]), len(features))
    for r, (want_row, feature) in enumerate(zip(expected["records"], features)):
        for i, ((name, ftype, _, _), want) in enumerate(zip(expected["fields"], want_row)):
            got = feature.GetField(i) if feature.IsFieldSetAndNotNull(i) else None
            if not gdal_matches(want, got, ftype):
                fail(errors, table, "gdal", f"record {r + 1} {name}", want, got)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory = sys.argv[1]
    errors = []
    expectations = sorted(glob.glob(os.path.join(directory, "*.json")))
    if not expectations:
        print(f"check_readers: no expected values in {directory}", file=sys.stderr)
        return 1
    for expected_path in expectations:
        with open(expected_path, encoding="utf-8") as f:
            expected = json.load(f)
        path = os.path.join(directory, expected["table"])
        check_dbfread(expected, path, errors)
        check_gdal(expected, path, errors)
    for error in errors:
        print(error, file=sys.stderr)
    print(f"check_readers: {len(expectations)} tables, dbfread and GDAL: "
          f"{'all values agree' if not errors else str(len(errors)) + ' differences'}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
