// talvo::expected — std::expected where the standard library offers it.
//
// g++ 12 with -std=c++23 ships std::expected. clang 14 (used for the libFuzzer builds) does not
// enable libstdc++'s <expected>, so for it this header supplies a small implementation with the
// same interface subset that the project uses: construction from a value or from unexpected,
// has_value/operator bool, operator* and ->, value(), error(), value_or and equality. g++ 12's
// std::expected has no monadic members (and_then, transform), so neither has this one.
// Code always spells talvo::expected and talvo::unexpected.
#pragma once

#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_expected)
#include <expected>
#endif

#if defined(__cpp_lib_expected) && !defined(TALVO_FORCE_OWN_EXPECTED)

namespace talvo {
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace talvo

#else

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace talvo {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.error_ == b.error_; }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to expected without value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected;

namespace detail {
template <class X>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<expected<T, E> > : std::true_type {};
template <class X>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<unexpected<E> > : std::true_type {};
}  // namespace detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}

  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !detail::is_unexpected<std::remove_cvref_t<U> >::value &&
           std::is_constructible_v<T, U>) constexpr expected(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
  constexpr expected(const unexpected<G>& u) : storage_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : storage_(std::in_place_index<1>, std::move(u).error()) {}

  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : storage_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T* operator->() noexcept { return &std::get<0>(storage_); }
  constexpr const T* operator->() const noexcept { return &std::get<0>(storage_); }
  constexpr T& operator*() & noexcept { return std::get<0>(storage_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(storage_); }
  constexpr T&& operator*() && noexcept { return std::get<0>(std::move(storage_)); }

  constexpr T& value() & {
    check();
    return std::get<0>(storage_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(storage_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(storage_));
  }

  constexpr E& error() & noexcept { return std::get<1>(storage_); }
  constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
  constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  friend constexpr bool operator==(const expected& a, const expected& b) { return a.storage_ == b.storage_; }
  template <class U>
  requires(!detail::is_expected<U>::value) friend constexpr bool operator==(const expected& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(storage_));
  }
  std::variant<T, E> storage_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : error_(std::in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}
  constexpr explicit expected(std::in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : error_(std::in_place, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(*error_);
  }
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  friend constexpr bool operator==(const expected& a, const expected& b) { return a.error_ == b.error_; }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  std::optional<E> error_;
};

}  // namespace talvo

#endif
