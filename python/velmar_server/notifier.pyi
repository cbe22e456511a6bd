"""Delivery of monitor results to the alert channels configured per monitor."""

import logging
from typing import Any, Dict, Optional

logger: logging.Logger

class Notifier:
    _configs: Dict[str, Dict[str, Optional[str]]]
    def __init__(self) -> None: ...
    def configure(
        self,
        monitor_id: str,
        webhook_url: Optional[str] = None,
        email: Optional[str] = None,
        slack_webhook: Optional[str] = None,
    ) -> None: ...
    async def dispatch(self, monitor_id: str, result: Dict[str, Any]) -> None: ...
