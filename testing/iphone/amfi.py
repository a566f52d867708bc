"""The AMFI lockdown service ("com.apple.amfi.lockdown") of the stand-in: Developer
Mode's state behind {"action": n} requests (0 reveal the switch, 1 enable, 2 accept,
3 status), one reply dictionary each.

Knobs, all in the config's "faults" (each optional):
  amfi_developer_mode  the mode's state at start (default false)
  amfi_replies         {action: reply}: the whole reply to that action
  amfi_error           an "Error" text in every reply (the device refuses)
"""
import lockdown
from services import service

NAME = "com.apple.amfi.lockdown"
lockdown.LOCKDOWN_SERVICES.setdefault(NAME, {"ssl": True})


@service(NAME)
async def amfi(ctx, reader, writer):
    faults = ctx.faults
    if lockdown.services_table(faults).get(NAME, {}).get("ssl") and not await lockdown.upgrade(ctx, writer, NAME):
        return
    mode = bool(faults.get("amfi_developer_mode", False))
    revealed = False
    replies = faults.get("amfi_replies", {})
    while True:
        req = await lockdown.read_message(reader)
        if req is None:
            return
        ctx.log.event("amfi_request", conn=ctx.conn_id, request=req)
        action = req.get("action") if isinstance(req, dict) else None
        # The action must be an integer; True is not 1 here.
        if isinstance(action, bool) or not isinstance(action, int):
            reply = {"Error": "MalformedCommand"}
        elif str(action) in replies:
            reply = replies[str(action)]
        elif faults.get("amfi_error"):
            reply = {"Error": faults["amfi_error"]}
        elif action == 0:
            revealed = True
            reply = {"success": True}
        elif action == 1:
            mode = True
            reply = {"success": True}
        elif action == 2:
            reply = {"success": True}
        elif action == 3:
            reply = {"success": True, "status": mode}
        else:
            reply = {"Error": "MalformedCommand"}
        ctx.log.event("amfi_state", conn=ctx.conn_id, developer_mode=mode, revealed=revealed)
        await lockdown.send(writer, reply)
