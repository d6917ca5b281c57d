#include "redact_pass.h"

#include "redact_chars.h"
#include "redact_runs.h"

#include <algorithm>
#include <cstring>

namespace talvo::clientd {

bool accept_every_match(std::string_view, std::size_t, std::size_t) { return true; }

namespace {

// Anchors can come close together ("a.a.a."): looking at the next few bytes first spares a call
// to memchr per anchor there. A search by runs counts an anchor further off than this as lone.
constexpr std::size_t kNearAnchorBytes = 16;
// How far a search among dense anchors looks for a run before it looks at the anchors again.
constexpr std::size_t kDenseWindowBytes = 4096;

}  // namespace

SearchHints make_search_hints(char anchor, std::string_view allowed_ascii, std::size_t min_match_bytes) {
  SearchHints hints;
  hints.anchor = anchor;
  hints.min_match_bytes = min_match_bytes;
  for (std::size_t b = 0; b < 0x80; ++b) hints.stop[b] = allowed_ascii.find(static_cast<char>(b)) == std::string_view::npos;
  return hints;
}

SearchHints make_run_hints(char anchor, RunClass run_class, std::size_t min_run_chars) {
  SearchHints hints;
  hints.anchor = anchor;
  hints.run_class = run_class;
  hints.min_run_chars = min_run_chars;
  return hints;
}

Result<std::optional<MatchSpan>> MatchFinder::next() {
  while (!done_) {
    auto found = find_from(pos_);
    if (!found) return talvo::unexpected(found.error());
    if (!*found) break;
    MatchSpan match = **found;
    if (match.start == match.end && last_end_ && match.end == *last_end_) {
      auto skipped = char_at(text_, match.end);
      if (!skipped) break;
      pos_ = match.end + skipped->size;
      continue;
    }
    last_end_ = match.end;
    pos_ = match.end;
    return std::optional<MatchSpan>(match);
  }
  done_ = true;
  return std::optional<MatchSpan>();
}

Result<std::optional<MatchSpan>> MatchFinder::find_from(std::size_t pos) {
  if (source_.direct() != nullptr) return source_.direct()(text_, pos);
  if (source_.hints() == nullptr) return source_.regex()->find_at(text_, pos);
  return find_hinted(pos);
}

std::optional<std::size_t> MatchFinder::next_anchor(std::size_t pos) const {
  const char anchor = source_.hints()->anchor;
  const std::size_t size = text_.size();
  for (const std::size_t near_end = std::min(size, pos + kNearAnchorBytes); pos < near_end; ++pos) {
    if (text_[pos] == anchor) return pos;
  }
  if (pos >= size) return std::nullopt;
  const void* hit = std::memchr(text_.data() + pos, anchor, size - pos);
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
}

// A match that starts at or after `pos` holds an anchor at or after `pos`, and no stop byte; so
// it starts after the last stop before the first such anchor and ends before the next stop. The
// engine searches that stretch with the text cut after the stop byte that ends it: a match can
// read that byte with a look-ahead but never take it, so the cut changes no match that starts in
// the stretch, and none can start past it. When the stretch holds no match the search goes on
// after it, as it does at once when the stretch is shorter than the shortest match.
Result<std::optional<MatchSpan>> MatchFinder::find_hinted(std::size_t pos) {
  const SearchHints& hints = *source_.hints();
  if (hints.run_class) return find_in_runs(pos);
  const std::size_t size = text_.size();
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
  while (pos < size) {
    const auto next = next_anchor(pos);
    if (!next) break;
    const std::size_t anchor = *next;
    if (anchor < stretch_begin_ || anchor >= stretch_end_ || pos < stretch_begin_) {
      std::size_t begin = anchor;
      while (begin > pos && !hints.stop[byte(begin - 1)]) --begin;
      std::size_t end = anchor + 1;
      while (end < size && !hints.stop[byte(end)]) ++end;
      stretch_begin_ = begin;
      stretch_stop_ = end;
      stretch_end_ = end < size ? end + 1 : size;
    }
    std::size_t begin = pos > stretch_begin_ ? pos : stretch_begin_;
    if (stretch_stop_ - begin < hints.min_match_bytes) {
      pos = stretch_end_;
      continue;
    }
    auto found = source_.regex()->find_at(text_.substr(0, stretch_end_), begin);
    if (!found || *found) return found;
    pos = stretch_end_;
  }
  return std::optional<MatchSpan>();
}

// The same with the stretch being a run that a match lies in and that holds the anchor, cut
// after the character that ends the run. When the next anchor is far, only the run around it
// can hold the next match, so the search jumps there. When anchors come close together, runs are
// found 64 bytes at a time within a window, so that dense anchors in short runs ("a.a.a.") cost
// little, and the next anchor tells how far runs without one reach (hex digits, say).
Result<std::optional<MatchSpan>> MatchFinder::find_in_runs(std::size_t pos) {
  const SearchHints& hints = *source_.hints();
  const RunClass run_class = *hints.run_class;
  const std::size_t size = text_.size();
  while (pos < size) {
    if (pos < stretch_begin_ || pos >= stretch_stop_) {
      const void* hit = std::memchr(text_.data() + pos, hints.anchor, size - pos);
      if (hit == nullptr) break;
      auto anchor = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      std::size_t begin = 0;
      std::size_t stop = 0;
      if (anchor - pos > kNearAnchorBytes) {
        const RunAround run = run_around(text_, anchor, pos, run_class);
        if (run.chars < hints.min_run_chars) {
          pos = run.end;
          continue;
        }
        begin = run.begin;
        stop = run.end;
      } else {
        // Dense anchors may stop: look this far for a run, ending the window where no run crosses.
        std::size_t limit = std::min(size, pos + kDenseWindowBytes);
        while (limit < size && (static_cast<unsigned char>(text_[limit]) & 0xC0) == 0x80) ++limit;
        limit = run_end(text_, limit, run_class);
        auto run = next_run(text_.substr(0, limit), pos, run_class, hints.min_run_chars);
        if (!run) {
          pos = limit;
          continue;
        }
        hit = std::memchr(text_.data() + *run, hints.anchor, size - *run);
        if (hit == nullptr) break;
        anchor = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        begin = *run;
        stop = run_end(text_, begin, run_class);
        if (anchor >= stop) {
          pos = run_around(text_, anchor, stop, run_class).begin;
          continue;
        }
      }
      stretch_begin_ = begin;
      stretch_stop_ = stop;
      stretch_end_ = stop < size ? stop + decode_char(text_, stop).size : size;
    }
    auto found = source_.regex()->find_at(text_.substr(0, stretch_end_), std::max(pos, stretch_begin_));
    if (!found || *found) return found;
    pos = stretch_stop_;
  }
  return std::optional<MatchSpan>();
}

Result<std::uint64_t> redact_pass_into(std::string_view text, MatchSource source, std::string_view label,
                                       AcceptRule accept, std::string& out) {
  MatchFinder finder(text, source);
  std::uint64_t count = 0;
  std::size_t copied = 0;
  for (;;) {
    auto next = finder.next();
    if (!next) return talvo::unexpected(next.error());
    if (!*next) break;
    const MatchSpan match = **next;
    if (!accept(text, match.start, match.end)) continue;
    if (count == 0) {
      out.clear();
      out.reserve(text.size());
    }
    out.append(text, copied, match.start - copied);
    out.append(label);
    copied = match.end;
    ++count;
  }
  if (count > 0) out.append(text, copied);
  return count;
}

Result<PassResult> redact_pass(std::string_view text, MatchSource source, std::string_view label, AcceptRule accept) {
  PassResult pass;
  auto count = redact_pass_into(text, source, label, accept, pass.text);
  if (!count) return talvo::unexpected(count.error());
  pass.count = *count;
  if (pass.count == 0) pass.text = std::string(text);
  return pass;
}

}  // namespace talvo::clientd
