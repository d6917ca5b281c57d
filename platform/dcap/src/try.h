// Early return on a failed Result inside functions that return a Result themselves.
#pragma once

#include <talvo/error.h>

// Moves the value of `expr` into `target`, or returns its error (under the context `what`, when
// given) from the calling function.
#define DCAP_TRY(target, expr)                                               \
  do {                                                                       \
    auto dcap_try_result = (expr);                                           \
    if (!dcap_try_result) return talvo::unexpected(dcap_try_result.error()); \
    target = std::move(*dcap_try_result);                                    \
  } while (0)

#define DCAP_TRY_CTX(target, expr, what)                                                   \
  do {                                                                                     \
    auto dcap_try_result = (expr);                                                         \
    if (!dcap_try_result) return talvo::unexpected(dcap_try_result.error().context(what)); \
    target = std::move(*dcap_try_result);                                                  \
  } while (0)

// Returns the error of a failed Result<void>.
#define DCAP_CHECK(expr)                                                         \
  do {                                                                           \
    auto dcap_check_result = (expr);                                             \
    if (!dcap_check_result) return talvo::unexpected(dcap_check_result.error()); \
  } while (0)
