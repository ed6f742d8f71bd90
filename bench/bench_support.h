/*
** What the two benchmarks share: a monotonic clock in seconds, the pseudo-random numbers that
** make every run build the same data, and the notes of their alarm calls.
*/
#ifndef ORVO_BENCH_SUPPORT_H
#define ORVO_BENCH_SUPPORT_H

#include <stdint.h>

#include <chrono>

namespace bench_support {

/* Seconds on a monotonic clock, for differences only. */
inline double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/* Deterministic pseudo-random numbers (xorshift64): the same seed gives the same sequence. */
class Xorshift {
 public:
  explicit Xorshift(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

/* Notes of alarm calls as operators write them: XML's special characters, quotes, a line break
** and empty ones. */
inline constexpr const char *kAlarmNotes[] = {
    "Passenger trapped between floors 3 and 4, technician dispatched",
    "False alarm: children pressing the button",
    "Door sensor fault <E17>; reset by remote & confirmed",
    "Caller: 'the lift stopped', spoke with dispatcher\nfollow-up scheduled",
    "No voice contact, call ended after 90 s",
    "",
    "Battery low warning, unit reported & acknowledged by maintenance company",
};

}  // namespace bench_support

#endif /* ORVO_BENCH_SUPPORT_H */
