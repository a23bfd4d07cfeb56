#include "skarn-lib/common/utils/rfc3339.h"

#include <cstdint>

namespace skarn::utils {

std::size_t write_rfc3339_utc(char* text, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {  // before 1970: the fraction counts forward from the second below
    frac += 1'000'000'000;
    secs -= 1;
  }
  // Civil date from the day count, without the C library's time-zone lock
  // (the connections view writes one of these per connection).
  const sys_seconds whole{seconds(secs)};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss time{whole - day};
  // yyyy-mm-ddThh:mm:ss.nnnnnnnnnZ
  const auto put = [text](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
  text[4] = '-';
  put(5, static_cast<unsigned>(date.month()), 2);
  text[7] = '-';
  put(8, static_cast<unsigned>(date.day()), 2);
  text[10] = 'T';
  put(11, static_cast<std::uint64_t>(time.hours().count()), 2);
  text[13] = ':';
  put(14, static_cast<std::uint64_t>(time.minutes().count()), 2);
  text[16] = ':';
  put(17, static_cast<std::uint64_t>(time.seconds().count()), 2);
  std::size_t end = 19;
  if (frac != 0) {
    // The fewest of 3, 6 or 9 digits that are exact.
    const auto f = static_cast<std::uint64_t>(frac);
    const std::size_t digits = f % 1'000'000 == 0 ? 3 : f % 1'000 == 0 ? 6 : 9;
    text[end++] = '.';
    put(end, digits == 3 ? f / 1'000'000 : digits == 6 ? f / 1'000 : f, digits);
    end += digits;
  }
  text[end++] = 'Z';
  return end;
}

void append_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point t) {
  char text[kRfc3339MaxSize];
  out.append(text, write_rfc3339_utc(text, t));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  std::string out;
  append_rfc3339_utc(out, t);
  return out;
}

}  // namespace skarn::utils
