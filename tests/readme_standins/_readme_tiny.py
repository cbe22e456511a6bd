"""A byte-level GPT-2 small enough for a test, and text to feed it."""

import torch
import transformers

VOCAB = 256


def tiny_gpt2(seed: int = 0) -> transformers.GPT2LMHeadModel:
    torch.manual_seed(seed)
    config = transformers.GPT2Config(
        vocab_size=VOCAB, n_positions=64, n_embd=32, n_layer=2, n_head=4, bos_token_id=0, eos_token_id=0
    )
    return transformers.GPT2LMHeadModel(config)


def text_bytes() -> torch.Tensor:
    """Bytes of a source file that is always there: something with structure to learn."""
    with open(transformers.__file__, "rb") as f:
        return torch.tensor(list(f.read()))


def windows(text: torch.Tensor, batch: int, length: int, generator: torch.Generator) -> torch.Tensor:
    starts = torch.randint(0, len(text) - length, (batch,), generator=generator).tolist()
    return torch.stack([text[i : i + length] for i in starts])
