/*
 * These tests cover the model-file manager, which rebuilds a model from shipped chunk files into a
 * cache folder, along with its helpers for chunk names, Python-style text and a process lock. Each
 * reassembly test builds a Fixture. The Fixture writes three chunks and a metadata JSON that lists
 * every chunk's name and MD5, plus the whole file's size and MD5. It then initializes the manager
 * on the package and cache roots. The manager reports through a Console whose sink appends to the
 * fixture's out string, so tests can compare the exact message text. The tests also check the
 * final model file, that no stray files are left in the cache, and that a failure leaves existing
 * files untouched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "octseg/md5.hpp"
#include "octseg/model_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each instance gets a unique folder name built from the process id and a static counter, so
// several fixtures in one run never share a folder.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("octseg_mf_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(path);
  }
  // The error_code overload of remove_all keeps a cleanup failure from throwing out of the
  // destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Parent folders are created first, so tests can write into nested package paths that do not exist
// yet.
void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A package with three shipped chunks and a cache root, both below one temporary folder.
struct Fixture {
  TempDir dir;
  fs::path pkg = dir.path / "pkg";
  fs::path cache = dir.path / "cache";
  // std::map iterates in key order, so the constructor joins .000, .001 and .002 in that order,
  // giving 70001 + 300000 + 4 = 370005 bytes in whole.
  std::map<std::string, std::string> chunks = {{"layersegmodel.000", std::string(70000, 'a') + "x"},
                                               {"layersegmodel.001", std::string(300000, 'b')},
                                               {"layersegmodel.002", "tail"}};
  std::string whole;
  json meta;
  octseg::ModelFileManager mgr;
  std::string out;
  octseg::Console console{[this](std::string_view s) { out += s; }};

  // The metadata file must be written before mgr.initialize runs, so the manager starts with a
  // complete package.
  Fixture() {
    meta["chunks"] = json::array();
    for (const auto& [name, bytes] : chunks) {
      whole += bytes;
      meta["chunks"].push_back({{"filename", name}, {"md5", octseg::md5_hex(bytes)}});
      write_file(pkg / "model" / "chunks" / name, bytes);
    }
    meta["original_size"] = whole.size();
    meta["original_md5"] = octseg::md5_hex(whole);
    write_meta();
    mgr.initialize(pkg, cache);
  }
  void write_meta() { write_file(pkg / "model" / "chunks" / "layersegmodel.meta.json", meta.dump()); }
  // Only force varies between tests; the other arguments stay fixed.
  bool rebuild(bool force = false) { return mgr.reassemble_model_file(force, false, console, {}); }
  // Files in the cache folder other than the model file itself.
  std::vector<std::string> strays() const {
    std::vector<std::string> v;
    // directory_iterator throws on a missing folder, so the check lets strays() run before
    // anything has created the cache.
    if (fs::exists(mgr.cache_dir()))
      for (const auto& e : fs::directory_iterator(mgr.cache_dir()))
        if (e.path() != mgr.model_file()) v.push_back(e.path().filename().string());
    return v;
  }
};

}  // namespace

TEST(ChunkName, Validation) {
  // Each case is refused except the three accepted forms: slashes, backslashes, empty or dotted
  // suffixes, spaces, non-ASCII bytes and traversal are all rejected.
  const std::pair<const char*, bool> cases[] = {
      {"layersegmodel.000", true},       {"layersegmodel.enc.part-01_a", true},
      {"layersegmodel.a-b_c.9", true},   {"layersegmodel.", false},
      {"layersegmodel", false},          {"other.000", false},
      {"layersegmodel.a/b", false},      {"layersegmodel.a\\b", false},
      {"layersegmodel..", false},        {"layersegmodel.a..b", false},
      {"layersegmodel.000.part", false}, {"/layersegmodel.000", false},
      {"layersegmodel.a b", false},      {"layersegmodel.\xc3\xa9", false},
      {"../layersegmodel.000", false},   {"layersegmodel.x/../../etc", false},
  };
  // Streaming the name labels a failing case in the test output.
  for (const auto& [name, ok] : cases) EXPECT_EQ(octseg::is_valid_chunk_name(name), ok) << name;
}

TEST(ChunkName, PythonListText) {
  EXPECT_EQ(octseg::python_list_repr({"a", "b"}), "['a', 'b']");
  EXPECT_EQ(octseg::python_list_repr({}), "[]");
  // As these cases show, python_repr switches to double quotes when the text contains a single
  // quote, and otherwise escapes backslash and newline inside single quotes.
  EXPECT_EQ(octseg::python_repr("it's"), "\"it's\"");
  EXPECT_EQ(octseg::python_repr("a\\b\n"), "'a\\\\b\\n'");
}

TEST(ProcessLock, ExclusiveAndReleasableFromAnotherThread) {
  octseg::ProcessLock lock;
  lock.lock();
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(0.01));
  // The lock is released from a thread other than the one that took it, and a second unlock while
  // it is free throws logic_error.
  std::thread([&] { lock.unlock(); }).join();
  EXPECT_FALSE(lock.locked());
  EXPECT_THROW(lock.unlock(), std::logic_error);
}

TEST(ProcessLock, EndlessTimeOutsWaitForTheRelease) {
  // Each timeout, including infinity and values far beyond any real duration, must still wait for
  // the release that comes after 50 ms and then take the lock.
  for (const double seconds : {std::numeric_limits<double>::infinity(), 1e300, 1e12}) {
    octseg::ProcessLock lock;
    lock.lock();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.unlock();
    });
    EXPECT_TRUE(lock.try_lock_for(seconds)) << seconds;
    releaser.join();
    EXPECT_TRUE(lock.locked());
  }
}

TEST(Metadata, ByteOrderMarkAndDeepNestingAreRefused) {
  Fixture f;
  const fs::path file = f.mgr.metadata_file();
  // Metadata that starts with a UTF-8 byte order mark is refused.
  write_file(file, "\xEF\xBB\xBF" + f.meta.dump());
  EXPECT_FALSE(f.mgr.load_metadata(f.console));
  std::string deep = f.meta.dump();
  // Dropping the closing brace of the dumped object lets a new key be appended before the object
  // is closed again.
  deep.pop_back();
  deep += ", \"deep\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_file(file, deep);
  EXPECT_FALSE(f.mgr.load_metadata(f.console));
  // The first failure's warning must start the output at offset 0.
  EXPECT_EQ(f.out.find("Warning: Failed to load metadata: "), 0u);
  // Shallow nesting is still accepted, so only the 100000-deep case is refused.
  f.meta["deep"] = json::array({json::array({1})});
  f.write_meta();
  EXPECT_TRUE(f.mgr.load_metadata(f.console));
}

TEST(Reassembly, FromShippedChunksIntoTheCache) {
  Fixture f;
  EXPECT_TRUE(f.mgr.has_bundled_chunks(f.console));
  EXPECT_TRUE(f.rebuild());
  EXPECT_EQ(read_file(f.mgr.model_file()), f.whole);
  EXPECT_TRUE(f.strays().empty());
  EXPECT_EQ(f.out, "");
  // After a successful rebuild the output is empty, and the manager's chunks_dir no longer exists.
  EXPECT_FALSE(fs::exists(f.mgr.chunks_dir()));
}

TEST(Reassembly, BadChunkLeavesNothingAtTheFinalPath) {
  Fixture f;
  // Corrupting one chunk must produce a message that names that chunk and leave neither a model
  // file nor a partial file in the cache.
  write_file(f.mgr.package_chunks_dir() / "layersegmodel.001", "corrupt");
  EXPECT_FALSE(f.rebuild());
  EXPECT_EQ(f.out, "Error: Chunk integrity check failed for layersegmodel.001\n");
  EXPECT_FALSE(fs::exists(f.mgr.model_file()));
  EXPECT_TRUE(f.strays().empty());
}

TEST(Reassembly, MissingChunkIsReportedWithItsPath) {
  Fixture f;
  EXPECT_TRUE(f.rebuild());
  fs::remove(f.mgr.package_chunks_dir() / "layersegmodel.002");
  // Complete by name only in a folder given directly.
  EXPECT_FALSE(f.mgr.reassemble_from(f.mgr.package_chunks_dir(), f.meta, f.console));
  EXPECT_EQ(f.out, "Error: Chunk not found: " + (f.mgr.package_chunks_dir() / "layersegmodel.002").string() + "\n");
  EXPECT_EQ(read_file(f.mgr.model_file()), f.whole);  // the verified file is left alone
  EXPECT_TRUE(f.strays().empty());
}

TEST(Reassembly, ForceKeepsAValidFileUntilItsReplacementVerifies) {
  Fixture f;
  ASSERT_TRUE(f.rebuild());
  // The expected whole-file MD5 is replaced with one the real bytes cannot match.
  f.meta["original_md5"] = std::string(32, '0');
  f.write_meta();
  // The stored file no longer verifies against the changed metadata, but force skips
  // that check; the rebuilt file fails and the old one stays in place.
  EXPECT_FALSE(f.rebuild(/*force=*/true));
  EXPECT_EQ(f.out, "Warning: MD5 mismatch. Expected 00000000000000000000000000000000, got " + octseg::md5_hex(f.whole) +
                       "\nError: Reassembled file verification failed\n");
  EXPECT_EQ(read_file(f.mgr.model_file()), f.whole);
  EXPECT_TRUE(f.strays().empty());
}

