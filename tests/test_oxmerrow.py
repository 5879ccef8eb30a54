"""Model file manager (utils.oxmerrow): cache root, base address, chunk download and
verified reassembly of the model file.

The manager keeps one instance per process and reads its package folder from the
module's own location, so every scenario that needs its own package tree runs the
built module, copied into a temporary tree, in a fresh interpreter; its standard
output is captured byte for byte. Transfers go to a loopback HTTP server started here.
"""

import hashlib
import http.server
import json
import os
import random
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from korvex_ext_retinal_layer_segmentation.utils import oxmerrow as ox

PKG = "korvex_ext_retinal_layer_segmentation"
USER_AGENT = "korvex-ext-retinal-layer-segmentation"
MiB = 1048576


# --------------------------------------------------------------------------------------
# Loopback HTTP server


class ChunkServer:
    """Serves `files` ("/name" -> bytes). `modes` changes how one path is answered:
    ok, 404, no-length, empty-length, bad-length, short (clean close after half the
    body), drop (reset after half), stall (half the body, then silence), stall-head
    (silence before any header), corrupt (one byte changed), redirect:<target>."""

    def __init__(self, tls=None):
        self.files = {}
        self.modes = {}
        self.requests = []
        self.user_agents = []
        self.release = threading.Event()
        self.slow = False  # bodies in small pieces with pauses, so transfers overlap
        self.tls = tls
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                server.user_agents.append(self.headers.get("User-Agent"))
                mode = server.modes.get(self.path, "ok")
                body = server.files.get(self.path)
                if mode.startswith("redirect:"):
                    self.send_response(302)
                    self.send_header("Location", mode.split(":", 1)[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if mode == "stall-head":
                    server.release.wait(30)
                    return
                if body is None or mode == "404":
                    self.send_error(404)
                    return
                if mode == "corrupt":
                    body = bytes([body[0] ^ 0xFF]) + body[1:]
                if mode.startswith("oversize"):
                    body = body + bytes(MiB)
                self.send_response(200)
                length = {"no-length": None, "empty-length": "", "bad-length": "12x", "oversize-no-length": None}.get(
                    mode, str(len(body))
                )
                if length is not None:
                    self.send_header("Content-Length", length)
                self.end_headers()
                if mode in ("short", "drop", "stall"):
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    if mode == "stall":
                        server.release.wait(30)
                    elif mode == "drop":
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.close_connection = True
                    return
                if server.slow:
                    for i in range(0, len(body), 32768):
                        self.wfile.write(body[i : i + 32768])
                        self.wfile.flush()
                        time.sleep(0.01)
                    return
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.httpd.server_port}"

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = ChunkServer()
    yield s
    s.close()


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def progress_100(name, size):
    """The single progress line of a transfer that fits in one read."""
    mb = size / MiB
    return f"\r  {name}: {mb:7.1f} / {mb:7.1f} MB (100%)\n"


# --------------------------------------------------------------------------------------
# Progress lines, cache root and base address (in this process)


@pytest.mark.parametrize(
    "done, total, expected",
    [
        (1048576, 20971520, "\r  file:     1.0 /    20.0 MB (  5%)"),
        (20971520, 20971520, "\r  file:    20.0 /    20.0 MB (100%)\n"),
        (20971520, 0, "\r  file:    20.0 MB"),
        (0, 0, "\r  file:     0.0 MB"),
        (123456789 * MiB, 0, "\r  file: 123456789.0 MB"),
        (2000, 10, "\r  file:     0.0 /     0.0 MB (20000%)\n"),
    ],
)
def test_report_progress_writes_one_line_in_the_fixed_format(capsys, done, total, expected):
    ox._report_progress("file", done, total)
    assert capsys.readouterr().out == expected


def test_user_model_cache_dir_follows_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    default = tmp_path / ".korvex" / "extensions" / PKG
    cases = [
        (None, default),
        ("", default),
        ("~/models", tmp_path / "models"),
        ("~", tmp_path),
        ("relative/dir", Path("relative/dir")),
        (" /padded ", Path(" /padded ")),
    ]
    for value, expected in cases:
        if value is None:
            monkeypatch.delenv("KORVEX_EXT_MODEL_CACHE_DIR", raising=False)
        else:
            monkeypatch.setenv("KORVEX_EXT_MODEL_CACHE_DIR", value)
        assert ox._user_model_cache_dir() == expected, value


@pytest.mark.parametrize(
    "value, expected",
    [("  http://h/base/  ", "http://h/base/"), ("   ", ""), ("\thttps://x\n", "https://x")],
)
def test_model_url_environment_value_is_stripped_and_final(monkeypatch, value, expected):
    monkeypatch.setenv("KORVEX_EXT_MODEL_URL", value)
    assert ox._resolve_model_download_url() == expected


def test_module_constants():
    assert ox._MODEL_NAME == "layersegmodel"
    assert ox._DOWNLOAD_CHUNK == 262144
    assert ox._MODEL_URL_ENV == "KORVEX_EXT_MODEL_URL"
    assert ox._MODEL_CACHE_DIR_ENV == "KORVEX_EXT_MODEL_CACHE_DIR"
    assert ox.DEFAULT_MODEL_DOWNLOAD_URL.startswith("https://")
    assert ox.DEFAULT_MODEL_DOWNLOAD_URL.endswith("/layersegmodel")
    assert ox._DOWNLOAD_TIMEOUT == 120


# --------------------------------------------------------------------------------------
# One file over HTTP (in this process)


def _expected_progress(size, mode):
    name = "chunk"
    if mode == "ok":
        # One line per 5 percentage points reached, judged after every 256 KiB read.
        lines, last, done = [], 0, 0
        while done < size:
            done = min(done + 262144, size)
            pct = done * 100 // size
            if pct >= last + 5 or done >= size:
                lines.append(f"\r  {name}: {done / MiB:7.1f} / {size / MiB:7.1f} MB ({pct:3d}%)")
                last = pct
        return "".join(lines) + "\n"
    # Unknown size: one line per 20 MiB, never a line end.
    return "".join(f"\r  {name}: {mark / MiB:7.1f} MB" for mark in range(20 * MiB, size + 1, 20 * MiB))


@pytest.mark.parametrize(
    "size, mode, expected_progress",
    [
        (
            MiB,
            "ok",
            "\r  chunk:     0.2 /     1.0 MB ( 25%)\r  chunk:     0.5 /     1.0 MB ( 50%)"
            "\r  chunk:     0.8 /     1.0 MB ( 75%)\r  chunk:     1.0 /     1.0 MB (100%)\n",
        ),
        (20 * MiB, "ok", None),
        (1000, "ok", progress_100("chunk", 1000)),
        (45 * MiB, "no-length", "\r  chunk:    20.0 MB\r  chunk:    40.0 MB"),
        (3 * MiB, "no-length", ""),
    ],
    ids=["1MiB", "20MiB", "tiny", "unknown-45MiB", "unknown-small"],
)
def test_download_file_streams_into_place_with_progress(capsys, server, tmp_path, size, mode, expected_progress):
    body = os.urandom(size)
    server.files["/c"] = body
    server.modes["/c"] = mode
    dest = tmp_path / "sub" / "dir" / "chunk.bin"
    url = server.url + "/c"

    ox._download_file(url, dest, description="chunk")

    if expected_progress is None:
        expected_progress = _expected_progress(size, mode)
        assert expected_progress.count("\r") == 20
    assert capsys.readouterr().out == f"Downloading chunk: {url}\n" + expected_progress
    assert dest.read_bytes() == body
    assert os.listdir(dest.parent) == ["chunk.bin"]
    assert server.user_agents == [USER_AGENT]


def test_download_file_follows_an_http_redirect(capsys, server, tmp_path):
    server.files["/real"] = b"x" * 100
    server.modes["/moved"] = "redirect:/real"
    ox._download_file(server.url + "/moved", tmp_path / "f")
    assert (tmp_path / "f").read_bytes() == b"x" * 100
    assert server.requests == ["/moved", "/real"]
    assert capsys.readouterr().out.startswith(f"Downloading file: {server.url}/moved\n")


@pytest.mark.parametrize(
    "mode",
    [
        "404",
        "short",
        "drop",
        "stall",
        "stall-head",
        "bad-length",
        "empty-length",
        "redirect:ftp://127.0.0.1/x",
        "redirect:file:///etc/hostname",
        "unreachable",
        "file-scheme",
    ],
)
@pytest.mark.parametrize("older_copy", [False, True], ids=["no-dest", "older-dest"])
def test_failed_download_leaves_no_partial_and_keeps_an_older_copy(capsys, server, tmp_path, mode, older_copy):
    server.files["/c"] = os.urandom(600_000)
    server.modes["/c"] = mode
    url = {"unreachable": closed_port_url() + "/c", "file-scheme": "file:///etc/hostname"}.get(mode, server.url + "/c")
    dest = tmp_path / "chunk"
    if older_copy:
        dest.write_bytes(b"older")

    with pytest.raises(OSError):
        ox._download_file(url, dest, description="chunk", timeout=1)

    assert capsys.readouterr().out.startswith(f"Downloading chunk: {url}\n")
    assert sorted(os.listdir(tmp_path)) == (["chunk"] if older_copy else [])
    if older_copy:
        assert dest.read_bytes() == b"older"


# --------------------------------------------------------------------------------------
# Package trees run in a fresh interpreter

DRIVER = r"""
import json, os, sys, threading
from pathlib import Path
from korvex_ext_retinal_layer_segmentation.utils import oxmerrow as ox
ox._DOWNLOAD_TIMEOUT = float(os.environ.get("OX_TIMEOUT", "5"))
mgr = ox.ModelFileManager

def plain(v):
    if isinstance(v, Path):
        return str(v)
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return repr(v)

results = []
for expr in json.loads(os.environ["OX_CALLS"]):
    try:
        if expr.startswith("exec:"):
            exec(expr[5:], globals())
            results.append(None)
        else:
            results.append(plain(eval(expr)))
    except Exception as e:
        results.append({"error": type(e).__name__, "text": str(e)})
Path(os.environ["OX_RESULT"]).write_text(json.dumps(results))
"""


def _built_module():
    return Path(ox.__file__)


class Tree:
    """A package tree holding a copy of the built module, a cache root and a model
    made of three chunks (each smaller than one 256 KiB read)."""

    SIZES = {"layersegmodel.000": 200_000, "layersegmodel.001": 150_000, "layersegmodel.002": 1000}

    def __init__(self, root: Path, server: ChunkServer):
        self.root = root
        self.server = server
        self.site = root / "site"
        self.pkg = self.site / PKG
        (self.pkg / "utils").mkdir(parents=True)
        (self.pkg / "__init__.py").write_text("")
        (self.pkg / "utils" / "__init__.py").write_text("")
        shutil.copy2(_built_module(), self.pkg / "utils" / _built_module().name)
        self.pkg_chunks = self.pkg / "model" / "chunks"
        self.pkg_chunks.mkdir(parents=True)
        self.meta_file = self.pkg_chunks / "layersegmodel.meta.json"
        self.cache_root = root / "cache"
        self.cache = self.cache_root / "layersegmodel"
        self.cache_chunks = self.cache / "chunks"
        self.model = self.cache / "layersegmodel.enc"
        self.home = root / "home"
        self.home.mkdir()
        self.env = {"KORVEX_EXT_MODEL_URL": server.url + "/models/", "KORVEX_EXT_MODEL_CACHE_DIR": str(self.cache_root)}

        rng = random.Random(7)
        self.chunks = {n: rng.randbytes(s) for n, s in self.SIZES.items()}
        self.whole = b"".join(self.chunks.values())
        self.meta = {
            "original_size": len(self.whole),
            "original_md5": hashlib.md5(self.whole).hexdigest(),
            "chunks": [
                {"filename": n, "md5": hashlib.md5(b).hexdigest(), "size": len(b)} for n, b in self.chunks.items()
            ],
            "note": "other keys are ignored",
        }
        for n, b in self.chunks.items():
            server.files[f"/models/{n}"] = b

    # setup helpers
    def write_meta(self, meta=None, raw=None):
        self.meta_file.write_text(raw if raw is not None else json.dumps(meta if meta is not None else self.meta))

    def ship(self, names=None):
        for n in names if names is not None else self.chunks:
            (self.pkg_chunks / n).write_bytes(self.chunks[n])

    def cache_chunk(self, name, data=None):
        self.cache_chunks.mkdir(parents=True, exist_ok=True)
        (self.cache_chunks / name).write_bytes(self.chunks[name] if data is None else data)

    def put_model(self, data):
        self.cache.mkdir(parents=True, exist_ok=True)
        self.model.write_bytes(data)

    def run(self, calls, env=None, timeout_s=5):
        return self.finish(self.start(calls, env, timeout_s))

    def start(self, calls, env=None, timeout_s=5, tag=""):
        """The driver running `calls` in a new interpreter; `finish` waits for it."""
        result = self.root / f"result{tag}.json"
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEX_EXT_")}
        full_env.update(self.env)
        full_env.update(env or {})
        for k in [k for k, v in full_env.items() if v is None]:
            del full_env[k]
        full_env.update(
            PYTHONPATH=str(self.site),
            HOME=str(self.home),
            OX_CALLS=json.dumps(calls),
            OX_RESULT=str(result),
            OX_TIMEOUT=str(timeout_s),
        )
        proc = subprocess.Popen(
            [sys.executable, "-c", DRIVER], env=full_env, cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        proc.result_file = result
        return proc

    @staticmethod
    def finish(proc):
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err.decode()
        return out.decode(), json.loads(proc.result_file.read_text())

    # observations
    def chunk_requests(self):
        return [p.rsplit("/", 1)[-1] for p in self.server.requests]

    def stray_files(self):
        """Partial or temporary files anywhere below the tree."""
        return sorted(
            str(p.relative_to(self.root)) for p in self.root.rglob("*") if p.name.endswith(".part") or ".tmp-" in p.name
        )

    def model_state(self):
        if not self.model.exists():
            return "absent"
        if self.model.is_dir():
            return "folder"
        return "valid" if self.model.read_bytes() == self.whole else "other"


@pytest.fixture
def tree(tmp_path, server):
    return Tree(tmp_path, server)


def match_output(template, actual, tree):
    """`template` with {placeholders} filled from the tree; {ANY} stands for any text
    within one line (error texts of the HTTP client, file system or JSON reader)."""
    values = {
        "meta": str(tree.meta_file),
        "url": tree.server.url + "/models",
        "size": str(len(tree.whole)),
        "md5": tree.meta["original_md5"],
        "cache_chunks": str(tree.cache_chunks),
        "model": str(tree.model),
    }
    for n in tree.chunks:
        key = "dl" + n[-1]
        values[key] = f"Downloading {n}: {tree.server.url}/models/{n}\n" + progress_100(n, len(tree.chunks[n]))
    pattern = re.escape(template)
    for k, v in values.items():
        pattern = pattern.replace(re.escape("{" + k + "}"), re.escape(v))
    pattern = pattern.replace(re.escape("{ANY}"), "[^\n]*")
    assert re.fullmatch(pattern, actual, flags=re.S), f"\nexpected: {template!r}\nactual:   {actual!r}"


# Setup steps of the scenario table.
def _bad_md5(meta):
    return dict(meta, original_md5="0" * 32)


def _upper_chunk_md5(meta):
    chunks = [dict(c) for c in meta["chunks"]]
    chunks[1]["md5"] = chunks[1]["md5"].upper()
    return dict(meta, chunks=chunks)


def _names(meta, names):
    return dict(meta, chunks=[dict(c, filename=n) for c, n in zip(meta["chunks"], names)])


GET = "ox.get_model_file_path()"
ENSURE = "ox.ensure_model_ready()"
PATH = "<model path>"

# id, setup(tree), calls, expected output, expected results, model afterwards,
# chunk files requested, cache chunk folder afterwards (None: absent; "same": as set up)
SCENARIOS = [
    ("valid-model-file", lambda t: (t.write_meta(), t.put_model(t.whole)), [GET], "", [PATH], "valid", [], None),
    (
        "shipped-chunks",
        lambda t: (t.write_meta(), t.ship()),
        [GET, "ox.has_bundled_chunks()"],
        "",
        [PATH, True],
        "valid",
        [],
        None,
    ),
    (
        "download-all",
        lambda t: t.write_meta(),
        [GET],
        "{dl0}{dl1}{dl2}",
        [PATH],
        "valid",
        ["000", "001", "002"],
        ["000", "001", "002"],
    ),
    (
        "cached-chunk-reused-stale-one-replaced",
        lambda t: (
            t.write_meta(),
            t.ship(["layersegmodel.000"]),
            t.cache_chunk("layersegmodel.000"),
            t.cache_chunk("layersegmodel.001", b"stale"),
        ),
        [GET],
        "  already cached: layersegmodel.000\n{dl1}{dl2}",
        [PATH],
        "valid",
        ["001", "002"],
        ["000", "001", "002"],
    ),
    (
        "model-one-byte-short",
        lambda t: (t.write_meta(), t.ship(), t.put_model(t.whole[:-1])),
        [GET],
        "Warning: File size mismatch. Expected {size}, got " + str(350_999) + "\n"
        "Existing model file failed verification, rebuilding...\n",
        [PATH],
        "valid",
        [],
        None,
    ),
    (
        "model-one-byte-changed",
        lambda t: (t.write_meta(), t.ship(), t.put_model(b"\0" + t.whole[1:])),
        [GET],
        "Warning: MD5 mismatch. Expected {md5}, got {ANY}\nExisting model file failed verification, rebuilding...\n",
        [PATH],
        "valid",
        [],
        None,
    ),
    (
        "no-metadata",
        lambda t: t.ship(),
        [GET, "ox.has_bundled_chunks()", ENSURE, "mgr()._load_metadata()"],
        "Error: Metadata file not found: {meta}\nError: Metadata file not found: {meta}\n",
        [None, False, False, None],
        "absent",
        [],
        None,
    ),
    (
        "metadata-top-level-array",
        lambda t: (t.write_meta(raw="[1, 2]"), t.ship()),
        [GET],
        "Warning: Failed to load metadata: {ANY}\nError: Metadata file not found: {meta}\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "metadata-not-json",
        lambda t: (t.write_meta(raw="{not json"), t.ship()),
        [GET],
        "Warning: Failed to load metadata: {ANY}\nError: Metadata file not found: {meta}\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "metadata-null",
        lambda t: (t.write_meta(raw="null"), t.ship()),
        [GET],
        "Error: Metadata file not found: {meta}\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "original-size-as-text",
        lambda t: (t.write_meta(dict(t.meta, original_size=str(len(t.whole)))), t.ship()),
        [GET],
        "Warning: File size mismatch. Expected {size}, got {size}\nError: Reassembled file verification failed\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "upper-case-chunk-md5",
        lambda t: (t.write_meta(_upper_chunk_md5(t.meta)), t.ship()),
        [GET, "mgr().is_model_ready()"],
        "Error: Chunk integrity check failed for layersegmodel.001\n",
        [None, False],
        "absent",
        [],
        None,
    ),
    (
        "empty-chunk-list",
        lambda t: t.write_meta(dict(t.meta, chunks=[], original_size=0, original_md5=hashlib.md5(b"").hexdigest())),
        [GET],
        "",
        [PATH],
        "other",
        [],
        None,
    ),
    (
        "corrupt-shipped-chunk-no-download",
        lambda t: (t.write_meta(), t.ship(), (t.pkg_chunks / "layersegmodel.002").write_bytes(b"bad")),
        [GET, GET],
        "Error: Chunk integrity check failed for layersegmodel.002\n" * 2,
        [None, None],
        "absent",
        [],
        None,
    ),
    (
        "corrupt-cache-chunk-discarded-and-downloaded",
        lambda t: (t.write_meta(), [t.cache_chunk(n) for n in t.chunks], t.cache_chunk("layersegmodel.001", b"x" * 10)),
        [GET],
        "Error: Chunk integrity check failed for layersegmodel.001\n{dl0}{dl1}{dl2}",
        [PATH],
        "valid",
        ["000", "001", "002"],
        ["000", "001", "002"],
    ),
    (
        "corrupt-cache-chunk-local-only",
        lambda t: (t.write_meta(), [t.cache_chunk(n) for n in t.chunks], t.cache_chunk("layersegmodel.001", b"x" * 10)),
        [ENSURE],
        "Error: Chunk integrity check failed for layersegmodel.001\n",
        [False],
        "absent",
        [],
        "same",
    ),
    (
        "nothing-local-download-not-allowed",
        lambda t: (t.write_meta(), t.ship(["layersegmodel.000"])),
        [ENSURE, "mgr().get_model_file_path(allow_download=False)"],
        "",
        [False, None],
        "absent",
        [],
        None,
    ),
    (
        "wrong-whole-md5-downloaded-twice",
        lambda t: t.write_meta(_bad_md5(t.meta)),
        [GET],
        (
            "{dl0}{dl1}{dl2}Warning: MD5 mismatch. Expected " + "0" * 32 + ", got {md5}\n"
            "Error: Reassembled file verification failed\n"
        )
        * 2,
        [None],
        "absent",
        ["000", "001", "002"] * 2,
        ["000", "001", "002"],
    ),
    (
        "wrong-whole-md5-shipped-fails-once",
        lambda t: (t.write_meta(_bad_md5(t.meta)), t.ship()),
        [GET],
        "Warning: MD5 mismatch. Expected " + "0" * 32 + ", got {md5}\nError: Reassembled file verification failed\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "force-rebuilds-valid-model",
        lambda t: (t.write_meta(), t.ship(), t.put_model(t.whole)),
        ["mgr().reassemble_model_file(force=True)"],
        "",
        [True],
        "valid",
        [],
        None,
    ),
    (
        "force-keeps-valid-model-when-chunks-are-bad",
        lambda t: (
            t.write_meta(),
            t.ship(),
            (t.pkg_chunks / "layersegmodel.000").write_bytes(b"bad"),
            t.put_model(t.whole),
        ),
        ["mgr().reassemble_model_file(force=True)"],
        "Error: Chunk integrity check failed for layersegmodel.000\n",
        [False],
        "valid",
        [],
        None,
    ),
    (
        "model-path-is-a-folder",
        lambda t: (t.write_meta(), t.ship(), t.model.mkdir(parents=True), (t.model / "keep").write_bytes(b"kept")),
        [
            GET,
            ENSURE,
            "mgr().reassemble_model_file(force=True)",
            "mgr()._verify_reassembled_file(mgr()._load_metadata())",
        ],
        "Error: The model file path is a folder, so no model file can be kept there: {model}\n" * 4,
        [None, False, False, False],
        "folder",
        [],
        None,
    ),
    (
        "empty-base-address",
        lambda t: t.write_meta(),
        [GET],
        "Model chunks are not bundled and no download URL is configured.\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "chunk-name-of-another-model",
        lambda t: t.write_meta(_names(t.meta, ["layersegmodel.000", "other.001", "layersegmodel.002"])),
        [GET],
        "Error: metadata lists chunks that do not belong to model 'layersegmodel': ['other.001']\n",
        [None],
        "absent",
        [],
        None,
    ),
    (
        "downloaded-chunk-md5-mismatch",
        lambda t: (t.write_meta(), t.server.modes.__setitem__("/models/layersegmodel.001", "corrupt")),
        [GET],
        "{dl0}{dl1}Error: MD5 mismatch for layersegmodel.001\n",
        [None],
        "absent",
        ["000", "001"],
        ["000"],
    ),
]
for _mode in ["404", "short", "drop", "stall", "bad-length", "redirect:ftp://127.0.0.1/x"]:
    SCENARIOS.append(
        (
            f"chunk-transfer-{_mode.split(':')[0]}",
            (lambda m: lambda t: (t.write_meta(), t.server.modes.__setitem__("/models/layersegmodel.001", m)))(_mode),
            [GET],
            "{dl0}Downloading layersegmodel.001: {url}/layersegmodel.001\nFailed to download model chunks: {ANY}\n",
            [None],
            "absent",
            ["000", "001"],
            ["000"],
        )
    )
for _sid, _raw in [
    ("metadata-with-byte-order-mark", lambda t: "\ufeff" + json.dumps(t.meta)),
    (
        "metadata-nested-too-deep",
        lambda t: json.dumps(t.meta)[:-1] + ', "deep": ' + "[" * 100_000 + "]" * 100_000 + "}",
    ),
]:
    SCENARIOS.append(
        (
            _sid,
            (lambda raw: lambda t: (t.write_meta(raw=raw(t)), t.ship()))(_raw),
            [GET, "mgr()._load_metadata()"],
            "Warning: Failed to load metadata: {ANY}\nError: Metadata file not found: {meta}\n"
            "Warning: Failed to load metadata: {ANY}\n",
            [None, None],
            "absent",
            [],
            None,
        )
    )
for _sid, _chunks in [
    ("chunk-list-not-a-list", lambda t: "layersegmodel.000"),
    ("chunk-entry-not-an-object", lambda t: [42]),
    ("chunk-entry-without-filename", lambda t: [{"md5": c["md5"]} for c in t.meta["chunks"]]),
]:
    SCENARIOS.append(
        (
            _sid,
            (lambda chunks: lambda t: (t.write_meta(dict(t.meta, chunks=chunks(t))), t.ship()))(_chunks),
            [GET],
            "Error: Invalid model metadata: {ANY}\n",
            [None],
            "absent",
            [],
            None,
        )
    )
for _mode in ["oversize", "oversize-no-length"]:
    SCENARIOS.append(
        (
            f"chunk-larger-than-listed-{_mode}",
            (lambda m: lambda t: (t.write_meta(), t.server.modes.__setitem__("/models/layersegmodel.001", m)))(_mode),
            [GET],
            "{dl0}Downloading layersegmodel.001: {url}/layersegmodel.001\nFailed to download model chunks: {ANY}\n",
            [None],
            "absent",
            ["000", "001"],
            ["000"],
        )
    )
ENV_BY_ID = {"empty-base-address": {"KORVEX_EXT_MODEL_URL": "   "}}


@pytest.mark.parametrize(
    "sid, setup, calls, output, results, model, requested, cached", SCENARIOS, ids=[s[0] for s in SCENARIOS]
)
def test_model_file_scenarios(tree, sid, setup, calls, output, results, model, requested, cached):
    setup(tree)
    before = sorted(p.name for p in tree.cache_chunks.iterdir()) if tree.cache_chunks.exists() else None
    out, got = tree.run(calls, env=ENV_BY_ID.get(sid), timeout_s=1)

    match_output(output, out, tree)
    assert got == [str(tree.model) if r == PATH else r for r in results]
    assert tree.model_state() == model
    assert tree.chunk_requests() == [f"layersegmodel.{n}" for n in requested]
    after = sorted(p.name for p in tree.cache_chunks.iterdir()) if tree.cache_chunks.exists() else None
    if cached == "same":
        assert after == before
    else:
        assert after == (None if cached is None else [f"layersegmodel.{n}" for n in cached])
    if cached not in (None, "same"):
        for n in after:
            assert (tree.cache_chunks / n).read_bytes() == tree.chunks[n]
    assert tree.stray_files() == []


def test_progress_line_without_line_end_is_continued_by_the_failure_line(tree):
    big = os.urandom(MiB)
    meta = dict(
        tree.meta,
        original_size=len(big),
        chunks=[{"filename": "layersegmodel.big", "md5": hashlib.md5(big).hexdigest()}],
    )
    tree.write_meta(meta)
    tree.server.files["/models/layersegmodel.big"] = big
    tree.server.modes["/models/layersegmodel.big"] = "stall"
    out, got = tree.run([GET], timeout_s=1)
    match_output(
        "Downloading layersegmodel.big: {url}/layersegmodel.big\n"
        "\r  layersegmodel.big:     0.2 /     1.0 MB ( 25%)\r  layersegmodel.big:     0.5 /     1.0 MB ( 50%)"
        "Failed to download model chunks: {ANY}\n",
        out,
        tree,
    )
    assert got == [None]
    assert tree.stray_files() == []


@pytest.mark.parametrize(
    "names, line",
    [
        (
            ["layersegmodel.000", "layersegmodel.x/../../../../outside"],
            "Error: metadata lists chunk names that are not plain file names: "
            "['layersegmodel.x/../../../../outside']\n",
        ),
        (
            ["layersegmodel..", "layersegmodel.001"],
            "Error: metadata lists chunk names that are not plain file names: ['layersegmodel..']\n",
        ),
        (
            ["../layersegmodel.000", "/tmp/layersegmodel.001"],
            "Error: metadata lists chunks that do not belong to model 'layersegmodel': "
            "['../layersegmodel.000', '/tmp/layersegmodel.001']\n",
        ),
        (
            ["layersegmodel.000", "layersegmodel.000.part"],
            "Error: metadata lists chunk names that are not plain file names: ['layersegmodel.000.part']\n",
        ),
    ],
    ids=["traversal", "dot-dot", "foreign", "partial-name"],
)
@pytest.mark.parametrize("call", [GET, ENSURE, "ox.has_bundled_chunks()", "mgr()._download_chunks()"])
def test_unsafe_chunk_names_are_refused_before_any_file_access(tree, names, line, call):
    tree.write_meta(dict(tree.meta, chunks=[{"filename": n, "md5": "0" * 32} for n in names]))
    # A file that the traversal name would reach, and a complete-looking package folder.
    (tree.root / "outside").write_bytes(b"secret")
    for n in names:
        if "/" not in n:
            (tree.pkg_chunks / n).write_bytes(b"x")
    listing_before = sorted(str(p) for p in tree.root.rglob("*") if "result" not in p.name)

    out, got = tree.run([call])

    assert out == line
    assert got == [None if call == GET else False]
    assert tree.server.requests == []
    assert sorted(str(p) for p in tree.root.rglob("*") if "result" not in p.name) == listing_before


@pytest.mark.parametrize(
    "manifest, expected",
    [
        (None, "default"),
        (b'{"model_download_url": " https://mirror.example/m/ "}', "https://mirror.example/m/"),
        (b'{"model_download_url": "   "}', ""),
        (b'{"model_download_url": ""}', "default"),
        (b'{"model_download_url": null}', "default"),
        (b'{"model_download_url": 0}', "default"),
        (b'{"model_download_url": 5}', "5"),
        (b'{"other": 1}', "default"),
        (b'{"model_download_url": "https://x"', "default"),
        (b'{"model_download_url": "https://\xff"}', "default"),
        (b"\xef\xbb\xbf{}", "default"),
        ("directory", "default"),
        (b'["not", "an", "object"]', {"error": "TypeError"}),
    ],
    ids=[
        "missing",
        "value",
        "blank",
        "empty",
        "null",
        "zero",
        "number",
        "no-key",
        "bad-json",
        "not-utf8",
        "bom",
        "directory",
        "array",
    ],
)
@pytest.mark.parametrize("url_env", [None, ""], ids=["unset", "empty-env"])
def test_base_address_from_manifest(tree, manifest, expected, url_env):
    if manifest == "directory":
        (tree.pkg / "extension.json").mkdir()
    elif manifest is not None:
        (tree.pkg / "extension.json").write_bytes(manifest)
    out, got = tree.run(
        ["ox._resolve_model_download_url()", "ox.DEFAULT_MODEL_DOWNLOAD_URL"], env={"KORVEX_EXT_MODEL_URL": url_env}
    )
    value, default = got
    if isinstance(expected, dict):
        assert value["error"] == expected["error"]
    else:
        assert value == (default if expected == "default" else expected)
    assert out == ""


def test_base_address_trailing_slashes_give_one_separator(tree):
    tree.write_meta()
    out, got = tree.run([GET], env={"KORVEX_EXT_MODEL_URL": tree.server.url + "/models///"})
    assert got == [str(tree.model)]
    assert tree.server.requests == [f"/models/{n}" for n in tree.chunks]


def test_single_instance_keeps_its_first_paths(tree):
    out, got = tree.run(
        [
            "mgr() is mgr() and mgr._instance is mgr()",
            "str(mgr().cache_dir)",
            "os.environ.__setitem__('KORVEX_EXT_MODEL_CACHE_DIR', '/elsewhere')",
            "[str(mgr().cache_dir), str(mgr().chunks_dir), str(mgr().model_file), mgr()._initialized]",
            "[str(mgr().package_model_dir), str(mgr().model_dir), str(mgr().package_chunks_dir), str(mgr().metadata_file)]",
        ]
    )
    assert out == ""
    assert got[0] is True
    assert got[1] == str(tree.cache)
    assert got[3] == [str(tree.cache), str(tree.cache_chunks), str(tree.model), True]
    model_dir = str(tree.pkg.resolve() / "model")
    assert got[4] == [model_dir, model_dir, model_dir + "/chunks", model_dir + "/chunks/layersegmodel.meta.json"]


def test_concurrent_callers_get_one_verified_file(tree):
    tree.write_meta()
    calls = [
        "exec:res = []\n"
        "ths = [threading.Thread(target=lambda: res.append(str(ox.get_model_file_path()))) for _ in range(8)]\n"
        "[t.start() for t in ths]\n[t.join() for t in ths]",
        "res",
        "mgr._lock.locked()",
    ]
    out, got = tree.run(calls)
    _, paths, locked = got
    assert paths == [str(tree.model)] * 8
    assert locked is False
    assert tree.model_state() == "valid"
    assert tree.chunk_requests() == list(tree.chunks)
    match_output("{dl0}{dl1}{dl2}", out, tree)
    assert tree.stray_files() == []


def test_error_creating_the_cache_propagates_and_frees_the_lock(tree):
    tree.write_meta()
    tree.ship()
    tree.cache_root.write_text("a file where the cache folder should be")
    out, got = tree.run([GET, "mgr._lock.locked()", "mgr._lock.acquire(False)"])
    assert got[0]["error"] in ("FileExistsError", "NotADirectoryError", "OSError")
    assert got[1:] == [False, True]
    assert out == ""


def test_lock_is_exclusive_and_releasable():
    lock = ox.ModelFileManager._lock
    assert lock.acquire(blocking=False)
    try:
        assert lock.locked()
        assert not lock.acquire(timeout=0.05)
    finally:
        lock.release()
    assert not lock.locked()
    with pytest.raises(RuntimeError):
        lock.release()


@pytest.mark.parametrize("timeout", [float("nan"), -2, -0.5])
def test_lock_refuses_the_timeouts_that_a_python_lock_refuses(timeout):
    with pytest.raises(ValueError):
        ox.ModelFileManager._lock.acquire(timeout=timeout)
    assert not ox.ModelFileManager._lock.locked()


@pytest.mark.parametrize("timeout", [float("inf"), 1e300, 2.0**70])
def test_lock_waits_without_limit_for_endless_timeouts(timeout):
    lock = ox.ModelFileManager._lock
    assert lock.acquire(blocking=False)
    releaser = threading.Timer(0.3, lock.release)
    releaser.start()
    try:
        assert lock.acquire(timeout=timeout) is True
    finally:
        releaser.join()
        lock.release()


def test_self_containing_metadata_record_is_refused(tree):
    tree.write_meta()
    out, got = tree.run(["exec:d = {'chunks': []}\nd['loop'] = [d]", "mgr()._verify_reassembled_file(d)"])
    assert got[1]["error"] == "ValueError" and "nest" in got[1]["text"]


def test_two_processes_sharing_a_cache_both_end_with_the_verified_file(tree):
    tree.write_meta()
    tree.server.slow = True
    # Links planted at the names a fixed partial file would have are never followed.
    outside = tree.root / "outside"
    outside.write_bytes(b"keep")
    tree.cache_chunks.mkdir(parents=True)
    planted = [tree.cache_chunks / f"{n}.part" for n in tree.chunks]
    for link in planted:
        link.symlink_to(outside)

    runs = [tree.finish(p) for p in [tree.start([GET], tag=i) for i in range(2)]]

    assert [got for _, got in runs] == [[str(tree.model)]] * 2
    assert tree.model_state() == "valid"
    for n, data in tree.chunks.items():
        assert (tree.cache_chunks / n).read_bytes() == data
    assert outside.read_bytes() == b"keep"
    assert tree.stray_files() == sorted(str(p.relative_to(tree.root)) for p in planted)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    folder = tmp_path_factory.mktemp("tls")
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return folder / "cert.pem", folder / "key.pem"


@pytest.fixture
def tls_server(certificate):
    s = ChunkServer(tls=certificate)
    yield s
    s.close()


def test_https_server_with_an_untrusted_certificate_is_refused(monkeypatch, tls_server, tmp_path):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    tls_server.files["/c"] = b"x" * 1000
    with pytest.raises(OSError):
        ox._download_file(tls_server.url + "/c", tmp_path / "f", timeout=5)
    assert os.listdir(tmp_path) == []


def test_trusted_https_is_fetched_and_never_redirected_to_http(monkeypatch, certificate, tls_server, server, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificate[0]))
    tls_server.files["/c"] = b"x" * 1000
    ox._download_file(tls_server.url + "/c", tmp_path / "f", timeout=5)
    assert (tmp_path / "f").read_bytes() == b"x" * 1000

    server.files["/plain"] = b"plain"
    tls_server.modes["/moved"] = "redirect:" + server.url + "/plain"
    with pytest.raises(OSError):
        ox._download_file(tls_server.url + "/moved", tmp_path / "g", timeout=5)
    assert sorted(os.listdir(tmp_path)) == ["f"]
    assert server.requests == []


def test_download_keeps_the_address_it_was_called_with(tree):
    """Settings are read when the call starts: an address changed while the chunks are
    fetched (twice here, the whole file failing its check) is not picked up halfway."""
    tree.write_meta(_bad_md5(tree.meta))
    tree.server.slow = True
    calls = [
        "exec:import time\n"
        "res = []\n"
        "t = threading.Thread(target=lambda: res.append(ox.get_model_file_path()))\n"
        "t.start()\n"
        "cache = Path(os.environ['KORVEX_EXT_MODEL_CACHE_DIR'])\n"
        "while t.is_alive() and not list(cache.rglob('*.part')):\n"
        "    time.sleep(0.005)\n"
        "os.environ['KORVEX_EXT_MODEL_URL'] = os.environ['KORVEX_EXT_MODEL_URL'].replace('/models/', '/moved/')\n"
        "t.join()",
        "res",
    ]
    out, got = tree.run(calls)
    assert got[1] == [None]
    assert tree.server.requests == [f"/models/{n}" for n in tree.chunks] * 2
