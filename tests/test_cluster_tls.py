"""The corpus job on a Dask cluster with mutual TLS: a scheduler and two workers on loopback
with certificates of a private CA made here, clients refused for the wrong certificates, and
the look at a scheduler address before any connection."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

from distributed.security import Security  # noqa: E402

from dazeruzaz import rs  # noqa: E402
from dazeruzaz.corpus import extract_features, open_features  # noqa: E402
from dazeruzaz.corpus.cluster_security import check_address  # noqa: E402
from processes import free_port, start_dask  # noqa: E402

MODE = "bcn00nb2"


def openssl(*args: str, cwd) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """Two private CAs, "cluster" and "stranger", each with a key and a certificate it
    signed: name -> {"ca", "cert", "key"} paths."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is needed to make certificates")
    folder = tmp_path_factory.mktemp("tls")
    out = {}
    for name in ("cluster", "stranger"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}-ca",
                "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem", cwd=folder)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        openssl("x509", "-req", "-days", "2", "-in", f"{name}.csr", "-CA", f"{name}-ca.pem",
                "-CAkey", f"{name}-ca.key", "-CAcreateserial", "-out", f"{name}.pem", cwd=folder)
        out[name] = {"ca": str(folder / f"{name}-ca.pem"), "cert": str(folder / f"{name}.pem"),
                     "key": str(folder / f"{name}.key")}
    return out


OPTIONS = {"ca": "--tls-ca-file", "cert": "--tls-cert", "key": "--tls-key"}


def tls_options(**files: str) -> list[str]:
    return [word for name, path in files.items() for word in (OPTIONS[name], path)]


@pytest.fixture(scope="module")
def tls_cluster(request, certificates):
    """`dask scheduler` and two `dask worker` processes on loopback that take only
    certificates of the cluster CA, stopped by process id; returns the tls:// address."""
    address = start_dask(request, "tls", tls_options(**certificates["cluster"]))
    from distributed import Client

    cluster = certificates["cluster"]
    security = Security(tls_ca_file=cluster["ca"], tls_client_cert=cluster["cert"], tls_client_key=cluster["key"])
    with Client(address, security=security, timeout="30s") as client:
        client.wait_for_workers(2, timeout=60)
        assert all(worker.startswith("tls://") for worker in client.nthreads())
    return address


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Three WAV files at different rates and channel counts, in two folders."""
    root = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(0)
    for name, rate, shape in (("a/one.wav", 16000, (16000,)), ("a/two.wav", 22050, (2, 15435)),
                              ("b/three.wav", 8000, (4000,))):
        (root / name).parent.mkdir(exist_ok=True)
        rs.write_wav(str(root / name), (0.3 * rng.standard_normal(shape)).astype(np.float32), rate)
    return root


def dazeruzaz(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """The command with Dask's configuration from the environment left out, and `env` added."""
    clean = {name: value for name, value in os.environ.items() if not name.startswith("DASK_")}
    return subprocess.run([sys.executable, "-m", "dazeruzaz", *args], capture_output=True, text=True,
                          env={**clean, **(env or {})}, timeout=300)


def contents(store) -> tuple[dict, dict]:
    """The store's attributes, and key -> (features, attrs) for every item; where an item lies
    (its shard and first row) depends on how the work was split, and is left out."""
    items = open_features(store)
    placed = ("shard", "first_row")
    return items.attrs, {key: (items[key].features[:], {k: v for k, v in items[key].attrs.items() if k not in placed})
                         for key in items}


@pytest.mark.parametrize("given_by", ["options", "dask configuration"])
def test_a_tls_cluster_makes_the_same_store_as_a_local_run(corpus, certificates, tls_cluster, tmp_path, given_by):
    local = tmp_path / "local.zarr"
    report = extract_features([str(corpus)], MODE, local, workers=1, progress=False)
    assert (report.done, report.failed) == (3, 0)
    cluster = certificates["cluster"]
    if given_by == "options":
        options, env = tls_options(**cluster), None
    else:
        options, env = [], {"DASK_DISTRIBUTED__COMM__TLS__CA_FILE": cluster["ca"],
                            "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": cluster["cert"],
                            "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": cluster["key"]}
    remote = tmp_path / "remote.zarr"
    run = dazeruzaz("features", str(corpus), "--mode", MODE, "--out", str(remote), "--quiet",
                    "--scheduler", tls_cluster, *options, env=env)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert run.stdout.startswith("3 done, 0 skipped (already in the store), 0 failed")
    local_attrs, local_items = contents(local)
    remote_attrs, remote_items = contents(remote)
    assert remote_attrs == local_attrs
    assert sorted(remote_items) == sorted(local_items) == ["a/one.wav", "a/two.wav", "b/three.wav"]
    for key, (features, attrs) in local_items.items():
        assert features.shape[0] > 0 and np.array_equal(remote_items[key][0], features), key
        assert remote_items[key][1] == attrs, key


