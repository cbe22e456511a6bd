"""The model watched: a small byte-level GPT-2 with random weights, built from a config."""

from __future__ import annotations

import torch

from .config import VOCAB, Config


def build_model(cfg: Config) -> torch.nn.Module:
    import transformers

    transformers.logging.set_verbosity_error()
    config = transformers.GPT2Config(
        vocab_size=VOCAB,
        n_positions=max(cfg.lengths + (cfg.context,)),
        n_embd=cfg.model_width,
        n_layer=cfg.model_layers,
        n_head=4,
        resid_pdrop=0.0,
        embd_pdrop=0.0,
        attn_pdrop=0.0,
        bos_token_id=0,
        eos_token_id=0,
    )
    torch.manual_seed(cfg.seed)
    return transformers.GPT2LMHeadModel(config)
