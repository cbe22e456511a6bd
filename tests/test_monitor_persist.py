"""The saved-monitor dictionary: keys, encodings, defaults, the bit-for-bit round trip, JSON, and
every way a malformed dictionary is refused."""

import copy
import json

import numpy as np
import pytest
import torch
from support import monitor_reference as ref

from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

KEYS = [
    "type",
    "hidden",
    "context_dim",
    "epochs",
    "batch_size",
    "lr",
    "weight_decay",
    "dropout",
    "tau_quantile",
    "random_state",
    "patience",
    "device",
    "tau",
    "s_dim",
    "z_dim",
    "input_dim",
    "block_sizes",
    "s_engineer",
    "z_means",
    "z_scales",
    "inv_cov",
    "state_dict",
]
REQUIRED = ["tau", "s_dim", "z_dim", "input_dim", "s_engineer", "z_means", "z_scales", "state_dict"]


def fitted_monitor(**settings):
    S, Z = ref.make_rows(300)
    monitor = M(**{"hidden": (8, 8), "context_dim": 4, "epochs": 2, **settings})
    monitor.fit(S, Z)
    return monitor


@pytest.fixture(scope="module")
def monitor():
    return fitted_monitor(random_state=3, batch_size=50)


@pytest.fixture(scope="module")
def saved(monitor):
    return monitor.to_dict()


@pytest.fixture(scope="module")
def rows():
    return ref.make_rows(40, seed=8)


def f32_exact(values):
    flat = np.asarray(values, dtype=np.float64).ravel()
    return np.array_equal(flat.astype(np.float32).astype(np.float64), flat)


def test_keys_values_and_encodings(monitor, saved):
    assert list(saved) == KEYS
    assert saved["type"] == "blockwise_association_monitor_v1" and saved["device"] == "cpu"
    assert saved["hidden"] == [8, 8] and saved["block_sizes"] == [2, 2, 2]
    assert [
        type(saved[k])
        for k in ("context_dim", "epochs", "batch_size", "random_state", "patience", "s_dim", "z_dim", "input_dim")
    ] == [int] * 8
    assert [type(saved[k]) for k in ("lr", "weight_decay", "dropout", "tau_quantile", "tau")] == [float] * 5
    assert (saved["batch_size"], saved["random_state"], saved["tau"]) == (50, 3, monitor.tau)
    assert saved["s_engineer"] == monitor.s_engineer.to_dict()
    assert saved["z_means"] == [m.tolist() for m in monitor.z_means]
    assert np.array_equal(np.asarray(saved["inv_cov"]), monitor.inv_cov)
    state = monitor._model.state_dict()
    assert list(saved["state_dict"]) == list(state)
    for name, values in saved["state_dict"].items():
        assert np.array_equal(np.asarray(values, dtype=np.float32), state[name].numpy()) and f32_exact(values)
    assert f32_exact(sum(saved["z_means"] + saved["z_scales"], []))


def test_round_trip_is_bit_for_bit(monitor, saved, rows):
    back = M.from_dict(saved)
    assert type(back) is M and back is not monitor
    for (name, a), (_, b) in zip(back._model.state_dict().items(), monitor._model.state_dict().items()):
        assert torch.equal(a, b), name
    for a, b in zip(back.z_means + back.z_scales, monitor.z_means + monitor.z_scales):
        assert a.dtype == np.float32 and np.array_equal(a, b)
    assert back.inv_cov.dtype == np.float64 and np.array_equal(back.inv_cov, monitor.inv_cov)
    assert back.tau == monitor.tau and back.hidden == (8, 8) and back.block_sizes == (2, 2, 2)
    assert not back._model.training and back._torch_device == torch.device("cpu")
    S, Z = rows
    assert np.array_equal(back.score_batch(S, Z), monitor.score_batch(S, Z))
    assert back.score(S[0], Z[0]) == monitor.score(S[0], Z[0])
    assert back.to_dict() == saved


def test_survives_json(monitor, saved, rows):
    text = json.dumps(saved)
    assert json.loads(text) == saved
    back = M.from_dict(json.loads(text))
    S, Z = rows
    assert np.array_equal(back.score_batch(S, Z), monitor.score_batch(S, Z))


def test_saved_dict_shares_nothing_with_the_monitor(monitor, rows):
    saved = monitor.to_dict()
    S, Z = rows
    before = monitor.score_batch(S, Z)
    saved["hidden"].append(1)
    saved["z_means"][0][0] = 1e9
    saved["inv_cov"][0][0] = 1e9
    saved["state_dict"]["context.bias"][0] = 1e9
    assert np.array_equal(monitor.score_batch(S, Z), before)
    back = M.from_dict(monitor.to_dict())
    monitor_dict = monitor.to_dict()
    monitor_dict["z_scales"][0][0] = 5.0
    assert np.array_equal(back.score_batch(S, Z), before)


