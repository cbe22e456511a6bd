"""One webhook POST under a deadline as a whole: looking up the host, connecting, sending and
reading the answer.

The client's own timeout bounds each socket operation, so an endpoint that drips its answer a
byte at a time could hold the worker thread for as long as it likes. Here the POST runs on a
session of its own whose sockets give every blocking operation only the time left of the whole
POST. Nothing outside that session is touched: no process-wide hook, no copied descriptor, no
other socket of the thread.
"""

from __future__ import annotations

import functools
import socket
import ssl
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, cast

import requests
from requests.adapters import HTTPAdapter
from urllib3 import ProxyManager
from urllib3 import exceptions as urllib3_errors
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
from urllib3.util.connection import allowed_gai_family

_AddressInfo = List[Tuple[Any, ...]]


def _seconds(timeout: Any) -> Optional[float]:
    """A timeout the client set, as a socket takes it: None (blocking) for its default marker."""
    return float(timeout) if isinstance(timeout, (int, float)) else None


class PostDeadline:
    """The time left of one POST, and whether one of its sockets connected."""

    __slots__ = ("_ends", "connected")

    def __init__(self, seconds: float) -> None:
        self._ends = time.monotonic() + seconds
        self.connected = False

    def remaining(self) -> float:
        """Seconds left, 0 or less once the deadline passed."""
        return self._ends - time.monotonic()

    def left(self) -> float:
        """Seconds left; raises TimeoutError once there are none."""
        left = self.remaining()
        if left <= 0.0:
            raise socket.timeout("timed out")
        return left

    @property
    def passed(self) -> bool:
        return time.monotonic() >= self._ends


def _armed(name: str) -> Any:
    """The socket method `name`, called once the socket's timeout is armed (see _Bounded)."""

    def operation(self: _Bounded, *args: Any) -> Any:
        self._arm()
        return getattr(super(_Bounded, self), name)(*args)

    operation.__name__ = operation.__qualname__ = name
    return operation


class _Bounded:
    """Gives each blocking operation of a socket the smaller of its own timeout and the time left."""

    _deadline: PostDeadline
    _own_timeout: Optional[float]

    def _arm(self) -> None:
        left = self._deadline.left()
        own = self._own_timeout
        socket.socket.settimeout(self, left if own is None or own > left else own)  # type: ignore[arg-type]

    def settimeout(self, value: Optional[float]) -> None:
        self._own_timeout = value
        super().settimeout(value)  # type: ignore[misc]

    # What a TLS wrap copies for its handshake, so the handshake gets the time left too. Never 0,
    # which would make the socket non-blocking: past the deadline the next operation times out.
    def gettimeout(self) -> Optional[float]:
        left = max(self._deadline.remaining(), 1e-6)
        own = self._own_timeout
        return left if own is None or own > left else own

    def connect(self, address: Any) -> None:
        self._arm()
        super().connect(address)  # type: ignore[misc]
        self._deadline.connected = True

    send = _armed("send")
    sendall = _armed("sendall")
    recv = _armed("recv")
    recv_into = _armed("recv_into")


class _BoundedSocket(_Bounded, socket.socket):
    pass


class _BoundedTLS(_Bounded):
    """The TLS layer's own reads and writes, bounded as well."""

    read = _armed("read")
    write = _armed("write")


@functools.lru_cache(maxsize=None)
def _bounded_tls_class(cls: type) -> type:
    """The class a connection's TLS socket of class `cls` takes on once its handshake is done: it
    adds no storage, so an instance may change to it."""
    return type("Bounded" + cls.__name__, (_BoundedTLS, cls), {"__module__": __name__})


def _bound_tls(sock: ssl.SSLSocket, deadline: PostDeadline, timeout: Optional[float]) -> None:
    sock.__class__ = _bounded_tls_class(cast(type, type(sock)))
    bounded = cast(_BoundedTLS, sock)
    bounded._deadline = deadline
    bounded._own_timeout = timeout


def _is_address(host: str) -> bool:
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, host)
            return True
        except (OSError, ValueError):
            pass
    return False


def _lookup(host: str, port: int, deadline: PostDeadline) -> _AddressInfo:
    """getaddrinfo within the time left: a name is looked up on a thread of its own that is left
    behind, should the resolver hang, to end when the resolver gives up."""
    family = allowed_gai_family()
    if _is_address(host):
        return socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)  # nothing to look up
    answer: List[Any] = []
    done = threading.Event()

    def look_up() -> None:
        try:
            answer.append(socket.getaddrinfo(host, port, family, socket.SOCK_STREAM))
        except Exception as e:  # handed to the POST's thread
            answer.append(e)
        finally:
            done.set()

    threading.Thread(target=look_up, name="velmar-notifier-lookup", daemon=True).start()
    if not done.wait(deadline.left()):
        raise socket.timeout("looking up %s took longer than the time left" % host)
    if isinstance(answer[0], Exception):
        raise answer[0]
    return cast(_AddressInfo, answer[0])


