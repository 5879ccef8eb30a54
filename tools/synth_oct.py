"""Domain-randomised retinal OCT B-scans with layer labels, for training the segmentation network.

Developer-side tool. Every sample is drawn from a wide family of scenes instead of
one phantom look, so that the network has to rely on the layer order and the
edges rather than on fixed thicknesses or grey values:

Geometry (in micrometres, then mapped to rows with a random axial pixel size, in
three scenes of four one of the common devices, 1.9-4 um per row, so that a healthy
retina is 60-160 rows thick, else 1.8-7.5 um, and a lateral pixel size of 6-30 um per
A-scan, 200 to 1024 A-scans over 6 mm): layer thicknesses drawn around the
normal macular values (nerve fibre layer ~6-32 um, in a quarter of the macular
scans thickening towards the optic disc; ganglion cell and inner plexiform layers
~35-50 um each, inner nuclear ~35 um, outer plexiform ~25 um, outer nuclear
60-110 um, photoreceptor bands ~10-30 um, RPE 12-30 um, choroid 50-500 um), a foveal pit of random width,
depth and shape (flat-bottomed to V-shaped) in which the inner layers fade and the
outer nuclear layer thickens, curvature (myopic staphyloma-like bowls), tilt up
to about 15 degrees, slow undulations, and the retina anywhere in the band, also
touching or cut by the top or bottom edge.

Scene kinds (``KINDS``): macular scans; macular scans whose edge reaches the optic
disc (the layers thin and end at Bruch's membrane opening, the surface follows the
rim and the cup wall down to a cup floor of random depth, large vessels leave the
disc; in nearly half of them the scan crosses the whole disc, the retina and the
choroid going on beside it on both sides, the fibres thickening towards both margins); peripapillary circular scans (nerve fibre layer 35-220 um along the usual
double-hump profile, thick above and below, sometimes thinned in one arcade, thinner
ganglion cell and nuclear layers, the large arcade vessels inside the nerve fibre
layer with deep shadows). Inside the disc opening the tissue under the surface keeps
the nerve fibre layer label down to the plane of Bruch's membrane, continued across
the opening, where every deeper boundary collapses onto one surface (the curve
road's rule for layers that end: a missing surface takes the one below it); under a
cup deeper than that plane they rest on the floor tissue; below is background.

Pathology: intraretinal cysts (small and confluent, with retinal thickening as in
diabetic macular edema), subretinal fluid (neurosensory detachment), drusen and
serous or drusenoid pigment epithelial detachments, geographic atrophy (loss of
photoreceptors and RPE with choroidal hypertransmission), epiretinal membranes,
hard exudates with their shadows, a detached posterior hyaloid, hyper-reflective
foci and bright cyst walls (image only: they are not boundaries).

Image formation: a log-reflectivity per layer drawn per image (the usual order --
bright NFL/IPL/OPL/EZ/RPE, dark INL/ONL/vitreous -- kept only loosely, though in
nine images of ten the nerve fibre layer stays brighter than the ganglion cell
layer below it, as its edge is what places that boundary), texture inside layers, choroidal vessels, a thin ELM line, linear intensity blurred by the
point spread function of the optics (axial 3.5-8 um, lateral 8-22 um, so a finer sampling
spreads edges and speckle grain over more rows) times its speckle, averaged over 1 frame
(single-frame speckle) to about 100 frames, or in a third of the images a pixel-grain
speckle (exponential, gamma of random order, log-normal, or spatially correlated),
attenuation with depth in tissue, depth roll-off of the system, lateral
vignetting, vessel shadows of random width and depth, a bias field, an additive
noise floor, then log (dB window) or power-law compression, blur, saturation,
quantisation, low-signal frames, and padded areas of constant grey as registered
and exported B-scans show them. The choroid-sclera interface is dark, faint, absent
(both fade into the noise floor) or a sclera brighter than the large choroidal
vessels; the CHOROID label follows the smooth geometry through all of them. The
vitreous holds bright specks and floaters (label 0).

Labels follow ``tools/phantom.py``: 0 background (vitreous and below the choroid),
1 intraretinal fluid, 2 subretinal / sub-RPE fluid, 3 ILM..NFLGCL, 4 NFLGCL..IPLINL,
5 IPLINL..INLOPL, 6 INLOPL..OPLONL, 7 OPLONL..EZ, 8 EZ..EZIZ, 9 EZIZ..RPEBM,
10 RPEBM..CHOROID; a row r lies below a boundary b when r >= b. Layers hidden
under shadows or padded areas keep their labels (the layers go on underneath).

A sample imitates what the inference road feeds the network: a band of rows
around the retina, mat2gray-scaled, with C channels that are neighbour-averaged
frames d-1, d, d+1 (3-channel network) or frame d (sparse network). Neighbouring
frames are rendered from the same scene a small step apart, with their own
speckle, or identical (a single B-scan, or frames interpolated in sparse mode);
sometimes they are blended with frames taken farther away, as the resampling of a
sparse volume blends B-scans of different places.

    from synth_oct import sample
    x, y = sample(np.random.default_rng(1), height=448, width=160, channels=3)
"""

from __future__ import annotations

import math

import numpy as np
from scipy import ndimage

import phantom

KEYS = phantom.LAYER_BOUNDARY_KEYS  # PVD, ILM, ..., CHOROID (14)
_LABEL_TABLE = np.zeros(len(KEYS) + 1, dtype=np.uint8)
for _i, _k in enumerate(KEYS):
    _LABEL_TABLE[_i + 1] = phantom._LABEL_FROM.get(_k, 0)

# Layer thickness ranges in micrometres: (upper boundary, lower boundary) -> (low, high).
_THICK_UM = {
    ("ILM", "NFLGCL"): (6.0, 32.0),  # macular: thin, thickening only towards the disc
    ("NFLGCL", "GCLIPL"): (25.0, 60.0),
    ("GCLIPL", "IPLINL"): (25.0, 50.0),
    ("IPLINL", "INLOPL"): (25.0, 50.0),
    ("INLOPL", "OPLONL"): (15.0, 40.0),
    ("OPLONL", "ELM"): (45.0, 110.0),
    ("ELM", "EZ"): (12.0, 32.0),
    ("EZ", "EZIZ"): (8.0, 24.0),
    ("EZIZ", "IZRPE"): (5.0, 20.0),
    ("IZRPE", "RPEBM"): (10.0, 30.0),
    ("RPEBM", "SATHAL"): (20.0, 160.0),  # half of the choroid each
    ("SATHAL", "CHOROID"): (20.0, 160.0),
}
# Peripapillary layers other than the nerve fibre layer are thinner than at the macula.
_CIRCLE_THICK_UM = {
    ("NFLGCL", "GCLIPL"): (10.0, 35.0),
    ("GCLIPL", "IPLINL"): (15.0, 35.0),
    ("IPLINL", "INLOPL"): (18.0, 38.0),
    ("INLOPL", "OPLONL"): (12.0, 30.0),
    ("OPLONL", "ELM"): (35.0, 90.0),
    ("RPEBM", "SATHAL"): (15.0, 90.0),
    ("SATHAL", "CHOROID"): (15.0, 90.0),
}
# Scene kinds: macular scans, macular scans reaching the optic disc, peripapillary circles.
KINDS = ("macula", "disc", "circle")
UM_ROW_COMMON = (1.9, 4.0)  # axial micrometres per row of the common devices
UM_COL = (6.0, 30.0)  # lateral micrometres per A-scan of macular and disc scans
_KIND_SHARE = (0.6, 0.2, 0.2)
_ORDER = list(KEYS[1:])  # ILM ... CHOROID: the boundaries below the vitreous, top down
_INNER = ("ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL")  # upper keys of the pit layers

