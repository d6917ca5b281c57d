#include <talvo/protocol/raw_amount.h>

namespace talvo::protocol {

ReadResult<U128> deserialize_raw_amount(Reader& value) {
  const JsonKind kind = value.kind();
  if (kind == JsonKind::String) {
    std::string text;
    if (auto read = value.read(text); !read) return talvo::unexpected(std::move(read.error()));
    auto amount = parse_u128_decimal(text);
    if (!amount) return talvo::unexpected(Fault::custom(std::string(decimal_error_message(amount.error()))));
    return *amount;
  }
  if (kind == JsonKind::Unsigned) {
    std::uint64_t number = 0;
    if (auto read = value.read(number); !read) return talvo::unexpected(std::move(read.error()));
    return U128{number};
  }
  // Like the untagged reader it stands for, the value is taken whole before it is judged.
  if (auto skipped = value.skip(); !skipped) return talvo::unexpected(std::move(skipped.error()));
  return talvo::unexpected(Fault::custom(std::string(kRawNoVariant)));
}

ReadResult<U128> deserialize_raw_amount_content(const HeldValue& value) {
  Reader reader = value.reader();
  return deserialize_raw_amount(reader);
}

}  // namespace talvo::protocol
