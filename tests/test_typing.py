"""The type stubs of the compiled modules: they match the runtime, mypy finds and uses them, they
spell the types of the modules' parameter tables, and the types they promise are the ones the
modules return."""

import ast
import inspect
import json
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import velmar
import velmar.core.extractors.llm as llm
import velmar.core.pairwatch as pw
import velmar_server
import velmar_server.notifier as notifier

pytest.importorskip("mypy")

HERE = pathlib.Path(__file__).resolve().parent
TYPING = HERE / "typing_checks"
ROOT = HERE.parent
MODULES = [pw, llm, notifier]


def run_module(args, tmp_path):
    # Run outside the checkout, so only the installed package is found.
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, capture_output=True, text=True, timeout=900)


def test_markers_and_stubs_are_installed_next_to_the_modules():
    for package in (velmar, velmar_server):
        assert (pathlib.Path(package.__file__).parent / "py.typed").is_file(), package.__name__
    for module in MODULES:
        binary = pathlib.Path(module.__file__)
        stub = binary.with_name(module.__name__.rpartition(".")[2] + ".pyi")
        assert stub.is_file(), f"no stub beside {binary}"


@pytest.mark.slow
def test_stubtest_finds_no_difference(tmp_path):
    proc = run_module(
        ["mypy.stubtest", *(m.__name__ for m in MODULES), "--allowlist", str(TYPING / "stubtest_allowlist.txt")],
        tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


# How a stub spells, for type checkers, what a parameter table names: typing's aliases for the builtin
# generics, an array of a stated dtype for an array, an iterator for an iterable it returns, and an
# array-like for an array parameter (the functions convert what they are given).
TYPING_ALIASES = {"Tuple": "tuple", "List": "list", "Dict": "dict", "Iterator": "Iterable"}


class _TableSpelling(ast.NodeTransformer):
    def __init__(self, aliases, parameter):
        self.aliases, self.parameter = aliases, parameter

    def visit_Name(self, node):
        if node.id in self.aliases:
            return self.visit(self.aliases[node.id])
        return ast.Name(TYPING_ALIASES.get(node.id, node.id))

    def visit_Attribute(self, node):
        if ast.unparse(node) == "npt.ArrayLike" and self.parameter:
            return ast.parse("np.ndarray", mode="eval").body
        return node

    def visit_Subscript(self, node):
        outer = ast.unparse(node.value)
        if outer == "npt.NDArray":
            return ast.parse("np.ndarray", mode="eval").body
        if outer == "Optional":
            return ast.BinOp(self.visit(node.slice), ast.BitOr(), ast.Constant(None))
        return self.generic_visit(node)


def table_spelling(text, aliases=None, parameter=False, default=None):
    """An annotation as a table writes it; `| None` dropped where the default is None, and a bare
    name's generic arguments where the other side gives none."""
    node = ast.parse(text.strip("'\""), mode="eval").body
    spelled = ast.unparse(_TableSpelling(aliases or {}, parameter).visit(node))
    return spelled.removesuffix(" | None") if default is None else spelled


def stub_definitions(module):
    """(qualified name, definition node) of every function in the module's stub, and its aliases."""
    stub = pathlib.Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    tree = ast.parse(stub.read_text())
    aliases = {
        n.targets[0].id: n.value for n in tree.body if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Name)
    }
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    for node in tree.body:
        if isinstance(node, functions):
            yield (node.name,), node, aliases
        elif isinstance(node, ast.ClassDef):
            for sub in node.body:
                if isinstance(sub, functions):
                    yield (node.name, sub.name), sub, aliases


def annotation_pairs(module):
    """(where, table annotation, stub annotation) of every parameter and return the table annotates."""
    for qualname, node, aliases in stub_definitions(module):
        runtime = module
        for part in qualname:
            runtime = getattr(runtime, part)
        if not hasattr(runtime, "__signature__"):  # not one of ours (a Python base class's)
            continue
        signature = inspect.signature(runtime)
        stub_args = {a.arg: a for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs}
        where = ".".join(qualname)
        for p in signature.parameters.values():
            if p.annotation is inspect.Parameter.empty:
                continue
            stub = stub_args[p.name].annotation
            default = None if p.default is None else inspect.Parameter.empty
            yield (
                f"{where}({p.name})",
                table_spelling(p.annotation, default=default),
                stub and table_spelling(ast.unparse(stub), aliases, parameter=True, default=default),
            )
        if signature.return_annotation is not inspect.Signature.empty:
            yield (
                f"{where} ->",
                table_spelling(signature.return_annotation),
                node.returns and table_spelling(ast.unparse(node.returns), aliases),
            )


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_stubs_spell_the_parameter_tables_types(module):
    pairs = list(annotation_pairs(module))
    assert pairs
    disagree = [
        (where, table, stub)
        for where, table, stub in pairs
        if stub != table and not (stub and "[" not in table and stub.startswith(table + "["))
    ]
    assert disagree == []


def expected_errors(path):
    return {(path.name, i) for i, line in enumerate(path.read_text().splitlines(), 1) if line.endswith("# error")}


