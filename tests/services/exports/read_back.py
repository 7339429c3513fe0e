#!/usr/bin/env python3
"""Reads an exported file back with readers no one here wrote and prints what
they see as JSON, for the tests to compare with hand-worked figures.

  read_back.py csv FILE   -> {"bom": bool, "crlf_only": bool, "rows": [[...], ...]}
  read_back.py xlsx FILE  -> {"sheets": [{"name", "dimension", "cells": {ref: value},
                              "styles": {ref: number format}, "merged": [...],
                              "print_area", "print_titles", "orientation"}]}
A workbook that openpyxl cannot open makes the script fail (exit 1).
"""
import csv
import datetime
import io
import json
import sys


def read_csv(path):
    raw = open(path, "rb").read()
    bom = raw.startswith(b"\xef\xbb\xbf")
    text = raw.decode("utf-8-sig")
    lone_lf = text.replace("\r\n", "").count("\n")
    lone_cr = text.replace("\r\n", "").count("\r")
    # Quoted fields may hold line breaks of their own; count line ends outside them.
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return {"bom": bom, "ends_with_crlf": text.endswith("\r\n"), "lone_line_ends": lone_lf + lone_cr, "rows": rows}


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    return value


def read_xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    out = {"sheets": []}
    for ws in wb.worksheets:
        cells, styles = {}, {}
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    cells[c.coordinate] = plain(c.value)
                    styles[c.coordinate] = c.number_format
        area = ws.print_area
        out["sheets"].append({
            "name": ws.title,
            "dimension": ws.calculate_dimension(),
            "max_row": ws.max_row,
            "cells": cells,
            "styles": styles,
            "merged": sorted(str(m) for m in ws.merged_cells.ranges),
            "print_area": area if isinstance(area, str) or area is None else ",".join(area),
            "print_titles": ws.print_title_rows,
            "orientation": ws.page_setup.orientation,
            "freeze": ws.freeze_panes,
            "grid": ws.sheet_view.showGridLines,
        })
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    result = read_csv(path) if mode == "csv" else read_xlsx(path)
    sys.stdout.write(json.dumps(result, ensure_ascii=False))


if __name__ == "__main__":
    main()
