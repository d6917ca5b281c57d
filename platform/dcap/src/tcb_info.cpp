#include "tcb_info.h"

#include <talvo/dcap/hex.h>

#include "time_text.h"
#include "try.h"

#include <nlohmann/json.hpp>

namespace talvo::dcap {
namespace {

using Json = nlohmann::json;

Result<const Json*> member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing \"") + name + "\"");
  return &*it;
}

Result<std::string> text(const Json& object, const char* name) {
  const Json* value = nullptr;
  DCAP_TRY(value, member(object, name));
  if (!value->is_string()) return fail(std::string("\"") + name + "\" is not a string");
  return value->get<std::string>();
}

Result<std::uint64_t> number(const Json& object, const char* name, std::uint64_t max) {
  const Json* value = nullptr;
  DCAP_TRY(value, member(object, name));
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
    return fail(std::string("\"") + name + "\" is not an integer from 0 to " + std::to_string(max));
  }
  return value->get<std::uint64_t>();
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> hex_field(const Json& object, const char* name) {
  std::string value;
  DCAP_TRY(value, text(object, name));
  auto bytes = decode_hex(value);
  if (!bytes || bytes->size() != N) {
    return fail(std::string("\"") + name + "\" is not " + std::to_string(N) + " bytes of hex");
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::int64_t> time_field(const Json& object, const char* name) {
  std::string value;
  DCAP_TRY(value, text(object, name));
  auto time = parse_utc_time(value);
  if (!time) return talvo::unexpected(time.error().context(std::string("\"") + name + "\""));
  return *time;
}

Result<const Json*> array(const Json& object, const char* name) {
  const Json* value = nullptr;
  DCAP_TRY(value, member(object, name));
  if (!value->is_array()) return fail(std::string("\"") + name + "\" is not an array");
  return value;
}

Result<TcbStatus> status_field(const Json& level) {
  std::string name;
  DCAP_TRY(name, text(level, "tcbStatus"));
  auto status = parse_tcb_status(name);
  if (!status) return fail("unknown TCB status \"" + name + "\"");
  return *status;
}

Result<std::vector<std::string>> advisories(const Json& level) {
  std::vector<std::string> out;
  auto it = level.find("advisoryIDs");
  if (it == level.end()) return out;
  if (!it->is_array()) return fail("\"advisoryIDs\" is not an array");
  for (const auto& id : *it) {
    if (!id.is_string()) return fail("\"advisoryIDs\" holds a non-string");
    out.push_back(id.get<std::string>());
  }
  return out;
}

Result<std::vector<IsvTcbLevel>> isv_levels(const Json& object) {
  const Json* levels = nullptr;
  DCAP_TRY(levels, array(object, "tcbLevels"));
  std::vector<IsvTcbLevel> out;
  for (const auto& entry : *levels) {
    if (!entry.is_object()) return fail("a TCB level is not an object");
    const Json* tcb = nullptr;
    DCAP_TRY(tcb, member(entry, "tcb"));
    if (!tcb->is_object()) return fail("\"tcb\" is not an object");
    IsvTcbLevel level;
    std::uint64_t svn = 0;
    DCAP_TRY(svn, number(*tcb, "isvsvn", 65535));
    level.isv_svn = static_cast<std::uint16_t>(svn);
    DCAP_TRY(level.status, status_field(entry));
    DCAP_TRY(level.advisory_ids, advisories(entry));
    out.push_back(std::move(level));
  }
  return out;
}

Result<std::array<std::uint8_t, 16>> components(const Json& tcb, const char* name) {
  const Json* list = nullptr;
  DCAP_TRY(list, array(tcb, name));
  if (list->size() != 16) return fail(std::string("\"") + name + "\" does not hold 16 components");
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    if (!(*list)[i].is_object()) return fail(std::string("a component of \"") + name + "\" is not an object");
    std::uint64_t svn = 0;
    DCAP_TRY(svn, number((*list)[i], "svn", 255));
    out[i] = static_cast<std::uint8_t>(svn);
  }
  return out;
}

Result<PlatformTcbLevel> platform_level(const Json& entry, bool tdx) {
  if (!entry.is_object()) return fail("a TCB level is not an object");
  const Json* tcb = nullptr;
  DCAP_TRY(tcb, member(entry, "tcb"));
  if (!tcb->is_object()) return fail("\"tcb\" is not an object");
  PlatformTcbLevel level;
  DCAP_TRY(level.sgx_components, components(*tcb, "sgxtcbcomponents"));
  std::uint64_t pce_svn = 0;
  DCAP_TRY(pce_svn, number(*tcb, "pcesvn", 65535));
  level.pce_svn = static_cast<std::uint16_t>(pce_svn);
  if (tdx) DCAP_TRY(level.tdx_components, components(*tcb, "tdxtcbcomponents"));
  DCAP_TRY(level.status, status_field(entry));
  DCAP_TRY(level.advisory_ids, advisories(entry));
  return level;
}

Result<TdxModuleIdentity> module_identity(const Json& object, bool with_levels) {
  if (!object.is_object()) return fail("a TDX module identity is not an object");
  TdxModuleIdentity module;
  if (with_levels) DCAP_TRY(module.id, text(object, "id"));
  DCAP_TRY(module.mr_signer, hex_field<48>(object, "mrsigner"));
  DCAP_TRY(module.attributes, hex_field<8>(object, "attributes"));
  DCAP_TRY(module.attributes_mask, hex_field<8>(object, "attributesMask"));
  if (with_levels) DCAP_TRY(module.levels, isv_levels(object));
  return module;
}

Result<Json> parse_object(std::string_view json) {
  auto parsed = Json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("not a JSON object");
  return parsed;
}

Result<TcbInfo> read_tcb_info(const Json& j) {
  TcbInfo info;
  DCAP_TRY(info.id, text(j, "id"));
  if (info.id != "TDX" && info.id != "SGX") return fail("unknown TCB info id \"" + info.id + "\"");
  std::uint64_t version = 0;
  DCAP_TRY(version, number(j, "version", 1000));
  info.version = static_cast<int>(version);
  bool tdx = info.id == "TDX";
  if (tdx ? info.version != 3 : (info.version != 2 && info.version != 3)) {
    return fail("unsupported TCB info version " + std::to_string(info.version));
  }
  DCAP_TRY(info.issue_date, time_field(j, "issueDate"));
  DCAP_TRY(info.next_update, time_field(j, "nextUpdate"));
  DCAP_TRY(info.fmspc, hex_field<6>(j, "fmspc"));
  DCAP_TRY(info.pce_id, hex_field<2>(j, "pceId"));
  std::uint64_t number_value = 0;
  DCAP_TRY(number_value, number(j, "tcbEvaluationDataNumber", 0xffffffff));
  info.tcb_evaluation_data_number = static_cast<std::uint32_t>(number_value);
  if (auto it = j.find("tdxModule"); it != j.end()) DCAP_TRY(info.tdx_module, module_identity(*it, false));
  if (auto it = j.find("tdxModuleIdentities"); it != j.end()) {
    if (!it->is_array()) return fail("\"tdxModuleIdentities\" is not an array");
    for (const auto& entry : *it) {
      TdxModuleIdentity module;
      DCAP_TRY(module, module_identity(entry, true));
      info.tdx_module_identities.push_back(std::move(module));
    }
  }
  if (tdx && !info.tdx_module) return fail("missing \"tdxModule\"");
  const Json* levels = nullptr;
  DCAP_TRY(levels, array(j, "tcbLevels"));
  for (const auto& entry : *levels) {
    PlatformTcbLevel level;
    DCAP_TRY(level, platform_level(entry, tdx));
    info.levels.push_back(std::move(level));
  }
  return info;
}

Result<QeIdentity> read_qe_identity(const Json& j) {
  QeIdentity qe;
  DCAP_TRY(qe.id, text(j, "id"));
  std::uint64_t value = 0;
  DCAP_TRY(value, number(j, "version", 1000));
  qe.version = static_cast<int>(value);
  if (qe.version != 2) return fail("unsupported enclave identity version " + std::to_string(qe.version));
  DCAP_TRY(qe.issue_date, time_field(j, "issueDate"));
  DCAP_TRY(qe.next_update, time_field(j, "nextUpdate"));
  DCAP_TRY(value, number(j, "tcbEvaluationDataNumber", 0xffffffff));
  qe.tcb_evaluation_data_number = static_cast<std::uint32_t>(value);
  std::array<std::uint8_t, 4> misc{}, misc_mask{};
  DCAP_TRY(misc, hex_field<4>(j, "miscselect"));
  DCAP_TRY(misc_mask, hex_field<4>(j, "miscselectMask"));
  auto be32 = [](const std::array<std::uint8_t, 4>& b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  };
  qe.misc_select = be32(misc);
  qe.misc_select_mask = be32(misc_mask);
  DCAP_TRY(qe.attributes, hex_field<16>(j, "attributes"));
  DCAP_TRY(qe.attributes_mask, hex_field<16>(j, "attributesMask"));
  DCAP_TRY(qe.mr_signer, hex_field<32>(j, "mrsigner"));
  DCAP_TRY(value, number(j, "isvprodid", 65535));
  qe.isv_prod_id = static_cast<std::uint16_t>(value);
  DCAP_TRY(qe.levels, isv_levels(j));
  return qe;
}

}  // namespace

Result<TcbInfo> parse_tcb_info(std::string_view json) {
  auto parsed = parse_object(json);
  if (!parsed) return talvo::unexpected(parsed.error().context("the TCB info"));
  auto info = read_tcb_info(*parsed);
  if (!info) return talvo::unexpected(info.error().context("the TCB info"));
  return info;
}

Result<QeIdentity> parse_qe_identity(std::string_view json) {
  auto parsed = parse_object(json);
  if (!parsed) return talvo::unexpected(parsed.error().context("the QE identity"));
  auto qe = read_qe_identity(*parsed);
  if (!qe) return talvo::unexpected(qe.error().context("the QE identity"));
  return qe;
}

}  // namespace talvo::dcap
