/*
 * Turns cron text into schedule objects and runs functions at the times they give. Parse strips a
 * zone prefix, then builds a descriptor schedule or five bit sets through getField and getRange;
 * ParseJob merges several expressions into one AnySchedule. In Cron, one loop thread waits for the
 * earliest next time, passes due functions to launch and asks their schedules for the following
 * time. Entries are guarded by mu_, run threads and watchers by threadsMu_, and the count of
 * active runs by a mutex in a shared runs object. The loop calls launch with mu_ held, so mu_
 * comes before threadsMu_.
 */
#include "scheduler/cron.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <map>

#include "base/logkv.h"
#include "base/strings.h"

namespace tarnwell::scheduler {
namespace {

// What one field accepts, both ends included; names is null for a field written in numbers alone.
// max has to stay below 64, because getRange turns each value into a bit of a uint64_t.
struct bounds {
  int min, max;
  const std::map<std::string, int>* names;
  const char* field;  // as the user reads it: "minuto", "hora"…
};

// Keys are lower case because parseIntOrName lowers the text before looking it up, so "JAN" and
// "Jan" both give 1.
const std::map<std::string, int> kMonths = {{"jan", 1}, {"feb", 2},  {"mar", 3},  {"apr", 4},
                                            {"may", 5}, {"jun", 6},  {"jul", 7},  {"aug", 8},
                                            {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
const std::map<std::string, int> kDays = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                          {"thu", 4}, {"fri", 5}, {"sat", 6}};

const bounds kMinute{0, 59, nullptr, "minuto"};
const bounds kHour{0, 23, nullptr, "hora"};
const bounds kDom{1, 31, nullptr, "dia"};
const bounds kMonth{1, 12, &kMonths, "mês"};
// Sunday is 0 and 7 is refused, so Saturday and Sunday together are written "6,0", not "6-7".
const bounds kDow{0, 6, &kDays, "dia da semana"};

// Decimal integer with an optional sign.
Result<int64_t> atoi(std::string_view s) {
  auto fail = [&](std::string_view why) { return Failf("{} {}", Quote(s), why); };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return fail("não é um número");
  uint64_t v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("não é um número");
    // over sticks and v stops growing once another digit might not fit. The loop still runs on, so
    // a stray character later in the text is reported as not a number rather than as too large.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) over = true;
    if (!over) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  uint64_t lim = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (over || v > lim) return fail("é um número grande demais");
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // of 2^63 has no positive int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// "campo minuto (0 a 59): …": every refusal of a field names it and what it allows.
std::string fieldOf(const bounds& b) { return fmt::format("campo {} ({} a {})", b.field, b.min, b.max); }

// Refuses negatives but does not compare with min and max: steps are parsed here too, and getRange
// checks the range ends itself.
Result<int64_t> mustParseInt(std::string_view expr, const bounds& b) {
  auto n = atoi(expr);
  if (!n) return Failf("{}: {}", fieldOf(b), n.error().Text());
  if (*n < 0) return Failf("{}: número negativo ({}) não é aceito", fieldOf(b), *n);
  return *n;
}

// Text that is not a known name falls through to the integer parser, so "foo" is reported as not a
// number.
Result<int64_t> parseIntOrName(std::string_view expr, const bounds& b) {
  if (b.names) {
    auto it = b.names->find(ToLowerASCII(expr));
    if (it != b.names->end()) return it->second;
  }
  return mustParseInt(expr, b);
}

// star keeps what the bits cannot tell: "*" and "1-31" set the same bits for the day of the month,
// yet SpecSchedule::Matches combines the two day fields differently for them.
struct fieldBits {
  uint64_t bits = 0;
  bool star = false;
};

// One item of a list: "*", "?", "a", "a-b", each optionally followed by "/step".
Result<fieldBits> getRange(std::string_view expr, const bounds& b) {
  auto rangeAndStep = Split(expr, "/");
  auto lowAndHigh = Split(rangeAndStep[0], "-");
  bool single = lowAndHigh.size() == 1;
  int64_t start, end, step = 1;
  bool star = false;
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    start = b.min;
    end = b.max;
    star = true;
  } else {
    auto s = parseIntOrName(lowAndHigh[0], b);
    if (!s) return Fail(s.error());
    start = *s;
    if (lowAndHigh.size() == 1) {
      end = start;
    } else if (lowAndHigh.size() == 2) {
      auto e = parseIntOrName(lowAndHigh[1], b);
      if (!e) return Fail(e.error());
      end = *e;
    } else {
      return Failf("{}: hífens demais em {}", fieldOf(b), Quote(expr));
    }
  }
  if (rangeAndStep.size() == 2) {
    auto st = mustParseInt(rangeAndStep[1], b);
    if (!st) return Fail(st.error());
    step = *st;
    // "n/step" runs from n to the end of the field.
    if (single) end = b.max;
    if (step > 1) star = false;
  } else if (rangeAndStep.size() > 2) {
    return Failf("{}: barras demais em {}", fieldOf(b), Quote(expr));
  }
  // These checks must precede the loop: start and end bound the shift count, and a step of zero
  // would keep the loop from ending.
  if (start < b.min) return Failf("{}: {} fica abaixo de {}", fieldOf(b), start, b.min);
  if (end > b.max) return Failf("{}: {} passa de {}", fieldOf(b), end, b.max);
  if (start > end) return Failf("{}: o intervalo {} começa depois de terminar", fieldOf(b), Quote(expr));
  if (step == 0) return Failf("{}: o passo de {} precisa ser maior que zero", fieldOf(b), Quote(expr));
  fieldBits out;
  // In the minute field "10/15" sets bits 10, 25, 40 and 55, while "10-40/15" stops at its own end
  // and sets 10, 25 and 40.
  for (int64_t v = start; v <= end; v += step) out.bits |= uint64_t(1) << v;
  out.star = star;
  return out;
}

// The union of the list's items. The first refused item fails the field, and one open item makes
// the whole field open, as in "*,5".
Result<fieldBits> getField(std::string_view field, const bounds& b) {
  fieldBits out;
  for (const auto& expr : Split(field, ",")) {
    auto r = getRange(expr, b);
    if (!r) return Fail(r.error());
    out.bits |= r->bits;
    out.star = out.star || r->star;
  }
  return out;
}

// Splits at runs of white space, so doubled blanks yield no empty field and do not upset the count
// of five in Parse.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// minute and hour are ready-made bit sets; dom, month and dow are single values, negative meaning
// every value. A negative day field also sets its star flag. Without it @weekly (dom -1, dow 0)
// would be due on any day of the month or Sunday, which is daily.
std::shared_ptr<SpecSchedule> fixed(uint64_t minute, uint64_t hour, int dom, int month, int dow) {
  auto s = std::make_shared<SpecSchedule>();
  auto all = [](int lo, int hi) {
    uint64_t b = 0;
    for (int v = lo; v <= hi; ++v) b |= uint64_t(1) << v;
    return b;
  };
  s->minute = minute;
  s->hour = hour;
  s->dom = dom < 0 ? all(1, 31) : uint64_t(1) << dom;
  s->domStar = dom < 0;
  s->month = month < 0 ? all(1, 12) : uint64_t(1) << month;
  s->dow = dow < 0 ? all(0, 6) : uint64_t(1) << dow;
  s->dowStar = dow < 0;
  return s;
}

Result<std::shared_ptr<Schedule>> parseDescriptor(const std::string& spec) {
  // Sets, not numbers: bit 0 stands for minute 0 or hour 0.
  constexpr uint64_t m0 = 1, h0 = 1;
  const uint64_t allHours = (uint64_t(1) << 24) - 1;
  if (spec == "@yearly" || spec == "@annually") return fixed(m0, h0, 1, 1, -1);
  if (spec == "@monthly") return fixed(m0, h0, 1, -1, -1);
  if (spec == "@weekly") return fixed(m0, h0, -1, -1, 0);
  if (spec == "@daily" || spec == "@midnight") return fixed(m0, h0, -1, -1, -1);
  if (spec == "@hourly") return fixed(m0, allHours, -1, -1, -1);
  constexpr std::string_view every = "@every ";
  if (StartsWith(spec, every)) {
    auto d = ParseDuration(std::string_view(spec).substr(every.size()));
    if (!d) return Failf("intervalo inválido em {}: {}", spec, d.error().Text());
    auto s = std::make_shared<EverySchedule>();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);  // rounds toward zero
    // Anything under a second, zero and negative durations included, becomes one second, so that
    // EverySchedule::Next always moves forward. 1500ms is cut to 1 s.
    s->interval = *d < std::chrono::seconds(1) ? std::chrono::seconds(1) : secs;
    return s;
  }
  return Failf("atalho desconhecido: {} (use @yearly, @monthly, @weekly, @daily, @hourly ou @every)", spec);
}

// The fields as a bracketed, space-separated list: "[a b c]".
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

bool bit(uint64_t set, int v) { return (set >> v) & 1; }

// The instant of a local minute: a minute skipped by a change of offset runs at the change; a minute
// that occurs twice runs at its first occurrence.
SysTime instant(const cctz::civil_minute& m, const cctz::time_zone& tz) {
  auto cl = tz.lookup(cctz::civil_second(m));
  switch (cl.kind) {
    // When clocks jump from 02:00 to 03:00, each minute from 02:00 to 02:59 gives the instant of
    // 03:00. SpecSchedule::Next wants times strictly after t, so several due minutes in the gap
    // make a single run.
    case cctz::time_zone::civil_lookup::SKIPPED: return cl.trans;
    case cctz::time_zone::civil_lookup::REPEATED:
    case cctz::time_zone::civil_lookup::UNIQUE: break;
  }
  // pre uses the offset in force before the change, which for a repeated minute is the earlier
  // instant; for a unique minute it is the only one.
  return cl.pre;
}

}  // namespace

// Sums pairs of number and unit as unsigned nanoseconds and applies the sign at the end. "1.5h"
// gives 3600 s plus 5 × 3600 / 10 = 1800 s, so 5400 s, the same as "1h30m". One sign may stand
// before the whole text, and "0" is accepted without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  using u128 = unsigned __int128;
  auto invalid = [&] { return Failf("duração inválida {} (ex.: 90m, 1h30m)", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  static const std::map<std::string, uint64_t, std::less<>> units = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // µs, micro sign
      {"\xCE\xBCs", 1000},  // μs, Greek mu
      {"ms", 1000000},
      {"s", 1000000000ULL},
      {"m", 60ULL * 1000000000ULL},
      {"h", 3600ULL * 1000000000ULL},
  };
  const u128 limit = u128(uint64_t(1) << 63);  // magnitude of the most negative value
  u128 total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    u128 whole = 0;
    size_t i = 0;
    bool over = false;
    while (i < s.size() && isDigit(s[i])) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // over has to stick: a very long run of digits could wrap even 128 bits and land back under
      // the limit.
      if (whole > limit) over = true;
      ++i;
    }
    if (over) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    u128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && isDigit(s[i])) {
        if (scale < u128(1000000000000000000ULL)) {  // further digits cannot change whole nanoseconds
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "5.s" and ".5s" are accepted; a dot with no digit on either side is not.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    // The unit ends at the next digit or dot, which is how "1h30m" falls into pairs. A blank
    // counts as part of the unit, so "1h 30m" is refused.
    std::string_view u = s.substr(0, i);
    if (u.empty()) return Failf("falta a unidade na duração {} (ex.: 10m)", Quote(orig));
    auto it = units.find(u);
    if (it == units.end()) return Failf("unidade desconhecida {} na duração {} (use s, m ou h)", Quote(u), Quote(orig));
    s.remove_prefix(i);
    u128 v = whole * it->second;
    if (whole != 0 && v / whole != it->second) return invalid();
    v += frac * it->second / scale;
    total += v;
    // Checked after each pair, so total cannot grow until it wraps, however many pairs follow.
    if (total > limit) return invalid();
  }
  // A magnitude of exactly 2^63 fits only with a minus sign.
  if (!neg && total > limit - 1) return invalid();
  int64_t ns = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(total)) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(ns);
}