def _open_socket(
    address: Tuple[str, int],
    deadline: PostDeadline,
    timeout: Any,
    source_address: Optional[Tuple[str, int]],
    socket_options: Optional[Sequence[Tuple[int, int, Any]]],
) -> socket.socket:
    """Connects to the first address of the host that answers, as the client would, each
    attempt within the time left."""
    host, port = address
    if host.startswith("["):
        host = host.strip("[]")
    error: Optional[OSError] = None
    for family, kind, proto, _, where in _lookup(host, port, deadline):
        deadline.left()  # the time is up: no further attempt
        sock = _BoundedSocket(family, kind, proto)
        sock._deadline = deadline
        sock._own_timeout = None
        try:
            for option in socket_options or ():
                sock.setsockopt(*option)
            sock.settimeout(_seconds(timeout))
            if source_address:
                sock.bind(source_address)
            sock.connect(where)
            return sock
        except OSError as e:
            sock.close()
            if deadline.passed:
                raise
            error = e
    raise error if error is not None else OSError("getaddrinfo returns an empty list")


class _BoundedHTTPConnection(HTTPConnection):
    def __init__(self, *args: Any, deadline: PostDeadline, **kwargs: Any) -> None:
        self._deadline = deadline
        super().__init__(*args, **kwargs)

    def _new_conn(self) -> socket.socket:
        # The client's own mapping of connection failures to its errors.
        try:
            sock = _open_socket(
                (self._dns_host, self.port), self._deadline, self.timeout, self.source_address, self.socket_options
            )
        except socket.gaierror as e:
            if hasattr(urllib3_errors, "NameResolutionError"):
                raise urllib3_errors.NameResolutionError(self.host, self, e) from e
            raise urllib3_errors.NewConnectionError(self, "Failed to establish a new connection: %s" % e) from e
        except socket.timeout as e:
            raise urllib3_errors.ConnectTimeoutError(
                self, "Connection to %s timed out. (connect timeout=%s)" % (self.host, self.timeout)
            ) from e
        except OSError as e:
            raise urllib3_errors.NewConnectionError(self, "Failed to establish a new connection: %s" % e) from e
        sys.audit("http.client.connect", self, self.host, self.port)
        return sock


class _BoundedHTTPSConnection(_BoundedHTTPConnection, HTTPSConnection):
    def connect(self) -> None:
        super().connect()
        # The TLS layer reads and writes the descriptor itself: bound its operations too. Through
        # an HTTPS proxy the origin's TLS runs inside the proxy's, whose socket does the waiting.
        sock = self.sock
        if not isinstance(sock, ssl.SSLSocket):
            sock = getattr(sock, "socket", None)
        if isinstance(sock, ssl.SSLSocket) and not isinstance(sock, _BoundedTLS):
            _bound_tls(sock, self._deadline, _seconds(self.timeout))


class _BoundedHTTPPool(HTTPConnectionPool):
    ConnectionCls = _BoundedHTTPConnection


class _BoundedHTTPSPool(HTTPSConnectionPool):
    ConnectionCls = _BoundedHTTPSConnection


class _DeadlineAdapter(HTTPAdapter):
    """Makes connections whose sockets keep to `deadline`, directly or through an HTTP proxy.
    (A SOCKS proxy's connections are its library's own: they keep to the per-operation timeout.)"""

    def __init__(self, deadline: PostDeadline) -> None:
        self._deadline = deadline
        super().__init__()

    def _bounded_pools(self) -> Dict[str, Any]:
        return {
            "http": functools.partial(_BoundedHTTPPool, deadline=self._deadline),
            "https": functools.partial(_BoundedHTTPSPool, deadline=self._deadline),
        }

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = self._bounded_pools()

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        if isinstance(manager, ProxyManager):
            manager.pool_classes_by_scheme = self._bounded_pools()
        return manager


def post_json(url: str, payload: Dict[str, Any], seconds: float) -> requests.Response:
    """POSTs `payload` as JSON to `url` within `seconds` as a whole (and each socket operation
    within `seconds`, the client's timeout). Past the deadline it raises requests' ConnectTimeout
    (no connection made yet) or ReadTimeout, caused by the client's error."""
    deadline = PostDeadline(seconds)
    with requests.Session() as session:
        adapter = _DeadlineAdapter(deadline)
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        try:
            return session.post(url, json=payload, timeout=seconds)
        except (requests.RequestException, OSError) as error:
            if not deadline.passed:
                raise
            late = requests.ReadTimeout if deadline.connected else requests.ConnectTimeout
            raise late("the webhook POST did not finish within its %g-second deadline" % seconds) from error
