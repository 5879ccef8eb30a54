// Model file manager of the package: locating, downloading, checking and reassembling
// the enciphered model file. Console lines go to sys.stdout, written and flushed with
// the GIL held; downloads, digests and assembly run with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "octseg/download.hpp"
#include "octseg/md5.hpp"
#include "octseg/model_files.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fs = std::filesystem;
using nlohmann::json;
using octseg::ModelFileManager;

namespace {

// This is a borrowed handle set once in NB_MODULE. package_root and download_options read __file__
// and _DOWNLOAD_TIMEOUT through it, so both need the module to be initialised first.
nb::handle g_module;  // this module: its __file__ and its _DOWNLOAD_TIMEOUT setting

nb::str decode_text(std::string_view text) {
  // With "surrogateescape", bytes that are not valid UTF-8 become lone surrogates instead of
  // raising, so paths and messages in other encodings still reach Python.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

// Writes console text to sys.stdout and flushes; called from the engine, with or
// without the GIL. A failing stream must not turn into a failure of the operation.
void write_stdout(std::string_view text) {
  // Acquiring works whether or not the calling thread already holds the GIL, which is why engine
  // code running with the GIL released can call this.
  nb::gil_scoped_acquire gil;
  try {
    nb::object out = nb::module_::import_("sys").attr("stdout");
    // sys.stdout can be None, for example under a windowless interpreter. The text is then dropped
    // silently.
    if (out.is_none()) return;
    out.attr("write")(decode_text(text));
    out.attr("flush")();
  } catch (nb::python_error& e) {
    // The error is reported through sys.unraisablehook and cleared, so the operation that wrote
    // the line carries on.
    e.discard_as_unraisable("writing the model file manager's output to sys.stdout");
  }
}

const octseg::Console& console() {
  // A function-local static is built once, with thread-safe initialisation. All operations share
  // this one Console that routes text to write_stdout.
  static const octseg::Console c{&write_stdout};
  return c;
}

// Declared ahead because download_options needs the package root to resolve the base address.
fs::path package_root();

// Every setting an operation needs (time-out, base address), read with the GIL held
// before the operation releases it: the environment is only read while no Python
// thread can change it. A base address that cannot be resolved is raised later, where
// the operation needs it.
octseg::DownloadOptions download_options(nb::handle timeout = nb::none(), bool with_base_url = false) {
  octseg::DownloadOptions o;
  // Each variable is copied only when it is set; otherwise the option keeps its default value.
  for (auto [name, value] : {std::pair{"SSL_CERT_FILE", &o.ca_file}, std::pair{"SSL_CERT_DIR", &o.ca_dir}})
    if (const char* v = std::getenv(name)) *value = v;
  if (with_base_url) {
    try {
      o.base_url = octseg::resolve_model_download_url(package_root(), octseg::default_model_download_url());
    } catch (...) {
      o.base_url_error = std::current_exception();
    }
  }
  // An explicit time-out wins. Otherwise the module attribute _DOWNLOAD_TIMEOUT is read at call
  // time, so Python code can reassign it. None from either source leaves the option's default.
  nb::object t = timeout.is_none() ? nb::getattr(g_module, "_DOWNLOAD_TIMEOUT", nb::none()) : nb::borrow(timeout);
  if (!t.is_none()) {
    const double v = nb::cast<double>(t);
    // `!(v > 0)` also catches NaN, because every comparison with NaN is false, and isfinite
    // refuses infinity. For example, 0 and -5 are refused while 30.5 is accepted.
    if (!(v > 0) || !std::isfinite(v))
      throw nb::value_error("the download time-out must be a positive number of seconds");
    o.timeout_seconds = v;
  }
  return o;
}

// The package root: two levels above this module's file, symbolic links resolved.
fs::path package_root() {
  const auto file = nb::cast<fs::path>(g_module.attr("__file__"));
  // Two parents above the resolved module file: a file at a/b/c/mod.so gives a/b.
  return fs::weakly_canonical(fs::absolute(file)).parent_path().parent_path();
}

// ---- JSON <-> Python ------------------------------------------------------------

[[noreturn]] void too_deep() {
  throw nb::value_error(
      ("metadata values nest deeper than " + std::to_string(octseg::kMaxMetadataDepth) + " levels").c_str());
}

nb::object to_python(const json& v, int depth = 0) {
  // Depth starts at 0 for the top value and grows by one for each array or object level, matching
  // from_python.
  if (depth > octseg::kMaxMetadataDepth) too_deep();
  switch (v.type()) {
    case json::value_t::null:
      return nb::none();
    case json::value_t::boolean:
      return nb::bool_(v.get<bool>());
    case json::value_t::number_integer:
      return nb::int_(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      // Unsigned values above the int64 range need the unsigned long long constructor; the int64
      // path would misread them.
      return nb::steal(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case json::value_t::number_float:
      return nb::float_(v.get<double>());
    case json::value_t::string:
      return decode_text(v.get_ref<const std::string&>());
    case json::value_t::array: {
      nb::list l;
      for (const json& e : v) l.append(to_python(e, depth + 1));
      return l;
    }
    case json::value_t::object: {
      nb::dict d;
      for (auto it = v.begin(); it != v.end(); ++it) d[decode_text(it.key())] = to_python(it.value(), depth + 1);
      return d;
    }
    default:
      // Any other JSON type, such as binary or discarded values, maps to None.
      return nb::none();
  }
}

std::string utf8_of(nb::handle s) {
  Py_ssize_t n = 0;
  // The returned pointer belongs to the str object, so the text is copied out. A str holding lone
  // surrogates fails here with the pending UnicodeEncodeError.
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) throw nb::python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

// A self-containing record nests without end and is refused by the same limit.
json from_python(nb::handle o, int depth = 0) {
  if (depth > octseg::kMaxMetadataDepth) too_deep();
  if (o.is_none()) return nullptr;
  // The bool test must come before the int test, because Python's bool is a subclass of int;
  // otherwise True would become the number 1.
  if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    // Values that fit in long long become int64. Larger non-negative values go through the
    // unsigned path. A negative overflow or a value above 2^64-1 leaves an OverflowError, which is
    // raised.
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(v);
    const unsigned long long u = PyLong_AsUnsignedLongLong(o.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::uint64_t>(u);
  }
  if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
  if (PyUnicode_Check(o.ptr())) return utf8_of(o);
  if (PyDict_Check(o.ptr())) {
    json obj = json::object();
    // The keys land in an nlohmann::json object, which keeps them sorted, so a round trip through
    // to_python returns the keys in sorted order.
    for (auto [k, v] : nb::borrow<nb::dict>(o)) {
      if (!PyUnicode_Check(k.ptr())) throw nb::type_error("metadata keys must be texts");
      obj[utf8_of(k)] = from_python(v, depth + 1);
    }
    return obj;
  }
  // Only lists and tuples become arrays. Sets and other iterables fall through to the TypeError
  // below.
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    json arr = json::array();
    for (nb::handle e : o) arr.push_back(from_python(e, depth + 1));
    return arr;
  }
  throw nb::type_error(
      ("metadata values must be JSON values, not " + std::string(nb::type_name(o.type()).c_str())).c_str());
}

// ---- the single instance --------------------------------------------------------

// Construction: the instance test happens without the lock and again under it, so
// concurrent first constructions make one object. Initialisation runs once; when it
// fails the next construction tries again.
nb::object construct_manager() {
  nb::handle cls = nb::type<ModelFileManager>();
  // This first test runs with the GIL held but without the process lock, so the common case of an
  // existing instance takes no lock.
  nb::object inst = cls.attr("_instance");
  if (inst.is_none()) {
    octseg::ProcessLock& lock = ModelFileManager::class_lock();
    {
      // The GIL is released while waiting, so a thread that holds the process lock and needs the
      // GIL can finish instead of deadlocking with this one.
      nb::gil_scoped_release unlocked;
      lock.lock();
    }
    try {
      // The attribute is read again under the lock, because another thread may have stored the
      // instance while this one waited.
      inst = cls.attr("_instance");
      if (inst.is_none()) {
        // The reference policy makes the Python object a non-owning wrapper of the C++ singleton,
        // so Python never deletes it.
        inst = nb::cast(&ModelFileManager::instance(), nb::rv_policy::reference);
        nb::setattr(cls, "_instance", inst);
      }
    } catch (...) {
      // The lock is taken and released by hand rather than by a scope guard, so every exit path
      // must release it before the exception leaves.
      lock.unlock();
      throw;
    }
    lock.unlock();
  }
  auto& mgr = nb::cast<ModelFileManager&>(inst);
  // Initialisation happens outside the lock and is tried again on each construction until
  // initialized() reports true.
  if (!mgr.initialized()) mgr.initialize(package_root());
  return inst;
}

ModelFileManager& manager() { return nb::cast<ModelFileManager&>(construct_manager()); }

// An empty optional becomes None; a present path becomes a Python path object.
nb::object path_or_none(const std::optional<fs::path>& p) { return p ? nb::cast(*p) : nb::none(); }

// Each engine exception type maps to a Python exception. Any other exception escapes the rethrow,
// which lets nanobind try its remaining translators.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const octseg::MetadataError& e) {
    // A missing key becomes KeyError; every other metadata problem becomes TypeError.
    PyErr_SetString(e.kind() == octseg::MetadataError::Kind::MissingKey ? PyExc_KeyError : PyExc_TypeError, e.what());
  } catch (const octseg::NotInitializedError& e) {
    PyErr_SetString(PyExc_AttributeError, e.what());
  } catch (const octseg::ManifestError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const octseg::DownloadError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const fs::filesystem_error& e) {
    // OSError(errno, text, filename) picks the matching subclass (FileNotFoundError, ...).
    const std::string msg = e.code().message();
    nb::object filename = e.path1().empty() ? nb::none() : nb::cast(e.path1().string());
    nb::object exc =
        nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.code().value(), msg.c_str(), filename.ptr()));
    // If building the OSError failed, the call has already set a Python error, which is left in
    // place.
    if (!exc.is_valid()) return;  // the call has set its own error
    // The error is raised with the class that OSError chose, for example errno ENOENT gives a
    // FileNotFoundError instance carrying the filename.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  }
}

}  // namespace