// Parts with no time left are passed over. Two parts due at the same instant give one time and so
// one run. Each part receives loc but may prefer a zone of its own.
std::optional<SysTime> AnySchedule::Next(SysTime t, const cctz::time_zone& loc) const {
  std::optional<SysTime> best;
  for (const auto& p : parts) {
    auto n = p->Next(t, loc);
    if (n && (!best || *n < *best)) best = n;
  }
  return best;
}

// An empty list succeeds with a null pointer, which callers must test for. A single unnamed
// expression is returned as parsed and keeps its Zone(), whereas an AnySchedule reports none.
// names runs parallel to schedules and may be shorter; errors past its end carry no label.
Result<std::shared_ptr<const Schedule>> ParseJob(const std::vector<std::string>& schedules,
                                                 const std::vector<std::string>& names) {
  if (schedules.empty()) return std::shared_ptr<const Schedule>();
  if (schedules.size() == 1 && names.empty()) return Parse(schedules.front());
  auto any = std::make_shared<AnySchedule>();
  for (size_t i = 0; i < schedules.size(); ++i) {
    auto s = Parse(schedules[i]);
    if (!s) return i < names.size() ? Fail(s.error().Wrap(names[i])) : Fail(s.error());
    any->parts.push_back(*s);
  }
  return std::shared_ptr<const Schedule>(std::move(any));
}

