/*
 * Exercises the TDX event log code. It parses a JSON event log into Event records and computes
 * each event's digest. Runtime events have their digest recomputed from name and payload, and
 * other events have it parsed from hex. It also replays one RTMR register from those digests,
 * finds the compose hash on register 3, and derives the OS image hash and the report data. Small
 * helpers build runtime events and compute reference SHA-384 values by hand, so each expectation
 * is checked against an independent computation.
 */
#include <talvo/protocol/event_log.h>
#include <talvo/protocol/nitro.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace talvo::protocol {
namespace {

// Reference SHA-384 through OpenSSL, kept apart from the code under test so expected digests are
// computed independently.
Hash48 sha384_of(std::string_view bytes) {
  Hash48 out{};
  SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// Views the text's bytes without copying, so the view is valid only while the string it came from
// lives; callers pass literals or locals that outlive the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds a runtime-type event on register 3 with no version. An empty digest means nothing to
// compare, so event_digest returns the recomputed hash.
Event runtime(std::string name, std::string payload, std::string digest = "") {
  return Event{3, kRuntimeEventType, std::move(digest), std::move(name), std::move(payload), std::nullopt};
}

// A 32-byte compose hash as hex.
const std::string kCompose = std::string(64, 'a');

// Absent digest and payload read as empty strings, and an absent or null version reads as none.
// Unknown members such as extra are skipped, and imr and event_type take the full u32 range.
TEST(EventLog, ReadsEventsWithTheirDefaults) {
  auto log = parse_event_log(bytes_of(R"([
    {"imr":3,"event_type":134217729,"digest":"ab","event":"compose-hash","event_payload":"cd","version":2},
    {"event":"x","event_type":1,"imr":0,"extra":{"any":[1,"thing"]},"version":null},
    {"imr":4294967295,"event_type":4294967295,"event":""}
  ])"));
  ASSERT_TRUE(log) << log.error().display();
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0], (Event{3, kRuntimeEventType, "ab", "compose-hash", "cd", 2}));
  EXPECT_EQ((*log)[1], (Event{0, 1, "", "x", "", std::nullopt}));
  EXPECT_EQ((*log)[2].imr, 4294967295u);
  // An empty array with white space around it is a valid, empty log.
  EXPECT_TRUE(parse_event_log(bytes_of(" [ ] "))->empty());
}

// A missing field is reported at the object's closing brace, e.g. column 29 in the first case, and
// a duplicate at the end of the repeated key. A null digest is refused although an absent one is
// allowed.
TEST(EventLog, RefusesMalformedLogsWithTheReadersMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"event_type":1,"event":"x"}])", "missing field `imr` at line 1 column 29"},
      {R"([{"imr":1,"event":"x"}])", "missing field `event_type` at line 1 column 22"},
      {R"([{"imr":1,"event_type":1}])", "missing field `event` at line 1 column 25"},
      {R"([{"imr":1,"imr":1,"event_type":1,"event":"x"}])", "duplicate field `imr` at line 1 column 15"},
      {R"([{"imr":1,"event_type":1,"event":"x","digest":null}])",
       "invalid type: null, expected a string at line 1 column 50"},
      {R"([{"imr":4294967296,"event_type":1,"event":"x"}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"([{"imr":1,"event_type":1,"event":"x","version":"2"}])",
       "invalid type: string \"2\", expected u32 at line 1 column 50"},
      {R"({"imr":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([[1,1,"","x"]])", "invalid type: sequence, expected struct Event at line 1 column 1"},
      {R"([] [])", "trailing characters at line 1 column 4"},
  };
  for (const auto& [doc, message] : cases) {
    auto log = parse_event_log(bytes_of(doc));
    // The document is streamed into the failure note so a failing case names itself.
    ASSERT_FALSE(log) << doc;
    EXPECT_EQ(log.error().display(), message) << doc;
  }
}

// Version 1 hashes a binary text: four leading bytes, a colon, the name, a colon and the raw
// payload, 20 bytes for this name and payload. Version 2 hashes a JSON object with keys in
// alphabetical order, the payload as lowercase hex and the type as a number.
TEST(EventLog, RuntimeDigestVersionsHashTheirTexts) {
  const std::uint8_t payload[] = {0xab, 0xcd};
  std::string v1("\x01\x00\x00\x08:compose-hash:\xab\xcd", 20);
  EXPECT_EQ(*runtime_event_digest(1, "compose-hash", payload), sha384_of(v1));
  EXPECT_EQ(*runtime_event_digest(2, "compose-hash", payload),
            sha384_of(R"({"name":"compose-hash","payload":"abcd","type":134217729})"));
  // every escape of the JSON string form, and characters that stay as they are
  const std::string name = "q\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9";
  EXPECT_EQ(
      *runtime_event_digest(2, name, {}),
      sha384_of(
          "{\"name\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\",\"payload\":\"\",\"type\":134217729}"));
  // Only versions 1 and 2 exist; 0 and 3 are both refused as a malformed version.
  EXPECT_EQ(runtime_event_digest(0, "x", payload).error(), EventLogError::malformed("event log version"));
  EXPECT_EQ(runtime_event_digest(3, "x", payload).error(), EventLogError::malformed("event log version"));
}

