"""The block predictor network: structure, parameter names, forward pass, argument rules."""

import inspect
import math

import pytest
import torch
import torch.nn as nn

from velmar.core.pairwatch import _BlockPredictor

ARG_TYPE = "Argument '%s' has incorrect type (expected %s, got %s)"


class PlainPredictor(nn.Module):
    """The same network built with ordinary Python, for comparison."""

    def __init__(self, input_dim, hidden, block_sizes, context_dim, dropout):
        super().__init__()
        layers, prev = [], input_dim
        for w in hidden:
            layers += [nn.Linear(prev, w), nn.ReLU()] + ([nn.Dropout(dropout)] if dropout > 0 else [])
            prev = w
        self.backbone = nn.Sequential(*layers)
        self.context = nn.Linear(prev, context_dim)
        self.mu_heads = nn.ModuleList([nn.Linear(context_dim, b) for b in block_sizes])
        self.log_var_heads = nn.ModuleList([nn.Linear(context_dim, b) for b in block_sizes])

    def forward(self, x):
        ctx = torch.relu(self.context(self.backbone(x)))
        mus = [m(ctx) for m in self.mu_heads]
        log_vars = [torch.clamp(h(ctx), min=-4.0, max=4.0) for h in self.log_var_heads]
        return ctx, mus, log_vars


def heads(prefix, count):
    return [f"{prefix}.{k}.{p}" for k in range(count) for p in ("weight", "bias")]


@pytest.mark.parametrize(
    "hidden, dropout, backbone_types, linear_at",
    [
        ((64, 64), 0.05, [nn.Linear, nn.ReLU, nn.Dropout] * 2, [0, 3]),
        ((64, 64), 0.0, [nn.Linear, nn.ReLU] * 2, [0, 2]),
        ((64, 64), -0.5, [nn.Linear, nn.ReLU] * 2, [0, 2]),
        ((64, 64), math.nan, [nn.Linear, nn.ReLU] * 2, [0, 2]),
        ((16, 8, 4), 0.5, [nn.Linear, nn.ReLU, nn.Dropout] * 3, [0, 3, 6]),
        ((), 0.05, [], []),
    ],
)
def test_structure_and_parameter_names(hidden, dropout, backbone_types, linear_at):
    net = _BlockPredictor(8, hidden, (5, 5, 2), 32, dropout)
    assert [name for name, _ in net.named_children()] == ["backbone", "context", "mu_heads", "log_var_heads"]
    assert [type(m) for m in net.backbone] == backbone_types
    assert net.context.in_features == (hidden[-1] if hidden else 8) and net.context.out_features == 32
    for container in (net.mu_heads, net.log_var_heads):
        assert [(h.in_features, h.out_features) for h in container] == [(32, 5), (32, 5), (32, 2)]
    expected = [f"backbone.{i}.{p}" for i in linear_at for p in ("weight", "bias")]
    expected += ["context.weight", "context.bias"] + heads("mu_heads", 3) + heads("log_var_heads", 3)
    assert list(net.state_dict()) == expected
    assert [n for n, _ in net.named_parameters()] == expected
    assert all(p.dtype == torch.float32 for p in net.parameters())
    if any(t is nn.Dropout for t in backbone_types):
        assert all(m.p == dropout for m in net.backbone if isinstance(m, nn.Dropout))
    assert all(not m.inplace for m in net.backbone if isinstance(m, nn.ReLU))


def test_seeded_weights_and_outputs_match_a_plain_module():
    torch.manual_seed(3)
    ours = _BlockPredictor(6, (16, 8), (4, 1), 5, 0.1)
    torch.manual_seed(3)
    plain = PlainPredictor(6, (16, 8), (4, 1), 5, 0.1)
    for a, b in zip(ours.state_dict().values(), plain.state_dict().values()):
        assert torch.equal(a, b)
    x = torch.randn(7, 6)
    ours.eval()
    plain.eval()
    got, want = ours(x), plain(x)
    assert torch.equal(got[0], want[0])
    for a, b in zip(got[1] + got[2], want[1] + want[2]):
        assert torch.equal(a, b)