Result<std::shared_ptr<const Schedule>> ScheduleOf(const config::BackupJob& job) {
  if (!job.Incremental()) return ParseJob(job.Schedules());
  std::vector<std::string> specs, names;
  for (const auto& l : job.levels) {
    // A blank level is left out of both lists, so names[i] still belongs to specs[i].
    if (TrimSpace(l.schedule).empty()) continue;
    specs.push_back(l.schedule);
    names.push_back(fmt::format("nível {}", l.level));
  }
  return ParseJob(specs, names);
}

// Success means the text is well formed, not that it ever fires: "0 0 30 2 *" passes here, and
// Next then gives nullopt.
Result<std::shared_ptr<const Schedule>> Parse(std::string_view specIn) {
  std::string spec = TrimSpace(specIn);
  if (spec.empty()) return Failf("agendamento vazio");
  std::optional<cctz::time_zone> zone;
  if (StartsWith(spec, "TZ=") || StartsWith(spec, "CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t sp = spec.find_first_of(" \t");
    // In "TZ=UTC 0 3 * * *" eq is 2 and sp is 6, so name takes the 3 characters from position 3,
    // and "0 3 * * *" is left to parse.
    std::string name = spec.substr(eq + 1, sp == std::string::npos ? std::string::npos : sp - eq - 1);
    zone = LoadZone(name);
    if (!zone) return Failf("fuso horário desconhecido: {}", name);
    spec = sp == std::string::npos ? std::string() : TrimSpace(spec.substr(sp));
    if (spec.empty()) return Failf("agendamento vazio");
  }
  if (spec[0] == '@') {
    auto d = parseDescriptor(spec);
    if (!d) return Fail(d.error());
    // parseDescriptor does not see the prefix, so the zone is filled in here, while the object is
    // still mutable. For @every it is only reported by Zone(), as an interval does not depend on
    // it.
    if (auto* s = dynamic_cast<SpecSchedule*>(d->get())) s->zone = zone;
    if (auto* s = dynamic_cast<EverySchedule*>(d->get())) s->zone = zone;
    return std::shared_ptr<const Schedule>(std::move(*d));
  }
  auto f = fields(spec);
  if (f.size() != 5) {
    return Failf("são 5 campos (minuto hora dia mês dia-da-semana), e há {}: {}", f.size(), listText(f));
  }
  auto minute = getField(f[0], kMinute);
  if (!minute) return Fail(minute.error());
  auto hour = getField(f[1], kHour);
  if (!hour) return Fail(hour.error());
  auto dom = getField(f[2], kDom);
  if (!dom) return Fail(dom.error());
  auto month = getField(f[3], kMonth);
  if (!month) return Fail(month.error());
  auto dow = getField(f[4], kDow);
  if (!dow) return Fail(dow.error());
  auto s = std::make_shared<SpecSchedule>();
  s->minute = minute->bits;
  s->hour = hour->bits;
  s->dom = dom->bits;
  s->domStar = dom->star;
  s->month = month->bits;
  s->dow = dow->bits;
  s->dowStar = dow->star;
  s->zone = zone;
  return std::shared_ptr<const Schedule>(std::move(s));
}

// c must already be local time in the schedule's zone; nothing is converted here.
bool SpecSchedule::Matches(const cctz::civil_minute& c) const {
  if (!bit(month, c.month()) || !bit(hour, c.hour()) || !bit(minute, c.minute())) return false;
  // cctz numbers Monday 0 and Sunday 6, so Sunday becomes (6 + 1) % 7 = 0, as in kDays.
  int wd = (static_cast<int>(cctz::get_weekday(cctz::civil_day(c))) + 1) % 7;  // 0 = Sunday
  bool domOK = bit(dom, c.day());
  bool dowOK = bit(dow, wd);
  // Both day fields restricted: either one is enough.
  if (domStar || dowStar) return domOK && dowOK;
  return domOK || dowOK;
}

// A mismatch jumps to the start of the next month, day, hour or minute, and the checks begin again
// from the month because a jump may cross into a new one. Lower fields fall back to their first
// value, so no due minute is missed. From 10:20 with "30 9 * * *", c steps by hours to 09:00 the
// next day, then by minutes to 09:30.
std::optional<SysTime> SpecSchedule::Next(SysTime t, const cctz::time_zone& loc) const {
  const cctz::time_zone& tz = zone ? *zone : loc;
  cctz::civil_minute c(cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), tz));
  // Ends the search for dates that do not come; from 2024 it runs through December 2029.
  const auto lastYear = c.year() + 5;
  // Walk the local calendar field by field, then take the first due minute whose instant is after t
  // (minutes of a repeated hour map to instants already past).
  while (c.year() <= lastYear) {
    if (!bit(month, c.month())) {
      c = cctz::civil_minute(cctz::civil_month(c) + 1);
      continue;
    }
    int dw = (static_cast<int>(cctz::get_weekday(cctz::civil_day(c))) + 1) % 7;
    bool domOK = bit(dom, c.day()), dowOK = bit(dow, dw);
    // The same day rule as in Matches; the two have to change together.
    bool dayOK = (domStar || dowStar) ? (domOK && dowOK) : (domOK || dowOK);
    if (!dayOK) {
      c = cctz::civil_minute(cctz::civil_day(c) + 1);
      continue;
    }
    if (!bit(hour, c.hour())) {
      c = cctz::civil_minute(cctz::civil_hour(c) + 1);
      continue;
    }
    if (!bit(minute, c.minute())) {
      c += 1;
      continue;
    }
    SysTime at = instant(c, tz);
    // c starts at the minute that contains t, so without this test an entry that has just run
    // would get the same minute again.
    if (at > t) return at;
    c += 1;
  }
  return std::nullopt;
}

