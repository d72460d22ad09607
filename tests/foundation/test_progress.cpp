// Progress reporting: placeholder expansion, phases, reset, the empty stack, the engine state
// and flags, the rate estimator and the time texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cx_format.h"
#include "foundation/engine_state.h"
#include "foundation/lstr.h"
#include "foundation/progress.h"
#include "progress_log_capture.h"

namespace {

constexpr const char *kLocale = "en_US";

class ProgressTest : public testing::Test {
 protected:
  EngineStateScope state_;  // this test's own progress state and strings
  void SetUp() override { lstr_none(); }
  static BeProgressReport poll() {
    BeProgressReport r;
    be_get_progress(&r, kLocale);
    return r;
  }
  static std::string expanded(const char *label) {
    be_set_label(label);
    return poll().detail;
  }

  LogCapture log_;
};

// ---- Expansion.

struct ExpandCase {
  const char *label;
  const char *expected;
};

class ProgressExpandTest : public ProgressTest, public testing::WithParamInterface<ExpandCase> {};

TEST_P(ProgressExpandTest, ExpandsPlaceholders) {
  ASSERT_EQ(be_progress_push(1234567, 2000000), 0);
  be_set_block(1024);
  be_set_end_block(8192);
  be_set_count(3);
  be_set_fmid(0x66617420);  // "fat "
  be_set_value(0, 10);
  be_set_value(1, -5);
  be_set_value(2, 1536);
  be_value_increment(3, 7);
  be_set_time_remaining(90);
  EXPECT_EQ(expanded(GetParam().label), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressExpandTest,
    testing::Values(ExpandCase{"$$", "$"}, ExpandCase{"$x", "$x"}, ExpandCase{"100$", "100$"},
                    ExpandCase{"$v", "$v"}, ExpandCase{"$v4 $V", "$v4 $V"}, ExpandCase{"$$b", "$b"},
                    ExpandCase{"$V2", "1.5 KB"}, ExpandCase{"[$t]", "[fat]"}, ExpandCase{"$p of $P", "1,234,567 of 2,000,000"},
                    ExpandCase{"Scanned block $b of $B.", "Scanned block 1,024 of 8,192."},
                    ExpandCase{"$c $v0 $v1 $v3", "3 10 -5 7"}, ExpandCase{"$V1", "0 bytes"},
                    ExpandCase{"$z of $Z", "1.18 MB of 1.91 MB"}, ExpandCase{"$R remaining", "About 2 minutes remaining"},
                    ExpandCase{"phase $e of $E", "phase 1 of 0"}, ExpandCase{"Größe: $c€", "Größe: 3€"}));

TEST_F(ProgressTest, NegativeSizeCountsAsZero) {
  be_progress_push(-10, 100);
  EXPECT_EQ(expanded("$z"), "0 bytes");
  EXPECT_DOUBLE_EQ(poll().fraction, 0.0);
}

TEST_F(ProgressTest, ModuleCodeWithOddBytesStaysText) {
  be_progress_push(0, 0);
  be_set_fmid(0x6A706567);  // "jpeg"
  EXPECT_EQ(expanded("$t"), "jpeg");
  be_set_fmid(0x63727A09);  // trailing tab
  EXPECT_EQ(expanded("$t"), "crz");
  be_set_fmid(0);
  EXPECT_EQ(expanded("[$t]"), "[]");
  be_set_fmid(0xFF410000);
  EXPECT_EQ(expanded("$t"), "?A");
}

// ---- Reading progress without phases.

TEST_F(ProgressTest, WithoutPhasesTheTopRecordIsShown) {
  be_set_summary("ignored without phases");
  be_progress_push(1, 4);
  be_set_label("outer $p");
  be_progress_push(3, 4);
  be_set_label("inner $p of $P");
  BeProgressReport r = poll();
  EXPECT_EQ(r.detail, "inner 3 of 4");
  EXPECT_EQ(r.summary, r.detail);
  EXPECT_DOUBLE_EQ(r.fraction, 0.75);
  EXPECT_DOUBLE_EQ(r.stepFraction, 0.75);

  be_progress_pop();
  EXPECT_EQ(poll().detail, "outer 1");
  be_set_progress2(7, -1);  // indeterminate
  EXPECT_EQ(poll().fraction, -1);
  be_set_progress2(9, 4);  // overshoot
  EXPECT_DOUBLE_EQ(poll().fraction, 1.0);
}

TEST_F(ProgressTest, CombinedStepSetter) {
  be_progress_push(0, 1000);
  be_set_label("$p $b $R");
  ASSERT_EQ(be_set_step(500, 77, 0), 0);
  BeProgressReport r = poll();
  EXPECT_EQ(r.detail, "500 77 A few seconds");
  EXPECT_DOUBLE_EQ(r.fraction, 0.5);
}

TEST_F(ProgressTest, PrintfLabelAndSummary) {
  be_progress_push(0, 0);
  be_set_phases(1);
  be_printf_label("Block %d of %s", 5, "10");
  be_printf_summary("Testing %s", "card");
  BeProgressReport r = poll();
  EXPECT_EQ(r.detail, "Block 5 of 10");
  EXPECT_EQ(r.summary, "Testing card");
}

TEST_F(ProgressTest, PrintfThatFailsLeavesEmptyTextAndLogs) {
  be_progress_push(0, 0);
  be_set_phases(1);
  be_set_label("old");
  be_set_summary("old");
  // A wide character that the "C" locale cannot convert makes the formatter fail.
  be_printf_label("%ls", L"\u00e9");
  be_printf_summary("%ls", L"\u00e9");
  BeProgressReport r = poll();
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(r.summary, "");
  EXPECT_TRUE(log_.contains("be_printf_label: bad format \"%ls\""));
  EXPECT_TRUE(log_.contains("be_printf_summary: bad format \"%ls\""));
}

// ---- Empty stack.

TEST_F(ProgressTest, SettersOnEmptyStackLogAndChangeNothing) {
  const std::vector<std::pair<const char *, std::function<int()>>> setters = {
      {"be_progress_pop", [] { return be_progress_pop(); }},
      {"be_set_progress", [] { return be_set_progress(1); }},
      {"be_set_progress2", [] { return be_set_progress2(1, 2); }},
      {"be_increment_progress", [] { return be_increment_progress(); }},
      {"be_increment_progress_by", [] { return be_increment_progress_by(3); }},
      {"be_set_block", [] { return be_set_block(1); }},
      {"be_set_end_block", [] { return be_set_end_block(1); }},
      {"be_set_time_remaining", [] { return be_set_time_remaining(1); }},
      {"be_set_fmid", [] { return be_set_fmid(1); }},
      {"be_set_count", [] { return be_set_count(1); }},
      {"be_set_value", [] { return be_set_value(1, 1); }},
      {"be_value_increment", [] { return be_value_increment(1, 1); }},
      {"be_set_label", [] { return be_set_label("x"); }},
      {"be_printf_label", [] { return be_printf_label("%d", 1); }},
      {"be_set_step", [] { return be_set_step(1, 1, 1); }},
  };
  for (const auto &[name, call] : setters) {
    EXPECT_EQ(call(), -1) << name;
    EXPECT_EQ(log_.count(std::string(name) + ": invalid state"), 1u) << name;
  }
  BeProgressReport r = poll();
  EXPECT_EQ(r.fraction, -1);
  EXPECT_EQ(r.stepFraction, -1);
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.detail, "");
}

// ---- Phases.

TEST_F(ProgressTest, PhaseFractionNeverDecreases) {
  be_set_phases(3);
  be_next_phase();
  be_progress_push(50, 100);
  be_set_label("step $p%");
  be_set_summary("Scanned block $b of $B (phase $e of $E).");
  be_progress_push(1, 1000);  // a nested record does not count in phase mode
  BeProgressReport r = poll();
  EXPECT_DOUBLE_EQ(r.fraction, 0.5);
  EXPECT_DOUBLE_EQ(r.stepFraction, 0.5);
  EXPECT_EQ(r.detail, "step 50%");
  EXPECT_EQ(r.summary, "Scanned block 0 of 0 (phase 2 of 3).");

  be_progress_pop();
  be_progress_pop();
  be_progress_push(20, 100);  // would give 0.4
  EXPECT_DOUBLE_EQ(poll().fraction, 0.5);
  be_set_progress(80);  // 0.6
  EXPECT_NEAR(poll().fraction, 0.6, 1e-12);
}

TEST_F(ProgressTest, PhaseModeWithEmptyStackExpandsSummaryOnly) {
  be_set_phases(3);
  be_next_phase();
  be_set_summary("Phase $e of $E, $p");
  BeProgressReport r = poll();
  EXPECT_EQ(r.summary, "Phase 2 of 3, 0");
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(r.stepFraction, -1);
  EXPECT_NEAR(r.fraction, 1.0 / 3.0, 1e-12);
}

TEST_F(ProgressTest, SubstepsAndOvershootStayInRange) {
  be_set_phases(2);
  be_set_substeps(4);
  be_next_substep();
  EXPECT_DOUBLE_EQ(poll().fraction, 0.125);
  for (int i = 0; i < 20; i++) be_next_substep();
  be_next_phase();
  be_next_phase();
  EXPECT_DOUBLE_EQ(poll().fraction, 1.0);
}

TEST_F(ProgressTest, ConcurrentPollersEachSeeNonDecreasingFractions) {
  be_set_phases(1);
  be_progress_push(0, 1000);
  auto poller = [] {
    double last = 0;
    for (int i = 0; i < 2000; i++) {
      BeProgressReport r;
      be_get_progress(&r, kLocale);
      if (r.fraction < last) return false;
      last = r.fraction;
    }
    return true;
  };
  bool ok1 = false, ok2 = false;
  std::thread a([&] { ok1 = poller(); });
  std::thread b([&] { ok2 = poller(); });
  for (int i = 0; i <= 1000; i++) be_set_progress(i % 2 == 0 ? i : i / 2);  // jitters backwards
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// ---- Reset and scopes.

TEST_F(ProgressTest, ResetEndsTheOperation) {
  be_set_flag(kBeSuspendAllowed, true);
  be_set_flag(kBeAbortAllowed, true);
  be_request_abort();
  be_request_suspend();
  be_set_flag(kBeFinishEarlyRequested, true);
  be_set_phases(4);
  be_next_phase();
  be_next_phase();
  be_progress_push(1, 2);
  be_progress_push(3, 4);
  be_set_summary("old");
  EXPECT_DOUBLE_EQ(poll().fraction, (2 + 0.5) / 4);  // the bottom record counts

  be_reset();
  EXPECT_FALSE(be_get_flag(kBeAbortRequested));
  EXPECT_FALSE(be_get_flag(kBeSuspendRequested));
  EXPECT_FALSE(be_get_flag(kBeFinishEarlyRequested));
  EXPECT_TRUE(be_get_flag(kBeSuspendAllowed));
  EXPECT_TRUE(be_get_flag(kBeAbortAllowed));
  BeProgressReport r = poll();
  EXPECT_EQ(r.fraction, -1);
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(be_set_progress(1), -1);  // no stale record survived

  // A new operation starts again from 0.
  be_set_phases(2);
  be_progress_push(1, 10);
  EXPECT_DOUBLE_EQ(poll().fraction, 0.05);
}

TEST_F(ProgressTest, ScopePopsItsOwnRecordOnly) {
  {
    ProgressScope outer(0, 10);
    be_set_label("outer");
    {
      ProgressScope inner(0, 10);
      be_set_label("inner");
      be_progress_push(0, 0);  // a push whose pop was forgotten
      EXPECT_EQ(poll().detail, "");
    }
    EXPECT_EQ(poll().detail, "outer");
  }
  EXPECT_EQ(be_set_progress(1), -1);

  {
    ProgressScope stale(0, 10);
    be_reset();
    be_progress_push(1, 2);
    be_set_label("next operation");
  }
  EXPECT_EQ(poll().detail, "next operation");
  EXPECT_FALSE(log_.contains("be_progress_pop: invalid state"));
}

// ---- Engine state and flags.

TEST_F(ProgressTest, EngineStateMapsToPublicValues) {
  const int table[][2] = {{0, 0}, {3, 1}, {1, 2}, {2, 3}, {7, 4}, {8, 5}, {9, 6}, {12, 7}};
  for (const auto &row : table) {
    EXPECT_EQ(be_set_engine_state(row[0]), 0);
    EXPECT_EQ(be_get_engine_state(), row[0]);
    EXPECT_EQ(be_get_public_engine_state(), row[1]);
  }
  for (int bad : {-1, 4, 5, 6, 10, 11, 13}) {
    EXPECT_EQ(be_set_engine_state(bad), -1) << bad;
    EXPECT_EQ(be_engine_state_public(bad), -1) << bad;
  }
  EXPECT_EQ(be_get_engine_state(), 12);
}

TEST_F(ProgressTest, RequestsTakeEffectOnlyWhileAllowed) {
  EXPECT_FALSE(be_request_finish_early());
  EXPECT_FALSE(be_request_suspend());
  EXPECT_FALSE(be_get_flag(kBeFinishEarlyRequested));
  EXPECT_FALSE(be_get_flag(kBeSuspendRequested));
  be_set_flag(kBeFinishEarlyAllowed, true);
  be_set_flag(kBeSuspendAllowed, true);
  EXPECT_TRUE(be_request_finish_early());
  EXPECT_TRUE(be_request_suspend());
  EXPECT_TRUE(be_get_flag(kBeFinishEarlyRequested));
  EXPECT_TRUE(be_get_flag(kBeSuspendRequested));
  EXPECT_TRUE(be_request_abort());
  EXPECT_TRUE(be_get_flag(kBeAbortRequested));
}

// ---- Rate estimator.

struct FakeClock {
  double now = 0;
};

double fake_clock(void *arg) { return static_cast<FakeClock *>(arg)->now; }

struct EstimateStep {
  double time;
  uint64_t position;
  uint64_t end;
  double expected;
};

struct EstimateCase {
  const char *name;
  std::vector<EstimateStep> steps;
};

class RateEstimateTest : public testing::TestWithParam<EstimateCase> {};

TEST_P(RateEstimateTest, FollowsTheSampledMeanRate) {
  FakeClock clock;
  RateEstimator re;
  rate_estimator_init(&re, fake_clock, &clock);
  int i = 0;
  for (const EstimateStep &s : GetParam().steps) {
    clock.now = s.time;
    EXPECT_EQ(rate_estimate(&re, s.position, s.end), s.expected) << "step " << i;
    i++;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateEstimateTest,
    testing::Values(
        EstimateCase{"MeanOfSampledRates",
                     {{100, 0, 1000, 0}, {100.5, 100, 1000, 0}, {101, 100, 1000, 9}, {102, 300, 1000, 4}}},
        EstimateCase{"SameTickKeepsEstimate", {{100, 0, 1000, 0}, {101, 100, 1000, 9}, {101, 500, 1000, 9}}},
        EstimateCase{"ZeroRateKeepsEstimate",
                     {{100, 0, 2001, 0}, {102, 1, 2001, 0}, {103, 1001, 2001, 2}, {110, 1001, 2001, 3}}},
        EstimateCase{"PositionGoingBackKeepsEstimate",
                     {{100, 0, 1000, 0}, {101, 100, 1000, 9}, {102, 50, 1000, 9}, {103, 150, 1000, 8}}},
        EstimateCase{"PastTheEndIsZero", {{100, 0, 1000, 0}, {101, 100, 1000, 9}, {102, 1200, 1000, 0}}},
        EstimateCase{"ClockGoingBackKeepsEstimate", {{100, 0, 1000, 0}, {101, 100, 1000, 9}, {50, 900, 1000, 9}}},
        EstimateCase{"HugeRatesDoNotWrap",
                     {{100, 0, UINT64_MAX, 0},
                      {101, UINT64_MAX / 2, UINT64_MAX, 1},
                      {102, UINT64_MAX - 1, UINT64_MAX, 0}}}),
    [](const testing::TestParamInfo<EstimateCase> &info) { return info.param.name; });

// ---- Time words and clock.

struct TimeCase {
  double seconds;
  const char *expected;
};

class TimeWordsTest : public ProgressTest, public testing::WithParamInterface<TimeCase> {};

TEST_P(TimeWordsTest, PicksThePhrase) { EXPECT_EQ(format_time_remaining(GetParam().seconds), GetParam().expected); }

constexpr double kMin = 60, kHour = 3600, kDay = 86400;

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeWordsTest,
    testing::Values(TimeCase{0, "A few seconds"}, TimeCase{29, "A few seconds"}, TimeCase{29.9, "A few seconds"},
                    TimeCase{30, "About a minute"}, TimeCase{59, "About a minute"}, TimeCase{60, "About a minute"},
                    TimeCase{89, "About a minute"}, TimeCase{90, "About 2 minutes"}, TimeCase{120, "2 minutes"},
                    TimeCase{10 * kMin + 40, "About 11 minutes"}, TimeCase{14 * kMin + 29, "14 minutes"},
                    TimeCase{14 * kMin + 30, "About 15 minutes"}, TimeCase{15 * kMin + 30, "15 minutes"},
                    TimeCase{20 * kMin + 40, "20 minutes"}, TimeCase{kHour + 29, "1 hour"},
                    TimeCase{kHour + kMin + 30, "1 hour, 2 minutes"}, TimeCase{2 * kHour + kMin, "2 hours"},
                    TimeCase{2 * kHour + 5 * kMin, "2 hours, 5 minutes"},
                    TimeCase{kDay + kHour + 40 * kMin, "1 day, 2 hours"}, TimeCase{kDay + 40 * kMin, "1 day"},
                    TimeCase{2 * kDay - 1, "1 day, 24 hours"}, TimeCase{2 * kDay, "2 days"},
                    TimeCase{2 * kDay + 2 * kHour, "2 days, 2 hours"}, TimeCase{-5, "A few seconds"},
                    TimeCase{std::numeric_limits<double>::quiet_NaN(), "A few seconds"},
                    TimeCase{std::numeric_limits<double>::infinity(), "A few seconds"},
                    TimeCase{1e30, "106751991167300 days, 16 hours"}));

TEST_F(ProgressTest, TimeWordsAreTranslated) {
  const std::string file =
      "\"About %u minutes\" = \"Etwa %u Minuten\";\n"
      "\"A few seconds\" = \"Ein paar Sekunden\";\n"
      "\"%u minutes\" = \"%s Minuten\";\n";  // a broken translation is not used
  ASSERT_EQ(lstr_load(file.data(), file.size()), 0);
  EXPECT_EQ(format_time_remaining(90), "Etwa 2 Minuten");
  EXPECT_EQ(format_time_remaining(3), "Ein paar Sekunden");
  EXPECT_EQ(format_time_remaining(20 * kMin), "20 minutes");
}

// The unit word of a small count is translated; larger units are the same in every language.
TEST_F(ProgressTest, ByteCountsTranslateTheirUnitWord) {
  const std::string file = "\"bytes\" = \"Bytes\";\n\"byte\" = \"Byte\";\n";
  ASSERT_EQ(lstr_load(file.data(), file.size()), 0);
  EXPECT_EQ(format_byte_count(512, "de_DE"), "512 Bytes");
  EXPECT_EQ(format_byte_count(1, "de_DE"), "1 Byte");
  EXPECT_EQ(format_byte_count(1536, "de_DE"), "1,5 KB");
  lstr_none();
  EXPECT_EQ(format_byte_count(512, "en_US"), "512 bytes");
}

TEST(FormatClockTest, RoundsToSeconds) {
  const TimeCase cases[] = {{0, "0:00"},      {59.4, "0:59"},       {59.5, "1:00"},       {61, "1:01"},
                            {3599.4, "59:59"}, {3599.5, "1:00:00"}, {3600, "1:00:00"},    {3661, "1:01:01"},
                            {360000, "100:00:00"}, {-3, "0:00"},   {std::nan(""), "0:00"}};
  for (const TimeCase &c : cases) EXPECT_EQ(format_clock(c.seconds), c.expected) << c.seconds;
}

}  // namespace

namespace {

// The per-step path of a block loop: relaxed stores into the bound record, folded in when the
// host reads; setters of that record and the end of the record keep everything consistent.
TEST(ProgressStep, BoundRecordShowsEveryStepAndTheBindingEndsWithTheRecord) {
  EngineStateScope state;
  EXPECT_EQ(be_bind_step(), -1);  // nothing to bind
  ASSERT_EQ(be_progress_push(0, 1000), 0);
  be_set_label("$b of $B");
  be_set_end_block(1000);
  ASSERT_EQ(be_bind_step(), 0);
  be_step(250, 250, 0);
  BeProgressReport r;
  be_get_progress(&r, "en_US");
  EXPECT_DOUBLE_EQ(r.fraction, 0.25);
  EXPECT_EQ(r.detail, "250 of 1,000");
  // A nested record on top: the bound one below still takes its steps.
  ASSERT_EQ(be_progress_push(5, 10), 0);
  be_step(600, 600, 0);
  be_get_progress(&r, "en_US");
  EXPECT_DOUBLE_EQ(r.fraction, 0.5);  // the top record's own numbers
  be_progress_pop();
  be_get_progress(&r, "en_US");
  EXPECT_DOUBLE_EQ(r.fraction, 0.6);
  // A setter of the bound record wins over the last step until the next step.
  be_set_progress(900);
  be_get_progress(&r, "en_US");
  EXPECT_DOUBLE_EQ(r.fraction, 0.9);
  // Once the record is gone, steps go nowhere: a new record is not overwritten.
  be_progress_pop();
  ASSERT_EQ(be_progress_push(1, 4), 0);
  be_step(3000, 3000, 0);
  be_get_progress(&r, "en_US");
  EXPECT_DOUBLE_EQ(r.fraction, 0.25);
}

}  // namespace