def test_forward_shapes_and_clamped_log_variances():
    torch.manual_seed(0)
    net = _BlockPredictor(input_dim=4, hidden=(8,), block_sizes=(3, 1), context_dim=6, dropout=0.0)
    with torch.no_grad():  # raw head outputs far beyond [-4, 4]
        for h in net.log_var_heads:
            h.weight.fill_(0.0)
        net.log_var_heads[0].bias.copy_(torch.tensor([-50.0, 0.5, 50.0]))
        net.log_var_heads[1].bias.fill_(9.0)
    out = net(torch.randn(7, 4))
    assert isinstance(out, tuple) and len(out) == 3
    ctx, mus, log_vars = out
    assert ctx.shape == (7, 6) and bool((ctx >= 0).all())
    assert isinstance(mus, list) and [m.shape for m in mus] == [(7, 3), (7, 1)]
    assert isinstance(log_vars, list) and [v.shape for v in log_vars] == [(7, 3), (7, 1)]
    assert log_vars[0][0].tolist() == [-4.0, 0.5, 4.0] and bool((log_vars[1] == 4.0).all())
    assert all(v.requires_grad for v in mus + log_vars)


def test_no_blocks_gives_empty_lists():
    ctx, mus, log_vars = _BlockPredictor(3, (4,), (), 2, 0.0)(torch.randn(5, 3))
    assert ctx.shape == (5, 2) and mus == [] and log_vars == []


def test_heads_walked_pairwise_up_to_the_shorter_list():
    net = _BlockPredictor(3, (), (2, 2, 2), 4, 0.0)
    del net.log_var_heads[2]
    _, mus, log_vars = net(torch.randn(2, 3))
    assert len(mus) == len(log_vars) == 2


def test_dropout_acts_only_in_training_mode():
    torch.manual_seed(1)
    net = _BlockPredictor(5, (64,), (2,), 8, 0.5)
    x = torch.randn(16, 5)
    assert not torch.equal(net(x)[0], net(x)[0])
    net.eval()
    assert torch.equal(net(x)[0], net(x)[0])


def test_is_a_module_with_the_declared_signatures():
    assert _BlockPredictor.__bases__ == (nn.Module,)
    assert str(inspect.signature(_BlockPredictor.__init__)) == (
        "(self, input_dim: 'int', hidden: 'Tuple[int, ...]', block_sizes: 'Tuple[int, ...]', "
        "context_dim: 'int', dropout: 'float')"
    )
    assert str(inspect.signature(_BlockPredictor.forward)) == (
        "(self, x: 'torch.Tensor') -> 'tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]'"
    )
    assert sorted(k for k in vars(_BlockPredictor) if not k.startswith("__") or k in ("__init__",)) == [
        "__init__",
        "forward",
    ]


def test_converts_numbers():
    net = _BlockPredictor(4.9, (3,), (1,), True, 0)
    assert net.backbone[0].in_features == 4 and net.context.out_features == 1
    assert [type(m) for m in net.backbone] == [nn.Linear, nn.ReLU]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(hidden=[64, 64]), ARG_TYPE % ("hidden", "tuple", "list")),
        (dict(block_sizes=[5]), ARG_TYPE % ("block_sizes", "tuple", "list")),
        (dict(block_sizes=None), ARG_TYPE % ("block_sizes", "tuple", "NoneType")),
        (dict(input_dim="8"), ARG_TYPE % ("input_dim", "int", "str")),
        (dict(context_dim=None), ARG_TYPE % ("context_dim", "int", "NoneType")),
        (dict(dropout="0.1"), "must be real number, not str"),
    ],
)
def test_argument_errors(kwargs, message):
    args = dict(input_dim=8, hidden=(4,), block_sizes=(2,), context_dim=3, dropout=0.1)
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        _BlockPredictor(**args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(dropout=1.5), ValueError),  # nn.Dropout's own check
        (dict(hidden=(-3,)), RuntimeError),  # nn.Linear with a negative width
        (dict(hidden=("wide",)), TypeError),
    ],
)
def test_library_errors_propagate(kwargs, error):
    args = dict(input_dim=8, hidden=(4,), block_sizes=(2,), context_dim=3, dropout=0.1)
    args.update(kwargs)
    with pytest.raises(error):
        _BlockPredictor(**args)


@pytest.mark.parametrize("x", [torch.randn(3, 5), torch.randn(3, 4, dtype=torch.float64)])
def test_bad_input_raises_the_library_error(x):
    net = _BlockPredictor(4, (3,), (2,), 2, 0.0)
    with pytest.raises(RuntimeError):
        net(x)
