"""Stands in for the reader's model, batches, optimizer, a request and a monitor fitted on serving rows
(a tiny GPT-2 on bytes), and for the webhook's server: a receiver on 127.0.0.1:8080 while the block runs,
if that port is free."""

import http.server
import threading
from typing import Any, Dict

import numpy as np
import torch
from _readme_tiny import text_bytes, tiny_gpt2, windows

from velmar.core.extractors.llm import LLMExtractor as _Extractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor as _Monitor


class _Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self) -> None:
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args: Any) -> None:
        pass


try:
    _server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), _Receiver)
    threading.Thread(target=_server.serve_forever, daemon=True).start()
except OSError:  # taken: the POST then fails with an ERROR record, which the block does not mind
    pass

_generator = torch.Generator().manual_seed(0)
_text = text_bytes()
model = tiny_gpt2()
optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
batches = []
for _ in range(40):
    _window = windows(_text, 4, 33, _generator)
    batches.append((_window[:, :-1], _window[:, 1:]))
example_batch = windows(_text, 2, 32, _generator)
request_ids = windows(_text, 1, 32, _generator)

# A monitor fitted on serving rows of the same model, read through hooks on the same layers.
_serving = _Extractor(model)
_serving.prepare(example_batch)
_rows = [_serving.extract_inference(windows(_text, 1 + i % 3, 32, _generator), None) for i in range(40)]
serving_monitor = _Monitor(epochs=5)
serving_monitor.fit(np.stack([s for s, _ in _rows]), np.stack([z for _, z in _rows]))
model.train()


def after_block(names: Dict[str, Any]) -> None:
    assert np.isfinite(names["score"]) and names["monitor"].tau is not None
