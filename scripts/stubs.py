#!/usr/bin/env python3
"""Puts the docstrings of the compiled modules into their type stubs.

The texts live once, in the C++ docs tables (`*_docs.hpp`, raw string constants `kNameDoc`), where
help() reads them at run time. Which constant documents which function comes from the sources that
build the module (`describe("name", "Class.name", ..., kNameDoc)`, `cls.doc = kNameDoc`, the
module's `ModuleDefinition`). The stubs keep their hand-written types; this script sets every
docstring the sources give, and removes none the sources no longer give.

    python scripts/stubs.py           rewrite the stubs
    python scripts/stubs.py --check   exit 1, naming the stubs, when one is out of date

Needs only the source tree: nothing is built or imported.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]


@dataclass(frozen=True)
class Module:
    sources: Tuple[str, ...]  # folders (not recursive) of the module's C++ sources
    stub: str


MODULES = (
    Module(("core",), "python/velmar/core/pairwatch.pyi"),
    Module(("core/extractors",), "python/velmar/core/extractors/llm.pyi"),
    Module(("server",), "python/velmar_server/notifier.pyi"),
)

DOC_CONSTANT = re.compile(r'inline constexpr const char\* (k\w+Doc)\s*=\s*R"doc\((.*?)\)doc";', re.S)
# The doc argument is the last of a describe call: a constant of the tables or a string literal.
# Arguments up to the doc, never reaching into the next call of the kind.
_UP_TO_DOC = r'(?:(?!\b(?:describe|method|property_of)\()[^;])*?,\s*(k\w+Doc|"(?:[^"\\]|\\.)*")\s*\)'
DESCRIBE = re.compile(r'\bdescribe\(\s*"(\w+)"\s*,\s*(?:"([\w.]+)"|nullptr)' + _UP_TO_DOC)
PROPERTY = re.compile(r'\bproperty_of\(\s*\w+\s*,\s*"(\w+)"\s*,\s*"([\w.]+)"' + _UP_TO_DOC)
METHOD = re.compile(r'\bmethod\(\s*\w+\s*,\s*"(\w+)"\s*,\s*"([\w.]+)"' + _UP_TO_DOC)
# A class's name is a literal or a named constant of the sources.
CLASS_DOC = re.compile(r'(\w+)\.name\s*=\s*(?:"(\w+)"|(k\w+));\s*\1\.doc\s*=\s*(k\w+Doc);')
NAME_CONSTANT = re.compile(r'\b(k\w+)(?:\[\])?\s*=\s*"(\w+)";')
MODULE_DOC = re.compile(r'ModuleDefinition\s+\w+\(\s*"[\w.]+"\s*,\s*(k\w+Doc)\s*,')


def docs_of(module: Module) -> Dict[str, str]:
    """Qualified name ("" for the module) -> docstring, from the module's sources and tables."""
    folders = [ROOT / f for f in module.sources]
    tables: Dict[str, str] = {}
    for folder in folders:
        for header in sorted(folder.glob("*_docs.hpp")):
            tables.update(DOC_CONSTANT.findall(header.read_text(encoding="utf-8")))

    def text(doc: str) -> str:
        if doc.startswith('"'):
            return ast.literal_eval(doc)
        if doc not in tables:
            raise SystemExit(f"{doc} is used but no *_docs.hpp of {module.stub} defines it")
        return tables[doc]

    sources = [p for folder in folders for p in sorted(folder.glob("*.[ch]pp"))]
    names: Dict[str, str] = {}
    for source in sources:
        names.update(NAME_CONSTANT.findall(source.read_text(encoding="utf-8")))
    out: Dict[str, str] = {}
    for source in (s for s in sources if s.suffix == ".cpp"):
        code = source.read_text(encoding="utf-8")
        for name, qualname, doc in [*DESCRIBE.findall(code), *PROPERTY.findall(code), *METHOD.findall(code)]:
            out[qualname or name] = text(doc)
        for _, name, constant, doc in CLASS_DOC.findall(code):
            out[name or names[constant]] = text(doc)
        for doc in MODULE_DOC.findall(code):
            out[""] = text(doc)
    return out


def render(doc: str, indent: str) -> List[str]:
    """A docstring as stub lines: the first line after the quotes, the closing quotes on their own."""
    if '"""' in doc or "\\" in doc:
        raise SystemExit(f"a docstring holds triple quotes or a backslash: {doc[:60]!r}")
    lines = doc.strip("\n").split("\n")
    body = [f"{indent}{line}".rstrip() for line in lines[1:]]
    return [f'{indent}"""{lines[0]}', *body, f'{indent}"""'] if len(lines) > 1 else [f'{indent}"""{lines[0]}"""']


def _docstring_node(body: List[ast.stmt]) -> Optional[ast.Expr]:
    first = body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        return first
    return None


def with_docstrings(stub: str, docs: Dict[str, str]) -> str:
    """The stub's text with every docstring of ``docs`` in place."""
    lines = stub.split("\n")
    tree = ast.parse(stub)
    edits: List[Tuple[int, int, List[str]]] = []  # (first line, line after, new lines), 0-based

    def place(node: ast.AST, body: List[ast.stmt], doc: str, indent: str) -> None:
        present = _docstring_node(body)
        new = render(doc, indent)
        if present is not None:
            edits.append((present.lineno - 1, present.end_lineno or present.lineno, new))
            return
        first = body[0]
        ellipsis = isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and first.value.value is ...
        row = first.lineno - 1
        if ellipsis and len(body) == 1 and lines[row][: first.col_offset].strip():  # `def f(...) -> T: ...`
            edits.append((row, row + 1, [lines[row][: first.col_offset].rstrip(), *new]))
        elif ellipsis and len(body) == 1:
            edits.append((row, row + 1, new))
        else:
            edits.append((row, row, new))

    if "" in docs:
        place(tree, tree.body, docs[""], "")
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            indent = " " * (node.col_offset + 4)
            for sub in node.body:
                if isinstance(sub, (ast.FunctionDef, ast.AsyncFunctionDef)) and f"{node.name}.{sub.name}" in docs:
                    place(sub, sub.body, docs[f"{node.name}.{sub.name}"], indent + "    ")
            if node.name in docs:
                place(node, node.body, docs[node.name], indent)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name in docs:
            place(node, node.body, docs[node.name], "    ")
    for start, end, new in sorted(edits, key=lambda e: e[0], reverse=True):
        lines[start:end] = new
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 when a stub is out of date")
    args = parser.parse_args(argv)
    stale = []
    for module in MODULES:
        path = ROOT / module.stub
        old = path.read_text(encoding="utf-8")
        new = with_docstrings(old, docs_of(module))
        if new != old:
            stale.append(module.stub)
            if not args.check:
                path.write_text(new, encoding="utf-8")
    if args.check and stale:
        print("out of date with the C++ docs tables (run python scripts/stubs.py):", *stale, sep="\n  ")
        return 1
    if not args.check:
        print("rewritten:" if stale else "up to date", *stale, sep="\n  " if stale else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
