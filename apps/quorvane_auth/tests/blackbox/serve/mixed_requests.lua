-- wrk's load for the leak test: requests in turn from a file of them, one
-- per line as "PATH TOKEN" (TOKEN "-" for none), until wrk is stopped.
-- Prints how many answers were 200, how many a refusal (400, 401, 403,
-- 404), how many anything else, and the socket errors.
-- wrk ... -s mixed_requests.lua URL -- FILE

local requests = {}
local next_request = 1
local ok, refused, other = 0, 0, 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  for line in io.lines(args[1]) do
    local path, token = line:match("^(%S+) (%S+)$")
    local headers = {}
    if token ~= "-" then
      headers["Authorization"] = "Bearer " .. token
    end
    table.insert(requests, wrk.format("GET", path, headers))
  end
end

function request()
  local chosen = requests[next_request]
  next_request = next_request % #requests + 1
  return chosen
end

function response(status, headers, body)
  if status == 200 then
    ok = ok + 1
  elseif status == 400 or status == 401 or status == 403 or status == 404 then
    refused = refused + 1
  else
    other = other + 1
  end
  wrk.thread:set("ok", ok)
  wrk.thread:set("refused", refused)
  wrk.thread:set("other", other)
end

function done(summary, latency, requests)
  local totals = {ok = 0, refused = 0, other = 0}
  for _, thread in ipairs(threads) do
    for name, _ in pairs(totals) do
      totals[name] = totals[name] + (thread:get(name) or 0)
    end
  end
  io.write(string.format("statuses ok=%d refused=%d other=%d errors=%d\n", totals.ok, totals.refused, totals.other,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