def test_from_dict_is_static_and_builds_the_monitor_class(saved):
    assert type(M().from_dict(saved)) is M

    class Sub(M):
        pass

    assert type(Sub.from_dict(saved)) is M


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), ([], "list"), ("{}", "str")])
def test_from_dict_wants_a_dict(value, type_name):
    with pytest.raises(TypeError) as info:
        M.from_dict(value)
    assert str(info.value) == f"Argument 'd' has incorrect type (expected dict, got {type_name})"


@pytest.mark.parametrize("missing", [REQUIRED[i:] for i in range(len(REQUIRED))], ids=REQUIRED)
def test_required_keys_are_read_in_order(saved, missing):
    d = {k: v for k, v in saved.items() if k not in missing}
    with pytest.raises(KeyError) as info:
        M.from_dict(d)
    assert info.value.args == (missing[0],)


def test_defaults_for_absent_entries(saved, rows):
    d = {k: saved[k] for k in REQUIRED + ["hidden", "context_dim", "block_sizes", "dropout", "inv_cov"]}
    back = M.from_dict(d)
    S, Z = rows
    assert np.array_equal(back.score_batch(S, Z), M.from_dict(saved).score_batch(S, Z))
    assert (
        back.context_dim,
        back.epochs,
        back.batch_size,
        back.lr,
        back.weight_decay,
        back.tau_quantile,
        back.random_state,
        back.patience,
        back.device,
    ) == (4, 120, 64, 0.001, 0.0001, 0.995, 0, 20, "cpu")


def test_context_dim_defaults_to_32(saved):
    d = dict(saved)
    del d["context_dim"]
    with pytest.raises(
        ValueError,
        match=r'"context.weight" has shape \(4, 8\), but the declared sizes '
        r'\(context_dim=32, hidden\[1\]=8\) give \(32, 8\)',
    ):
        M.from_dict(d)


@pytest.mark.parametrize("tag", [None, "something_else"])
def test_format_tag_is_not_checked(saved, rows, tag):
    d = dict(saved)
    if tag is None:
        del d["type"]
    else:
        d["type"] = tag
    S, Z = rows
    assert np.array_equal(M.from_dict(d).score_batch(S, Z), M.from_dict(saved).score_batch(S, Z))


@pytest.mark.parametrize("inv_cov", ["absent", None])
def test_without_inverse_covariance(saved, rows, inv_cov):
    d = dict(saved)
    if inv_cov == "absent":
        del d["inv_cov"]
    else:
        d["inv_cov"] = None
    back = M.from_dict(d)
    assert back.inv_cov is None
    S, Z = rows
    with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
        back.score_batch(S, Z)
    with pytest.raises(RuntimeError, match="^Detector not fit$"):
        back.to_dict()


def test_conversions(saved):
    d = dict(
        saved,
        context_dim="4",
        epochs=7.9,
        batch_size=True,
        lr="0.5",
        random_state=-2.5,
        device="CUDA:0 ",
        hidden=(8, 8),
        block_sizes=(2, 2, 2),
        s_dim="5",
        tau=3,
    )
    back = M.from_dict(d)
    assert (back.context_dim, back.epochs, back.batch_size, back.lr, back.random_state, back.s_dim, back.tau) == (
        4,
        7,
        1,
        0.5,
        -2,
        5,
        3.0,
    )
    assert type(back.tau) is float and back.device == "CUDA:0 "
    assert back._torch_device == torch.device("cpu") or torch.cuda.is_available()


@pytest.mark.parametrize(
    "key, value, error",
    [
        ("epochs", "many", ValueError),
        ("epochs", None, TypeError),
        ("lr", [1], TypeError),
        ("tau", "high", ValueError),
        ("tau", float("nan"), ValueError),  # a threshold no score exceeds: alerts lost without a word
        ("tau", float("inf"), ValueError),
        ("hidden", None, TypeError),
        ("state_dict", None, AttributeError),
        ("s_engineer", {"type": "other"}, ValueError),  # the engineer's own error
        ("z_means", [[0.0, None], [0.0, 0.0], [0.0, 0.0]], ValueError),
        ("z_means", [[0.0, float("nan")], [0.0, 0.0], [0.0, 0.0]], ValueError),
        ("z_means", [[[0.0, 0.0]], [0.0, 0.0], [0.0, 0.0]], ValueError),
        ("z_scales", [[1.0, 0.0], [1.0, 1.0], [1.0, 1.0]], ValueError),
        ("z_scales", [[1.0, "x"], [1.0, 1.0], [1.0, 1.0]], ValueError),
        ("inv_cov", [[1.0, 2.0]] * 5 + [[1.0, float("inf")]], ValueError),
        ("inv_cov", [1.0, 2.0], ValueError),
        ("state_dict", "context.bias=nan", ValueError),
        ("state_dict", "mu_heads.1.weight=-inf", ValueError),
    ],
)
def test_malformed_entries(saved, key, value, error):
    d = copy.deepcopy(saved)
    if key == "state_dict" and isinstance(value, str):  # one value of one saved parameter
        name, number = value.split("=")
        target = d[key][name]
        (target[0] if isinstance(target[0], list) else target)[0] = float(number)
    else:
        d[key] = value
    with pytest.raises(error):
        M.from_dict(d)


