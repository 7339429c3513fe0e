#!/usr/bin/env python3
"""Writes templates/exports/project_complete_export_template.xlsx from
templates/exports/sheets.json.

The template holds one designed worksheet per export sheet:
  row 1  the title, merged across the columns;
  row 2  the metadata row (project name, export date; filled by the server);
  row 3  the column headers;
  row 4  the data prototype (the summary sheet: one prototype per fixed row);
  row 5  the total prototype (sheets with a total row);
  then   the no-data row "当前项目暂无相关记录".
The style sheet gives the cell style indexes the server assigns to the cells
it creates (see STYLE below). Texts are shared strings. The package is
written with fixed timestamps, so the same description gives the same bytes.

Usage: python3 scripts/make_export_template.py [output.xlsx]
"""
import json
import sys
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

ROOT = Path(__file__).resolve().parent.parent
DESCRIPTION = ROOT / "templates" / "exports" / "sheets.json"
OUTPUT = ROOT / "templates" / "exports" / "project_complete_export_template.xlsx"

# Cell style indexes (cellXfs positions) the server relies on.
STYLE = {
    "title": 1, "meta": 2, "header": 3, "sequence": 19,
    "data": {"text": 18, "integer": 18, "money": 23, "percent": 24, "date": 52},
    "total": {"text": 35, "integer": 35, "money": 36, "percent": 51, "date": 48},
    "no_data": 58,
}
XF_COUNT = 59

FONT = "Microsoft YaHei"
NUMFMT_MONEY, NUMFMT_PERCENT, NUMFMT_DATE = 164, 165, 166


def col_letter(n):
    s = ""
    while n:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


class Strings:
    def __init__(self):
        self.items, self.index = [], {}

    def ref(self, text):
        if text not in self.index:
            self.index[text] = len(self.items)
            self.items.append(text)
        return self.index[text]

    def xml(self):
        sis = "".join(f'<si><t xml:space="preserve">{escape(t)}</t></si>' for t in self.items)
        return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                f'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                f'count="{len(self.items)}" uniqueCount="{len(self.items)}">{sis}</sst>')


