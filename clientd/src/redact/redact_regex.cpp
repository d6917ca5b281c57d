#include "redact/redact_regex.h"

#include <talvo/handle.h>

#include "redact/redact_custom.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::clientd {

namespace {

// The JIT stack every thread starts with; it is reserved, and only touched pages cost memory.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackDefault = 1024 * 1024;
// A search that outgrows the default stack runs once more on a stack sized for its subject. The
// deepest built-in need is the e-mail domain, about 4 bytes of stack per byte of subject.
constexpr std::size_t kJitStackPerSubjectByte = 16;
constexpr std::size_t kJitStackLargeBase = 4 * 1024 * 1024;

// The budget of a configured pattern: a fixed allowance and a share per byte of subject.
constexpr std::uint64_t kCustomMatchLimitBase = 10'000'000;
constexpr std::uint64_t kCustomMatchLimitPerByte = 64;

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer));
}

using JitStack = talvo::Handle<pcre2_jit_stack, pcre2_jit_stack_free>;

// The space one search works in.
struct Scratch {
  talvo::Handle<pcre2_match_data, pcre2_match_data_free> data{pcre2_match_data_create(1, nullptr)};
  talvo::Handle<pcre2_match_context, pcre2_match_context_free> context{pcre2_match_context_create(nullptr)};
  JitStack stack{pcre2_jit_stack_create(kJitStackStart, kJitStackDefault, nullptr)};

  bool valid() const { return data && context && stack; }
};

// A callout of a configured pattern (redact_custom.h): spends from the pass's meter, and stops
// the search when it runs out.
int on_callout(pcre2_callout_block* block, void* data) {
  auto& meter = *static_cast<WorkMeter*>(data);
  const std::size_t at = block->current_position;
  std::uint64_t steps = 1 + (at > meter.position ? at - meter.position : meter.position - at);
  meter.position = at;
  if (block->callout_number == kBackreferenceCallout) {
    std::uint64_t longest = 0;
    for (std::uint32_t group = 1; group < block->capture_top; ++group) {
      const PCRE2_SIZE begin = block->offset_vector[2 * group];
      const PCRE2_SIZE end = block->offset_vector[2 * group + 1];
      if (begin != PCRE2_UNSET && end != PCRE2_UNSET && end > begin)
        longest = std::max<std::uint64_t>(longest, end - begin);
    }
    steps += longest;
  }
  return meter.spend(steps) ? 0 : PCRE2_ERROR_CALLOUT;
}

// Scratch spaces lent to one search at a time and kept for the next, as many as searches ever ran
// at once. Not one per thread in thread-local storage: with mingw-w64 a thread-local object's
// destructor runs after the thread's storage was freed, so every worker thread that ended would
// crash the program.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
      }
    }
    return std::make_unique<Scratch>();
  }

  void give_back(std::unique_ptr<Scratch> scratch) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

ScratchPool& scratch_pool() {
  static ScratchPool* pool = new ScratchPool();  // never destroyed: a thread may search at exit
  return *pool;
}

// One search's scratch space, given back when the search ends.
class ScratchLease {
 public:
  ScratchLease() : scratch_(scratch_pool().take()) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    if (scratch_->valid()) scratch_pool().give_back(std::move(scratch_));
  }

  Scratch& operator*() const { return *scratch_; }

 private:
  std::unique_ptr<Scratch> scratch_;
};

std::uint32_t match_limit(MatchBudget budget, std::size_t subject_size) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  if (budget == MatchBudget::Unlimited) return static_cast<std::uint32_t>(most);
  std::uint64_t limit = kCustomMatchLimitBase + kCustomMatchLimitPerByte * static_cast<std::uint64_t>(subject_size);
  return static_cast<std::uint32_t>(std::min(limit, most));
}

}  // namespace

struct Regex::Code {
  talvo::Handle<pcre2_code, pcre2_code_free> code;
};