std::optional<SysTime> EverySchedule::Next(SysTime t, const cctz::time_zone&) const {
  // An interval of centuries would run past the clock's range and wrap to a time already past, which
  // the engine would then start over and over: such a time never comes.
  const auto base = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto last = std::chrono::floor<std::chrono::seconds>(SysTime::max());
  // Compared by subtracting from last, because base + interval could overflow in the test itself.
  if (base > last - interval) return std::nullopt;
  // base has lost its fraction of a second: with 10 s, 12:00:00.4 gives 12:00:10. An interval of
  // at least one second keeps the result after t.
  return base + interval;
}

// ---- engine ----

Cron::Cron(cctz::time_zone loc, std::shared_ptr<Clock> clock) : loc_(loc), clock_(std::move(clock)) {}

// Runs are joined before watchers, since a watcher ends only when no run is active.
Cron::~Cron() {
  Stop();
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    std::lock_guard lock(threadsMu_);
    // The list is moved out so that the joins happen without threadsMu_; a run that calls Stop
    // needs that lock and would otherwise block its own join.
    threads.swap(threads_);
  }
  threads.clear();  // joins every run
  std::lock_guard lock(threadsMu_);
  watchers_.clear();
}

Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> fn) {
  auto s = Parse(spec);
  if (!s) return Fail(s.error());
  return AddSchedule(std::move(*s), std::move(fn));
}