def styles_xml():
    fonts = [
        f'<font><sz val="10.5"/><color rgb="FF26394E"/><name val="{FONT}"/><family val="2"/></font>',
        f'<font><b/><sz val="16"/><color rgb="FFFFFFFF"/><name val="{FONT}"/><family val="2"/></font>',
        f'<font><sz val="10"/><color rgb="FF4A5B70"/><name val="{FONT}"/><family val="2"/></font>',
        f'<font><b/><sz val="10.5"/><color rgb="FFFFFFFF"/><name val="{FONT}"/><family val="2"/></font>',
        f'<font><b/><sz val="10.5"/><color rgb="FF163E98"/><name val="{FONT}"/><family val="2"/></font>',
        f'<font><i/><sz val="10.5"/><color rgb="FF8A96A8"/><name val="{FONT}"/><family val="2"/></font>',
    ]
    fills = [
        '<fill><patternFill patternType="none"/></fill>',
        '<fill><patternFill patternType="gray125"/></fill>',
        '<fill><patternFill patternType="solid"><fgColor rgb="FF163E98"/><bgColor indexed="64"/></patternFill></fill>',
        '<fill><patternFill patternType="solid"><fgColor rgb="FFF1F5FB"/><bgColor indexed="64"/></patternFill></fill>',
        '<fill><patternFill patternType="solid"><fgColor rgb="FF245DAA"/><bgColor indexed="64"/></patternFill></fill>',
        '<fill><patternFill patternType="solid"><fgColor rgb="FFE3ECF8"/><bgColor indexed="64"/></patternFill></fill>',
    ]
    thin = '<{0} style="thin"><color rgb="FFB8C6DA"/></{0}>'
    borders = [
        '<border><left/><right/><top/><bottom/><diagonal/></border>',
        '<border>' + "".join(thin.format(s) for s in ("left", "right", "top", "bottom")) + '<diagonal/></border>',
    ]

    def xf(numfmt=0, font=0, fill=0, border=0, h=None, v="center", wrap=False):
        attrs = f'numFmtId="{numfmt}" fontId="{font}" fillId="{fill}" borderId="{border}" xfId="0"'
        for flag, on in (("applyNumberFormat", numfmt), ("applyFont", font), ("applyFill", fill),
                         ("applyBorder", border)):
            if on:
                attrs += f' {flag}="1"'
        align = "<alignment"
        if h:
            align += f' horizontal="{h}"'
        align += f' vertical="{v}"'
        if wrap:
            align += ' wrapText="1"'
        align += "/>"
        return f'<xf {attrs} applyAlignment="1">{align}</xf>'

    xfs = [xf()] * XF_COUNT
    xfs[STYLE["title"]] = xf(font=1, fill=2, h="center")
    xfs[STYLE["meta"]] = xf(font=2, fill=3, h="left")
    xfs[STYLE["header"]] = xf(font=3, fill=4, border=1, h="center", wrap=True)
    xfs[STYLE["sequence"]] = xf(border=1, h="center")
    data, total = STYLE["data"], STYLE["total"]
    xfs[data["text"]] = xf(border=1, wrap=True)
    xfs[data["money"]] = xf(numfmt=NUMFMT_MONEY, border=1, h="right")
    xfs[data["percent"]] = xf(numfmt=NUMFMT_PERCENT, border=1, h="right")
    xfs[data["date"]] = xf(numfmt=NUMFMT_DATE, border=1, h="center")
    xfs[total["text"]] = xf(font=4, fill=5, border=1, wrap=True)
    xfs[total["money"]] = xf(numfmt=NUMFMT_MONEY, font=4, fill=5, border=1, h="right")
    xfs[total["percent"]] = xf(numfmt=NUMFMT_PERCENT, font=4, fill=5, border=1, h="right")
    xfs[total["date"]] = xf(numfmt=NUMFMT_DATE, font=4, fill=5, border=1, h="center")
    xfs[STYLE["no_data"]] = xf(font=5, border=1, h="center")
    numfmts = (f'<numFmts count="3"><numFmt numFmtId="{NUMFMT_MONEY}" formatCode="#,##0.00;[Red]-#,##0.00"/>'
               f'<numFmt numFmtId="{NUMFMT_PERCENT}" formatCode="0.00##%"/>'
               f'<numFmt numFmtId="{NUMFMT_DATE}" formatCode="yyyy-mm-dd"/></numFmts>')
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            + numfmts
            + f'<fonts count="{len(fonts)}">{"".join(fonts)}</fonts>'
            + f'<fills count="{len(fills)}">{"".join(fills)}</fills>'
            + f'<borders count="{len(borders)}">{"".join(borders)}</borders>'
            + '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            + f'<cellXfs count="{XF_COUNT}">{"".join(xfs)}</cellXfs>'
            + '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
            + '<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2"/>'
            + '</styleSheet>')


def text_cell(ref, style, strings, text):
    return f'<c r="{ref}" s="{style}" t="s"><v>{strings.ref(text)}</v></c>'


def row_xml(n, cells, height=None):
    attrs = f' ht="{height}" customHeight="1"' if height else ""
    return f'<row r="{n}"{attrs}>{"".join(cells)}</row>'


def data_style(column):
    return STYLE["sequence"] if column["key"] == "sequence" else STYLE["data"][column["kind"]]


