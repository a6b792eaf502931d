-- The PageGate business plugin runs this script when it starts, and again whenever the
-- script is written. It only says that it ran.
print("Script_PageGate.lua ran (" .. _VERSION .. ")")