def _nested(depth):
    value = 1.0
    for _ in range(depth):
        value = [value]
    return value


def _cycle():
    cycle = []
    cycle.append(cycle)
    return cycle


def _set(path, value):
    def edit(d):
        *outer, last = path
        target = d
        for key in outer:
            target = target[key]
        target[last] = value() if callable(value) else value

    return edit


# Saved values deeper than they can be or shaped unlike the declared sizes and the block layout:
# refused before anything they size is allocated, naming the key and the shapes.
@pytest.mark.parametrize(
    "edit, message",
    [
        (
            _set(["state_dict", "context.weight"], lambda: _nested(200_000)),
            '"state_dict" entry "context.weight": more than 2 dimensions',
        ),
        (_set(["state_dict", "context.bias"], _cycle), '"state_dict" entry "context.bias": more than 2 dimensions'),
        (_set(["state_dict", "context.bias"], lambda: np.zeros((4, 1, 1))), '"context.bias": more than 2 dimensions'),
        (_set(["z_means", 1], _cycle), r'"z_means"\[1\]: more than 1 dimension'),
        (_set(["inv_cov"], lambda: _nested(100_000)), '"inv_cov": more than 2 dimensions'),
        (
            _set(["input_dim"], 2**27),
            r'"backbone.0.weight" has shape \(8, \d+\), but the declared sizes '
            r'\(hidden\[0\]=8, input_dim=134217728\) give \(8, 134217728\)',
        ),
        (_set(["hidden", 1], 2**27), r'"backbone.3.weight" has shape \(8, 8\), but .*hidden\[1\]=134217728'),
        (_set(["context_dim"], 2**27), r'"context.weight" has shape \(4, 8\), but .* give \(134217728, 8\)'),
        (_set(["block_sizes"], [2, 2, 2**27]), r'"mu_heads.2.weight" has shape \(2, 4\), but .* give \(134217728, 4\)'),
        (_set(["z_means"], [[0.1], [0.2], [0.3]]), r'"z_means"\[0\] has shape \(1,\), but "block_sizes"\[0\] is 2'),
        (_set(["z_scales"], [[1.0, 1.0], [1.0, 1.0]]), '"z_scales" holds 2 blocks, but "block_sizes" has 3'),
        (_set(["z_means", 2], [0.0, 0.0, 0.0]), r'"z_means"\[2\] has shape \(3,\)'),
        (_set(["inv_cov"], np.eye(5).tolist()), r'"inv_cov" has shape \(5, 5\), but "block_sizes" cover 6 columns'),
        (_set(["inv_cov"], np.eye(6)[:, :5].tolist()), r'"inv_cov" has shape \(6, 5\)'),
        (_set(["z_dim"], 7), '"z_dim" is 7, but "block_sizes" cover 6 columns'),
    ],
    ids=[
        "deep-weight",
        "cyclic-weight",
        "3d-weight",
        "cyclic-means",
        "deep-inv_cov",
        "huge-input_dim",
        "huge-hidden",
        "huge-context_dim",
        "huge-block",
        "one-mean-per-block",
        "missing-block",
        "wide-block-mean",
        "inv_cov-order",
        "inv_cov-not-square",
        "z_dim",
    ],
)
def test_saved_shapes_are_checked_first(saved, edit, message):
    d = copy.deepcopy(saved)
    edit(d)
    with pytest.raises(ValueError, match=message):
        M.from_dict(d)


@pytest.mark.parametrize("kind", ref.CARELESS_EMPTY)
def test_a_replaced_numpy_empty_is_not_written_past(saved, monkeypatch, kind):
    monkeypatch.setattr(np, "empty", ref.careless_empty(kind))
    with pytest.raises(RuntimeError, match="^numpy.empty did not return a writable contiguous float32 array"):
        M.from_dict(saved)


