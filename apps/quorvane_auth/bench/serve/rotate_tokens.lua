-- wrk's requests for `make bench-serve`: GET with the tokens of the file
-- QUORVANE_BENCH_TOKENS names (one a line) in turn as Bearer tokens, and at
-- the end one line for the harness to read:
-- RESULT requests duration_us socket_errors non_2xx p50_us p99_us mean_us
-- One token makes a fixed request, which wrk writes without calling Lua.
local tokens = {}
for line in io.lines(os.getenv("QUORVANE_BENCH_TOKENS")) do
  tokens[#tokens + 1] = line
end

if #tokens == 1 then
  wrk.headers["Authorization"] = "Bearer " .. tokens[1]
else
  local turn = 0
  function request()
    turn = turn % #tokens + 1
    return wrk.format(nil, nil, { Authorization = "Bearer " .. tokens[turn] })
  end
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    errors.connect + errors.read + errors.write + errors.timeout, errors.status,
    latency:percentile(50), latency:percentile(99), latency.mean))
end
