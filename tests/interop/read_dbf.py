#!/usr/bin/python3
"""Reads a dBASE table with the independent dbfread reader and prints its records as
tab-separated lines: one line of field names, then the live records in file order."""
import sys

from dbfread import DBF

table = DBF(sys.argv[1], encoding="cp932", char_decode_errors="strict", load=True)
print("\t".join(table.field_names))
for record in table.records:
    print("\t".join("" if v is None else str(v) for v in record.values()))
print("deleted\t%d" % len(table.deleted))
