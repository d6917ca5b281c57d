// Rules that both protocols apply to an answer: which statuses and fields a handler may give,
// and which answers carry a body.
#pragma once

#include <talvo/error.h>
#include <talvo/http/fields.h>

#include <string_view>

namespace talvo::http::detail {

// Checks a handler's answer head and drops the fields that the server writes itself (the
// connection's own fields and content-length). Fails naming the status or field refused: a
// status outside 200..599, a name that is not a token, a value with CR, LF or NUL or with white
// space at either end.
Result<void> prepare_answer(unsigned status, Fields& fields);

// Whether an answer with `status` carries a body (204 and 304 carry none).
inline bool status_has_body(unsigned status) { return status != 204 && status != 304; }

// The reason phrase of a status for the HTTP/1.1 status line; empty for a status without one.
std::string_view reason_phrase(unsigned status);

}  // namespace talvo::http::detail
