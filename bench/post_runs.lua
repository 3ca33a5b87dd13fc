-- wrk script: POST /runs with a JSON body and no run_id, so the helper generates a new run for
-- every request. The pairing token comes with -H "Authorization: Bearer ..." on the command line.
wrk.method = "POST"
wrk.body = '{"skill_id":"bench-skill","parameters":{"n":1}}'
wrk.headers["Content-Type"] = "application/json"