# Typical log-reflectivity (dB, RPE = 0) of the region that starts at each key.
_REFL_DB = {
    "above": -32.0,
    "PVD": -31.0,
    "ILM": -6.0,
    "NFLGCL": -15.0,
    "GCLIPL": -9.0,
    "IPLINL": -18.0,
    "INLOPL": -10.0,
    "OPLONL": -22.0,
    "ELM": -17.0,
    "EZ": -3.0,
    "EZIZ": -10.0,
    "IZRPE": 0.0,
    "RPEBM": -9.0,
    "SATHAL": -12.0,
    "CHOROID": -24.0,
}


# ---------------------------------------------------------------------------
# Random fields


class _Field:
    """A smooth random function of (frame position y, column x): a few random cosines."""

    def __init__(self, rng, amp, scale_px, n=5, yscale=None):
        self.amp = amp
        k = rng.uniform(0.3, 1.0, size=n) / scale_px * 2 * math.pi
        th = rng.uniform(0, 2 * math.pi, size=n)
        self.kx = k * np.cos(th) * np.sign(rng.standard_normal(n))
        self.ky = k * np.sin(th) * (1.0 if yscale is None else yscale)
        self.ph = rng.uniform(0, 2 * math.pi, size=n)
        self.w = rng.standard_normal(n) / math.sqrt(n)

    def __call__(self, x, y=0.0):
        out = np.zeros_like(x, dtype=np.float64)
        for kx, ky, ph, w in zip(self.kx, self.ky, self.ph, self.w):
            out += w * np.cos(kx * x + ky * y + ph)
        return self.amp * out


