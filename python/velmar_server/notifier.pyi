"""Delivery of monitor results to the alert channels configured per monitor.

Notifier keeps, per monitor id, a generic webhook, a Slack incoming webhook
and an e-mail address, and delivers a result dict in the background of the
host's asyncio event loop. Delivery problems never reach the caller: they
are logged on the module's ``logger`` ("velmar_server.notifier"), which the
host configures like any other logger.
"""

import logging
from typing import Any, Dict, Optional

logger: logging.Logger

class Notifier:
    """Sends monitor results to the alert channels configured for each monitor.

    The host configures the channels of a monitor once, then, whenever a score
    of that monitor exceeds its ``tau``, composes a result dict and awaits
    ``dispatch``, which schedules the delivery and returns at once:

        notifier = Notifier()
        notifier.configure("train-monitor", webhook_url="http://127.0.0.1:8080/alert",
                           email="ops@example.com")
        ...
        if score > monitor.tau:
            await notifier.dispatch("train-monitor", {"step": step, "score": score,
                                                      "tau": monitor.tau})

    Channels, each active when its value is truthy:
        webhook_url: HTTP POST of the result as a JSON body. A POST has 5
            seconds as a whole (looking up the host, connecting, sending and
            the answer); one that takes longer fails with requests' Timeout.
        slack_webhook: the same POST, with the same body, to a Slack incoming
            webhook.
        email: only an INFO log line that names the address; no mail is sent.

    Configurations live in memory only. Nothing is retried, and no failure of
    scheduling or delivery reaches the caller: each one becomes an ERROR record,
    with traceback, on the module's ``logger``.

    Parameters:
        max_pending (int, default 10000): how many deliveries of one monitor are
            held at most, running or waiting for a worker thread. A result
            dispatched beyond it is dropped with the ERROR record "Notifier
            scheduling failed for %s" (a RuntimeError that names the bound), so
            memory stays bounded however long an endpoint stalls: about 5 KB
            plus the result per held delivery. Also an attribute: setting
            ``notifier.max_pending`` later applies to the next dispatch.
    """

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
    ) -> None:
        """Set the alert channels of one monitor, replacing any earlier setting.

        Call it once per monitor, before dispatching its results, on the thread of
        the event loop (or synchronise the calls yourself). A channel that is not
        given is turned off, also when an earlier call set it. No argument is
        validated.

        Parameters:
            monitor_id: the id that later ``dispatch`` calls name; a str, since
                ``dispatch`` takes only str ids (any value usable as a dict key is
                stored).
            webhook_url (str or None, default None): address that receives each
                result as an HTTP POST with a JSON body.
            email (str or None, default None): address named in an INFO log line
                per result; no mail is sent.
            slack_webhook (str or None, default None): address of a Slack incoming
                webhook that receives the same POST.
            None or the empty string leaves a channel off.

        Returns:
            None

        Side effects: stores a new three-key dict for ``monitor_id``. Deliveries
        already scheduled keep the settings they were scheduled with.
        """
    async def dispatch(self, monitor_id: str, result: Dict[str, Any]) -> None:
        """Schedule the delivery of one result to a monitor's channels.

        A coroutine method: ``await notifier.dispatch(monitor_id, result)`` from
        code running on the host's asyncio event loop, whenever a monitor flags a
        step or request. It returns at once without waiting for the delivery, which
        runs as a background task on the running loop: the webhook, then the Slack
        webhook, each posted from a worker thread of the loop's default executor
        (``asyncio.to_thread``), then the e-mail log line. The first failure ends
        the delivery and skips the later channels.

        Parameters:
            monitor_id (str): a monitor id given to ``configure``; an id that was
                never configured sends nothing and logs nothing.
            result (dict): the result to deliver, posted as JSON unchanged (no
                envelope, no id added). It is shared, not copied: do not change it
                until the delivery is done.

        Returns:
            None, once the delivery is scheduled.

        Raises:
            TypeError: at the call, before any coroutine exists, when
                ``monitor_id`` is not a str ("Argument 'monitor_id' has incorrect
                type (expected str, got <type>)") or ``result`` is not a dict.
            Nothing else: scheduling failures (for example no running event loop,
            or ``max_pending`` deliveries of this monitor already held)
            and delivery failures (connection errors, timeouts, 4xx and 5xx
            answers, a result that is not JSON-serialisable) are logged as ERROR
            records with traceback on ``logger``, with the webhook addresses masked
            in it; cancellation of the delivery task is not caught.

        Side effects: schedules a background task (``asyncio.create_task``) on the
        running loop; the notifier keeps it alive until it ends but offers no handle
        to wait for or cancel it. Loads ``requests`` at the first webhook POST.
        """
