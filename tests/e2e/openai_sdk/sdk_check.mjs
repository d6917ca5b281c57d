// The official openai package calling the daemon unchanged but for its documented options: a chat,
// a stream, a stream with the usage chunk, and the daemon's refusals as the SDK's APIError.
// Usage: node sdk_check.mjs BASE_URL CAPPED_AGENT_TOKEN
// Prints one line per failed check and exits 1 when any failed.
import OpenAI from "openai";

const [baseURL, cappedToken] = process.argv.slice(2);
const options = { baseURL, apiKey: "not-an-agent-token", maxRetries: 0, timeout: 60_000 };
const client = new OpenAI(options);
const model = "talvo-sim-1";
const prompt = "hello from the SDK, mail ann@example.com";
const messages = [{ role: "user", content: prompt }];

const failures = [];
const check = (passed, what) => {
  if (!passed) failures.push(what);
};
// The simulator echoes the prompt it received, which the daemon has redacted.
const checkEcho = (text, what) => {
  check(text.includes("hello from the SDK"), `${what}: the answer does not echo the prompt: ${JSON.stringify(text)}`);
  check(!text.includes("ann@example.com"), `${what}: the e-mail address reached the gateway: ${JSON.stringify(text)}`);
};

async function chat() {
  const answer = await client.chat.completions.create({ model, messages });
  checkEcho(answer.choices[0]?.message?.content ?? "", "chat");
  check(answer.usage?.prompt_tokens > 0, `chat: no usage: ${JSON.stringify(answer.usage)}`);
}

async function stream(includeUsage) {
  const what = includeUsage ? "stream with usage" : "stream";
  const request = { model, messages, stream: true };
  if (includeUsage) request.stream_options = { include_usage: true };
  let text = "";
  let usage = null;
  let chunks = 0;
  for await (const chunk of await client.chat.completions.create(request)) {
    chunks += 1;
    if (chunk.usage) usage = chunk.usage;
    text += chunk.choices[0]?.delta?.content ?? "";
  }
  check(chunks > 1, `${what}: ${chunks} chunks`);
  checkEcho(text, what);
  if (includeUsage) check(usage?.prompt_tokens > 0, `${what}: no usage chunk`);
  else check(usage === null, `${what}: a usage chunk that was not asked for: ${JSON.stringify(usage)}`);
}

// Refusals of the daemon, each reached through the SDK's own options.
const refusals = [
  { what: "unknown model", status: 400, code: "model_not_found", client, request: { model: "no-such-model", messages } },
  {
    what: "unknown model, streamed",
    status: 400,
    code: "model_not_found",
    client,
    request: { model: "no-such-model", messages, stream: true },
  },
  {
    what: "unknown agent",
    status: 403,
    code: "forbidden",
    client: new OpenAI({ ...options, defaultHeaders: { "x-talvo-agent": "nobody" } }),
    request: { model, messages },
  },
  {
    what: "daily cap",
    status: 429,
    code: "daily_cap_reached",
    client: new OpenAI({ ...options, apiKey: cappedToken }),
    request: { model, messages },
  },
];

async function refusal({ what, status, code, client, request }) {
  try {
    const answer = await client.chat.completions.create(request);
    if (request.stream) for await (const _ of answer);
    check(false, `${what}: no error`);
  } catch (error) {
    check(error instanceof OpenAI.APIError, `${what}: not an APIError: ${error}`);
    check(error.status === status, `${what}: status ${error.status}, not ${status}`);
    check(error.code === code, `${what}: code ${error.code}, not ${code}`);
    check(error.type === "talvo_error", `${what}: type ${error.type}`);
  }
}

const steps = [["chat", chat], ["stream", () => stream(false)], ["stream with usage", () => stream(true)]];
for (const r of refusals) steps.push([r.what, () => refusal(r)]);
for (const [what, step] of steps) {
  try {
    await step();
  } catch (error) {
    check(false, `${what}: ${error?.stack ?? error}`);
  }
}
for (const failure of failures) console.log(`FAIL ${failure}`);
if (failures.length === 0) console.log("ok");
process.exit(failures.length === 0 ? 0 : 1);
