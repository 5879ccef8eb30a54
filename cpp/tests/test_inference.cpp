/*
 * Checks the octseg inference helpers one function at a time, on tiny vectors whose results can be
 * worked out by hand. Each View3 or View2 is built from a data pointer, its extents and its
 * strides over a plain vector. Most cases therefore use frames of 1 x 1, so only the frame axis
 * matters. The cases follow the data from input frames to the network batch, from class scores
 * back to full-size labels, through the worker pool, and on to the final label and curve edits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "octseg/inference.hpp"

using octseg::View2;
using octseg::View3;

// Indices mirror about both ends without repeating the edge, so for 4 frames the pattern repeats
// every 6 (-1 maps to 1, 4 maps to 2). With a single frame every index maps to 0.
TEST(ReflectIndex, MirrorsWithoutRepeatingEdges) {
  std::vector<std::ptrdiff_t> got;
  for (std::ptrdiff_t j = -4; j <= 7; ++j) got.push_back(octseg::reflect_index(j, 4));
  EXPECT_EQ(got, (std::vector<std::ptrdiff_t>{2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1}));
  EXPECT_EQ(octseg::reflect_index(-3, 1), 0);
  EXPECT_EQ(octseg::reflect_index(2, 2), 0);
}

TEST(AverageNeighbourFrames, InteriorOnlyFromOriginalValues) {
  std::vector<float> src{0, 3, 6, 9}, dst(4);  // 4 frames of 1 x 1
  View3<const float> s{src.data(), {4, 1, 1}, {1, 1, 1}};
  View3<float> d{dst.data(), {4, 1, 1}, {1, 1, 1}};
  octseg::average_neighbour_frames(s, d);
  // Interior frames become the mean of themselves and their two neighbours, and the end frames are
  // copied, so a linear ramp comes back unchanged: (0+3+6)/3 = 3.
  EXPECT_EQ(dst, (std::vector<float>{0, 3, 6, 9}));
  std::vector<float> src2{1, 5, 0, 7}, dst2(4);
  octseg::average_neighbour_frames({src2.data(), {4, 1, 1}, {1, 1, 1}}, {dst2.data(), {4, 1, 1}, {1, 1, 1}});
  // Frame 1 is (1+5+0)/3 = 2. Frame 2 is (5+0+7)/3 = 4, but would be 3 if it read the new 2
  // instead of the original 5.
  EXPECT_FLOAT_EQ(dst2[1], 2.0f);
  EXPECT_FLOAT_EQ(dst2[2], 4.0f);
  EXPECT_EQ(dst2[0], 1.0f);
  EXPECT_EQ(dst2[3], 7.0f);
  std::vector<float> two{1, 2}, two_out(2);
  octseg::average_neighbour_frames({two.data(), {2, 1, 1}, {1, 1, 1}}, {two_out.data(), {2, 1, 1}, {1, 1, 1}});
  EXPECT_EQ(two_out, two);
}

TEST(BuildBatchInput, ChannelsAreMirroredNeighbours) {
  std::vector<float> vol{10, 11, 12};  // 3 frames of 1 x 1
  View3<const float> v{vol.data(), {3, 1, 1}, {1, 1, 1}};
  std::vector<std::ptrdiff_t> frames{0, 2};
  std::vector<float> out(2 * 3);
  // Each listed frame yields as many channels as requested, centred on it and mirrored at the
  // ends. Frame 0 with 3 channels reads frames -1, 0 and 1, which become 1, 0 and 1, giving 11,
  // 10, 11.
  octseg::build_batch_input(v, frames.data(), 2, 3, 1, 1, out.data());
  EXPECT_EQ(out, (std::vector<float>{11, 10, 11, 11, 12, 11}));
  std::vector<float> even(4);
  std::vector<std::ptrdiff_t> f1{1};
  octseg::build_batch_input(v, f1.data(), 1, 4, 1, 1, even.data());  // frames i-2 .. i+1
  EXPECT_EQ(even, (std::vector<float>{11, 10, 11, 12}));
}

TEST(BuildBatchInput, ResizesToNetworkSize) {
  std::vector<float> vol(2 * 4, 0.0f);
  for (int c = 0; c < 4; ++c) vol[static_cast<std::size_t>(4 + c)] = 1.0f;  // row 1 of the one frame
  View3<const float> v{vol.data(), {1, 2, 4}, {8, 4, 1}};
  std::vector<std::ptrdiff_t> frames{0};
  std::vector<float> out(4 * 2);
  // The 2 x 4 frame is resized to 8 values. Only the corners are checked: the first comes from the
  // row of zeros and the last from the row of ones.
  octseg::build_batch_input(v, frames.data(), 1, 1, 4, 2, out.data());
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[7], 1.0f);
}

TEST(ArgmaxClasses, LowestIndexWinsTiesAndNanIsLargest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 1 image, 3 classes, 1 x 4 pixels
  std::vector<float> scores{1, 5, 2, 0, /*k1*/ 1, 2, 7, nan, /*k2*/ 3, 5, 7, 9};
  std::vector<std::uint8_t> lab(4);
  // Scores are stored class by class. Pixel 1 ties at 5 between classes 0 and 2 and takes class 0.
  // Pixel 3 takes class 1 because NaN ranks above 9.
  octseg::argmax_classes(scores.data(), 1, 3, 1, 4, lab.data());
  EXPECT_EQ(lab, (std::vector<std::uint8_t>{2, 0, 1, 1}));
}