// Payload hex is trimmed and may carry a lowercase 0x prefix, and a blank digest means nothing to
// check. A given digest may carry 0x and upper-case letters, so each of the first three calls
// yields the recomputed hash.
TEST(EventLog, RuntimeEventsAreCheckedAgainstTheirDigest) {
  const Hash48 computed = *runtime_event_digest(1, "app", std::vector<std::uint8_t>{0x01, 0x02});
  EXPECT_EQ(*event_digest(runtime("app", "0102")), computed);
  EXPECT_EQ(*event_digest(runtime("app", " 0x0102 ", " \t")), computed);
  EXPECT_EQ(*event_digest(runtime("app", "0102", "0x" + upper(hex_lower(computed)))), computed);
  std::string wrong = hex_lower(computed);
  // Flipping one hex character keeps the digest well-formed, so the failure must come from the
  // comparison rather than from parsing.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  EXPECT_EQ(event_digest(runtime("app", "0102", wrong)).error(), EventLogError::digest_mismatch());
  // the name is taken as received, not trimmed
  EXPECT_EQ(event_digest(runtime(" app", "0102", hex_lower(computed))).error(), EventLogError::digest_mismatch());
  // The event's own version picks the text that is hashed; no version behaves as version 1, as the
  // checks above show.
  Event v2 = runtime("app", "0102");
  v2.version = 2;
  EXPECT_EQ(*event_digest(v2), *runtime_event_digest(2, "app", std::vector<std::uint8_t>{0x01, 0x02}));
  Event v3 = v2;
  v3.version = 3;
  EXPECT_EQ(event_digest(v3).error(), EventLogError::malformed("event log version"));
  v3.version = 0;
  EXPECT_EQ(event_digest(v3).error(), EventLogError::malformed("event log version"));
  // Odd-length payload hex and an upper-case 0X prefix are refused. A digest with non-hex
  // characters gets its own error rather than a mismatch.
  EXPECT_EQ(event_digest(runtime("app", "abc")).error(), EventLogError::malformed("payload hex"));
  EXPECT_EQ(event_digest(runtime("app", "0X0102")).error(), EventLogError::malformed("payload hex"));
  EXPECT_EQ(event_digest(runtime("app", "0102", "xyz0")).error(), EventLogError::malformed("digest hex"));
}

// Events of other types are not recomputed, so their digest must be present and not blank. A
// 32-byte hex digest is zero-padded on the right to 48 bytes, 48 bytes are taken as they are, and
// other lengths are refused.
TEST(EventLog, OtherEventsCarryTheirDigest) {
  Event e{0, 1, "  ", "boot", "", std::nullopt};
  EXPECT_EQ(event_digest(e).error(), EventLogError::malformed("an event without a digest"));
  e.digest = std::string(64, 'f');
  Hash48 padded{};
  std::fill(padded.begin(), padded.begin() + 32, 0xff);
  EXPECT_EQ(*event_digest(e), padded);
  e.digest = std::string(96, '1');
  EXPECT_EQ(*parse_event_digest(e.digest), *parse_hash48_hex(e.digest));
  e.digest = std::string(98, '1');
  EXPECT_EQ(event_digest(e).error(), EventLogError::malformed("digest length"));
  // Three digits after the prefix are an odd count, which fails as bad hex rather than as a wrong
  // length.
  e.digest = "0x123";
  EXPECT_EQ(event_digest(e).error(), EventLogError::malformed("digest hex"));
  EXPECT_EQ(*parse_event_digest("0x"), Hash48{});
}

// Replay starts from 48 zero bytes. For each event on the chosen register, in log order, it sets
// the value to SHA-384 of the current value followed by the event's digest. Events on other
// registers are never parsed, so the broken event on register 2 fails only a replay of register 2.
TEST(EventLog, ReplaysOnlyTheChosenRegister) {
  EXPECT_EQ(*replay_rtmr({}, 3), Hash48{});
  std::vector<Event> events = {
      runtime("a", "01"),
      Event{2, 1, "not hex", "broken", "", std::nullopt},
      Event{3, 1, std::string(64, 'e'), "b", "", std::nullopt},
  };
  auto d1 = *event_digest(events[0]);
  auto d2 = *event_digest(events[2]);
  // By hand: the first extend hashes 48 zero bytes and d1, and the second hashes that result and
  // d2.
  std::string first(48, '\0');
  first += std::string(d1.begin(), d1.end());
  Hash48 after_first = sha384_of(first);
  std::string second(after_first.begin(), after_first.end());
  second += std::string(d2.begin(), d2.end());
  EXPECT_EQ(*replay_rtmr(events, 3), sha384_of(second));
  EXPECT_EQ(replay_rtmr(events, 2).error(), EventLogError::malformed("digest hex"));
  // A register with no events stays all zero.
  EXPECT_EQ(*replay_rtmr(events, 7), Hash48{});
}