def sheet_xml(sheet, strings):
    cols = sheet["columns"]
    last = col_letter(len(cols))
    rows = [
        row_xml(1, [text_cell("A1", STYLE["title"], strings, sheet["title"])]
                + [f'<c r="{col_letter(i)}1" s="{STYLE["title"]}"/>' for i in range(2, len(cols) + 1)], 32),
        row_xml(2, [text_cell(f"{col_letter(i)}2", STYLE["meta"], strings,
                              "项目名称：" if i == 1 else ("导出日期：" if i == max(len(cols) - 1, 1) else ""))
                    if i in (1, max(len(cols) - 1, 1)) else f'<c r="{col_letter(i)}2" s="{STYLE["meta"]}"/>'
                    for i in range(1, len(cols) + 1)], 20),
        row_xml(3, [text_cell(f"{col_letter(i)}3", STYLE["header"], strings, c["title"])
                    for i, c in enumerate(cols, 1)], 30),
    ]
    n = 4
    if sheet["key"] == "summary":
        # One prototype per fixed row: the result cell carries that row's number format.
        for kind in sheet["result_kinds"]:
            cells = []
            for i, c in enumerate(cols, 1):
                style = STYLE["data"][kind] if c["key"] == "result" else STYLE["data"]["text"]
                cells.append(f'<c r="{col_letter(i)}{n}" s="{style}"/>')
            rows.append(row_xml(n, cells, 22))
            n += 1
    else:
        rows.append(row_xml(n, [f'<c r="{col_letter(i)}{n}" s="{data_style(c)}"/>' for i, c in enumerate(cols, 1)], 22))
        n += 1
    if sheet.get("total"):
        cells = [text_cell(f"A{n}", STYLE["total"]["text"], strings, sheet["total"])]
        cells += [f'<c r="{col_letter(i)}{n}" s="{STYLE["total"][c["kind"]]}"/>' for i, c in enumerate(cols, 1) if i > 1]
        rows.append(row_xml(n, cells, 24))
        n += 1
    no_data_row = n
    rows.append(row_xml(n, [text_cell(f"A{n}", STYLE["no_data"], strings, "当前项目暂无相关记录")]
                        + [f'<c r="{col_letter(i)}{n}" s="{STYLE["no_data"]}"/>' for i in range(2, len(cols) + 1)], 22))
    merges = [f"A1:{last}1", f"A{no_data_row}:{last}{no_data_row}"]
    merge_list = "".join(f'<mergeCell ref="{m}"/>' for m in merges)
    widths = "".join(f'<col min="{i}" max="{i}" width="{c["width"] + 0.7}" customWidth="1"/>'
                     for i, c in enumerate(cols, 1))
    orientation = "portrait" if sheet.get("portrait") else "landscape"
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            '<sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>'
            f'<dimension ref="A1:{last}{no_data_row}"/>'
            '<sheetViews><sheetView workbookViewId="0" showGridLines="0">'
            '<pane ySplit="3" topLeftCell="A4" activePane="bottomLeft" state="frozen"/>'
            '</sheetView></sheetViews>'
            '<sheetFormatPr defaultRowHeight="18"/>'
            f'<cols>{widths}</cols>'
            f'<sheetData>{"".join(rows)}</sheetData>'
            f'<mergeCells count="{len(merges)}">{merge_list}</mergeCells>'
            '<printOptions horizontalCentered="1"/>'
            '<pageMargins left="0.4" right="0.4" top="0.6" bottom="0.6" header="0.3" footer="0.3"/>'
            f'<pageSetup paperSize="9" orientation="{orientation}" fitToWidth="1" fitToHeight="0"/>'
            '<headerFooter><oddFooter>&amp;C第 &amp;P 页，共 &amp;N 页</oddFooter></headerFooter>'
            '</worksheet>')


def workbook_parts(sheets):
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' \
         'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
    sheet_list = "".join(f'<sheet name="{escape(s["name"])}" sheetId="{i}" r:id="rId{i}"/>'
                         for i, s in enumerate(sheets, 1))
    workbook = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                f'<workbook {ns}><bookViews><workbookView activeTab="0" firstSheet="0"/></bookViews>'
                f'<sheets>{sheet_list}</sheets><calcPr calcId="191029"/></workbook>')
    rel = '<Relationship Id="{0}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/{1}" Target="{2}"/>'
    n = len(sheets)
    rels = "".join(rel.format(f"rId{i}", "worksheet", f"worksheets/sheet{i}.xml") for i in range(1, n + 1))
    rels += rel.format(f"rId{n + 1}", "styles", "styles.xml")
    rels += rel.format(f"rId{n + 2}", "sharedStrings", "sharedStrings.xml")
    workbook_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                     '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                     f'{rels}</Relationships>')
    sheet_types = "".join(
        f'<Override PartName="/xl/worksheets/sheet{i}.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        for i in range(1, n + 1))
    content_types = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        + sheet_types +
        '<Override PartName="/xl/styles.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '</Types>')
    package_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                    + rel.format("rId1", "officeDocument", "xl/workbook.xml") + '</Relationships>')
    return content_types, package_rels, workbook, workbook_rels


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else OUTPUT
    sheets = json.loads(DESCRIPTION.read_text(encoding="utf-8"))["sheets"]
    strings = Strings()
    worksheets = [sheet_xml(s, strings) for s in sheets]
    content_types, package_rels, workbook, workbook_rels = workbook_parts(sheets)
    parts = [("[Content_Types].xml", content_types), ("_rels/.rels", package_rels),
             ("xl/workbook.xml", workbook), ("xl/_rels/workbook.xml.rels", workbook_rels),
             ("xl/styles.xml", styles_xml()), ("xl/sharedStrings.xml", strings.xml())]
    parts += [(f"xl/worksheets/sheet{i}.xml", x) for i, x in enumerate(worksheets, 1)]
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"))
    print(f"wrote {output} ({len(sheets)} sheets)")


if __name__ == "__main__":
    main()
