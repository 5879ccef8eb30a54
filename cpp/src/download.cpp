/*
 * Downloads one file over HTTP or HTTPS with libcurl into a uniquely named partial file beside the
 * destination, and renames it into place only when the body is complete, within the size limit,
 * synced and matching an optional MD5. Transfer holds the state that the header, body and progress
 * callbacks share with download_file. Each callback catches its own exceptions into
 * Transfer::error and returns a value that makes libcurl abort, and download_file rethrows that
 * error once curl_easy_perform returns. The file also resolves the model base URL (environment,
 * then extension.json, then default) and expands a leading ~ in paths.
 */
#include "octseg/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "octseg/md5.hpp"

namespace octseg {
namespace fs = std::filesystem;

namespace {

// Matches the ASCII characters Python's str.strip removes: space, tab through carriage return, and
// the four separators 0x1c to 0x1f.
bool is_py_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::optional<std::string> getenv_str(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_of_current_user() {
  // A HOME that is set but empty is returned as the empty string; the password database is
  // consulted only when HOME is unset.
  if (auto h = getenv_str("HOME")) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return std::nullopt;
}

// Only `s` is lowercased, so `prefix` must already be lower case: "HTTP/1.1 200" matches "http/".
bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Text form of a manifest value: strings as they are, other values as JSON text
// (true as Python writes it).
std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Follows Python truthiness: null, false, 0, 0.0 and empty strings, arrays and objects are false.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<std::int64_t>() != 0;
  if (v.is_string() || v.is_array() || v.is_object())
    return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
  return true;
}

std::optional<std::string> read_whole_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return s;
}

// Mebibytes, right-aligned with one decimal: 1572864 bytes gives "    1.5".
std::string mb(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Rounds toward negative infinity like Python's //. For example, -7 and 2 give -4, where C++
// division gives -3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t percent(std::int64_t done, std::int64_t total) {
  // The total is clamped to 1 so that a zero total cannot divide by zero. For example, done 3 and
  // total 7 give 300/7 = 42.
  return floor_div(done * 100, std::max<std::int64_t>(total, 1));
}

std::once_flag g_curl_once;

void curl_global_once() {
  // If the lambda throws, std::call_once leaves the flag unset, so a later download retries the
  // initialisation.
  std::call_once(g_curl_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw DownloadError("cannot initialise the HTTP client");
  });
}

[[noreturn]] void throw_errno(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  const Console* out = nullptr;
  std::string description;
  fs::path part;
  int fd = -1;
  // Body bytes gather here; `fill` counts the bytes in use, and a full block is hashed and written
  // as one step.
  std::vector<char> block = std::vector<char>(kDownloadBlock);
  std::size_t fill = 0;
  // Content-Length of the current response; 0 means unknown.
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t last_pct = 0;
  // Byte count at which the next progress line is due when the size is unknown.
  std::int64_t next_mark = kUnknownSizeReportStep;
  std::int64_t max_bytes = -1;  // negative: no limit
  Md5 digest;
  // Exception caught inside a callback, rethrown by download_file after curl_easy_perform.
  std::exception_ptr error;
  // Stall guard: the time of the last byte received (headers or body).
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  double timeout_seconds = kDefaultDownloadTimeout;

  // Writes the buffered bytes as one step and reports progress as due.
  void flush_block() {
    // Hashing the bytes in the order they are written makes the digest that of the finished file.
    digest.update(block.data(), fill);
    std::size_t off = 0;
    while (off < fill) {
      // write may store fewer bytes than asked, so the loop resumes at `off`; a call interrupted
      // by a signal is simply retried.
      const ssize_t n = ::write(fd, block.data() + off, fill - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write partial file", part);
      }
      off += static_cast<std::size_t>(n);
    }
    done += static_cast<std::int64_t>(fill);
    fill = 0;
    if (total != 0) {
      const std::int64_t pct = percent(done, total);
      // Reports every 5 points and always at the end. With total 1000 and 100-byte blocks, the
      // first flush gives pct 10, which is 0 + 5 or more, so it is reported. last_pct becomes 100
      // only once done reaches total.
      if (pct >= last_pct + 5 || done >= total) {
        report_progress(*out, description, done, total);
        last_pct = pct;
      }
    } else if (done >= next_mark) {
      report_progress(*out, description, done, 0);
      next_mark += kUnknownSizeReportStep;
    }
  }
};

