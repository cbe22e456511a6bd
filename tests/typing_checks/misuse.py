"""Calls the stubs must reject; every line marked `# error` must draw a mypy error, no other line."""

import torch

from velmar.core.extractors.llm import LLMExtractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor
from velmar_server.notifier import Notifier


async def misuse(extractor: LLMExtractor, monitor: BlockwiseAssociationMonitor, notifier: Notifier) -> None:
    extractor.extract_inference(torch.zeros(1, 4), None, device=torch.device("cpu"))  # error
    BlockwiseAssociationMonitor(hidden=[64, 64])  # error
    monitor.score([1.0], [2.0]).shape  # error
    await notifier.dispatch(7, {})  # error
    notifier.dispatch("m", {}).send  # a coroutine object
    BlockwiseAssociationMonitor.from_dict(monitor.to_dict()).tau + 1.0  # error
