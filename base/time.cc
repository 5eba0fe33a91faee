/*
 * Converts between instants and calendar fields, and writes and parses their text forms. An
 * instant is kept as epoch seconds plus nanoseconds in [0, 1e9), and the functions here restore
 * that range by rounding toward negative infinity. Output adds the zone's offset to the seconds,
 * splits the sum into days and a remainder, and turns the days into a date; Date and ParseRFC3339
 * go the other way and subtract the offset. The offset comes from Location::Lookup, which for the
 * local zone reads a per-thread cache over the C library.
 */
#include "base/time.h"

#include <time.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace orvane::base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates toward zero, so the quotient drops by one when the signs differ and a
// remainder is left: -1 / 86400 gives 0, corrected to -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Splits v into q * d + r with 0 <= r < d (d > 0) without overflowing at the ends of int64.
void SplitFloor(int64_t v, int64_t d, int64_t& q, int64_t& r) {
  // For v = -1500 and d = 1000 the division gives -1 and -500, which the correction turns into -2
  // and 500.
  q = v / d;
  r = v % d;
  if (r < 0) {
    r += d;
    --q;
  }
}

void LocalZoneAt(int64_t unix_seconds, Location::Zone& zone) {
  // localtime_r takes a lock inside the C library; log lines ask for the same second again and
  // again, so each thread remembers its last answer.
  struct Cache {
    int64_t sec = std::numeric_limits<int64_t>::min();
    int32_t offset = 0;
    char name[16] = {};
  };
  thread_local Cache cache;
  if (cache.sec != unix_seconds) {
    // localtime_r is not required to read TZ itself, so tzset runs first, once per process; the
    // static initialiser makes that thread-safe.
    static const bool tz_ready = [] {
      tzset();
      return true;
    }();
    (void)tz_ready;
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
      cache.offset = 0;
      std::strcpy(cache.name, "UTC");
    } else {
      cache.offset = static_cast<int32_t>(tm.tm_gmtoff);
      // strncpy writes no terminator when it cuts, so at most 15 characters are taken and the last
      // byte is set to zero.
      std::strncpy(cache.name, tm.tm_zone ? tm.tm_zone : "", sizeof cache.name - 1);
      cache.name[sizeof cache.name - 1] = 0;
    }
    cache.sec = unix_seconds;
  }
  zone.offset = cache.offset;
  zone.name = cache.name;
}

// Expects 0 to 99; larger values would give characters that are not digits.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Pads to at least four digits after the sign: 33 becomes 0033 and -5 becomes -0005.
void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, y);
  for (ptrdiff_t n = p - buf; n < 4; ++n) out += '0';
  out.append(buf, p);
}

// The length test comes first, so a short text fails without being read past its end. On failure v
// may hold a partial value. Callers ask for at most nine digits, which cannot overflow.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, valid far beyond the years we meet.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For April, m - 3 is 1 and (153 + 2) / 5 is 31, the length of
  // March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 1970-01-01 gives era 4 and doe 135080, so 584388 + 135080
  // - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
  // year stays in its year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Two reserved codes stand for UTC and the local zone; any other code is itself the offset in
// seconds, and its name stays empty.
Location::Zone Location::Lookup(int64_t unix_seconds) const {
  Zone zone;
  if (code_ == kUTCCode) {
    zone.name = "UTC";
  } else if (code_ == kLocalCode) {
    LocalZoneAt(unix_seconds, zone);
  } else {
    zone.offset = code_;
  }
  return zone;
}

// Unix(0, -1) carries -1 second and keeps 999999999 nanoseconds, so the stored fraction is never
// negative.
Time Time::Unix(int64_t sec, int64_t nsec) {
  int64_t carry, rest;
  SplitFloor(nsec, kNanosPerSecond, carry, rest);
  return Time(sec + carry, static_cast<uint32_t>(rest), Location::kLocalCode);
}

Time Time::UnixMilli(int64_t ms) {
  int64_t sec, rest;
  // Splitting before scaling keeps the multiplication small: -1 ms becomes second -1 and 999000000
  // ns.
  SplitFloor(ms, 1000, sec, rest);
  return Unix(sec, rest * 1000000);
}
Time Time::UnixMicro(int64_t us) {
  int64_t sec, rest;
  SplitFloor(us, 1000000, sec, rest);
  return Unix(sec, rest * 1000);
}
Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec), Location::kLocalCode);
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond, Location loc) {
  // Normalise the month first, then let days, seconds and nanoseconds overflow arithmetically.
  int64_t m0 = month - 1;
  // The year must take its carry before m0 is reduced. Month 14 gives m0 = 13, one year more and
  // February; month 0 gives December of the year before.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added to the first of the month, so day 0 is the last day of the previous month.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  secs += FloorDiv(nanosecond, kNanosPerSecond);
  nanosecond -= FloorDiv(nanosecond, kNanosPerSecond) * kNanosPerSecond;
  // Looks up the offset as if the local seconds were UTC. That is exact for UTC and fixed zones,
  // but only a guess for the local zone.
  int64_t utc = secs - loc.Lookup(secs).offset;
  if (loc.IsLocal()) {
    // The offset at the guessed instant may differ near a transition; one correction settles it.
    int32_t off2 = loc.Lookup(utc).offset;
    utc = secs - off2;
  }
  return Time(utc, static_cast<uint32_t>(nanosecond), loc.code_);
}