// libcurl calls this once per header line, status line included. Returning anything other than n
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * nitems;
  t->last_data = std::chrono::steady_clock::now();
  try {
    std::string_view line(data, n);
    if (ieq_prefix(line, "http/")) {
      // Each status line starts a new response, so only the Content-Length of the final response
      // after redirects counts.
      t->total = 0;  // a new response (after a redirect): forget the previous headers
    } else if (ieq_prefix(line, "content-length:")) {
      // The prefix "content-length:" is 15 characters long.
      const std::string value = strip_whitespace(line.substr(15));
      if (value.empty()) {
        t->total = 0;
      } else {
        std::int64_t v = 0;
        for (char c : value) {
          // Rejects any non-digit, sign or inner space. It also stops before v * 10 + 9 could
          // overflow int64.
          if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10)
            throw DownloadError("invalid Content-Length header: '" + value + "'");
          v = v * 10 + (c - '0');
        }
        t->total = v;
        // Fails before any body arrives when the announced size is already over the limit.
        if (t->max_bytes >= 0 && v > t->max_bytes)
          throw DownloadError("the server announces " + std::to_string(v) + " bytes, more than the " +
                              std::to_string(t->max_bytes) + " expected");
      }
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * nmemb;
  t->last_data = std::chrono::steady_clock::now();
  try {
    // Counts the bytes already written, the bytes buffered and the incoming chunk, so the limit
    // holds before anything is copied.
    const auto received = t->done + static_cast<std::int64_t>(t->fill) + static_cast<std::int64_t>(n);
    if (t->max_bytes >= 0 && received > t->max_bytes)
      throw DownloadError("the server sent more than the " + std::to_string(t->max_bytes) + " bytes expected");
    std::size_t off = 0;
    while (off < n) {
      const std::size_t take = std::min(n - off, t->block.size() - t->fill);
      std::copy_n(data + off, take, t->block.data() + t->fill);
      t->fill += take;
      off += take;
      // Leaves a partial block in the buffer; download_file writes that tail after the transfer.
      if (t->fill == t->block.size()) t->flush_block();
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

// Called by libcurl at least about once a second, also while nothing arrives.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer. `error` is set first so that the caller reports the
  // stall rather than libcurl's abort code.
  auto* t = static_cast<Transfer*>(userdata);
  const std::chrono::duration<double> idle = std::chrono::steady_clock::now() - t->last_data;
  if (idle.count() > t->timeout_seconds) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "timed out: no data received for %g seconds", t->timeout_seconds);
    t->error = std::make_exception_ptr(DownloadError(buf));
    return 1;
  }
  return 0;
}

// Frees the handle on every exit path. `h` is null when curl_easy_init fails, and download_file
// checks for that.
struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

template <typename T>
void setopt(CURL* h, CURLoption opt, T value) {
  // Any option libcurl refuses turns into a DownloadError.
  if (curl_easy_setopt(h, opt, value) != CURLE_OK) throw DownloadError("cannot configure the HTTP client");
}