// s must not be null, since its Next is called unchecked. Before Start the entry has no next time;
// on a running engine it gets one here, and the notify makes the loop work out its wait again. IDs
// count up from 1 and are not reused after Remove.
EntryID Cron::AddSchedule(std::shared_ptr<const Schedule> s, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  item it{++nextID_, std::move(s), std::move(fn), std::nullopt, std::nullopt};
  if (running_) it.next = it.sched->Next(clock_->Now(), loc_);
  items_.push_back(std::move(it));
  cv_.notify_all();
  return nextID_;
}

// Runs under way go on. The loop launches due entries with mu_ held, so once this returns the
// entry starts no new run; an unknown id changes nothing.
void Cron::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [id](const item& it) { return it.id == id; });
  cv_.notify_all();
}

std::vector<Entry> Cron::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& it : items_) out.push_back({it.id, it.next, it.prev});
  return out;
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  auto now = clock_->Now();
  // Next times are counted afresh from now, so times that passed while the engine was stopped are
  // not made up.
  for (auto& it : items_) it.next = it.sched->Next(now, loc_);
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Context Cron::Stop() {
  std::jthread old;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    old = std::move(loop_);
    // Requested under mu_, which the loop holds from its stop check until it waits, so the notify
    // cannot fall between the two.
    if (old.joinable()) old.request_stop();
    cv_.notify_all();
  }
  // Joined after mu_ is released, because the loop needs that lock to wake up and leave.
  if (old.joinable()) old.join();
  Context done = Context::Background().WithCancel();
  auto r = runs_;
  std::lock_guard lock(threadsMu_);
  // The watcher holds the shared runs object and cancels the context once active is 0, at once if
  // nothing is running. Each call to Stop adds a watcher, which is kept until the destructor.
  watchers_.emplace_back([r, done] {
    std::unique_lock l(r->mu);
    r->cv.wait(l, [&] { return r->active == 0; });
    done.Cancel();
  });
  return done;
}