def test_state_dict_problems(saved):
    extra = copy.deepcopy(saved)
    extra["state_dict"]["mu_heads.9.weight"] = [[0.0]]
    with pytest.raises(KeyError) as info:
        M.from_dict(extra)
    assert info.value.args == ("mu_heads.9.weight",)
    missing = copy.deepcopy(saved)
    del missing["state_dict"]["context.bias"]
    with pytest.raises(RuntimeError, match="Missing key"):
        M.from_dict(missing)
    reshaped = copy.deepcopy(saved)
    reshaped["state_dict"]["context.weight"] = reshaped["state_dict"]["context.weight"][:-1]
    with pytest.raises(ValueError, match=r'"context.weight" has shape \(3, 8\), but .* give \(4, 8\)'):
        M.from_dict(reshaped)
    ragged = copy.deepcopy(saved)
    ragged["state_dict"]["context.weight"][0] = [1.0]
    with pytest.raises(ValueError):
        M.from_dict(ragged)
    words = copy.deepcopy(saved)
    words["state_dict"]["context.bias"] = ["a"] * 4
    with pytest.raises(ValueError):
        M.from_dict(words)


def test_saved_values_convert_like_torch_tensor(saved):
    d = copy.deepcopy(saved)
    values = [3.4028235677973362e38, -3.4028235677973362e38, 1e-50, -1e-50]  # just below overflow, underflow
    d["state_dict"]["context.bias"] = values
    assert torch.equal(M.from_dict(d)._model.context.bias, torch.tensor(values, dtype=torch.float32))
    for beyond in (1e300, 3.4028235677973366e38):  # at and beyond overflow: infinite weights are refused
        d["state_dict"]["context.bias"] = values[:3] + [beyond]
        with pytest.raises(ValueError, match='"context.bias": every value must be a finite number'):
            M.from_dict(d)
    d["state_dict"]["context.bias"] = (1, 2, 3.5, True)  # other forms: as torch.tensor reads them
    assert M.from_dict(d)._model.context.bias.tolist() == [1.0, 2.0, 3.5, 1.0]


def test_without_block_sizes_the_heads_are_unknown(saved):
    d = dict(saved)
    del d["block_sizes"]
    with pytest.raises(KeyError) as info:
        M.from_dict(d)
    assert info.value.args == ("mu_heads.0.weight",)


@pytest.mark.parametrize("dropout, hidden, restores", [(0.0, (8, 8), False), (0.0, (8,), True), (0.3, (8, 8), True)])
def test_without_dropout_entry(dropout, hidden, restores):
    S, Z = ref.make_rows(100)
    monitor = M(hidden=hidden, context_dim=4, epochs=1, dropout=dropout)
    monitor.fit(S, Z)
    d = monitor.to_dict()
    del d["dropout"]
    if restores:
        assert np.array_equal(M.from_dict(d).score_batch(S, Z), monitor.score_batch(S, Z))
    else:
        with pytest.raises(KeyError) as info:
            M.from_dict(d)
        assert info.value.args == ("backbone.2.weight",)


# A layer of no units has weights of no rows, saved as []: every layout that fit accepts restores.
@pytest.mark.parametrize(
    "settings, empty",
    [
        (dict(hidden=(0,)), "backbone.0.weight"),
        (dict(hidden=(8, 0)), "backbone.3.weight"),
        (dict(hidden=(0, 8), dropout=0.0), "backbone.0.weight"),
        (dict(context_dim=0), "context.weight"),
    ],
    ids=["hidden-0", "hidden-8-0", "hidden-0-8", "context-0"],
)
@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors is a no-op")  # the library's, at build
def test_layers_of_no_units_round_trip(settings, empty, rows):
    monitor = fitted_monitor(**settings)
    saved = monitor.to_dict()
    assert saved["state_dict"][empty] == []
    back = M.from_dict(json.loads(json.dumps(saved)))
    for (name, a), (_, b) in zip(back._model.state_dict().items(), monitor._model.state_dict().items()):
        assert a.shape == b.shape and torch.equal(a, b), name
    S, Z = rows
    assert np.array_equal(back.score_batch(S, Z), monitor.score_batch(S, Z))
    assert back.to_dict() == saved


def test_empty_list_stands_only_for_a_weight_of_no_rows(saved):
    d = copy.deepcopy(saved)
    d["state_dict"]["context.weight"] = []
    with pytest.raises(ValueError, match=r'"context.weight" has shape \(0,\), but .* give \(4, 8\)'):
        M.from_dict(d)


@pytest.mark.parametrize("attribute", ["_model", "tau", "inv_cov"])
def test_to_dict_needs_a_fitted_monitor(monitor, attribute):
    with pytest.raises(RuntimeError, match="^Detector not fit$"):
        M().to_dict()
    broken = M.from_dict(monitor.to_dict())
    setattr(broken, attribute, None)
    with pytest.raises(RuntimeError, match="^Detector not fit$"):
        broken.to_dict()


def test_empty_block_sizes_are_saved_as_an_empty_list(monitor):
    broken = M.from_dict(monitor.to_dict())
    broken.block_sizes = None
    assert broken.to_dict()["block_sizes"] == []
