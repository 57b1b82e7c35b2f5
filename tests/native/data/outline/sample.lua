local json = require("json")
local M = {}

DEBUG = false

function M.load(path)
  local data = read(path)
  return json.decode(data)
end

local function helper(x)
  local y = x * 2
  return y
end

function greet(name)
  count = 1
  return "hello " .. name
end

return M