@pytest.mark.slow
def test_mypy_accepts_typed_use_and_rejects_misuse(tmp_path):
    """The host loop and the examples check clean; each marked misuse draws an error (so the stubs,
    not an implicit Any, are what mypy read)."""
    files = [TYPING / "host_loop.py", TYPING / "misuse.py", *sorted((ROOT / "examples").rglob("*.py"))]
    # The project's own mypy settings, if it has any, apply to the examples.
    proc = run_module(
        [
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            *map(str, files),
        ],
        tmp_path,
    )
    errors = {
        (pathlib.Path(m[1]).name, int(m[2])) for m in re.finditer(r"^(.*?):(\d+): error:", proc.stdout, re.MULTILINE)
    }
    assert errors == expected_errors(TYPING / "misuse.py"), proc.stdout + proc.stderr


def pyright_errors(files, tmp_path):
    """(file name, line) of each error pyright (its basedpyright build, whose Node.js comes from PyPI) reports
    in its standard mode, with this interpreter's packages."""
    pytest.importorskip("basedpyright")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    proc = run_module(
        ["basedpyright", "--outputjson", "--level", "error", "--pythonpath", sys.executable, *map(str, files)], tmp_path
    )
    report = json.loads(proc.stdout)
    return {
        (pathlib.Path(d["file"]).name, d["range"]["start"]["line"] + 1)
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    }


def mypy_strict_errors(files, tmp_path):
    proc = run_module(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *map(str, files)], tmp_path)
    return {(pathlib.Path(m[1]).name, int(m[2])) for m in re.finditer(r"^(.*?):(\d+): error:", proc.stdout, re.M)}


@pytest.mark.slow
@pytest.mark.parametrize("checker", [mypy_strict_errors, pyright_errors], ids=["mypy --strict", "pyright"])
def test_type_checkers_reject_misuse_of_the_watches(checker, tmp_path):
    """A user's script that misuses the watches draws an error on each marked line, and one that uses them
    as the README does draws none: the watches' parameters and the extractor's stub say what they take."""
    files = [TYPING / "watch_use.py", TYPING / "watch_misuse.py"]
    assert checker(files, tmp_path) == expected_errors(TYPING / "watch_misuse.py")


def test_the_stubs_carry_the_docs_tables(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_stub_docstrings_are_the_ones_help_shows(module):
    """Each docstring the installed stub holds is the runtime object's own: the generator read the right
    constant for each name."""
    stub = pathlib.Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    tree = ast.parse(stub.read_text())
    found = [((), tree)] + [((node.name,), node) for node in tree.body if isinstance(node, ast.ClassDef)]
    found += [
        ((cls.name, sub.name), sub)
        for cls in tree.body
        if isinstance(cls, ast.ClassDef)
        for sub in cls.body
        if isinstance(sub, (ast.FunctionDef, ast.AsyncFunctionDef))
    ]
    compared = 0
    for qualname, node in found:
        doc = ast.get_docstring(node)
        if doc is None:
            continue
        runtime = module
        for part in qualname:
            runtime = getattr(runtime, part)
        runtime = runtime.fget if isinstance(runtime, property) else runtime
        assert inspect.cleandoc(runtime.__doc__) == doc, ".".join(qualname)
        compared += 1
    assert compared >= 4


@pytest.fixture(scope="module")
def host_run():
    sys.path.insert(0, str(TYPING))
    try:
        import host_loop
    finally:
        sys.path.remove(str(TYPING))
    return host_loop.main()


def float_array(value, dtype, ndim):
    return type(value) is np.ndarray and value.dtype == dtype and value.ndim == ndim


def test_runtime_values_have_the_stubbed_types(host_run):
    assert float_array(host_run["train_scores"], np.float64, 1)
    assert float_array(host_run["batch"], np.float64, 1)
    assert type(host_run["score"]) is float  # a Python float, not a NumPy scalar
    assert type(host_run["tau"]) is float
    assert all(float_array(rows, np.float32, 2) for rows in host_run["rows"])
    sizes = host_run["block_sizes"]
    assert type(sizes) is tuple and all(type(b) is int for b in sizes)


def test_runtime_attributes_have_the_stubbed_types(host_run):
    S, Z, _, _ = host_run["rows"]
    monitor = pw.BlockwiseAssociationMonitor(epochs=2)
    monitor.fit(S, Z)
    for restored in (monitor, pw.BlockwiseAssociationMonitor.from_dict(monitor.to_dict())):
        assert type(restored.tau) is float
        assert all(type(getattr(restored, a)) is int for a in ("s_dim", "z_dim", "input_dim", "context_dim"))
        assert all(type(getattr(restored, a)) is float for a in ("lr", "weight_decay", "dropout", "tau_quantile"))
        assert type(restored.hidden) is tuple and type(restored.block_sizes) is tuple
        assert all(float_array(a, np.float32, 1) for a in restored.z_means + restored.z_scales)
        assert float_array(restored.inv_cov, np.float64, 2)
        assert isinstance(restored._model, pw._BlockPredictor)

    import torch

    model = torch.nn.Sequential(torch.nn.Embedding(8, 4), torch.nn.Linear(4, 8))
    extractor = llm.LLMExtractor(model)
    logits = model(torch.randint(0, 8, (2, 3)))
    extractor.extract_training(logits, logits.mean())
    assert extractor._tracked_names == ["0", "1"]
    for history in (extractor._prev_norms, extractor._ema_norms):
        assert type(history) is dict and all(type(k) is str and type(v) is float for k, v in history.items())
