#include <talvo/error.h>

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <string>

namespace talvo {
namespace {

TEST(Error, ChainTextJoinsCausesOutermostFirst) {
  Error e = Error("No such file or directory (os error 2)").context("reading /x/clientd.toml");
  EXPECT_EQ(e.message(), "reading /x/clientd.toml");
  EXPECT_EQ(e.chain_text(), "reading /x/clientd.toml: No such file or directory (os error 2)");
}

TEST(Error, MultiLineForms) {
  struct Case {
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {Error("no home directory"), "no home directory"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
      {Error("line one\nline two").context("outer"), "outer\n\nCaused by:\n    line one\n    line two"},
      {Error("x\ny").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: x\n       y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.multi_line(), c.expected);
}

TEST(Error, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "outer"), 5);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().chain_text(), "outer: inner");
}

Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) return fail("no box");
  return std::make_unique<int>(7);
}
Result<void> checked(bool ok) {
  if (!ok) return fail("check failed");
  return {};
}

// Takes a move-only value out of one result and passes a void one on.
Result<int> unboxed_plus_one(bool box_ok, bool check_ok) {
  std::unique_ptr<int> box = TALVO_TRY(boxed(box_ok));
  TALVO_TRY(checked(check_ok));
  return *box + 1;
}

TEST(Try, YieldsTheValueOrReturnsTheErrorUnchanged) {
  EXPECT_EQ(unboxed_plus_one(true, true), 8);
  EXPECT_EQ(unboxed_plus_one(false, true).error(), Error("no box"));
  EXPECT_EQ(unboxed_plus_one(true, false).error(), Error("check failed"));

  auto other_error = [](bool ok) -> talvo::expected<void, int> {
    int value = TALVO_TRY(ok ? talvo::expected<int, int>(1) : talvo::unexpected(42));
    EXPECT_EQ(value, 1);
    return {};
  };
  EXPECT_TRUE(other_error(true));
  EXPECT_EQ(other_error(false).error(), 42);
}

TEST(Try, ContextWrapsTheErrorAndIsBuiltOnlyOnFailure) {
  int built = 0;
  auto outer = [&] {
    ++built;
    return std::string("reading the box");
  };
  auto read = [&](bool ok) -> Result<int> { return *TALVO_TRY_CONTEXT(boxed(ok), outer()); };
  EXPECT_EQ(read(true), 7);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(read(false).error().chain_text(), "reading the box: no box");
  EXPECT_EQ(built, 1);

  auto message = [](bool ok) -> Result<void> {
    TALVO_TRY_CONTEXT((ok ? talvo::expected<void, std::string>() : talvo::unexpected(std::string("inner"))), "outer");
    return {};
  };
  EXPECT_TRUE(message(true));
  EXPECT_EQ(message(false).error(), Error("inner").context("outer"));
}

// The smallest coroutine that returns a value: it runs to its end when called.
template <class T>
class Eager {
 public:
  struct promise_type {
    T result;
    Eager get_return_object() { return Eager(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T value) { result = std::move(value); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Eager(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Eager(const Eager&) = delete;
  ~Eager() { handle_.destroy(); }
  T result() { return std::move(handle_.promise().result); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

Eager<Result<int>> co_unboxed(bool box_ok, bool check_ok) {
  std::unique_ptr<int> box = TALVO_CO_TRY(boxed(box_ok));
  TALVO_CO_TRY_CONTEXT(checked(check_ok), "checking");
  co_return *box;
}

TEST(Try, CoroutineFormsReturnWithCoReturn) {
  EXPECT_EQ(co_unboxed(true, true).result(), 7);
  EXPECT_EQ(co_unboxed(false, true).result().error(), Error("no box"));
  EXPECT_EQ(co_unboxed(true, false).result().error().chain_text(), "checking: check failed");
}

TEST(PanicDeathTest, WritesTheMessageAndAborts) {
  EXPECT_DEATH(panic("the table lost a row"), "^talvo-clientd: internal error: the table lost a row\n$");
}

}  // namespace
}  // namespace talvo
