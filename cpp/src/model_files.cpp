/*
 * Builds a single model file from chunk files listed in a JSON metadata file, and downloads the
 * chunks into a per-user cache when the package does not bundle them. ModelFileManager is a
 * process-wide singleton whose paths are set once by initialize(). get_model_file_path() and
 * ensure_model_ready() take a shared ProcessLock and call reassemble_model_file(). That method
 * loads the metadata, checks the chunk names, picks a complete chunk folder or downloads one, and
 * hands it to reassemble_from(). Reassembly streams each chunk into a temporary file beside the
 * model file while hashing it, verifies the total size and MD5 against the metadata, and then
 * renames the result into place; malformed metadata raises MetadataError through the key_of
 * helpers.
 */
#include "octseg/model_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "octseg/md5.hpp"

namespace octseg {
namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------------------
// ProcessLock

void ProcessLock::lock() {
  // Blocks on the condition variable until no holder remains; the predicate form rechecks held_
  // after each wakeup, including spurious ones.
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [this] { return !held_; });
  held_ = true;
}

// Never waits: returns false at once when another caller holds the lock.
bool ProcessLock::try_lock() {
  std::lock_guard<std::mutex> g(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool ProcessLock::try_lock_for(double seconds) {
  // Beyond a year the wait counts as unlimited: the clock's deadline would overflow.
  constexpr double kLongestWait = 365.0 * 86400.0;
  // A negative value takes the unlimited wait, and so does NaN, because every comparison with NaN
  // is false and the negated test then holds.
  if (seconds < 0 || !(seconds <= kLongestWait)) {
    lock();
    return true;
  }
  std::unique_lock<std::mutex> g(m_);
  const auto limit = std::chrono::duration<double>(seconds);
  // With a predicate, wait_for returns false only when the deadline passes with held_ still set.
  if (!cv_.wait_for(g, limit, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void ProcessLock::unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Releasing a lock that nobody holds throws instead of being ignored.
    if (!held_) throw std::logic_error("release unlocked lock");
    held_ = false;
  }
  // The notify comes after the mutex is released, so the woken waiter can take it at once; waking
  // one waiter suffices because only one can acquire the lock.
  cv_.notify_one();
}

bool ProcessLock::locked() const {
  std::lock_guard<std::mutex> g(m_);
  return held_;
}

// ---------------------------------------------------------------------------
// Names and texts

bool is_valid_chunk_name(std::string_view name) {
  static constexpr std::string_view kPrefix = "layersegmodel.";
  // A name needs the prefix plus at least one more character: "layersegmodel." alone fails, while
  // "layersegmodel.001" passes this test.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  // Only letters, digits, '.', '_' and '-' may follow, so no path separator can appear in a chunk
  // name.
  for (char c : name.substr(kPrefix.size())) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Rejects any "..", as in "layersegmodel.a..b", and also any name ending in ".part".
  if (name.find("..") != std::string_view::npos) return false;
  if (name.size() >= 5 && name.substr(name.size() - 5) == ".part") return false;
  return true;
}

std::string python_repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Uses single quotes unless the text holds a single quote and no double quote, so it's becomes
  // "it's"; a text holding both kinds keeps single quotes and escapes each single quote.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

// Joins the quoted items with ", " inside brackets, e.g. ['a', 'b'], which is how the error
// messages list chunk names.
std::string python_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += python_repr(items[i]);
  }
  out += "]";
  return out;
}

namespace {

// Copy buffer size for reassembly: 2^18 = 262144 bytes.
constexpr std::size_t kCopyBlock = 1u << 18;

// Metadata accessors with the failure kinds a dictionary lookup would give.
const json& key_of(const json& obj, const char* key, const char* what) {
  // A non-object raises WrongType and an absent key raises MissingKey, both as MetadataError,
  // which get_model_file_path turns into a message.
  if (!obj.is_object())
    throw MetadataError(MetadataError::Kind::WrongType, std::string(what) + " is not a JSON object");
  const auto it = obj.find(key);
  if (it == obj.end())
    throw MetadataError(MetadataError::Kind::MissingKey, std::string(what) + " has no '" + key + "'");
  return *it;
}

const json& chunk_list(const json& metadata) {
  const json& c = key_of(metadata, "chunks", "the metadata");
  if (!c.is_array()) throw MetadataError(MetadataError::Kind::WrongType, "the metadata's 'chunks' is not a list");
  return c;
}

const std::string& chunk_filename(const json& entry) {
  const json& f = key_of(entry, "filename", "a chunk entry");
  if (!f.is_string()) throw MetadataError(MetadataError::Kind::WrongType, "a chunk entry's 'filename' is not a text");
  // The returned reference points into the metadata document, which must outlive it.
  return f.get_ref<const std::string&>();
}

std::vector<std::string> chunk_filenames(const json& metadata) {
  std::vector<std::string> names;
  for (const json& e : chunk_list(metadata)) names.push_back(chunk_filename(e));
  return names;
}

bool text_equals(const json& v, const std::string& s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// A value as Python's str() writes it (texts bare; other values as JSON text).
std::string py_str(const json& v) {
  // For example, null prints None, true prints True, 5 prints 5, and a text prints without quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Python's == between a JSON value and a file size.
bool equals_size(const json& v, std::uintmax_t size) {
  // Integers compare exactly and a negative one never matches. A float such as 1024.0 matches a
  // 1024-byte file, true matches size 1 and false size 0, and any other type never matches.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == size;
  if (v.is_number_integer())
    return v.get<std::int64_t>() >= 0 && static_cast<std::uintmax_t>(v.get<std::int64_t>()) == size;
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(size);
  if (v.is_boolean()) return static_cast<std::uintmax_t>(v.get<bool>() ? 1 : 0) == size;
  return false;
}

// Bytes a chunk may have: its listed "size", else the whole file's "original_size",
// else no limit.
std::int64_t listed_chunk_size(const json& entry, const json& metadata) {
  // The entry is tried before the metadata, and a value counts only as a non-negative integer; a
  // float or negative size is skipped, giving -1 (no limit) when neither key qualifies.
  for (const json* owner : {&entry, &metadata}) {
    const char* key = owner == &entry ? "size" : "original_size";
    const auto it = owner->find(key);
    if (it != owner->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  }
  return -1;
}

// These quiet checks report false on any filesystem error instead of throwing.
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

[[noreturn]] void throw_errno(const char* what, const fs::path& p) {
  // Reads the current errno, so it must run right after the failing system call.
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Owns a descriptor and closes it on scope exit; copying is disabled so the descriptor is closed
// once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const char* data, std::size_t n, const fs::path& p) {
  std::size_t off = 0;
  while (off < n) {
    // write may store fewer bytes than asked, so the loop resumes at the new offset and retries
    // after a signal interruption.
    const ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write file", p);
    }
    off += static_cast<std::size_t>(w);
  }
}

// A file created beside `final_path` under a unique name; removed on destruction
// unless moved onto its final name by commit().
class TempFile {
 public:
  explicit TempFile(const fs::path& final_path) {
    // The counter is shared by all instances so names within one process differ, and the process
    // id keeps processes apart.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = final_path;
      candidate += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
      // O_EXCL makes the open fail with EEXIST when anything already has that name, so an existing
      // file is never reused.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = candidate;
        return;
      }
      // Only a name collision moves on to the next counter value, up to 100 tries; any other error
      // throws at once.
      if (errno != EEXIST) throw_errno("cannot create file", candidate);
    }
    throw fs::filesystem_error("cannot create a temporary file", final_path,
                               std::make_error_code(std::errc::file_exists));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Without commit the partial file is deleted, so an exception or early return during reassembly
  // leaves no temporary file behind.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Flushes to disk and closes.
  void finish() {
    if (::fsync(fd_) != 0) throw_errno("cannot write file", path_);
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("cannot close file", path_);
  }

  void commit(const fs::path& final_path) {
    // rename replaces any file already at final_path. If it throws, committed_ stays false and the
    // destructor removes the temporary file.
    fs::rename(path_, final_path);
    committed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Appends `chunk` to `out_fd` and returns its MD5, from one read of the chunk.
std::string append_chunk(const fs::path& chunk, int out_fd, const fs::path& out_path, std::vector<char>& buf) {
  // Each block is hashed and written in the same pass, so the chunk is read only once; a read
  // interrupted by a signal is retried.
  Fd in(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_errno("cannot open chunk", chunk);
  Md5 h;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read chunk", chunk);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    write_all(out_fd, buf.data(), static_cast<std::size_t>(n), out_path);
  }
  return h.hex_digest();
}

}  // namespace

// ---------------------------------------------------------------------------
// ModelFileManager

ModelFileManager& ModelFileManager::instance() {
  // A function-local static gives one manager per process, constructed on first use.
  static ModelFileManager m;
  return m;
}

ProcessLock& ModelFileManager::class_lock() {
  // One lock is shared by get_model_file_path and ensure_model_ready, so one caller's reassembly
  // never overlaps another's.
  static ProcessLock lock;
  return lock;
}

void ModelFileManager::initialize(const fs::path& package_root) {
  // The unlocked check is the fast path and the check under the mutex stops concurrent first calls
  // from setting paths twice; any later call with other roots is ignored.
  if (initialized()) return;
  std::lock_guard<std::mutex> g(init_mutex_);
  if (initialized()) return;
  set_paths(package_root, user_model_cache_dir());
}

void ModelFileManager::initialize(const fs::path& package_root, const fs::path& cache_root) {
  if (initialized()) return;
  std::lock_guard<std::mutex> g(init_mutex_);
  if (initialized()) return;
  set_paths(package_root, cache_root);
}

void ModelFileManager::set_paths(const fs::path& package_root, const fs::path& cache_root) {
  Paths p;
  p.package_root = package_root;
  p.package_model_dir = package_root / "model";
  p.package_chunks_dir = p.package_model_dir / "chunks";
  p.metadata_file = p.package_chunks_dir / "layersegmodel.meta.json";
  p.cache_dir = cache_root / std::string(kModelName);
  p.chunks_dir = p.cache_dir / "chunks";
  p.model_file = p.cache_dir / "layersegmodel.enc";
  paths_ = std::move(p);
  // The release store comes after paths_ is complete, so a thread that sees initialized() true
  // also sees the paths.
  initialized_.store(true, std::memory_order_release);
}

const ModelFileManager::Paths& ModelFileManager::paths() const {
  // Every path accessor fails this way until initialize() has run.
  if (!initialized()) throw NotInitializedError("the model file manager is not initialised");
  return paths_;
}

std::string ModelFileManager::calculate_md5(const fs::path& file) { return md5_file_hex(file); }

std::optional<json> ModelFileManager::load_metadata(const Console& out) const {
  const fs::path& file = metadata_file();
  // A missing metadata file yields no value and no warning, while read and parse failures print a
  // warning.
  if (!exists_quiet(file)) return std::nullopt;
  try {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw_errno("cannot open metadata file", file);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw_errno("cannot read metadata file", file);
    // Text starting with these three bytes is rejected with its own message before parsing.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
      throw std::runtime_error("the file begins with a byte-order mark, which is not JSON text");
    // The callback sees each parse event with its nesting depth and aborts the parse once the
    // depth exceeds kMaxMetadataDepth.
    json doc = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxMetadataDepth)
        throw std::runtime_error("values nest deeper than " + std::to_string(kMaxMetadataDepth) + " levels");
      return true;
    });
    // A document that is only null counts as absent without a warning; any other non-object is
    // reported.
    if (doc.is_null()) return std::nullopt;
    if (!doc.is_object()) throw std::runtime_error("the top level of the metadata is not a JSON object");
    return doc;
  } catch (const std::exception& e) {
    out.line(std::string("Warning: Failed to load metadata: ") + e.what());
    return std::nullopt;
  }
}

// A path where the model file belongs that holds something else (a folder, a device, a
// pipe) is reported and left alone: it is never read, replaced or removed.
bool ModelFileManager::refuse_non_file(const fs::path& file, const Console& out) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // Nothing is refused when the status cannot be read, the path does not exist, or it is a regular
  // file; fs::status follows symbolic links, so a link to a regular file passes.
  if (ec || !fs::exists(st) || fs::is_regular_file(st)) return false;
  out.line("Error: The model file path is " + std::string(fs::is_directory(st) ? "a folder" : "not a regular file") +
           ", so no model file can be kept there: " + file.string());
  return true;
}

