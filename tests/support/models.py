"""Small language models for the extractor tests."""

import pytest
import torch
import torch.nn as nn


class TinyLM(nn.Module):
    """Embedding, a few mixing layers, a vocabulary head."""

    def __init__(self, vocab=50, dim=16, layers=4):
        super().__init__()
        self.embed = nn.Embedding(vocab, dim)
        self.layers = nn.ModuleList([nn.Linear(dim, dim) for _ in range(layers)])
        self.head = nn.Linear(dim, vocab)

    def forward(self, ids, attention_mask=None):
        h = self.embed(ids)
        for layer in self.layers:
            h = torch.relu(layer(h))
        return self.head(h)


def ids(batch=3, length=12, vocab=50, dtype=torch.long):
    """A seeded batch of token ids."""
    return torch.randint(0, vocab, (batch, length), generator=torch.Generator().manual_seed(1)).to(dtype)


def tiny_gpt2():
    """A GPT-2 with random weights: two layers, vocabulary 97 (skips without transformers)."""
    transformers = pytest.importorskip("transformers")
    torch.manual_seed(0)
    config = transformers.GPT2Config(vocab_size=97, n_positions=64, n_embd=32, n_layer=2, n_head=2)
    return transformers.GPT2LMHeadModel(config).eval()