TEST(Reassembly, MalformedMetadataRaisesWhereNothingCatches) {
  Fixture f;
  f.meta.erase("chunks");
  f.write_meta();
  // With no "chunks" key, MetadataError propagates out of local_chunks_dir.
  EXPECT_THROW(f.mgr.local_chunks_dir(f.console), octseg::MetadataError);
  // A chunk entry that has an md5 but no filename must raise MetadataError of kind MissingKey.
  f.meta["chunks"] = json::array({{{"md5", "x"}}});
  f.write_meta();
  try {
    f.mgr.has_bundled_chunks(f.console);
    FAIL() << "no error";
  } catch (const octseg::MetadataError& e) {
    EXPECT_EQ(e.kind(), octseg::MetadataError::Kind::MissingKey);
  }
}

TEST(Reassembly, TraversalNameTouchesNoFile) {
  Fixture f;
  write_file(f.dir.path / "outside", "secret");
  // The traversal name is refused before the cache folder is created. The message lists the
  // refused names as Python list text.
  f.meta["chunks"][1]["filename"] = "layersegmodel.x/../../../outside";
  f.write_meta();
  EXPECT_FALSE(f.rebuild());
  EXPECT_EQ(f.out,
            "Error: metadata lists chunk names that are not plain file names: "
            "['layersegmodel.x/../../../outside']\n");
  EXPECT_FALSE(fs::exists(f.mgr.cache_dir()));
}

