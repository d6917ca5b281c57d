// What the simulator received and answered, kept for tests to read: the body exactly as the
// daemon sent it (after its redaction), the headers, and the charge the simulator reported.
#pragma once

#include <talvo/http/fields.h>
#include <talvo/protocol/amount.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace talvo::gateway_sim {

// Records kept at most; older ones are dropped first.
inline constexpr std::size_t kMaxRecords = 100'000;
// Body bytes kept at most per record; the rest is cut off (and `body_cut` set).
inline constexpr std::size_t kMaxRecordedBodyBytes = 1024 * 1024;
// Body bytes kept at most over all records; older records are dropped to stay under it.
inline constexpr std::size_t kMaxRecordedBytes = 256 * 1024 * 1024;

struct Record {
  std::uint64_t index = 0;  // 1 for the first request the simulator served
  std::string method;
  std::string path;
  http::Fields headers;  // as received, in order
  std::string body;      // as received, up to kMaxRecordedBodyBytes
  bool body_cut = false;
  std::string scenario;  // the written form of the scenario played, "normal" when none
  unsigned status = 0;   // the status answered
  // The gateway error code of a refused request ("invalid_signature", "price_changed", ...).
  std::optional<std::string> refusal;
  bool stream = false;                   // answered as an event stream
  std::optional<protocol::Wei> receipt;  // the verified x-talvo-receipt of a signed request
  // The price of a chat request's worst case at the rate it was priced at: what the daemon holds
  // pending for it, and books as abandoned when its answer breaks.
  std::optional<protocol::Wei> worst_case_wei;
  // The charge and cumulative claim reported (headers or charge comment), as written; negative or
  // out-of-range forms included.
  std::optional<std::string> charge_wei;
  std::optional<std::string> cumulative_wei;
  // Whether the charge went into the simulator's cumulative total: only charges it reported and
  // stands by (not an overcharge, nor one of a broken answer).
  bool booked = false;
};

// The simulator's books as a test reads them.
struct Totals {
  protocol::Wei cumulative;               // the sum of the booked charges
  protocol::Wei accepted_receipt;         // the highest receipt accepted on /v1/receipts
  protocol::MicroUsd usd_per_eth_micros;  // the current ETH rate
};

// The records, oldest first, under their limits.
class RecordLog {
 public:
  // Cuts the body to kMaxRecordedBodyBytes, numbers the record and keeps it, dropping the
  // oldest ones beyond the limits. Gives the record's index.
  std::uint64_t add(Record record);

  const std::deque<Record>& records() const { return records_; }
  // Records dropped to stay under the limits.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<Record> records_;
  std::size_t body_bytes_ = 0;
  std::uint64_t next_index_ = 1;
  std::uint64_t dropped_ = 0;
};

// {"index":..,"method":..,"path":..,"headers":[[name,value],..],"body":..,"body_cut":..,
//  "scenario":..,"status":..,"refusal":..|null,"stream":..,"receipt":"..."|null,
//  "worst_case_wei":"..."|null,"charge_wei":"..."|null,"cumulative_wei":"..."|null,"booked":..}; amounts as decimal
//  strings,
// bytes that are not UTF-8 shown as U+FFFD.
nlohmann::ordered_json record_json(const Record& record);

// {"cumulative_wei":"..","accepted_receipt_wei":"..","usd_per_eth_micros":"..","dropped":n,
//  "records":[..]}: the answer of GET /admin/records.
nlohmann::ordered_json records_document(const Totals& totals, const RecordLog& log);

}  // namespace talvo::gateway_sim