// The compose hash is the payload of the first event named exactly compose-hash on register 3,
// decoded from 64 hex characters to 32 bytes. That event's digest is checked, its type must be the
// runtime type, and a name differing only in case is not matched.
TEST(EventLog, FindsTheFirstComposeHashOnRegister3) {
  EXPECT_EQ(find_compose_hash({}).error(), EventLogError::no_compose_hash());
  Hash32 expected{};
  expected.fill(0xaa);
  EXPECT_EQ(*find_compose_hash(std::vector<Event>{runtime("other", ""), runtime("compose-hash", kCompose)}), expected);
  Event on_two = runtime("compose-hash", kCompose);
  on_two.imr = 2;
  EXPECT_EQ(find_compose_hash(std::vector<Event>{on_two}).error(), EventLogError::no_compose_hash());
  // only the first counts, even when it is the broken one
  EXPECT_EQ(
      find_compose_hash(std::vector<Event>{runtime("compose-hash", kCompose, "00"), runtime("compose-hash", kCompose)})
          .error(),
      EventLogError::digest_mismatch());
  // 62 hex characters decode to 31 bytes, which is refused as a wrong length.
  EXPECT_EQ(find_compose_hash(std::vector<Event>{runtime("compose-hash", std::string(62, 'a'))}).error(),
            EventLogError::malformed("compose hash length"));
  Event typed = runtime("compose-hash", kCompose, std::string(96, 'a'));
  typed.event_type = 1;
  EXPECT_EQ(find_compose_hash(std::vector<Event>{typed}).error(), EventLogError::malformed("compose-hash event type"));
  EXPECT_EQ(find_compose_hash(std::vector<Event>{runtime("Compose-hash", kCompose)}).error(),
            EventLogError::no_compose_hash());
}

// SHA-256 over the four 48-byte values joined in argument order, 192 bytes in all.
TEST(EventLog, OsImageHashCoversTheFourRegisters) {
  Hash48 a{}, b{}, c{}, d{};
  a.fill(1), b.fill(2), c.fill(3), d.fill(4);
  std::string all;
  for (const Hash48* h : {&a, &b, &c, &d}) all += std::string(h->begin(), h->end());
  EXPECT_EQ(os_image_hash(a, b, c, d), sha256(all));
}

// Report data is SHA-512 of a fixed label line, one byte with the nonce length, the whole nonce,
// the key and the gateway binding of deployment and validator.
TEST(EventLog, ReportDataBindsNonceKeyAndDeployment) {
  Address vault{}, validator{};
  vault.fill(0x11);
  validator.fill(0xab);
  const Deployment deployment{1, vault};
  Hash32 key{};
  key.fill(0x42);
  auto expected_for = [&](const std::vector<std::uint8_t>& nonce, std::uint8_t length_byte) {
    std::string message = "talvo-gateway-tdx/1\n";
    message += static_cast<char>(length_byte);
    message += std::string(nonce.begin(), nonce.end());
    message += std::string(key.begin(), key.end());
    message += gateway_binding(deployment, validator);
    std::array<std::uint8_t, 64> out{};
    SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data());
    return out;
  };
  std::vector<std::uint8_t> nonce(32, 7);
  EXPECT_EQ(tdx_report_data(nonce, key, deployment, validator), expected_for(nonce, 0x20));
  std::vector<std::uint8_t> long_nonce(300, 9);
  // A 300-byte nonce still goes in whole; only its length byte saturates at 255.
  EXPECT_EQ(tdx_report_data(long_nonce, key, deployment, validator), expected_for(long_nonce, 255));
  // Changing only the deployment's first member changes the result, so the binding covers it.
  EXPECT_NE(tdx_report_data(nonce, key, Deployment{2, vault}, validator), expected_for(nonce, 0x20));
}

// display() gives the sentence shown to people, and debug() gives the variant name with its
// argument, for each of the four error kinds.
TEST(EventLog, ErrorDisplayAndDebugForms) {
  EXPECT_EQ(EventLogError::malformed("digest length").display(), "malformed TDX evidence: digest length");
  EXPECT_EQ(EventLogError::replay_mismatch(3).display(), "the event log does not replay to the quote's RTMR3");
  EXPECT_EQ(EventLogError::no_compose_hash().display(), "the event log has no compose-hash event");
  EXPECT_EQ(EventLogError::digest_mismatch().display(), "an event's payload does not match its digest");
  EXPECT_EQ(EventLogError::malformed("digest length").debug(), "Malformed(\"digest length\")");
  EXPECT_EQ(EventLogError::replay_mismatch(3).debug(), "ReplayMismatch(3)");
  EXPECT_EQ(EventLogError::no_compose_hash().debug(), "NoComposeHash");
  EXPECT_EQ(EventLogError::digest_mismatch().debug(), "DigestMismatch");
}

}  // namespace
}  // namespace talvo::protocol