NB_MODULE(oxmerrow, m) {
  // Stored before any function is registered, so every function below can rely on it.
  g_module = m;
  m.doc() = "Model file manager: finds, downloads, checks (MD5) and reassembles the enciphered model file.";
  nb::register_exception_translator(&translate);

  const std::string model_name(octseg::kModelName);
  m.attr("_MODEL_NAME") = model_name;
  m.attr("DEFAULT_MODEL_DOWNLOAD_URL") = octseg::default_model_download_url();
  m.attr("_MODEL_URL_ENV") = std::string(octseg::kModelUrlEnv);
  m.attr("_MODEL_CACHE_DIR_ENV") = std::string(octseg::kModelCacheDirEnv);
  m.attr("_DOWNLOAD_CHUNK") = octseg::kDownloadBlock;
  // Seconds allowed for connecting and for every wait for data during a download.
  m.attr("_DOWNLOAD_TIMEOUT") = octseg::kDefaultDownloadTimeout;

  // The lock is exposed with the method names of threading.Lock, so Python code can use either
  // form.
  nb::class_<octseg::ProcessLock>(m, "_ModelLock", "The model file manager's one non-reentrant lock.")
      .def(
          "acquire",
          [](octseg::ProcessLock& l, bool blocking, double timeout) {
            // As threading.Lock: NaN and negative values other than -1 are refused; an
            // infinite or very long time-out waits without limit.
            if (std::isnan(timeout)) throw nb::value_error("Invalid value NaN (not a number)");
            if (!blocking) {
              if (timeout != -1.0) throw nb::value_error("can't specify a timeout for a non-blocking call");
              // A non-blocking attempt never waits, so the GIL stays held.
              return l.try_lock();
            }
            if (timeout < 0 && timeout != -1.0) throw nb::value_error("timeout value must be a non-negative number");
            // The GIL is released during the wait, so the thread holding the lock can run and
            // release it.
            nb::gil_scoped_release unlocked;
            return l.try_lock_for(timeout);
          },
          "blocking"_a = true, "timeout"_a = -1.0)
      .def("release",
           [](octseg::ProcessLock& l) {
             try {
               // Releasing a lock that is not held raises RuntimeError, the same as
               // threading.Lock.
               l.unlock();
             } catch (const std::logic_error& e) {
               throw nb::builtin_exception(nb::exception_type::runtime_error, e.what());
             }
           })
      .def("locked", &octseg::ProcessLock::locked)
      .def("__enter__",
           [](octseg::ProcessLock& l) {
             // Entering with a `with` block always waits without a time-out and returns True, like
             // threading.Lock.__enter__.
             nb::gil_scoped_release unlocked;
             l.lock();
             return true;
           })
      .def("__exit__", [](octseg::ProcessLock& l, nb::args) { l.unlock(); });

  nb::class_<ModelFileManager> cls(m, "ModelFileManager",
                                   "Manages model file reassembly from local chunks or a remote download.");
  // This starts as None; construct_manager stores the single wrapper here and compares against
  // None.
  cls.attr("_instance") = nb::none();
  // This is the same lock object that construct_manager takes, so Python code holding `_lock`
  // blocks the first construction.
  cls.attr("_lock") = nb::cast(&ModelFileManager::class_lock(), nb::rv_policy::reference);
  // Calling ModelFileManager() goes through construct_manager and returns the shared instance
  // instead of building a new object.
  cls.def(nb::new_([]() { return construct_manager(); }));
  // The class holds its instance; drop that reference at interpreter exit so the pair
  // is collected like any other module content.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([]() { nb::setattr(nb::type<ModelFileManager>(), "_instance", nb::none()); }));

  cls.def_prop_ro("package_model_dir", [](const ModelFileManager& s) { return s.package_model_dir(); })
      .def_prop_ro("model_dir", [](const ModelFileManager& s) { return s.model_dir(); })
      .def_prop_ro("package_chunks_dir", [](const ModelFileManager& s) { return s.package_chunks_dir(); })
      .def_prop_ro("metadata_file", [](const ModelFileManager& s) { return s.metadata_file(); })
      .def_prop_ro("cache_dir", [](const ModelFileManager& s) { return s.cache_dir(); })
      .def_prop_ro("chunks_dir", [](const ModelFileManager& s) { return s.chunks_dir(); })
      .def_prop_ro("model_file", [](const ModelFileManager& s) { return s.model_file(); })
      .def_prop_ro("_initialized", [](const ModelFileManager& s) {
        // Raising AttributeError instead of returning False lets hasattr(manager, "_initialized")
        // report whether initialisation has finished.
        if (!s.initialized()) throw nb::attribute_error("_initialized");
        return true;
      });

  // nanobind converts the arguments before the call guard releases the GIL and converts the result
  // after it is taken back, so only the digest runs without the GIL.
  cls.def(
         "_calculate_md5",
         [](const ModelFileManager&, const fs::path& file_path) { return ModelFileManager::calculate_md5(file_path); },
         "file_path"_a, nb::call_guard<nb::gil_scoped_release>(),
         "Lowercase hexadecimal MD5 digest of a file, read in blocks.")
      .def(
          "_load_metadata",
          [](const ModelFileManager& s) {
            // The metadata is loaded without the GIL; its conversion to Python objects happens
            // afterwards, once the GIL is held again.
            std::optional<json> md;
            {
              nb::gil_scoped_release unlocked;
              md = s.load_metadata(console());
            }
            return md ? to_python(*md) : nb::none();
          },
          "The metadata record, or None when the metadata file is missing or cannot be loaded.")
      .def(
          "_verify_reassembled_file",
          [](const ModelFileManager& s, nb::handle metadata) {
            // The metadata is converted from Python objects while the GIL is still held; only the
            // verification runs without it.
            const json md = from_python(metadata);
            nb::gil_scoped_release unlocked;
            return s.verify_reassembled_file(md, console());
          },
          "metadata"_a, "True when the model file exists and matches original_size and original_md5.")
      .def(
          "has_bundled_chunks", [](const ModelFileManager& s) { return s.has_bundled_chunks(console()); },
          nb::call_guard<nb::gil_scoped_release>(),
          "True when the package's chunk folder holds a file for every listed chunk.")
      .def(
          "_local_chunks_dir",
          [](const ModelFileManager& s) {
            std::optional<fs::path> d;
            {
              nb::gil_scoped_release unlocked;
              d = s.local_chunks_dir(console());
            }
            return path_or_none(d);
          },
          "The first local chunk folder that holds every listed chunk, or None.")
      .def(
          "_download_chunks",
          [](const ModelFileManager& s) {
            // Settings and the base address are read before the GIL is released, as
            // download_options requires.
            const auto opts = download_options(nb::none(), true);
            nb::gil_scoped_release unlocked;
            return s.download_chunks(console(), opts);
          },
          "Fetches every listed chunk that is not cached with its MD5; True when all are in place.")
      .def(
          "_reassemble_from",
          [](const ModelFileManager& s, const fs::path& chunks_dir, nb::handle metadata) {
            const json md = from_python(metadata);
            nb::gil_scoped_release unlocked;
            return s.reassemble_from(chunks_dir, md, console());
          },
          "chunks_dir"_a, "metadata"_a, "Builds and verifies the model file from one chunk folder.")
      .def(
          "reassemble_model_file",
          [](const ModelFileManager& s, bool force, bool allow_download) {
            // The same order applies here: options are read with the GIL held, then the rebuild
            // and any download run without it.
            const auto opts = download_options(nb::none(), true);
            nb::gil_scoped_release unlocked;
            return s.reassemble_model_file(force, allow_download, console(), opts);
          },
          "force"_a = false, "allow_download"_a = true, "True when a verified model file is in place.")
      .def(
          "get_model_file_path",
          [](const ModelFileManager& s, bool allow_download) {
            const auto opts = download_options(nb::none(), true);
            std::optional<fs::path> p;
            {
              nb::gil_scoped_release unlocked;
              p = s.get_model_file_path(allow_download, console(), opts);
            }
            return path_or_none(p);
          },
          "allow_download"_a = true, "Path of the verified model file, or None.")
      .def(
          "is_model_ready", [](const ModelFileManager& s) { return s.is_model_ready(); },
          "True when the model file exists (its content is not examined).");

  // The module-level form always allows downloading and creates or initialises the manager on
  // first use.
  m.def(
      "get_model_file_path",
      []() {
        ModelFileManager& s = manager();
        const auto opts = download_options(nb::none(), true);
        std::optional<fs::path> p;
        {
          nb::gil_scoped_release unlocked;
          p = s.get_model_file_path(true, console(), opts);
        }
        return path_or_none(p);
      },
      "Path of the verified model file (rebuilt or downloaded when needed), or None.");
  m.def(
      "ensure_model_ready",
      []() {
        // manager() may construct and initialise the instance, which needs the GIL, so it runs
        // before the release.
        ModelFileManager& s = manager();
        nb::gil_scoped_release unlocked;
        return s.ensure_model_ready(console());
      },
      "True when a verified model file is in place, using local chunk folders only.");
  m.def(
      "has_bundled_chunks",
      []() {
        ModelFileManager& s = manager();
        nb::gil_scoped_release unlocked;
        return s.has_bundled_chunks(console());
      },
      "True when the package's chunk folder holds every listed chunk.");

  m.def("_user_model_cache_dir", &octseg::user_model_cache_dir, "Root of the per-user model cache.");
  m.def(
      "_resolve_model_download_url",
      []() {
        // The resolved address passes through decode_text, so bytes that are not UTF-8 still yield
        // a Python str.
        return decode_text(octseg::resolve_model_download_url(package_root(), octseg::default_model_download_url()));
      },
      "Base address of the model chunks.");
  m.def(
      "_report_progress",
      [](const std::string& description, std::int64_t done, std::int64_t total) {
        // This runs with the GIL held; write_stdout acquires it again, which is allowed for the
        // thread that already holds it.
        octseg::report_progress(console(), description, done, total);
      },
      "description"_a, "done"_a, "total"_a, "Writes one progress line to sys.stdout.");
  m.def(
      "_download_file",
      [](const std::string& url, const fs::path& dest, const std::string& description, nb::handle timeout) {
        // No base address is resolved here because the caller supplies the full address.
        const auto opts = download_options(timeout);
        nb::gil_scoped_release unlocked;
        octseg::download_file(url, dest, description, console(), opts);
      },
      "url"_a, "dest"_a, "description"_a = "file", "timeout"_a = nb::none(),
      "Downloads url into dest through a partial file of its own beside dest (created exclusively,\n"
      "never through a link), moved onto dest when complete; timeout defaults to _DOWNLOAD_TIMEOUT\n"
      "seconds. Certificates are checked against the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.");
}
