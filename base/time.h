// Instants and durations.
//
// `Time` is an instant with nanosecond precision together with the time zone it was made in. It is
// a 16-byte value: seconds since the Unix epoch (signed 64-bit, so the zero instant
// 0001-01-01T00:00:00 UTC and instants far from 1970 fit), nanoseconds within the second and a
// compact zone code (UTC, the process's local zone, or a fixed offset). The local zone is the one
// the C library derives from TZ or /etc/localtime, with its daylight-saving rules.
//
// A default-made Time is the zero instant. `Duration` is a signed 64-bit count of nanoseconds.
// All operations are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::base {

using Duration = std::chrono::nanoseconds;

class Location {
 public:
  static constexpr Location UTC() { return Location(kUTCCode); }
  static constexpr Location Local() { return Location(kLocalCode); }
  // A zone with a fixed offset in seconds east of UTC and no name.
  static constexpr Location Fixed(int32_t offset_seconds) { return Location(offset_seconds); }

  bool IsUTC() const { return code_ == kUTCCode; }
  bool IsLocal() const { return code_ == kLocalCode; }

  // Offset in seconds east of UTC and abbreviation of the zone at a Unix second. Fixed zones have
  // the empty abbreviation; the local zone gives the C library's abbreviation ("CET", "UTC").
  struct Zone {
    int32_t offset = 0;
    std::string name;  // short: stays within the small-string buffer
  };
  Zone Lookup(int64_t unix_seconds) const;

  friend constexpr bool operator==(Location a, Location b) { return a.code_ == b.code_; }

 private:
  friend class Time;
  static constexpr int32_t kLocalCode = INT32_MIN;
  static constexpr int32_t kUTCCode = INT32_MIN + 1;
  explicit constexpr Location(int32_t code) : code_(code) {}
  int32_t code_;
};

// Civil (calendar) fields of an instant in its zone.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
};

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00 UTC.
  constexpr Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch, in the local zone.
  // `nsec` may be outside [0, 1e9); it is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  static Time UnixNano(int64_t ns);
  // The current wall-clock time in the local zone.
  static Time Now();
  // The instant of the given civil fields in `loc` (fields may overflow and are normalised as with
  // mktime; for the local zone, an ambiguous or skipped local time takes the first offset found).
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                   Location loc);

  // Seconds since the Unix epoch, and the floor of the milli-, micro- and nanosecond counts (so
  // 1969-12-31T23:59:59.9995Z gives -1 ms). UnixNano wraps outside 1677..2262.
  int64_t Unix() const { return sec_; }
  // In unsigned arithmetic: near the ends of the range the seconds' product alone overflows even
  // where the sum fits (UnixMilli(INT64_MIN) has seconds below INT64_MIN / 1000).
  int64_t UnixMilli() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u + static_cast<uint64_t>(nsec_ / 1000000));
  }
  int64_t UnixMicro() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000u + static_cast<uint64_t>(nsec_ / 1000));
  }
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u + static_cast<uint64_t>(nsec_));
  }
  int32_t Nanosecond() const { return static_cast<int32_t>(nsec_); }

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  Location location() const { return Location(loc_); }
  Time In(Location loc) const { return Time(sec_, nsec_, loc.code_); }
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Location::Zone Zone() const { return location().Lookup(sec_); }
  Civil ToCivil() const;

  Time Add(Duration d) const;
  // this - other, saturated to the range of Duration.
  Duration Sub(const Time& other) const;

  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and same zone.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b) && a.loc_ == b.loc_; }

  // RFC 3339 with the fraction of the second, trailing zeros dropped (no fraction when zero):
  // 2006-01-02T15:04:05.999999999+07:00, "Z" for a zero offset.
  std::string FormatRFC3339Nano() const;
  void AppendRFC3339Nano(std::string& out) const;
  // RFC 3339 with exactly six fractional digits (microseconds, cut): the log line form.
  void AppendRFC3339Micro(std::string& out) const;
  // Date, time with fraction (trailing zeros dropped), numeric offset and zone abbreviation:
  // "2024-03-05 07:08:09.5 +0000 UTC".
  std::string String() const;

  // Parses RFC 3339 (fraction of 1 to 9 digits optional, "Z"/"z" or ±hh:mm). "Z" gives UTC; an
  // offset equal to the local zone's at that instant gives the local zone, others a fixed zone.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  constexpr Time(int64_t sec, uint32_t nsec, int32_t loc) : sec_(sec), nsec_(nsec), loc_(loc) {}
  // Writes date and time in the zone, giving the offset used.
  int32_t AppendDateTime(std::string& out, char sep, int frac_digits, bool trim) const;

  int64_t sec_ = kZeroUnixSeconds;
  uint32_t nsec_ = 0;
  int32_t loc_ = Location::kUTCCode;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace orvane::base
