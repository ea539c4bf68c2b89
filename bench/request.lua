-- wrk script for bench/bench.py.
-- BENCH_BODY_BYTES=n   send POST with an n-byte text body of letters and digits
-- BENCH_BODY_FILE=path send POST with the file's content as a JSON body
-- (otherwise the request is a GET)
-- BENCH_CLOSE=1        add "Connection: close" (a new connection per request)
-- BENCH_PIPELINE=n     write n requests at once and the next n once all n replies are in;
--                      wrk counts every reply as a request; its latency figures are no measure
--                      then (it times batches and corrects them as if they were single requests)
-- At the end one machine-readable line goes to standard output:
--   BENCH requests=.. duration_us=.. bytes=.. connect=.. read=.. write=.. status=.. timeout=.. p50_us=.. p99_us=..

local n = tonumber(os.getenv("BENCH_BODY_BYTES") or "0")
local file = os.getenv("BENCH_BODY_FILE")
if file then
  local f = assert(io.open(file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
elseif n > 0 then
  local unit = "abcdefghijklmnopqrstuvwxyz0123456789"
  wrk.method = "POST"
  wrk.body = string.rep(unit, math.floor(n / #unit) + 1):sub(1, n)
  wrk.headers["Content-Type"] = "text/plain"
end
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end
wrk.headers["User-Agent"] = "bench"

local pipeline = tonumber(os.getenv("BENCH_PIPELINE") or "1")
if pipeline > 1 then
  local batch
  -- After wrk.init has set the Host header, which wrk.format needs.
  function init(args)
    batch = string.rep(wrk.format(), pipeline)
  end
  function request()
    return batch
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
