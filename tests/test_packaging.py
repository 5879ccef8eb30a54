"""The installed package: compiled deliverables only, each exporting its init function alone."""

import importlib.util
import shutil
import subprocess
from pathlib import Path

import pytest

PKG = "korvex_ext_retinal_layer_segmentation"

# Every module the toolbox ships as a compiled extension module, by package-relative name.
DELIVERABLES = [
    "Gallivor",
    "Dornavel",
    "Calvorin",
    "Veltrane.Sorvellin",
    "Veltrane.Pemberlux",
    "Veltrane.Veltrane",
    "utils.oxmerrow",
    "utils.brakkon",
    "DialogCustomLoader.tessivar",
    "DialogCustomLoader.quennic",
    "utils.prentil",
    "utils.nimbrettle",
    "ResolutionHelper.Hessadyne",
    "ResolutionHelper.Tenvorre",
    "Ambrevold.Fulgrath",
    "Ambrevold.Ambrevold",
    "Marlowick.Marlowick",
    "Marlowick.Castorel",
]
# Compiled modules the toolbox needs that are not deliverables of their own.
SUPPORT = ["utils.utils", "utils.njit_helper"]


def _package_dir() -> Path:
    spec = importlib.util.find_spec(PKG)
    assert spec is not None and spec.submodule_search_locations, "package is not installed"
    return Path(list(spec.submodule_search_locations)[0])


def _module_file(name: str):
    base = _package_dir().joinpath(*name.split("."))
    sos = sorted(base.parent.glob(base.name + ".*.so")) if base.parent.is_dir() else []
    py = base.with_suffix(".py")
    return (sos[0] if sos else None), py


def _built(names):
    return [n for n in names if _module_file(n)[0] is not None]


@pytest.mark.parametrize("name", DELIVERABLES + SUPPORT)
def test_module_ships_compiled_without_source(name):
    so, py = _module_file(name)
    assert so is not None, f"{name} was not built"
    assert not py.exists(), f"{py} ships as source beside its compiled module"


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils nm is not installed")
def test_compiled_modules_export_only_their_init_function():
    pkg = _package_dir()
    offenders = {}
    for so in sorted(pkg.rglob("*.so")):
        mod = so.name.split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", str(so)], check=True, capture_output=True, text=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        names -= {"_init", "_fini", "__bss_start", "_edata", "_end"}
        if names != {f"PyInit_{mod}"}:
            offenders[so.name] = sorted(names)[:5]
    assert not offenders, offenders
    assert _built(DELIVERABLES) == DELIVERABLES, "some deliverables were not built"


def test_package_data_is_installed():
    pkg = _package_dir()
    for rel in ("settings.ini", "extension.json"):
        assert (pkg / rel).is_file(), rel
