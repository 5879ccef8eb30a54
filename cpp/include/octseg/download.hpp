#pragma once
// Download side of the model file manager: per-user cache root, base address of the
// model chunks, and the transfer of one file over HTTP(S) into place with progress
// lines. No Python here: console text goes through a Console the caller supplies.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace octseg {

// Receives console text exactly as it is to appear (line ends and carriage returns
// included). The Python binding writes it to sys.stdout and flushes.
struct Console {
  std::function<void(std::string_view)> write;

  void text(std::string_view s) const {
    if (write) write(s);
  }
  void line(std::string_view s) const {
    std::string t(s);
    t += '\n';
    text(t);
  }
};

inline constexpr std::string_view kModelName = "layersegmodel";
inline constexpr std::string_view kModelUrlEnv = "KORVEX_EXT_MODEL_URL";
inline constexpr std::string_view kModelCacheDirEnv = "KORVEX_EXT_MODEL_CACHE_DIR";
inline constexpr std::string_view kUserAgent = "korvex-ext-retinal-layer-segmentation";
// Bytes written per step of a transfer; progress is judged after each step.
inline constexpr std::size_t kDownloadBlock = 262144;
// Seconds allowed for connecting and for every wait for data.
inline constexpr double kDefaultDownloadTimeout = 120.0;
// With an unknown size a progress line is due every this many bytes.
inline constexpr std::int64_t kUnknownSizeReportStep = 20971520;

// Publisher prefix of the default base address. A neutral placeholder until a real
// download server exists: deployments set KORVEX_EXT_MODEL_URL or the manifest key
// model_download_url. The default base address is this prefix + kModelName.
inline constexpr std::string_view kDefaultModelUrlPrefix = "https://models.invalid/korvex/";
std::string default_model_download_url();

// A failed transfer (connection, HTTP status, time-out, bad header, short body).
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The manifest exists and is JSON, but its top level is not an object.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transferred bytes do not have the MD5 digest they were expected to have.
class ChecksumError : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

struct DownloadOptions {
  double timeout_seconds = kDefaultDownloadTimeout;
  // Largest body accepted, in bytes (negative: no limit). A larger announced size or a
  // body that grows past it ends the transfer.
  std::int64_t max_bytes = -1;
  // Digest the complete body must have before it may replace the destination.
  std::optional<std::string> expected_md5;
  // The base address, resolved by the caller while it may read the environment
  // (the Python binding resolves it with the GIL held); a failure to resolve it is
  // kept here and raised where the address is needed.
  std::optional<std::string> base_url;
  std::exception_ptr base_url_error;
  // Trusted certificates in place of the system's (the OpenSSL settings SSL_CERT_FILE
  // and SSL_CERT_DIR, read by the caller); empty: the system's.
  std::string ca_file;
  std::string ca_dir;
};

// The base address of `options` when the caller resolved it, else resolved now.
std::string base_url_of(const DownloadOptions& options, const std::filesystem::path& package_root);

// Python-style str.strip() of white space (ASCII white space and \x1c-\x1f).
std::string strip_whitespace(std::string_view s);

// A leading "~" or "~user" replaced by that home folder; unchanged when it cannot be
// resolved (as os.path.expanduser does).
std::string expand_user(const std::string& path);

// KORVEX_EXT_MODEL_CACHE_DIR (non-empty, "~" expanded, otherwise as given), else
// ~/.korvex/extensions/korvex_ext_retinal_layer_segmentation. Creates nothing.
std::filesystem::path user_model_cache_dir();

// KORVEX_EXT_MODEL_URL (non-empty: stripped, final even when empty), else the truthy
// value of model_download_url in package_root/extension.json (stripped), else the
// default. Unreadable or invalid manifests are ignored; a manifest whose top level is
// not an object throws ManifestError.
std::string resolve_model_download_url(const std::filesystem::path& package_root, std::string_view default_url);

// base without its trailing "/" characters, "/", file name (unescaped).
std::string chunk_url(std::string_view base, std::string_view filename);

// One progress line: "\r  <desc>: <done MB> / <total MB> MB (<pct>%)" for a known size
// (followed by "\n" once done >= total), "\r  <desc>: <done MB> MB" for an unknown one.
std::string format_progress(std::string_view description, std::int64_t done, std::int64_t total);
void report_progress(const Console& out, std::string_view description, std::int64_t done, std::int64_t total);

// GET url into dest through a partial file "<dest name>.<unique>.part" created
// exclusively (never through a symbolic link) in dest's folder, so that processes
// sharing a folder never write into each other's transfers; it is moved onto dest in
// one step when complete and, with options.expected_md5, only when its digest matches
// (ChecksumError otherwise). Only http and https are fetched (redirects too; an https
// address never follows a redirect to plain http). Certificates are checked. Throws
// DownloadError or std::filesystem::filesystem_error; the partial file never survives
// a failure and an existing dest is left unchanged.
void download_file(const std::string& url, const std::filesystem::path& dest, std::string_view description,
                   const Console& out, const DownloadOptions& options = {});

}  // namespace octseg
