-- The PageGate business plugin runs this script once, when it starts. It watches the script's
-- folder afterwards, but a write to the script only marks it as changed; it does not run
-- again until the plugin is started again. The script only says that it ran.
print("Script_PageGate.lua ran (" .. _VERSION .. ")")
