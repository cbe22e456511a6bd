"""The text the job trains and serves on, taken from the standard library on this machine."""

from __future__ import annotations

import ast
import importlib
import inspect
import sysconfig
import warnings
from pathlib import Path
from typing import Any, Dict, List

import numpy as np
import torch

PROSE_MODULES = (
    "argparse",
    "asyncio",
    "base64",
    "bisect",
    "calendar",
    "codecs",
    "collections",
    "concurrent.futures",
    "configparser",
    "contextlib",
    "copy",
    "csv",
    "dataclasses",
    "datetime",
    "decimal",
    "difflib",
    "email",
    "enum",
    "fnmatch",
    "fractions",
    "ftplib",
    "functools",
    "getopt",
    "gettext",
    "glob",
    "gzip",
    "hashlib",
    "heapq",
    "hmac",
    "html.parser",
    "http.client",
    "http.server",
    "imaplib",
    "importlib",
    "inspect",
    "io",
    "ipaddress",
    "itertools",
    "json",
    "locale",
    "logging",
    "lzma",
    "mailbox",
    "mimetypes",
    "multiprocessing",
    "numbers",
    "operator",
    "optparse",
    "os",
    "pathlib",
    "pdb",
    "pickle",
    "pkgutil",
    "platform",
    "plistlib",
    "poplib",
    "pprint",
    "profile",
    "queue",
    "random",
    "re",
    "sched",
    "secrets",
    "selectors",
    "shelve",
    "shlex",
    "shutil",
    "signal",
    "smtplib",
    "socket",
    "socketserver",
    "sqlite3",
    "ssl",
    "statistics",
    "string",
    "struct",
    "subprocess",
    "sysconfig",
    "tarfile",
    "tempfile",
    "textwrap",
    "threading",
    "timeit",
    "tokenize",
    "trace",
    "traceback",
    "types",
    "typing",
    "unittest",
    "urllib.parse",
    "urllib.request",
    "uuid",
    "warnings",
    "wave",
    "weakref",
    "xml.dom.minidom",
    "zipfile",
    "zoneinfo",
)


def _is_prose(paragraph: str) -> bool:
    """Sentences rather than code, tables, lists or examples."""
    lines = paragraph.splitlines()
    if len(paragraph) < 60 or ">>>" in paragraph or paragraph.rstrip().endswith("::"):
        return False
    if any(line[:1].isspace() or line[:1] in "-*+|=" for line in lines):
        return False
    symbols = sum(c in "=()[]{}<>_*#:;/\\|@$%^&~`" for c in paragraph)
    letters = sum(c.isalpha() or c in " ,.'\n" for c in paragraph)
    return symbols <= 0.01 * len(paragraph) and letters >= 0.95 * len(paragraph)


def stdlib_prose() -> bytes:
    """Prose paragraphs of the standard library's docstrings, in a fixed order."""
    seen: Dict[str, None] = {}
    for name in PROSE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        objects: List[Any] = [module]
        for attr in sorted(vars(module)):
            obj = getattr(module, attr)
            if not attr.startswith("_") and getattr(obj, "__module__", None) == module.__name__:
                objects.append(obj)
                if inspect.isclass(obj):
                    objects += [m for k, m in sorted(vars(obj).items()) if not k.startswith("_")]
        for obj in objects:
            with warnings.catch_warnings():  # some attributes are deprecated aliases
                warnings.simplefilter("ignore")
                doc = inspect.getdoc(obj) if callable(obj) or inspect.ismodule(obj) else None
            for paragraph in (doc or "").split("\n\n"):
                if _is_prose(paragraph):
                    seen[" ".join(paragraph.split())] = None
    return "\n\n".join(seen).encode("utf-8")


def _strip_docstrings(tree: ast.AST) -> ast.AST:
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if (
            isinstance(body, list)
            and body
            and isinstance(body[0], ast.Expr)
            and isinstance(body[0].value, ast.Constant)
            and isinstance(body[0].value.value, str)
        ):
            node.body = body[1:] or [ast.Pass()]  # type: ignore[attr-defined]
    return tree


def stdlib_code(limit: int = 30) -> bytes:
    """Python source of standard-library modules, docstrings and comments removed."""
    pieces = []
    for path in sorted(Path(sysconfig.get_paths()["stdlib"]).glob("*.py"))[:limit]:
        try:
            pieces.append(ast.unparse(_strip_docstrings(ast.parse(path.read_text("utf-8")))))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
    return "\n\n".join(pieces).encode("utf-8")


def as_ids(text: bytes) -> torch.Tensor:
    return torch.from_numpy(np.frombuffer(text, dtype=np.uint8).astype(np.int64))