// A folder (empty or not, or reached through a link) where the model file belongs is
// reported by every operation that would read or replace it, and left as it was.
TEST(Reassembly, FolderAtTheModelPathGivesNoneWithAMessage) {
  // The three forms are an empty folder, a folder holding a file, and a symlink in the cache that
  // points to a folder elsewhere.
  for (const char* form : {"empty", "full", "link"}) {
    SCOPED_TRACE(form);
    Fixture f;
    fs::path folder = f.mgr.model_file();
    if (std::string(form) == "link") {
      folder = f.dir.path / "elsewhere";
      fs::create_directories(f.mgr.cache_dir());
      fs::create_directory_symlink(folder, f.mgr.model_file());
    }
    fs::create_directories(folder);
    if (std::string(form) == "full") write_file(folder / "keep", "kept");
    const std::string line =
        "Error: The model file path is a folder, so no model file can be kept there: " + f.mgr.model_file().string() +
        "\n";
    EXPECT_FALSE(f.mgr.get_model_file_path(false, f.console, {}));
    EXPECT_FALSE(f.rebuild(/*force=*/true));
    EXPECT_FALSE(f.mgr.verify_reassembled_file(f.meta, f.console));
    EXPECT_FALSE(f.mgr.reassemble_from(f.mgr.package_chunks_dir(), f.meta, f.console));
    // Each of the four calls must print the same line exactly once.
    EXPECT_EQ(f.out, line + line + line + line);
    // The folder and its contents must still be in place after all four calls.
    EXPECT_TRUE(fs::is_directory(f.mgr.model_file()));
    if (std::string(form) == "full") {
      EXPECT_EQ(read_file(folder / "keep"), "kept");
    }
    EXPECT_TRUE(f.strays().empty());
  }
}