bool ModelFileManager::verify_file(const fs::path& file, const json& metadata, const Console& out) const {
  if (!exists_quiet(file)) return false;
  if (refuse_non_file(file, out)) return false;
  // The size is checked before hashing, so a wrong-size file is rejected without reading it. A
  // missing original_size or original_md5 throws MetadataError to the caller.
  const std::uintmax_t actual_size = fs::file_size(file);
  const json& expected_size = key_of(metadata, "original_size", "the metadata");
  if (!equals_size(expected_size, actual_size)) {
    out.line("Warning: File size mismatch. Expected " + py_str(expected_size) + ", got " + std::to_string(actual_size));
    return false;
  }
  const std::string actual_md5 = calculate_md5(file);
  const json& expected_md5 = key_of(metadata, "original_md5", "the metadata");
  // A non-text original_md5 never matches.
  if (!text_equals(expected_md5, actual_md5)) {
    out.line("Warning: MD5 mismatch. Expected " + py_str(expected_md5) + ", got " + actual_md5);
    return false;
  }
  return true;
}

bool ModelFileManager::verify_reassembled_file(const json& metadata, const Console& out) const {
  return verify_file(model_file(), metadata, out);
}

bool ModelFileManager::chunk_names_ok(const json& metadata, const Console& out) const {
  const std::string prefix = std::string(kModelName) + ".";
  std::vector<std::string> foreign, unsafe;
  // All offending names are gathered so one message lists them, and foreign names are reported
  // ahead of unsafe ones.
  for (const std::string& name : chunk_filenames(metadata)) {
    if (name.rfind(prefix, 0) != 0)
      foreign.push_back(name);
    else if (!is_valid_chunk_name(name))
      unsafe.push_back(name);
  }
  if (!foreign.empty()) {
    out.line("Error: metadata lists chunks that do not belong to model '" + std::string(kModelName) +
             "': " + python_list_repr(foreign));
    return false;
  }
  if (!unsafe.empty()) {
    out.line("Error: metadata lists chunk names that are not plain file names: " + python_list_repr(unsafe));
    return false;
  }
  return true;
}

