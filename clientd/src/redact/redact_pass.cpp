#include "redact/redact_pass.h"

#include "redact/redact_chars.h"

#include <algorithm>
#include <cstring>

namespace talvo::clientd {

bool accept_every_match(std::string_view, std::size_t, std::size_t) { return true; }

namespace {

// Anchors can come close together ("a:a:a:"): looking at the next few bytes first spares a call
// to memchr per anchor there.
constexpr std::size_t kNearAnchorBytes = 16;
// How far from an anchor the stops around it are looked for.
constexpr std::size_t kStretchScanBytes = 256;

}  // namespace

SearchHints make_search_hints(char anchor, std::string_view allowed_ascii, std::size_t min_match_bytes) {
  SearchHints hints;
  hints.anchor = anchor;
  hints.min_match_bytes = min_match_bytes;
  for (std::size_t b = 0; b < 0x80; ++b)
    hints.stop[b] = allowed_ascii.find(static_cast<char>(b)) == std::string_view::npos;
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
  if (source_.hints() == nullptr) return engine_find(text_, pos);
  return find_hinted(pos);
}

Result<std::optional<MatchSpan>> MatchFinder::engine_find(std::string_view subject, std::size_t pos) {
  if (!share_added_) {
    meter_->allow(text_.size());
    share_added_ = true;
  }
  return source_.regex()->find_at(subject, pos, meter_);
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
//
// The stops are looked for at most kStretchScanBytes from the anchor: a stretch can be as long as
// the text, which the engine scans anyway. Without a stop that near, the engine starts at `pos`
// or sees the rest of the text, which only widens its search: the leftmost match it finds is the
// same. Such a stretch is not kept for the next anchor, so that the hints serve again after it.
Result<std::optional<MatchSpan>> MatchFinder::find_hinted(std::size_t pos) {
  const SearchHints& hints = *source_.hints();
  const std::size_t size = text_.size();
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
  while (pos < size) {
    const auto next = next_anchor(pos);
    if (!next) break;
    const std::size_t anchor = *next;
    if (anchor < stretch_begin_ || anchor >= stretch_end_ || pos < stretch_begin_ || stretch_open_) {
      const std::size_t floor = anchor - std::min(anchor - pos, kStretchScanBytes);
      std::size_t begin = anchor;
      while (begin > floor && !hints.stop[byte(begin - 1)]) --begin;
      if (begin == floor) begin = pos;
      const std::size_t ceiling = std::min(size, anchor + 1 + kStretchScanBytes);
      std::size_t end = anchor + 1;
      while (end < ceiling && !hints.stop[byte(end)]) ++end;
      stretch_open_ = end == ceiling && ceiling < size;
      if (stretch_open_) end = size;
      stretch_begin_ = begin;
      stretch_stop_ = end;
      stretch_end_ = end < size ? end + 1 : size;
    }
    std::size_t begin = pos > stretch_begin_ ? pos : stretch_begin_;
    if (stretch_stop_ - begin < hints.min_match_bytes) {
      pos = stretch_end_;
      continue;
    }
    auto found = engine_find(text_.substr(0, stretch_end_), begin);
    if (!found || *found) return found;
    pos = stretch_end_;
  }
  return std::optional<MatchSpan>();
}

Result<std::uint64_t> redact_pass_into(std::string_view text, MatchSource source, std::string_view label,
                                       AcceptRule accept, std::string& out, WorkMeter* meter) {
  MatchFinder finder(text, source, meter);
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

Result<PassResult> redact_pass(std::string_view text, MatchSource source, std::string_view label, AcceptRule accept,
                               WorkMeter* meter) {
  PassResult pass;
  auto count = redact_pass_into(text, source, label, accept, pass.text, meter);
  if (!count) return talvo::unexpected(count.error());
  pass.count = *count;
  if (pass.count == 0) pass.text = std::string(text);
  return pass;
}

}  // namespace talvo::clientd
