// Owning pointers for the handles of C libraries (OpenSSL, curl, PCRE2, stdio), and for objects
// whose type is defined out of their owner's sight: one alias names the type and its free
// function, instead of a deleter struct per type.
//
//   talvo::Handle<X509, X509_free> cert(d2i_X509(nullptr, &p, size));
//   if (!cert) return fail(...);
#pragma once

#include <memory>

namespace talvo {

// Calls `Free` on the pointer it is given. std::unique_ptr calls its deleter only for a pointer
// that is not null, so `Free` never sees one.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// A `T*` owned alone and released with `Free`: a function (not a macro) that takes a `T*` or a
// `void*`; its result, if any, is dropped. Where the library spells its free function as a
// macro (sk_X509_free), name a small function that calls it.
template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace talvo