bool ModelFileManager::has_bundled_chunks(const Console& out) const {
  const auto metadata = load_metadata(out);
  if (!metadata) return false;
  if (!is_dir_quiet(package_chunks_dir())) return false;
  if (!chunk_names_ok(*metadata, out)) return false;
  // When the folder exists, an empty chunk list counts as bundled.
  for (const json& entry : chunk_list(*metadata))
    if (!is_regular_quiet(package_chunks_dir() / chunk_filename(entry))) return false;
  return true;
}

std::optional<fs::path> ModelFileManager::local_chunks_dir(const Console& out) const {
  const auto metadata = load_metadata(out);
  if (!metadata) return std::nullopt;
  // The names are read before chunk_names_ok runs, so a malformed chunk list throws MetadataError
  // here.
  const std::vector<std::string> names = chunk_filenames(*metadata);
  if (!chunk_names_ok(*metadata, out)) return std::nullopt;
  // The package folder is tried before the cache, and a folder is chosen only when every listed
  // name is a regular file in it.
  for (const fs::path* candidate : {&package_chunks_dir(), &chunks_dir()}) {
    if (!is_dir_quiet(*candidate)) continue;
    bool complete = true;
    for (const std::string& name : names) {
      if (!is_regular_quiet(*candidate / name)) {
        complete = false;
        break;
      }
    }
    if (complete) return *candidate;
  }
  return std::nullopt;
}