@pytest.mark.parametrize("ca, cert, key, reachable, message", [
    # The scheduler refuses a client certificate of another CA; by TLS 1.3 it may say so with
    # an alert or only by closing the connection.
    ("cluster", "stranger", "stranger", True, "the TLS handshake with the Dask scheduler at {address} failed ("),
    ("stranger", "stranger", "stranger", True,
     "the Dask scheduler at {address} has a certificate that the CA file {ca} does not vouch for"),
    ("cluster", "cluster", "stranger", True, "cannot use the TLS files (CA file {ca}, certificate {cert}, key {key}): "
                                             "key values mismatch"),
    ("cluster", "cluster", "cluster", False, "cannot reach the Dask scheduler at {address}: "),
])
def test_a_refused_connection_exits_2_with_one_line(corpus, certificates, tls_cluster, tmp_path,
                                                    ca, cert, key, reachable, message):
    files = {"ca": certificates[ca]["ca"], "cert": certificates[cert]["cert"], "key": certificates[key]["key"]}
    address = tls_cluster if reachable else f"tls://127.0.0.1:{free_port()}"
    run = dazeruzaz("features", str(corpus), "--mode", MODE, "--out", str(tmp_path / "s.zarr"),
                    "--scheduler", address, *tls_options(**files))
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and message.format(address=address, **files) in run.stderr, run.stderr
    assert not (tmp_path / "s.zarr").exists()


@pytest.mark.parametrize("scheme, files, message", [
    ("tls", (), "missing: --tls-ca-file (or Dask's distributed.comm.tls.ca-file), "
                "--tls-cert (or Dask's distributed.comm.tls.client.cert)\n"),
    ("tls", ("cert", "key"), "missing: --tls-ca-file (or Dask's distributed.comm.tls.ca-file)\n"),
    ("tcp", ("ca", "cert", "key"), "is not a tls:// address"),
    (None, ("ca", "cert", "key"), "TLS settings apply to an existing cluster only"),
])
def test_tls_settings_that_cannot_work_exit_2_before_connecting(corpus, certificates, tmp_path, scheme, files, message):
    """Nothing listens on the port: the run must stop before it tries."""
    options = tls_options(**{name: certificates["cluster"][name] for name in files})
    if scheme is not None:
        options += ["--scheduler", f"{scheme}://127.0.0.1:{free_port()}"]
    run = dazeruzaz("features", str(corpus), "--mode", MODE, "--out", str(tmp_path / "s.zarr"), *options)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and message in run.stderr, run.stderr
    assert not (tmp_path / "s.zarr").exists()


@pytest.mark.parametrize("address, warned", [
    ("tcp://10.1.2.3:8786", True),
    ("192.168.0.5:8786", True),  # Dask's default scheme is plain TCP
    ("tcp://scheduler.example.org:8786", True),
    ("ws://10.1.2.3:8786", True),
    ("tcp://127.0.0.1:8786", False),
    ("tcp://127.8.0.1:8786", False),
    ("tcp://[::1]:8786", False),
    ("tcp://localhost:8786", False),
    ("tls://10.1.2.3:8786", False),
])
def test_plain_addresses_beyond_this_machine_are_warned_about(capsys, address, warned):
    tls = address.startswith("tls://")
    security = Security(tls_ca_file="ca.pem", tls_client_cert="c.pem") if tls else Security(require_encryption=False)
    check_address(address, security)
    err = capsys.readouterr().err
    if warned:
        assert err.count("\n") == 1 and f"warning: {address} is plain" in err and "tls://" in err, err
    else:
        assert err == ""
