"""Application context: event bus, workspace manager, theme manager, SDK, DataDict, Utils."""

import copy
import gc
import pickle

import numpy as np
import pytest

from korvex.context import AppContext, EventBus, ThemeManager, WorkspaceManager
from korvex.utils.dataDict import DataDict
from korvex.utils.utilsCommon import Utils
from korvex_extension_sdk import BaseExtension, api_method, is_api_method


# ---------------------------------------------------------------------- event bus
def test_event_bus_calls_handlers_in_order_with_the_payload():
    bus, seen = EventBus(), []
    bus.subscribe("e", lambda p: seen.append(("a", p)))
    bus.subscribe("e", lambda p: seen.append(("b", p)))
    bus.subscribe("other", lambda p: seen.append(("x", p)))
    assert bus.publish("e", {"k": 1}) == 2
    assert seen == [("a", {"k": 1}), ("b", {"k": 1})]


def test_event_bus_subscribes_a_handler_once_and_unsubscribes_it():
    bus, seen = EventBus(), []

    def h(p):
        seen.append(p)

    bus.subscribe("e", h)
    bus.subscribe("e", h)
    bus.publish("e", 1)
    assert bus.unsubscribe("e", h) is True
    assert bus.unsubscribe("e", h) is False
    bus.publish("e", 2)
    assert seen == [1]


def test_a_failing_handler_is_logged_and_the_others_still_run(caplog):
    bus, seen = EventBus(), []

    def bad(p):
        raise ValueError("broken subscriber")

    bus.subscribe("e", bad)
    bus.subscribe("e", seen.append)
    assert bus.publish("e", 5) == 1
    assert seen == [5]
    assert "broken subscriber" in caplog.text


def test_bound_method_subscribers_do_not_outlive_their_object():
    bus, seen = EventBus(), []

    class Widget:
        def on_theme(self, p):
            seen.append(p)

    w = Widget()
    bus.subscribe("theme_changed", w.on_theme)
    bus.publish("theme_changed", 1)
    del w
    gc.collect()
    assert bus.publish("theme_changed", 2) == 0
    assert seen == [1] and bus.handlers("theme_changed") == []


def test_handler_may_unsubscribe_itself_during_publish():
    bus, seen = EventBus(), []

    def once(p):
        seen.append(p)
        bus.unsubscribe("e", once)

    bus.subscribe("e", once)
    bus.subscribe("e", seen.append)
    bus.publish("e", 1)
    bus.publish("e", 2)
    assert seen == [1, 1, 2]


def test_a_marshal_takes_over_delivery_when_it_accepts():
    bus, seen, queued = EventBus(), [], []
    bus.subscribe("e", seen.append)
    bus.set_marshal(lambda fn: queued.append(fn) or True)
    assert bus.publish("e", 1) == 0 and seen == []
    queued.pop()()
    assert seen == [1]
    bus.set_marshal(lambda fn: False)
    assert bus.publish("e", 2) == 1 and seen == [1, 2]


@pytest.mark.parametrize("event, handler", [("", print), (None, print), ("e", 3)])
def test_subscribe_rejects_bad_arguments(event, handler):
    with pytest.raises(TypeError):
        EventBus().subscribe(event, handler)


# ------------------------------------------------------------ workspace manager
def test_workspace_data_is_live_and_values_are_the_same_objects():
    ws = WorkspaceManager()
    arr = np.zeros((2, 3, 4))
    ws.update_workspace_data({"oct_data": arr}, source="test")
    data = ws.get_workspace_data()
    assert data["oct_data"] is arr
    assert ws.get_workspace_data() is data
    data["x"] = 1  # the extension adds to the mapping it read and hands it back
    calls = []
    ws.add_listener(lambda names, source: calls.append((names, source)))
    ws.update_workspace_data(data, source="Veltrane")
    assert ws.get_workspace_data() == {"oct_data": arr, "x": 1}
    assert calls == [(["oct_data", "x"], "Veltrane")]


def test_update_replaces_content_and_keeps_the_dictionary_object():
    ws = WorkspaceManager(data={"a": 1, "b": 2})
    data = ws.get_workspace_data()
    ws.update_workspace_data({"c": 3})
    assert data == {"c": 3} and ws.get_workspace_data() is data


@pytest.mark.parametrize("bad", [None, [("a", 1)], {1: "x"}])
def test_update_rejects_what_is_no_mapping_of_names(bad):
    ws = WorkspaceManager(data={"a": 1})
    with pytest.raises(TypeError, match="data"):
        ws.update_workspace_data(bad)
    assert ws.get_workspace_data() == {"a": 1}


def test_workspace_change_is_published_on_the_bus_and_a_bad_listener_is_survived(caplog):
    ctx = AppContext()
    ws = ctx.get_component("workspace_manager")
    got = []
    ctx.event_bus.subscribe("workspace_changed", got.append)
    ws.add_listener(lambda names, source: 1 / 0)
    ws.set_variable("v", 7, source="host")
    ws.remove_variable("v")
    assert got == [{"names": ["v"], "source": "host"}, {"names": [], "source": None}]
    assert "ZeroDivisionError" in caplog.text


