"""Delivery of monitor results to the alert channels configured per monitor."""

import logging
from typing import Any, Dict, Optional

logger: logging.Logger

class Notifier:
    _configs: Dict[str, Dict[str, Optional[str]]]
    max_pending: int
    """Deliveries of one monitor held at most (running or waiting); beyond it a result is dropped with an ERROR record."""
    def __init__(self, max_pending: int = 10000) -> None: ...
    def configure(
        self,
        monitor_id: str,
        webhook_url: Optional[str] = None,
        email: Optional[str] = None,
        slack_webhook: Optional[str] = None,
    ) -> None: ...
    async def dispatch(self, monitor_id: str, result: Dict[str, Any]) -> None: ...
