"""The client's side of a Dask cluster's security: mutual TLS from certificate files or Dask's
own configuration, a look at the scheduler address before connecting, and connection
failures told in one line.

A Dask scheduler runs whatever Python function a client submits, with the rights of the
workers; plain TCP asks nobody for anything, so only TLS with certificates from a private CA
keeps a scheduler that other machines can reach closed to strangers."""

from __future__ import annotations

import ipaddress
import os
import re
import ssl
import sys

from .inputs import UsageError

# Schemes of Dask's transports that encrypt and authenticate with the TLS settings, and those
# that do neither.
ENCRYPTED_SCHEMES = frozenset({"tls", "wss"})
PLAIN_SCHEMES = frozenset({"tcp", "ws"})
CONNECT_TIMEOUT = "10s"

# What the client needs for mutual TLS: the option that gives it and Dask's configuration key.
_REQUIRED = (("tls_ca_file", "--tls-ca-file", "distributed.comm.tls.ca-file"),
             ("tls_client_cert", "--tls-cert", "distributed.comm.tls.client.cert"))


def security_from_files(ca_file: str | None, cert: str | None, key: str | None):
    """A `distributed.security.Security` for a client from PEM files: the CA that signed the
    cluster's certificates, this client's certificate, and its key (None when the certificate
    file holds the key too). Settings not given come from Dask's configuration; with none
    given, None, and Dask's configuration alone applies."""
    given = {name: value for name, value in (("tls_ca_file", ca_file), ("tls_client_cert", cert),
                                             ("tls_client_key", key)) if value is not None}
    return _security(**given) if given else None


def _security(**settings):
    from distributed.security import Security

    try:
        return Security(**settings)
    except ValueError as exc:  # an unsupported TLS version in Dask's configuration
        raise UsageError(f"Dask's TLS configuration: {exc}") from None


def _scheme_and_host(address: str) -> tuple[str, str]:
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        host, _ = parse_host_port(location, 0)
    except ValueError as exc:
        raise UsageError(f"scheduler address {address!r}: {exc}") from None
    return scheme, host


def _is_loopback(host: str) -> bool:
    """Names other than localhost are not resolved: what they point at can change, and a
    look-up is network traffic of its own."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_address(address: str, security) -> None:
    """Before connecting: a plain scheduler address beyond this machine gets one warning line
    on standard error; an encrypted one without the client's certificates, or a plain one
    when TLS is asked for, is a UsageError."""
    scheme, host = _scheme_and_host(address)
    if scheme in ENCRYPTED_SCHEMES:
        missing = [f"{option} (or Dask's {config})" for attribute, option, config in _REQUIRED
                   if not getattr(security, attribute)]
        if missing:
            raise UsageError(f"{address} needs the client's TLS certificates; missing: {', '.join(missing)}")
    elif security.require_encryption:
        raise UsageError(f"TLS is asked for (by TLS options or Dask's distributed.comm.require-encryption) "
                         f"but {address} is not a tls:// address")
    elif scheme in PLAIN_SCHEMES and not _is_loopback(host):
        print(f"dazeruzaz: warning: {address} is plain {scheme.upper()} beyond this machine: anyone who can reach the "
              "scheduler can run code on its workers; use tls:// with certificates", file=sys.stderr)


def _described(value: str) -> str:
    return "(in memory)" if "\n" in value else value


def _ssl_text(exc: ssl.SSLError) -> str:
    """OpenSSL's words without the library tag and the source line: "key values mismatch"."""
    return re.sub(r"^\[[^]]*\]\s*|\s*\(_ssl\.c:\d+\)$", "", str(exc)) or type(exc).__name__


def _check_files(security) -> None:
    """Reads the CA, certificate and key now, so that a wrong file is named before any
    connection is tried."""
    files = [(what, value) for what, value in (("CA file", security.tls_ca_file),
                                                ("certificate", security.tls_client_cert),
                                                ("key", security.tls_client_key)) if value]
    for what, value in files:
        if "\n" not in value and not os.path.isfile(value):
            raise UsageError(f"TLS {what} {value}: no such file")
    try:
        security.get_connection_args("client")
    except (ssl.SSLError, OSError) as exc:
        text = _ssl_text(exc) if isinstance(exc, ssl.SSLError) else exc.strerror or str(exc)
        hint = "" if security.tls_client_key else "; without a key file the certificate file must hold the key"
        named = ", ".join(f"{what} {_described(value)}" for what, value in files)
        raise UsageError(f"cannot use the TLS files ({named}): {text}{hint}") from None


def _causes(exc: BaseException | None):
    """The exception and what lies under it: causes, contexts, and the error a closed
    stream carries."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield exc
        exc = exc.__cause__ or exc.__context__ or getattr(exc, "real_error", None)


def _failure(exc: BaseException, address: str, security) -> str:
    """Why the client could not connect, in one line: the scheduler's certificate not signed
    by our CA, a handshake the scheduler broke off (our certificate refused, which shows as an
    alert or as a bare end of stream, or no TLS there), or no scheduler at all."""
    causes = list(_causes(exc))
    for cause in causes:
        if isinstance(cause, ssl.SSLCertVerificationError):
            return (f"the Dask scheduler at {address} has a certificate that the CA file "
                    f"{_described(security.tls_ca_file)} does not vouch for ({cause.verify_message})")
    for cause in causes:
        if isinstance(cause, ssl.SSLError):
            return (f"the TLS handshake with the Dask scheduler at {address} failed ({_ssl_text(cause)}): "
                    "a client certificate not signed by the cluster's CA, or a scheduler without TLS")
    # The innermost words: "Connection refused" rather than the retry loop's "Timed out".
    texts = [cause.strerror if isinstance(cause, OSError) and cause.strerror else str(cause) for cause in causes]
    return f"cannot reach the Dask scheduler at {address}: {next(filter(None, reversed(texts)), type(exc).__name__)}"


def connect_client(address: str, security=None):
    """A `distributed.Client` on the scheduler at `address`, with `security` (a
    `distributed.security.Security`; None: from Dask's configuration). Raises UsageError, in
    one line, for an address that cannot be used safely as given, unusable certificate files,
    a TLS handshake either side refuses, and a scheduler that cannot be reached."""
    from distributed import Client

    if security is None:
        security = _security()
    check_address(address, security)
    if security.tls_ca_file and security.tls_client_cert:
        _check_files(security)
    try:
        return Client(address, security=security, timeout=CONNECT_TIMEOUT)
    except (OSError, TimeoutError, ValueError) as exc:
        raise UsageError(_failure(exc, address, security)) from None