Result<Regex> Regex::compile(std::string_view pattern, MatchBudget budget) {
  talvo::Handle<pcre2_compile_context, pcre2_compile_context_free> context(pcre2_compile_context_create(nullptr));
  if (!context) return fail("out of memory");
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                                  &error_code, &error_offset, context.get());
  if (raw == nullptr) return fail(fmt::format("{} at offset {}", engine_message(error_code), error_offset));
  auto code = std::make_shared<const Code>(Code{talvo::Handle<pcre2_code, pcre2_code_free>(raw)});

  std::size_t size = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_SIZE, &size);
  if (size > kMaxCompiledPatternSize) {
    return fail(
        fmt::format("compiled pattern of {} bytes exceeds the limit of {} bytes", size, kMaxCompiledPatternSize));
  }
  if (int rc = pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE); rc != 0) {
    return fail(fmt::format("JIT compilation failed: {}", engine_message(rc)));
  }
  std::size_t jit_size = 0;
  if (pcre2_pattern_info(raw, PCRE2_INFO_JITSIZE, &jit_size) != 0 || jit_size == 0) {
    return fail("the pattern cannot run without the JIT compiler");
  }
  return Regex(std::move(code), budget);
}

Result<void> Regex::check_syntax(std::string_view pattern) {
  talvo::Handle<pcre2_compile_context, pcre2_compile_context_free> context(pcre2_compile_context_create(nullptr));
  if (!context) return fail("out of memory");
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const talvo::Handle<pcre2_code, pcre2_code_free> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                                                      pattern.size(), kCompileOptions, &error_code,
                                                                      &error_offset, context.get()));
  if (!code) return fail(fmt::format("{} at offset {}", engine_message(error_code), error_offset));
  return {};
}

Result<std::optional<MatchSpan>> Regex::find_at(std::string_view subject, std::size_t start, WorkMeter* meter) const {
  const ScratchLease lease;
  Scratch& scratch = *lease;
  if (!scratch.valid()) return fail("out of memory for regular-expression matching");
  pcre2_set_match_limit(scratch.context.get(), match_limit(budget_, subject.size()));
  if (meter != nullptr) meter->position = start;
  pcre2_set_callout(scratch.context.get(), meter != nullptr ? on_callout : nullptr, meter);
  pcre2_jit_stack_assign(scratch.context.get(), nullptr, scratch.stack.get());

  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc =
      pcre2_jit_match(code_->code.get(), bytes, subject.size(), start, 0, scratch.data.get(), scratch.context.get());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deep but legitimate backtracking: the same search again, on a stack sized for the subject.
    std::size_t size = kJitStackLargeBase + kJitStackPerSubjectByte * subject.size();
    JitStack large(pcre2_jit_stack_create(kJitStackStart, size, nullptr));
    if (!large) return fail("out of memory for the regular-expression stack");
    pcre2_jit_stack_assign(scratch.context.get(), nullptr, large.get());
    if (meter != nullptr) meter->position = start;
    rc = pcre2_jit_match(code_->code.get(), bytes, subject.size(), start, 0, scratch.data.get(), scratch.context.get());
    pcre2_jit_stack_assign(scratch.context.get(), nullptr, scratch.stack.get());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<MatchSpan>();
  if (meter != nullptr && meter->exhausted()) {
    return fail(
        fmt::format("the search needs more than {} steps on {} bytes of text", meter->budget(), meter->text_bytes()));
  }
  if (rc < 0) return fail(engine_message(rc));
  // rc == 0 only says that the groups did not fit; the whole match is always recorded.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data.get());
  // "\K" can move a match's start; one that ends before it starts cannot be replaced.
  if (ovector[0] > ovector[1] || ovector[1] > subject.size())
    return fail("the pattern reported a match that ends before it starts");
  return std::optional<MatchSpan>(MatchSpan{ovector[0], ovector[1]});
}

}  // namespace talvo::clientd
