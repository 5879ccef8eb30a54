/*
 * Tests the download helpers: the progress-line text and its final newline, joining a chunk name
 * onto a base address, whitespace stripping, home-directory expansion, and download_file throwing
 * DownloadError for a file: address after printing only its announcement line and writing no file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "octseg/download.hpp"

TEST(Download, ProgressLineForms) {
  // 1048576 bytes print as 1.0 MB; with a total of 0 the total and the percentage are left out;
  // 786432 bytes (0.75 MB) print rounded as 0.8.
  EXPECT_EQ(octseg::format_progress("file", 1048576, 20971520), "\r  file:     1.0 /    20.0 MB (  5%)");
  EXPECT_EQ(octseg::format_progress("file", 20971520, 0), "\r  file:    20.0 MB");
  EXPECT_EQ(octseg::format_progress("c", 3 * 262144, 1048576), "\r  c:     0.8 /     1.0 MB ( 75%)");

  std::string out;
  octseg::Console c{[&out](std::string_view s) { out += s; }};
  // A newline is added once the done count equals a known total, and not when the total is 0.
  octseg::report_progress(c, "file", 20971520, 20971520);
  EXPECT_EQ(out, "\r  file:    20.0 /    20.0 MB (100%)\n");
  out.clear();
  octseg::report_progress(c, "file", 40 * 1048576, 0);
  EXPECT_EQ(out, "\r  file:    40.0 MB");
}

TEST(Download, ChunkAddressHasOneSeparator) {
  EXPECT_EQ(octseg::chunk_url("https://h/m", "layersegmodel.000"), "https://h/m/layersegmodel.000");
  // Extra trailing slashes on the base collapse into one separator.
  EXPECT_EQ(octseg::chunk_url("https://h/m///", "layersegmodel.000"), "https://h/m/layersegmodel.000");
  EXPECT_EQ(octseg::default_model_download_url().substr(0, 8), "https://");
  EXPECT_EQ(octseg::default_model_download_url().back(), 'l');
}

TEST(Download, StripAndExpandUser) {
  EXPECT_EQ(octseg::strip_whitespace(" \t a b \r\n"), "a b");
  EXPECT_EQ(octseg::strip_whitespace("   "), "");
  ::setenv("HOME", "/home/tester/", 1);
  EXPECT_EQ(octseg::expand_user("~"), "/home/tester");
  EXPECT_EQ(octseg::expand_user("~/cache"), "/home/tester/cache");
  EXPECT_EQ(octseg::expand_user("rel/~x"), "rel/~x");
  // A tilde that is not at the start, or that names an unknown user, leaves the path unchanged.
  EXPECT_EQ(octseg::expand_user("~no_such_user_here/x"), "~no_such_user_here/x");
}

TEST(Download, RefusesOtherSchemesAndWritesNothing) {
  // The process id in the directory name keeps concurrent test runs apart.
  const auto dest = std::filesystem::temp_directory_path() / ("octseg_dl_" + std::to_string(::getpid())) / "f";
  std::string out;
  octseg::Console c{[&out](std::string_view s) { out += s; }};
  EXPECT_THROW(octseg::download_file("file:///etc/hostname", dest, "f", c), octseg::DownloadError);
  EXPECT_EQ(out, "Downloading f: file:///etc/hostname\n");
  // is_empty throws for a missing path, so this also requires download_file to have created the
  // parent directory while writing nothing into it.
  EXPECT_TRUE(std::filesystem::is_empty(dest.parent_path()));
  std::filesystem::remove_all(dest.parent_path());
}
