/*
 * Keeps a bounded log of exchanges and renders it as JSON. RecordLog::add cuts each body, numbers
 * the record, and evicts the oldest records until both the record count and the total body bytes
 * fit. record_json and records_document turn records and totals into ordered JSON, with byte texts
 * made valid UTF-8 and amounts written as decimal strings.
 */
#include <talvo/gateway_sim/records.h>
#include <talvo/protocol/text.h>

#include <span>

namespace talvo::gateway_sim {

namespace {

// An absent value becomes JSON null, not an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Invalid UTF-8 is replaced here, because nlohmann's dump throws on it by default.
std::string lossy(std::string_view bytes) {
  return protocol::utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

std::uint64_t RecordLog::add(Record record) {
  // The body is cut before it is counted, so body_bytes_ sums the kept sizes, which are the same
  // sizes eviction subtracts.
  if (record.body.size() > kMaxRecordedBodyBytes) {
    record.body.resize(kMaxRecordedBodyBytes);
    record.body_cut = true;
  }
  // next_index_ keeps rising across evictions, so indexes stay unique and the gap at the front
  // matches dropped_.
  record.index = next_index_++;
  body_bytes_ += record.body.size();
  records_.push_back(std::move(record));
  // Evicts from the oldest end until both the count limit and the byte limit hold.
  while (records_.size() > kMaxRecords || body_bytes_ > kMaxRecordedBytes) {
    body_bytes_ -= records_.front().body.size();
    records_.pop_front();
    ++dropped_;
  }
  return records_.back().index;
}

nlohmann::ordered_json record_json(const Record& record) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& field : record.headers) headers.push_back({lossy(field.name), lossy(field.value)});
  return {
      {"index", record.index},
      {"method", lossy(record.method)},
      {"path", lossy(record.path)},
      {"headers", std::move(headers)},
      {"body", lossy(record.body)},
      {"body_cut", record.body_cut},
      {"scenario", record.scenario},
      {"status", record.status},
      {"refusal", optional_text(record.refusal)},
      {"stream", record.stream},
      {"receipt",
       record.receipt ? nlohmann::ordered_json(record.receipt->to_string()) : nlohmann::ordered_json(nullptr)},
      {"worst_case_wei", record.worst_case_wei ? nlohmann::ordered_json(record.worst_case_wei->to_string())
                                               : nlohmann::ordered_json(nullptr)},
      {"charge_wei", optional_text(record.charge_wei)},
      {"cumulative_wei", optional_text(record.cumulative_wei)},
      {"booked", record.booked},
  };
}

nlohmann::ordered_json records_document(const Totals& totals, const RecordLog& log) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // The dropped count tells a reader how many earlier records are no longer in the list.
  for (const auto& record : log.records()) records.push_back(record_json(record));
  return {
      {"cumulative_wei", totals.cumulative.to_string()},
      {"accepted_receipt_wei", totals.accepted_receipt.to_string()},
      {"usd_per_eth_micros", totals.usd_per_eth_micros.to_string()},
      {"dropped", log.dropped()},
      {"records", std::move(records)},
  };
}

}  // namespace talvo::gateway_sim