# ---------------------------------------------------------------- theme manager
def test_theme_change_is_published_with_theme_id_once():
    ctx = AppContext(theme="dark")
    tm = ctx.get_component("theme_manager")
    got = []
    ctx.event_bus.subscribe("theme_changed", got.append)
    assert tm.get_current_theme() == "dark"
    assert tm.set_theme("light") is True
    assert tm.set_theme("light") is False
    assert tm.get_current_theme() == "light"
    assert got == [{"theme_id": "light", "previous": "dark"}]
    assert isinstance(got[0], dict)


@pytest.mark.parametrize("bad", ["Dark", "blue", None])
def test_theme_manager_refuses_unknown_themes(bad):
    with pytest.raises(ValueError, match="theme_id"):
        ThemeManager(theme="dark").set_theme(bad)


def test_context_components_and_root_path(tmp_path):
    ctx = AppContext(root_path=tmp_path)
    assert ctx.root_path == str(tmp_path)
    assert isinstance(ctx.get_component("workspace_manager"), WorkspaceManager)
    assert isinstance(ctx.get_component("theme_manager"), ThemeManager)
    assert ctx.get_component("nothing") is None
    assert AppContext().root_path


# ------------------------------------------------------------------------- SDK
class _Ext(BaseExtension):
    def __init__(self):
        super().__init__(extension_name="Probe", author_name="Team")

    @api_method
    def run(self, x):
        return x + 1

    @api_method(name="info", description="tell")
    def get_info(self):
        return "i"

    def helper(self):
        return 0


def test_extension_base_defaults_and_api_methods():
    ext = _Ext()
    assert (ext.extension_name, ext.author_name, ext.id, ext.app_context) == ("Probe", "Team", "Probe", None)
    assert ext.run(1) == 2
    api = ext.get_api_methods()
    assert set(api) == {"run", "info"} and api["info"]() == "i"
    assert is_api_method(ext.run) and not is_api_method(ext.helper)
    with pytest.raises(NotImplementedError):
        ext.create_widget()
    with pytest.raises(TypeError):
        BaseExtension(extension_name=3)


# -------------------------------------------------------------------- DataDict
def test_datadict_from_dict_converts_nesting_and_keeps_arrays():
    arr = np.arange(4)
    src = {"curves": {"ILM": arr}, "volume_size": (1, 2, 3)}
    rec = DataDict.from_dict(src)
    assert isinstance(rec, dict) and isinstance(rec["curves"], DataDict)
    assert rec["curves"]["ILM"] is arr and rec.curves is rec["curves"]
    assert rec["curves"] is not src["curves"]
    with pytest.raises(AttributeError):
        rec.missing
    with pytest.raises(TypeError, match="data"):
        DataDict.from_dict([1, 2])


def test_datadict_copy_pickle_and_plain_conversion():
    rec = DataDict.from_dict({"a": {"b": np.ones(2)}, "n": 1})
    c = rec.copy()
    assert type(c) is DataDict and c is not rec and c["a"] is rec["a"]
    d = copy.deepcopy(rec)
    assert type(d["a"]) is DataDict and d["a"]["b"] is not rec["a"]["b"]
    p = pickle.loads(pickle.dumps(rec))
    assert type(p) is DataDict and np.array_equal(p["a"]["b"], rec["a"]["b"])
    plain = rec.to_dict()
    assert type(plain) is dict and type(plain["a"]) is dict and plain["a"]["b"] is rec["a"]["b"]
    assert DataDict({"volume_size": (1, 2, 3)})["volume_size"] == (1, 2, 3)


def test_datadict_from_dict_survives_self_reference():
    src = {"a": 1}
    src["self"] = src
    rec = DataDict.from_dict(src)
    assert rec["self"] is rec


# ----------------------------------------------------------------------- Utils
@pytest.fixture
def workspace():
    return {"vol": np.arange(6).reshape(1, 2, 3), "rec": {"curve": {"ILM": [1, 2]}}, "a.b": 5, "lst": [10, 20]}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("a.b", 5),
        ("rec.curve", {"ILM": [1, 2]}),
        ("rec['curve']['ILM']", [1, 2]),
        ('rec["curve"].ILM', [1, 2]),
        ("lst[1]", 20),
        ("lst[-1]", 20),
    ],
)
def test_workspace_variable_lookup_by_name_and_path(workspace, name, expected):
    assert Utils.get_var_from_ws_with_var_name(workspace, name) == expected


def test_workspace_variable_lookup_returns_the_same_object(workspace):
    assert Utils.get_var_from_ws_with_var_name(workspace, "vol") is workspace["vol"]


@pytest.mark.parametrize(
    "name", ["nope", "vol.__class__", "rec.missing", "lst[5]", "vol;import os", " vol", "rec[", "lst[0]()"]
)
def test_workspace_variable_lookup_fails_with_key_error(workspace, name):
    with pytest.raises(KeyError):
        Utils.get_var_from_ws_with_var_name(workspace, name)


def test_workspace_variable_lookup_without_workspace():
    with pytest.raises(KeyError):
        Utils.get_var_from_ws_with_var_name(None, "x")
    with pytest.raises(TypeError):
        Utils.get_var_from_ws_with_var_name({}, None)


def test_describe_value_for_listings():
    assert Utils.describe_value(np.zeros((2, 3), np.uint8)) == ("(2, 3)", "uint8")
    assert Utils.describe_value({"a": 1}) == ("1 entries", "dict")
    assert Utils.describe_value(3.5) == ("", "float")
