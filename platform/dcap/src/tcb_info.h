// The signed JSON documents of the collateral: TCB info (version 3, TDX; versions 2 and 3, SGX)
// and enclave identity (version 2), read into records. Hex fields keep their byte order.
#pragma once

#include <talvo/error.h>
#include <talvo/dcap/tcb_status.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::dcap {

struct PlatformTcbLevel {
  std::array<std::uint8_t, 16> sgx_components{};
  std::uint16_t pce_svn = 0;
  std::optional<std::array<std::uint8_t, 16>> tdx_components;
  TcbStatus status = TcbStatus::UpToDate;
  std::vector<std::string> advisory_ids;
};

// A level of an enclave identity or of a TDX module identity: an ISVSVN and its status.
struct IsvTcbLevel {
  std::uint16_t isv_svn = 0;
  TcbStatus status = TcbStatus::UpToDate;
  std::vector<std::string> advisory_ids;
};

struct TdxModuleIdentity {
  std::string id;  // "TDX_01", ...
  std::array<std::uint8_t, 48> mr_signer{};
  std::array<std::uint8_t, 8> attributes{};
  std::array<std::uint8_t, 8> attributes_mask{};
  std::vector<IsvTcbLevel> levels;  // empty for the base module of "tdxModule"
};

struct TcbInfo {
  std::string id;  // "TDX" or "SGX"
  int version = 0;
  std::int64_t issue_date = 0;
  std::int64_t next_update = 0;
  std::array<std::uint8_t, 6> fmspc{};
  std::array<std::uint8_t, 2> pce_id{};
  std::uint32_t tcb_evaluation_data_number = 0;
  std::optional<TdxModuleIdentity> tdx_module;
  std::vector<TdxModuleIdentity> tdx_module_identities;
  std::vector<PlatformTcbLevel> levels;
};

struct QeIdentity {
  std::string id;  // "TD_QE" or "QE"
  int version = 0;
  std::int64_t issue_date = 0;
  std::int64_t next_update = 0;
  std::uint32_t tcb_evaluation_data_number = 0;
  std::uint32_t misc_select = 0;
  std::uint32_t misc_select_mask = 0;
  std::array<std::uint8_t, 16> attributes{};
  std::array<std::uint8_t, 16> attributes_mask{};
  std::array<std::uint8_t, 32> mr_signer{};
  std::uint16_t isv_prod_id = 0;
  std::vector<IsvTcbLevel> levels;
};

// Read the signed body text (the value of "tcbInfo" / "enclaveIdentity"). Fail naming the first
// missing or malformed field.
Result<TcbInfo> parse_tcb_info(std::string_view json);
Result<QeIdentity> parse_qe_identity(std::string_view json);

}  // namespace talvo::dcap
