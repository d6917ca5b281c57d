#include "tcb_eval.h"

#include <talvo/dcap/hex.h>

#include <algorithm>
#include <cstdio>

namespace talvo::dcap {
namespace {

void add_advisories(std::vector<std::string>& into, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
  }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

template <std::size_t N>
bool masked_equal(const std::array<std::uint8_t, N>& value, const std::array<std::uint8_t, N>& mask,
                  const std::array<std::uint8_t, N>& expected) {
  for (std::size_t i = 0; i < N; ++i) {
    if ((value[i] & mask[i]) != expected[i]) return false;
  }
  return true;
}

// The level with the highest ISVSVN not above `svn`.
const IsvTcbLevel* isv_level(const std::vector<IsvTcbLevel>& levels, std::uint16_t svn) {
  const IsvTcbLevel* best = nullptr;
  for (const auto& level : levels) {
    if (level.isv_svn <= svn && (best == nullptr || level.isv_svn > best->isv_svn)) best = &level;
  }
  return best;
}

// Levels come in Intel's order, highest first; the first one that the platform meets in every
// component is its level. TEE TCB SVN bytes 0 and 1 are the TDX module's own SVN and version,
// judged by its module identity instead when the version is not zero.
bool meets(const PlatformTcbLevel& level, const PckExtensions& pck, const TdReport* td) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (pck.tcb_components[i] < level.sgx_components[i]) return false;
  }
  if (pck.pce_svn < level.pce_svn) return false;
  if (td != nullptr) {
    if (!level.tdx_components) return false;
    std::size_t first = td->tee_tcb_svn[1] > 0 ? 2 : 0;
    for (std::size_t i = first; i < 16; ++i) {
      if (td->tee_tcb_svn[i] < (*level.tdx_components)[i]) return false;
    }
  }
  return true;
}

Result<void> check_module(const TdxModuleIdentity& module, const TdReport& td, const std::string& name) {
  if (module.mr_signer != td.mr_signer_seam) return fail("the TDX module's MRSIGNERSEAM does not match " + name);
  if (!masked_equal(td.seam_attributes, module.attributes_mask, module.attributes)) {
    return fail("the TDX module's SEAM attributes do not match " + name);
  }
  return {};
}

// The TDX module's identity and, for a module of version 1 or later, its TCB level.
Result<void> evaluate_module(const TcbInfo& info, const TdReport& td, TcbVerdict& verdict) {
  std::uint8_t version = td.tee_tcb_svn[1];
  if (version == 0 || info.tdx_module_identities.empty()) {
    return check_module(*info.tdx_module, td, "the TCB info's TDX module");
  }
  char id[8];
  std::snprintf(id, sizeof id, "TDX_%02X", version);
  auto module = std::find_if(info.tdx_module_identities.begin(), info.tdx_module_identities.end(),
                             [&](const TdxModuleIdentity& m) { return equal_ignoring_case(m.id, id); });
  if (module == info.tdx_module_identities.end())
    return fail(std::string("the TCB info has no TDX module identity ") + id);
  auto checked = check_module(*module, td, std::string("TDX module identity ") + id);
  if (!checked) return checked;
  const IsvTcbLevel* level = isv_level(module->levels, td.tee_tcb_svn[0]);
  if (level == nullptr) {
    return fail("the TDX module's SVN " + std::to_string(td.tee_tcb_svn[0]) + " is below every TCB level of " + id);
  }
  verdict.status = combine_tcb_status(verdict.status, level->status);
  add_advisories(verdict.advisory_ids, level->advisory_ids);
  return {};
}

}  // namespace

Result<TcbVerdict> evaluate_platform_tcb(const TcbInfo& info, const PckExtensions& pck, const Quote& quote) {
  const TdReport* td = quote.td_report();
  const char* expected_id = td != nullptr ? "TDX" : "SGX";
  if (info.id != expected_id) return fail("the TCB info is for " + info.id + ", the quote is from " + expected_id);
  if (info.fmspc != pck.fmspc) {
    return fail("the TCB info is for FMSPC " + encode_hex(info.fmspc, true) + ", the PCK certificate has FMSPC " +
                encode_hex(pck.fmspc, true));
  }
  if (info.pce_id != pck.pce_id) {
    return fail("the TCB info is for PCE-ID " + encode_hex(info.pce_id, true) + ", the PCK certificate has " +
                encode_hex(pck.pce_id, true));
  }
  auto level = std::find_if(info.levels.begin(), info.levels.end(),
                            [&](const PlatformTcbLevel& l) { return meets(l, pck, td); });
  if (level == info.levels.end()) return fail("the platform's TCB is below every TCB level of the TCB info");
  TcbVerdict verdict{level->status, {}};
  add_advisories(verdict.advisory_ids, level->advisory_ids);
  if (td != nullptr) {
    auto module = evaluate_module(info, *td, verdict);
    if (!module) return talvo::unexpected(module.error());
  }
  return verdict;
}

Result<TcbVerdict> evaluate_qe_identity(const QeIdentity& identity, const EnclaveReport& qe) {
  if (identity.mr_signer != qe.mr_signer) return fail("the QE's MRSIGNER does not match the QE identity");
  if (identity.isv_prod_id != qe.isv_prod_id) return fail("the QE's ISVPRODID does not match the QE identity");
  if ((qe.misc_select & identity.misc_select_mask) != identity.misc_select) {
    return fail("the QE's MISCSELECT does not match the QE identity");
  }
  if (!masked_equal(qe.attributes, identity.attributes_mask, identity.attributes)) {
    return fail("the QE's attributes do not match the QE identity");
  }
  const IsvTcbLevel* level = isv_level(identity.levels, qe.isv_svn);
  if (level == nullptr)
    return fail("the QE's ISVSVN " + std::to_string(qe.isv_svn) + " is below every TCB level of the QE identity");
  return TcbVerdict{level->status, level->advisory_ids};
}

}  // namespace talvo::dcap
