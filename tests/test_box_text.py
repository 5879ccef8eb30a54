"""The text a message box shows: bounded in characters and in the lines Qt breaks it into."""

import pytest

from korvex_ext_retinal_layer_segmentation.utils import nimbrettle

LINES = nimbrettle.BOX_TEXT_LINES
# Every line break of str.splitlines, which a box breaks its text at too.
BREAKS = ["\n", "\r\n", "\r", "\u2028", "\u2029", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85"]


@pytest.mark.parametrize("brk", BREAKS, ids=[repr(b) for b in BREAKS])
def test_a_text_of_many_lines_is_cut_at_the_line_bound_whatever_breaks_them(brk):
    lines = ["line %d" % i for i in range(1500)]
    shown = nimbrettle.box_text(brk.join(lines))
    assert shown.splitlines()[:LINES] == lines[:LINES]
    assert len(shown.splitlines()) == LINES + 1
    assert shown.endswith("more characters; the whole message is in the log)")


@pytest.mark.parametrize("brk", BREAKS, ids=[repr(b) for b in BREAKS])
def test_a_text_within_the_line_bound_is_shown_whole(brk):
    text = brk.join("line %d" % i for i in range(LINES))
    assert nimbrettle.box_text(text) == text


def test_mixed_line_breaks_count_together():
    text = "".join("line %d%s" % (i, BREAKS[i % len(BREAKS)]) for i in range(500))
    shown = nimbrettle.box_text(text)
    assert len(shown.splitlines()) == LINES + 1
    assert shown.splitlines()[:LINES] == text.splitlines()[:LINES]


@pytest.mark.parametrize("logged,records", [(False, 1), (True, 0)])
def test_a_cut_text_is_logged_whole_unless_the_caller_logged_it(caplog, logged, records):
    text = "x" * (nimbrettle.BOX_TEXT_CHARS * 2)
    with caplog.at_level("DEBUG"):
        shown = nimbrettle.box_text(text, logged=logged)
    assert len(shown) < nimbrettle.BOX_TEXT_CHARS + 100
    assert caplog.text.count(text) == records
