/*
 * Turns a chat request's raw body into a ChatRequest through checks in a fixed order: body read
 * errors, agent identification, JSON parsing, the agent's policy, redaction, the model, stream and
 * usage members, then the forwarded encoding and the token estimate. The policy sees the
 * unredacted body on the blocking pool, and a crash, an error and a nonzero code each become
 * PolicyDenied. Redaction changes the parsed tree in place before anything is read from it, so the
 * forwarded bytes and the estimate both come from the redacted document. The first failing step
 * ends intake with its ApiError.
 */
#include "chat/intake.h"

#include "base/async.h"
#include "base/logging.h"
#include "chat/log_target.h"
#include "chat/json_text.h"
#include "policy/policy.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <span>
#include <utility>

namespace talvo::clientd {

using Json = nlohmann::ordered_json;

namespace {

// One message for any value the JSON writer refuses, used both for the policy input and for the
// forwarded body.
ApiError encode_error() { return invalid_request("unencodable request"); }

ApiError estimate_error(const protocol::ProtocolError& error) { return invalid_request(error.display()); }

// A view over the string's own bytes, not a copy: it is valid only while `text` lives and is not
// changed.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the policy decided; nothing when the job itself crashed.
struct PolicyVerdict {
  std::optional<Result<PolicyOutcome>> run;  // none: the job itself crashed
};

// Runs on a pool thread; any exception from the policy becomes an empty verdict, so nothing is
// thrown back into the coroutine.
PolicyVerdict run_policy_job(const std::shared_ptr<const Policy>& policy, const std::string& input) {
  try {
    return {run_policy(*policy, bytes_of(input))};
  } catch (...) {
    return {std::nullopt};
  }
}

// Nothing means the request may go on, either because the agent has no policy or because the
// policy returned code 0.
boost::asio::awaitable<std::optional<ApiError>> check_policy(const ChatContext& context, const AgentConfig& agent,
                                                             const Json& body) {
  auto policy = context.agents->policy(agent.name);
  if (!policy) co_return std::nullopt;
  // {"agent":…,"request":…} written by hand, so that the body is not copied into another value.
  auto name = encode_json(Json(agent.name));
  auto request = encode_json(body);
  if (!name || !request) co_return encode_error();
  // Shared with the job, so the text stays alive for as long as the pool holds the job.
  auto input = std::make_shared<std::string>();
  // The fixed text is 21 bytes: 9 for {"agent":, 11 for ,"request": and 1 for the closing brace;
  // 24 leaves room to spare, so the appends do not reallocate.
  input->reserve(request->size() + name->size() + 24);
  input->append(R"({"agent":)").append(*name).append(R"(,"request":)").append(*request).append("}");
  // The encoded body has been appended to `input`, so this copy is released before the wait.
  request.reset();

  // The job and its wait are locals: g++ 12 destroys a temporary of an awaited expression twice.
  auto job = [policy, input] { return run_policy_job(policy, *input); };
  auto ran = run_blocking(*context.blocking_pool, std::move(job));
  PolicyVerdict verdict = co_await std::move(ran);
  // Only the job's catch leaves `run` empty, so this is the exception case.
  if (!verdict.run) co_return api_error(ErrorCode::PolicyDenied, "the agent's policy crashed");
  if (!*verdict.run) {
    logging::log(logging::Level::warn, kLogTarget, "policy failed",
                 {logging::text("agent", agent.name), logging::text("error", verdict.run->error().chain_text())});
    co_return api_error(ErrorCode::PolicyDenied, "the agent's policy failed, so the request is denied");
  }
  const PolicyOutcome outcome = **verdict.run;
  // Any nonzero code denies the request, and the code goes into the message, for example "(code
  // 3)".
  if (outcome.code != 0)
    co_return api_error(ErrorCode::PolicyDenied,
                        fmt::format("the policy for agent {} denied this request (code {})", agent.name, outcome.code));
  co_return std::nullopt;
}

// True only for an object stream_options whose include_usage is the boolean true; a string "true"
// or a missing member gives false without an error.
bool include_usage_of(const Json& body) {
  const auto options = body.find("stream_options");
  if (options == body.end() || !options->is_object()) return false;
  const auto flag = options->find("include_usage");
  return flag != options->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

boost::asio::awaitable<talvo::expected<ChatRequest, ApiError>> intake_chat(
    const ChatContext& context, AgentHeaders headers, talvo::expected<std::string, http::BodyError> body) {
  // Only a body over the size limit gets PayloadTooLarge; every other read error is
  // invalid_request with the reader's message.
  if (!body) {
    if (body.error().kind == http::BodyErrorKind::too_large)
      co_return talvo::unexpected(api_error(ErrorCode::PayloadTooLarge, "the request body is too large"));
    co_return talvo::unexpected(invalid_request(body.error().message));
  }

  // The agent is identified before the body is parsed, so an unknown agent is refused without
  // parsing.
  auto agent = identify_agent(*context.agents, headers);
  if (!agent) co_return talvo::unexpected(std::move(agent).error());
  ChatRequest request;
  request.agent = **agent;

  auto parsed = parse_json(*body);
  // Only the parsed tree is used from here on, so the raw text is emptied and its memory handed
  // back where the library allows.
  body->clear();
  body->shrink_to_fit();
  // A parse failure and valid JSON that is not an object, such as an array, get the same message.
  if (!parsed || !parsed->is_object()) co_return talvo::unexpected(invalid_request("the body must be a JSON object"));
  Json& json = *parsed;

  auto denied = co_await check_policy(context, request.agent, json);
  if (denied) co_return talvo::unexpected(std::move(*denied));

  // A search that cannot finish leaves the body partly redacted: it must not leave the machine.
  auto redactions = redact_request(*context.redactor, json);
  if (!redactions)
    co_return talvo::unexpected(invalid_request(fmt::format(
        "the request could not be cleared of personal data, so it was not sent: {}", redactions.error().chain_text())));
  // Only the number of redactions is logged, never what was redacted.
  if (*redactions > 0)
    logging::log(
        logging::Level::debug, kLogTarget, "redacted personal data",
        {logging::text("agent", request.agent.name), logging::display("redactions", std::to_string(*redactions))});

  const auto model = json.find("model");
  if (model == json.end() || !model->is_string()) co_return talvo::unexpected(invalid_request("model is required"));
  request.model = model->get<std::string>();
  const auto stream = json.find("stream");
  // A missing or null stream leaves it false; any other value that is not a boolean is refused.
  if (stream != json.end() && !stream->is_null()) {
    if (!stream->is_boolean()) co_return talvo::unexpected(invalid_request("stream must be a boolean"));
    request.stream = stream->get<bool>();
  }
  request.include_usage = include_usage_of(json);

  // Encoded after redaction, so the gateway gets the redacted bytes; the estimate uses both the
  // tree and the encoded size.
  auto forwarded = encode_json(json);
  if (!forwarded) co_return talvo::unexpected(encode_error());
  auto estimate = protocol::estimate_tokens(json, forwarded->size());
  if (!estimate) co_return talvo::unexpected(estimate_error(estimate.error()));
  request.estimate = *estimate;
  request.forwarded_body = std::make_shared<const std::string>(std::move(*forwarded));
  co_return request;
}

}  // namespace talvo::clientd
