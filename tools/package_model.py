"""Encipher trained ONNX networks and lay them out as the package ships them.

Developer-side tool (needs the ``cryptography`` package). Writes

    src/korvex_ext_retinal_layer_segmentation/model/chunks/layersegmodel.meta.json
    src/korvex_ext_retinal_layer_segmentation/model/chunks/layersegmodel.enc.000, .001, ...
    src/korvex_ext_retinal_layer_segmentation/model/layersegmodel_sparse.enc

The enciphered layout is the one the engine's model cipher reads
(cpp/include/octseg/model_cipher.hpp): a 52-byte header (magic "OCTSEGMC",
version 1, header size, PBKDF2 iteration count, payload size, 16-byte salt,
12-byte nonce; integers little-endian), the AES-256-GCM ciphertext of the model
with the header as additional authenticated data, and the 16-byte tag. The key
is PBKDF2-HMAC-SHA256(model key, salt, iterations). Salt and nonce are fresh
random bytes for every file.

The model key is, in this order: --key, the environment variable
KORVEX_EXT_MODEL_KEY, "model_key" of the package's extension.json.

    python tools/package_model.py build/model/layerseg.onnx build/model/layerseg_sparse.onnx
    python tools/package_model.py --extract build/model_old      # the shipped networks, deciphered
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import struct
import sys

MAGIC = b"OCTSEGMC"
VERSION = 1
HEADER_SIZE = 52
SALT_SIZE = 16
NONCE_SIZE = 12
TAG_SIZE = 16
DEFAULT_ITERATIONS = 100000
_HEADER = struct.Struct("<8sHHIQ16s12s")
assert _HEADER.size == HEADER_SIZE

MODEL_NAME = "layersegmodel"
CHUNK_SIZE = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "src", "korvex_ext_retinal_layer_segmentation")


def _derive(key: str, salt: bytes, iterations: int) -> bytes:
    if not key:
        raise ValueError("the model key is empty")
    return hashlib.pbkdf2_hmac("sha256", key.encode("utf-8"), salt, iterations, 32)


def encipher(
    plain: bytes, key: str, iterations: int = DEFAULT_ITERATIONS, salt: bytes | None = None, nonce: bytes | None = None
) -> bytes:
    """The enciphered model file of ``plain``."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    salt = os.urandom(SALT_SIZE) if salt is None else salt
    nonce = os.urandom(NONCE_SIZE) if nonce is None else nonce
    if len(salt) != SALT_SIZE or len(nonce) != NONCE_SIZE:
        raise ValueError("salt must be 16 bytes and nonce 12 bytes")
    header = _HEADER.pack(MAGIC, VERSION, HEADER_SIZE, iterations, len(plain), salt, nonce)
    return header + AESGCM(_derive(key, salt, iterations)).encrypt(nonce, bytes(plain), header)


