/*
 * Exposes model loading to Python. loadDLModel reads an enciphered model file, parses its header
 * for the payload size, and deciphers it straight into a new bytes object. model_key reports the
 * key that a call without `key` would use. That key comes from an environment variable when it is
 * set, otherwise from the manifest that package_manifest finds beside the package's __init__.
 * register_model_loading also creates the ModelLoadError type and a translator that turns
 * octseg::ModelCipherError into it, or into OSError for I/O failures.
 */
#pragma once
// loadDLModel: deciphers a shipped model file for the inference session factory;
// model_key: the configured model key.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "octseg/model_cipher.hpp"

namespace utils_model {

namespace nb = nanobind;
using namespace nb::literals;

// The environment variable whose value overrides the manifest's key.
inline constexpr const char* kModelKeyEnv = "KORVEX_EXT_MODEL_KEY";

// The package manifest extension.json, in the folder of the package's __init__.
inline std::filesystem::path package_manifest() {
  // Imports the package only to find its folder; this needs the GIL, and it raises if the package
  // cannot be imported.
  nb::object pkg = nb::module_::import_("korvex_ext_retinal_layer_segmentation");
  const auto init = nb::cast<std::string>(pkg.attr("__file__"));
  return std::filesystem::path(init).parent_path() / "extension.json";
}

inline std::string configured_key() {
  const char* env = std::getenv(kModelKeyEnv);
  // An unset variable gives nullopt; configured_model_key chooses between the override and the
  // manifest. Per the model_key docstring, an empty value falls back to the manifest.
  const std::optional<std::string_view> override_key = env ? std::optional<std::string_view>(env) : std::nullopt;
  return octseg::configured_model_key(override_key, package_manifest());
}

inline void register_model_loading(nb::module_& m) {
  // Failures to decipher (not a model file, truncated, wrong key, altered file);
  // a file that cannot be read raises OSError instead.
  // The type lives as long as the process (no destructor runs after the interpreter is gone).
  static PyObject* load_error =
      PyErr_NewExceptionWithDoc("korvex_ext_retinal_layer_segmentation.utils.utils.ModelLoadError",
                                "The model file cannot be deciphered.", PyExc_ValueError, nullptr);
  // On failure PyErr_NewExceptionWithDoc returns null with a Python error set, and python_error
  // carries that error up.
  if (!load_error) throw nb::python_error();
  // borrow adds a reference for the module attribute, so the static pointer keeps its own.
  m.attr("ModelLoadError") = nb::borrow(load_error);
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void*) {
        try {
          // Only ModelCipherError is handled here; any other exception escapes this catch and is
          // left to other translators.
          std::rethrow_exception(p);
        } catch (const octseg::ModelCipherError& e) {
          // I/O failures map to OSError; every other cipher error code maps to ModelLoadError.
          PyErr_SetString(e.code() == octseg::ModelCipherErrc::io ? PyExc_OSError : load_error, e.what());
        }
      },
      nullptr);

  m.def(
      "loadDLModel",
      [](const std::filesystem::path& path, std::optional<std::string> key) -> nb::bytes {
        // An explicit key wins. Otherwise the configured key is read, which may raise
        // ModelLoadError.
        const std::string k = key ? *key : configured_key();
        // An empty key is rejected as a ValueError before any file is read.
        if (k.empty()) throw nb::value_error("loadDLModel: the model key is empty");
        std::vector<std::uint8_t> file;
        std::size_t size = 0;
        try {
          // Reading and header parsing run without the GIL. The catch below runs after the guard
          // is destroyed, so it may build Python objects.
          nb::gil_scoped_release release;
          file = octseg::read_model_file(path);
          // payload_size sizes the bytes object below, and the decipher step writes into a span of
          // exactly that size.
          size = static_cast<std::size_t>(octseg::parse_model_header(file).payload_size);
        } catch (const octseg::ModelCipherError& e) {
          if (e.code() != octseg::ModelCipherErrc::io) {
            // Non-I/O failures are rethrown with the path prefixed, and the translator turns them
            // into ModelLoadError.
            throw octseg::ModelCipherError(e.code(), "cannot load model " + path.string() + ": " + e.what());
          }
          // OSError(errno, text, filename) becomes FileNotFoundError, IsADirectoryError, ...
          nb::object exc = nb::borrow(PyExc_OSError)(e.sys_errno(), std::string(e.what()), path.string());
          // Raises the instance under its own type, which OSError's constructor picks from the
          // errno, such as FileNotFoundError.
          PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
          throw nb::python_error();
        }
        // Decipher straight into the bytes object handed back to Python.
        nb::bytes out = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!out.is_valid()) throw nb::python_error();
        char* dst = PyBytes_AS_STRING(out.ptr());
        try {
          nb::gil_scoped_release release;
          // Deciphers into the buffer with the GIL released. The bytes object is not yet visible
          // to Python, so nothing else reads it meanwhile.
          octseg::decrypt_model_into(file, k, {reinterpret_cast<std::uint8_t*>(dst), size});
        } catch (const octseg::ModelCipherError& e) {
          // Decipher failures get the path prefixed too; their codes pick OSError or
          // ModelLoadError in the translator.
          throw octseg::ModelCipherError(e.code(), "cannot load model " + path.string() + ": " + e.what());
        }
        return out;
      },
      "path"_a, "key"_a = nb::none(),
      "The deciphered model (ONNX bytes, for create_onnx_session) of the enciphered model file at\n"
      "``path``. ``key`` is the model key; None takes the configured one (see model_key).\n"
      "Raises OSError when the file cannot be read and ModelLoadError (a ValueError) when it is\n"
      "no model file, is truncated or altered, or the key is wrong. The key is never shown.");

  m.def(
      "model_key", [] { return configured_key(); },
      "The configured model key: the environment variable KORVEX_EXT_MODEL_KEY when set and not\n"
      "empty, else \"model_key\" of the package's extension.json. Raises ModelLoadError when the\n"
      "setting is missing or is not 4 decimal digits. Keep the value out of logs and messages.");
}

}  // namespace utils_model
