#!/usr/bin/python3
"""Writes the workbook fixtures of the planning tests with a real
spreadsheet writer (openpyxl). Run with the system python:
    /usr/bin/python3 tests/services/planning/make_workbooks.py
"""
import os

from openpyxl import Workbook

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
HEADERS = ["编号", "项目名称", "单位", "工程量", "对上含税单价"]


def save(wb, name):
    wb.save(os.path.join(HERE, name))


def bill_with_blank_rows():
    """Headings and lines with a blank row between them and a row left out
    entirely (openpyxl writes no element for it)."""
    wb = Workbook()
    ws = wb.active
    ws.title = "清单"
    ws.append(HEADERS)
    ws.append(["一", "土建工程", None, None, None])
    ws.append(["1", "基础工程", None, None, None])
    ws.append(["1.1", "C30混凝土垫层", "m3", 12.5, 480])
    ws.append([None, None, None, None, None])  # blank: written as an empty row or left out
    ws.append(["1.2", "HRB400钢筋 Φ12", "t", 3, 4200.5])
    ws.cell(row=8, column=2, value="机械费")  # row 7 left out entirely
    ws.cell(row=8, column=3, value="项")
    ws.cell(row=8, column=4, value=1)
    ws.cell(row=8, column=5, value=1000)
    save(wb, "bill_blank_rows.xlsx")


def plain_list():
    wb = Workbook()
    ws = wb.active
    ws.append(HEADERS)
    ws.append(["A-1", "砌筑工程", "m3", 10, 350])
    ws.append(["A-2", "抹灰工程", "㎡", 200.5, 28.35])
    save(wb, "plain_list.xlsx")


def optional_headers():
    """Row kind and heading level columns, placed before the fixed ones."""
    wb = Workbook()
    ws = wb.active
    ws.append(["行类型", "标题层级"] + HEADERS)
    ws.append(["标题", 1, "", "主体结构", "", None, None])
    ws.append(["清单", None, "010101", "平整场地", "㎡", 100, 3.5])
    ws.append(["heading", 2, "", "钢筋", "", None, None])
    ws.append(["item", None, "010515", "现浇构件钢筋", "t", 2, 4500])
    save(wb, "optional_headers.xlsx")


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    bill_with_blank_rows()
    plain_list()
    optional_headers()
