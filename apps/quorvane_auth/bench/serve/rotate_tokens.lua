-- wrk's requests for `make bench-serve`: GET with the tokens of a file (one a
-- line, given after `--`) in turn as Bearer tokens, and at the end one line
-- for the harness to read:
-- RESULT requests duration_us socket_errors non_2xx p50_us p99_us mean_us
local tokens, turn = {}, 0

function init(args)
  for line in io.lines(args[1]) do
    tokens[#tokens + 1] = line
  end
end

function request()
  turn = turn % #tokens + 1
  return wrk.format(nil, nil, { Authorization = "Bearer " .. tokens[turn] })
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    errors.connect + errors.read + errors.write + errors.timeout, errors.status,
    latency:percentile(50), latency:percentile(99), latency.mean))
end
