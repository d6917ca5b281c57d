// Fuzzes the strict JSON records reader with a record family that uses every kind of field,
// the array form, held-back values and the amount rule. Any input must give a value or a message
// with a position inside the input; the reader's syntax diagnosis aborts (under the fuzz build) if
// it ever disagrees with nlohmann's parser about where a document is broken.
#include <talvo/protocol/json_records.h>
#include <talvo/protocol/raw_amount.h>

#include <array>
#include <cstdlib>

namespace talvo::protocol {
namespace {

struct Node {
  std::uint64_t n = 0;
  std::uint32_t small = 0;
  std::optional<std::string> text;
  std::optional<bool> flag;
  U128 amount = 0;
  std::vector<Node> children;
  std::map<std::string, std::uint64_t> counts;
  std::size_t variant = 0;
};

constexpr std::array<std::string_view, 3> kVariants = {"fixed", "chainlink", "other"};

ReadStatus read_value(Reader& value, Node& out);

// Held back to the closing brace, then read as a record.
ReadStatus read_flat(Reader& value, Node& out) {
  std::vector<HeldEntry> rest;
  return value.read_object(
      "struct Flat",
      [&](std::string_view key, Reader& member) -> ReadStatus {
        if (key == "n") return member.read(out.n);
        auto held = member.hold();
        if (!held) return talvo::unexpected(held.error());
        rest.push_back({std::string(key), *held});
        return {};
      },
      [&]() {
        return read_held_record(rest, {Field::required("amount", out.amount, deserialize_raw_amount),
                                       Field::optional("children", out.children)});
      });
}

ReadStatus read_value(Reader& value, Node& out) {
  return read_record(value, "struct Node",
                     {
                         Field::required("n", out.n),
                         Field::optional("small", out.small),
                         Field::optional("text", out.text),
                         Field::optional("flag", out.flag),
                         Field::optional("amount", out.amount, deserialize_raw_amount),
                         Field::optional("children", out.children),
                         Field::optional("counts", out.counts),
                         Field::custom("variant", false,
                                       [&out](Reader& v) -> ReadStatus {
                                         auto index = v.read_variant(kVariants);
                                         if (!index) return talvo::unexpected(index.error());
                                         out.variant = *index;
                                         return {};
                                       }),
                         Field::custom("flat", false, [&out](Reader& v) { return read_flat(v, out); }),
                     },
                     RecordForms::ObjectOrArray);
}

}  // namespace
}  // namespace talvo::protocol

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::protocol;
  auto got = read_json<Node>(std::span(data, size));
  if (!got) {
    const RecordError& error = got.error();
    if (error.message.empty() || error.line == 0 || error.line > size + 1 || error.column > size) std::abort();
  }
  return 0;
}