bool ModelFileManager::download_chunks(const Console& out, const DownloadOptions& options) const {
  const std::string base = base_url_of(options, package_root());
  // An empty base URL leaves nothing to download from.
  if (base.empty()) {
    out.line("Model chunks are not bundled and no download URL is configured.");
    return false;
  }
  const auto metadata = load_metadata(out);
  if (!metadata) {
    out.line("Error: metadata file not found; cannot download model chunks.");
    return false;
  }
  if (!chunk_names_ok(*metadata, out)) return false;

  try {
    fs::create_directories(chunks_dir());
    for (const json& entry : chunk_list(*metadata)) {
      const std::string& name = chunk_filename(entry);
      const fs::path dest = chunks_dir() / name;
      // A cached chunk whose MD5 already matches is kept, so a rerun after a partial download
      // fetches only the chunks that are missing or differ.
      if (is_regular_quiet(dest) && text_equals(key_of(entry, "md5", "a chunk entry"), calculate_md5(dest))) {
        out.line("  already cached: " + name);
        continue;
      }
      const json& md5 = key_of(entry, "md5", "a chunk entry");
      DownloadOptions chunk_options = options;
      // A non-text md5 passes an empty expected digest, and max_bytes is the listed size, or -1
      // for no limit.
      chunk_options.expected_md5 = md5.is_string() ? md5.get<std::string>() : std::string();
      chunk_options.max_bytes = listed_chunk_size(entry, *metadata);
      try {
        download_file(chunk_url(base, name), dest, name, out, chunk_options);
      } catch (const ChecksumError&) {
        // The transfer was discarded; a copy in place (another process's) stays.
        out.line("Error: MD5 mismatch for " + name);
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    out.line(std::string("Failed to download model chunks: ") + e.what());
    return false;
  }
}

bool ModelFileManager::reassemble_from(const fs::path& dir, const json& metadata, const Console& out) const {
  try {
    // Malformed metadata is reported here instead of being thrown.
    if (!chunk_names_ok(metadata, out)) return false;
  } catch (const std::exception& e) {
    out.line(std::string("Error during reassembly: ") + e.what());
    return false;
  }
  if (refuse_non_file(model_file(), out)) return false;
  fs::create_directories(cache_dir());
  try {
    // The temporary file sits in cache_dir beside the model file, so the final rename stays within
    // one folder.
    TempFile tmp(model_file());
    std::vector<char> buf(kCopyBlock);
    for (const json& entry : chunk_list(metadata)) {
      const std::string& name = chunk_filename(entry);
      const fs::path chunk_path = dir / name;
      if (!exists_quiet(chunk_path)) {
        out.line("Error: Chunk not found: " + chunk_path.string());
        return false;
      }
      const std::string digest = append_chunk(chunk_path, tmp.fd(), tmp.path(), buf);
      // Each chunk's digest is checked right after it is appended; on the first mismatch the
      // return destroys tmp, which deletes the partial file.
      if (!text_equals(key_of(entry, "md5", "a chunk entry"), digest)) {
        out.line("Error: Chunk integrity check failed for " + name);
        return false;
      }
    }
    // The file is flushed and closed before verify_file reads it back, so the size and MD5 cover
    // every byte written.
    tmp.finish();
    if (!verify_file(tmp.path(), metadata, out)) {
      out.line("Error: Reassembled file verification failed");
      return false;
    }
    // The model file name appears only once the whole file has verified, so that name never holds
    // a partial model.
    tmp.commit(model_file());
    return true;
  } catch (const std::exception& e) {
    out.line(std::string("Error during reassembly: ") + e.what());
    return false;
  }
}

// Order of sources: an existing model file that verifies; else the package's chunk
// folder or the cache's, whichever is complete by name first; else a download into the
// cache when allowed. A cache chunk set that fails reassembly is discarded once and
// downloaded again.
bool ModelFileManager::reassemble_model_file(bool force, bool allow_download, const Console& out,
                                             const DownloadOptions& options) const {
  const auto metadata = load_metadata(out);
  if (!metadata) {
    out.line("Error: Metadata file not found: " + metadata_file().string());
    return false;
  }
  if (refuse_non_file(model_file(), out)) return false;
  // Without force, an existing file that verifies ends the search at once; one that fails is
  // deleted before the rebuild.
  if (!force && exists_quiet(model_file())) {
    if (verify_reassembled_file(*metadata, out)) return true;
    out.line("Existing model file failed verification, rebuilding...");
    fs::remove(model_file());
  }
  if (!chunk_names_ok(*metadata, out)) return false;

  // There are at most two passes. A cache chunk set that fails reassembly while downloads are
  // allowed is removed and fetched again on pass 1; a failing package folder or a second failure
  // returns false.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<fs::path> dir = local_chunks_dir(out);
    if (!dir) {
      if (!allow_download) return false;
      if (!download_chunks(out, options)) return false;
      // After a download the chunks are in the cache folder.
      dir = chunks_dir();
    }
    if (reassemble_from(*dir, *metadata, out)) return true;
    if (allow_download && *dir == chunks_dir() && pass == 0) {
      std::error_code ec;
      fs::remove_all(chunks_dir(), ec);
      continue;
    }
    return false;
  }
  return false;
}

std::optional<fs::path> ModelFileManager::get_model_file_path(bool allow_download, const Console& out,
                                                              const DownloadOptions& options) const {
  // Holds the shared lock for the whole check or rebuild. A MetadataError becomes a message and no
  // path, while other exceptions reach the caller.
  std::lock_guard<ProcessLock> g(class_lock());
  try {
    if (reassemble_model_file(false, allow_download, out, options)) return model_file();
  } catch (const MetadataError& e) {
    out.line(std::string("Error: Invalid model metadata: ") + e.what());
  }
  return std::nullopt;
}

bool ModelFileManager::ensure_model_ready(const Console& out) const {
  std::lock_guard<ProcessLock> g(class_lock());
  // Uses local chunks only and never downloads.
  return reassemble_model_file(false, false, out, DownloadOptions{});
}

// Only checks that something exists at the model path; it does not verify the size or MD5.
bool ModelFileManager::is_model_ready() const { return exists_quiet(model_file()); }

}  // namespace octseg
