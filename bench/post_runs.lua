-- wrk script: POST /runs with a JSON body and no run_id, so the helper generates a new run for
-- every request. The pairing token comes with -H "Authorization: Bearer ..." on the command line.
-- Optional environment variables (bench/runs_cap.sh sets them; run wrk with -t1 for an exact
-- count):
--   POST_RUNS_LIMIT        stop sending once this many answers have come back, and create the
--                          file POST_RUNS_DONE_FILE: wrk itself runs out its -d duration unless it
--                          is sent SIGINT, which makes it print its figures at once
--   POST_RUNS_PARAM_BYTES  send "parameters" as a JSON string of this many bytes instead of {"n":1}
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

local param_bytes = tonumber(os.getenv("POST_RUNS_PARAM_BYTES") or "")
if param_bytes and param_bytes >= 2 then
  wrk.body = '{"skill_id":"bench-skill","parameters":"' .. string.rep("x", param_bytes - 2) .. '"}'
else
  wrk.body = '{"skill_id":"bench-skill","parameters":{"n":1}}'
end

local limit = tonumber(os.getenv("POST_RUNS_LIMIT") or "")
if limit then
  local answered = 0
  function response(status, headers, body)
    answered = answered + 1
    if answered == limit then
      wrk.thread:stop()
      local done_file = os.getenv("POST_RUNS_DONE_FILE")
      if done_file then io.open(done_file, "w"):close() end
    end
  end
end
