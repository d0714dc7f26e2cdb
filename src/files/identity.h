#pragma once
// The identity of a directory (volume serial and file index) and the comparison of two
// such readings, which must hold when the serial a handle reports changes between reads.

#include <windows.h>

#include <tuple>

namespace karvo {

struct Identity {
  DWORD serial = 0, high = 0, low = 0;
  bool operator<(const Identity& o) const noexcept {
    return std::tie(serial, high, low) < std::tie(o.serial, o.high, o.low);
  }
  bool operator==(const Identity& o) const noexcept {
    return serial == o.serial && high == o.high && low == o.low;
  }
  bool operator!=(const Identity& o) const noexcept { return !(*this == o); }
};

inline unsigned long long index_part(const Identity& id) noexcept {
  return (static_cast<unsigned long long>(id.high) << 32) | id.low;
}

// Whether the directories read as `a` and `b` are one. The index decides when it differs.
// When it matches and the serial does not, the serial may be what changed: Wine takes it
// from a table of drive letters that each process renews once a second, so in the second
// after a letter is made or removed one directory answers two serials moments apart (0x43000000
// through C:, then 0 once the table holds the new letter). Both are read again, by
// `read_again(a, b)` (false when either can no longer be read): equal now, they are one;
// each the same as before, two volumes whose indexes coincide (the roots of two NTFS
// volumes share theirs). An answer that keeps changing, or one that cannot be read again,
// counts as one directory: the caller refuses rather than copies into what it reads.
template <class ReadAgain>
bool one_directory(Identity a, Identity b, ReadAgain&& read_again) noexcept {
  if (a == b) return true;
  if (index_part(a) != index_part(b)) return false;
  for (int round = 0; round < 3; ++round) {
    Identity now_a = a, now_b = b;
    if (!read_again(now_a, now_b)) return true;
    if (now_a == now_b) return true;
    if (index_part(now_a) != index_part(now_b)) return false;  // one of them was replaced
    if (now_a == a && now_b == b) return false;
    a = now_a;
    b = now_b;
  }
  return true;
}

}  // namespace karvo