def _smoothstep(t):
    t = np.clip(t, 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def _smooth2d(rng, shape, sigma):
    f = rng.standard_normal(shape).astype(np.float32)
    f = ndimage.gaussian_filter(f, sigma, mode="wrap")
    s = float(f.std()) or 1.0
    return f / s


# ---------------------------------------------------------------------------
# Scene: geometry and pathology, independent of the frame


class Scene:
    """Random retina geometry over columns x (pixels of the sample) and frame offset y (pixels)."""

    def __init__(self, rng, height, width, kind=None):
        self.rng = rng
        self.h, self.w = height, width
        r = rng
        self.kind = str(r.choice(KINDS, p=_KIND_SHARE)) if kind is None else kind
        if self.kind not in KINDS:
            raise ValueError(f"unknown scene kind {kind!r}; one of {', '.join(KINDS)}")
        # Axial sampling: mostly the common devices (1.9-4 um per row: 1024- to 496-row
        # images, a healthy retina 60-160 rows thick), some coarser. Lateral sampling of
        # 6-30 um per A-scan (1024 to 200 A-scans over 6 mm).
        if r.random() < 0.75:
            self.um_row = float(np.exp(r.uniform(np.log(UM_ROW_COMMON[0]), np.log(UM_ROW_COMMON[1]))))
        else:
            self.um_row = float(np.exp(r.uniform(np.log(1.8), np.log(7.5))))
        self.um_col = float(np.exp(r.uniform(np.log(UM_COL[0]), np.log(UM_COL[1]))))
        if self.kind == "circle":  # 256..1536 A-scans on a circle of 3.0-4.0 mm diameter
            self.um_col = float(np.exp(r.uniform(np.log(6.0), np.log(40.0))))
        # Retina thickness scale: keep most scenes inside the band.
        self.thick_gain = {}
        for pair, (lo, hi) in _THICK_UM.items():
            self.thick_gain[pair] = r.uniform(lo, hi)
        if r.random() < 0.2:  # thin choroid, or a very thick one
            for pair in (("RPEBM", "SATHAL"), ("SATHAL", "CHOROID")):
                self.thick_gain[pair] = r.uniform(10.0, 30.0) if r.random() < 0.6 else r.uniform(150, 250)
        self.circle = self._circle_params(r) if self.kind == "circle" else None
        self.disc = self._disc_params(r) if self.kind == "disc" else None
        # Thickness variation along the scan
        self.tvar = {pair: _Field(r, r.uniform(0.03, 0.2), r.uniform(80, 500)) for pair in _THICK_UM}
        # Global shape: position, tilt, curvature, undulation (in rows).
        self.xc = r.uniform(-0.3, 1.3) * width
        tilt_deg = r.normal(0, 5.0) if r.random() < 0.8 else r.uniform(-15, 15)
        self.tilt = math.tan(math.radians(float(np.clip(tilt_deg, -16, 16))))
        self.curv = r.uniform(-0.2, 1.0) * (r.uniform(0, 2.5e-3) if r.random() < 0.85 else r.uniform(2e-3, 7e-3))
        self.wave = _Field(r, r.uniform(0, 0.03) * height, r.uniform(100, 700))
        self.ytilt = r.normal(0, 0.05)
        # Fovea
        self.fovea = r.random() < 0.7 and self.kind != "circle"
        self.fx = r.uniform(-0.4, 1.4) * width
        self.f_sigma = r.uniform(250.0, 900.0) / self.um_col  # pit radius, columns
        self.f_depth = r.uniform(0.5, 1.0) if r.random() < 0.85 else r.uniform(0.0, 0.5)
        self.f_power = r.uniform(1.3, 4.0)
        self.f_onl = r.uniform(0.2, 0.9)
        # Optic-disc side: nerve fibre layer thickening towards one edge (a quarter of
        # the macular scans; the thick layer near the disc is the disc scenes' part)
        self.nfl_grow = r.uniform(0.0, 3.0) if r.random() < 0.25 else 0.0
        self.nfl_dir = 1.0 if r.random() < 0.5 else -1.0
        self.nfl_x = r.uniform(0.0, 1.0) * width
        self.nfl_w = r.uniform(20.0, 300.0)
        if self.kind == "circle":
            self.nfl_grow = 0.0
        elif self.disc is not None:  # the fibres gather towards the disc
            self.nfl_grow = r.uniform(0.5, 4.0)
            self.nfl_dir = self.disc["side"]
            self.nfl_x = self.disc["margin"] - self.disc["side"] * r.uniform(0.1, 0.6) * width
            if self.disc["crossing"]:  # from both sides: distance from the margin
                self.nfl_x = r.uniform(0.05, 0.4) * width
                self.nfl_w = r.uniform(10.0, 80.0)
        # Edema: thickening of INL/OPL/ONL in a patch
        self.edema = r.random() < (0.45 if self.kind != "circle" else 0.1)
        if self.edema:
            self.e_x = r.uniform(-0.1, 1.1) * width
            self.e_w = r.uniform(300.0, 2000.0) / self.um_col
            self.e_amp = r.uniform(0.2, 4.0)
        # Total height in rows, to place the retina in the band.
        inner = sum(self.thick_gain[(u, l)] for u, l in zip(_ORDER[:-3], _ORDER[1:-2]))
        if self.circle is not None:
            inner += self.circle["peak_um"] - self.thick_gain[("ILM", "NFLGCL")]
        chor = self.thick_gain[("RPEBM", "SATHAL")] + self.thick_gain[("SATHAL", "CHOROID")]
        span = (inner + chor) / self.um_row
        if span > 0.85 * height and r.random() < 0.8:  # shrink: most scenes fit the band
            self.um_row *= span / (0.85 * height)
            span = 0.85 * height
        mode = r.random()
        if mode < 0.75:
            self.top = r.uniform(0.04 * height, max(0.05 * height, height - span - 0.04 * height))
        elif mode < 0.88:
            self.top = r.uniform(-0.25 * span, 0.04 * height)  # near or above the top edge
        else:
            self.top = r.uniform(height - span, height - 0.4 * span)  # choroid cut at the bottom
        self.pathology(r)

    # ---- optic disc and peripapillary circle
    def _circle_params(self, r):
        """A circular scan around the disc: NFL thickness along the circle follows the
        double-hump profile (thick above and below, thin temporally and nasally)."""
        for pair, (lo, hi) in _CIRCLE_THICK_UM.items():
            self.thick_gain[pair] = r.uniform(lo, hi)
        radius = r.uniform(1500.0, 2000.0)  # um
        hump_s, hump_i = r.uniform(45.0, 120.0), r.uniform(45.0, 125.0)
        if r.random() < 0.25:  # glaucomatous loss of one arcade
            if r.random() < 0.5:
                hump_s *= r.uniform(0.0, 0.5)
            else:
                hump_i *= r.uniform(0.0, 0.5)
        c = dict(
            theta0=r.uniform(0, 2 * math.pi),
            dir=1.0 if r.random() < 0.5 else -1.0,  # right or left eye, scan direction
            per_col=self.um_col / radius,  # radians per column
            base=r.uniform(50.0, 80.0),
            sup=(math.radians(r.uniform(60.0, 95.0)), hump_s, math.radians(r.uniform(22.0, 45.0))),
            inf=(-math.radians(r.uniform(60.0, 95.0)), hump_i, math.radians(r.uniform(22.0, 45.0))),
            nasal=(math.pi, r.uniform(0.0, 35.0), math.radians(r.uniform(25.0, 60.0))),
        )
        c["peak_um"] = float(np.max(self._tsnit(c, np.linspace(0, 2 * math.pi, 181), angles=True)))
        # Large vessels of the arcades: pairs above and below, inside the nerve fibre layer.
        vessels = []
        for centre in (c["sup"][0], c["inf"][0]):
            for _ in range(int(r.integers(1, 4))):
                th = centre + math.radians(r.uniform(-30.0, 30.0))
                x = ((th - c["theta0"]) * c["dir"]) % (2 * math.pi) / c["per_col"]
                vessels.append(self._big_vessel(r, x))
        if r.random() < 0.5:
            vessels.append(self._big_vessel(r, r.uniform(0, self.w), small=True))
        self.big_vessels = vessels
        return c

    @staticmethod
    def _tsnit(c, x, angles=False):
        """NFL thickness (um) along the circle at columns x (or at angles, temporal = 0)."""
        th = x if angles else c["theta0"] + c["dir"] * x * c["per_col"]
        t = np.full_like(np.asarray(th, np.float64), c["base"])
        for centre, amp, width in (c["sup"], c["inf"], c["nasal"]):
            d = np.angle(np.exp(1j * (th - centre)))
            t = t + amp * np.exp(-0.5 * (d / width) ** 2)
        return np.clip(t, 35.0, 220.0)

    def _big_vessel(self, r, x, small=False):
        diam_um = r.uniform(25.0, 60.0) if small else r.uniform(60.0, 150.0)
        sigma = max(0.8, 0.5 * diam_um / self.um_col)
        return dict(
            x=float(x),
            sigma=sigma,
            rad=max(1.0, 0.5 * diam_um / self.um_row),
            frac=r.uniform(0.2, 0.75),
            shadow_db=r.uniform(4.0, 20.0),
            bright_db=r.uniform(-8.0, 2.0),
        )

    def _disc_params(self, r):
        """A macular scan whose edge reaches the optic disc: the layers end at the disc
        margin (Bruch's membrane opening), a cup of random depth lies inside."""
        side = 1.0 if r.random() < 0.5 else -1.0
        w = self.w
        rd_um = r.uniform(600.0, 1000.0)  # BMO radius
        crossing = r.random() < 0.45  # the scan crosses the whole disc: retina on both sides
        if crossing:
            # coarse enough lateral sampling that the opening leaves retina on both sides
            self.um_col = min(max(self.um_col, rd_um / (r.uniform(0.12, 0.32) * w)), UM_COL[1])
            rd = rd_um / self.um_col
            crossing = rd < 0.4 * w
        if crossing:
            centre = r.uniform(0.5 - (0.45 - rd / w), 0.5 + (0.45 - rd / w)) * w
            margin = centre - side * rd
        else:
            edge = r.uniform(0.35, 0.95) * w  # distance of the margin from the far edge
            margin = edge if side > 0 else w - edge
            rd = rd_um / self.um_col  # BMO radius, columns
        d = dict(
            crossing=crossing,
            side=side,
            margin=margin,
            x=margin + side * rd,
            rd=rd,
            rc=rd * r.uniform(0.2, 0.85),  # cup radius
            cup=r.uniform(-60.0, 800.0) / self.um_row,  # cup floor below the BMO plane, rows
            lam=r.uniform(150.0, 450.0) / self.um_row,  # anterior lamina below the BMO plane
            wall=r.uniform(30.0, 200.0) / self.um_col,  # canal wall width
            tmin=r.uniform(8.0, 40.0) / self.um_row,  # tissue left on the cup floor
            taper_in=r.uniform(80.0, 450.0) / self.um_col,
            taper_out=r.uniform(20.0, 250.0) / self.um_col,
            taper_ch=r.uniform(20.0, 500.0) / self.um_col,
            rim=r.uniform(0.0, 150.0),  # extra NFL of the rim, um
            nfl_max=r.uniform(120.0, 380.0),  # thickest NFL near the margin, um
            rim_w=r.uniform(80.0, 400.0) / self.um_col,
            fade_db=r.uniform(0.0, 12.0),  # tissue darkens with depth inside the disc
            lamina_db=r.uniform(-14.0, 0.0),
            lamina_fall=r.uniform(3.0, 15.0) * self.um_row / 100.0,  # dB per row below the lamina surface
        )
        vessels = []
        for _ in range(int(r.integers(0, 4))):  # the central trunk and the vessels leaving the disc
            vessels.append(self._big_vessel(r, d["x"] - side * r.uniform(0.2, 1.6) * rd))
        self.big_vessels = vessels
        return d

    # ---- pathology parameters
    def pathology(self, r):
        w = self.w
        if self.kind == "macula":
            self.big_vessels = []
        self.cysts = []
        if r.random() < (0.8 if self.edema else 0.25):
            n = int(r.integers(1, 14))
            for _ in range(n):
                big = r.random() < (0.4 if self.edema else 0.1)
                # size relative to the local INL..ELM thickness (big: confluent cystoid spaces)
                ry = r.uniform(0.2, 0.48) if big else float(np.exp(r.uniform(np.log(0.03), np.log(0.25))))
                cx = self.e_x + r.normal(0, 0.7 * self.e_w) if self.edema and r.random() < 0.7 else r.uniform(0, w)
                self.cysts.append(
                    dict(
                        x=cx,
                        y=r.normal(0, 2.0),
                        depth=r.uniform(0.1, 0.9),  # 0 INL top .. 1 ONL bottom
                        rel_ry=ry,
                        aspect=float(np.exp(r.uniform(np.log(0.5), np.log(3.0)))),
                        rot=r.uniform(-0.3, 0.3),
                    )
                )
        self.srf = None
        if r.random() < 0.18:
            self.srf = dict(
                x=r.uniform(-0.2, 1.2) * w,
                w=r.uniform(15, 0.8 * w + 20),
                h=float(np.exp(r.uniform(np.log(3), np.log(90)))),
                p=r.uniform(1.2, 3.0),
            )
        self.drusen = []
        if r.random() < 0.15:
            for _ in range(int(r.integers(1, 8))):
                self.drusen.append(dict(x=r.uniform(0, w), w=r.uniform(4, 40), h=r.uniform(2, 25), serous=False))
        if r.random() < 0.07:
            self.drusen.append(
                dict(
                    x=r.uniform(0.1, 0.9) * w,
                    w=r.uniform(25, 0.5 * w + 30),
                    h=r.uniform(15, 110),
                    serous=r.random() < 0.6,
                )
            )
        self.atrophy = None
        if r.random() < 0.1:
            self.atrophy = (r.uniform(-0.1, 1.0) * w, r.uniform(10, 0.6 * w + 10))
        self.erm = r.random() < 0.12
        self.erm_gap = _Field(r, r.uniform(0, 4), r.uniform(10, 80))
        self.erm_wrinkle = _Field(r, r.uniform(0, 3), r.uniform(8, 40))
        self.pvd = r.random() < 0.35
        self.pvd_gap = r.uniform(5, 80)
        self.pvd_field = _Field(r, r.uniform(2, 40), r.uniform(60, 400))

    # ---- geometry of one frame
    def boundaries(self, y=0.0):
        """Rows of the 14 boundaries (dict of arrays over columns) of the frame at offset y."""
        x = np.arange(self.w, dtype=np.float64)
        xs = x + 0.15 * y * self.tilt  # tiny lateral drift between frames
        um = self.um_row
        thick = {}
        for pair in _THICK_UM:
            t = self.thick_gain[pair] * (1.0 + self.tvar[pair](xs, y))
            thick[pair] = np.maximum(t, 0.0) / um
        if self.circle is not None:
            nfl = self._tsnit(self.circle, xs) * (1.0 + self.tvar[("ILM", "NFLGCL")](xs, y))
            thick[("ILM", "NFLGCL")] = np.maximum(nfl, 20.0) / um
        disc_out = None
        if self.disc is not None:
            dc = self.disc
            disc_out = np.sqrt((xs - dc["x"]) ** 2 + (0.6 * y) ** 2) - dc["rd"]  # < 0 inside the opening
            out = np.maximum(disc_out, 0.0)
            for pair in _THICK_UM:
                if pair[0] == "ILM":
                    continue
                if pair[0] in ("RPEBM", "SATHAL"):
                    width = dc["taper_ch"]
                elif _ORDER.index(pair[0]) >= _ORDER.index("OPLONL"):
                    width = dc["taper_out"]
                else:
                    width = dc["taper_in"]
                thick[pair] = thick[pair] * _smoothstep(out / width)
            thick[("ILM", "NFLGCL")] = thick[("ILM", "NFLGCL")] + dc["rim"] / um * np.exp(-out / dc["rim_w"])
        # Nerve fibre layer towards the disc
        if self.nfl_grow > 0:
            if self.disc is not None and self.disc["crossing"]:
                gap = np.abs(xs - self.disc["x"]) - self.disc["rd"]  # columns from the margin
                s = 1.0 / (1.0 + np.exp((gap - self.nfl_x) / self.nfl_w))
            else:
                s = 1.0 / (1.0 + np.exp(-self.nfl_dir * (xs - self.nfl_x) / self.nfl_w))
            thick[("ILM", "NFLGCL")] *= 1.0 + self.nfl_grow * s
        if self.disc is not None:  # soft limit of the nerve fibre layer near the margin
            cap = self.disc["nfl_max"] / um
            t = thick[("ILM", "NFLGCL")]
            thick[("ILM", "NFLGCL")] = cap * np.tanh(t / cap)
        else:
            thick[("ILM", "NFLGCL")] = np.minimum(thick[("ILM", "NFLGCL")], 300.0 / um)
        # Fovea: inner layers fade, ONL and photoreceptors thicken a little
        if self.fovea:
            d = np.sqrt((xs - self.fx) ** 2 + (0.6 * y) ** 2) / self.f_sigma
            pit = self.f_depth * np.exp(-(d**self.f_power))
            lost = 0.0
            for u in _INNER:
                pair = (u, _ORDER[_ORDER.index(u) + 1])
                k = 0.97 if u != "ILM" else 1.0
                loss = k * pit * thick[pair]
                lost = lost + loss
                thick[pair] = thick[pair] - loss
            thick[("OPLONL", "ELM")] += self.f_onl * 0.35 * lost
            thick[("EZ", "EZIZ")] *= 1.0 + 0.4 * pit
        if self.edema:
            e = self.e_amp * np.exp(-(((xs - self.e_x) / self.e_w) ** 2))
            for pair in (("IPLINL", "INLOPL"), ("INLOPL", "OPLONL"), ("OPLONL", "ELM")):
                thick[pair] *= 1.0 + e * (0.6 if pair[0] != "OPLONL" else 1.0)
        if self.atrophy is not None:
            a0, aw = self.atrophy
            m = np.clip(1.0 - np.abs(xs - a0 - aw / 2) / (aw / 2), 0, 1) ** 0.3
            for pair in (("ELM", "EZ"), ("EZ", "EZIZ"), ("EZIZ", "IZRPE"), ("IZRPE", "RPEBM")):
                thick[pair] = thick[pair] * (1 - m) + m * np.minimum(thick[pair], 1.2)
            thick[("OPLONL", "ELM")] *= 1 - 0.5 * m
        # RPE / Bruch's membrane course
        base = (
            self.top
            + self.tilt * (x - self.w / 2)
            + self.curv * (x - self.xc) ** 2
            - self.curv * (self.w / 2) ** 2 * 0.3
            + self.wave(xs, y)
            + self.ytilt * y
        )
        # Build top-down from ILM, then move each A-scan so the RPE follows its course.
        b = {"ILM": np.zeros_like(x)}
        for u, l in zip(_ORDER[:-1], _ORDER[1:]):
            b[l] = b[u] + thick[(u, l)]
        inner_total = b["RPEBM"]
        ref = float(np.median(inner_total))
        shift = base + ref - inner_total
        for k in _ORDER:
            b[k] = b[k] + shift
        # Drusen / PED lift the RPE and everything above it over Bruch's membrane
        self._sub_rpe = np.zeros_like(x)
        self._ped_serous = np.zeros_like(x, dtype=bool)
        for dr in self.drusen:
            prof = dr["h"] * np.clip(1 - ((xs - dr["x"]) / dr["w"]) ** 2, 0, None) ** 0.7
            self._sub_rpe = np.maximum(self._sub_rpe, prof)
            if dr["serous"]:
                self._ped_serous |= prof > 0.5
        self._sub_rpe *= 3.87 / um
        for k in _ORDER[: _ORDER.index("RPEBM")]:
            b[k] = b[k] - self._sub_rpe
        # Subretinal fluid lifts the neurosensory retina off the RPE
        self._srf = np.zeros_like(x)
        if self.srf is not None:
            s = self.srf
            self._srf = s["h"] * 3.87 / um * np.clip(1 - np.abs((xs - s["x"]) / s["w"]) ** s["p"], 0, None)
            for k in _ORDER[: _ORDER.index("EZIZ") + 1]:
                b[k] = b[k] - self._srf
        # Inside the disc the retina has ended: the surface follows the rim and the cup wall
        # down to the cup floor. Every deeper boundary ends smoothly at Bruch's membrane
        # opening and continues along the plane of Bruch's membrane across the opening (the
        # neural rim above it keeps the label of the NFL); where the cup dips below that
        # plane the deeper boundaries rest on the floor tissue under the surface.
        self._disc_in = np.zeros(self.w, dtype=bool)
        if disc_out is not None:
            dc = self.disc
            inside = disc_out < 0
            self._disc_in = inside
            depth = np.maximum(-disc_out, 0.0)
            rpe = base + ref  # the course of Bruch's membrane, continued across the opening
            c = _smoothstep(depth / max(dc["rd"] - dc["rc"], 1.0))
            ilm = b["ILM"] * (1 - c) + (rpe + dc["cup"]) * c
            lam = np.maximum(rpe, ilm + dc["tmin"])
            # anterior lamina: drawn below the prelaminar tissue, not a boundary
            self._lamina = np.maximum(rpe + dc["lam"] * _smoothstep(depth / dc["wall"]), lam)
            b["ILM"] = np.where(inside, ilm, b["ILM"])
            for k in _ORDER[1:]:
                b[k] = np.where(inside, lam, b[k])
        b["PVD"] = b["ILM"] - (self.pvd_gap + self.pvd_field(xs, y) if self.pvd else 2.0 + 0 * x)
        b["PVD"] = np.minimum(b["PVD"], b["ILM"] - 1.0)
        return b


# ---------------------------------------------------------------------------
# Rendering


class Style:
    """Random image formation of one sample (shared by its frames)."""

    def __init__(self, rng, height, width):
        r = rng
        self.refl = {k: v + r.normal(0, 3.5) for k, v in _REFL_DB.items()}
        if r.random() < 0.25:  # stronger shuffle of the inner layers
            for k in ("NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM"):
                self.refl[k] += r.normal(0, 5.0)
        if r.random() < 0.9:  # the nerve fibre layer is brighter than the ganglion cell layer
            self.refl["ILM"] = max(self.refl["ILM"], self.refl["NFLGCL"] + r.uniform(2.0, 6.0))
        self.refl["above"] = min(self.refl["above"], -22.0)
        self.refl["PVD"] = self.refl["above"] + r.uniform(0, 4)
        self.refl["CHOROID"] = min(self.refl["CHOROID"], self.refl["SATHAL"] - 2)
        self.contrast = r.uniform(0.5, 1.5)  # stretches the dB differences
        self.elm_db = r.uniform(-14, -2) if r.random() < 0.8 else -40.0
        self.pvd_db = r.uniform(-28, -12)
        self.erm_db = r.uniform(-8, 0)
        self.tex_amp = r.uniform(0.0, 3.0)  # dB of texture inside layers
        self.tex_sigma = (r.uniform(0.5, 3.0), r.uniform(1.0, 12.0))
        self.choroid_vessels = r.uniform(0.0, 10.0)
        self.atten = r.uniform(0.0, 3.0)  # dB per 100 rows inside tissue
        self.rolloff = r.uniform(0.0, 12.0)  # dB over the whole height, quadratic
        self.vignette = r.uniform(0.0, 8.0) if r.random() < 0.5 else 0.0
        self.bias = r.uniform(0.0, 4.0)
        self.bias_sigma = r.uniform(20.0, 120.0)
        n_v = int(r.poisson(width / 90.0)) if r.random() < 0.85 else 0
        self.vessels = [
            (r.uniform(0, width), float(np.exp(r.uniform(np.log(1.5), np.log(14)))), r.uniform(3.0, 20.0))
            for _ in range(n_v)
        ]
        self.exudates = [
            (r.uniform(0, width), r.uniform(0.2, 0.95), r.uniform(1.0, 4.0))
            for _ in range(int(r.poisson(4.0)) if r.random() < 0.3 else 0)
        ]
        # Speckle of the optics: in most images a complex field blurred by the point spread
        # function (axial 3.5-8 um, lateral 8-22 um wide, so that the grain spans as many
        # rows and columns as the sampling makes it), its intensity averaged over 1 frame
        # (single-frame speckle) to about 100; else one of the pixel-grain models below.
        self.optics = r.random() < 0.65
        self.res_ax = r.uniform(3.5, 8.0)
        self.res_lat = r.uniform(8.0, 22.0)
        self.n_avg = 1.0 if r.random() < 0.3 else float(np.exp(r.uniform(np.log(2.0), np.log(100.0))))
        self.speckle = r.choice(["exp", "gamma", "lognormal", "none"], p=[0.35, 0.35, 0.2, 0.1])
        self.speckle_k = float(np.exp(r.uniform(0.0, np.log(10.0))))
        self.speckle_sigma = r.uniform(0.3, 1.0)
        self.speckle_corr = (r.uniform(0.0, 1.4), r.uniform(0.0, 2.0)) if r.random() < 0.6 else (0, 0)
        self.floor_db = r.uniform(-45.0, -22.0)  # additive noise floor, dB re RPE
        self.compress = "log" if r.random() < 0.55 else "power"
        self.gamma = r.uniform(0.15, 0.5)
        self.floor_keep = r.uniform(0.5, 1.3)
        self.db_low = r.uniform(-8.0, 6.0)  # window start relative to the noise floor
        self.db_high = r.uniform(-6.0, 4.0)  # window end relative to the RPE
        self.post_blur = (r.uniform(0.0, 1.3), r.uniform(0.0, 1.5)) if r.random() < 0.6 else (0, 0)
        self.post_noise = r.uniform(0.0, 0.06) if r.random() < 0.6 else 0.0
        self.post_gamma = float(np.exp(r.normal(0, 0.25)))
        self.low_signal = r.uniform(0.15, 0.6) if r.random() < 0.1 else 1.0
        self.quantise = r.random() < 0.6
        self.fill = _fills(r, height, width)
        # Choroid-sclera interface: dark sclera, faint, absent (both fade into the noise) or
        # a sclera brighter than the large choroidal vessels.
        self.sclera = str(r.choice(["dark", "faint", "absent", "bright"], p=[0.45, 0.25, 0.15, 0.15]))
        self.deep_att = 0.0
        if self.sclera == "faint":
            self.refl["CHOROID"] = self.refl["SATHAL"] - r.uniform(0.0, 2.5)
            self.deep_att = r.uniform(0.0, 12.0)
        elif self.sclera == "absent":
            self.refl["CHOROID"] = self.refl["SATHAL"]
            self.deep_att = r.uniform(4.0, 20.0)
        elif self.sclera == "bright":
            self.refl["CHOROID"] = self.refl["SATHAL"] + r.uniform(-1.0, 4.0)
            self.choroid_vessels = max(self.choroid_vessels, r.uniform(6.0, 14.0))
        # Vitreous: bright specks and floaters (not boundaries), (x, rows above the ILM, rx, ry, dB)
        self.specks = []
        if r.random() < 0.4:
            for _ in range(int(r.integers(1, 25))):
                rad = r.uniform(0.6, 2.2)
                self.specks.append((r.uniform(0, width), r.uniform(2, 0.6 * height), rad, rad, r.uniform(-14, -2)))
        if r.random() < 0.25:
            for _ in range(int(r.integers(1, 4))):
                self.specks.append(
                    (
                        r.uniform(0, width),
                        r.uniform(4, 0.5 * height),
                        r.uniform(5, 60),
                        r.uniform(1, 5),
                        r.uniform(-24, -8),
                    )
                )
        # Hyper-reflective foci inside the retina: (x, depth 0 NFL/GCL .. 1 ELM, radius, dB, shadow)
        self.foci = []
        if r.random() < 0.35:
            for _ in range(int(r.integers(1, 40))):
                self.foci.append(
                    (r.uniform(0, width), r.uniform(0.0, 1.0), r.uniform(0.6, 2.5), r.uniform(-8, 3), r.uniform(0, 0.4))
                )
        # Bright cyst walls: (dB, relative wall width) or None
        self.cyst_wall = (r.uniform(-16.0, -3.0), r.uniform(0.1, 0.45)) if r.random() < 0.5 else None


def _fills(r, h, w):
    """Padded areas of constant grey: wedges at the top/bottom edge, strips at the sides."""
    out = []
    if r.random() < 0.5:
        v = 1.0 if r.random() < 0.7 else 0.0
        y0, y1 = r.uniform(-0.15, 0.2) * h, r.uniform(-0.15, 0.2) * h
        out.append(("top", v, y0, y1))
    if r.random() < 0.15:
        v = 1.0 if r.random() < 0.5 else 0.0
        y0, y1 = r.uniform(0.85, 1.1) * h, r.uniform(0.85, 1.1) * h
        out.append(("bottom", v, y0, y1))
    if r.random() < 0.2:
        v = 1.0 if r.random() < 0.4 else 0.0
        side = "left" if r.random() < 0.5 else "right"
        out.append((side, v, r.uniform(1, 0.12 * w), 0.0))
    return out


def _labels_from(b, rows):
    r = np.arange(rows, dtype=np.float64)[:, None]
    idx = np.zeros((rows, b["ILM"].shape[0]), dtype=np.uint8)
    for k in KEYS:
        idx += (r >= b[k][None, :]).astype(np.uint8)
    return idx


def render_frame(scene: Scene, style: Style, rng, y=0.0, speckle_seed=None):
    """(image float32 in 0..1 before the volume scaling, labels uint8) of the frame at offset y."""
    h, w = scene.h, scene.w
    b = scene.boundaries(y)
    region = _labels_from(b, h)  # 0 above PVD .. 14 below CHOROID
    labels = _LABEL_TABLE[region]
    rr = np.arange(h, dtype=np.float64)[:, None]
    xx = np.arange(w, dtype=np.float64)[None, :]
    srng = rng if speckle_seed is None else np.random.default_rng(speckle_seed)

    table = np.array([style.refl["above"]] + [style.refl[k] for k in KEYS], dtype=np.float64)
    ref = style.refl["IZRPE"]
    db = ref + style.contrast * (table[region] - ref)
    if scene._disc_in.any():
        dc = scene.disc
        cols = scene._disc_in[None, :]
        depth = np.clip((rr - b["ILM"][None]) / np.maximum(b["NFLGCL"] - b["ILM"], 1.0)[None], 0, 1)
        db = np.where(cols & (region == 2), db - dc["fade_db"] * depth, db)
        below = np.clip(rr - scene._lamina[None], 0, None)
        lamina = style.refl["SATHAL"] + dc["lamina_db"] - dc["lamina_fall"] * below
        lamina = lamina + 2.5 * _smooth2d(srng, (h, w), (4.0, 0.8))
        under = cols & (region == len(KEYS))
        prelaminar = ref + style.contrast * (style.refl["NFLGCL"] - ref) - dc["fade_db"]
        db = np.where(under, np.where(rr < scene._lamina[None], prelaminar, lamina), db)
    # texture inside the layers and choroidal vessels
    if style.tex_amp > 0:
        db += style.tex_amp * _smooth2d(srng, (h, w), style.tex_sigma)
    chor = labels == 10
    if style.choroid_vessels > 0 and chor.any():
        lum = _smooth2d(srng, (h, w), (scene.rng.uniform(2, 6), scene.rng.uniform(3, 10)))
        db = np.where(chor, db - style.choroid_vessels * np.clip(lum, 0, None), db)
    # thin lines: ELM, posterior hyaloid, epiretinal membrane
    lin = 10 ** (db / 10.0)
    lin += 10 ** (style.elm_db / 10) * np.exp(-0.5 * ((rr - b["ELM"][None]) / 0.8) ** 2)
    if scene.pvd:
        lin += 10 ** (style.pvd_db / 10) * np.exp(-0.5 * ((rr - b["PVD"][None]) / 0.9) ** 2)
    if scene.erm:
        erm_row = b["ILM"] - np.abs(scene.erm_gap(np.arange(w), y)) - 0.5 + scene.erm_wrinkle(np.arange(w), y)
        lin += 10 ** (style.erm_db / 10) * np.exp(-0.5 * ((rr - erm_row[None]) / 1.0) ** 2)
    # fluid: cysts, subretinal fluid, serous PED
    dark = 10 ** ((style.refl["above"] + scene.rng.uniform(-3, 6)) / 10)
    if scene.cysts:
        top, bot = b["IPLINL"], b["ELM"]
        for c in scene.cysts:
            cx = c["x"]
            ci = int(np.clip(round(cx), 0, w - 1))
            span = max(bot[ci] - top[ci], 2.0)
            ry = max(1.2, c["rel_ry"] * span)
            cy = top[ci] + ry + c["depth"] * max(span - 2 * ry, 0.0)
            rx = max(1.2, ry * c["aspect"] * scene.um_row / scene.um_col)
            dx, dyy = xx - cx, rr - cy
            ca, sa = math.cos(c["rot"]), math.sin(c["rot"])
            u, v = ca * dx + sa * dyy, -sa * dx + ca * dyy
            d = (u / rx) ** 2 + (v / ry) ** 2 + (c["y"] - y) ** 2 / max(rx, 2) ** 2
            m = (d < 1.0) & (labels >= 4) & (labels <= 7)
            if style.cyst_wall is not None and m.any():
                wall_db, wall_w = style.cyst_wall
                ring = (d >= 1.0) & (d < (1.0 + wall_w) ** 2) & (labels >= 3)
                lin[ring] += 10 ** (wall_db / 10)
            labels[m] = 1
            lin[m] = dark * (1 + 0.3 * srng.random())
    if scene._srf.max() > 0.5:
        lo = b["EZIZ"]
        hi = lo + scene._srf
        m = (rr >= lo[None]) & (rr < hi[None]) & (labels == 9)
        labels[m] = 2
        lin[m] = dark * 1.5
    if scene._sub_rpe.max() > 0.5:
        hi = b["RPEBM"]
        lo = hi - scene._sub_rpe
        m = (rr >= lo[None]) & (rr < hi[None]) & (labels == 9)
        ser = m & scene._ped_serous[None, :]
        labels[ser] = 2
        lin[ser] = dark * 2.0
        dru = m & ~scene._ped_serous[None, :]
        lin[dru] = 10 ** ((style.refl["EZIZ"] - scene.rng.uniform(0, 6)) / 10)
    # depth: attenuation inside tissue, system roll-off
    depth_in = np.clip(rr - b["ILM"][None], 0, None)
    att_db = -style.atten * depth_in / 100.0
    if scene.atrophy is not None:
        a0, aw = scene.atrophy
        m = np.clip(1.0 - np.abs(xx - a0 - aw / 2) / (aw / 2), 0, 1)
        att_db = att_db + m * 6.0 * (rr > b["RPEBM"][None])
    if style.deep_att > 0:
        att_db = att_db - style.deep_att * np.clip(rr - b["RPEBM"][None], 0, None) / 100.0
    att_db -= style.rolloff * (rr / h) ** 2
    # shadows under vessels and exudates, vignetting, bias field
    shadow = np.ones((1, w))
    vessel_rows = b["NFLGCL"] - 1.0
    for vx, vw, vdepth in style.vessels:
        prof = np.exp(-0.5 * ((np.arange(w) - vx) / vw) ** 2)
        shadow = shadow * (1 - (1 - 10 ** (-vdepth / 10)) * prof[None, :])
        vr = vessel_rows[int(np.clip(round(vx), 0, w - 1))]
        blob = np.exp(-0.5 * (((xx - vx) / vw) ** 2 + ((rr - vr) / (0.7 * vw + 0.5)) ** 2))
        lin += 10 ** ((style.refl["ILM"] + scene.rng.uniform(-6, 2)) / 10) * blob
    shade = np.where(rr > vessel_rows[None] + 2, shadow, 1.0)
    for ex, frac, er in style.exudates:
        ci = int(np.clip(round(ex), 0, w - 1))
        ey = b["INLOPL"][ci] + frac * (b["ELM"][ci] - b["INLOPL"][ci])
        blob = np.exp(-0.5 * (((xx - ex) / er) ** 2 + ((rr - ey) / er) ** 2))
        lin += 10 ** (scene.rng.uniform(-3, 3) / 10) * blob
        prof = np.exp(-0.5 * ((np.arange(w) - ex) / er) ** 2)
        shade = shade * np.where(rr > ey + er, 1 - 0.7 * prof[None, :], 1.0)
    # large vessels inside the nerve fibre layer (arcades, disc), with deep shadows
    for v in scene.big_vessels:
        ci = int(np.clip(round(v["x"]), 0, w - 1))
        vr = b["ILM"][ci] + v["frac"] * max(b["NFLGCL"][ci] - b["ILM"][ci], 2.0 * v["rad"])
        d2 = ((xx - v["x"]) / v["sigma"]) ** 2 + ((rr - vr) / v["rad"]) ** 2
        lin += 10 ** ((style.refl["ILM"] + v["bright_db"]) / 10) * np.exp(-0.5 * d2)
        prof = np.exp(-0.5 * ((np.arange(w) - v["x"]) / v["sigma"]) ** 4)
        shade = shade * np.where(rr > vr + v["rad"], 1 - (1 - 10 ** (-v["shadow_db"] / 10)) * prof[None, :], 1.0)
    # hyper-reflective foci and vitreous specks / floaters: bright, but not boundaries
    for fx, frac, fr, fdb, fsh in style.foci:
        ci = int(np.clip(round(fx), 0, w - 1))
        fy = b["NFLGCL"][ci] + frac * (b["ELM"][ci] - b["NFLGCL"][ci])
        lin += 10 ** (fdb / 10) * np.exp(-0.5 * (((xx - fx) / fr) ** 2 + ((rr - fy) / fr) ** 2))
        if fsh > 0:
            prof = np.exp(-0.5 * ((np.arange(w) - fx) / fr) ** 2)
            shade = shade * np.where(rr > fy + fr, 1 - fsh * prof[None, :], 1.0)
    for sx, above, rx, ry, sdb in style.specks:
        ci = int(np.clip(round(sx), 0, w - 1))
        sy = b["PVD"][ci] - above
        if sy + ry < 0:
            continue
        lin += 10 ** (sdb / 10) * np.exp(-0.5 * (((xx - sx) / rx) ** 2 + ((rr - sy) / ry) ** 2))
    gain_db = att_db
    if style.vignette > 0:
        gain_db = gain_db - style.vignette * ((xx - w / 2) / (w / 2)) ** 2
    if style.bias > 0:
        coarse = _smooth2d(srng, (h // 8 + 2, w // 8 + 2), style.bias_sigma / 8)
        gain_db = gain_db + style.bias * ndimage.zoom(coarse, 8, order=1)[:h, :w]
    lin = lin * shade * 10 ** (gain_db / 10)
    # speckle
    if style.optics:
        psf = (style.res_ax / scene.um_row / 2.355, style.res_lat / scene.um_col / 2.355)
        lin = ndimage.gaussian_filter(lin, psf)
        sp, floor_sp = (_optical_speckle(srng, (h, w), psf, style.n_avg) for _ in range(2))
    elif style.speckle == "exp":
        sp = srng.exponential(1.0, size=(h, w))
    elif style.speckle == "gamma":
        k = style.speckle_k
        sp = srng.gamma(k, 1.0 / k, size=(h, w))
    elif style.speckle == "lognormal":
        s = style.speckle_sigma
        sp = srng.lognormal(-0.5 * s * s, s, size=(h, w))
    else:
        sp = np.ones((h, w))
    if not style.optics:
        if style.speckle != "none" and max(style.speckle_corr) > 0:
            sp = ndimage.gaussian_filter(sp, style.speckle_corr)
            sp /= max(float(sp.mean()), 1e-6)
        floor_sp = srng.exponential(1.0, size=(h, w))
    noise_floor = 10 ** ((ref + style.floor_db) / 10)
    inten = lin * sp + noise_floor * floor_sp
    # compression
    if style.compress == "log":
        d = 10 * np.log10(inten + 1e-12)
        lo = ref + style.floor_db + style.db_low
        hi = ref + style.db_high
        img = (d - lo) / max(hi - lo, 3.0)
    else:
        top = 10 ** ((ref + style.db_high) / 10)
        base = (noise_floor / top) ** style.gamma * style.floor_keep
        img = ((inten / top) ** style.gamma - base) / max(1.0 - base, 0.05)
    img = np.clip(img, 0.0, 1.0) * style.low_signal
    if max(style.post_blur) > 0:
        img = ndimage.gaussian_filter(img, style.post_blur)
    if style.post_noise > 0:
        img = img + style.post_noise * srng.standard_normal((h, w))
    img = np.clip(img, 0.0, 1.0) ** style.post_gamma
    if style.quantise:
        img = np.round(img * 255.0) / 255.0
    for kind, v, a, c in style.fill:
        if kind == "top":
            edge = a + (c - a) * np.arange(w) / max(w - 1, 1)
            img = np.where(rr < edge[None], v, img)
        elif kind == "bottom":
            edge = a + (c - a) * np.arange(w) / max(w - 1, 1)
            img = np.where(rr >= edge[None], v, img)
        elif kind == "left":
            img = np.where(xx < a, v, img)
        else:
            img = np.where(xx >= w - a, v, img)
    return img.astype(np.float32), labels


def _optical_speckle(rng, shape, psf, n_avg):
    """Speckle intensity (mean 1) of a circular complex Gaussian field blurred by a Gaussian
    point spread function of sigmas ``psf`` (rows, columns), averaged over ``n_avg`` frames
    (contrast 1 / sqrt(n_avg))."""
    re, im = (ndimage.gaussian_filter(rng.standard_normal(shape), psf, mode="wrap") for _ in range(2))
    sp = re * re + im * im
    sp /= max(float(sp.mean()), 1e-12)
    if n_avg > 1:
        sp = np.maximum(1.0 + (sp - 1.0) / math.sqrt(n_avg), 0.0)
    return sp


def single_frame_speckle_db(rng, shape):
    """Decibels of the fully developed speckle of one unaveraged frame: 10 log10 of an
    exponential of mean 1 per pixel, less its mean (-2.51 dB), so that a log-scaled image
    they are added to keeps its mean grey level."""
    return 10.0 * np.log10(np.maximum(rng.exponential(1.0, size=shape), 1e-12)) + 2.507


def _scale_like_volume(rng, frames):
    """mat2gray over the sample, sometimes with brighter or darker voxels elsewhere in the volume."""
    lo = min(float(f.min()) for f in frames)
    hi = max(float(f.max()) for f in frames)
    if rng.random() < 0.3:
        lo -= rng.uniform(0, 0.1)
        hi += rng.uniform(0, 0.5)
    s = max(hi - lo, 1e-6)
    return [(f - lo) / s for f in frames]


def sample(rng, height=448, width=160, channels=3, real_quantiles=None, p_match=0.35, kind=None):
    """One network input (channels, height, width) float32 in 0..1 and its labels (height, width).

    ``kind`` (one of ``KINDS``) fixes the scene kind; by default it is drawn."""
    scene = Scene(rng, height, width, kind)
    style = Style(rng, height, width)
    identical = rng.random() < 0.45
    if identical:
        img, lab = render_frame(scene, style, rng, 0.0)
        frames = [img] * (channels + 2 if channels == 3 else 1)
        centre = lab
    else:
        step = rng.uniform(0.2, 2.5) if channels == 3 else rng.uniform(1.0, 6.0)
        offs = range(-2, 3) if channels == 3 else range(-1, 2)
        frames, centre = [], None
        for k in offs:
            img, lab = render_frame(scene, style, rng, k * step)
            frames.append(img)
            if k == 0:
                centre = lab
    if rng.random() < 0.15:
        frames = _ghosts(scene, style, rng, frames, channels)
    if channels == 3:
        avg = [(frames[i - 1] + frames[i] + frames[i + 1]) / 3.0 for i in (1, 2, 3)]
    else:
        avg = [sum(frames) / len(frames)]
    avg = _scale_like_volume(rng, avg)
    x = np.stack(avg).astype(np.float32)
    if real_quantiles is not None and len(real_quantiles) and rng.random() < p_match:
        x = _match_stack(x, real_quantiles, rng)
    if rng.random() < 0.5:
        x, centre = x[:, :, ::-1], centre[:, ::-1]
    return np.ascontiguousarray(np.clip(x, 0, 1), dtype=np.float32), np.ascontiguousarray(centre)


def _ghosts(scene, style, rng, frames, channels):
    """Neighbouring frames blended with B-scans taken farther away, as the frame
    resampling of a sparse volume blends B-scans of different places of the eye."""
    if len(frames) == 1:
        frames = frames * 3
    t = rng.uniform(0.03, 0.2)
    half = len(frames) // 2
    ghost = {sgn: render_frame(scene, style, rng, sgn * rng.uniform(10.0, 60.0))[0] for sgn in (-1, 1)}
    out = []
    for i, f in enumerate(frames):
        k = i - half
        a = min(t * abs(k), 0.6)
        out.append(f if k == 0 else (1 - a) * f + a * ghost[1 if k > 0 else -1])
    return out


def _match_stack(x, quantiles, rng):
    """Histogram-match all channels with the same mapping (taken from the middle channel)."""
    q = np.linspace(0, 1, quantiles.shape[1])
    target = quantiles[int(rng.integers(0, quantiles.shape[0]))]
    mid = x[x.shape[0] // 2]
    src = np.quantile(mid, q)
    src = np.maximum.accumulate(src + np.arange(len(q)) * 1e-7)
    a = rng.uniform(0.5, 1.0)
    return np.stack([a * np.interp(c, src, target) + (1 - a) * c for c in x]).astype(np.float32)


def real_quantiles(folder, n=65):
    """Grey-level quantiles (scans x n) of the mat2gray-scaled real B-scans in a folder (PNG/TIFF)."""
    import glob
    import os
    from PIL import Image

    out = []
    for f in sorted(glob.glob(os.path.join(folder, "*"))):
        if not f.lower().endswith((".png", ".tif", ".tiff", ".jpg", ".bmp")):
            continue
        a = np.asarray(Image.open(f).convert("L"), dtype=np.float32)
        a = (a - a.min()) / max(float(a.max() - a.min()), 1e-6)
        out.append(np.quantile(a, np.linspace(0, 1, n)))
    return np.array(out, dtype=np.float32)