Civil Time::ToCivil() const {
  int64_t local = sec_ + Zone().offset;
  // Floor division keeps rem within 0 to 86399 before 1970 too, so the clock fields are never
  // negative.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c;
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = static_cast<int32_t>(nsec_);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t sec = sec_ + ns / kNanosPerSecond;
  // Both parts are below one second in size, so the sum lies between -1e9 and 2e9 and one
  // correction is enough. Adding -300 ms to a fraction of 200 ms gives -100 ms, stored as 900 ms
  // of the second before.
  int64_t nsec = static_cast<int64_t>(nsec_) + ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  return Time(sec, static_cast<uint32_t>(nsec), loc_);
}

Duration Time::Sub(const Time& other) const {
  // The difference in nanoseconds outgrows 64 bits after about 292 years, so it is computed in 128
  // bits and then clamped.
  __extension__ using I128 = __int128;
  I128 ns = (static_cast<I128>(sec_) - other.sec_) * kNanosPerSecond +
            (static_cast<int64_t>(nsec_) - static_cast<int64_t>(other.nsec_));
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

// Returns the offset it used, so the RFC 3339 writers print the zone without a second lookup.
// frac_digits may be at most 9, the size of the digit buffer.
int32_t Time::AppendDateTime(std::string& out, char sep, int frac_digits, bool trim) const {
  const int32_t offset = Zone().offset;
  int64_t local = sec_ + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  AppendYear(out, y);
  out += '-';
  Append2(out, static_cast<int>(m));
  out += '-';
  Append2(out, static_cast<int>(d));
  out += sep;
  Append2(out, static_cast<int>(rem / 3600));
  out += ':';
  Append2(out, static_cast<int>(rem / 60 % 60));
  out += ':';
  Append2(out, static_cast<int>(rem % 60));
  if (frac_digits > 0) {
    char frac[9];
    uint32_t n = nsec_;
    // Fills all nine digits from the right, so leading zeros are kept and shorter forms are cut,
    // not rounded. With trim, 500000000 ends as ".5", and a zero fraction writes no point.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int digits = frac_digits;
    if (trim) {
      while (digits > 0 && frac[digits - 1] == '0') --digits;
    }
    if (digits > 0) {
      out += '.';
      out.append(frac, static_cast<size_t>(digits));
    }
  }
  return offset;
}

namespace {
void AppendRFC3339Zone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the fields use the magnitude: -19800 gives -05:30.
  int32_t a = offset < 0 ? -offset : offset;
  Append2(out, a / 3600);
  out += ':';
  Append2(out, a / 60 % 60);
}
}  // namespace

// The argument is evaluated before the call, so the date and time reach out ahead of the zone.
void Time::AppendRFC3339Nano(std::string& out) const { AppendRFC3339Zone(out, AppendDateTime(out, 'T', 9, true)); }

void Time::AppendRFC3339Micro(std::string& out) const { AppendRFC3339Zone(out, AppendDateTime(out, 'T', 6, false)); }

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendRFC3339Nano(out);
  return out;
}

std::string Time::String() const {
  std::string out;
  AppendDateTime(out, ' ', 9, true);
  Location::Zone zone = Zone();
  std::string numeric;
  int32_t a = zone.offset < 0 ? -zone.offset : zone.offset;
  numeric += zone.offset < 0 ? '-' : '+';
  Append2(numeric, a / 3600);
  Append2(numeric, a / 60 % 60);
  out += ' ';
  out += numeric;
  out += ' ';
  // Unnamed fixed zones show their offset as their name.
  out += zone.name.empty() ? numeric : zone.name;
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&]() -> Result<Time> {
    return Errorf("parsing time \"%.*s\" as RFC 3339: invalid format", static_cast<int>(s.size()), s.data());
  };
  int64_t year, month, day, hour, minute, second;
  // The order of tests matters: the length check precedes the direct indexing. The shortest valid
  // text, with seconds and "Z", has 20 characters.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, minute) || s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return fail();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return fail();
    int64_t frac = 0;
    ParseDigits(s, start, n, frac);
    // Scales the digits read to nanoseconds: ".5" is one digit, multiplied by ten eight times to
    // 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  // Second 60 is accepted for leap seconds; the arithmetic below makes it second 0 of the next
  // minute.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return fail();
  {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int max_day = kDays[month - 1] - (month == 2 && !leap ? 1 : 0);
    if (day < 1 || day > max_day) return fail();
  }
  // The zone is mandatory, and a fraction may have used up the rest of the text.
  if (pos >= s.size()) return fail();
  int32_t offset = 0;
  bool utc = false;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    utc = true;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  // Text left after the zone is an error.
  if (pos != s.size()) return fail();
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  if (utc) return Time(secs, static_cast<uint32_t>(nanos), Location::kUTCCode);
  // "+00:00" is not treated as "Z": it gives the local zone if that has offset zero at this
  // instant, else a fixed zone of offset 0.
  int32_t code = Location::Local().Lookup(secs).offset == offset ? Location::kLocalCode : offset;
  return Time(secs, static_cast<uint32_t>(nanos), code);
}

}  // namespace orvane::base
