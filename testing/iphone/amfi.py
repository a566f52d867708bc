"""The AMFI lockdown service ("com.apple.amfi.lockdown") of the stand-in: Developer
Mode's state behind {"action": n} requests (0 reveal the switch, 1 enable, 2 accept,
3 status), one reply dictionary each.

Knobs, all in the config's "faults" (each optional):
  amfi_developer_mode  the mode's state at start (default false)
  amfi_replies         {action: reply}: the whole reply to that action
  amfi_error           an "Error" text in every reply (the device refuses)
  amfi_restart_ms      an accepted enable restarts the phone: it leaves usbmuxd's
                       list 0.2 s later for this many milliseconds and comes back;
                       the mode then reads on only once the confirmation (action 2)
                       came after the restart

The mode is the device's, kept across connections.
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
    device = ctx.device
    if device.developer_mode is None:
        device.developer_mode = bool(faults.get("amfi_developer_mode", False))
    restart_ms = faults.get("amfi_restart_ms")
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
            if restart_ms is not None:
                device.developer_mode_pending = True
                device.restart(restart_ms / 1000.0, after=0.2)
                ctx.log.event("amfi_restart", conn=ctx.conn_id, ms=restart_ms)
            else:
                device.developer_mode = True
            reply = {"success": True}
        elif action == 2:
            if device.developer_mode_pending and device.present():
                device.developer_mode_pending = False
                device.developer_mode = True
            reply = {"success": True}
        elif action == 3:
            reply = {"success": True, "status": device.developer_mode}
        else:
            reply = {"Error": "MalformedCommand"}
        ctx.log.event("amfi_state", conn=ctx.conn_id, developer_mode=device.developer_mode, revealed=revealed)
        await lockdown.send(writer, reply)
