/*
 * Formats log events as single lines and routes them through spdlog to standard output. A
 * never-freed Facility holds the filter, the colour flag, one shared stdout sink and a logger per
 * target; install resets these, and log looks up or creates the target's logger, checks its level,
 * builds the body with format_body and hands it to spdlog, whose LineFormatter wraps it with
 * format_line. Filter text goes through parse_filter, and each target's level comes from the
 * longest-prefix rule of LogFilter::level_for.
 */
#include "base/logging.h"

#include <talvo/protocol/text.h>
#include <talvo/utf8.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace talvo::clientd::logging {

using talvo::is_valid_utf8;
using talvo::protocol::quote_literal;

namespace {

constexpr std::string_view kDefaultTarget = "talvo_clientd";

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Every level past warn (err, critical, off) takes the default string.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // Padded to five characters so the target column lines up: " INFO" and " WARN" beside "TRACE",
    // "DEBUG" and "ERROR".
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn},      {"err", Level::err},
      {"error", Level::err},   {"critical", Level::critical}, {"off", Level::off},
  };
  for (const auto& [text, level] : kNames)
    if (name == text) return level;
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" of a point in time, in UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps times before the epoch on the right day; the remainder
  // since midnight of 09:05:07.1234567 is written as "09:05:07.123456".
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  // Uses the colour flag fixed when the logger was made; install empties the logger map, so a new
  // setting reaches every logger made afterwards.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line =
        format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

// Standard output through the C runtime's stream, flushed after every line. spdlog's own sink
// writes on Windows to the system handle it found when it was made, which a later redirection of
// standard output (a test's capture of the log lines does one) closes; the stream follows the
// redirection. The daemon's standard output is binary (`os::prepare_console`), so the bytes are
// the line's, as on every other system.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    // formatter_ is base_sink's own, given to it through the logger's set_formatter; base_sink
    // holds its mutex around this call, so lines from all loggers sharing the sink never
    // interleave.
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// The installed facility: the settings and one logger per target, created on first use.
struct Facility {
  std::mutex mutex;
  bool installed = false;
  LogFilter filter;
  // Atomic because log reads it without taking mutex.
  std::atomic<bool> colour = true;
  // Made on the first install and kept by later ones, so every logger writes through this one
  // sink.
  std::shared_ptr<StdoutSink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_formatter(std::make_unique<LineFormatter>(colour.load()));
    logger->set_level(filter.level_for(target));
    // A daemon's lines must reach a pipe or file as they happen, not when a buffer fills.
    logger->flush_on(Level::trace);
    return logger;
  }

  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(mutex);
    // Before install there is no sink, so callers get null and log drops the event.
    if (!installed) return nullptr;
    auto it = loggers.find(std::string(target));
    if (it != loggers.end()) return it->second;
    auto logger = make_logger(target);
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

Facility& facility() {
  static Facility* instance = new Facility();  // never destroyed: worker threads may log at exit
  return *instance;
}

}  // namespace

// Walks every setting and keeps the longest one covering the target, a later one winning a tie. A
// name covers the target itself or the target followed by "::" and at least one more character:
// with {"a", debug} and {"a::b", trace}, "a::b::c" gets trace, "a::x" gets debug, and "ab" or
// "a::" get the fallback.
Level LogFilter::level_for(std::string_view target) const {
  Level best = fallback;
  std::size_t best_length = 0;
  bool found = false;
  for (const auto& [name, level] : targets) {
    bool covers = target == name || (target.size() > name.size() + 2 && target.substr(0, name.size()) == name &&
                                     target.substr(name.size(), 2) == "::");
    if (covers && (!found || name.size() >= best_length)) {
      best = level, best_length = name.size(), found = true;
    }
  }
  return best;
}

std::optional<LogFilter> parse_filter(std::string_view directives) {
  LogFilter filter;
  // Blank-only input is refused here; each later entry is trimmed, and an empty one between commas
  // or after a trailing comma fails parse_level, so "info,,debug" and "info," both give nothing.
  if (trim_blanks(directives).empty()) return std::nullopt;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view entry = trim_blanks(directives.substr(0, comma));
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(entry);
      if (!level) return std::nullopt;
      filter.fallback = *level;
    } else {
      std::string_view target = trim_blanks(entry.substr(0, equals));
      auto level = parse_level(trim_blanks(entry.substr(equals + 1)));
      if (target.empty() || !level) return std::nullopt;
      // Settings keep their textual order, which level_for uses to break ties.
      filter.targets.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter filter_from_env(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return LogFilter{};
  return parse_filter(value).value_or(LogFilter{});
}

bool colour_from_env(const char* value) { return value == nullptr || value[0] == '\0' || !is_valid_utf8(value); }

std::string format_body(std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out(message);
  for (const Field& field : fields) {
    out += ' ';
    if (colour) {
      // With colour the name is wrapped in kItalic…kReset and the "=" in kDim…kReset; the value
      // itself is never styled.
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}", kItalic, field.name, kReset, kDim, kReset);
    } else {
      out += field.name;
      out += '=';
    }
    // Only text fields pass through quote_literal; display fields are copied as given.
    out += field.quoted ? quote_literal(field.value) : field.value;
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view body, bool colour) {
  if (!colour) return fmt::format("{} {} {}: {}\n", utc_timestamp(time), level_text(level), target, body);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, utc_timestamp(time), kReset, level_colour(level),
                     level_text(level), kReset, kDim, target, kReset, body);
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour) { return std::make_unique<LineFormatter>(colour); }

void install(LogFilter filter, bool colour) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  f.filter = std::move(filter);
  f.colour = colour;
  // The sink survives a reinstall, while the logger map is emptied so later lookups rebuild each
  // target's logger under the new filter and colour.
  if (!f.sink) f.sink = std::make_shared<StdoutSink>();
  f.loggers.clear();
  f.installed = true;
  auto fallback = f.make_logger(kDefaultTarget);
  f.loggers.emplace(std::string(kDefaultTarget), fallback);
  // The default target's logger is made at once and also becomes spdlog's default logger, so code
  // that logs straight through spdlog shares this format and filter.
  spdlog::set_default_logger(fallback);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto logger = facility().logger_for(target);
  // Filtering before format_body means a suppressed event costs a map lookup but no string
  // building.
  if (!logger || !logger->should_log(level)) return;
  std::string body =
      format_body(message, std::span<const Field>(fields.begin(), fields.size()), facility().colour.load());
  logger->log(level, spdlog::string_view_t(body.data(), body.size()));
}

}  // namespace talvo::clientd::logging
