// Logging: the process-wide log facility and its line format.
//
// Every event is one line on standard output:
//   2026-03-01T09:05:07.123456Z  INFO talvo_clientd: message name=value name="text"
// The target is the emitting module's path (`talvo_clientd`, `talvo_clientd::server`, ...).
// Events go through spdlog (one logger per target), so the level filter of spdlog's SPDLOG_LEVEL
// variable applies to them and to anything else that logs through spdlog's default logger.
#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::clientd::logging {

using Level = spdlog::level::level_enum;

// One name=value field of an event. Text fields are written quoted and escaped; display fields
// (addresses, numbers) are written as they are.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted;
};

inline Field text(std::string_view name, std::string value) { return {name, std::move(value), true}; }
inline Field display(std::string_view name, std::string value) { return {name, std::move(value), false}; }

// The level filter: a level for every target, with more specific settings for some targets.
// A setting for `a::b` also covers `a::b::c`; the longest matching setting wins.
struct LogFilter {
  Level fallback = Level::info;
  std::vector<std::pair<std::string, Level>> targets;

  Level level_for(std::string_view target) const;
};

// Reads spdlog's directive syntax: entries separated by ",", each a level name ("trace",
// "debug", "info", "warn"/"warning", "err"/"error", "critical", "off") or "target=level".
// Nothing when any entry is not of that form (an empty text included).
std::optional<LogFilter> parse_filter(std::string_view directives);

// The filter of the SPDLOG_LEVEL value `value` (null when unset); "info" for every target when
// the value is absent, not UTF-8 or holds any invalid entry.
LogFilter filter_from_env(const char* value);

// Colour for the NO_COLOR value `value` (null when unset): off only for a non-empty UTF-8 value.
bool colour_from_env(const char* value);

// The message followed by the fields, each after one blank, as the line carries them.
std::string format_body(std::string_view message, std::span<const Field> fields, bool colour);

// The whole line for an event (with its line feed): UTC time with microseconds, the level
// right-aligned in five, the target and its colon, then `body` as format_body built it.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view body, bool colour);

// The spdlog formatter of the installed loggers: format_line of the record's time, level,
// logger name (the target) and payload (the body).
std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour);

// Installs the facility for the process: standard output, `filter`, `colour`, the line format,
// and spdlog's default logger (target `talvo_clientd`) under the same settings. Called once,
// before anything logs; a later call replaces the settings.
void install(LogFilter filter, bool colour);

// Logs one event when the filter lets `level` pass for `target`. Safe from every thread; does
// nothing before install().
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace talvo::clientd::logging
