// Waiting for a period, with or without a poll routine, and the shell's "open" action.
#pragma once

#include <cstddef>
#include <ctime>

namespace karvo {

// The longest period honoured: 2^53 ms (some 285,000 years). Only 64-bit integers reach
// beyond it, and a deadline that far ahead must not overflow.
constexpr long long kLongestPeriod = 1LL << 53;

// Clock ticks in a period of milliseconds, in 64-bit arithmetic, so that every period a
// script can pass is exact (32-bit ticks would overflow above 2,147,483 ms).
[[nodiscard]] constexpr long long period_ticks(long long period_ms) noexcept {
  if (period_ms > kLongestPeriod) period_ms = kLongestPeriod;
  if (period_ms < -kLongestPeriod) period_ms = -kLongestPeriod;
  return period_ms / 1000 * CLOCKS_PER_SEC + period_ms % 1000 * CLOCKS_PER_SEC / 1000;
}

// The runtime clock, widened so that a deadline far ahead can be compared with it.
[[nodiscard]] long long clock_ticks() noexcept;

// Polls continuously until `poll` answers false or the period has passed. A period of 0
// or less returns at once without polling; otherwise `poll` runs at least once. Answers
// the number of polls.
template <class Poll>
long long poll_wait(long long period_ms, Poll&& poll) noexcept {
  const long long start = clock_ticks();
  const long long deadline = start + period_ticks(period_ms);
  if (deadline <= start) return 0;
  long long polls = 0;
  for (;;) {
    ++polls;
    if (!poll()) break;
    if (deadline <= clock_ticks()) break;
  }
  return polls;
}

// Sleeps until the period has passed: nothing can end such a wait early, so no processor
// needs to spin for it. A period of 0 or less returns at once.
void sleep_wait(long long period_ms) noexcept;

// The longest file name handed to the shell: a path of MAX_PATH less its terminator.
// Longer ones name no file the A-functions reach, and some shells overflow on them
// (Wine's ends the process from 984 characters on).
constexpr size_t kLongestShellFile = 259;

// Hands a file to the shell's "open" action, asking for a hidden window. Answers 0 on
// success, else the shell's result (32 or less; SE_ERR_FNF for a name longer than
// kLongestShellFile, without asking the shell).
[[nodiscard]] long long shell_open(const char* file) noexcept;

}  // namespace karvo
