#pragma once
// The model file manager: finds the enciphered model file in the per-user cache, or
// rebuilds it from a complete chunk set (shipped with the package or downloaded), and
// verifies every chunk and the whole file by size and MD5. The file's bytes are opaque.
//
// Files: <package>/model/chunks/layersegmodel.meta.json (metadata, read only),
// <package>/model/chunks/<chunk> (shipped chunks, possibly none),
// <cache root>/layersegmodel/chunks/<chunk> (downloaded chunks),
// <cache root>/layersegmodel/layersegmodel.enc (the model file, written only here).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "octseg/download.hpp"

namespace octseg {

// A metadata record lacks a key or holds a value of the wrong type.
class MetadataError : public std::runtime_error {
 public:
  enum class Kind { MissingKey, WrongType };
  MetadataError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An operation needs the manager's paths before they were set.
class NotInitializedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Non-reentrant lock that any thread may release, with an optional time limit on
// waiting (the semantics of Python's threading.Lock). Satisfies BasicLockable.
class ProcessLock {
 public:
  void lock();
  bool try_lock();
  // Waits at most `seconds` (negative, infinite or too long for the clock: without
  // limit). `seconds` must not be NaN.
  bool try_lock_for(double seconds);
  // Throws std::logic_error when the lock is not held.
  void unlock();
  bool locked() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Deepest nesting of arrays and objects accepted in the metadata (and in records
// converted to and from it); anything deeper is refused rather than walked.
inline constexpr int kMaxMetadataDepth = 64;

// A chunk name is used as a bare file name: "layersegmodel." followed by one or more
// of A-Z a-z 0-9 . _ -, without "..", and not ending in ".part" (the name of a
// transfer in progress).
bool is_valid_chunk_name(std::string_view name);

// Python's repr() of a text, and of a list of texts: ['a', 'b'].
std::string python_repr(std::string_view s);
std::string python_list_repr(const std::vector<std::string>& items);

class ModelFileManager {
 public:
  // The single instance of the process (not initialised until `initialize`).
  static ModelFileManager& instance();
  // The one lock of the manager: guards creation of the Python-side instance,
  // get_model_file_path and ensure_model_ready.
  static ProcessLock& class_lock();

  ModelFileManager() = default;
  ModelFileManager(const ModelFileManager&) = delete;
  ModelFileManager& operator=(const ModelFileManager&) = delete;

  // Sets every path once; later calls do nothing. The cache root comes from
  // user_model_cache_dir() unless given. A failure leaves the manager uninitialised.
  void initialize(const std::filesystem::path& package_root);
  void initialize(const std::filesystem::path& package_root, const std::filesystem::path& cache_root);
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

  const std::filesystem::path& package_root() const { return paths().package_root; }
  const std::filesystem::path& package_model_dir() const { return paths().package_model_dir; }
  const std::filesystem::path& model_dir() const { return paths().package_model_dir; }
  const std::filesystem::path& package_chunks_dir() const { return paths().package_chunks_dir; }
  const std::filesystem::path& metadata_file() const { return paths().metadata_file; }
  const std::filesystem::path& cache_dir() const { return paths().cache_dir; }
  const std::filesystem::path& chunks_dir() const { return paths().chunks_dir; }
  const std::filesystem::path& model_file() const { return paths().model_file; }

  // Lowercase hexadecimal MD5 of a file, streamed.
  static std::string calculate_md5(const std::filesystem::path& file);

  // The metadata object; none when the file is missing or its top level is null.
  // Read or parse failures (a byte-order mark, which is no JSON text, or nesting deeper
  // than kMaxMetadataDepth included) print "Warning: Failed to load metadata: ..." and
  // give none.
  std::optional<nlohmann::json> load_metadata(const Console& out) const;

  // model_file exists and matches original_size and original_md5.
  bool verify_reassembled_file(const nlohmann::json& metadata, const Console& out) const;

  // The package's chunk folder holds a regular file for every listed chunk.
  bool has_bundled_chunks(const Console& out) const;

  // The package's chunk folder, else the cache's, when it holds every listed chunk.
  std::optional<std::filesystem::path> local_chunks_dir(const Console& out) const;

  // Fetches every listed chunk that is not already in chunks_dir with its MD5. Each
  // transfer is limited to the chunk's listed size and replaces its destination only
  // when its MD5 matches, so processes sharing the cache never spoil each other's chunks.
  bool download_chunks(const Console& out, const DownloadOptions& options) const;

  // Concatenates the chunks of `dir` into a temporary file beside model_file, checks
  // every chunk and the whole file, and only then moves it onto model_file. On any
  // failure the temporary file is removed and model_file is left as it was.
  bool reassemble_from(const std::filesystem::path& dir, const nlohmann::json& metadata, const Console& out) const;

  // A verified model_file in place afterwards (see the .cpp for the order of sources).
  bool reassemble_model_file(bool force, bool allow_download, const Console& out, const DownloadOptions& options) const;

  // Under class_lock(): model_file when reassemble_model_file succeeds, else none (also,
  // with a line saying why, when something other than a file stands at model_file); a
  // metadata record with a missing key or a value of the wrong type prints
  // "Error: Invalid model metadata: ..." and gives none.
  std::optional<std::filesystem::path> get_model_file_path(bool allow_download, const Console& out,
                                                           const DownloadOptions& options) const;

  // Under class_lock(): reassemble_model_file from local chunk folders only.
  bool ensure_model_ready(const Console& out) const;

  bool is_model_ready() const;

 private:
  struct Paths {
    std::filesystem::path package_root, package_model_dir, package_chunks_dir, metadata_file, cache_dir, chunks_dir,
        model_file;
  };
  const Paths& paths() const;
  void set_paths(const std::filesystem::path& package_root, const std::filesystem::path& cache_root);
  // Prints why and gives false when a chunk name is unusable.
  bool chunk_names_ok(const nlohmann::json& metadata, const Console& out) const;
  bool verify_file(const std::filesystem::path& file, const nlohmann::json& metadata, const Console& out) const;
  // Prints why and gives true when `file` exists but is no regular file (a folder, ...).
  static bool refuse_non_file(const std::filesystem::path& file, const Console& out);

  std::atomic<bool> initialized_{false};
  std::mutex init_mutex_;
  Paths paths_;
};

}  // namespace octseg