// Joins only threads whose flag is set. They have nothing left to do but return, so the wait is
// short although the loop holds mu_ meanwhile.
void Cron::reap() {
  std::lock_guard lock(threadsMu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Nothing waits for an earlier run, so an entry whose function outlasts its interval has several
// runs at once.
void Cron::launch(std::function<void()> fn) {
  reap();
  {
    std::lock_guard l(runs_->mu);
    // Counted before the thread exists, so a Stop that follows cannot see zero while this run is
    // still starting.
    ++runs_->active;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto r = runs_;
  std::jthread th([fn = std::move(fn), r, finished] {
    // An exception leaving a thread's function would end the process, so it is logged here and
    // active still goes down.
    try {
      fn();
    } catch (const std::exception& e) {
      logkv::Error("scheduled entry threw", {{"err", e.what()}});
    } catch (...) {
      logkv::Error("scheduled entry threw", {});
    }
    {
      std::lock_guard l(r->mu);
      --r->active;
    }
    r->cv.notify_all();
    // Set last, as reap takes it to mean that the thread can be joined without a real wait.
    finished->store(true);
  });
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(th), finished);
}

// Holds mu_ except while waiting. A wake-up caused by a changed entry finds nothing due and simply
// goes round to compute the earliest time again.
void Cron::loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    std::optional<SysTime> earliest;
    for (const auto& it : items_) {
      if (it.next && (!earliest || *it.next < *earliest)) earliest = it.next;
    }
    // With no entry due to fire, it waits until a notify.
    clock_->WaitUntil(cv_, lock, earliest.value_or(SysTime::max()));
    if (st.stop_requested()) break;
    auto now = clock_->Now();
    std::vector<std::function<void()>> due;
    for (auto& it : items_) {
      if (it.next && *it.next <= now) {
        due.push_back(it.fn);
        it.prev = it.next;
        // Counted from now rather than from the planned time, so an every-minute entry that wakes
        // ten minutes late runs once, not ten times. prev holds the planned time, not the actual
        // one.
        it.next = it.sched->Next(now, loc_);
      }
    }
    for (auto& fn : due) launch(std::move(fn));
  }
}

}  // namespace tarnwell::scheduler