// Creates "<dest name>.<8 random hex digits>.part" in dest's folder: exclusively (an
// existing file or symbolic link of that name is never opened), so that every transfer
// writes a file of its own. Returns the descriptor and sets `part`.
int create_partial(const fs::path& dest, fs::path& part) {
  // Each thread seeds its own generator once.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rng() & 0xffffffffu));
    fs::path candidate = dest;
    candidate += suffix;
    // O_EXCL together with O_NOFOLLOW fails on any existing name, a symbolic link included. The
    // 0666 mode is still reduced by the umask.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      part = candidate;
      return fd;
    }
    // Only a name collision is retried. After 100 collisions the function gives up with
    // file_exists.
    if (errno != EEXIST) throw_errno("cannot create partial file", candidate);
  }
  throw fs::filesystem_error("cannot create a partial file", dest, std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::string default_model_download_url() {
  // The prefix and the model name are joined with no separator added.
  std::string s(kDefaultModelUrlPrefix);
  s += kModelName;
  return s;
}

std::string strip_whitespace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_py_space(s[b])) ++b;
  while (e > b && is_py_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string expand_user(const std::string& path) {
  // "~" and "~/x" use the current user's home, and "~name/x" uses that user's password entry. An
  // unknown user or missing home leaves the path unchanged.
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::size_t end = slash == std::string::npos ? path.size() : slash;
  std::optional<std::string> home;
  if (end == 1) {
    home = home_of_current_user();
  } else {
    const std::string user = path.substr(1, end - 1);
    if (const passwd* pw = ::getpwnam(user.c_str()); pw != nullptr && pw->pw_dir != nullptr)
      home = std::string(pw->pw_dir);
  }
  if (!home) return path;
  std::string h = *home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  std::string result = h + path.substr(end);
  return result.empty() ? std::string("/") : result;
}

fs::path user_model_cache_dir() {
  if (auto v = getenv_str(kModelCacheDirEnv); v && !v->empty()) return fs::path(expand_user(*v));
  const std::string home = expand_user("~");
  // expand_user returns "~" unchanged only when no home directory could be found.
  if (home == "~") throw std::runtime_error("Could not determine home directory.");
  return fs::path(home) / ".korvex" / "extensions" / "korvex_ext_retinal_layer_segmentation";
}

std::string resolve_model_download_url(const fs::path& package_root, std::string_view default_url) {
  // The environment variable wins when it is non-empty. After it comes a truthy model_download_url
  // in the manifest, then the default.
  if (auto v = getenv_str(kModelUrlEnv); v && !v->empty()) return strip_whitespace(*v);

  const fs::path manifest = package_root / "extension.json";
  std::error_code ec;
  // A missing, unreadable or unparsable manifest is silently skipped. Valid JSON that is not an
  // object throws.
  if (fs::is_regular_file(manifest, ec)) {
    std::optional<std::string> text = read_whole_file(manifest);
    // A byte-order mark is not JSON text; such a manifest is ignored like any other invalid one.
    const bool bom = text && text->rfind("\xEF\xBB\xBF", 0) == 0;
    if (text && !bom) {
      nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_discarded()) {
        if (!doc.is_object()) throw ManifestError("extension.json: the top level is not a JSON object");
        const auto it = doc.find("model_download_url");
        // A number such as 5 yields "5" and true yields "True"; false, 0 and "" fall through to
        // the default.
        if (it != doc.end() && truthy(*it)) return strip_whitespace(value_text(*it));
      }
    }
  }
  return std::string(default_url);
}

std::string base_url_of(const DownloadOptions& options, const fs::path& package_root) {
  // An error stored while the options were built takes precedence over both the explicit URL and
  // resolution.
  if (options.base_url_error) std::rethrow_exception(options.base_url_error);
  if (options.base_url) return *options.base_url;
  return resolve_model_download_url(package_root, default_model_download_url());
}

std::string chunk_url(std::string_view base, std::string_view filename) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string s(base);
  s += '/';
  s += filename;
  return s;
}

std::string format_progress(std::string_view description, std::int64_t done, std::int64_t total) {
  // The leading carriage return makes each report overwrite the previous one. For example, 5242880
  // of 10485760 bytes shows ":     5.0 /    10.0 MB ( 50%)".
  std::string s = "\r  ";
  s += description;
  s += ": ";
  s += mb(done);
  if (total != 0) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%3lld", static_cast<long long>(percent(done, total)));
    s += " / ";
    s += mb(total);
    s += " MB (";
    s += pct;
    s += "%)";
  } else {
    s += " MB";
  }
  return s;
}

void report_progress(const Console& out, std::string_view description, std::int64_t done, std::int64_t total) {
  out.text(format_progress(description, done, total));
  // Ends the progress line once a known total is reached.
  if (total != 0 && done >= total) out.text("\n");
}