TEST(RestoreLabels, NearestNeighbour) {
  std::vector<std::uint8_t> small{1, 2, 3, 4}, big(16);
  octseg::restore_labels(small.data(), 2, 2, 4, 4, big.data());
  EXPECT_EQ(big, (std::vector<std::uint8_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

TEST(ResolveWorkerCount, FollowsRequestJobsAndCpus) {
  // A non-positive first argument takes the CPU count. A positive one is capped only by the job
  // count (16 with 10 jobs gives 10, above 8 CPUs). Zero jobs still give 1 worker, and 0 CPUs
  // falls back to 4.
  EXPECT_EQ(octseg::resolve_worker_count(0, 10, 8), 8);
  EXPECT_EQ(octseg::resolve_worker_count(-2, 3, 8), 3);
  EXPECT_EQ(octseg::resolve_worker_count(16, 10, 8), 10);
  EXPECT_EQ(octseg::resolve_worker_count(4, 0, 8), 1);
  EXPECT_EQ(octseg::resolve_worker_count(0, 10, 0), 4);
}

TEST(RunParallel, RunsEveryTaskAndCollectsFailures) {
  std::vector<std::atomic<int>> hits(50);
  // Every index runs exactly once even when others throw. The two exceptions are returned in a
  // list instead of stopping the run.
  auto errors = octseg::run_parallel(50, 4, [&](std::size_t i) {
    hits[i].fetch_add(1);
    if (i == 7 || i == 31) throw std::runtime_error("boom");
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_TRUE(octseg::run_parallel(0, 4, [](std::size_t) {}).empty());
}

TEST(LabelPostProcessing, CleanupFluidAndCurveShift) {
  std::vector<std::uint8_t> lab{0, 1, 2, 3, 7}, keep{1, 1, 0, 1, 0}, out(5), fl(5);
  octseg::multiply_labels(lab.data(), keep.data(), 5, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 0, 3, 0}));
  // Only labels 1 and 2 count as fluid. Without the flag both become 1; with it they keep their
  // own values. Every other label becomes 0.
  octseg::fluid_labels(lab.data(), 5, false, fl.data());
  EXPECT_EQ(fl, (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
  octseg::fluid_labels(lab.data(), 5, true, fl.data());
  EXPECT_EQ(fl, (std::vector<std::uint8_t>{0, 1, 2, 0, 0}));

  std::vector<float> in{10, 20}, res(2);  // 1 frame, 1 surface, 2 A-scans
  std::vector<double> off{3, 5};
  View2<const double> o{off.data(), {1, 2}, {2, 1}};
  // With the flag set, each value becomes input + 100 - offset (10 + 100 - 3 = 107). With it
  // clear, the offsets are ignored and 1.0 is added (10 + 1 = 11).
  octseg::shift_curves({in.data(), {1, 1, 2}, {2, 2, 1}}, o, true, 100.0, {res.data(), {1, 1, 2}, {2, 2, 1}});
  EXPECT_EQ(res, (std::vector<float>{107, 115}));
  octseg::shift_curves({in.data(), {1, 1, 2}, {2, 2, 1}}, o, false, 1.0, {res.data(), {1, 1, 2}, {2, 2, 1}});
  EXPECT_EQ(res, (std::vector<float>{11, 21}));
}