def decipher(data: bytes, key: str) -> bytes:
    """The model of an enciphered model file (reference reader for the packaging checks)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    if len(data) < HEADER_SIZE + TAG_SIZE or data[:8] != MAGIC:
        raise ValueError("not an enciphered model file")
    magic, version, hsize, iterations, size, salt, nonce = _HEADER.unpack_from(data)
    if version != VERSION or hsize != HEADER_SIZE or len(data) != HEADER_SIZE + size + TAG_SIZE:
        raise ValueError("malformed enciphered model file")
    return AESGCM(_derive(key, salt, iterations)).decrypt(nonce, data[HEADER_SIZE:], data[:HEADER_SIZE])


def configured_key(explicit: str | None = None) -> str:
    key = explicit or os.environ.get("KORVEX_EXT_MODEL_KEY")
    if not key:
        with open(os.path.join(PACKAGE, "extension.json"), encoding="utf-8") as f:
            key = json.load(f).get("model_key")
    if not isinstance(key, str) or not re.fullmatch(r"[0-9]{4}", key):
        raise ValueError("the model key must be 4 decimal digits")
    return key


def md5_hex(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def write_chunks(enciphered: bytes, chunks_dir: str, chunk_size: int = CHUNK_SIZE, name: str = MODEL_NAME) -> dict:
    """Split the enciphered model into chunk files and write their metadata; returns it."""
    if chunk_size <= 0:
        raise ValueError("chunk_size must be positive")
    os.makedirs(chunks_dir, exist_ok=True)
    stale = re.compile(re.escape(name) + r"\.enc\.\d+$")
    for old in os.listdir(chunks_dir):
        if stale.match(old):
            os.remove(os.path.join(chunks_dir, old))
    chunks = []
    for i, start in enumerate(range(0, len(enciphered), chunk_size)):
        part = enciphered[start : start + chunk_size]
        filename = f"{name}.enc.{i:03d}"
        with open(os.path.join(chunks_dir, filename), "wb") as f:
            f.write(part)
        chunks.append({"filename": filename, "md5": md5_hex(part), "size": len(part)})
    meta = {
        "model_name": name,
        "original_filename": f"{name}.enc",
        "original_size": len(enciphered),
        "original_md5": md5_hex(enciphered),
        "chunk_size": chunk_size,
        "chunks": chunks,
    }
    with open(os.path.join(chunks_dir, f"{name}.meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")
    return meta


def package(
    model_onnx: str,
    sparse_onnx: str | None,
    key: str,
    model_dir: str,
    chunk_size: int = CHUNK_SIZE,
    iterations: int = DEFAULT_ITERATIONS,
) -> dict:
    with open(model_onnx, "rb") as f:
        plain = f.read()
    enc = encipher(plain, key, iterations)
    if decipher(enc, key) != plain:
        raise RuntimeError("enciphered model does not decipher back")
    meta = write_chunks(enc, os.path.join(model_dir, "chunks"), chunk_size)
    if sparse_onnx:
        with open(sparse_onnx, "rb") as f:
            sparse = f.read()
        with open(os.path.join(model_dir, f"{MODEL_NAME}_sparse.enc"), "wb") as f:
            f.write(encipher(sparse, key, iterations))
    return meta


def extract(model_dir: str, key: str, out_dir: str) -> list:
    """Writes the shipped networks of model_dir, deciphered, as out_dir/layerseg.onnx and
    out_dir/layerseg_sparse.onnx (e.g. as the starting point of a fine-tuning run)."""
    chunks_dir = os.path.join(model_dir, "chunks")
    with open(os.path.join(chunks_dir, f"{MODEL_NAME}.meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    parts = []
    for c in meta["chunks"]:
        with open(os.path.join(chunks_dir, c["filename"]), "rb") as f:
            parts.append(f.read())
    with open(os.path.join(model_dir, f"{MODEL_NAME}_sparse.enc"), "rb") as f:
        sparse = f.read()
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for name, data in (("layerseg.onnx", b"".join(parts)), ("layerseg_sparse.onnx", sparse)):
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(decipher(data, key))
        written.append(path)
    return written


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model", nargs="?", help="ONNX network with 3 input channels")
    ap.add_argument("sparse", nargs="?", help="ONNX network with 1 input channel (sparse model)")
    ap.add_argument("--key", help="model key (default: KORVEX_EXT_MODEL_KEY, then extension.json)")
    ap.add_argument("--model-dir", default=os.path.join(PACKAGE, "model"))
    ap.add_argument("--chunk-size", type=int, default=CHUNK_SIZE)
    ap.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS)
    ap.add_argument(
        "--extract", metavar="DIR", help="instead of packaging, write the networks of --model-dir deciphered into DIR"
    )
    a = ap.parse_args(argv)
    if a.extract:
        for path in extract(a.model_dir, configured_key(a.key), a.extract):
            print(path)
        return 0
    if not a.model:
        ap.error("the 3-channel ONNX network is required")
    meta = package(a.model, a.sparse, configured_key(a.key), a.model_dir, a.chunk_size, a.iterations)
    print(f"{len(meta['chunks'])} chunks, {meta['original_size']} bytes, md5 {meta['original_md5']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