void download_file(const std::string& url, const fs::path& dest, std::string_view description, const Console& out,
                   const DownloadOptions& options) {
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  out.line("Downloading " + std::string(description) + ": " + url);

  Transfer t;
  t.out = &out;
  t.description = std::string(description);
  t.max_bytes = options.max_bytes;

  // fd is cleared before closing, so the catch block never closes it a second time even when close
  // fails.
  auto close_part = [&t] {
    if (t.fd >= 0) {
      const int fd = t.fd;
      t.fd = -1;
      if (::close(fd) != 0) throw_errno("cannot close partial file", t.part);
    }
  };

  try {
    curl_global_once();
    CurlHandle curl;
    if (curl.h == nullptr) throw DownloadError("cannot create an HTTP request");
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The time-out is clamped to at least 1 ms, so a zero or negative option still yields a
    // positive connect time-out.
    const double timeout = std::max(options.timeout_seconds, 0.001);
    const bool https = ieq_prefix(url, "https://");

    setopt(curl.h, CURLOPT_URL, url.c_str());
    setopt(curl.h, CURLOPT_HTTPGET, 1L);
    setopt(curl.h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that starts on HTTPS may only be redirected to HTTPS.
    setopt(curl.h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    setopt(curl.h, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(curl.h, CURLOPT_MAXREDIRS, 10L);
    // HTTP status codes of 400 and above make curl_easy_perform fail instead of storing the error
    // page.
    setopt(curl.h, CURLOPT_FAILONERROR, 1L);
    // libcurl then uses no signals for its time-outs, which matters when transfers run on several
    // threads.
    setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    setopt(curl.h, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(curl.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) setopt(curl.h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.ca_dir.empty()) setopt(curl.h, CURLOPT_CAPATH, options.ca_dir.c_str());
    // The time-out bounds connecting and every wait for data, not the whole transfer:
    // a transfer that receives no byte for that long is abandoned (on_progress).
    setopt(curl.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));
    t.timeout_seconds = timeout;
    setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
    setopt(curl.h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    setopt(curl.h, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    setopt(curl.h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBlock));
    // libcurl writes its message into errbuf, so errbuf must outlive curl_easy_perform.
    setopt(curl.h, CURLOPT_ERRORBUFFER, errbuf);
    setopt(curl.h, CURLOPT_HEADERFUNCTION, &on_header);
    setopt(curl.h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    setopt(curl.h, CURLOPT_WRITEFUNCTION, &on_body);
    setopt(curl.h, CURLOPT_WRITEDATA, static_cast<void*>(&t));

    // The partial file is created only after every option has been set, so a configuration failure
    // leaves no file behind.
    t.fd = create_partial(dest, t.part);

    // Restarts the stall clock so that time spent on setup does not count as idle.
    t.last_data = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl.h);
    // A callback's own error explains the abort better than rc, which would only report an aborted
    // write or callback.
    if (t.error) std::rethrow_exception(t.error);
    if (rc != CURLE_OK) {
      std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      throw DownloadError(msg + " (" + url + ")");
    }
    if (t.fill > 0) t.flush_block();
    // The data reaches the disk before the rename makes it visible under the final name.
    if (::fsync(t.fd) != 0) throw_errno("cannot write partial file", t.part);
    close_part();
    // A known size that was never fully received means the body ended short. This check applies
    // only when total is non-zero.
    if (t.total != 0 && t.last_pct < 100) {
      report_progress(out, description, t.done, t.total);
      throw DownloadError("transfer ended after " + std::to_string(t.done) + " of " + std::to_string(t.total) +
                          " bytes (" + url + ")");
    }
    if (options.expected_md5 && t.digest.hex_digest() != *options.expected_md5)
      throw ChecksumError("MD5 mismatch (" + url + ")");
    // Replaces `dest` in one step; the partial file lies in the same folder.
    fs::rename(t.part, dest);
  } catch (...) {
    // Close errors are ignored here. The partial file is removed and the original exception
    // propagates.
    if (t.fd >= 0) ::close(t.fd);
    if (!t.part.empty()) {
      std::error_code ec;
      fs::remove(t.part, ec);
    }
    throw;
  }
}

}  // namespace octseg
